"""The update check end to end: the real program asks a feed server in the lab
over HTTPS. The feed server's certificate comes from a test authority that the
program trusts only through OpenSSL's SSL_CERT_FILE; the program reaches the
server through a CONNECT proxy named by HTTPS_PROXY (one of them asks for
credentials), or directly where NO_PROXY says so; a proxy it cannot speak to
fails the check. Nothing in the program knows it is being tested."""

import json
import os
import re
import tempfile
import time
import unittest

from labkit.lab import Lab, Program, skip_unless_root, start_peer

UPDATE_HOST = "updates.tarrowin.com"
FEED = "/apps/quillmap/latest.json"
PAGE = f"https://{UPDATE_HOST}/apps/quillmap/"
NET = "10.79.0"
FEED_IP, PROXY_IP = f"{NET}.10", f"{NET}.20"
SILENT_DNS = f"{NET}.53"  # an address whose hardware address nobody on the bridge has
UNREACHABLE = {"error": f"Could not reach {UPDATE_HOST}. Check this computer's internet connection."}
UNREADABLE = {"error": "The update information could not be read."}


def feed(version, notes=None, **members):
    record = {"Version": version, **members}
    if notes is not None:
        record["Notes"] = notes
    return json.dumps(record)


def newer(latest, notes=""):
    return {"current": "1.0.0", "latest": latest, "newer": True, "notes": notes, "page": PAGE}


def same(latest, notes=""):
    return {**newer(latest, notes), "newer": False}


