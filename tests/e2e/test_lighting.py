"""The lighting network end to end: Art-Net nodes and sACN sources. A real
olad (Debian's ola) as an Art-Net node and an sACN source, the lab's own
nodes (one of eight ports, which answers in two replies; one that sends the
207-byte reply of every Art-Net version, by unicast) and an E1.31-2016
discovery sender; a lighting console's socket sharing port 6454 on the
program's own host; and a network without lighting."""

import re
import socket
import subprocess
import tempfile
import time
import unittest

from labkit.lab import Lab, Program, _wait_for_lines, read_times, skip_unless_root, start_peer, stop_peer

PC, OLA, BIG, OLD, DESK = "10.77.8.2", "10.77.8.30", "10.77.8.31", "10.77.8.32", "10.77.8.40"
OLD_MAC = "02:00:5e:10:77:32"
OLA_NODE_REPORT = re.compile(r"^4 ports · universes 0:0:1, 0:0:2 · #0001 \[\d+\] OLA$")


def start_node(host, ip, *args, log=None):
    """The lab's Art-Net node (peers/artnet_node.py) at `ip`; returns once it listens."""
    p = start_peer(host, "artnet_node.py", "--ip", ip, *args, *(["--log", log] if log else []),
                   stdout=subprocess.PIPE, text=True)
    _wait_for_lines(p.stdout, lambda lines: "ready" in lines, 10, "Art-Net node")
    return p


def facts(device):
    return {f["label"]: f["text"] for f in device.get("facts", [])}


def lighting(state):
    return [d for d in state["devices"] if "Lighting" in (d["kinds"] or [])]


@skip_unless_root
class Rig(unittest.TestCase):
    """A rig of Art-Net nodes and sACN sources: the first scan lists every
    node; a deep scan, which listens for sACN until its sweep ends, every
    source too."""

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        pc = cls.lab.host("pc", PC + "/24")
        cls.ola = ola = cls.lab.host("ola", OLA + "/24")
        ola.olad({"artnet": {"short_name": "lab-ola", "long_name": "Lab OLA node"},
                  "e131": {"draft_discovery": "true", "output_ports": 3, "input_ports": 0}},
                 patches=[("ArtNet", 0, 1), ("ArtNet", 1, 2), ("E1.31", 0, 1), ("E1.31", 1, 2), ("E1.31", 2, 5)])
        start_node(cls.lab.host("big", BIG + "/24"), BIG, "--short", "big-gw", "--long", "Big gateway", "--ports", "8",
                   "--esta", "0x454e", "--mac", "00:50:c2:77:00:31")
        start_node(cls.lab.host("old", OLD + "/24", mac=OLD_MAC), OLD, "--short", "old-node", "--long", "",
                   "--size", "207", "--reply", "unicast", "--firmware", "0x0203", "--esta", "0x4144",
                   "--mac", "00:50:c2:77:00:32")
        desk = cls.lab.host("desk", DESK + "/24")
        p = start_peer(desk, "sacn_source.py", "--ip", DESK, "--name", "Lab desk", "--universes", "3,1,2",
                       "--per-page", "2", stdout=subprocess.PIPE, text=True)
        _wait_for_lines(p.stdout, lambda lines: "ready" in lines, 10, "sACN source")
        cls.prog = Program(pc)
        cls.first = cls.prog.wait_scan_end()
        cls.prog.scan_once(deep=True)
        cls.deep = cls.prog.state()
        cls.prog.scan_once(deep=False)
        cls.after = cls.prog.state()

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.lab.close()

    def device(self, ip, state):
        d = self.prog.device(ip, state)
        self.assertIsNotNone(d, [x["ip"] for x in state["devices"]])
        return d

    def test_olad_as_a_node(self):
        d = self.device(OLA, self.first)
        self.assertIn("Art-Net", d["via"])
        self.assertEqual(d["kinds"], ["Lighting"])
        self.assertEqual((d["name"], d["nameFrom"]), ("Lab OLA node", "Art-Net"))
        self.assertEqual(d["maker"], "Open Lighting")
        self.assertEqual(d["firmware"], "0.0")
        self.assertRegex(facts(d)["Art-Net"], OLA_NODE_REPORT)
        self.assertEqual(facts(d)["Short name"], "lab-ola")
        self.assertEqual(d["mac"], self.ola.mac)

    def test_a_node_of_several_replies_is_one_row(self):
        d = self.device(BIG, self.first)
        self.assertEqual((d["name"], d["maker"], d["firmware"]), ("Big gateway", "ENTTEC Pty Ltd", "1.7"))
        self.assertEqual(facts(d)["Art-Net"], "8 ports · universes 0:0:1, 0:0:2, 0:0:3, 0:0:4, 0:0:5, 0:0:6, "
                                              "0:0:7, 0:0:8 · #0001 [1] Power On")
        # Only the reply told of its MAC: the neighbour table never heard of it.
        self.assertEqual(d["mac"], "00:50:c2:77:00:31")
        self.assertEqual(len([x for x in self.first["devices"] if x["ip"] == BIG]), 1)

    def test_the_short_reply_of_every_version(self):
        d = self.device(OLD, self.first)
        self.assertEqual((d["name"], d["nameFrom"], d["via"], d["kinds"]), ("old-node", "Art-Net", ["Art-Net"], ["Lighting"]))
        self.assertNotIn("maker", d)  # a code the ESTA table does not know
        self.assertEqual(d["firmware"], "2.3")
        self.assertEqual(facts(d), {"Art-Net": "1 port · universe 0:0:1 · #0001 [1] Power On"})
        # It answered by unicast, so it asked who this computer is: the
        # neighbour table's MAC beats the one the reply claims.
        self.assertEqual(d["mac"], OLD_MAC)

    def test_a_deep_scan_hears_every_sacn_source(self):
        ola = self.device(OLA, self.deep)
        self.assertEqual(ola["via"], ["Art-Net", "sACN", "Port scan"])  # the sweep's knocks answered too
        self.assertEqual(ola["name"], "Lab OLA node")  # the node's name beats its source's
        self.assertEqual(ola["services"], [{"type": "sacn", "name": f"{socket.gethostname()}-OLA Server"}])
        self.assertEqual(facts(ola)["sACN universes"], "1, 2, 5")
        self.assertRegex(facts(ola)["Art-Net"], OLA_NODE_REPORT)
        desk = self.device(DESK, self.deep)
        self.assertEqual((desk["name"], desk["nameFrom"], desk["via"], desk["kinds"]),
                         ("Lab desk", "sACN", ["sACN", "Port scan"], ["Lighting"]))
        self.assertEqual(desk["services"], [{"type": "sacn", "name": "Lab desk"}])
        self.assertEqual(facts(desk), {"sACN universes": "1, 2, 3"})  # from both its pages

    def test_a_source_found_stays(self):
        # The normal scan after the deep one may not hear the sources; they
        # stay as they were, as every device does.
        for ip in (OLA, DESK):
            self.assertIn("sACN", self.device(ip, self.after)["via"])
            self.assertEqual(facts(self.device(ip, self.after))["sACN universes"],
                             facts(self.device(ip, self.deep))["sACN universes"])

    def test_only_lighting_is_lighting(self):
        self.assertEqual(sorted(d["ip"] for d in lighting(self.deep)), [OLA, BIG, OLD, DESK])


