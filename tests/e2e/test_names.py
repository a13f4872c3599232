"""Names for devices that announce none, end to end: reverse DNS from dnsmasq
as the lab router's name server, the mDNS reverse lookup answered by
avahi-daemon on a host with no service, and NetBIOS node status answered by
Samba's nmbd; the workgroups that nmbd and wsdd tell; and the scan times
with them."""

import socket
import struct
import threading
import time
import unittest

from labkit.lab import Lab, Program, skip_unless_root

NET = "10.77.8"
ROUTER, PC, REFUSER, QUIET, FILESRV, NAS, PRINTER, NAMELESS, WSDPC, WSDDOM = (
    f"{NET}.{i}" for i in (1, 2, 20, 21, 22, 23, 24, 25, 26, 27))
PRINTER_SERVICE = {"type": "_ipp._tcp", "name": "Lab Printer", "port": 631, "txt": {"ty": "LP-1"}}
# The router's name server knows these; every host but two also answers a
# source of higher rank, which must win.
PTR = {ROUTER: "gw.lab.example", REFUSER: "refuser.lab.example", QUIET: "box21.lab.example",
       NAS: "nas.lab.example", PRINTER: "printer24.lab.example"}
# Seconds: a normal scan listens for 5.8 s and then gives the names 0.8 s, and its end saves the
# site's memory to disk; the rest is room for a busy machine. A lookup that held the scan past the
# naming allowance would add more than a second (a reverse lookup may take 2 s).
NORMAL_SCAN_MOST = 5.8 + 0.8 + 0.6


def scan(prog, deep, stop_after=None, every=0.02, timeout=60):
    """Runs one scan to its end; returns the seconds from the request to the
    first state that shows it over, the scan records seen with the time of
    each, and the seconds from the stop (after `stop_after` s) to the end."""
    prog.wait_for(lambda s: not s["scan"]["running"], timeout=timeout)
    start = time.monotonic()
    status, _, _ = prog.post("/api/scan?deep=1" if deep else "/api/scan")
    assert status == 200
    samples, stopped = [], None
    while time.monotonic() - start < timeout:
        s = prog.state()["scan"]
        now = time.monotonic()
        samples.append((now - start, s))
        if any(x["running"] for _, x in samples) and not s["running"]:
            return now - start, samples, (now - stopped if stopped else None)
        if stop_after is not None and stopped is None and now - start >= stop_after:
            prog.post("/api/stop")
            stopped = time.monotonic()
        time.sleep(every)
    raise AssertionError(f"the scan did not end: {samples[-1]}")


def names(state):
    return {d["ip"]: (d["name"], d.get("nameFrom")) for d in state["devices"]}


