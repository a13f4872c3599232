"""The site memory end to end: two runs of the program on one data folder
against a lab that changes in between (one host goes, one answers at another
address with its hardware kept, one comes), a kill -9 while the memory is being
saved, and a device on another subnet of the same cable. The page is read by
tests/browser/site_page.mjs in chromium, inside the program's lab host."""

import json
import os
import shutil
import signal
import tempfile
import time
import unittest

from labkit.lab import Lab, Program, skip_unless_root, stop_peer
from labkit.scenes import SITE_KEY, SITE_NET, SITE_ROUTER, dante, join_site, page_shows, site_file

# The program under strace, each of its fsync calls held back for a second: a save's file is then
# there, written and not yet renamed, for longer than a busy machine takes to see it and kill.
SLOW_SYNC = ["strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
             "-e", "inject=fsync:delay_enter=1000000"]


def check(prog, ip):
    """The connection check of `ip`: its findings as (level, text), and its ports' states."""
    status, _, body = prog.post(f"/api/check?ip={ip}")
    assert status == 200, body
    answer = json.loads(body)
    return [(f["level"], f["text"]) for f in answer["findings"]], [(p["port"], p["state"]) for p in answer["ports"]]


@skip_unless_root
class SiteMemory(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-site-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def test_second_visit_shows_what_is_new_moved_and_missing(self):
        with Lab() as lab:
            pc = join_site(lab)
            gone = lab.host("gone", f"{SITE_NET}.10/24")
            mover = lab.host("mover", f"{SITE_NET}.11/24")
            stays = lab.host("stays", f"{SITE_NET}.12/24")
            responders = {h: h.zeroconf(host_name, dante(name)) for h, host_name, name in
                          [(gone, "gone", "Amp gone"), (mover, "mover", "Amp mover"), (stays, "stays", "Amp stays")]}
            heard = lambda s, ips: all((prog.device(ip, s) or {}).get("mac") for ip in ips)

            prog = Program(pc, home=self.home)
            first = prog.scan_until(lambda s: heard(s, [gone.ip, mover.ip, stays.ip]))
            self.assertTrue(heard(first, [gone.ip, mover.ip, stays.ip]), first["devices"])
            self.assertEqual(first["site"],
                             {"name": f"{SITE_NET}.0/24", "lastVisit": None, "missing": [], "unchecked": []})
            self.assertEqual([d for d in first["devices"] if "change" in d], [], "a first visit")
            # The router never answers: only the neighbour table lists it, and the memory keeps it not.
            self.assertEqual([d["ip"] for d in first["devices"] if "heard" not in d], [SITE_ROUTER])
            self.assertEqual([d["ip"] for d in first["devices"] if "firstSeen" not in d], [SITE_ROUTER])
            mover_mac, was = prog.device(mover.ip, first)["mac"], mover.ip
            prog.quit_and_wait()

            # Days later: one host has gone, one answers at a new address, one is new. The
            # neighbour table has long forgotten them all (its entries last minutes).
            stop_peer(responders[gone])
            gone.run(["ip", "link", "set", "eth0", "down"], check=True)
            stop_peer(responders[mover])
            mover.run(["ip", "addr", "flush", "dev", "eth0"], check=True)
            mover.run(["ip", "addr", "add", f"{SITE_NET}.21/24", "dev", "eth0"], check=True)
            mover.addrs = [f"{SITE_NET}.21/24"]
            mover.zeroconf("mover", dante("Amp mover"))
            new = lab.host("new", f"{SITE_NET}.13/24")
            new.zeroconf("new", dante("Amp new"))
            pc.run(["ip", "neigh", "flush", "dev", "eth0"], check=True)

            prog = Program(pc, home=self.home)
            second = prog.scan_until(lambda s: heard(s, [mover.ip, stays.ip, new.ip]))
            changes = sorted((d["ip"], d["change"], d.get("was")) for d in second["devices"] if "change" in d)
            self.assertEqual(changes, [(new.ip, "new", None), (mover.ip, "moved", was)])
            moved = prog.device(mover.ip, second)
            self.assertEqual(moved["mac"], mover_mac)
            self.assertEqual(list(moved)[list(moved).index("seen") + 1:][:4], ["heard", "firstSeen", "change", "was"])
            self.assertEqual(list(second)[-5:], ["version", "site", "watch", "clocks", "streams"])
            site = second["site"]
            self.assertEqual([m["ip"] for m in site["missing"]], [gone.ip])
            self.assertEqual(site["missing"][0]["name"], "Amp gone")
            self.assertEqual(site["missing"][0]["kinds"], ["Dante"])
            self.assertRegex(site["lastVisit"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
            self.assertLessEqual(site["lastVisit"][:19], first["scan"]["finished"][:19])

            shown = page_shows(pc, prog)
            print("page:", json.dumps(shown))
            self.assertRegex(shown["since"], r"^Since your last visit on .+: 1 new · 1 missing · 1 moved$")
            self.assertEqual(shown["chips"][-2:], ["New 1", "Missing 1"])
            self.assertEqual(shown["chips"][0], f"All {len(second['devices'])}", "missing devices are not counted")
            self.assertEqual(shown["missing"], ["Amp gone Missing"])
            self.assertEqual(shown["tags"][new.ip], ["New"])
            self.assertEqual(shown["tags"][mover.ip], ["Moved"])
            self.assertEqual(shown["report"], {"A4": {"fits": True, "pages": 1}, "Letter": {"fits": True, "pages": 1}})
            status, headers, body = prog.get(f"/report?t={prog.token}", token=False)
            self.assertEqual(status, 200)
            report = body.decode()
            self.assertIn("<h2>Missing devices</h2>", report)
            self.assertIn("Amp gone", report)
            self.assertNotIn("<script", report)

            # Forgetting the missing device takes it off the list and out of the file.
            status, _, body = prog.post(f"/api/site/forget?key={site['missing'][0]['mac']}")
            self.assertEqual((status, body), (200, b'{"ok":true}\n'))
            self.assertEqual(prog.state()["site"]["missing"], [])
            with open(site_file(self.home)) as f:
                self.assertNotIn(gone.ip, f.read())

    def test_memory_survives_kill_during_its_save(self):
        """A memory of 4,096 devices takes a moment to save; the program is
        killed while its temporary file is there, again and again, and every
        time the memory is whole, the old one or the new one."""
        with Lab() as lab:
            pc = join_site(lab)
            amp = lab.host("amp", f"{SITE_NET}.30/24")
            amp.zeroconf("amp", dante("Amp"))
            prog = Program(pc, home=self.home)
            prog.wait_scan_end(timeout=40)
            prog.quit_and_wait()
            path = site_file(self.home)
            with open(path) as f:
                memory = json.load(f)
            # Devices of earlier visits, up to the bound, all last seen a day before the ones heard.
            day_ago = int(time.time() * 1000) - 86400000
            old = 4096 - len(memory["devices"])
            memory["devices"] += [{"mac": f"02:42:00:{i >> 8 & 255:02x}:{i & 255:02x}:99", "ip": f"10.100.{i // 256}.{i % 256}",
                                   "name": f"Old device {i}", "kinds": ["AV"], "firstSeen": day_ago - i, "lastSeen": day_ago - i}
                                  for i in range(old)]
            with open(path, "w") as f:
                json.dump(memory, f)
            tmp = path + ".tmp"

            hits = 0
            for attempt in range(8):
                if os.path.exists(tmp):
                    os.remove(tmp)  # left by the last kill; the next save writes it afresh
                prog = Program(pc, home=self.home, wrapper=SLOW_SYNC)
                with open(f"/proc/{prog.pid}/task/{prog.pid}/children") as f:
                    pid = int(f.read().split()[0])  # strace's own child
                deadline = time.monotonic() + 30
                while not os.path.exists(tmp) and time.monotonic() < deadline:
                    pass
                # Killed as soon as the save begins, or a little into it.
                time.sleep([0, 0, 0.001, 0.002][attempt % 4])
                os.kill(pid, signal.SIGKILL)
                prog.proc.wait(5)
                prog.stop()
                hits += os.path.exists(tmp)  # not renamed yet: the kill came during the save
                with open(path) as f:
                    kept = json.load(f)
                self.assertEqual(kept["key"], SITE_KEY)
                self.assertEqual(len(kept["devices"]), 4096, f"attempt {attempt}")
            print(f"killed during the save {hits} times of 8")
            self.assertGreaterEqual(hits, 4, "the kills should land in the save")

            prog = Program(pc, home=self.home)
            state = prog.wait_scan_end(timeout=40)
            self.assertIsNotNone(state["site"]["lastVisit"], "the memory was read")
            self.assertEqual(len(state["site"]["missing"]), old)
            self.assertFalse(os.path.exists(path + ".unreadable"))

    def test_device_on_another_subnet_gets_the_tag_and_commands(self):
        with Lab() as lab:
            pc = join_site(lab)
            # A second network on pc (a veth pair of its own), whose socket must not take the
            # camera's answers for its own.
            pc.run(["ip", "link", "add", "side0", "type", "veth", "peer", "name", "side1"], check=True)
            pc.run(["ip", "addr", "add", "10.99.0.2/24", "dev", "side0"], check=True)
            for link in ("side0", "side1"):
                pc.run(["ip", "link", "set", link, "up"], check=True)
            cam = lab.host("cam", "192.168.0.90/24")
            cam.zeroconf("axis-cam", [{"type": "_axis-video._tcp", "name": "Factory camera", "port": 80}])
            neighbour = lab.host("neighbour", "192.168.0.200/24")
            neighbour.zeroconf("neighbour", [{"type": "_http._tcp", "name": "Panel", "port": 80}])
            prog = Program(pc, home=self.home)
            state = prog.scan_until(lambda s: prog.device(cam.ip, s) and prog.device(neighbour.ip, s))
            device = prog.device(cam.ip, state)
            self.assertIsNotNone(device, state["devices"])
            self.assertEqual(device["otherSubnet"], {"iface": "eth0", "free": "192.168.0.201"})
            self.assertNotIn("otherSubnet", prog.device(SITE_ROUTER, state))

            shown = page_shows(pc, prog, cam.ip)
            self.assertIsNone(shown["since"], "a first visit")
            self.assertEqual(shown["tags"][cam.ip], ["Other subnet"])
            self.assertEqual(shown["commands"], [
                "sudo ip addr add 192.168.0.201/24 dev eth0", "sudo ip addr del 192.168.0.201/24 dev eth0",
                'netsh interface ipv4 add address "eth0" 192.168.0.201 255.255.255.0',
                'netsh interface ipv4 delete address "eth0" 192.168.0.201'])
            # The command works: without it pc cannot reach the camera's web port, with it it can.
            # The check says so each time: first that the camera was heard from another subnet,
            # then that it answers on this one.
            cam.listen_tcp(80)
            with self.assertRaises(OSError):
                pc.connect(cam.ip, 80, timeout=2)
            # It answers on the link (the scan asked the link for its address, so the neighbour table
            # holds its MAC), but no port can be reached from this subnet.
            findings, ports = check(prog, cam.ip)
            self.assertEqual(findings, [("ok", f"The device is answering at {cam.ip}."),
                                        ("warn", "It was heard on this computer's cable, on eth0, but from another subnet.")])
            self.assertEqual(ports, [(80, "no answer"), (443, "no answer"), (554, "no answer"), (5960, "no answer")])
            status, _, body = prog.post(f"/api/check?ip={cam.ip}")
            self.assertIn("the commands under Other subnet on the device's page", json.loads(body)["findings"][1]["fix"])
            pc.run(shown["commands"][0].split()[1:], check=True)  # as root, without sudo
            pc.connect(cam.ip, 80, timeout=5).close()
            findings, ports = check(prog, cam.ip)
            self.assertEqual(findings, [("ok", f"The device is answering at {cam.ip}."),
                                        ("ok", "It is on the same subnet as this computer (eth0).")])
            self.assertEqual(ports[0], (80, "open"))

            # This computer's own address, and the network and broadcast addresses of its subnets,
            # which no device holds: nothing is probed there.
            self.assertEqual(check(prog, f"{SITE_NET}.2")[0],
                             [("ok", f"{SITE_NET}.2 is this computer's own address, on eth0.")])
            for ip, which, subnet in ((f"{SITE_NET}.255", "broadcast", f"eth0 ({SITE_NET}.2/24)"),
                                      ("192.168.0.0", "network", "eth0 (192.168.0.201/24)"),
                                      ("10.99.0.255", "broadcast", "side0 (10.99.0.2/24)")):
                with self.subTest(ip=ip):
                    self.assertEqual(check(prog, ip), (
                        [("bad", f"{ip} is the {which} address of the subnet of {subnet}, not a device's address.")], []))


if __name__ == "__main__":
    unittest.main()
