"""PTP end to end: the program in one lab host; linuxptp's ptp4l as version 2
leaders of two domains, as a follower, and as two leaders of one domain; the
kit's version 1 grandmaster (Dante's kind); the program as a normal user where
the ports are privileged and where they are not; and beside a PTP daemon on
its own host, which keeps receiving everything."""

import os
import threading
import time
import unittest

from labkit.lab import Lab, Program, program_path, skip_unless_root, wait_logged

NET = "10.77.12"
PC, GM0, GM1, FOLLOWER, DUP_A, DUP_B, DANTE = (f"{NET}.{n}" for n in (2, 10, 11, 12, 13, 14, 15))
NOBODY = 65534


def identity(mac):
    """A version 2 clock identity made of a MAC, as ptp4l makes its own."""
    b = mac.split(":")
    return "-".join(b[:3] + ["ff", "fe"] + b[3:])


def domain(state, version, number):
    return next(d for d in state["clocks"]["domains"] if d["version"] == version and d["domain"] == number)


def facts(state, ip):
    d = next(d for d in state["devices"] if d["ip"] == ip)
    return {f["label"]: f["text"] for f in d.get("facts", [])}


@skip_unless_root
class Clocks(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        pc = cls.lab.host("pc", PC + "/24")
        hosts = {ip: cls.lab.host(f"h{ip.rsplit('.', 1)[1]}", ip + "/24") for ip in (GM0, GM1, FOLLOWER, DUP_A, DUP_B, DANTE)}
        cls.macs = {ip: h.mac for ip, h in hosts.items()}
        follower = hosts[FOLLOWER].ptp4l(domain=0, follower=True)
        hosts[GM0].ptp4l(domain=0)
        hosts[GM1].ptp4l(domain=1, priority1=100)
        hosts[DUP_A].ptp4l(domain=44, priority1=100, leader_only=True)
        hosts[DUP_B].ptp4l(domain=44, leader_only=True)
        hosts[DANTE].ptp_v1_leader(stratum=1, identifier="GPS")
        wait_logged(follower, "master offset")  # it sends Delay_Req from here on
        cls.prog = Program(pc)
        cls.state = cls.prog.scan_until(lambda s: s["clocks"] and len(s["clocks"]["domains"]) == 4
                                        and domain(s, 2, 0)["followers"])

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.lab.close()

    def test_every_domain_with_its_leaders_and_followers(self):
        clocks = self.state["clocks"]
        self.assertTrue(clocks["listening"])
        self.assertNotIn("reason", clocks)
        self.assertEqual([(d["version"], d["domain"]) for d in clocks["domains"]], [(1, "_DFLT"), (2, 0), (2, 1), (2, 44)])
        self.assertEqual(domain(self.state, 2, 0), {
            "version": 2, "domain": 0, "leaders": 1, "followers": [FOLLOWER],
            "leader": {"ip": GM0, "id": identity(self.macs[GM0]), "priority1": 128, "priority2": 128, "class": 248,
                       "accuracy": 254, "variance": 65535, "source": 160, "stepsRemoved": 0}})
        self.assertEqual(domain(self.state, 2, 1)["leader"]["priority1"], 100)
        self.assertEqual(domain(self.state, 1, "_DFLT"), {
            "version": 1, "domain": "_DFLT", "leaders": 1, "followers": [],
            "leader": {"ip": DANTE, "id": self.macs[DANTE].replace(":", "-"), "stratum": 1, "identifier": "GPS",
                       "preferred": False, "stepsRemoved": 0}})

    def test_two_leaders_of_one_domain(self):
        d = domain(self.state, 2, 44)
        self.assertEqual(d["leaders"], 2)
        self.assertEqual(d["leader"]["ip"], DUP_A, "priority 100 leads")
        self.assertEqual(d["warning"], f"Two clock leaders in domain 44: {DUP_A} and {DUP_B}")
        self.assertNotIn("warning", domain(self.state, 2, 0))

    def test_the_leaders_and_followers_rows(self):
        self.assertEqual(facts(self.state, GM0), {"Clock leader": "PTPv2 · domain 0 · priority 128/128 · class 248"})
        self.assertEqual(facts(self.state, GM1), {"Clock leader": "PTPv2 · domain 1 · priority 100/128 · class 248"})
        self.assertEqual(facts(self.state, DUP_B), {"Clock leader": "PTPv2 · domain 44 · priority 128/128 · class 248"})
        self.assertEqual(facts(self.state, DANTE), {"Clock leader": "PTPv1 · subdomain _DFLT · stratum 1"})
        self.assertEqual(facts(self.state, FOLLOWER), {"Clock follower": "PTPv2 · domain 0"})
        for ip in (GM0, FOLLOWER, DANTE):
            self.assertEqual(self.prog.device(ip, self.state)["via"], ["PTP"])

    def test_nothing_to_say_of_this_computer(self):
        self.assertEqual([f["level"] for f in self.state["computer"]["findings"]], ["ok"])


@skip_unless_root
class Permission(unittest.TestCase):
    """The program as a normal user: where ports below 1024 are privileged
    (the namespace's net.ipv4.ip_unprivileged_port_start, 1024) it says why
    it hears no clock and how to let it; where they are not (0), it hears
    the leader."""

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.privileged = cls.lab.host("pcp", f"{NET}.3/24")
        cls.free = cls.lab.host("pcf", f"{NET}.4/24")
        for host, start in ((cls.privileged, 1024), (cls.free, 0)):
            host.run(["sysctl", "-qw", f"net.ipv4.ip_unprivileged_port_start={start}"], check=True)
        cls.lab.host("gm", GM0 + "/24").ptp4l(domain=0)

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def run_as_nobody(self, host):
        home = self.lab.scratch_dir("qm-home-")
        os.chown(home, NOBODY, NOBODY)
        prog = Program(host, home=home, wrapper=("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"))
        self.addCleanup(prog.stop)
        return prog.wait_scan_end()

    def test_privileged_ports_need_a_permission(self):
        state = self.run_as_nobody(self.privileged)
        self.assertEqual(state["clocks"], {"listening": False, "reason": "needs permission to listen on ports 319 and 320",
                                           "domains": []})
        command = "sudo setcap cap_net_bind_service=+ep " + os.path.realpath(program_path())
        self.assertIn({"level": "warn",
                       "text": "Tarrowin Quillmap needs permission to listen on ports 319 and 320: the clocks of the "
                               "media network (PTP) cannot be heard.",
                       "fix": f"Give it that permission with {command}, then start it again."},
                      state["computer"]["findings"])

    def test_free_ports_hear_the_leader(self):
        state = self.run_as_nobody(self.free)
        self.assertTrue(state["clocks"]["listening"])
        self.assertEqual(domain(state, 2, 0)["leader"]["ip"], GM0)
        self.assertEqual([f["level"] for f in state["computer"]["findings"]], ["ok"])


@skip_unless_root
class BesideAPtpDaemon(unittest.TestCase):
    """ptp4l follows a leader from the program's own host, asking for the
    delay by unicast; the program hears the leader while ptp4l receives every
    Sync, Follow_Up and Announce the leader sends and every answer to its
    requests."""

    def test_the_daemon_keeps_receiving_everything(self):
        with Lab() as lab:
            pc = lab.host("pc", PC + "/24")
            gm = lab.host("gm", GM0 + "/24")
            daemon = pc.ptp4l(domain=0, follower=True, unicast_delay=True)
            leader = gm.ptp4l(domain=0)  # after the daemon: it hears every message the leader sends
            wait_logged(daemon, "master offset")
            prog = Program(pc)
            state = prog.scan_until(lambda s: s["clocks"]["domains"])
            self.assertEqual(domain(state, 2, 0)["leader"]["ip"], GM0)
            self.assertEqual(domain(state, 2, 0)["followers"], [], "the daemon asks by unicast")
            sent, asked = gm.ptp_counts(leader), pc.ptp_counts(daemon)
            self.assertGreater(asked["tx_Delay_Req"], 5)
            # What was sent until now arrives; a message taken from the daemon never would.
            wanted = {"rx_Sync": sent["tx_Sync"], "rx_Follow_Up": sent["tx_Follow_Up"],
                      "rx_Announce": sent["tx_Announce"], "rx_Delay_Resp": asked["tx_Delay_Req"]}
            received = wait_counts(pc, daemon, wanted)
            for kind, count in wanted.items():
                self.assertGreaterEqual(received[kind], count, kind)


    def test_a_program_on_the_wildcard_address_keeps_its_unicast(self):
        """Another program holds the ports on the wildcard address with
        address reuse, as a virtual sound card may: every datagram sent to
        this computer's address reaches it while the program listens."""
        with Lab() as lab:
            pc = lab.host("pc", PC + "/24")
            peer = lab.host("peer", GM0 + "/24")
            other = {port: pc.udp_socket(("0.0.0.0", port)) for port in (319, 320)}
            sender = peer.udp_socket()
            for port, sock in other.items():  # the peer knows this computer's MAC from here on
                sender.sendto(b"hello", (PC, port))
                sock.settimeout(10)
                self.assertEqual(sock.recv(64), b"hello")
            readers = {port: Reader(sock) for port, sock in other.items()}
            prog = Program(pc)
            sent = 0
            while not prog.state()["scan"].get("finished"):  # numbered datagrams until the scan has ended
                for port in other:
                    sender.sendto(str(sent).encode(), (PC, port))
                sent += 1
                time.sleep(0.01)
            for port, reader in readers.items():
                sender.sendto(b"end", (PC, port))
                self.assertEqual(reader.until_end(), [str(n).encode() for n in range(sent)], port)
            self.assertGreater(sent, 100)


class Reader:
    """Reads a socket on a thread of its own until "end" comes, so that its
    buffer never fills."""

    def __init__(self, sock):
        self.got = []
        self.thread = threading.Thread(target=self._read, args=(sock,), daemon=True)
        self.thread.start()

    def _read(self, sock):
        with sock:
            for datagram in iter(lambda: sock.recv(64), b"end"):
                self.got.append(datagram)

    def until_end(self, timeout=10):
        self.thread.join(timeout)
        return self.got


def wait_counts(host, ptp4l, wanted, timeout=10):
    """The daemon's counts once each has reached what `wanted` says (or the
    last ones read, after `timeout` seconds)."""
    deadline = time.monotonic() + timeout
    while True:
        counts = host.ptp_counts(ptp4l)
        if all(counts[k] >= v for k, v in wanted.items()) or time.monotonic() > deadline:
            return counts
        time.sleep(0.1)
