"""WS-Discovery end to end: the program in one lab host, simulated ONVIF
cameras (whose device services answer, ask for credentials, or never answer;
one replays a real camera's ProbeMatch), a plain WS-Discovery device and a
real wsdd in others."""

import os
import tempfile
import time
import unittest

from labkit.lab import Lab, Program, read_times, skip_unless_root, start_peer

PC, CAM, BOX, WSDD = "10.77.3.2", "10.77.3.20", "10.77.3.21", "10.77.3.22"
YARD, LOCKED, FAULTED, AXIS = "10.77.3.23", "10.77.3.24", "10.77.3.25", "10.77.3.26"
# The self-assigned address that the Axis camera lists before its real one.
AXIS_SELF_ASSIGNED = "169.254.76.145"
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
GROUP = "239.255.255.250"  # WS-Discovery's
INFO = ["--info-mfr", "Acme Corporation", "--info-model", "IPC-1 Pro", "--info-firmware", "5.7.3 build 240101",
        "--info-serial", "SN-0042", "--info-hardware-id", "HW-9"]


def record(d):
    """What a scan says of a device, without its address, MAC and times."""
    return {k: v for k, v in d.items() if k not in ("ip", "mac", "vendor", "seen", "heard", "firstSeen")}


def camera_record(name, ip):
    return {"name": name, "nameFrom": "ONVIF", "kinds": ["Camera"], "maker": "Acme", "model": "IPC-1",
            "services": [{"name": "ONVIF device service", "type": "onvif"}],
            "links": [{"label": "Web page", "url": f"http://{ip}:8080/"}], "via": ["ONVIF"]}


