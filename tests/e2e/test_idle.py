"""The program ends on its own between 90 and 95 seconds after the last ping."""

import os
import time
import unittest

from lab import Lab, Program, skip_unless_root


@skip_unless_root
class IdleEnd(unittest.TestCase):
    def test_ends_without_pings_and_lives_with_them(self):
        with Lab() as lab:
            idle = Program(lab.host("a"))
            start = time.monotonic()
            kept = Program(lab.host("b"))
            # The second copy is pinged (by state polls and pings) past the first one's end.
            deadline = start + 100
            while time.monotonic() < deadline and idle.proc.poll() is None:
                kept.post("/api/ping")
                time.sleep(5)
            ended = idle.wait_exit(100 - (time.monotonic() - start))
            elapsed = time.monotonic() - start
            self.assertEqual(ended, 0)
            self.assertGreaterEqual(elapsed, 89.5)
            self.assertLessEqual(elapsed, 96)
            self.assertFalse(os.path.exists(idle.instance_file))
            self.assertIsNone(kept.proc.poll())
            kept.stop()


if __name__ == "__main__":
    unittest.main()
