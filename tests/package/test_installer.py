"""The Windows installer under Wine: a silent install for the current user,
the installed program started directly and from its Start-menu shortcut, and
the silent uninstall.

tests/package/run.sh runs this inside a network namespace of its own, with
QM_CHECKOUT naming the checkout (build-package/ holds the installer,
build-windows/ the program and icon it was made from). Every run gets a Wine
prefix made afresh under /tmp (no Mono or Gecko), removed afterwards."""

import glob
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from labkit.program import Opener, Page, Program

CHECKOUT = os.environ.get("QM_CHECKOUT", "")
WINDOWS_BUILD = os.path.join(CHECKOUT, "build-windows")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmap"
ENV = {}
OPENER = None


def run(*argv, env=None):
    """Runs a command and returns its output; fails with what it said."""
    r = subprocess.run(argv, env=env or ENV, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"{shlex.join(argv)}: exit status {r.returncode}\n{r.stdout}{r.stderr}")
    return r.stdout


def installer_path():
    found = glob.glob(os.path.join(CHECKOUT, "build-package", "Quillmap-*-setup.exe"))
    assert len(found) == 1, found
    return found[0]


def installer_version():
    return re.fullmatch(r"Quillmap-(.+)-setup\.exe", os.path.basename(installer_path())).group(1)


def user_folder():
    """The prefix's Windows user folder, as a Linux path."""
    users = [d for d in glob.glob(os.path.join(ENV["WINEPREFIX"], "drive_c", "users", "*"))
             if not d.endswith("Public")]
    return users[0]


def install_folder():
    return os.path.join(user_folder(), "AppData", "Local", "Programs", "Quillmap")


def shortcut():
    return os.path.join(user_folder(), "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                        "Quillmap.lnk")


def data_folder():
    return os.path.join(user_folder(), "AppData", "Roaming", "Tarrowin Quillmap")


def ico_images(ico):
    """The images of an .ico file's bytes, each with its width and height."""
    count = struct.unpack_from("<H", ico, 4)[0]
    images = []
    for i in range(count):
        width, height, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        images.append((width or 256, height or 256, ico[offset:offset + size]))
    return images


def icon_of(exe):
    """The images of the icon that a Windows program carries."""
    ico = subprocess.run(["wrestool", "--extract", "--type=group_icon", exe], capture_output=True,
                         check=True).stdout
    return ico_images(ico) if ico else []


def setUpModule():
    global OPENER
    prefix = tempfile.mkdtemp(prefix="quillmap-wine.")
    # Wine's browser launcher calls xdg-open: this one records the address. It
    # lives beside drive_c, where Wine puts nothing.
    OPENER = Opener(os.path.join(prefix, "bin"))
    ENV.update(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               LC_ALL="C.UTF-8", PATH=f"{OPENER.dir}:/usr/bin:/bin")
    for var in ("DISPLAY", "WAYLAND_DISPLAY"):
        ENV.pop(var, None)
    run("wineboot", "--init")
    run("wineserver", "--wait")


def tearDownModule():
    subprocess.run(["wineserver", "-k"], env=ENV, capture_output=True)
    shutil.rmtree(ENV["WINEPREFIX"], ignore_errors=True)


def wait_for(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.2)
    return condition()


class Installer(unittest.TestCase):
    """The installer file itself."""

    def test_asks_for_no_administrator_rights(self):
        with open(installer_path(), "rb") as f:
            self.assertIn(b'<requestedExecutionLevel level="asInvoker"', f.read())

    def test_carries_the_programs_icon(self):
        with open(os.path.join(WINDOWS_BUILD, "quillmap.ico"), "rb") as f:
            icon = ico_images(f.read())
        self.assertEqual([(w, h) for w, h, _ in icon], [(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (256, 256)])
        self.assertEqual(icon_of(installer_path()), icon)
        self.assertEqual(icon_of(os.path.join(WINDOWS_BUILD, "quillmap.exe")), icon)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run("wine", installer_path(), "/S")
        run("wineserver", "--wait")

    def test_in_the_users_own_programs_folder(self):
        self.assertEqual(sorted(os.listdir(install_folder())), ["Uninstall.exe", "quillmap.exe"])
        with open(os.path.join(install_folder(), "quillmap.exe"), "rb") as installed, \
                open(os.path.join(WINDOWS_BUILD, "quillmap.exe"), "rb") as built:
            self.assertEqual(installed.read(), built.read())
        drive_c = os.path.join(ENV["WINEPREFIX"], "drive_c")
        self.assertEqual(glob.glob(os.path.join(drive_c, "Program Files*", "*Quillmap*")), [])

    def test_listed_under_the_users_apps(self):
        entry = run("wine", "reg", "query", UNINSTALL_KEY)
        values = dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s+(.*?)\r?$", entry, re.M))
        self.assertEqual(values["DisplayName"], "Quillmap")
        self.assertEqual(values["DisplayVersion"], installer_version())
        self.assertTrue(values["QuietUninstallString"].endswith('\\Quillmap\\Uninstall.exe" /S'), values)

    def test_installed_program_starts(self):
        prog = Program(["wine", os.path.join(install_folder(), "quillmap.exe"), "-no-browser"], ENV, wait_line=False)
        try:
            prog.read_startup_line()
            self.assertEqual(prog.version, installer_version())
            self.assertEqual(prog.hello(), (200, b"ok"))
            self.assertEqual(prog.quit(), (200, b'{"ok":true}\n'))
            self.assertEqual(prog.wait_exit(30), 0)
        finally:
            prog.stop()

    def test_start_menu_shortcut_opens_the_page(self):
        instance = os.path.join(data_folder(), "instance.json")
        if os.path.exists(instance):
            os.remove(instance)  # left by a copy that an earlier failure killed
        # Not through pipes: the program would hold them open until it ends.
        started = subprocess.run(["wine", "start", "/unix", shortcut()], env=ENV, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.assertEqual(started.returncode, 0)
        self.assertTrue(wait_for(lambda: os.path.exists(instance)), "the program did not start")
        with open(instance) as f:
            page = Page(json.load(f)["URL"])
        self.assertTrue(wait_for(lambda: page.url in OPENER.opened()), OPENER.opened())
        self.assertEqual(page.hello(), (200, b"ok"))
        self.assertEqual(page.quit(), (200, b'{"ok":true}\n'))
        self.assertTrue(wait_for(lambda: not os.path.exists(instance)), "the program did not end")


class Uninstalled(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The uninstaller runs on from a copy of itself: wait for every Wine process.
        run("wine", os.path.join(install_folder(), "Uninstall.exe"), "/S")
        run("wineserver", "--wait")

    def test_program_shortcut_and_entry_are_gone(self):
        self.assertFalse(os.path.exists(install_folder()))
        self.assertFalse(os.path.exists(shortcut()))
        r = subprocess.run(["wine", "reg", "query", UNINSTALL_KEY], env=ENV, capture_output=True)
        self.assertNotEqual(r.returncode, 0)

    def test_the_users_manuals_and_notes_stay(self):
        self.assertTrue(os.path.isdir(data_folder()))


def load_tests(loader, tests, pattern):
    # In this order: the uninstall undoes the install.
    suite = unittest.TestSuite()
    for case in (Installer, Installed, Uninstalled):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite
