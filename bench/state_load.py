#!/usr/bin/python3
"""Load on GET /api/state of the real program, inside a loopback-only network
namespace: requests per second and latency percentiles from wrk (Debian's
package), then the idle resident memory and CPU time of the process.

Run as root, from the checkout's top (PYTHONPATH names the test labs' kit):

    sudo env PYTHONPATH=tests /usr/bin/python3 bench/state_load.py [seconds]   (default 10; bounded)"""

import os
import subprocess
import sys
import time

from labkit.lab import Lab, Program


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return line.split(":", 1)[1].strip()


def program_pid(prog):
    # popen runs `timeout`, whose child is the program.
    out = subprocess.run(["pgrep", "-P", str(prog.proc.pid)], capture_output=True, text=True).stdout.split()
    return int(out[0])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    seconds = min(int(sys.argv[1]) if len(sys.argv) > 1 else 10, 60)
    with Lab() as lab:
        host = lab.host("load")
        prog = Program(host)
        pid = program_pid(prog)
        prog.wait_for(lambda s: "finished" in s["scan"])
        time.sleep(1)
        print("idle resident memory:", proc_status(pid, "VmRSS"))
        before = cpu_seconds(pid)
        time.sleep(10)
        print(f"CPU while idle for 10 s: {cpu_seconds(pid) - before:.3f} s")
        r = host.run(["wrk", "-t2", "-c16", f"-d{seconds}s", "--latency",
                      "-H", f"X-Token: {prog.token}", "-H", f"Host: 127.0.0.1:{prog.port}",
                      f"http://127.0.0.1:{prog.port}/api/state"], timeout=seconds + 30)
        print(r.stdout)
        print("resident memory after load:", proc_status(pid, "VmRSS"))


if __name__ == "__main__":
    main()
