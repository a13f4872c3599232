"""Captures seed inputs for the fuzz targets from real clients and peers in a
lab (run as root with /usr/bin/python3; run by hand, not part of the tests).

The program runs in a lab host while tcpdump records its loopback port:
chromium loads the page and polls, curl sends what the page sends (uploads,
notes, links, checks, scans, manual reads with ranges and conditions), and a
plain socket sends pipelined and HEAD requests. Every connection's client
bytes become one seed of the HTTP target, with the program's token and the
first manual's id replaced by the fuzzer's; the upload bodies become seeds of the multipart target, and
the saved "library.json" one of the library target. The neighbour table of a
host that has talked to its neighbours (and to an address where nobody is)
becomes a seed of the ARP target. A scan of a lab with two wsdd hosts (one in
a workgroup, one in a domain) and a camera stand-in gives the WS-Discovery
target its wsdd datagrams (ProbeMatch, ResolveMatch) and the SOAP target the
metadata and device information answers; the wsdd ones are also kept as
golden files of the unit tests (tests/data/wsd).

    sudo env PYTHONPATH=tests /usr/bin/python3 tests/fuzz/capture_corpus.py [path/to/quillmap] [http] [arp] [wsd]

Naming captures runs only those; by default all run. PYTHONPATH names the
test labs' kit (tests/labkit).
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from labkit.lab import Lab, Program, start_peer

HERE = os.path.dirname(os.path.abspath(__file__))

CORPUS = os.path.join(HERE, "corpus")
TEST_DATA = os.path.join(HERE, "..", "data")
FUZZ_TOKEN = "0123456789abcdef0123456789abcdef"  # testToken in http_fuzz.cpp
FUZZ_MANUAL = "0123456789ab4def"  # the manual that http_fuzz.cpp keeps on disk
NET = "10.79.4"


def ip_packets(pcap_path):
    """The IPv4 packets of a pcap file (Ethernet or Linux cooked link), in order."""
    with open(pcap_path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    link_header = {1: 14, 113: 16, 276: 20}[linktype]
    at = 24
    while at + 16 <= len(data):
        incl = struct.unpack(endian + "I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + incl]
        at += 16 + incl
        ip = frame[link_header:]
        if len(ip) >= 20 and ip[0] >> 4 == 4:
            yield ip


def udp_payloads(pcap_path, port):
    """(source address, payload) of every UDP datagram sent from `port`."""
    for ip in ip_packets(pcap_path):
        if ip[9] != 17:
            continue
        udp = ip[(ip[0] & 15) * 4:]
        if struct.unpack("!H", udp[:2])[0] == port:
            yield socket.inet_ntoa(ip[12:16]), udp[8:]


def tcp_streams(pcap_path, server_port, from_server=False):
    """The client-to-server bytes (or with from_server the server-to-client
    bytes) of every TCP connection to server_port in a pcap file, in the order
    the connections began, each reassembled by sequence number."""
    flows, order = {}, []
    for ip in ip_packets(pcap_path):
        if ip[9] != 6:
            continue
        tcp = ip[(ip[0] & 15) * 4:]
        sport, dport, seq = struct.unpack("!HHI", tcp[:8])
        flags = tcp[13]
        payload = tcp[(tcp[12] >> 4) * 4:]
        client, server = (dport, sport) if from_server else (sport, dport)
        if server != server_port:
            continue
        if client not in flows:
            flows[client] = {"isn": None, "parts": {}}
            order.append(client)
        flow = flows[client]
        if flags & 0x02:  # SYN: the first data byte has the next number
            flow["isn"] = seq + 1
        elif payload and flow["isn"] is not None:
            flow["parts"][(seq - flow["isn"]) % 2**32] = payload
    streams = []
    for client in order:
        parts, out = flows[client]["parts"], b""
        for offset in sorted(parts):
            out = out[:offset] + parts[offset]
        if out:
            streams.append(out)
    return streams


def write_file(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def write_seed(target, name, data):
    write_file(os.path.join(CORPUS, target), name, data)


def raw_exchange(prog, data):
    """Sends data on one connection from inside the lab host, shuts the
    sending side and reads until the program closes."""
    def run():
        s = socket.create_connection(("127.0.0.1", prog.port), timeout=10)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass
        s.close()
    prog.host.in_ns(run)


def client_traffic(prog, files):
    """What the page's clients send, over separate connections. Returns the
    id of the manual that the captured reads ask for."""
    pc, base, tok = prog.host, f"http://127.0.0.1:{prog.port}", prog.token
    pc.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={files}/chromium", "--virtual-time-budget=5000", "--dump-dom", f"{base}/#{tok}"],
           timeout=120)
    pdf = os.path.join(files, "Manual.PDF")
    with open(pdf, "wb") as f:
        f.write(b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")
    curl = ["curl", "-sS", "-o", "/dev/null", "-H", f"X-Token: {tok}"]
    for args in (
        ["-F", "scope=model", "-F", "maker=Acme", "-F", "model=X-1", "-F", "title=", "-F", f"file=@{pdf}",
         f"{base}/api/manuals"],
        ["-H", "Expect: 100-continue", "-F", "scope=device", "-F", "device=00:1b:2c:3d:4e:5f",
         "-F", "label=Lobby cam (10.79.4.10)", "-F", f"file=@{pdf};filename=C:\\manuals\\cam.pdf",
         f"{base}/api/manuals"],
        ["-F", "scope=model", "-F", "maker=Acme", "-F", "url= https://acme.example/x-1.pdf ", f"{base}/api/manuals"],
        ["-H", "Content-Type: application/json", "--data-binary", '{"Key":"00:1b:2c:3d:4e:5f","Text":"rack 3 <top>"}',
         f"{base}/api/notes"],
        ["-X", "POST", f"{base}/api/check?ip=127.0.0.1"],
        ["-X", "POST", f"{base}/api/open?u=https%3A%2F%2Facme.example%2F"],
        ["-X", "POST", f"{base}/api/scan?deep=1"],
        ["-X", "POST", f"{base}/api/stop"],
        ["-X", "POST", f"{base}/api/ping"],
        [f"{base}/api/library"],
    ):
        pc.run(curl + args, timeout=60)
    manuals = json.loads(prog.get("/api/library")[2])["library"]["manuals"]
    first = manuals[0]["id"]
    for extra in (["-r", "0-9,20-"], ["-H", "If-Modified-Since: Sun, 06 Nov 2050 08:49:37 GMT"], ["-I"]):
        pc.run(curl + extra + [f"{base}/manual/{first}?t={tok}"], timeout=60)
    pc.run(curl + ["-X", "POST", f"{base}/api/manuals/delete?id={manuals[-1]['id']}"], timeout=60)
    host = f"Host: 127.0.0.1:{prog.port}\r\n"
    raw_exchange(prog, (f"GET /hello HTTP/1.1\r\n{host}\r\n"
                        f"HEAD / HTTP/1.1\r\n{host}\r\n"
                        f"GET /api/state HTTP/1.1\r\n{host}X-Token: {tok}\r\nConnection: close\r\n\r\n").encode())
    raw_exchange(prog, (f"POST /api/notes HTTP/1.1\r\n{host}X-Token: {tok}\r\nTransfer-Encoding: chunked\r\n\r\n"
                        '9\r\n{"Key":"k\r\n11\r\n","Text":"chunk"}\r\n0\r\n\r\n').encode())
    return first


def capture_http(lab, files):
    pc = lab.host("pc", f"{NET}.2/24")
    prog = Program(pc)
    pcap = os.path.join(files, "http.pcap")
    dump = pc.popen(["tcpdump", "-i", "lo", "-U", "-s", "0", "-w", pcap, f"tcp port {prog.port}"],
                    stderr=subprocess.PIPE, text=True)
    while "listening on" not in dump.stderr.readline():
        pass
    renames = {prog.token: FUZZ_TOKEN, client_traffic(prog, files): FUZZ_MANUAL}
    time.sleep(0.5)
    os.killpg(dump.pid, signal.SIGINT)
    dump.wait(10)
    streams = tcp_streams(pcap, prog.port)
    for i, stream in enumerate(streams):
        seed = stream
        for ours, theirs in renames.items():
            seed = seed.replace(ours.encode(), theirs.encode())
        write_seed("http", f"lab-{i:02d}.txt", seed)
        head, _, body = stream.partition(b"\r\n\r\n")
        marker = b"boundary="
        if b"multipart/form-data" in head and marker in head:
            boundary = head.split(marker, 1)[1].split(b"\r\n", 1)[0].strip(b'"')
            piece = 97  # the fuzzer feeds the body in pieces of this size and whole
            write_seed("multipart", f"curl-{i:02d}.bin", bytes([len(boundary) - 1, piece - 1]) + boundary + body)
    with open(os.path.join(prog.data_dir, "library.json"), "rb") as f:
        write_seed("library", "lab-library.json", f.read())
    print(f"http: {len(streams)} connections captured")


def capture_arp(lab):
    """The kernel's neighbour table of a host that knocked on two neighbours
    and on an address where nobody is."""
    pc = lab.host("arp", f"{NET}.3/24")
    for last in (20, 21):
        lab.host(f"n{last}", f"{NET}.{last}/24")
    for last in (20, 21, 99):
        try:
            pc.connect(f"{NET}.{last}", 9, timeout=4).close()
        except OSError:
            pass  # refused by a neighbour, or nobody there
    table = pc.run(["cat", "/proc/net/arp"]).stdout
    write_seed("arp", "lab-proc-net-arp.txt", table.encode())
    print(table)


def capture_wsd(lab, files):
    """What wsdd and the camera stand-in answer to a scan."""
    pc = lab.host("wsd", f"{NET}.4/24")
    for last, args in ((22, ["-n", "LABHOST"]), (23, ["-n", "labhost2", "-d", "EXAMPLE.ORG"])):
        lab.host(f"wsdd{last}", f"{NET}.{last}/24").popen(["wsdd", "-i", "eth0", "-4", *args],
                                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for last, answer in ((30, "none"), (31, "fault")):
        ip = f"{NET}.{last}"
        start_peer(lab.host(f"cam{last}", ip + "/24"), "wsd_device.py", "--ip", ip, "--camera", "--name", "Lab Cam",
                   "--http-port", "8080", "--credentials", answer, "--info-mfr", "Acme", "--info-model", "IPC-1",
                   "--info-firmware", "5.7.3", "--info-serial", "SN-0042", "--info-hardware-id", "HW-9")
    time.sleep(2)  # wsdd answers only once it has joined the group
    pcap = os.path.join(files, "wsd.pcap")
    dump = pc.popen(["tcpdump", "-i", "eth0", "-U", "-s", "0", "-w", pcap, "udp port 3702 or tcp port 5357 or tcp port 8080"],
                    stderr=subprocess.PIPE, text=True)
    while "listening on" not in dump.stderr.readline():
        pass
    prog = Program(pc)
    prog.wait_scan_end()
    time.sleep(0.5)
    os.killpg(dump.pid, signal.SIGINT)
    dump.wait(10)
    kept = {}
    for source, datagram in udp_payloads(pcap, 3702):
        for kind in (b"ProbeMatch", b"ResolveMatch"):
            if source == f"{NET}.22" and kind in datagram:
                kept.setdefault(f"wsdd-{kind.decode().lower()}.xml", datagram)
    for name, datagram in kept.items():
        write_seed("wsd", name, datagram)
        write_file(os.path.join(TEST_DATA, "wsd"), name, datagram)
    bodies = {}
    for port, names in ((5357, ["wsdd-metadata.xml", "wsdd-metadata-domain.xml"]),
                        (8080, ["camera-device-information.xml", "camera-not-authorized.xml"])):
        answers = sorted(tcp_streams(pcap, port, from_server=True), key=lambda a: b"Domain:" in a or b"Fault" in a)
        for name, answer in zip(names, answers):
            bodies[name] = answer.partition(b"\r\n\r\n")[2]
    for name, body in bodies.items():
        write_seed("wsd_soap", name, body)
        if name.startswith("wsdd"):
            write_file(os.path.join(TEST_DATA, "wsd"), name, body)
    print(f"wsd: {sorted(kept)} {sorted(bodies)}")


def main():
    captures = {"http": capture_http, "arp": lambda lab, files: capture_arp(lab), "wsd": capture_wsd}
    args = sys.argv[1:]
    if args and args[0] not in captures:
        os.environ["QUILLMAP_BIN"] = os.path.abspath(args.pop(0))
    if os.geteuid() != 0:
        raise SystemExit("needs root to make network namespaces")
    files = tempfile.mkdtemp(prefix="qm-capture-")
    try:
        with Lab() as lab:
            for name in args or captures:
                captures[name](lab, files)
    finally:
        shutil.rmtree(files, ignore_errors=True)


if __name__ == "__main__":
    main()
