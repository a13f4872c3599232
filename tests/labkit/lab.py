"""A throwaway lab network for end-to-end tests.

Everything the program sends runs inside network namespaces made here: a
bridge in a namespace of its own, and hosts joined to it by veth pairs (or a
host with nothing but loopback). Nothing is ever moved into the machine's own
namespace. Tests that cannot make namespaces skip with "SKIPPED: needs root".

    with Lab() as lab:
        pc = lab.host("pc", "10.77.0.2/24")
        cam = lab.host("cam", "10.77.0.20/24")
        prog = Program(pc)
        status, headers, body = prog.get("/api/state")

Peers (responders, daemons) are started with host.popen([...]), the lab's own
(peers/) with start_peer; every process is wrapped in `timeout` and killed
when the lab closes.
"""

import ctypes
import itertools
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from xml.sax.saxutils import escape as xml_escape

from labkit import program

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_counter = itertools.count()
PROCESS_LIFETIME = 900  # seconds: no lab process outlives a test run


def skip_unless_root(test):
    """Skips a test case (or class) when namespaces cannot be made here."""
    # QM_UNPRIVILEGED: root only inside a user namespace, which cannot make
    # the named namespaces that a lab needs.
    if os.geteuid() != 0 or os.environ.get("QM_UNPRIVILEGED") or shutil.which("ip") is None:
        print("SKIPPED: needs root and iproute2 to make network namespaces")
        return unittest.skip("SKIPPED: needs root")(test)
    return test


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _links(ns):
    """The links of a namespace, with their details, as iproute2 reports them."""
    return json.loads(_ip("-j", "-d", "-n", ns, "link", "show").stdout)


def _link_kind(link):
    """"loopback", or the kind of a virtual link ("veth", "bridge"), or None."""
    if link.get("link_type") == "loopback":
        return "loopback"
    return link.get("linkinfo", {}).get("info_kind")


def _namespace_ids(ns):
    """The ids by which a namespace knows other named namespaces: id -> name."""
    return {e["nsid"]: e.get("name") for e in json.loads(_ip("-j", "-n", ns, "netns", "list-id").stdout or "[]")}


def _same_namespace(a, b):
    sa, sb = os.stat(a), os.stat(b)
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


