#!/usr/bin/python3
"""The program side by side with well-known tools, in one run, on lab
networks in namespaces: each comparison prints one line with its figures and
their ratio. Prints figures only; it never fails on speed.

    sudo env PYTHONPATH=tests /usr/bin/python3 bench/compare.py [name ...]   (default: all, in order)

Comparisons:
  burst   1,000 mDNS devices answering at once: devices listed after the first
          scan, against avahi-browse (avahi-daemon with its own D-Bus) given as
          long as the scan took
  state   GET /api/state with 1,000 devices under wrk -t1 -c16, against nginx
          serving the same bytes as a static file, each server on one core
          and wrk on the other
  scans   resident memory and open descriptors after 20 scans of 1,000 devices,
          against after the first
  idle    resident memory of the idle program after start-up, against 8 MiB
  sweep   the deep scan's sweep of a /24 with simulated devices, against
          `nmap -sT` on the same eight ports (the sweep keeps its own timing)
  upload  a 200 MiB manual upload, against nginx storing the same bytes

Needs nginx-core, avahi-daemon, avahi-utils, dbus-daemon, wrk and nmap (the
README's note on bench/compare.py). The program is build/quillmap, or
QUILLMAP_BIN. Run from the checkout's top: PYTHONPATH names tests/, where the
test labs' kit is (tests/labkit).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import upload_bench
from labkit.lab import Lab, Program
from labkit.scenes import add_sweep_devices

DEVICES = 1000
STORM_FIRST = "10.78.1.1"
SERVICE_TYPE = "_http._tcp"
NGINX_PORT = 8089
WRK_SECONDS = 10
SCANS = 20
MiB = 1024
SWEEP_PORTS = (80, 443, 554, 8080, 22, 23, 5960, 9100)  # sweepPorts in src/sweep.hpp


def storm_lab(lab, *others):
    """A computer for the program, other computers named in `others`, and a
    storm responder answering for DEVICES devices, on one /16."""
    pc = lab.host("pc", "10.78.0.2/16")
    more = [lab.host(name, f"10.78.0.{10 + i}/16") for i, name in enumerate(others)]
    lab.host("storm", "10.78.0.3/16").mdns_storm(DEVICES, STORM_FIRST, SERVICE_TYPE)
    return pc, more


def scanned_program(pc):
    """The program on pc with its first scan over; (program, seconds it took)."""
    prog = Program(pc)
    start = time.monotonic()
    state = prog.wait_scan_end()
    return prog, state, time.monotonic() - start


# ---- burst -------------------------------------------------------------------

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path={path}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
"""


def avahi_browse_count(host, seconds):
    """Distinct instances of the storm's type that avahi-browse lists in
    `seconds`, and how many of them it resolves to an address, with an
    avahi-daemon of its own on `host` (private D-Bus)."""
    work = host.lab.scratch_dir("qm-bus-")
    bus = os.path.join(work, "bus")
    with open(os.path.join(work, "bus.conf"), "w") as f:
        f.write(BUS_CONF.format(path=bus))
    host.popen(["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={work}/bus.conf"], stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(bus):
        if time.monotonic() > deadline:
            raise SystemExit("dbus-daemon did not start")
        time.sleep(0.05)
    address = f"unix:path={bus}"
    host.avahi("lab-browser", bus=address)
    r = host.run(["env", f"DBUS_SYSTEM_BUS_ADDRESS={address}", "timeout", "-s", "INT", f"{seconds:.1f}",
                  "avahi-browse", "-p", "-r", "-k", SERVICE_TYPE], timeout=seconds + 30)
    lines = r.stdout.splitlines()
    browsed = {line.split(";")[3] for line in lines if line.startswith("+;")}
    resolved = {line.split(";")[7] for line in lines if line.startswith("=;")}
    return len(browsed), len(resolved)


def burst():
    with Lab() as lab:
        pc, (browser,) = storm_lab(lab, "browser")
        prog, state, took = scanned_program(pc)
        ours = sum(d["via"] == ["Bonjour"] for d in state["devices"])  # not the storm's host itself
        prog.stop()
        browsed, resolved = avahi_browse_count(browser, took)
    return (f"burst: {DEVICES} mDNS devices at once, listed after the first scan: quillmap {ours}, "
            f"avahi-browse {browsed} browsed ({resolved} resolved to an address) in the same {took:.1f} s; "
            f"ratio {ours / max(browsed, 1):.2f}")


# ---- state -------------------------------------------------------------------

def pin(pid, cpu):
    """Pins every thread of a process to one CPU."""
    subprocess.run(["taskset", "-a", "-p", "-c", str(cpu), str(pid)], check=True, capture_output=True)


def wrk_rate(host, url, *headers):
    args = [arg for h in headers for arg in ("-H", h)]
    r = host.run(["taskset", "-c", "0", "wrk", "-t1", "-c16", f"-d{WRK_SECONDS}s", *args, url],
                 timeout=WRK_SECONDS + 30)
    m = re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)
    if not m or "Non-2xx" in r.stdout or "Socket errors" in r.stdout:
        raise SystemExit(f"wrk failed against {url}:\n{r.stdout}{r.stderr}")
    return float(m.group(1))


