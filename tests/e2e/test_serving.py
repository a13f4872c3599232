"""The program's start-up, web server, guard and scan cycle, end to end, in
network namespaces with nothing but loopback."""

import json
import os
import socket
import stat
import tempfile
import time
import unittest

from labkit.lab import Lab, Program, program_path, skip_unless_root


def raw_exchange(prog, data, timeout=5):
    """Sends raw bytes to the program and returns everything it answers."""
    s = prog.host.connect("127.0.0.1", prog.port, timeout=timeout)
    s.sendall(data)
    chunks = []
    try:
        while chunk := s.recv(65536):
            chunks.append(chunk)
    except socket.timeout:
        pass
    s.close()
    return b"".join(chunks)


@skip_unless_root
class Serving(unittest.TestCase):
    """One program serves all the checks that do not end it."""

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.prog = Program(cls.lab.host("pc"))

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.lab.close()

    def test_startup_line_and_instance_file(self):
        p = self.prog
        self.assertEqual(p.version, "1.0.0")
        self.assertEqual(p.port, 47615)
        self.assertEqual(p.url, f"http://127.0.0.1:47615/#{p.token}")
        with open(p.instance_file, "rb") as f:
            self.assertEqual(f.read(), b'{"URL":"' + p.url.encode() + b'"}')
        self.assertEqual(stat.S_IMODE(os.stat(p.instance_file).st_mode), 0o600)
        self.assertNotIn(p.url, p.opened())  # -no-browser

    def test_hello_is_open(self):
        status, headers, body = self.prog.get("/hello", token=False, host_header="evil.example")
        self.assertEqual((status, body), (200, b"ok"))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")

    def test_guard_table(self):
        p = self.prog
        ok_host = f"127.0.0.1:{p.port}"
        cases = [
            (ok_host, True, 200),
            (f"localhost:{p.port}", True, 200),
            ("localhost:1", True, 200),
            ("127.0.0.1", True, 403),
            ("localhost.attacker.example:1", True, 403),
            ("LOCALHOST.:1", True, 403),
            ("LOCALHOST:1", True, 403),
            ("user@localhost:1", True, 403),
            ("[::1]:1", True, 403),
            (ok_host, False, 403),
            (ok_host, "", 403),
            (ok_host, p.token.upper(), 403),
            (ok_host, p.token[:-1], 403),
        ]
        for host, token, want in cases:
            with self.subTest(host=host, token=token):
                status, headers, body = p.post("/api/ping", host_header=host, token=token)
                self.assertEqual(status, want)
                if want == 403:
                    self.assertEqual(body, b"forbidden\n")
                    self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_host_header_missing_or_twice(self):
        p = self.prog
        ping = f"POST /api/ping HTTP/1.1\r\nX-Token: {p.token}\r\nContent-Length: 0\r\nConnection: close\r\n"
        two = raw_exchange(p, (ping + f"Host: 127.0.0.1:{p.port}\r\nHost: 127.0.0.1:{p.port}\r\n\r\n").encode())
        self.assertTrue(two.startswith(b"HTTP/1.1 400"), two)
        missing = raw_exchange(p, (ping + "\r\n").encode())
        self.assertTrue(missing.startswith(b"HTTP/1.1 400"), missing)
        old = raw_exchange(p, ping.replace("HTTP/1.1", "HTTP/1.0").encode() + b"\r\n")
        self.assertTrue(old.startswith(b"HTTP/1.1 403"), old)

    def test_malformed_requests(self):
        for data in (b"GARBAGE\r\n\r\n", b"GET /hello HTTP/9.9\r\n\r\n", b"GET http://x:1/ HTTP/1.1\r\nHost: a:1\r\n\r\n",
                     b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n"):
            with self.subTest(data=data[:40]):
                answer = raw_exchange(self.prog, data)
                self.assertRegex(answer[:12], rb"^HTTP/1\.1 4\d\d")
        self.assertEqual(self.prog.get("/hello", token=False)[2], b"ok")

    def test_unknown_paths_and_methods(self):
        p = self.prog
        status, headers, body = p.get("/index.html")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        status, headers, _ = p.get("/api/ping")
        self.assertEqual((status, headers["allow"]), (405, "POST"))
        status, headers, _ = p.post("/api/state")
        self.assertEqual((status, headers["allow"]), (405, "GET, HEAD"))

    def test_page_and_images(self):
        status, headers, body = self.prog.get("/", token=False)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])
        self.assertNotIn(b"{{VERSION}}", body)
        self.assertIn(b"1.0.0", body)
        for path in ("/logo.png", "/favicon.png"):
            status, headers, body = self.prog.get(path, token=False)
            self.assertEqual((status, headers["content-type"], headers["cache-control"]), (200, "image/png", "max-age=86400"))
            self.assertTrue(body.startswith(b"\x89PNG"))

    def test_open_link(self):
        p = self.prog
        status, _, body = p.post("/api/open?u=" + "https://example.com/a%20b")
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        self.assertIn("https://example.com/a b", p.opener.wait_opened("https://example.com/a b"))
        for u in ("mailto:x@example.com", "HTTP://example.com/"):
            status, _, body = p.post("/api/open?u=" + u)
            self.assertEqual((status, body), (400, b"bad link\n"))

    def test_state_scan_and_stop(self):
        p = self.prog
        first = p.wait_for(lambda s: "finished" in s["scan"])
        self.assertEqual(set(first), {"computer", "devices", "scan", "version", "site", "watch", "clocks", "streams"})
        self.assertEqual(list(first), ["computer", "devices", "scan", "version", "site", "watch", "clocks", "streams"])
        self.assertEqual(first["clocks"], {"listening": True, "domains": []}, "nothing heard without a network")
        self.assertEqual(first["streams"], [])
        self.assertIsNone(first["watch"], "the watch is off")
        self.assertEqual(first["version"], "1.0.0")
        self.assertIsNone(first["site"], "without a network there is no site")
        self.assertEqual(first["devices"], [])
        self.assertIsNone(first["computer"]["interfaces"])
        self.assertEqual(first["computer"]["findings"][0]["level"], "bad")
        self.assertRegex(first["scan"]["finished"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
        self.assertEqual(first["scan"]["running"], False)
        self.assertEqual(first["scan"]["phase"], "")

        status, headers, body = p.post("/api/scan?deep=yes")
        self.assertEqual((status, body, headers["cache-control"]), (200, b'{"ok":true}\n', "no-store"))
        self.assertEqual(p.post("/api/scan?deep=1")[2], b'{"ok":true}\n')  # dropped while one runs
        self.assertNotIn("stopped", p.wait_for(lambda s: s["scan"]["running"])["scan"])
        p.post("/api/stop")
        last = p.wait_for(lambda s: not s["scan"]["running"] and s["scan"]["finished"] >= first["scan"]["finished"])
        self.assertEqual((last["scan"]["done"], last["scan"]["total"]), (0, 0))
        self.assertEqual(list(last["scan"]), ["done", "finished", "phase", "running", "stopped", "total"])
        self.assertIs(last["scan"]["stopped"], True)
        self.assertEqual(p.post("/api/stop")[0], 200)
        # The next scan is not stopped, nor is it once it has ended.
        p.post("/api/scan")
        self.assertNotIn("stopped", p.wait_for(lambda s: s["scan"]["running"])["scan"])
        self.assertNotIn("stopped", p.wait_scan_end()["scan"])

    def test_slow_clients_do_not_starve_the_page(self):
        p = self.prog
        stalled = []
        for _ in range(200):
            s = p.host.connect("127.0.0.1", p.port)
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n")  # never finishes its header
            stalled.append(s)
        start = time.monotonic()
        status, _, body = p.get("/", token=False)
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - start, 2)
        # The read-header limit drops them after 10 seconds.
        stalled[0].settimeout(15)
        self.assertEqual(stalled[0].recv(10), b"")
        self.assertLess(time.monotonic() - start, 13)
        for s in stalled:
            s.close()


@skip_unless_root
class Lifetime(unittest.TestCase):
    def setUp(self):
        self.lab = Lab()
        self.host = self.lab.host("pc")

    def tearDown(self):
        self.lab.close()

    def test_quit_ends_and_removes_instance_file(self):
        p = Program(self.host)
        asked = time.monotonic()  # the program's wait starts once the request is in
        status, _, body = p.post("/api/quit")
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        self.assertEqual(p.wait_exit(3), 0)
        self.assertGreater(time.monotonic() - asked, 0.15)
        self.assertFalse(os.path.exists(p.instance_file))

    def test_second_start_hands_over(self):
        first = Program(self.host)
        # With -no-browser the user opens the address by hand: the running
        # copy's start-up line tells it. Without, nothing is printed.
        for no_browser, stdout in ((True, f"Tarrowin Quillmap {first.version} running at {first.url}\n"), (False, "")):
            with self.subTest(no_browser=no_browser):
                second = Program(self.host, home=first.home, no_browser=no_browser, wait_line=False)
                self.assertEqual(second.wait_exit(5), 0)
                self.assertEqual(second.output(), (stdout, ""))
        # The first copy's full address each time, -no-browser or not, from openers that may outlive the seconds.
        self.assertEqual(first.opener.wait_opened(first.url, times=2), [first.url, first.url])
        with open(first.instance_file) as f:
            self.assertEqual(json.load(f)["URL"], first.url)
        first.stop()

    def test_stale_or_garbage_instance_file(self):
        home = None
        for content in (b'{"URL":"http://127.0.0.1:1/#0000"}', b"not json", b'{"URL":5}', b'{"URL":""}', b""):
            with self.subTest(content=content):
                p0 = Program(self.host, home=home, wait_line=False)
                home = p0.home
                p0.stop()
                os.makedirs(p0.data_dir, exist_ok=True)
                with open(p0.instance_file, "wb") as f:
                    f.write(content)
                start = time.monotonic()
                p = Program(self.host, home=home)
                self.assertLess(time.monotonic() - start, 2.5)
                with open(p.instance_file) as f:
                    self.assertEqual(json.load(f)["URL"], p.url)
                p.stop()

    def test_port_taken_falls_back(self):
        blocker = self.host.in_ns(lambda: _listen(47615))
        p = Program(self.host)
        self.assertNotEqual(p.port, 47615)
        with open(p.instance_file) as f:
            self.assertEqual(json.load(f)["URL"], p.url)
        self.assertIn(f":{p.port}/#", p.url)
        self.assertEqual(p.get("/hello", token=False)[0], 200)
        blocker.close()
        p.stop()

    def test_browser_opened_on_start(self):
        p = Program(self.host, no_browser=False)
        self.assertEqual(p.opener.wait_opened(p.url), [p.url])
        p.stop()

    def test_browser_holds_nothing_of_ours(self):
        # A browser started directly lingers after we end: it must hold none
        # of our descriptors (the listener above all) and must not inherit
        # our ignored SIGPIPE. The stand-in becomes a lingering `sleep`.
        pid_file = tempfile.mktemp(prefix="qm-opener-")
        p = Program(self.host, no_browser=False, opener_extra=f'echo $$ > "{pid_file}"; exec sleep 20')
        deadline = time.monotonic() + 20
        while not (os.path.exists(pid_file) and os.path.getsize(pid_file)) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(pid_file) as f:
            child = int(f.read())
        while not os.readlink(f"/proc/{child}/exe").endswith("/sleep") and time.monotonic() < deadline:
            time.sleep(0.02)  # until the shell has become the lingering `sleep`
        fds = {int(fd): os.readlink(f"/proc/{child}/fd/{fd}") for fd in os.listdir(f"/proc/{child}/fd")}
        self.assertEqual(sorted(fds), [0, 1, 2], fds)
        with open(f"/proc/{child}/status") as f:
            ignored = int(next(line for line in f if line.startswith("SigIgn:")).split()[1], 16)
        self.assertFalse(ignored & (1 << (13 - 1)), "SIGPIPE ignored in the child")
        p.post("/api/quit")
        self.assertEqual(p.wait_exit(3), 0)
        self.assertTrue(os.path.exists(f"/proc/{child}"))  # the stand-in browser is still there
        start = time.monotonic()
        again = Program(self.host, home=p.home)
        self.assertLess(time.monotonic() - start, 0.9)  # no hello hanging on a held socket
        self.assertEqual(again.port, 47615)
        again.stop()
        os.kill(child, 9)
        os.remove(pid_file)

    def test_unwritable_data_folder(self):
        home = self.host.lab.scratch_dir("qm-home-")
        with open(os.path.join(home, ".config"), "w") as f:  # a file where the folder should be
            f.write("x")
        p = Program(self.host, home=home)
        self.assertEqual(p.get("/hello", token=False)[2], b"ok")
        p.stop()

    def test_bad_command_line(self):
        for args, status in ((["-h"], 0), (["-port"], 2), (["-bogus"], 2)):
            with self.subTest(args=args):
                r = self.host.run([program_path(), *args])
                self.assertEqual(r.returncode, status)
                self.assertIn("preferred local port", r.stdout + r.stderr)


def _listen(port):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


if __name__ == "__main__":
    unittest.main()