@skip_unless_root
class FirstScan(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        pc = cls.lab.host("pc", PC + "/24")
        cls.soap_logs = {}

        def camera(ip, *extra, port=8080):
            cls.soap_logs[ip] = tempfile.mktemp(prefix="qm-soap-")
            cam = cls.lab.host(f"c{ip.rsplit('.', 1)[1]}", ip + "/24")
            start_peer(cam, "wsd_device.py", "--ip", ip, "--camera",
                       "--http-port", str(port), "--soap-log", cls.soap_logs[ip], *extra)
            return cam

        peers = [camera(CAM, "--name", "Front Door", "--mfr", "Acme", "--hardware", "IPC-1", *INFO),
                 camera(YARD, "--name", "Yard", *INFO),
                 camera(LOCKED, "--name", "Gate", "--mfr", "Acme", "--hardware", "IPC-1", "--credentials", "401", *INFO),
                 camera(FAULTED, "--name", "Dock", "--mfr", "Acme", "--hardware", "IPC-1", "--credentials", "fault", *INFO),
                 camera(AXIS, "--probe-match", os.path.join(DATA, "wsd", "apg_axis_probematch.xml"),
                        "--rewrite", f"192.168.1.24={AXIS}", *INFO, port=80)]
        box = cls.lab.host("box", BOX + "/24")
        start_peer(box, "wsd_device.py", "--ip", BOX, "--types", "wsdp:Device pub:Computer", "--http-port", "0")
        host = cls.lab.host("wsdd", WSDD + "/24")
        host.popen(["wsdd", "-i", "eth0", "-4", "-n", "LABHOST"])
        # Each answers once it has joined the group; wsdd's name comes from its metadata server.
        for peer in [*peers, box, host]:
            peer.wait_joined(GROUP)
        host.wait_listening(5357)
        cls.prog = Program(pc)
        cls.state = cls.prog.wait_scan_end()

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.lab.close()

    def device(self, ip):
        d = self.prog.device(ip, self.state)
        self.assertIsNotNone(d, self.state["devices"])
        return d

    def test_camera(self):
        d = self.device(CAM)
        self.assertEqual(d["name"], "Front Door")
        self.assertEqual(d["kinds"], ["Camera"])
        self.assertEqual((d["maker"], d["model"]), ("Acme", "IPC-1 Pro"))  # the model as its device service names it
        self.assertEqual(d["services"], [{"name": "ONVIF device service", "type": "onvif"}])
        self.assertEqual(d["links"], [{"label": "Web page", "url": f"http://{CAM}:8080/"}])
        self.assertEqual(d["via"], ["ONVIF"])

    def test_camera_device_information(self):
        # The scopes' maker stays; the device service names the model better
        # and adds the facts.
        want = camera_record("Front Door", CAM)
        want.update({"model": "IPC-1 Pro", "firmware": "5.7.3 build 240101", "serial": "SN-0042", "hardware": "HW-9"})
        self.assertEqual(record(self.device(CAM)), want)
        # Without them in the scopes, maker and model come from the device service.
        yard = self.device(YARD)
        self.assertEqual((yard["maker"], yard["model"], yard["serial"]), ("Acme Corporation", "IPC-1 Pro", "SN-0042"))

    def test_camera_listing_a_self_assigned_address_first(self):
        # One row, at the address the camera answered from, whose device
        # service was asked; none at the address it listed first.
        d = self.device(AXIS)
        self.assertEqual((d["name"], d["kinds"]), ("VENDOR MODEL", ["Camera"]))
        self.assertEqual(d["links"], [{"label": "Web page", "url": f"http://{AXIS}/"}])
        self.assertEqual(len(read_times(self.soap_logs[AXIS], at_least=1)), 1)
        self.assertEqual((d["firmware"], d["serial"]), ("5.7.3 build 240101", "SN-0042"))
        self.assertIsNone(self.prog.device(AXIS_SELF_ASSIGNED, self.state))

    def test_camera_asking_for_credentials(self):
        for ip, name in ((LOCKED, "Gate"), (FAULTED, "Dock")):
            with self.subTest(name):
                self.assertEqual(record(self.device(ip)), camera_record(name, ip))

    def test_each_camera_asked_once(self):
        for ip, log in self.soap_logs.items():
            with self.subTest(ip):
                self.assertEqual(len(read_times(log, at_least=1)), 1)

    def test_untyped_answer(self):
        d = self.device(BOX)
        self.assertIsNone(d["kinds"])
        self.assertEqual(d["services"], [{"name": "wsdp:Device pub:Computer", "type": "ws-discovery"}])
        self.assertEqual(d["via"], ["ONVIF"])

    def test_wsdd_computer(self):
        # wsdd answers only the Probe typed wsdp:Device, without an address to
        # ask at: the name comes from its metadata, reached through a Resolve,
        # and so does its workgroup (wsdd's default).
        self.assertEqual(record(self.device(WSDD)), {
            "name": "LABHOST", "nameFrom": "WS-Discovery", "kinds": ["Computer"], "maker": "wsdd", "model": "wsdd",
            "via": ["WS-Discovery"], "workgroup": "WORKGROUP"})


@skip_unless_root
class StopBeforeSecondWave(unittest.TestCase):

    def test_stop(self):
        with Lab() as lab:
            pc = lab.host("pc", PC + "/24")
            cam = lab.host("cam", CAM + "/24")
            log = tempfile.mktemp(prefix="qm-wsd-")
            start_peer(cam, "wsd_device.py", "--ip", CAM, "--camera", "--log", log)
            cam.wait_joined(GROUP)
            prog = Program(pc)
            prog.wait_for(lambda s: prog.device(CAM, s) is not None, timeout=5, every=0.05)
            stopped = time.time()
            prog.post("/api/stop")
            prog.wait_scan_end(timeout=10)
            took = time.time() - stopped
            probes = read_times(log, at_least=12)
            self.assertEqual(len(probes), 12, probes)  # three waves of four
            self.assertTrue(all(t - stopped < 0.5 for t in probes[4:]), [t - stopped for t in probes])
            self.assertLess(took, 2.0)
            prog.stop()


@skip_unless_root
class QuestionsEndWithTheListening(unittest.TestCase):

    def test_late_camera_that_never_answers(self):
        # The camera answers only the last wave (2.4 s), 1.5 s late, and then
        # holds the question open: it is dropped when the sockets close, 4.4 s
        # after the first wave, so the scan ends no later than without it.
        with Lab() as lab:
            pc = lab.host("pc", PC + "/24")
            cam = lab.host("cam", CAM + "/24")
            probe_log, soap_log = tempfile.mktemp(prefix="qm-wsd-"), tempfile.mktemp(prefix="qm-soap-")
            start_peer(cam, "wsd_device.py", "--ip", CAM, "--camera", "--http-port", "8080", "--answer-after", "8",
                       "--reply-delay", "1.5", "--credentials", "hang", "--log", probe_log, "--soap-log", soap_log)
            cam.wait_joined(GROUP)
            prog = Program(pc)
            prog.wait_scan_end()
            first_probe = read_times(probe_log, at_least=1)[0]
            asked, dropped = read_times(soap_log, at_least=2)
            self.assertGreater(asked - first_probe, 3.8)
            self.assertLess(dropped - first_probe, 4.4 + 0.3)
            self.assertNotIn("firmware", prog.device(CAM))


if __name__ == "__main__":
    unittest.main()