def start_nginx(host, work, body):
    www = os.path.join(work, "www")
    os.makedirs(www)
    with open(os.path.join(www, "state.json"), "wb") as f:
        f.write(body)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1;
pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;
  types {{ application/json json; }}
  server {{ listen 127.0.0.1:{NGINX_PORT}; location / {{ root {www}; }} }}
}}
""")
    p = host.popen(["nginx", "-c", conf, "-p", work])
    host.wait_listening(NGINX_PORT)
    return p


def state():
    work = tempfile.mkdtemp(prefix="qm-compare-")
    try:
        with Lab() as lab:
            pc, _ = storm_lab(lab)
            prog, _, _ = scanned_program(pc)
            body = prog.get("/api/state")[2]
            nginx = start_nginx(pc, work, body)
            nginx_pid = int(subprocess.run(["pgrep", "-P", str(nginx.pid)], capture_output=True,
                                           text=True).stdout.split()[0])
            pin(prog.pid, 1)
            pin(nginx_pid, 1)
            ours = wrk_rate(pc, f"http://127.0.0.1:{prog.port}/api/state", f"X-Token: {prog.token}")
            theirs = wrk_rate(pc, f"http://127.0.0.1:{NGINX_PORT}/state.json")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return (f"state: GET /api/state of {len(body) // 1024} KiB, wrk -t1 -c16: quillmap {ours:.0f}/s, "
            f"nginx static file {theirs:.0f}/s; ratio {ours / theirs:.2f}")


# ---- memory ------------------------------------------------------------------

def rescan(prog):
    finished = prog.state()["scan"].get("finished")
    prog.post("/api/scan")
    prog.wait_for(lambda s: not s["scan"]["running"] and s["scan"].get("finished") != finished, timeout=60)


def scans():
    with Lab() as lab:
        pc, _ = storm_lab(lab)
        prog, _, _ = scanned_program(pc)
        time.sleep(1)
        first, fds = prog.memory_kib()[0], prog.open_fds()
        for _ in range(SCANS - 1):
            rescan(prog)
        time.sleep(1)
        last, fds_last = prog.memory_kib()[0], prog.open_fds()
    return (f"scans: resident memory after {SCANS} scans of {DEVICES} devices {last / MiB:.1f} MiB, after the "
            f"first {first / MiB:.1f} MiB; ratio {last / first:.3f}; descriptors {fds_last} against {fds}")


def idle():
    with Lab() as lab:
        prog = Program(lab.host("idle"))
        prog.wait_scan_end()
        time.sleep(2)
        rss = prog.memory_kib()[0]
    return f"idle: resident memory after start-up and the first scan {rss / MiB:.2f} MiB; against 8 MiB {rss / 8192:.2f}"


def open_ports_of_nmap(grepable):
    """{(address, port)} of every open port in nmap's -oG output."""
    found = set()
    for line in grepable.splitlines():
        if not line.startswith("Host:") or "Ports:" not in line:
            continue
        addr = line.split()[1]
        for entry in line.split("Ports:", 1)[1].split("\t", 1)[0].split(","):
            port, state = entry.strip().split("/")[:2]
            if state == "open":
                found.add((addr, int(port)))
    return found


