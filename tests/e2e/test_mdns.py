"""mDNS/DNS-SD discovery end to end: simulated devices announce themselves
with real responder software (python3-zeroconf, avahi-daemon) on a lab
network, and the program's first scan, started beside an avahi-daemon on its
own computer, must list each of them. Prints the scan's timing figures."""

import socket
import struct
import threading
import time
import unittest

from labkit.lab import Lab, Program, skip_unless_root
from labkit.scenes import CONSOLE

NDI = {"type": "_ndi._tcp", "name": "STUDIO-PC (Camera 1)", "port": 5961, "txt": {"groups": "public"}}
DANTE = [
    {"type": "_netaudio-chan._udp", "name": "01@Stage-Box", "port": 4455, "txt": {"id": "1"}},
    {"type": "_netaudio-arc._udp", "name": "Stage-Box", "port": 4440,
     "txt": {"arcp_vers": "2.7.41", "mf": "Audinate", "model": "DAO2"}},
    {"type": "_netaudio-cmc._udp", "name": "Stage-Box", "port": 8800, "txt": {"id": "001dc1fffe0a0b0c"}},
]
PRINTER = [
    {"type": "_ipp._tcp", "name": "Front Desk", "port": 631,
     "txt": ["txtvers=1", "usb_MFG=Acme", "usb_MDL=LaserJet 9", "ty=Acme LaserJet 9", "rp=ipp/print"]},
    {"type": "_http._tcp", "name": "Front Desk", "port": 80},
]
PANEL = {"type": "_http._tcp", "name": "Wall Panel", "port": 8080, "txt": {"path": "/setup"}}
RENDER = [
    {"type": "_ssh._tcp", "name": "render-node", "port": 22},
    {"type": "_device-info._tcp", "name": "render-node", "port": 0, "txt": {"model": "Macmini9,1"}},
]
# Answers too big for one 512-byte datagram: the Dante console (CONSOLE, of
# the kit's scenes), and a printer whose IPP TXT record alone is about 300
# bytes.
LOBBY_TXT = ["txtvers=1", "qtotal=1", "rp=ipp/print", "ty=Acme LaserJet 9 MFP", "note=Lobby, ground floor",
             "product=(Acme LaserJet 9 MFP)", "pdl=application/pdf,image/jpeg,image/urf,image/pwg-raster",
             "UUID=564e4333-4b30-3936-3230-a45d36c3c42f", "URF=CP1,MT1-2-8-9-10-11,OB9,PQ3-4-5,RS600,SRGB24,W8",
             "Color=T", "Duplex=T", "usb_MFG=Acme", "usb_MDL=LaserJet 9 MFP", "TLS=1.2"]
LOBBY = [{"type": "_ipp._tcp", "name": "Lobby Printer", "port": 631, "txt": LOBBY_TXT}]


def dns_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label.encode())]) + label.encode()
    return out + b"\0"


def query_with_known_answer(service_type, instance):
    """A PTR question for a service type carrying one known answer, as a
    browsing host sends it (RFC 6762 known-answer suppression)."""
    owner = dns_name(service_type)
    rdata = dns_name(instance)
    return (struct.pack(">6H", 0, 0, 1, 1, 0, 0) + owner + struct.pack(">HH", 12, 1)
            + owner + struct.pack(">HHIH", 12, 1, 4500, len(rdata)) + rdata)


def hostile_datagrams():
    """Malformed datagrams, and last an answer whose good first record must
    survive the bad one behind it."""
    header = lambda qd, an: struct.pack(">6H", 0, 0x8400, qd, an, 0, 0)
    target = dns_name("Before Bad._ipp._tcp.local.")
    good = dns_name("_ipp._tcp.local.") + struct.pack(">HHIH", 12, 1, 4500, len(target)) + target
    return [
        b"",
        b"\0" * 11,
        header(0, 1) + b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 120, 4) + b"\x0a\x4d\x00\x1f",  # pointer loop
        header(0, 1) + b"\x01a\xc0\x0c" + struct.pack(">HHIH", 1, 1, 120, 4) + b"\x0a\x4d\x00\x1f",  # label loop
        struct.pack(">6H", 0, 0x8400, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF),
        header(1, 0) + b"\x3f" + b"x" * 20,
        bytes(range(256)) * 5,
        b"\xff" * 9500,  # more than the program reads of one datagram
        header(0, 2) + good + dns_name("x.local.") + struct.pack(">HHIH", 1, 1, 120, 5) + b"\x0a\x4d\x00\x1f\x00",
    ]


IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)  # Linux's value; Python names it only on some systems
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


