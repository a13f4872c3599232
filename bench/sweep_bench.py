"""Figures for the address sweep of a deep scan (run as root from the checkout's top, as below).

Runs the real program in a lab /24, once with no other host on it (every
address silent) and once with the sweep's simulated devices of the test labs' kit,
and prints the sweep's wall time, the process's CPU time during the scan, and
its peak open descriptors and resident memory during the scan. Prints figures
only; it never fails on speed.

    sudo env PYTHONPATH=tests /usr/bin/python3 bench/sweep_bench.py [path/to/quillmap]
"""

import os
import sys
import threading
import time

from labkit.lab import Lab, Program
from labkit.scenes import add_sweep_devices

SWEEP = "Checking every address"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Sampler:
    """Samples the program's descriptors and resident memory every 20 ms."""

    def __init__(self, prog):
        self.prog, self.peak_fds, self.peak_rss, self.running = prog, 0, 0, True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.running:
            try:
                self.peak_fds = max(self.peak_fds, self.prog.open_fds())
                self.peak_rss = max(self.peak_rss, self.prog.memory_kib()[0])
            except OSError:
                pass
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()


def measure(title, net, with_devices):
    with Lab() as lab:
        pc = lab.host("pc", f"{net}.2/24")
        if with_devices:
            add_sweep_devices(lab, net)
        prog = Program(pc)
        try:
            prog.wait_for(lambda s: not s["scan"]["running"])  # the scan at start-up
            fds_idle, (rss_idle, _) = prog.open_fds(), prog.memory_kib()
            cpu0 = cpu_seconds(prog.pid)
            sampler = Sampler(prog)
            prog.post("/api/scan?deep=1")
            t_post = time.monotonic()
            t_sweep = None
            while True:
                scan = prog.state()["scan"]
                if t_sweep is None and scan["phase"] == SWEEP:
                    t_sweep = time.monotonic()
                if t_sweep is not None and not scan["running"]:
                    break
                time.sleep(0.05)
            t_end = time.monotonic()
            sampler.stop()
            cpu = cpu_seconds(prog.pid) - cpu0
            devices = len(prog.state()["devices"])
            time.sleep(1)
            fds_after = prog.open_fds()
        finally:
            prog.stop()
    print(f"{title}:")
    print(f"  knocks {scan['done']}/{scan['total']}, devices found {devices}")
    print(f"  deep scan {t_end - t_post:.2f} s, of which sweep {t_end - (t_sweep or t_post):.2f} s (polled every 50 ms)")
    print(f"  CPU time of the program during the scan {cpu:.2f} s")
    print(f"  open descriptors: idle {fds_idle}, peak during the scan {sampler.peak_fds}, one second after {fds_after}")
    print(f"  resident memory: idle {rss_idle} KiB, peak during the scan {sampler.peak_rss} KiB")


def main():
    if len(sys.argv) > 1:
        os.environ["QUILLMAP_BIN"] = sys.argv[1]
    if os.geteuid() != 0:
        print("SKIPPED: needs root to make network namespaces")
        return
    measure("silent /24 (253 addresses, nobody there)", "10.78.9", with_devices=False)
    measure("/24 with simulated devices", "10.78.10", with_devices=True)


if __name__ == "__main__":
    main()