# A P-256 key for a throwaway certificate.
NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Host:
    """One machine of the lab: a network namespace with loopback and,
    when joined to the bridge, one interface "eth0" with the given addresses."""

    def __init__(self, lab, ns):
        self.lab = lab
        self.ns = ns
        self.addrs = []

    @property
    def ip(self):
        return self.addrs[0].split("/")[0] if self.addrs else "127.0.0.1"

    @property
    def mac(self):
        """eth0's hardware address, as the neighbour table shows it."""
        return self.run(["cat", "/sys/class/net/eth0/address"]).stdout.strip()

    def popen(self, args, lifetime=PROCESS_LIFETIME, **kw):
        """Starts a process inside this host, cut off after `lifetime` seconds."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, "timeout", "-s", "KILL", str(lifetime), *args], **kw)
        self.lab.processes.append(p)
        return p

    def run(self, args, timeout=60, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(["ip", "netns", "exec", self.ns, *args], timeout=timeout, **kw)

    def in_ns(self, fn):
        """Runs fn() on a thread that has entered this host's namespace and
        returns its result. Sockets made there stay in the namespace."""
        out = {}

        def body():
            try:
                with open(f"/var/run/netns/{self.ns}") as f:
                    if _libc.setns(f.fileno(), CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns failed")
                out["value"] = fn()
            except BaseException as e:  # handed back to the caller
                out["error"] = e

        t = threading.Thread(target=body)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["value"]

    def listen_tcp(self, *ports, hold=False):
        """Plain TCP listeners (peers/tcppeer.py): every connection is closed at
        once, or with hold=True kept open without a word."""
        p = start_peer(self, "tcppeer.py", *(["--hold"] if hold else []), *map(str, ports))
        self.wait_listening(*ports)
        return p

    def serve_web(self, port, pages=None, tls=None, mode="pages"):
        """A stand-in web server (peers/webpeer.py) on one port. pages maps a path
        to {"status", "headers", "body"}; tls is a (cert, key) pair of files;
        mode is "pages" or a fault: "silent", "reset", "endless", "garbage"."""
        args = ["--port", str(port), "--mode", mode, "--pages", json.dumps(pages or {})]
        if tls:
            args += ["--cert", tls[0], "--key", tls[1]]
        p = start_peer(self, "webpeer.py", *args)
        self.wait_listening(port)
        return p

    def zeroconf(self, host_name, services, timeout=20):
        """Announces mDNS services from this host with python3-zeroconf
        (peers/mdns_responder.py), as host_name.local. at the host's first
        address. services: a list of {"type": "_http._tcp", "name": ...,
        "port": ..., "txt": {...}}. Returns once every service is registered."""
        spec = {"address": self.ip, "host": host_name, "services": list(services)}
        p = start_peer(self, "mdns_responder.py", json.dumps(spec), stdout=subprocess.PIPE, text=True)
        _wait_for_lines(p.stdout, lambda lines: "ready" in lines, timeout, "zeroconf responder")
        return p

    def mdns_storm(self, count, first, service_type="_http._tcp", turn=None, timeout=20, lifetime=PROCESS_LIFETIME):
        """Answers mDNS from this host for `count` devices at once, one
        datagram each, back to back (peers/mdns_storm.py): device i is
        "Storm i" of service_type, at the i-th address from `first` on. With
        `turn`, each browse is answered by the next `turn` devices only. Ends
        after `lifetime` seconds; returns once it listens."""
        spec = {"address": self.ip, "count": count, "first": first, "type": service_type, "turn": turn or count}
        p = start_peer(self, "mdns_storm.py", json.dumps(spec), stdout=subprocess.PIPE, text=True, lifetime=lifetime)
        _wait_for_lines(p.stdout, lambda lines: "ready" in lines, timeout, "mDNS storm responder")
        return p

    def avahi(self, host_name, services=(), timeout=20, bus=None):
        """Runs avahi-daemon in this host, in a mount namespace of its own (a
        tmpfs on /run/avahi-daemon, its own services folder, no D-Bus unless
        `bus` names a system bus address for it), with the given host name and
        static services (as for zeroconf; "txt" may also be a list of
        strings). Returns once every service is up."""
        d = self.lab.scratch_dir("qm-avahi-")
        os.makedirs(os.path.join(d, "services"))
        with open(os.path.join(d, "avahi-daemon.conf"), "w") as f:
            f.write(f"[server]\nhost-name={host_name}\nuse-ipv4=yes\nuse-ipv6=no\n"
                    f"enable-dbus={'yes' if bus else 'no'}\n"
                    "allow-interfaces=eth0\n[publish]\npublish-hinfo=no\npublish-workstation=no\n")
        for i, svc in enumerate(services):
            with open(os.path.join(d, "services", f"s{i}.service"), "w") as f:
                f.write(_avahi_service_xml(svc))
        os.makedirs("/run/avahi-daemon", exist_ok=True)  # the mount point; stays empty out here
        bus_env = f"DBUS_SYSTEM_BUS_ADDRESS={bus} " if bus else ""
        script = (f"mount -t tmpfs tmpfs /run/avahi-daemon && mount --bind {d}/services /etc/avahi/services && "
                  f"{bus_env}exec avahi-daemon -f {d}/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits")
        p = self.popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        want = len(services)
        _wait_for_lines(p.stdout, lambda lines: any("Server startup complete" in l for l in lines)
                        and sum("successfully established" in l for l in lines) >= want, timeout, "avahi-daemon")
        return p

    def ptp4l(self, domain=0, priority1=128, follower=False, leader_only=False, unicast_delay=False, timeout=20):
        """linuxptp's ptp4l on eth0 over UDP/IPv4 with software time stamps
        (-S -4 -E), free running: the lab's namespaces share this machine's
        clock, which it never adjusts (free_running 1, and with software time
        stamps no PHC). leader_only ignores other leaders' Announce messages
        (masterOnly), so that two lead one domain; unicast_delay has a
        follower ask its leader by unicast, which answers by unicast
        (hybrid_e2e). Announce once a second, so that it leads two seconds
        after it starts. A leader returns once it has taken the grand master
        role, a follower (slaveOnly) once it listens, so that it hears a
        leader started after it from the leader's first message on
        (wait_logged waits for its first "master offset"). Its log lines keep
        coming into `.log`, and `.uds` is its management socket
        (ptp_counts)."""
        d = self.lab.scratch_dir("qm-ptp4l-")
        conf = os.path.join(d, "ptp4l.conf")
        with open(conf, "w") as f:
            f.write(f"[global]\nfree_running 1\ndomainNumber {domain}\npriority1 {priority1}\n"
                    f"logAnnounceInterval 0\nannounceReceiptTimeout 2\nuds_address {d}/ptp4l\n"
                    f"slaveOnly {int(follower)}\nmasterOnly {int(leader_only)}\nhybrid_e2e {int(unicast_delay)}\n")
        p = self.popen(["ptp4l", "-S", "-4", "-E", "-i", "eth0", "-m", "-q", "-f", conf],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        ready = "to LISTENING" if follower else "assuming the grand master role"
        p.log = _wait_for_lines(p.stdout, lambda lines: any(ready in l for l in lines), timeout, "ptp4l")
        p.uds = f"{d}/ptp4l"
        return p

    def ptp_v1_leader(self, stratum=4, identifier="DFLT", subdomain="_DFLT", timeout=10):
        """A version 1 grandmaster as Dante devices run one (peers/ptp_v1_sync.py):
        Sync messages twice a second, its UUID eth0's MAC. Returns once the
        first has gone out."""
        p = start_peer(self, "ptp_v1_sync.py", "--ip", self.ip, "--stratum", str(stratum), "--identifier", identifier,
                       "--subdomain", subdomain, stdout=subprocess.PIPE, text=True)
        _wait_for_lines(p.stdout, lambda lines: "ready" in lines, timeout, "version 1 grandmaster")
        return p

    def ptp_counts(self, ptp4l):
        """The messages that a ptp4l of this host has received and sent so
        far, as its port's statistics count them (pmc, GET PORT_STATS_NP):
        {"rx_Sync": 12, "tx_Delay_Req": 11, ...}."""
        out = self.run(["pmc", "-u", "-s", ptp4l.uds, "-b", "0", "GET PORT_STATS_NP"], timeout=10).stdout
        return {k: int(v) for k, v in re.findall(r"^\s+([rt]x_\w+)\s+(\d+)$", out, re.MULTILINE)}

    def sap_stream(self, title, group, announce_group=None, timeout=20):
        """ffmpeg announcing an audio stream by SAP (-f sap): a sine tone as
        L24 at 48 kHz in two channels, sent to group port 5004 and titled
        `title`, announced on port 9875 of announce_group (ffmpeg's default
        224.2.127.254) every few seconds, and deleted when it quits on
        SIGINT (quit_gracefully). ffmpeg writes 127.0.0.1 as the
        description's origin and this host's address as the announcement's.
        Returns once it streams."""
        url = f"sap://{group}:5004?ttl=1" + (f"&announce_addr={announce_group}" if announce_group else "")
        p = self.popen(["ffmpeg", "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i",
                        "sine=frequency=1000:sample_rate=48000", "-ac", "2", "-c:a", "pcm_s24be",
                        "-metadata", f"title={title}", "-f", "sap", url],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        _wait_for_lines(p.stderr, lambda lines: any(l.startswith("Output #0, sap") for l in lines), timeout, "ffmpeg")
        return p

    def nmos_node(self, spec, port=8080, slash_redirect=False):
        """A stand-in NMOS node's Node API on `port` (peers/nmos_node.py),
        serving the JSON of `spec` ({"version", "self", "devices",
        "senders"}); with slash_redirect the lists answer a 301 to their
        paths with the trailing slash. Returns the file where it notes the
        path of every request, once it listens; avahi announces it."""
        log = os.path.join(self.lab.scratch_dir("qm-nmos-"), "requests")
        start_peer(self, "nmos_node.py", "--port", str(port), "--spec", json.dumps(spec), "--log", log,
                   *(["--slash-redirect"] if slash_redirect else []))
        self.wait_listening(port)
        return log

    def dnsmasq(self, names, timeout=10):
        """A name server on port 53 of this host's first address (dnsmasq from
        dnsmasq-base, with no configuration file), knowing only `names`: a map
        from address to host name, answered both ways (PTR and A). It asks no
        other server. Returns once it serves."""
        args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--bind-interfaces", f"--listen-address={self.ip}", "--pid-file=", "--user=root",
                "--log-facility=-", *(f"--host-record={name},{addr}" for addr, name in names.items())]
        p = self.popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        _wait_for_lines(p.stdout, lambda lines: any("started, version" in l for l in lines), timeout, "dnsmasq")
        return p

    def use_name_server(self, addr):
        """Points the system resolver of programs started in this host at the
        name server `addr`."""
        with open(f"/etc/netns/{self.ns}/resolv.conf", "w") as f:
            f.write(f"nameserver {addr}\n")

    def nmbd(self, name, workgroup="LAB", timeout=20):
        """Runs Samba's nmbd in this host as the NetBIOS name `name`, in a mount
        namespace of its own (tmpfs on /run/samba and /var/log/samba, where it
        keeps its socket and core folders whatever its configuration says),
        with every other folder of its own. Returns once it answers a node
        status request with its name."""
        d = self.lab.scratch_dir("qm-nmbd-")
        conf = os.path.join(d, "smb.conf")
        with open(conf, "w") as f:
            f.write(f"[global]\nnetbios name = {name}\nworkgroup = {workgroup}\ninterfaces = eth0\n"
                    "bind interfaces only = yes\n" +
                    "".join(f"{key} = {d}/{sub}\n" for key, sub in (
                        ("lock directory", "lock"), ("state directory", "state"), ("cache directory", "cache"),
                        ("private dir", "private"), ("pid directory", "pid"), ("ncalrpc dir", "ncalrpc"),
                        ("log file", "log"))))
        os.makedirs("/run/samba", exist_ok=True)  # mount points; they stay empty out here
        os.makedirs("/var/log/samba", exist_ok=True)
        script = ("mount -t tmpfs tmpfs /run/samba && mount -t tmpfs tmpfs /var/log/samba && "
                  f"exec nmbd --foreground --no-process-group --debug-stdout --configfile={conf}")
        p = self.popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while name not in node_status_names(self, self.ip):
            if time.monotonic() > deadline:
                raise AssertionError(f"nmbd did not answer for {name}")
            time.sleep(0.2)
        return p

    def olad(self, plugins, patches=(), timeout=20):
        """Runs Debian's olad (the Open Lighting Architecture) in this host as
        the user nobody, with a config folder of its own in which every plugin
        is off but those of `plugins`: a map from a plugin's config name
        ("artnet", "e131") to its settings. The others (ShowNet, SandNet, KiNET,
        Pathport and the rest) would send on the network too. No web server, no
        DNS-SD. `patches`: (device name, port, universe) triples, each patching
        an OLA output port of the device whose name starts so (ola_patch).
        olad sends its broadcasts to the interface's broadcast address, which
        the host's addresses get first (without one, a reply stays in the
        host). Returns once every patch is made."""
        d = self.lab.scratch_dir("qm-ola-")
        for plugin in OLA_PLUGINS:
            settings = {"enabled": "true", **plugins[plugin]} if plugin in plugins else {"enabled": "false"}
            with open(os.path.join(d, f"ola-{plugin}.conf"), "w") as f:
                f.write("".join(f"{k} = {v}\n" for k, v in settings.items()))
        for path in [d, *(os.path.join(d, n) for n in os.listdir(d))]:
            shutil.chown(path, "nobody", "nogroup")
        for a in self.addrs:
            self.run(["ip", "addr", "del", a, "dev", "eth0"], check=True)
            self.run(["ip", "addr", "add", a, "brd", "+", "dev", "eth0"], check=True)
        p = self.popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "olad", "-c", d,
                        "--no-http", "--no-register-with-dns-sd"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_listening(OLA_RPC_PORT, timeout=timeout)
        deadline = time.monotonic() + timeout
        numbers = {}
        while len(numbers) < len({name for name, _, _ in patches}):  # the plugins start one by one
            if time.monotonic() > deadline:
                raise AssertionError(f"olad has no device {[n for n, _, _ in patches if n not in numbers]}")
            devices = self.run(["ola_dev_info"]).stdout
            numbers = {name: m.group(1) for name, _, _ in patches
                       if (m := re.search(rf"^Device (\d+): {re.escape(name)}", devices, re.M))}
            time.sleep(0.05)
        for name, port, universe in patches:
            self.run(["ola_patch", "-d", numbers[name], "-p", str(port), "-u", str(universe)], check=True)
        return p

    def name_address(self, name, addr):
        """Makes `name` resolve to `addr` for programs started in this host
        (an /etc/hosts of its own, which `ip netns exec` mounts over /etc/hosts)."""
        with open(f"/etc/netns/{self.ns}/hosts", "w") as f:
            f.write(f"127.0.0.1 localhost\n{addr} {name}\n")

    def wait_mdns_quiet(self, quiet=3.0, timeout=30):
        """Waits until this host has heard nothing on the mDNS group for
        `quiet` seconds: responders that just started announce their records
        unasked for a few seconds, which would answer any scan by themselves."""
        sock = self.udp_socket(("0.0.0.0", 5353))
        with sock:
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                            socket.inet_aton("224.0.0.251") + socket.inet_aton(self.ip))
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                sock.settimeout(quiet)
                try:
                    sock.recv(9000)
                except socket.timeout:
                    return
        raise AssertionError("the mDNS group did not fall quiet")

    def wait_joined(self, group, timeout=10):
        """Waits until a process in this host has joined the multicast group on
        eth0. A responder that joins once its socket is bound gets every
        question sent to the group from then on."""
        deadline = time.monotonic() + timeout
        while group not in self.run(["ip", "-4", "maddr", "show", "dev", "eth0"]).stdout.split():
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.ns}: nothing joined {group}")
            time.sleep(0.05)

    def wait_listening(self, *ports, timeout=10, udp=False):
        """Waits until this host listens on every given TCP port (UDP with udp=True)."""
        deadline = time.monotonic() + timeout
        while True:
            listening = {int(line.split()[3].rsplit(":", 1)[1])
                         for line in self.run(["ss", "-Hlun" if udp else "-Hltn"]).stdout.splitlines() if line.strip()}
            if set(ports) <= listening:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.ns}: nothing listens on {sorted(set(ports) - listening)}")
            time.sleep(0.05)

    def connect(self, addr, port, timeout=10):
        """A TCP connection made from inside this host."""
        return self.in_ns(lambda: socket.create_connection((addr, port), timeout=timeout))

    def udp_socket(self, bind=("0.0.0.0", 0)):
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(bind)
            return s
        return self.in_ns(make)


class Lab:
    """Namespaces and links made for one test; all removed by close()."""

    def __init__(self):
        self.tag = f"qm{os.getpid() % 100000}x{next(_counter)}"
        self.hosts = []
        self.processes = []
        self.programs = []
        self.bridge_ns = None
        self._veths = 0
        self._dirs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _add_ns(self, name):
        ns = f"{self.tag}{name}"
        _ip("netns", "add", ns)
        # Programs that look names up must not stall on this machine's resolver.
        os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
        with open(f"/etc/netns/{ns}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\n")
        _ip("-n", ns, "link", "set", "lo", "up")
        for opt in ("net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"):
            subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", opt], capture_output=True)
        return ns

    def _bridge(self):
        if self.bridge_ns is None:
            self.bridge_ns = self._add_ns("br")
            _ip("-n", self.bridge_ns, "link", "add", "br0", "type", "bridge",
                "stp_state", "0", "forward_delay", "0", "mcast_snooping", "0")
            _ip("-n", self.bridge_ns, "link", "set", "br0", "up")
        return self.bridge_ns

    def host(self, name, *addrs, mac=None):
        """A host; with addresses (CIDR texts) it is joined to the lab's bridge
        by eth0, without it has loopback only. mac sets eth0's hardware
        address (else the kernel picks a random, locally administered one)."""
        ns = self._add_ns(name)
        h = Host(self, ns)
        if addrs:
            br = self._bridge()
            self._veths += 1
            peer = f"v{self._veths}"
            _ip("-n", br, "link", "add", peer, "type", "veth", "peer", "name", "eth0", "netns", ns)
            _ip("-n", br, "link", "set", peer, "master", "br0", "up")
            if mac:
                _ip("-n", ns, "link", "set", "eth0", "address", mac)
            for a in addrs:
                _ip("-n", ns, "addr", "add", a, "dev", "eth0")
            _ip("-n", ns, "link", "set", "eth0", "up")
            # Multicast leaves by eth0 even without a default route.
            _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0", check=False)
            h.addrs = list(addrs)
        self.hosts.append(h)
        return h

    def scratch_dir(self, prefix):
        """A fresh folder, removed with the lab."""
        d = tempfile.mkdtemp(prefix=prefix)
        self._dirs.append(d)
        return d

    def self_signed(self, name):
        """A throwaway self-signed certificate for `name` (an address or host
        name); returns the (cert, key) file pair, removed with the lab."""
        d = self.scratch_dir("qm-cert-")
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        san = f"IP:{name}" if re.fullmatch(r"[\d.]+", name) else f"DNS:{name}"
        _openssl("req", "-x509", *NEW_KEY, "-days", "2", "-subj", f"/CN={name}", "-addext", f"subjectAltName={san}",
                 "-keyout", key, "-out", cert)
        return cert, key

    def test_ca(self, name):
        """A throwaway certificate authority and a server certificate that it
        signed for the host name `name`; returns the files (ca, cert, key),
        removed with the lab."""
        d = self.scratch_dir("qm-ca-")
        ca, ca_key, csr = (os.path.join(d, f) for f in ("ca.pem", "ca-key.pem", "server.csr"))
        cert, key, ext = (os.path.join(d, f) for f in ("cert.pem", "key.pem", "server.ext"))
        _openssl("req", "-x509", *NEW_KEY, "-days", "2", "-subj", "/CN=Quillmap lab CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 "-keyout", ca_key, "-out", ca)
        _openssl("req", *NEW_KEY, "-subj", f"/CN={name}", "-keyout", key, "-out", csr)
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{name}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                 "-days", "2", "-extfile", ext, "-out", cert)
        return ca, cert, key

    def check_contained(self, host):
        """Fails unless `host` is a namespace of this lab, other than the one
        this process runs in, whose only links lead to the lab's bridge: its
        links are loopback and veths whose other ends are ports of the bridge,
        and the bridge's namespace holds nothing but loopback, the bridge and
        such ports, each leading to a host of this lab. What runs in such a
        host reaches nothing beyond the lab."""
        if host not in self.hosts or _same_namespace(f"/var/run/netns/{host.ns}", "/proc/self/ns/net"):
            raise AssertionError(f"{host.ns} is not a namespace of this lab")
        hosts = {h.ns for h in self.hosts}
        ports = {}
        if self.bridge_ns:
            names = _namespace_ids(self.bridge_ns)
            for link in _links(self.bridge_ns):
                if _link_kind(link) == "loopback" or (link["ifname"] == "br0" and _link_kind(link) == "bridge"):
                    continue
                if (_link_kind(link) != "veth" or link.get("master") != "br0"
                        or names.get(link.get("link_netnsid")) not in hosts):
                    raise AssertionError(f"{self.bridge_ns}: {link['ifname']} leads out of the lab")
                ports[link["ifindex"]] = names[link["link_netnsid"]]
        names = _namespace_ids(host.ns)
        for link in _links(host.ns):
            if _link_kind(link) == "loopback":
                continue
            if (_link_kind(link) != "veth" or names.get(link.get("link_netnsid")) != self.bridge_ns
                    or ports.get(link.get("link_index")) != host.ns):
                raise AssertionError(f"{host.ns}: {link['ifname']} does not lead to the lab's bridge")

    def close(self):
        for prog in self.programs:
            prog.stop()
        self.programs.clear()
        for d in self._dirs:
            shutil.rmtree(d, ignore_errors=True)
        self._dirs.clear()
        for p in self.processes:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        for h in self.hosts:
            self._remove_ns(h.ns)
        if self.bridge_ns:
            self._remove_ns(self.bridge_ns)
        self.hosts.clear()
        self.bridge_ns = None

    @staticmethod
    def _remove_ns(ns):
        # Processes started outside popen (by the program itself) go too.
        pids = _ip("netns", "pids", ns, check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        _ip("netns", "del", ns, check=False)
        shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)


# Every plugin of Debian's ola 0.10, by the name of its config file.
OLA_PLUGINS = ("artnet", "dummy", "e131", "espnet", "ftdidmx", "gpio", "karate", "kinet", "milinst", "opendmx",
               "openpixelcontrol", "osc", "pathport", "renard", "sandnet", "shownet", "spi", "stageprofi", "uartdmx",
               "usbdmx", "usbserial")
OLA_RPC_PORT = 9010

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers")
SYSTEM_PYTHON = "/usr/bin/python3"


def start_peer(host, script, *args, **kw):
    """Starts one of the lab's own responders (peers/, by its file name) inside a host."""
    return host.popen([SYSTEM_PYTHON, os.path.join(PEERS, script), *args], **kw)


