"""SSDP search and UPnP descriptions end to end: the program in one lab host,
a real minidlna and small UPnP responders in others, one of which replays a
real device's search answer."""

import json
import os
import tempfile
import time
import unittest

from labkit.lab import Lab, Program, read_times, skip_unless_root, start_peer, wait_port
from labkit.scenes import DLNA_SERIAL, start_minidlna

PC, DLNA, TV, SLOW, HUB, AWOX = "10.77.2.2", "10.77.2.30", "10.77.2.31", "10.77.2.32", "10.77.2.33", "10.77.2.34"
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")


@skip_unless_root
class FirstScan(unittest.TestCase):
    """The first scan lists a real minidlna, UPnP media renderers and a
    Harmony hub with everything their descriptions say."""

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        pc = cls.lab.host("pc", PC + "/24")
        dlna = cls.lab.host("dlna", DLNA + "/24")
        tv = cls.lab.host("tv", TV + "/24")
        start_minidlna(dlna, DLNA, "Lab Media")
        start_peer(tv, "upnp_device.py", "--ip", TV, "--name", "  Lab TV  ", "--maker", "Lab Maker",
                   "--model", "Renderer", "--number", "R-2", "--presentation", "/index.html")
        wait_port(tv, TV, 49152)
        # The hub's answer ends its header block with the datagram, without the empty line.
        hub = cls.lab.host("hub", HUB + "/24")
        start_peer(hub, "upnp_device.py", "--ip", HUB, "--port", "8088", "--name", "Living Room Hub",
                   "--maker", "Logitech", "--model", "Harmony Hub", "--number", "", "--type", "",
                   "--answer", os.path.join(DATA, "ssdp", "harmony_hub.ssdp.bin"),
                   "--rewrite", f"192.168.107.148={HUB}")
        wait_port(hub, HUB, 8088)
        # A renderer whose description's device type is empty.
        awox = cls.lab.host("awox", AWOX + "/24")
        start_peer(awox, "upnp_device.py", "--ip", AWOX, "--description",
                   os.path.join(DATA, "upnp", "unrecoverable_awox.xml"))
        wait_port(awox, AWOX, 49152)
        cls.prog = Program(pc)
        cls.state = cls.prog.wait_scan_end()

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.lab.close()

    def test_minidlna(self):
        d = self.prog.device(DLNA, self.state)
        self.assertIsNotNone(d, self.state["devices"])
        self.assertEqual(d["name"], "Lab Media")
        self.assertEqual(d["kinds"], ["Media"])
        self.assertTrue(d["maker"])
        self.assertIn("MiniDLNA", d["model"])
        self.assertEqual(d["serial"], DLNA_SERIAL)
        self.assertEqual(d["via"], ["UPnP"])
        # Every search target it answered with, its own uuid among them.
        names = {s["name"] for s in d["services"]}
        self.assertIn("upnp:rootdevice", names)
        self.assertIn("urn:schemas-upnp-org:device:MediaServer:1", names)
        self.assertEqual(len([n for n in names if n.startswith("uuid:")]), 1, names)
        for s in d["services"]:
            self.assertEqual(s["type"], "upnp")
            self.assertIn("MiniDLNA", s["txt"]["server"])
        self.assertEqual(d["links"], [{"label": "Web page", "url": f"http://{DLNA}:8200/"}])

    def test_check_probes_the_web_page_port(self):
        # minidlna's page is on 8200: its row follows the four ports of every check.
        status, _, body = self.prog.post(f"/api/check?ip={DLNA}")
        self.assertEqual(status, 200, body)
        ports = [(p["port"], p["label"], p["state"]) for p in json.loads(body)["ports"]]
        self.assertEqual(ports, [(80, "Web (HTTP)", "closed"), (443, "Web (HTTPS)", "closed"),
                                 (554, "RTSP video", "closed"), (5960, "NDI messaging", "closed"),
                                 (8200, "Web page", "open")])

    def test_renderer(self):
        d = self.prog.device(TV, self.state)
        self.assertIsNotNone(d, self.state["devices"])
        self.assertEqual(d["name"], "Lab TV")
        self.assertEqual(d["kinds"], ["Media"])
        self.assertEqual((d["maker"], d["model"]), ("Lab Maker", "Renderer R-2"))
        self.assertNotIn("serial", d)  # its description names none
        self.assertEqual(d["links"], [{"label": "Web page", "url": f"http://{TV}:49152/index.html"}])
        self.assertEqual([(s["type"], s["name"], s["txt"]) for s in d["services"]],
                         [("upnp", "upnp:rootdevice", {"server": "Lab/1.0 UPnP/1.0 labdevice/1.0"}),
                          ("upnp", "urn:schemas-upnp-org:device:MediaRenderer:1",
                           {"server": "Lab/1.0 UPnP/1.0 labdevice/1.0"})])

    def test_kind_from_the_search_target(self):
        # The description's device type is empty; the renderer's search
        # target says what it is.
        d = self.prog.device(AWOX, self.state)
        self.assertIsNotNone(d, self.state["devices"])
        self.assertEqual((d["name"], d["maker"], d["model"]), ("Awox Media Renderer (RAIATEA)", "Awox", "mediaCTRL 2.1"))
        self.assertEqual(d["kinds"], ["Media"])
        self.assertIn("urn:schemas-upnp-org:device:MediaRenderer:1", {s["name"] for s in d["services"]})
        self.assertEqual(d["links"], [{"label": "Web page", "url": f"http://{AWOX}:49152/web"}])

    def test_answer_without_the_empty_line(self):
        d = self.prog.device(HUB, self.state)
        self.assertIsNotNone(d, self.state["devices"])
        self.assertEqual((d["name"], d["maker"], d["model"]), ("Living Room Hub", "Logitech", "Harmony Hub"))
        self.assertEqual(d["services"], [{"type": "upnp", "name": "urn:myharmony-com:device:harmony:1",
                                          "txt": {"server": "Ubuntu/10.04 UPnP/1.1 Harmony/16.3"}}])
        self.assertEqual(d["via"], ["UPnP"])


@skip_unless_root
class StopWhileListening(unittest.TestCase):
    """A stop during the waits sends the second search at once, closes the
    sockets and fails the description fetch at once."""

    def test_stop(self):
        with Lab() as lab:
            pc = lab.host("pc", PC + "/24")
            slow = lab.host("slow", SLOW + "/24")
            log = tempfile.mktemp(prefix="qm-ssdp-")
            start_peer(slow, "upnp_device.py", "--ip", SLOW, "--name", "Slow", "--desc-delay", "2", "--log", log)
            wait_port(slow, SLOW, 49152)
            prog = Program(pc)
            prog.wait_for(lambda s: prog.device(SLOW, s) is not None, timeout=5, every=0.05)
            stopped = time.time()
            prog.post("/api/stop")
            state = prog.wait_scan_end(timeout=10)
            took = time.time() - stopped
            d = prog.device(SLOW, state)
            self.assertEqual(d["via"], ["UPnP"])
            self.assertEqual(d["name"], "")  # the fetch failed at once
            self.assertIsNone(d["kinds"])
            searches = read_times(log, at_least=4)
            self.assertEqual(len(searches), 4, searches)  # both sendings, two searches each
            self.assertLess(searches[-1] - stopped, 0.5)
            self.assertLess(took, 2.0)
            prog.stop()


if __name__ == "__main__":
    unittest.main()