class QueryLog:
    """Every mDNS query that one address sends to this host, by the group or
    by unicast, as the host receives them: source port, IP time-to-live,
    questions and the address it was sent to."""

    def __init__(self, host, source):
        self.source = source
        self.queries = []
        self.sock = host.udp_socket(("0.0.0.0", 5353))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton("224.0.0.251") + socket.inet_aton(host.ip))
        self.sock.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                data, anc, _, (addr, port) = self.sock.recvmsg(9000, socket.CMSG_SPACE(4) + socket.CMSG_SPACE(12))
            except socket.timeout:
                continue
            flags = struct.unpack(">H", data[2:4])[0] if len(data) >= 12 else 0
            if addr != self.source or flags & 0x8000:
                continue  # another host's traffic, or an answer
            ttl = next((struct.unpack("i", d)[0] for level, kind, d in anc if kind == socket.IP_TTL), None)
            to = next((socket.inet_ntoa(d[8:12]) for level, kind, d in anc if kind == IP_PKTINFO), None)
            self.queries.append((port, ttl, questions_of(data), to))

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def questions_of(msg):
    """(name, type, class) of each question of a DNS message."""
    count, at, out = struct.unpack(">H", msg[4:6])[0], 12, []
    for _ in range(count):
        name, at = read_name(msg, at)
        qtype, qclass = struct.unpack(">HH", msg[at:at + 4])
        out.append((name, qtype, qclass))
        at += 4
    return out


def read_name(msg, at):
    labels, end = [], None
    while msg[at]:
        if msg[at] >= 0xC0:
            end = end or at + 2
            at = struct.unpack(">H", msg[at:at + 2])[0] & 0x3FFF
            continue
        labels.append(msg[at + 1:at + 1 + msg[at]].decode())
        at += 1 + msg[at]
    return ".".join(labels) + ".", end or at + 1


def services_of(device):
    return sorted((s["type"], s["name"], s.get("port", 0), tuple(sorted(s.get("txt", {}).items())))
                  for s in device.get("services", []))


