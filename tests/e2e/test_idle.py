"""The program ends on its own between 90 and 95 seconds after the last ping.
Without a ping the last one is its start: the earliest end is counted from
before the start, the latest from once it serves. While the watch is on it
does not end; turning the watch off gives the idle end back from then."""

import os
import time
import unittest

from labkit.lab import Lab, Program, skip_unless_root


@skip_unless_root
class IdleEnd(unittest.TestCase):
    def test_ends_without_pings_and_lives_with_them_or_while_watching(self):
        with Lab() as lab:
            starting = time.monotonic()
            idle = Program(lab.host("a"))
            start = time.monotonic()
            kept = Program(lab.host("b"))
            watching = Program(lab.host("c"))
            self.assertEqual(watching.post("/api/watch?on=1")[0], 200)
            # The second copy is pinged past the first one's end, every 5 s until the first ends.
            deadline = start + 100
            ended = None
            while ended is None and time.monotonic() < deadline:
                kept.post("/api/ping")
                ended = idle.wait_exit(min(5, max(0, deadline - time.monotonic())))
            now = time.monotonic()
            self.assertEqual(ended, 0)
            self.assertGreaterEqual(now - starting, 89.5)
            self.assertLessEqual(now - start, 96)
            self.assertFalse(os.path.exists(idle.instance_file))
            self.assertIsNone(kept.proc.poll())
            kept.stop()

            # Past the latest idle end of a copy that nothing pings, the watching one still runs.
            self.assertIsNone(watching.wait_exit(max(0, start + 100 - time.monotonic())))
            off = time.monotonic()
            self.assertEqual(watching.post("/api/watch?on=0")[0], 200)
            self.assertEqual(watching.wait_exit(100), 0)
            self.assertGreaterEqual(time.monotonic() - off, 89.5)
            self.assertLessEqual(time.monotonic() - off, 96)


if __name__ == "__main__":
    unittest.main()
