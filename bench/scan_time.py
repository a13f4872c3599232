"""Wall times of normal and deep scans (run as root from the checkout's top, as below).

Runs the real program in a lab /24 beside an mDNS responder and, with
`media`, a PTP leader (ptp4l) and a stream announced by SAP (ffmpeg); with
`named`, those two hosts announce their names by mDNS too, so that no naming
round follows the listening. Each scan is timed from its request to the state
answer that shows it ended, polled every 20 ms. Prints figures only; it never
fails on speed. Compare two builds by running it with each in turn.

    sudo env PYTHONPATH=tests QUILLMAP_BIN=build/quillmap /usr/bin/python3 bench/scan_time.py [media|named]
"""

import sys
import time

from labkit.lab import Lab, Program

NORMAL_SCANS, DEEP_SCANS = 5, 2


def timed_scan(prog, deep):
    prog.wait_idle()
    start = time.monotonic()
    assert prog.post("/api/scan?deep=1" if deep else "/api/scan")[0] == 200
    seen_running = False
    while True:
        scan = prog.state()["scan"]
        seen_running |= scan["running"]
        if seen_running and not scan["running"]:
            return time.monotonic() - start
        time.sleep(0.02)


def add_media_network(lab, named):
    leader, stage = lab.host("gm", "10.77.40.20/24"), lab.host("stage", "10.77.40.21/24")
    leader.ptp4l(domain=0)
    stage.sap_stream("Stage", "239.69.83.1")
    if named:
        leader.avahi("lab-gm")
        stage.avahi("lab-stage")


def main():
    media = sys.argv[1] if len(sys.argv) > 1 else ""
    lab = Lab()
    try:
        pc = lab.host("pc", "10.77.40.2/24")
        lab.host("printer", "10.77.40.13/24").avahi("lab-printer")
        if media:
            add_media_network(lab, named=media == "named")
        prog = Program(pc)
        prog.wait_scan_end(timeout=40)
        for name, deep, count in (("normal", False, NORMAL_SCANS), ("deep", True, DEEP_SCANS)):
            print(name, " ".join(f"{timed_scan(prog, deep):.2f}" for _ in range(count)), "s")
        prog.stop()
    finally:
        lab.close()


if __name__ == "__main__":
    main()
