"""The Windows program under Wine, on loopback: its build, the start-up line,
hello, the guard, the state answer, the hand-over to a running copy and quit.

tests/windows/run.sh runs this inside a network namespace of its own, with
WINEPREFIX set to a fresh prefix and QUILLMAP_EXE naming the program."""

import glob
import http.client
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

EXE = os.environ.get("QUILLMAP_EXE", "")
PREFIX = os.environ.get("WINEPREFIX", "")
STARTUP = re.compile(r"^Tarrowin Quillmap (\S+) running at (http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32}))\r?$")
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2

# DLLs that every Windows 10 installation has.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll",
    "msvcrt.dll", "mswsock.dll", "ole32.dll", "shell32.dll", "user32.dll", "ws2_32.dll",
}


def data_dir():
    """The roaming data folder of the prefix's user, as a Linux path."""
    users = [d for d in glob.glob(os.path.join(PREFIX, "drive_c", "users", "*")) if not d.endswith("Public")]
    return os.path.join(users[0], "AppData", "Roaming", "Tarrowin Quillmap")


def instance_file():
    return os.path.join(data_dir(), "instance.json")


class Opener:
    """A stand-in for the desktop's `xdg-open`, which Wine's browser launcher
    calls for a web address: it records what it was asked to open."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qm-opener-")
        self.log = os.path.join(self.dir, "opened.txt")
        path = os.path.join(self.dir, "xdg-open")
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.log}"\n')
        os.chmod(path, 0o755)

    def opened(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_opened(self, url, timeout=20):
        deadline = time.monotonic() + timeout
        while url not in self.opened() and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.opened()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Program:
    """quillmap.exe under Wine, with its standard output read for the start-up line."""

    def __init__(self, opener, *args, wait_line=True):
        env = dict(os.environ, PATH=opener.dir + ":/usr/bin:/bin")
        self.proc = subprocess.Popen(["wine", EXE, "-no-browser", *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     start_new_session=True)
        self.url = self.port = self.token = None
        if wait_line:
            self.read_startup_line()

    def read_startup_line(self, timeout=30):
        out = {}
        t = threading.Thread(target=lambda: out.setdefault("line", self.proc.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        line = out.get("line", "")
        m = STARTUP.match(line.rstrip("\n"))
        if not m:
            raise AssertionError(f"unexpected start-up line: {line!r}")
        self.version, self.url, port, self.token = m.groups()
        self.port = int(port)

    def request(self, method, path, token=True, host_header=None, port=None):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=15)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host_header or f"127.0.0.1:{self.port}")
        if token:
            conn.putheader("X-Token", self.token if token is True else token)
        conn.endheaders()
        res = conn.getresponse()
        out = (res.status, {k.lower(): v for k, v in res.getheaders()}, res.read())
        conn.close()
        return out

    def state(self):
        status, _, body = self.request("GET", "/api/state")
        assert status == 200, (status, body)
        return json.loads(body)

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc.stdout.close()


def start_clean(opener, *args, **kw):
    """A program that finds no instance file of an earlier one."""
    shutil.rmtree(data_dir(), ignore_errors=True)
    return Program(opener, *args, **kw)


class Build(unittest.TestCase):
    def test_windowed_program(self):
        with open(EXE, "rb") as f:
            image = f.read(4096)
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        self.assertEqual(image[pe:pe + 4], b"PE\0\0")
        # The optional header follows the 20-byte file header; Subsystem is at 68.
        subsystem = struct.unpack_from("<H", image, pe + 24 + 68)[0]
        self.assertEqual(subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI)

    def test_needs_nothing_beside_it(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", EXE], capture_output=True, text=True, check=True)
        dlls = {m.lower() for m in re.findall(r"DLL Name: (\S+)", dump.stdout)}
        self.assertTrue(dlls)
        self.assertLessEqual(dlls, SYSTEM_DLLS)


class Serving(unittest.TestCase):
    """One program serves the checks that do not end it."""

    @classmethod
    def setUpClass(cls):
        cls.opener = Opener()
        cls.prog = start_clean(cls.opener, "-port", "47615")

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.opener.close()

    def test_startup_line_and_instance_file(self):
        p = self.prog
        self.assertEqual((p.version, p.port), ("1.0.0", 47615))
        with open(instance_file(), "rb") as f:
            self.assertEqual(f.read(), b'{"URL":"' + p.url.encode() + b'"}')
        self.assertEqual(self.opener.opened(), [])  # -no-browser

    def test_hello_is_open(self):
        status, _, body = self.prog.request("GET", "/hello", token=False, host_header="evil.example")
        self.assertEqual((status, body), (200, b"ok"))

    def test_guard(self):
        p = self.prog
        cases = [
            (f"127.0.0.1:{p.port}", True, 200),
            ("localhost:1", True, 200),
            ("localhost.attacker.example:1", True, 403),
            (f"127.0.0.1:{p.port}", False, 403),
            (f"127.0.0.1:{p.port}", p.token.upper(), 403),
        ]
        for host, token, want in cases:
            with self.subTest(host=host, token=token):
                status, _, body = p.request("POST", "/api/ping", token=token, host_header=host)
                self.assertEqual(status, want)
                if want == 403:
                    self.assertEqual(body, b"forbidden\n")

    def test_state_after_the_first_scan(self):
        deadline = time.monotonic() + 30
        while "finished" not in (s := self.prog.state())["scan"] and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(list(s), ["computer", "devices", "scan", "version"])
        self.assertEqual(s["version"], "1.0.0")
        self.assertEqual(s["devices"], [])  # nothing but loopback here
        self.assertFalse(s["scan"]["running"])
        self.assertIn("finished", s["scan"])


class Lifetime(unittest.TestCase):
    def setUp(self):
        self.opener = Opener()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        self.opener.close()

    def start(self, *args, **kw):
        p = start_clean(self.opener, *args, **kw)
        self.programs.append(p)
        return p

    def test_second_start_hands_over(self):
        first = self.start("-port", "47620")
        second = Program(self.opener, "-port", "47620", wait_line=False)
        self.programs.append(second)
        self.assertEqual(second.wait_exit(30), 0)
        self.assertEqual(second.proc.stdout.read(), "")  # no start-up line
        # The first copy's full address, although -no-browser is set.
        self.assertEqual(self.opener.wait_opened(first.url), [first.url])
        with open(instance_file()) as f:
            self.assertEqual(json.load(f)["URL"], first.url)

    def test_a_port_in_use_is_not_shared(self):
        first = self.start("-port", "47625")
        # Without the first one's instance file the second cannot hand over,
        # and must not bind the port that the first one listens on.
        second = self.start("-port", "47625")
        self.assertNotEqual(second.port, 47625)
        for _ in range(20):
            self.assertEqual(first.request("GET", "/api/state")[0], 200)

    def test_quit_ends_and_removes_instance_file(self):
        p = self.start("-port", "47630")
        status, _, body = p.request("POST", "/api/quit")
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        self.assertEqual(p.wait_exit(30), 0)
        self.assertFalse(os.path.exists(instance_file()))


if __name__ == "__main__":
    unittest.main()
