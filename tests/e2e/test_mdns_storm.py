"""A burst of mDNS answers: one lab host answers for 1,000 devices at once,
every answer of a question back to back, and the program's first scan must
list every one of them. Prints how many it listed and when.

A storm: one lab host names 10,000 addresses over three scans. The device
table stops at its bound, the devices it holds keep being refreshed, and the
state answer stays quick. Prints memory and answer times. Memory is checked
only in a plain build: a sanitizer's allocator keeps freed memory back on
purpose (QUILLMAP_SANITIZE names the sanitizers of the build)."""

import os
import re
import threading
import time
import unittest

from labkit.lab import Lab, Program, skip_unless_root

DEVICES = 1000
SANITIZED = bool(os.environ.get("QUILLMAP_SANITIZE"))


def storm_lab(lab):
    """A computer and a storm responder on one /16, the storm's devices at
    10.78.1.1 and on; returns the computer."""
    pc = lab.host("pc", "10.78.0.2/16")
    storm = lab.host("storm", "10.78.0.3/16")
    storm.mdns_storm(DEVICES, "10.78.1.1")
    return pc


@skip_unless_root
class Burst(unittest.TestCase):

    def test_first_scan_lists_every_device(self):
        with Lab() as lab:
            prog = Program(storm_lab(lab))
            start = time.monotonic()
            state = prog.wait_scan_end()
            took = time.monotonic() - start
            # The storm's own host is listed too, from the neighbour table.
            devices = [d for d in state["devices"] if d["via"] == ["Bonjour"]]
            print(f"\nmDNS burst of {DEVICES} devices: {len(devices)} listed after the first scan ({took:.2f} s)")
            self.assertEqual(len(devices), DEVICES)
            by_name = {d["name"]: d for d in devices}
            for i in (0, 499, DEVICES - 1):
                with self.subTest(device=i):
                    d = by_name[f"Storm {i}"]
                    self.assertEqual(d["host"], f"storm-{i}")
                    self.assertEqual(d["links"], [{"label": "Web page", "url": f"http://{d['ip']}/"}])


STORM = 10_000       # addresses named
STORM_TURN = 4_000   # addresses named in answer to one scan's browse
STORM_SCANS = 3      # the third names 2,000 new addresses and the first 2,000 again
NAMED_AGAIN = STORM_SCANS * STORM_TURN - STORM
MOST_DEVICES = 4096  # the device table's bound
# Resident memory after the storm over the idle program's: 11.7-12.1 MiB measured
# with the table full (9.0-9.7 MiB before the site memory kept how each device
# was found and announced), 18.3-18.7 MiB when it took all 10,000 addresses.
MOST_GROWTH_KIB = 14 * 1024
# Seconds. An answer built afresh after a change takes longest: about 0.2 s
# for the full table here, 0.3-0.8 s in a build with address sanitizers.
SLOWEST_STATE = 2.0 if SANITIZED else 1.0


class StateTimes:
    """Times GET /api/state over and over on a thread of its own until stopped."""

    def __init__(self, prog):
        self.prog, self.times, self.statuses, self.done = prog, [], set(), threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.done.wait(0.1):
            t0 = time.monotonic()
            status, _, _ = self.prog.get("/api/state")
            self.times.append(time.monotonic() - t0)
            self.statuses.add(status)

    def stop(self):
        self.done.set()
        self.thread.join()
        return max(self.times), sorted(self.times)[len(self.times) // 2]


def storm_index(device):
    m = re.fullmatch(r"Storm (\d+)", device["name"])
    return int(m.group(1)) if m else None


@skip_unless_root
class Storm(unittest.TestCase):

    def test_a_storm_of_addresses_fills_the_table_to_its_bound(self):
        with Lab() as lab:
            pc = lab.host("pc", "10.78.0.2/16")
            storm = lab.host("storm", "10.78.0.3/16")
            prog = Program(pc)
            prog.wait_scan_end()
            idle_kib = prog.memory_kib()[0]
            storm.mdns_storm(STORM, "10.78.1.1", turn=STORM_TURN, lifetime=120)
            times = StateTimes(prog)
            counts, seen = [], []  # after each scan: devices listed, storm device to its "seen"
            try:
                for _ in range(STORM_SCANS):
                    prog.scan_once(deep=False)
                    devices = prog.state()["devices"]
                    counts.append(len(devices))
                    seen.append({storm_index(d): d["seen"] for d in devices if storm_index(d) is not None})
            finally:
                slowest, median = times.stop()
            prog.quiet_fds()  # the last sockets of a scan close as it ends
            rss_kib, peak_kib = prog.memory_kib()
            known = [i for i in seen[1] if i < NAMED_AGAIN]
            refreshed = [i for i in known if seen[2].get(i) != seen[1][i]]
            print(f"\nmDNS storm of {STORM} addresses in {STORM_SCANS} scans: devices listed {counts}; of the "
                  f"{len(known)} named again, {len(refreshed)} refreshed; GET /api/state median "
                  f"{median * 1000:.1f} ms, slowest {slowest * 1000:.1f} ms ({len(times.times)} answers); "
                  f"resident memory {idle_kib} KiB idle, {rss_kib} KiB after (peak {peak_kib} KiB)")
            # Two turns name 8,000 addresses: the table is full after them.
            self.assertEqual(counts[1:], [MOST_DEVICES] * (STORM_SCANS - 1))
            # The third names 2,000 new ones, dropped, and 2,000 known ones,
            # refreshed (a burst may lose some datagrams).
            self.assertEqual([i for i in seen[2] if i >= 2 * STORM_TURN], [])
            self.assertGreaterEqual(len(refreshed), len(known) * 0.9)
            self.assertEqual(times.statuses, {200})
            self.assertLess(slowest, SLOWEST_STATE)
            if not SANITIZED:
                self.assertLessEqual(rss_kib - idle_kib, MOST_GROWTH_KIB)


if __name__ == "__main__":
    unittest.main()
