"""The program side by side with the common tools, in one run (as root with
/usr/bin/python3). Each comparison runs in a lab of its own and prints one
line with its ratio; a comparison whose tool is missing prints why instead.
Prints figures only; it never fails on speed.

    sudo /usr/bin/python3 bench/compare.py [path/to/quillmap]

The tools come from Debian: nmap, nginx-core (not part of scripts/setup.sh).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from lab import Lab, Program  # noqa: E402
from simulated import add_devices  # noqa: E402
import upload_bench  # noqa: E402

SWEEP_PORTS = (80, 443, 554, 8080, 22, 23, 5960, 9100)  # sweepPorts in src/sweep.hpp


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
        add_devices(lab, net)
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


COMPARISONS = [sweep_against_nmap, upload_against_nginx]


def main():
    if len(sys.argv) > 1:
        os.environ["QUILLMAP_BIN"] = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        raise SystemExit("needs root to make network namespaces")
    for compare in COMPARISONS:
        print(compare(), flush=True)


if __name__ == "__main__":
    main()
