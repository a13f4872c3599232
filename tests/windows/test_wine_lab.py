"""The Windows program under Wine in a lab network (the kit's lab.py): devices
that answer every search with a datagram longer than a reader's buffer first
(9.5 KiB: on Windows a read that finds one waiting fails at once and yet
completes again through the completion port), then with a good answer, and a
host that answers every mDNS question with two such datagrams.

tests/windows/run.sh runs this with QUILLMAP_EXE naming the program. Wine
runs only in a lab host that Lab.check_contained has passed: a namespace of
the lab whose only links lead to the lab's bridge."""

import os
import time
import unittest

from labkit.lab import Lab, skip_unless_root, start_peer
from labkit.program import Opener, Program

EXE = os.environ.get("QUILLMAP_EXE", "")
PC, TV, CAM, NOISE = "10.77.12.2", "10.77.12.31", "10.77.12.32", "10.77.12.40"
OVERSIZED = 9728


class WineHost:
    """Wine for one lab host: a prefix of its own, made inside the host. Wine's
    server makes the sockets of every program of its prefix, in the namespace
    it runs in, so the prefix's server must start there and nowhere else."""

    def __init__(self, host):
        host.lab.check_contained(host)
        self.host = host
        self.opener = Opener(host.lab.scratch_dir("qm-opener-"))
        prefix = host.lab.scratch_dir("qm-wine-")
        self.env = dict(os.environ, WINEPREFIX=prefix, PATH=self.opener.dir + ":/usr/bin:/bin")
        self.run(["wineboot", "--init"])
        self.run(["wineserver", "--wait"])

    def run(self, args):
        self.host.run(args, env=self.env, timeout=120, check=True)

    def start(self, *args):
        """quillmap.exe under Wine in the host, with the stand-in opener first
        on its PATH."""
        return Program(["wine", EXE, *args], self.env, popen=self.host.popen, reach=self.host.in_ns)

    def close(self):
        self.host.run(["wineserver", "-k"], env=self.env)


@skip_unless_root
class OversizedFirst(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.addClassCleanup(cls.lab.close)
        pc = cls.lab.host("pc", PC + "/24")
        tv = cls.lab.host("tv", TV + "/24")
        cam = cls.lab.host("cam", CAM + "/24")
        noise = cls.lab.host("noise", NOISE + "/24")
        oversized = ["--oversized-first", str(OVERSIZED)]
        start_peer(tv, "upnp_device.py", "--ip", TV, "--name", "Lab TV", *oversized)
        start_peer(cam, "wsd_device.py", "--ip", CAM, "--camera", "--name", "Door", "--http-port", "8080", *oversized)
        start_peer(noise, "mdns_oversized.py", "--ip", NOISE, "--size", str(OVERSIZED))
        tv.wait_listening(49152)
        tv.wait_listening(1900, udp=True)
        cam.wait_listening(8080)
        cam.wait_listening(3702, udp=True)
        noise.wait_listening(5353, udp=True)
        cls.wine = WineHost(pc)
        cls.addClassCleanup(cls.wine.close)
        cls.prog = cls.wine.start("-no-browser")
        cls.addClassCleanup(cls.prog.stop)

    def answered_state(self):
        """The state answer; fails, with how the program ended, when none comes."""
        p = self.prog
        try:
            return p.state()
        except OSError as e:
            status = p.wait_exit(5)
            self.fail(f"the page did not answer ({e!r}); the program's status: {status}, "
                      f"its standard error: {p.output(1).stderr[-2000:]!r}")

    def test_lists_both_serving_throughout_and_quits(self):
        p = self.prog
        answered_while_scanning = False
        deadline = time.monotonic() + 60
        while True:
            state = self.answered_state()
            answered_while_scanning |= state["scan"]["running"]
            tv, cam = p.device(TV, state), p.device(CAM, state)
            if tv and tv["name"] and cam and "finished" in state["scan"] and not state["scan"]["running"]:
                break
            self.assertLess(time.monotonic(), deadline, state)
            time.sleep(0.2)
        self.assertTrue(answered_while_scanning)

        self.assertEqual(tv["via"], ["UPnP"])
        self.assertEqual(tv["name"], "Lab TV")  # its description, fetched after the answers
        self.assertEqual([(s["type"], s["name"]) for s in tv["services"]],
                         [("upnp", "upnp:rootdevice"), ("upnp", "urn:schemas-upnp-org:device:MediaRenderer:1")])
        self.assertEqual(cam["via"], ["ONVIF"])
        self.assertEqual(cam["name"], "Door")
        self.assertEqual(cam["services"], [{"name": "ONVIF device service", "type": "onvif"}])

        self.assertEqual(p.hello(), (200, b"ok"))
        self.assertEqual(p.quit(), (200, b'{"ok":true}\n'))
        self.assertEqual(p.wait_exit(30), 0)


if __name__ == "__main__":
    unittest.main()