def stop_peer(process):
    """Kills a process that a host's popen started, with every process it
    started, and waits for it."""
    os.killpg(process.pid, signal.SIGKILL)
    process.wait()


def quit_gracefully(process, timeout=10):
    """Asks a process that a host's popen started to end (SIGINT, which
    `timeout` hands on to it), so that it says goodbye as it would on a
    user's Ctrl-C; waits for it."""
    process.send_signal(signal.SIGINT)
    process.wait(timeout)


def wait_logged(process, text, timeout=20):
    """Waits until a line of a process's `.log` (as Host.ptp4l keeps it)
    holds `text`."""
    deadline = time.monotonic() + timeout
    while not any(text in line for line in process.log):
        if time.monotonic() > deadline:
            raise AssertionError(f"never logged {text!r}: {process.log[-10:]}")
        time.sleep(0.1)


def _wait_for_lines(stream, done, timeout, what):
    """Reads lines from stream until done(lines so far) holds; the rest of the
    output is drained in the background so the writer never blocks."""
    lines = []
    ready = threading.Event()

    def pump():
        with stream:
            for line in stream:
                lines.append(line.rstrip("\n"))
                if not ready.is_set() and done(lines):
                    ready.set()
    threading.Thread(target=pump, daemon=True).start()
    if not ready.wait(timeout):
        raise AssertionError(f"{what} did not come up: {lines[-10:]}")
    return lines


