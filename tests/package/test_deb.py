"""The Debian package: its metadata and contents, lintian, and, as root,
installing it on this machine, starting the installed program from its menu
entry, and removing it again without a trace.

tests/package/run.sh runs this inside a network namespace of its own, with
QM_CHECKOUT naming the checkout whose build-package/ holds the package. A
quillmap package that is already installed here (a developer's own) is left
alone: the install tests then skip."""

import glob
import os
import shlex
import shutil
import struct
import subprocess
import tempfile
import unittest

from labkit.program import Opener, Program

CHECKOUT = os.environ.get("QM_CHECKOUT", "")
PACKAGES = os.path.join(CHECKOUT, "build-package")
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
DESKTOP_ENTRY = "usr/share/applications/quillmap.desktop"
CONTENTS = {
    "usr/bin/quillmap",
    DESKTOP_ENTRY,
    *(f"usr/share/icons/hicolor/{n}x{n}/apps/quillmap.png" for n in ICON_SIZES),
    "usr/share/icons/hicolor/scalable/apps/quillmap.svg",
    "usr/share/man/man1/quillmap.1.gz",
    "usr/share/doc/quillmap/copyright",
    "usr/share/doc/quillmap/changelog.gz",
    "usr/share/lintian/overrides/quillmap",
}
APT = ["apt-get", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=300"]


def deb_path():
    debs = glob.glob(os.path.join(PACKAGES, "quillmap_*_amd64.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def field(name):
    return run("dpkg-deb", "--field", deb_path(), name).strip()


def run(*argv, **kw):
    """Runs a command and returns its output; fails with what it said."""
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{shlex.join(argv)}: exit status {r.returncode}\n{r.stdout}{r.stderr}")
    return r.stdout


def package_present():
    """Whether dpkg has quillmap on this machine in any state but "not installed"."""
    r = subprocess.run(["dpkg-query", "--show", "--showformat=${db:Status-Abbrev}", "quillmap"],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stdout[1:2] not in ("", "n")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def apt_env():
    return dict(os.environ, DEBIAN_FRONTEND="noninteractive")


class Package(unittest.TestCase):
    """What the package holds and says about itself, read from the file."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qm-deb-")
        run("dpkg-deb", "--extract", deb_path(), cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_named_for_its_version(self):
        self.assertEqual(field("Package"), "quillmap")
        self.assertEqual(os.path.basename(deb_path()), f"quillmap_{field('Version')}_amd64.deb")
        # The change log's newest entry is the package's version.
        changelog = run("zcat", os.path.join(self.root, "usr/share/doc/quillmap/changelog.gz"))
        self.assertTrue(changelog.startswith(f"quillmap ({field('Version')}) "), changelog[:80])

    def test_depends_on_the_packages_of_its_shared_libraries(self):
        dump = run("objdump", "-p", os.path.join(self.root, "usr/bin/quillmap"))
        needed = [line.split()[1] for line in dump.splitlines() if line.strip().startswith("NEEDED")]
        self.assertTrue(needed)
        depends = {d.split()[0] for d in field("Depends").split(", ")}
        self.assertIn("xdg-utils", depends)  # opens the page in the browser
        for lib in needed:
            with self.subTest(lib=lib):
                # Lines such as "libc6:amd64, libc6-i386: /lib32/libc.so.6".
                found = run("dpkg-query", "--search", f"*/{lib}").splitlines()
                owners = {p.split(":")[0] for line in found if not line.startswith("diversion")
                          for p in line.split(": ")[0].split(", ")}
                self.assertTrue(owners & depends, (lib, owners, depends))

    def test_contents(self):
        files = {os.path.relpath(os.path.join(d, f), self.root)
                 for d, _, names in os.walk(self.root) for f in names}
        self.assertEqual(files, CONTENTS)
        icons = os.path.join(self.root, "usr/share/icons/hicolor")
        for n in ICON_SIZES:
            with self.subTest(size=n):
                self.assertEqual(png_size(os.path.join(icons, f"{n}x{n}/apps/quillmap.png")), (n, n))
        with open(os.path.join(CHECKOUT, "web/art/favicon.svg"), "rb") as art, \
                open(os.path.join(icons, "scalable/apps/quillmap.svg"), "rb") as icon:
            self.assertEqual(icon.read(), art.read())

    def test_desktop_entry_is_valid(self):
        # Errors fail it; warnings and hints are printed.
        self.assertEqual(run("desktop-file-validate", os.path.join(self.root, DESKTOP_ENTRY)), "")

    def test_lintian_finds_no_errors(self):
        r = subprocess.run(["lintian", "--fail-on", "error", deb_path()], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


def skip_unless_root(cls):
    # QM_UNPRIVILEGED: root only inside a user namespace, which cannot install packages.
    if os.geteuid() != 0 or os.environ.get("QM_UNPRIVILEGED"):
        print("SKIPPED: needs root to install the package")
        return unittest.skip("SKIPPED: needs root")(cls)
    return cls


# Whether this test installed the package, and so must remove it.
installed_here = False


def remove_package():
    global installed_here
    if installed_here and package_present():
        run(*APT, "purge", "quillmap", env=apt_env())
    installed_here = False


def tearDownModule():
    # Whatever failed on the way, a package installed here goes again.
    remove_package()


@skip_unless_root
class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global installed_here
        if package_present():
            raise unittest.SkipTest("quillmap is installed on this machine already: left alone")
        deb = deb_path()
        # Everything the package needs is here already (scripts/setup.sh), and
        # nothing could be fetched in this network namespace: the package
        # alone is installed.
        plan = run(*APT, "--simulate", "install", deb, env=apt_env())
        assert [l.split()[1] for l in plan.splitlines() if l.startswith("Inst ")] == ["quillmap"], plan
        installed_here = True
        run(*APT, "install", deb, env=apt_env())
        cls.home = tempfile.mkdtemp(prefix="qm-home-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home)

    def test_started_from_the_menu_it_opens_its_page(self):
        with open(os.path.join("/", DESKTOP_ENTRY)) as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line and not line.startswith("#"))
        opener = Opener(tempfile.mkdtemp(dir=self.home))
        # The menu's own search path, without /usr/local where a developer's
        # own build may be installed; a data folder of the test's own.
        env = {"PATH": f"{opener.dir}:/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8"}
        prog = Program(shlex.split(entry["Exec"]), env, wait_line=False)
        try:
            prog.read_startup_line()
            self.assertEqual(prog.version, field("Version"))
            self.assertEqual(opener.wait_opened(prog.url), [prog.url])
            self.assertEqual(prog.hello(), (200, b"ok"))
            instance = os.path.join(self.home, ".config", "Tarrowin Quillmap", "instance.json")
            self.assertTrue(os.path.exists(instance))
            self.assertEqual(prog.quit(), (200, b'{"ok":true}\n'))
            self.assertEqual(prog.wait_exit(30), 0)
            self.assertFalse(os.path.exists(instance))
        finally:
            prog.stop()


@skip_unless_root
class Removed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not installed_here:
            raise unittest.SkipTest("the package was not installed here")
        # Its files, and the one folder of its own; folders such as /usr/bin are shared.
        listed = run("dpkg-query", "--listfiles", "quillmap").splitlines()
        cls.ours = [p for p in listed if not os.path.isdir(p)] + ["/usr/share/doc/quillmap"]
        remove_package()

    def test_nothing_is_left_behind(self):
        self.assertFalse(package_present())
        self.assertIn("/usr/bin/quillmap", self.ours)
        self.assertEqual([p for p in self.ours if os.path.lexists(p)], [])


def load_tests(loader, tests, pattern):
    # In this order: the removal undoes the install.
    suite = unittest.TestSuite()
    for case in (Package, Installed, Removed):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite
