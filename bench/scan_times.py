"""Scan times of two builds side by side (run as root from the checkout's top, as below).

On a lab /24 with a python3-zeroconf host and, with --lighting, olad as an
Art-Net node and sACN source; with --media, a PTP leader (ptp4l) and a
stream announced by SAP (ffmpeg), and with --named those two hosts announce
their names by mDNS too, so that no naming round follows the listening.
Runs each program in turn, each for --rounds rounds of one normal and one
deep scan, and prints the wall time of every scan, from the press to the
record's end (polled every 0.1 s). Prints figures only; it never fails on
speed.

    sudo env PYTHONPATH=tests /usr/bin/python3 bench/scan_times.py [--lighting] [--media [--named]] [--rounds N] BEFORE AFTER
"""

import argparse
import os
import statistics
import time

from labkit.lab import Lab, Program

PC, CAM, OLA, LEADER, STAGE = "10.77.9.2", "10.77.9.20", "10.77.9.30", "10.77.9.40", "10.77.9.41"


def timed_scan(prog, deep):
    began = time.monotonic()
    prog.scan_once(deep=deep)
    return time.monotonic() - began


def add_media_network(lab, named):
    leader, stage = lab.host("gm", LEADER + "/24"), lab.host("stage", STAGE + "/24")
    leader.ptp4l(domain=0)
    stage.sap_stream("Stage", "239.69.83.1")
    if named:
        leader.avahi("lab-gm")
        stage.avahi("lab-stage")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lighting", action="store_true")
    ap.add_argument("--media", action="store_true")
    ap.add_argument("--named", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("programs", nargs=2)
    args = ap.parse_args()
    times = {(p, deep): [] for p in args.programs for deep in (False, True)}
    with Lab() as lab:
        pc = lab.host("pc", PC + "/24")
        lab.host("cam", CAM + "/24").zeroconf("cam", [{"type": "_http._tcp", "name": "Lab camera", "port": 80}])
        if args.lighting:
            lab.host("ola", OLA + "/24").olad({"artnet": {}, "e131": {"draft_discovery": "true"}},
                                              patches=[("ArtNet", 0, 1), ("E1.31", 0, 1)])
        if args.media:
            add_media_network(lab, args.named)
        for _ in range(args.rounds):
            for path in args.programs:
                os.environ["QUILLMAP_BIN"] = path
                prog = Program(pc)
                prog.wait_scan_end()
                for deep in (False, True):
                    times[(path, deep)].append(timed_scan(prog, deep))
                prog.stop()
    for (path, deep), ts in times.items():
        print(f"{'deep' if deep else 'normal':6} {path}: median {statistics.median(ts):.2f} s, "
              f"{min(ts):.2f}-{max(ts):.2f} s ({', '.join(f'{t:.2f}' for t in ts)})")


if __name__ == "__main__":
    main()
