"""Figures for the watch (run as root from the checkout's top, as below).

For 50 and for 500 simulated devices, each an address with a MAC of its own
(a macvlan on one lab host's veth, answering ARP for itself and refusing TCP,
as a device with nothing on port 80 does), found by a deep scan and then
watched for a while with none of them marked: the checks and bytes the
program sent per device per minute (counted by tcpdump in the devices' host:
frames to their addresses and ARP requests for them), its CPU time scaled
to an hour, and its resident memory at the start and the end. The default run
watches 10 minutes per size; the figures per hour are scaled from that.
Prints figures only; it never fails.

    sudo env PYTHONPATH=tests /usr/bin/python3 bench/watch_bench.py [minutes] [sizes...]
"""

import os
import re
import subprocess
import sys
import time

from labkit.lab import Lab, Program

NET = "10.93"  # pc at 10.93.0.2/22; the devices from 10.93.0.10 on


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def address(i):
    n = 10 + i
    return f"{NET}.{n // 256}.{n % 256}"


def add_devices(lab, count):
    """One host whose eth0 carries a macvlan per device; each answers ARP for
    its own address only (arp_ignore), so every address has its own MAC."""
    host = lab.host("many", f"{NET}.3.250/22")
    lines = []
    for i in range(count):
        lines += [f"link add d{i} link eth0 type macvlan mode bridge",
                  f"addr add {address(i)}/22 dev d{i}", f"link set d{i} up"]
    for opt in ("net.ipv4.conf.all.arp_ignore=1", "net.ipv4.conf.all.arp_announce=2",
                "net.ipv4.conf.default.arp_ignore=1", "net.ipv4.conf.default.arp_announce=2"):
        host.run(["sysctl", "-qw", opt], check=True)
    host.run(["ip", "-batch", "-"], input="\n".join(lines) + "\n", check=True)
    return host


def capture(host, pc_mac):
    p = host.popen(["tcpdump", "-i", "eth0", "-n", "-l", "-e", f"ether src {pc_mac}"],
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    while "listening on" not in p.stderr.readline():
        pass
    return p


LENGTH = re.compile(r"length (\d+):")


def measure(count, minutes):
    with Lab() as lab:
        pc = lab.host("pc", f"{NET}.0.2/22")
        many = add_devices(lab, count)
        prog = Program(pc)
        prog.wait_idle()
        prog.scan_once(deep=True, timeout=300)
        addresses = {address(i) for i in range(count)}
        prog.wait_for(lambda s: addresses <= {d["ip"] for d in s["devices"] if d.get("mac")}, timeout=120)
        status, _, _ = prog.post("/api/watch?on=1")
        assert status == 200
        prog.wait_for(lambda s: s["watch"] and s["watch"]["online"] >= count, timeout=60)
        dump = capture(many, pc.mac)
        cpu0, (rss0, _), began = cpu_seconds(prog.pid), prog.memory_kib(), time.monotonic()
        end = began + minutes * 60
        while time.monotonic() < end:
            time.sleep(min(5, max(0, end - time.monotonic())))
            prog.state()  # the page's poll, now and then
        cpu1, (rss1, peak), took = cpu_seconds(prog.pid), prog.memory_kib(), time.monotonic() - began
        dump.terminate()
        out, _ = dump.communicate()
        state = prog.state()
    frames = checks = size = 0
    for line in out.splitlines():
        to_device = any(f"> {a}." in line or f"> {a}:" in line for a in addresses) if "IPv4" in line else False
        arp = "who-has" in line and any(f"who-has {a} " in line for a in addresses)
        if not (to_device or arp):
            continue
        frames += 1
        m = LENGTH.search(line)
        size += int(m.group(1)) if m else 0
        checks += " Flags [S]" in line or ".9: UDP" in line or "ICMP echo request" in line
    per = count * took / 60
    w = state["watch"]
    print(f"{count} devices, {took / 60:.1f} min: {checks / per:.2f} checks that sent (a nudge, knock or echo), {frames / per:.1f} frames, "
          f"{size / per:.0f} bytes per device per minute; CPU {(cpu1 - cpu0) * 3600 / took:.1f} s per hour; "
          f"resident {rss0 / 1024:.1f} -> {rss1 / 1024:.1f} MiB (peak {peak / 1024:.1f}); "
          f"online {w['online']}, late {w['late']}, offline {w['offline']}, paused {w['paused']}")


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 10
    sizes = [int(a) for a in sys.argv[2:]] or [50, 500]
    for count in sizes:
        measure(count, minutes)


if __name__ == "__main__":
    main()
