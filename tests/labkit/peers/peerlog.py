"""The --log file of a peer: the wall-clock time of every request it got, one a line
(read back by lab.read_times)."""

import time


def note(log):
    if log:
        with open(log, "a") as f:
            f.write(f"{time.time():.3f}\n")
