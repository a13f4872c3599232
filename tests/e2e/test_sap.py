"""SAP end to end: the program in one lab host, ffmpeg announcing streams by
SAP from others, on two of the announcement groups, and one of them quitting
while a scan listens, which deletes its stream."""

import socket
import unittest

from labkit.lab import Lab, Program, quit_gracefully, skip_unless_root

NET = "10.77.13"
PC, STAGE, TALKBACK, PROGRAM = f"{NET}.2", f"{NET}.20", f"{NET}.21", f"{NET}.22"
GROUPS = ("224.2.127.254", "239.255.255.255")  # ffmpeg's default, and the administratively scoped one


def stream(name, sender, group):
    return {"name": name, "sender": sender, "group": group, "port": 5004, "format": "L24/48000/2", "channels": 2,
            "rate": 48000}


@skip_unless_root
class Streams(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.pc = cls.lab.host("pc", PC + "/24")
        cls.lab.host("stage", STAGE + "/24").sap_stream("Stage box", "239.69.83.1")
        cls.lab.host("talkback", TALKBACK + "/24").sap_stream("Talkback", "239.69.83.2", announce_group=GROUPS[1])
        cls.program_host = cls.lab.host("program", PROGRAM + "/24")
        cls.ffmpeg = cls.program_host.sap_stream("Program", "239.69.83.3")
        cls.prog = Program(cls.pc)
        cls.state = cls.prog.scan_until(lambda s: len(s["streams"]) == 3)

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.lab.close()

    def test_every_announced_stream(self):
        self.assertEqual(self.state["streams"], [stream("Stage box", STAGE, "239.69.83.1"),
                                                 stream("Talkback", TALKBACK, "239.69.83.2"),
                                                 stream("Program", PROGRAM, "239.69.83.3")])

    def test_the_senders_rows(self):
        # ffmpeg writes 127.0.0.1 as its description's origin: the announcement's origin is the sender.
        for ip, name in ((STAGE, "Stage box"), (TALKBACK, "Talkback")):
            d = self.prog.device(ip, self.state)
            self.assertEqual(d["services"], [{"type": "sap", "name": name}])
            self.assertEqual(d["kinds"], ["AV"])
            self.assertEqual(d["via"], ["SAP"])

    def test_zz_a_deletion_while_listening_removes_its_stream(self):
        """Runs last: the Program stream's ffmpeg quits."""
        probe = self.pc.udp_socket(("0.0.0.0", 9875))
        with probe:
            probe.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(GROUPS[0]) + socket.inet_aton(PC))
            probe.settimeout(10)
            finished = self.prog.wait_idle()["scan"]["finished"]
            self.prog.post("/api/scan")
            self.prog.wait_for(lambda s: s["scan"]["running"] or s["scan"]["finished"] != finished, every=0.05)
            # ffmpeg announces every 5 s and the listening lasts 5.8 s: its next announcement comes while
            # the scan listens, and its deletion a moment after it.
            while probe.recvfrom(4096)[1][0] != PROGRAM:
                pass
            quit_gracefully(self.ffmpeg)
        state = self.prog.wait_for(lambda s: s["scan"].get("finished") != finished and not s["scan"]["running"])
        self.assertEqual([s["name"] for s in state["streams"]], ["Stage box", "Talkback"])
