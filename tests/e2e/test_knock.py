"""Runs the knock tests of the unit-test binary inside a lab host, against a
listener, a host that refuses every port and addresses that nobody holds."""

import os
import unittest

from labkit.lab import Lab, skip_unless_root

NET = "10.78.2"


def unit_tests_path():
    build = os.environ.get("QUILLMAP_BUILD") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                             "build")
    return os.path.abspath(os.path.join(build, "tests", "unit", "discovery_tests"))


@skip_unless_root
class KnockInLab(unittest.TestCase):
    def test_knock_outcomes_and_sweep(self):
        with Lab() as lab:
            pc = lab.host("pc", f"{NET}.2/24")
            lab.host("listener", f"{NET}.10/24").listen_tcp(8080)
            lab.host("refuser", f"{NET}.11/24")
            env = {"QM_LAB_OPEN": f"{NET}.10:8080", "QM_LAB_REFUSING": f"{NET}.11", "QM_LAB_SILENT": f"{NET}.100",
                   "PATH": "/usr/bin:/bin"}
            run = pc.run(["timeout", "120", unit_tests_path(), "--gtest_filter=KnockLab.*"],
                         timeout=150, env=env)
            out = run.stdout + run.stderr
            self.assertEqual(run.returncode, 0, out)
            self.assertIn("[  PASSED  ] 5 tests", out)
            self.assertNotIn("SKIPPED", out)


if __name__ == "__main__":
    unittest.main()
