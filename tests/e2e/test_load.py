"""The real program under load in a lab, bounded in count and time: 50 clients
polling the state for 60 s while deep scans run one after another, 200
connections that never finish their headers, and 20 scans in a row. Each
test prints its figures (latency percentiles, requests, memory, descriptors).

Memory is checked only in a plain build: a sanitizer's allocator keeps freed
memory back on purpose (QUILLMAP_SANITIZE names the sanitizers of the build)."""

import os
import re
import socket
import threading
import time
import unittest

from labkit.lab import Lab, Program, skip_unless_root
from labkit.scenes import add_sweep_devices

SANITIZED = bool(os.environ.get("QUILLMAP_SANITIZE"))
POLL_SECONDS = 60
CLIENTS = 50


class DeepScans:
    """Keeps a deep scan running: starts the next as soon as one has ended."""

    def __init__(self, prog):
        self.prog, self.started, self.running = prog, 0, True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.running:
            if not self.prog.state()["scan"]["running"]:
                self.prog.post("/api/scan?deep=1")
                self.started += 1
            time.sleep(0.2)

    def stop(self):
        self.running = False
        self.thread.join()


def wrk_figures(text):
    """Requests, errors and latency percentiles (in ms) from wrk --latency."""
    unit = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    latency = {int(p): float(v) * unit[u] for p, v, u in re.findall(r"^\s+(\d+)%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)}
    requests = int(re.search(r"(\d+) requests in", text).group(1))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return {
        "requests": requests,
        "socket_errors": sum(map(int, errors.groups())) if errors else 0,
        "non_2xx": int(bad.group(1)) if bad else 0,
        "latency_ms": latency,
    }


@skip_unless_root
class Load(unittest.TestCase):

    def setUp(self):
        self.lab = Lab()
        self.addCleanup(self.lab.close)

    def test_fifty_clients_poll_the_state_through_deep_scans(self):
        net = "10.81.1"
        pc = self.lab.host("pc", f"{net}.2/24")
        add_sweep_devices(self.lab, net)
        prog = Program(pc)
        prog.wait_idle()
        scans = DeepScans(prog)
        rss, polling = [], threading.Event()

        def sample():
            while not polling.wait(1):
                rss.append(prog.memory_kib()[0])
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            wrk = pc.run(["wrk", "-t2", f"-c{CLIENTS}", f"-d{POLL_SECONDS}s", "--timeout", "10s", "--latency",
                          "-H", f"X-Token: {prog.token}", "-H", f"Host: 127.0.0.1:{prog.port}",
                          f"http://127.0.0.1:{prog.port}/api/state"], timeout=POLL_SECONDS + 60)
        finally:
            polling.set()
            sampler.join()
            scans.stop()
        self.assertEqual(wrk.returncode, 0, wrk.stderr)
        f = wrk_figures(wrk.stdout)
        devices = len(prog.state()["devices"])
        # Flat: the last third of the run holds no more than the first third.
        third = len(rss) // 3
        early, late = max(rss[:third]), max(rss[-third:])
        p = f["latency_ms"]
        print(f"{CLIENTS} clients for {POLL_SECONDS} s, {scans.started} deep scans, {devices} devices: "
              f"{f['requests']} answers ({f['requests'] / POLL_SECONDS:.0f}/s), "
              f"latency p50 {p.get(50)} ms, p90 {p.get(90)} ms, p99 {p.get(99)} ms; "
              f"resident memory at most {early} KiB in the first third, {late} KiB in the last")
        self.assertEqual((f["socket_errors"], f["non_2xx"]), (0, 0), wrk.stdout)
        self.assertGreater(f["requests"], CLIENTS)
        # Deep scans ran through the whole minute, one after another (a
        # sanitized program may take the whole minute for one).
        self.assertGreaterEqual(scans.started, 1 if SANITIZED else 3)
        if not SANITIZED:
            self.assertLessEqual(late, early * 1.10, "memory grew under load")

    def test_unfinished_headers_leave_the_page_answering(self):
        pc = self.lab.host("pc")
        prog = Program(pc)
        idle_fds = prog.quiet_fds()
        partial = f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{prog.port}\r\nX-To".encode()

        def open_all():
            socks = []
            for _ in range(200):
                s = socket.create_connection(("127.0.0.1", prog.port), timeout=30)
                s.sendall(partial)
                socks.append(s)
            return socks
        socks = pc.in_ns(open_all)
        try:
            deadline = time.monotonic() + 10
            while prog.open_fds() < idle_fds + 200 and time.monotonic() < deadline:
                time.sleep(0.05)
            # A sanitized program accepts so slowly that the first connections
            # can meet their header deadline before the last is accepted.
            if not SANITIZED:
                self.assertGreaterEqual(prog.open_fds(), idle_fds + 200, "the program does not hold the connections")
            for path in ("/", "/api/state"):
                t0 = time.monotonic()
                status, _, _ = prog.get(path)
                took = time.monotonic() - t0
                print(f"GET {path} with 200 unfinished headers held: {status} in {took * 1000:.1f} ms")
                self.assertEqual(status, 200)
                self.assertLess(took, 2.0)
            # The read-header deadline (10 s) drops every one of them.
            t0 = time.monotonic()
            for s in socks:
                s.settimeout(max(0.1, t0 + 15 - time.monotonic()))
                try:
                    self.assertEqual(s.recv(1), b"", "an unfinished request got an answer")
                except ConnectionResetError:
                    pass
            print(f"all 200 dropped {time.monotonic() - t0:.1f} s after the page's requests")
        finally:
            for s in socks:
                s.close()
        deadline = time.monotonic() + 30
        while prog.open_fds() != idle_fds and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(prog.open_fds(), idle_fds)

    def test_twenty_scans_in_a_row_give_back_descriptors_and_memory(self):
        net = "10.81.2"
        pc = self.lab.host("pc", f"{net}.2/28")  # 13 addresses to sweep
        peers = [self.lab.host(f"n{last}", f"{net}.{last}/28") for last in (5, 6, 7)]
        for peer in peers:
            peer.listen_tcp(80, 554)
        peers[0].zeroconf("lab-cam", [{"type": "_rtsp._tcp", "name": "Lab Cam", "port": 554}])
        prog = Program(pc)
        prog.wait_idle()
        samples = []
        for i in range(20):
            prog.scan_once(deep=i % 2 == 1)
            samples.append((prog.quiet_fds(), prog.memory_kib()[0]))
        (fds_first, rss_first), (fds_last, rss_last) = samples[1], samples[-1]
        print(f"20 scans (every second one deep): descriptors {fds_first} after the first two, {fds_last} after "
              f"the last; resident memory {rss_first} KiB after the first two, {rss_last} KiB after the last "
              f"({rss_last / rss_first:.3f} x); all: {samples}")
        self.assertEqual(fds_last, fds_first)
        self.assertEqual({fds for fds, _ in samples[1:]}, {fds_first})
        if not SANITIZED:
            self.assertLessEqual(rss_last, rss_first * 1.05)


if __name__ == "__main__":
    unittest.main()