def _avahi_service_xml(svc):
    txt = svc.get("txt", {})
    records = txt if isinstance(txt, list) else [f"{k}={v}" for k, v in txt.items()]
    rows = "".join(f"<txt-record>{xml_escape(r)}</txt-record>" for r in records)
    return ('<?xml version="1.0" standalone="no"?>\n'
            '<!DOCTYPE service-group SYSTEM "avahi-service.dtd">\n'
            f'<service-group><name>{xml_escape(svc["name"])}</name><service>'
            f'<type>{xml_escape(svc["type"])}</type><port>{int(svc.get("port", 0))}</port>{rows}'
            '</service></service-group>\n')


def node_status_names(host, addr, timeout=0.5):
    """The unique workstation names (suffix 0x00) that a NetBIOS node status
    request from `host` to `addr` gets back; empty when nothing answers."""
    wildcard = bytes([32]) + b"CK" + b"A" * 30 + b"\x00"
    request = struct.pack(">6H", 0x5157, 0, 1, 0, 0, 0) + wildcard + struct.pack(">HH", 0x21, 1)
    sock = host.udp_socket()
    with sock:
        sock.settimeout(timeout)
        sock.sendto(request, (addr, 137))
        try:
            answer = sock.recv(4096)
        except socket.timeout:
            return []
    at = 12 + len(wildcard) + 10  # header, name, type, class, time to live, length
    count = answer[at]
    entries = [answer[at + 1 + 18 * i:at + 19 + 18 * i] for i in range(count)]
    return [e[:15].decode("latin-1").rstrip() for e in entries if e[15] == 0 and not e[16] & 0x80]