def sweep_seconds(prog):
    """From the sweep phase of the running deep scan to the scan's end,
    polled every 20 ms."""
    start = None
    while True:
        scan = prog.state()["scan"]
        if start is None and scan["phase"] == "Checking every address":
            start = time.monotonic()
        if start is not None and not scan["running"]:
            return time.monotonic() - start
        time.sleep(0.02)


def sweep_against_nmap():
    """The sweep of a deep scan over a /24 with the simulated devices against
    `nmap -sT` on the same eight ports (after nmap's own host discovery, ARP
    on a local net, with adaptive time-outs). The sweep keeps its own timing:
    every address knocked, at most 200 knocks at once, 700 ms each."""
    if not shutil.which("nmap"):
        return "sweep vs nmap -sT: skipped, nmap is missing (apt-get install nmap)"
    net = "10.77.1"
    with Lab() as lab:
        pc = lab.host("pc", f"{net}.2/24")
        add_sweep_devices(lab, net)
        prog = Program(pc)
        prog.wait_for(lambda s: not s["scan"]["running"], timeout=60)  # the scan at start-up
        prog.post("/api/scan?deep=1")
        ours_s = sweep_seconds(prog)
        ours = {(d["ip"], p) for d in prog.state()["devices"] for p in d.get("ports") or []}
        prog.stop()
        t0 = time.monotonic()
        scan = pc.run(["nmap", "-sT", "-n", "-p", ",".join(map(str, SWEEP_PORTS)), "--exclude", f"{net}.2",
                       "-oG", "-", f"{net}.0/24"], timeout=300)
        nmap_s = time.monotonic() - t0
    theirs = open_ports_of_nmap(scan.stdout)
    same = "same open ports" if ours == theirs else f"DIFFERENT open ports: ours only {sorted(ours - theirs)}, " \
                                                     f"nmap only {sorted(theirs - ours)}"
    return (f"sweep vs nmap -sT, /24, 8 ports: {ours_s:.2f} s (sweep phase) vs {nmap_s:.2f} s, "
            f"ratio {ours_s / nmap_s:.2f}; {len(ours)} open ports, {same}")


def upload_against_nginx():
    """A 200 MiB manual upload (multipart form) against nginx storing the
    same bytes from a PUT."""
    if not shutil.which("nginx"):
        return "upload vs nginx: skipped, nginx is missing (apt-get install nginx-core)"
    work = tempfile.mkdtemp(prefix="qm-compare-")
    try:
        big = os.path.join(work, "manual.pdf")
        subprocess.run(["head", "-c", str(upload_bench.SIZE), "/dev/urandom"], stdout=open(big, "wb"), check=True)
        with Lab() as lab:
            pc = lab.host("pc")
            prog = Program(pc, home=os.path.join(work, "home"))
            upload_bench.start_nginx(pc, os.path.join(work, "nginx"))
            ours = upload_bench.curl_seconds(pc, "-H", f"X-Token: {prog.token}", "-F", "scope=model",
                                             "-F", "maker=Acme", "-F", f"file=@{big}",
                                             f"http://127.0.0.1:{prog.port}/api/manuals")
            theirs = upload_bench.curl_seconds(pc, "-T", big, f"http://127.0.0.1:{upload_bench.NGINX_PORT}/m.pdf")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    mib = upload_bench.SIZE // upload_bench.MiB
    return (f"upload vs nginx, {mib} MiB: {ours:.2f} s ({mib / ours:.0f} MiB/s) vs {theirs:.2f} s "
            f"({mib / theirs:.0f} MiB/s), ratio {ours / theirs:.2f}")


COMPARISONS = {"burst": burst, "state": state, "scans": scans, "idle": idle,
               "sweep": sweep_against_nmap, "upload": upload_against_nginx}


def main():
    names = sys.argv[1:] or list(COMPARISONS)
    unknown = [n for n in names if n not in COMPARISONS]
    if unknown:
        raise SystemExit(f"unknown comparison {unknown}; known: {', '.join(COMPARISONS)}")
    if os.geteuid() != 0:
        raise SystemExit("needs root to make network namespaces")
    for name in names:
        print(COMPARISONS[name](), flush=True)


if __name__ == "__main__":
    main()