@skip_unless_root
class NamedLab(unittest.TestCase):
    """A router with a name server, hosts that only these sources name, and
    one that nothing names: a normal scan, a deep scan, a normal scan."""

    @classmethod
    def setUpClass(cls):
        cls.lab = lab = Lab()
        try:
            router = lab.host("router", ROUTER + "/24")
            cls.pc = pc = lab.host("pc", PC + "/24")
            cls.hosts = {ip: lab.host(f"h{ip.rsplit('.', 1)[1]}", ip + "/24")
                         for ip in (REFUSER, QUIET, FILESRV, NAS, PRINTER, NAMELESS, WSDPC, WSDDOM)}
            router.dnsmasq(PTR)
            pc.use_name_server(ROUTER)
            cls.hosts[QUIET].avahi("quiet-box")
            cls.hosts[PRINTER].avahi("lab-printer", [PRINTER_SERVICE])
            cls.hosts[FILESRV].nmbd("FILESRV")
            cls.hosts[NAS].nmbd("NAS-NB", workgroup="MEDIA")
            # Computers that WS-Discovery names, one in a workgroup and one in a domain. wsdd
            # serves its metadata once it has joined the group.
            for ip, name, membership in ((WSDPC, "WSDPC", ["-w", "STUDIO"]), (WSDDOM, "WSDDOM", ["-d", "corp.example"])):
                cls.hosts[ip].popen(["wsdd", "-i", "eth0", "-4", "-n", name, *membership])
                cls.hosts[ip].wait_listening(5357)
            # The neighbour table, which a normal scan reads, knows two hosts.
            for ip in (FILESRV, NAS):
                with pc.udp_socket() as s:
                    s.sendto(b"", (ip, 9))
            pc.wait_mdns_quiet()
            cls.prog = Program(pc)
            cls.first = cls.prog.wait_scan_end()
            cls.deep_time, cls.deep_samples, _ = scan(cls.prog, deep=True)
            cls.deep = cls.prog.state()
            cls.normal_time, _, _ = scan(cls.prog, deep=False)
        except BaseException:
            lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_first_scan_names_the_neighbours(self):
        got = names(self.first)
        self.assertEqual(got[FILESRV], ("FILESRV", "NetBIOS"))
        self.assertEqual(got[NAS], ("nas.lab.example", "reverse DNS"))
        self.assertEqual(got[PRINTER], ("Lab Printer", "Bonjour"))

    def test_deep_scan_names_every_host_it_can(self):
        got = names(self.deep)
        self.assertEqual(got, {
            ROUTER: ("gw.lab.example", "reverse DNS"),
            REFUSER: ("refuser.lab.example", "reverse DNS"),
            QUIET: ("quiet-box", "Bonjour"),
            FILESRV: ("FILESRV", "NetBIOS"),
            NAS: ("nas.lab.example", "reverse DNS"),
            PRINTER: ("Lab Printer", "Bonjour"),
            NAMELESS: ("", None),
            WSDPC: ("WSDPC", "WS-Discovery"),
            WSDDOM: ("wsddom", "WS-Discovery"),  # wsdd writes a domain member's name in lower case
        })
        devices = {d["ip"]: d for d in self.deep["devices"]}
        # "nameFrom" follows "name"; the other fields stay as they were.
        self.assertEqual(list(devices[QUIET])[:3], ["ip", "name", "nameFrom"])
        self.assertNotIn("host", devices[QUIET])
        self.assertEqual(devices[QUIET]["via"], ["Port scan"])
        # Samba's node status carries no MAC: the neighbour table's stays.
        self.assertEqual(devices[FILESRV]["mac"], self.hosts[FILESRV].mac)

    def test_workgroups_and_computers(self):
        devices = {d["ip"]: d for d in self.first["devices"]}
        # nmbd's workgroup comes in its node status answer, also to a device that another
        # source named; wsdd's in its metadata. Each is written last of the device's members.
        for ip, workgroup in ((FILESRV, "LAB"), (NAS, "MEDIA"), (WSDPC, "STUDIO")):
            with self.subTest(ip=ip):
                self.assertEqual(devices[ip]["workgroup"], workgroup)
                self.assertEqual(list(devices[ip])[-1], "workgroup")
                self.assertEqual(devices[ip]["kinds"], ["Computer"])
        # A domain is no workgroup.
        self.assertEqual(devices[WSDDOM]["kinds"], ["Computer"])
        self.assertNotIn("workgroup", devices[WSDDOM])
        # The printer named a kind of its own, and answers no NetBIOS.
        self.assertEqual(devices[PRINTER]["kinds"], ["Printer"])
        self.assertNotIn("workgroup", devices[PRINTER])
        # The deep scan keeps them.
        deep = {d["ip"]: d for d in self.deep["devices"]}
        self.assertEqual({ip: deep[ip].get("workgroup") for ip in (FILESRV, NAS, WSDPC, WSDDOM, NAMELESS)},
                         {FILESRV: "LAB", NAS: "MEDIA", WSDPC: "STUDIO", WSDDOM: None, NAMELESS: None})
        self.assertIsNone(deep[NAMELESS]["kinds"])

    def test_scan_times(self):
        swept = next(t for t, s in self.deep_samples if s["total"] and s["done"] == s["total"])
        print(f"\nnamed lab: normal scan {self.normal_time:.2f} s, deep scan {self.deep_time:.2f} s "
              f"({self.deep_time - swept:.2f} s after the sweep's last knock)")
        self.assertLess(self.normal_time, NORMAL_SCAN_MOST)
        self.assertLess(self.deep_time - swept, 2.0)
        self.assertEqual({s["phase"] for _, s in self.deep_samples if s["running"]},
                         {"Listening for devices", "Checking every address"})