@skip_unless_root
class FirstScan(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.lab = lab = Lab()
        pc = lab.host("pc", "10.77.0.2/24")
        # Without a multicast route only a socket's own interface setting
        # sends its queries out.
        pc.run(["ip", "route", "del", "224.0.0.0/4", "dev", "eth0"])
        pc.avahi("lab-pc")  # another mDNS program already holds port 5353 here
        cls.hosts = {name: lab.host(name, f"10.77.0.{i}/24") for name, i in
                     (("ndi", 11), ("dante", 12), ("printer", 13), ("panel", 14), ("render", 15), ("console", 16),
                      ("lobby", 17))}
        cls.hosts["ndi"].zeroconf("studio-pc", [NDI])
        cls.hosts["dante"].zeroconf("stage-box", DANTE)
        cls.hosts["printer"].avahi("lab-printer", PRINTER)
        cls.hosts["panel"].zeroconf("panel", [PANEL])
        cls.hosts["render"].zeroconf("render-node", RENDER)
        cls.hosts["console"].avahi("foh-console", CONSOLE)
        cls.hosts["lobby"].avahi("lobby-printer", LOBBY)
        ghost = lab.host("ghost", "10.77.0.30/24")
        ghost.wait_mdns_quiet()
        sock = ghost.udp_socket()
        cls.query_log = QueryLog(ghost, "10.77.0.2")

        cls.prog = prog = Program(pc)
        start = time.monotonic()
        def send_from_ghost():
            # Other traffic on the group: hostile datagrams, and a browsing
            # host's query with a known answer.
            for d in hostile_datagrams():
                sock.sendto(d, ("224.0.0.251", 5353))
            sock.sendto(query_with_known_answer("_http._tcp.local.", "Ghost Panel._http._tcp.local."),
                        ("224.0.0.251", 5353))
        sender = threading.Timer(1.0, send_from_ghost)
        sender.start()
        cls.first_device = None
        while True:
            state = prog.state()
            now = time.monotonic() - start
            if cls.first_device is None and state["devices"]:
                cls.first_device = now
            if not state["scan"]["running"] and "finished" in state["scan"]:
                cls.scan_time = now
                break
            if now > 30:
                raise AssertionError("the first scan did not end")
            time.sleep(0.02)
        sender.join()
        sock.close()
        cls.query_log.close()
        cls.devices = {d["ip"]: d for d in state["devices"]}

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def device(self, ip):
        self.assertIn(ip, self.devices, f"not found; found {sorted(self.devices)}")
        d = self.devices[ip]
        self.assertEqual(d["via"], ["Bonjour"])
        return d

    def test_ndi_source(self):
        d = self.device("10.77.0.11")
        self.assertEqual(d["name"], "STUDIO-PC")
        self.assertEqual(d["host"], "studio-pc")
        self.assertEqual(d["kinds"], ["NDI"])
        self.assertEqual(services_of(d), [("_ndi._tcp", "STUDIO-PC (Camera 1)", 5961, (("groups", "public"),))])
        self.assertNotIn("links", d)

    def test_dante_device_named_by_arc(self):
        d = self.device("10.77.0.12")
        self.assertEqual(d["name"], "Stage-Box")
        self.assertEqual(d["host"], "stage-box")
        self.assertEqual(d["kinds"], ["Dante"])
        self.assertEqual(d["maker"], "Audinate")
        self.assertEqual(d["model"], "DAO2")
        self.assertEqual([s[:3] for s in services_of(d)], [
            ("_netaudio-arc._udp", "Stage-Box", 4440),
            ("_netaudio-chan._udp", "01@Stage-Box", 4455),
            ("_netaudio-cmc._udp", "Stage-Box", 8800),
        ])

    def test_printer_from_avahi(self):
        d = self.device("10.77.0.13")
        self.assertEqual(d["name"], "Front Desk")
        self.assertEqual(d["host"], "lab-printer")
        self.assertEqual(d["kinds"], ["Printer"])
        self.assertEqual(d["maker"], "Acme")
        self.assertEqual(d["model"], "LaserJet 9")
        self.assertEqual(services_of(d), [
            ("_http._tcp", "Front Desk", 80, ()),
            ("_ipp._tcp", "Front Desk", 631, (("rp", "ipp/print"), ("txtvers", "1"), ("ty", "Acme LaserJet 9"),
                                              ("usb_mdl", "LaserJet 9"), ("usb_mfg", "Acme"))),
        ])
        self.assertEqual(d["links"], [{"label": "Web page", "url": "http://10.77.0.13/"}])

    def test_web_device_with_path(self):
        d = self.device("10.77.0.14")
        self.assertEqual(d["name"], "Wall Panel")
        self.assertEqual(d["host"], "panel")
        self.assertIsNone(d["kinds"])
        self.assertEqual(d["links"], [{"label": "Web page", "url": "http://10.77.0.14:8080/setup"}])

    def test_device_info_model(self):
        d = self.device("10.77.0.15")
        self.assertEqual(d["name"], "render-node")
        self.assertEqual(d["host"], "render-node")
        self.assertEqual(d["kinds"], ["Computer"])
        self.assertEqual(d["model"], "Macmini9,1")
        self.assertEqual(services_of(d), [
            ("_device-info._tcp", "render-node", 0, (("model", "Macmini9,1"),)),
            ("_ssh._tcp", "render-node", 22, ()),
        ])

    def test_console_with_more_services_than_one_datagram_holds(self):
        d = self.device("10.77.0.16")
        self.assertEqual(d["name"], "FOH-Console")
        self.assertEqual(d["host"], "foh-console")
        self.assertEqual(d["kinds"], ["Dante"])
        self.assertEqual(d["maker"], "Audinate")
        self.assertEqual(d["model"], "DAI2")
        want = sorted((s["type"], s["name"], s["port"], tuple(sorted(s["txt"].items()))) for s in CONSOLE)
        self.assertEqual(services_of(d), want)

    def test_printer_with_a_long_txt_record(self):
        d = self.device("10.77.0.17")
        self.assertEqual(d["name"], "Lobby Printer")
        self.assertEqual(d.get("model"), "LaserJet 9 MFP")
        txt = tuple(sorted((k.lower(), v) for k, _, v in (t.partition("=") for t in LOBBY_TXT)))
        self.assertGreater(sum(len(t) + 1 for t in LOBBY_TXT), 300)
        self.assertEqual(services_of(d), [("_ipp._tcp", "Lobby Printer", 631, txt)])

    def test_queries_are_multicast_mdns_queries(self):
        # From port 5353, so that responders answer in full by multicast
        # rather than as to a one-shot query; with a hop limit of 255 and
        # without the unicast-response bit.
        log = [q for q in self.query_log.queries if q[3] == "224.0.0.251"]
        self.assertTrue(log)
        self.assertEqual({(port, ttl) for port, ttl, _, _ in log}, {(5353, 255)})
        self.assertEqual({qclass for _, _, qs, _ in log for _, _, qclass in qs}, {1})
        self.assertIn(("_services._dns-sd._udp.local.", 12, 1), log[0][2])

    def test_responders_greeted_once_by_unicast(self):
        # The ghost host's known answer makes it a responder: it gets one
        # one-shot question of its own, from the query socket, so that the
        # neighbour tables on both sides learn each other.
        greetings = [q for q in self.query_log.queries if q[3] == "10.77.0.30"]
        self.assertEqual(len(greetings), 1, greetings)
        port, _, questions, _ = greetings[0]
        self.assertNotEqual(port, 5353)
        self.assertEqual(questions, [("_services._dns-sd._udp.local.", 12, 0x8001)])

    def test_announced_devices_get_their_hardware_address(self):
        for ip, host in (("10.77.0.11", "ndi"), ("10.77.0.13", "printer"), ("10.77.0.16", "console")):
            with self.subTest(ip=ip):
                self.assertEqual(self.device(ip).get("mac"), self.hosts[host].mac)

    def test_known_answer_and_hostile_datagrams(self):
        d = self.device("10.77.0.30")
        self.assertEqual(d["name"], "Before Bad")  # a printer's name outranks a plain one
        self.assertEqual(d["kinds"], ["Printer"])
        self.assertNotIn("host", d)
        self.assertEqual(services_of(d), [("_http._tcp", "Ghost Panel", 0, ()), ("_ipp._tcp", "Before Bad", 0, ())])
        self.assertNotIn("links", d)

    def test_nothing_else(self):
        self.assertEqual(sorted(self.devices), ["10.77.0.11", "10.77.0.12", "10.77.0.13", "10.77.0.14",
                                                "10.77.0.15", "10.77.0.16", "10.77.0.17", "10.77.0.30"])

    def test_timing(self):
        # Figures, not limits: the timetable makes a scan about 5.8 s.
        print(f"\nmDNS first scan: first device in the state after {self.first_device:.3f} s, "
              f"scan over after {self.scan_time:.3f} s")
        self.assertLess(self.scan_time, 10)


@skip_unless_root
class TwoCopiesAtOnce(unittest.TestCase):
    """Two copies of the program scan one network at once, the other one
    started 0.3 s earlier: the responders answer its first questions by
    multicast before this copy listens, and then hold back the same records
    for a second. Each copy must still list every device in full."""

    def test_each_copy_lists_everything(self):
        with Lab() as lab:
            mine = lab.host("pc", "10.77.0.2/24")
            other = lab.host("pc2", "10.77.0.3/24")
            lab.host("console", "10.77.0.16/24").avahi("foh-console", CONSOLE)
            lab.host("printer", "10.77.0.13/24").avahi("lab-printer", PRINTER)
            lab.host("lobby", "10.77.0.17/24").avahi("lobby-printer", LOBBY)
            mine.wait_mdns_quiet()
            start = time.monotonic()
            copies = {"other": Program(other, wait_line=False)}
            time.sleep(max(0.0, start + 0.3 - time.monotonic()))
            copies["mine"] = Program(mine, wait_line=False)
            for prog in copies.values():
                prog.read_startup_line()
            states = {name: prog.wait_scan_end() for name, prog in copies.items()}

        console = sorted((s["type"], s["name"], s["port"], tuple(sorted(s["txt"].items()))) for s in CONSOLE)
        for name, state in states.items():
            with self.subTest(copy=name):
                devices = {d["ip"]: d for d in state["devices"]}
                self.assertEqual(sorted(devices), ["10.77.0.13", "10.77.0.16", "10.77.0.17"])
                self.assertEqual(services_of(devices["10.77.0.16"]), console)
                self.assertEqual({ip: d.get("name") for ip, d in devices.items()},
                                 {"10.77.0.13": "Front Desk", "10.77.0.16": "FOH-Console",
                                  "10.77.0.17": "Lobby Printer"})


@skip_unless_root
class StoppedScan(unittest.TestCase):
    """A stop during the wait before the second wave: no further wave is
    asked, the closing pause still runs, and what answered the first wave is
    published."""

    def test_stop_after_first_wave(self):
        with Lab() as lab:
            pc = lab.host("pc", "10.77.0.2/24")
            lab.host("ndi", "10.77.0.11/24").zeroconf("studio-pc", [NDI])
            # A responder multicasts a record at most once a second: one that
            # has just announced itself answers the first wave only after the
            # stop below.
            pc.wait_mdns_quiet()
            prog = Program(pc)
            start = time.monotonic()
            time.sleep(0.3)
            stopping = time.monotonic()
            status, _, _ = prog.post("/api/stop")
            self.assertEqual(status, 200)
            state = prog.wait_for(lambda s: not s["scan"]["running"] and "finished" in s["scan"], every=0.02)
            ended = time.monotonic()
            took = ended - start
            print(f"\nmDNS scan stopped at {stopping - start:.3f} s: over after {took:.3f} s")
            self.assertGreater(took, 0.85)  # 0.3 s, then the 600 ms pause
            # The pause counts from the stop, however late the sleep above woke.
            self.assertLess(ended - stopping, 2.0 - 0.3)
            ndi = [d for d in state["devices"] if d["ip"] == "10.77.0.11"]
            self.assertEqual(len(ndi), 1)
            self.assertEqual(ndi[0]["name"], "STUDIO-PC")
            self.assertEqual(ndi[0]["host"], "studio-pc")


if __name__ == "__main__":
    unittest.main()
