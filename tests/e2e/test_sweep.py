"""Deep scans and connection checks against simulated devices on a lab /24."""

import json
import time
import unittest

from labkit.lab import Lab, Program, skip_unless_root
from labkit.scenes import add_sweep_devices, sweep_expected, sweep_normalised

NET = "10.78.1"
KNOCKS = 253 * 8


def deep_scan(prog, stop_when=None, timeout=120):
    """Runs a deep scan to its end, polling the state; returns the scan
    records seen and the time from the stop request (if any) to the end."""
    # A request made while a scan runs (the one at start-up) would be dropped.
    before = prog.wait_for(lambda s: not s["scan"]["running"])["scan"].get("finished")
    status, _, _ = prog.post("/api/scan?deep=1")
    assert status == 200
    samples, stopped_at = [], None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        scan = prog.state()["scan"]
        samples.append(scan)
        # "finished" has whole seconds: a scan stopped early may end within
        # the second the last one ended, so having seen it run counts too.
        ran = any(s["running"] for s in samples) or scan.get("finished") != before
        if ran and not scan["running"]:
            return samples, (time.monotonic() - stopped_at if stopped_at else None)
        if stop_when and stopped_at is None and stop_when(scan):
            prog.post("/api/stop")
            stopped_at = time.monotonic()
        time.sleep(0.1)
    raise AssertionError(f"the scan did not end: {samples[-1]}")


@skip_unless_root
class DeepScan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        try:
            cls.pc = cls.lab.host("pc", f"{NET}.2/24")
            cls.want = add_sweep_devices(cls.lab, NET)
            cls.macs = {h.ip: h.mac for h in cls.lab.hosts if h.addrs}
            cls.prog = Program(cls.pc)
        except BaseException:
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.lab.close()

    def check(self, ip):
        status, headers, body = self.prog.post(f"/api/check?ip={ip}")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        return json.loads(body)

    def test_deep_scan_lists_every_device(self):
        fds_before = self.prog.open_fds()
        samples, _ = deep_scan(self.prog)
        sweep = [s for s in samples if s["phase"] == "Checking every address"]
        self.assertTrue(sweep, "the sweep phase was never seen")
        done = [s["done"] for s in sweep if s["total"]]
        self.assertTrue(all(d % 50 == 0 or d == KNOCKS for d in done), done)
        self.assertEqual(done, sorted(done))
        self.assertEqual({s["total"] for s in sweep if s["total"]}, {KNOCKS})
        self.assertEqual((samples[-1]["done"], samples[-1]["total"]), (KNOCKS, KNOCKS))

        devices = {d["ip"]: d for d in self.prog.state()["devices"]}
        self.assertEqual(sorted(devices), sorted(self.want))
        for ip, want in sweep_expected(self.want).items():
            with self.subTest(ip=ip):
                self.assertEqual(sweep_normalised(devices[ip]), want)
                self.assertEqual(devices[ip]["mac"], self.macs[ip])

        # Every socket of the sweep and its probes is closed again.
        deadline = time.monotonic() + 30
        while self.prog.open_fds() > fds_before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(self.prog.open_fds(), fds_before)

        # A second sweep finds the same ports and adds nothing twice.
        deep_scan(self.prog)
        again = {d["ip"]: sweep_normalised(d) for d in self.prog.state()["devices"]}
        self.assertEqual(again, sweep_expected(self.want))

    def test_stop_mid_sweep(self):
        fds_before = self.prog.open_fds()
        samples, stop_to_end = deep_scan(
            self.prog, stop_when=lambda s: s["phase"] == "Checking every address" and s["done"] >= 100)
        last = samples[-1]
        self.assertEqual(last["total"], KNOCKS)
        self.assertLess(last["done"], last["total"])
        self.assertLess(stop_to_end, 2.5)
        # A knock under way holds a socket: once they are all closed, none is left to count.
        deadline = time.monotonic() + 30
        while self.prog.open_fds() > fds_before and time.monotonic() < deadline:
            time.sleep(0.1)
        scan = self.prog.state()["scan"]
        self.assertEqual((scan["done"], scan["total"]), (last["done"], last["total"]))

    def test_check_route(self):
        cam = self.check(f"{NET}.10")
        self.assertEqual([(p["port"], p["label"], p["state"]) for p in cam["ports"]],
                         [(80, "Web (HTTP)", "open"), (443, "Web (HTTPS)", "closed"), (554, "RTSP video", "open"),
                          (5960, "NDI messaging", "closed")])
        self.assertEqual((cam["reachable"], cam["sameNet"], cam["linkLocal"]), (True, "eth0", False))
        self.assertEqual(cam["mac"], self.macs[f"{NET}.10"])
        self.assertEqual([f["level"] for f in cam["findings"]], ["ok", "ok"])
        self.assertEqual(list(cam), ["ip", "reachable", "sameNet", "linkLocal", "mac", "ports", "findings"])

        refuser = self.check(f"::ffff:{NET}.14")
        self.assertEqual(refuser["ip"], f"{NET}.14")
        self.assertEqual({p["state"] for p in refuser["ports"]}, {"closed"})
        self.assertTrue(refuser["reachable"])

        t0 = time.monotonic()
        silent = self.check(f"{NET}.200")
        self.assertLess(time.monotonic() - t0, 4)
        self.assertEqual({p["state"] for p in silent["ports"]}, {"no answer"})
        self.assertTrue(all(1500 <= p["ms"] < 2500 for p in silent["ports"]), silent["ports"])
        self.assertFalse(silent["reachable"])
        self.assertNotIn("mac", silent)
        self.assertEqual([f["level"] for f in silent["findings"]], ["bad", "ok"])

        for bad in ("010.78.1.10", f"{NET}.010", "cam.local", "::1", "", f"{NET}.10%25eth0"):
            with self.subTest(ip=bad):
                status, _, body = self.prog.post(f"/api/check?ip={bad}")
                self.assertEqual((status, body), (400, b"bad address\n"))
        status, _, _ = self.prog.post(f"/api/check?ip={NET}.10", token="wrong")
        self.assertEqual(status, 403)


if __name__ == "__main__":
    unittest.main()