class SilentPeer:
    """Sockets in a lab host that note every datagram they get and never
    answer: a name server on port 53, NetBIOS on 137, and the mDNS group."""

    PORTS = (53, 137, 5353)
    MARKER = b"qm-settle"

    def __init__(self, host):
        self.host = host
        self.got = []  # (port, bytes)
        self.socks = [host.udp_socket(("0.0.0.0", port)) for port in self.PORTS]
        self.socks[2].setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                 socket.inet_aton("224.0.0.251") + socket.inet_aton(host.ip))
        for s in self.socks:
            s.settimeout(0.2)
            threading.Thread(target=self._read, args=(s,), daemon=True).start()

    def _read(self, s):
        port = s.getsockname()[1]
        while True:
            try:
                self.got.append((port, s.recv(9000)))
            except socket.timeout:
                continue
            except OSError:
                return

    def settle(self, timeout=10):
        """Waits until the readers have noted every datagram that reached the
        sockets before now: each socket gets a marker from this host itself,
        queued behind them, and a reader notes the marker only after them."""
        with self.host.udp_socket() as s:
            for port in self.PORTS:
                s.sendto(self.MARKER, ("127.0.0.1", port))
        deadline = time.monotonic() + timeout
        while {p for p, d in self.got if d == self.MARKER} != set(self.PORTS):
            if time.monotonic() > deadline:
                raise AssertionError("the silent peer's readers fell behind")
            time.sleep(0.02)
        self.got = [(p, d) for p, d in self.got if d != self.MARKER]

    def take(self, port):
        out = [d for p, d in self.got if p == port]
        self.got = [(p, d) for p, d in self.got if p != port]
        return out

    def close(self):
        for s in self.socks:
            s.close()


def question_names(msg):
    """The question names of a DNS query (none for an answer), with trailing dots."""
    if len(msg) < 12 or msg[2] & 0x80:
        return []
    names, at = [], 12
    for _ in range(struct.unpack(">H", msg[4:6])[0]):
        labels, pos, jumped = [], at, False
        while msg[pos]:
            if msg[pos] & 0xC0 == 0xC0:
                if not jumped:
                    at = pos + 2
                jumped, pos = True, struct.unpack(">H", msg[pos:pos + 2])[0] & 0x3FFF
                continue
            labels.append(msg[pos + 1:pos + 1 + msg[pos]].decode())
            pos += 1 + msg[pos]
        if not jumped:
            at = pos + 1
        at += 4
        names.append(".".join(labels) + ".")
    return names


@skip_unless_root
class SilentNameServer(unittest.TestCase):
    """A name server that never answers holds no scan past its time; each
    device is asked once per scan by each source; a stop ends the round."""

    def test_silence(self):
        with Lab() as lab:
            pc = lab.host("pc", PC + "/24")
            silent = lab.host("silent", f"{NET}.53/24")
            for i in (30, 31, 32):
                lab.host(f"r{i}", f"{NET}.{i}/24")
            peer = SilentPeer(silent)
            try:
                pc.use_name_server(silent.ip)
                prog = Program(pc)
                prog.wait_scan_end()
                peer.got.clear()

                deep_time, samples, _ = scan(prog, deep=True)
                swept = next(t for t, s in samples if s["total"] and s["done"] == s["total"])
                self.assertLess(deep_time - swept, 2.0)
                peer.settle()  # every datagram of the scan, which has ended, is in
                self.assertTrue(peer.take(53), "the system resolver never asked")
                self.assertEqual(len(peer.take(137)), 1, "one node status request per scan")
                asked = [n for d in peer.take(5353) for n in question_names(d)]
                for ip in (silent.ip, f"{NET}.30"):
                    reverse = ".".join(reversed(ip.split("."))) + ".in-addr.arpa."
                    self.assertEqual(asked.count(reverse), 1, (reverse, asked))

                normal_time, _, _ = scan(prog, deep=False)
                print(f"\nsilent name server: deep scan {deep_time:.2f} s, normal scan {normal_time:.2f} s")
                self.assertLess(normal_time, NORMAL_SCAN_MOST)
                peer.settle()
                self.assertEqual(len(peer.take(137)), 1)

                # A stop while the round waits for the name server ends it at
                # once. The round follows listening at about 5.8 s.
                took, samples, stop_to_end = scan(prog, deep=False, stop_after=6.1)
                print(f"stopped in the round: over {stop_to_end:.2f} s after the stop, {took:.2f} s in all")
                self.assertLess(stop_to_end, 0.3)
                self.assertLess(took, 6.5)
                names_now = names(prog.state())
                self.assertTrue(all(n == ("", None) for n in names_now.values()), names_now)
            finally:
                peer.close()


if __name__ == "__main__":
    unittest.main()