@skip_unless_root
class UpdateCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab = Lab()
        cls.work = tempfile.mkdtemp(prefix="qm-update-")
        ca, cert, key = lab.test_ca(UPDATE_HOST)
        cls.answers = os.path.join(cls.work, "answers.json")
        cls.requests = os.path.join(cls.work, "requests.txt")
        cls.connects = os.path.join(cls.work, "connects.txt")
        cls.auth_connects = os.path.join(cls.work, "auth-connects.txt")
        cls.serve({})
        server = lab.host("feed", f"{FEED_IP}/24")
        start_peer(server, "feedserver.py", "--port", "443", "--cert", cert, "--key", key,
                   "--answers", cls.answers, "--log", cls.requests)
        server.wait_listening(443)
        proxy = lab.host("proxy", f"{PROXY_IP}/24")
        start_peer(proxy, "connectproxy.py", "--port", "3128", "--map", f"{UPDATE_HOST}={FEED_IP}", "--log", cls.connects)
        start_peer(proxy, "connectproxy.py", "--port", "3129", "--map", f"{UPDATE_HOST}={FEED_IP}",
                   "--log", cls.auth_connects, "--auth", "us@er:p:ss word")
        proxy.wait_listening(3128, 3129)
        via_proxy = {"HTTPS_PROXY": f"http://{PROXY_IP}:3128", "SSL_CERT_FILE": ca}
        # Knows no address for the update host: only the proxy can reach it.
        cls.prog = Program(lab.host("pc", f"{NET}.2/24"), env=via_proxy)
        # Told to go direct, with a name for the host and a proxy that must not be asked.
        direct = lab.host("direct", f"{NET}.3/24")
        direct.name_address(UPDATE_HOST, FEED_IP)
        cls.direct = Program(direct, env={**via_proxy, "NO_PROXY": "localhost,.tarrowin.com"})
        # Credentials escaped as a proxy address needs them, and no scheme.
        cls.with_credentials = Program(lab.host("authpc", f"{NET}.6/24"), env={
            "HTTPS_PROXY": f"us%40er:p%3Ass%20word@{PROXY_IP}:3129", "SSL_CERT_FILE": ca})
        # A proxy the program cannot speak to, and a name for the host to tempt it to go direct.
        socks = lab.host("socks", f"{NET}.7/24")
        socks.name_address(UPDATE_HOST, FEED_IP)
        cls.socks = Program(socks, env={"https_proxy": f"socks5://user:secret@{PROXY_IP}:1080", "SSL_CERT_FILE": ca})
        # Direct as well, but trusting only the system's own authorities.
        untrusting = lab.host("untrusting", f"{NET}.4/24")
        untrusting.name_address(UPDATE_HOST, FEED_IP)
        cls.untrusting = Program(untrusting)
        cls.offline = Program(lab.host("offline"))
        # A site network without internet whose name server takes questions and never answers.
        lost = lab.host("lost", f"{NET}.5/24")
        lost.run(["ip", "neigh", "add", SILENT_DNS, "lladdr", "02:00:00:00:00:53", "dev", "eth0", "nud", "permanent"], check=True)
        with open(f"/etc/netns/{lost.ns}/resolv.conf", "w") as f:
            f.write(f"nameserver {SILENT_DNS}\n")
        cls.lost = Program(lost)

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()
        for f in os.listdir(cls.work):
            os.remove(os.path.join(cls.work, f))
        os.rmdir(cls.work)

    @classmethod
    def serve(cls, answers):
        """What the feed server answers from now on, by path."""
        with open(cls.answers + ".tmp", "w") as f:
            json.dump(answers, f)
        os.replace(cls.answers + ".tmp", cls.answers)

    def check(self, prog=None):
        """One update check; returns (answer, seconds taken)."""
        start = time.monotonic()
        status, headers, body = (prog or self.prog).get("/api/update", timeout=20)
        took = time.monotonic() - start
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertTrue(body.endswith(b"\n"))
        return json.loads(body), took

    def lines(self, path):
        try:
            with open(path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_feeds_and_their_answers(self):
        over = "x" * 20000
        cases = [
            ("newer", {FEED: {"body": feed("1.0.1", "<b>Fixes</b> & more", Mac="a.dmg", Windows="b.exe")}},
             newer("1.0.1", "<b>Fixes</b> & more")),
            ("the same version", {FEED: {"body": feed("1.0.0")}}, same("1.0.0")),
            ("1.0.10", {FEED: {"body": feed("1.0.10", "")}}, newer("1.0.10")),
            ("lower-case members", {FEED: {"body": '{"version":"v1.1","notes":"n"}'}}, newer("v1.1", "n")),
            ("a 404 page", {}, UNREADABLE),
            ("a 500 with a valid feed", {FEED: {"status": 500, "body": feed("2.0.0")}}, newer("2.0.0")),
            ("a feed over the limit", {FEED: {"body": feed("2.0.0", over)}}, UNREADABLE),
            ("a feed whose object ends before the limit", {FEED: {"body": feed("2.0.0") + " " * 30000}}, newer("2.0.0")),
            ("an empty version", {FEED: {"body": feed("")}}, UNREADABLE),
            ("a number for the version", {FEED: {"body": '{"Version": 2}'}}, UNREADABLE),
            ("ten redirects", self.redirects(10), newer("3.0.0")),
            ("eleven redirects", self.redirects(11), UNREACHABLE),
        ]
        for name, answers, want in cases:
            with self.subTest(name):
                self.serve(answers)
                answer, took = self.check()
                self.assertEqual(answer, want)
                self.assertLess(took, 5)

    @staticmethod
    def redirects(count):
        hops = {FEED: {"status": 302, "headers": {"Location": "/hop/1"}}}
        for i in range(1, count):
            hops[f"/hop/{i}"] = {"status": 302, "headers": {"Location": f"https://{UPDATE_HOST}/hop/{i + 1}"}}
        hops[f"/hop/{count}"] = {"body": feed("3.0.0")}
        return hops

    def test_time_in_the_request(self):
        self.serve({FEED: {"body": feed("1.0.0")}})
        targets = []
        for _ in range(2):
            before = int(time.time())
            start = len(self.lines(self.requests))
            self.check()
            after = int(time.time())
            new = self.lines(self.requests)[start:]
            self.assertEqual(len(new), 1, new)
            m = re.fullmatch(re.escape(FEED) + r"\?t=(\d+)", new[0])
            self.assertTrue(m, new[0])
            self.assertTrue(before <= int(m.group(1)) <= after, (before, m.group(1), after))
            targets.append(new[0])
            time.sleep(1.1)
        self.assertNotEqual(targets[0], targets[1])

    def test_slow_servers_end_after_six_seconds(self):
        cases = [
            ("no header within 6 s", {FEED: {"delay": 9, "body": feed("2.0.0")}}, UNREACHABLE),
            ("the body not within 6 s", {FEED: {"stall": 9, "body": feed("2.0.0")}}, UNREADABLE),
        ]
        for name, answers, want in cases:
            with self.subTest(name):
                self.serve(answers)
                answer, took = self.check()
                self.assertEqual(answer, want)
                self.assertGreater(took, 5.5)
                self.assertLess(took, 7.5)

    def test_the_proxy_is_used_unless_no_proxy_names_the_host(self):
        self.serve({FEED: {"body": feed("1.0.1")}})
        start = len(self.lines(self.connects))
        self.assertEqual(self.check()[0], newer("1.0.1"))
        self.assertEqual(self.lines(self.connects)[start:], [f"CONNECT {UPDATE_HOST}:443"])
        start = len(self.lines(self.connects))
        self.assertEqual(self.check(self.direct)[0], newer("1.0.1"))
        self.assertEqual(self.lines(self.connects)[start:], [])

    def test_proxy_credentials_go_with_the_connect(self):
        self.serve({FEED: {"body": feed("1.0.1")}})
        start = len(self.lines(self.auth_connects))
        self.assertEqual(self.check(self.with_credentials)[0], newer("1.0.1"))
        self.assertEqual(self.lines(self.auth_connects)[start:], [f"CONNECT {UPDATE_HOST}:443"])

    def test_a_proxy_it_cannot_speak_to_fails_the_check(self):
        self.serve({FEED: {"body": feed("1.0.1")}})
        start = len(self.lines(self.requests))
        answer, took = self.check(self.socks)
        self.assertEqual(answer, {"error": f"Could not reach {UPDATE_HOST} through the proxy socks5://{PROXY_IP}:1080. "
                                           "Its scheme, socks5, is not supported; use an http:// proxy."})
        self.assertLess(took, 1)
        self.assertEqual(self.lines(self.requests)[start:], [], "never around the proxy")

    def test_certificates_are_checked_against_the_trusted_roots(self):
        self.serve({FEED: {"body": feed("1.0.1")}})
        start = len(self.lines(self.requests))
        self.assertEqual(self.check(self.untrusting)[0], UNREACHABLE)
        self.assertEqual(self.lines(self.requests)[start:], [], "the handshake failed before any request")

    def test_no_network(self):
        answer, took = self.check(self.offline)
        self.assertEqual(answer, UNREACHABLE)
        self.assertLess(took, 6.5)

    def test_a_silent_name_server_ends_after_six_seconds(self):
        answer, took = self.check(self.lost)
        self.assertEqual(answer, UNREACHABLE)
        self.assertGreater(took, 5.5)
        self.assertLess(took, 6.5)

    def test_guarded_and_named_in_the_footer(self):
        status, _, body = self.prog.get("/api/update", token=False)
        self.assertEqual((status, body), (403, b"forbidden\n"))
        status, _, page = self.prog.get("/", token=False)
        self.assertIn(f"Checking for updates contacts {UPDATE_HOST}, and only when you ask.".encode(), page)
        self.assertNotIn(b"{{", page)


if __name__ == "__main__":
    unittest.main()
