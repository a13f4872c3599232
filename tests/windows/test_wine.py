"""The Windows program under Wine, on loopback: its build, the start-up line,
hello, the guard, the state answer, the hand-over to a running copy and quit.

tests/windows/run.sh runs this inside a network namespace of its own, with
WINEPREFIX set to a fresh prefix and QUILLMAP_EXE naming the program."""

import glob
import json
import os
import re
import shutil
import struct
import subprocess
import unittest

from labkit.program import Opener, Program

EXE = os.environ.get("QUILLMAP_EXE", "")
PREFIX = os.environ.get("WINEPREFIX", "")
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


def start(opener, *args, wait_line=True):
    """quillmap.exe under Wine, with the stand-in `opener` first on its PATH."""
    env = dict(os.environ, PATH=opener.dir + ":/usr/bin:/bin")
    return Program(["wine", EXE, "-no-browser", *args], env, wait_line=wait_line)


def start_clean(opener, *args, **kw):
    """A program that finds no instance file of an earlier one."""
    shutil.rmtree(data_dir(), ignore_errors=True)
    return start(opener, *args, **kw)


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
        s = self.prog.wait_for(lambda s: "finished" in s["scan"], timeout=30)
        self.assertEqual(list(s), ["computer", "devices", "scan", "version", "site", "watch", "clocks", "streams"])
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
        second = start(self.opener, "-port", "47620", wait_line=False)
        self.programs.append(second)
        self.assertEqual(second.wait_exit(30), 0)
        # -no-browser: the running copy's start-up line, for the user to open by hand.
        self.assertEqual(second.output().stdout, f"Tarrowin Quillmap {first.version} running at {first.url}\n")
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
        self.assertEqual(p.quit(), (200, b'{"ok":true}\n'))
        self.assertEqual(p.wait_exit(30), 0)
        self.assertFalse(os.path.exists(instance_file()))


if __name__ == "__main__":
    unittest.main()