def wait_port(host, addr, port, timeout=10):
    """Waits until a TCP port answers from inside `host`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            host.connect(addr, port, timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError(f"{addr}:{port} never answered")
            time.sleep(0.1)


def read_times(path, at_least=0, timeout=10):
    """Wall-clock times written one a line by a peer's --log option. A peer
    notes a request a moment after it arrives (longer on a busy machine), so
    this waits up to `timeout` seconds for `at_least` lines."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as f:
                times = [float(line) for line in f if line.strip()]
        except FileNotFoundError:
            times = []
        if len(times) >= at_least or time.monotonic() > deadline:
            return times
        time.sleep(0.05)


def program_path():
    path = os.environ.get("QUILLMAP_BIN")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "quillmap")
    return os.path.abspath(path)


class Program(program.Program):
    """The real program running inside a lab host, with a data folder of its
    own and a stand-in `xdg-open` that records what it was asked to open;
    `env` adds to its environment."""

    def __init__(self, host, *args, home=None, no_browser=True, wait_line=True, env=None, opener_extra="",
                 wrapper=()):
        """opener_extra: shell lines the stand-in `xdg-open` runs after noting
        what it was asked to open; wrapper: a command that starts the program,
        such as a mount namespace of its own."""
        self.host = host
        self.home = home or host.lab.scratch_dir("qm-home-")
        self.opener = program.Opener(os.path.join(self.home, "bin"), extra=opener_extra)
        env = {"HOME": self.home, "PATH": self.opener.dir + ":/usr/sbin:/usr/bin:/sbin:/bin",
               "TZ": os.environ.get("TZ", "UTC"), **(env or {})}
        argv = [*wrapper, program_path(), *(["-no-browser"] if no_browser else []), *args]
        super().__init__(argv, env, popen=host.popen, reach=host.in_ns, wait_line=wait_line)
        host.lab.programs.append(self)

    @property
    def data_dir(self):
        return os.path.join(self.home, ".config", "Tarrowin Quillmap")

    @property
    def instance_file(self):
        return os.path.join(self.data_dir, "instance.json")

    def opened(self):
        return self.opener.opened()

    @property
    def pid(self):
        """The program's own process id (under `ip netns exec` and `timeout`)."""
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
            return int(f.read().split()[0])

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def quiet_fds(self, steady=1.0, timeout=30):
        """The descriptor count once no scan runs and the count has held for
        `steady` seconds: the connection of the last request, or a socket of
        the scan that just ended, may still be open for a moment (longer under
        a sanitizer), and must not count as part of the program at rest."""
        self.wait_idle()
        deadline = time.monotonic() + timeout
        count, since = self.open_fds(), time.monotonic()
        while time.monotonic() - since < steady:
            if time.monotonic() > deadline:
                raise AssertionError(f"the descriptor count did not settle: {count}")
            time.sleep(0.05)
            now = self.open_fds()
            if now != count:
                count, since = now, time.monotonic()
        return count

    def memory_kib(self):
        """Resident memory now and at its peak, in KiB (VmRSS, VmHWM)."""
        fields = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                fields[k] = v.split()[0] if v.split() else ""
        return int(fields["VmRSS"]), int(fields["VmHWM"])
