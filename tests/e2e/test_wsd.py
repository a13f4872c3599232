"""WS-Discovery end to end: the program in one lab host, a simulated ONVIF
camera, a plain WS-Discovery device and a real wsdd in others."""

import tempfile
import time
import unittest

from lab import Lab, Program, read_times, skip_unless_root, start_peer

PC, CAM, BOX, WSDD = "10.77.3.2", "10.77.3.20", "10.77.3.21", "10.77.3.22"


@skip_unless_root
class FirstScan(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        pc = cls.lab.host("pc", PC + "/24")
        cam = cls.lab.host("cam", CAM + "/24")
        box = cls.lab.host("box", BOX + "/24")
        host = cls.lab.host("wsdd", WSDD + "/24")
        start_peer(cam, "wsd_device.py", "--ip", CAM, "--camera", "--name", "Front Door", "--mfr", "Acme",
                   "--hardware", "IPC-1", "--http-port", "8080")
        start_peer(box, "wsd_device.py", "--ip", BOX, "--types", "wsdp:Device pub:Computer", "--http-port", "0")
        host.popen(["wsdd", "-i", "eth0", "-4", "-n", "LABHOST"])
        time.sleep(1)
        cls.prog = Program(pc)
        cls.state = cls.prog.wait_scan_end()

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.lab.close()

    def test_camera(self):
        d = self.prog.device(CAM, self.state)
        self.assertIsNotNone(d, self.state["devices"])
        self.assertEqual(d["name"], "Front Door")
        self.assertEqual(d["kinds"], ["Camera"])
        self.assertEqual((d["maker"], d["model"]), ("Acme", "IPC-1"))
        self.assertEqual(d["services"], [{"name": "ONVIF device service", "type": "onvif"}])
        self.assertEqual(d["links"], [{"label": "Web page", "url": f"http://{CAM}:8080/"}])
        self.assertEqual(d["via"], ["ONVIF"])

    def test_untyped_answer(self):
        d = self.prog.device(BOX, self.state)
        self.assertIsNotNone(d, self.state["devices"])
        self.assertIsNone(d["kinds"])
        self.assertEqual(d["services"], [{"name": "wsdp:Device pub:Computer", "type": "ws-discovery"}])
        self.assertEqual(d["via"], ["ONVIF"])

    def test_wsdd_stays_silent(self):
        # wsdd answers only a Probe typed exactly wsdp:Device, which the scan
        # never sends; its presence must not disturb the others.
        d = self.prog.device(WSDD, self.state)
        self.assertTrue(d is None or "ONVIF" not in (d["via"] or []))


@skip_unless_root
class StopBeforeSecondWave(unittest.TestCase):

    def test_stop(self):
        with Lab() as lab:
            pc = lab.host("pc", PC + "/24")
            cam = lab.host("cam", CAM + "/24")
            log = tempfile.mktemp(prefix="qm-wsd-")
            start_peer(cam, "wsd_device.py", "--ip", CAM, "--camera", "--log", log)
            time.sleep(0.5)
            prog = Program(pc)
            prog.wait_for(lambda s: prog.device(CAM, s) is not None, timeout=5, every=0.05)
            stopped = time.time()
            prog.post("/api/stop")
            prog.wait_scan_end(timeout=10)
            took = time.time() - stopped
            probes = read_times(log, at_least=9)
            self.assertEqual(len(probes), 9, probes)  # three waves of three
            self.assertTrue(all(t - stopped < 0.5 for t in probes[3:]), [t - stopped for t in probes])
            self.assertLess(took, 2.0)
            prog.stop()


if __name__ == "__main__":
    unittest.main()