def console_lines(p):
    """The senders that the console peer printed, as they come."""
    return _wait_for_lines(p.stdout, lambda lines: "ready" in lines, 10, "Art-Net console")


@skip_unless_root
class ConsoleOnThisComputer(unittest.TestCase):
    """A lighting console on the program's host holds port 6454: sharing it
    any way, it keeps receiving the nodes' broadcast replies to the scan's
    polls; holding it alone, the scan polls nothing and still ends."""

    def test_console(self):
        with Lab() as lab:
            pc = lab.host("pc", PC + "/24")
            polls = tempfile.mktemp(prefix="qm-artpoll-")
            start_node(lab.host("big", BIG + "/24"), BIG, "--long", "Big gateway", "--ports", "8", log=polls)

            alone = start_peer(pc, "artnet_console.py", "--share", "none", stdout=subprocess.PIPE, text=True)
            console_lines(alone)
            prog = Program(pc)
            state = prog.wait_scan_end()
            self.assertIsNone(prog.device(BIG, state), "no poll without the port")
            self.assertEqual(read_times(polls), [])
            stop_peer(alone)

            for share in ("address", "port", "both"):
                with self.subTest(share=share):
                    console = start_peer(pc, "artnet_console.py", "--share", share, stdout=subprocess.PIPE, text=True)
                    heard = console_lines(console)
                    before = len(read_times(polls))
                    prog.scan_once(deep=False)
                    d = prog.device(BIG)
                    self.assertIsNotNone(d)
                    self.assertIn("Art-Net", d["via"])
                    times = read_times(polls, at_least=before + 3)[before:]
                    self.assertEqual(len(times), 3, times)  # three polls a scan
                    for gap in (times[1] - times[0], times[2] - times[1]):
                        self.assertGreater(gap, 0.9)
                        self.assertLess(gap, 1.6)
                    # Two replies to each poll (eight ports), all broadcast: the console got every one.
                    deadline = time.monotonic() + 5
                    while heard.count(BIG) < 6 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(heard.count(BIG), 6, heard)
                    stop_peer(console)
            # At rest the program holds neither lighting port.
            prog.wait_idle()
            held = pc.run(["ss", "-Huanp"]).stdout
            self.assertNotRegex(held, r":(6454|5568)\s.*quillmap", held)
            prog.stop()


@skip_unless_root
class WithoutLighting(unittest.TestCase):
    """A network without lighting, outside Art-Net's default networks: the
    scan lists what it did before, and takes no longer."""

    def test_nothing_changes(self):
        with Lab() as lab:
            pc = lab.host("pc", "192.168.77.2/24")
            cam = lab.host("cam", "192.168.77.20/24")
            cam.zeroconf("cam", [{"type": "_http._tcp", "name": "Lab camera", "port": 80}])
            prog = Program(pc)
            state = prog.scan_until(lambda s: prog.device("192.168.77.20", s) is not None)
            self.assertEqual([d["ip"] for d in state["devices"]], ["192.168.77.20"])
            d = state["devices"][0]
            self.assertEqual(d["via"], ["Bonjour"])
            self.assertNotIn("facts", d)
            self.assertEqual(lighting(state), [])
            for deep in (False, True):
                with self.subTest(deep=deep):
                    began = time.monotonic()
                    prog.scan_once(deep=deep)
                    took = time.monotonic() - began
                    # The listening's 6.4 s and naming; a deep scan's sweep of the /24 besides.
                    self.assertLess(took, 16 if deep else 8.5)
            self.assertEqual(lighting(prog.state()), [])
            prog.stop()


if __name__ == "__main__":
    unittest.main()
