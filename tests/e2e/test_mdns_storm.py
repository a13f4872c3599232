"""A burst of mDNS answers: one lab host answers for 1,000 devices at once,
every answer of a question back to back, and the program's first scan must
list every one of them. Prints how many it listed and when."""

import time
import unittest

from lab import Lab, Program, skip_unless_root

DEVICES = 1000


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


if __name__ == "__main__":
    unittest.main()
