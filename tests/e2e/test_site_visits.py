"""The site memory over four visits to one data folder, a first day at a venue:
the lab changes between the visits, and the computer's neighbour table is left
as a real laptop leaves it (never flushed), so addresses that a device has left
linger in it. Each visit is a run of the program; the state and the page must
tell exactly what was heard, what moved, what is missing and what no scan of
the visit could check yet.

The lab: an amplifier that gets unplugged and later plugged in again; a Dante
stage box whose responder stops while the host stays up (a lab host refuses
every TCP port, so it still answers a knock), and later starts again; a
printer that moves to another address with its hardware; a camera that moves
to another subnet on the same cable; a lighting node that announces nothing,
found only by a deep scan."""

import json
import re
import shutil
import tempfile
import unittest

from labkit.lab import Lab, Program, skip_unless_root, stop_peer
from labkit.scenes import SITE_NET, SITE_ROUTER, dante, join_site, page_shows, site_file

OTHER_NET = "192.168.7"
SINCE = r"^Since your last visit on [A-Z][a-z]{2} \d{1,2}, \d{4}: "


def printer(name):
    return [{"type": "_ipp._tcp", "name": name, "port": 631, "txt": {"ty": "Lab LaserJet"}}]


def camera(name):
    return [{"type": "_axis-video._tcp", "name": name, "port": 80}]


def by_ip(state):
    return {d["ip"]: d for d in state["devices"]}


def ordered(addrs):
    return sorted(addrs, key=lambda ip: tuple(map(int, ip.split("."))))


def ips(devices):
    return ordered(d["ip"] for d in devices)


def to_millis(t):
    """A time of the state answer cut to the millisecond, as the memory keeps times."""
    whole, fraction, zone = re.fullmatch(r"(.{19})(?:\.(\d+))?(.*)", t).groups()
    fraction = (fraction or "")[:3].rstrip("0")
    return whole + ("." + fraction if fraction else "") + zone


@skip_unless_root
class FourVisits(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-visits-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def deep_scan(self, prog, state):
        finished = state["scan"]["finished"]
        status, _, _ = prog.post("/api/scan?deep=1")
        self.assertEqual(status, 200)
        return prog.wait_for(lambda s: not s["scan"]["running"] and s["scan"].get("finished") != finished, timeout=90)

    def assert_heard(self, state, heard, lingering):
        """Exactly the devices at `heard` were heard on this visit; every other row is an address
        that the neighbour table still lists (`lingering` holds those it may list), not confirmed,
        and no news."""
        rows = by_ip(state)
        self.assertEqual(ips(d for d in rows.values() if "heard" in d), ordered(heard), json.dumps(state["devices"]))
        for ip, d in rows.items():
            if "heard" in d:
                continue
            self.assertIn(ip, lingering)
            self.assertNotIn("change", d, ip)
            self.assertNotIn("remembered", d, ip)

    def test_four_visits(self):
        with Lab() as lab:
            pc = join_site(lab)
            amp = lab.host("amp", f"{SITE_NET}.10/24")
            printer_host = lab.host("printer", f"{SITE_NET}.11/24")
            cam = lab.host("cam", f"{SITE_NET}.12/24")
            box = lab.host("box", f"{SITE_NET}.13/24")
            node = lab.host("node", f"{SITE_NET}.30/24")
            peers = {amp: amp.zeroconf("amp-rack", dante("Amp rack")),
                     printer_host: printer_host.zeroconf("office-printer", printer("Office printer")),
                     cam: cam.zeroconf("lobby-cam", camera("Lobby camera")),
                     box: box.zeroconf("stage-box", dante("Stage box"))}
            first_heard = {}
            announced = [amp, printer_host, cam, box]
            macs = {h: h.mac for h in [*announced, node]}
            with_macs = lambda s, hosts: all((by_ip(s).get(h.ip) or {}).get("mac") == macs[h] for h in hosts)

            # Visit 1, the first: a scan, then a deep scan that also finds the lighting node.
            prog = Program(pc, home=self.home)
            first = prog.scan_until(lambda s: with_macs(s, announced))
            self.assertTrue(with_macs(first, announced), first["devices"])
            first = self.deep_scan(prog, first)
            self.assertEqual(first["site"]["lastVisit"], None)
            self.assertEqual((first["site"]["missing"], first["site"]["unchecked"]), ([], []))
            self.assert_heard(first, [h.ip for h in [*announced, node]], [SITE_ROUTER])
            self.assertEqual(by_ip(first)[node.ip]["via"], ["Port scan"])
            self.assertEqual([d for d in first["devices"] if "change" in d or "lastHeard" in d], [])
            first_heard = {ip: to_millis(d["heard"]) for ip, d in by_ip(first).items() if "heard" in d}
            prog.quit_and_wait()

            # The amplifier is unplugged; the stage box's responder stops, its host stays up; the
            # printer moves with its hardware; the camera moves to another subnet on the cable.
            stop_peer(peers[amp])
            amp.run(["ip", "link", "set", "eth0", "down"], check=True)
            stop_peer(peers[box])
            for host, addr, host_name, services in [
                    (printer_host, f"{SITE_NET}.21/24", "office-printer", printer("Office printer")),
                    (cam, f"{OTHER_NET}.12/24", "lobby-cam", camera("Lobby camera"))]:
                stop_peer(peers[host])
                host.run(["ip", "addr", "flush", "dev", "eth0"], check=True)
                host.run(["ip", "addr", "add", addr, "dev", "eth0"], check=True)
                host.run(["ip", "route", "add", "224.0.0.0/4", "dev", "eth0"], check=True)
                host.addrs = [addr]
                peers[host] = host.zeroconf(host_name, services)
            old = {"amp": f"{SITE_NET}.10", "printer": f"{SITE_NET}.11", "cam": f"{SITE_NET}.12"}
            lingering = {SITE_ROUTER, *old.values(), box.ip, node.ip}

            # Visit 2: a scan. Only the printer and the camera are heard; the rows that the
            # neighbour table still lists are not confirmed, and news of nothing.
            prog = Program(pc, home=self.home)
            second = prog.scan_until(lambda s: with_macs(s, [printer_host, cam]))
            self.assert_heard(second, [printer_host.ip, cam.ip], lingering)
            rows = by_ip(second)
            self.assertEqual(rows[printer_host.ip]["change"], "moved")
            self.assertEqual(rows[printer_host.ip]["was"], old["printer"])
            self.assertEqual((rows[cam.ip]["change"], rows[cam.ip]["was"]), ("moved", old["cam"]), "by the MAC the link told")
            self.assertIn("otherSubnet", rows[cam.ip])
            self.assertEqual(rows[old["printer"]]["mac"], macs[printer_host], "one MAC at two addresses")
            self.assertNotIn("lastHeard", rows[old["printer"]], "the printer was heard elsewhere")
            if old["amp"] in rows:  # its entry may have gone from the table by now
                self.assertEqual(rows[old["amp"]]["lastHeard"], first_heard[amp.ip], "last heard on the first visit")
            self.assertEqual(ips(second["site"]["missing"]), [amp.ip, box.ip], "nothing heard the stage box yet")
            self.assertEqual([m["name"] for m in second["site"]["missing"]], ["Amp rack", "Stage box"])
            self.assertEqual(ips(second["site"]["unchecked"]), [node.ip], "no deep scan on this visit yet")
            unsure = sum("heard" not in d for d in second["devices"])
            shown = page_shows(pc, prog)
            print("visit 2:", json.dumps(shown))
            self.assertRegex(shown["status"], rf"^Found 2 devices · {unsure} not confirmed · last scan ")
            self.assertRegex(shown["since"], SINCE + "0 new · 2 missing · 2 moved · 1 not checked Deep scan$")
            self.assertEqual(shown["deepScan"], [True])
            self.assertEqual(shown["missing"], ["Amp rack Missing", "Stage box Missing", f"{node.ip} Not checked yet"])
            self.assertEqual(shown["tags"][old["printer"]], ["Not confirmed"])
            self.assertEqual(shown["tags"][printer_host.ip], ["Moved"])
            self.assertEqual(shown["tags"][cam.ip], ["Moved", "Other subnet"])

            # A deep scan on the same visit: the stage box answers a knock and is known by what
            # the memory kept of it; the lighting node is checked; the amplifier stays missing.
            second = self.deep_scan(prog, second)
            self.assert_heard(second, [printer_host.ip, cam.ip, box.ip, node.ip], lingering)
            stage = by_ip(second)[box.ip]
            self.assertEqual((stage["name"], stage["nameFrom"], stage["kinds"]), ("Stage box", "site memory", ["Dante"]))
            self.assertEqual(stage["via"], ["Port scan"])
            self.assertEqual(stage["remembered"]["by"], ["Bonjour"])
            self.assertEqual(stage["remembered"]["announced"], first_heard[box.ip])
            self.assertEqual(list(stage)[list(stage).index("seen") + 1:][:3], ["heard", "firstSeen", "remembered"])
            self.assertEqual([d["ip"] for d in second["devices"] if "remembered" in d], [box.ip])
            self.assertEqual((ips(second["site"]["missing"]), second["site"]["unchecked"]), ([amp.ip], []))
            shown = page_shows(pc, prog, opened=box.ip)
            print("visit 2, deep:", json.dumps(shown))
            self.assertRegex(shown["since"], SINCE + "0 new · 1 missing · 2 moved · 1 no longer announcing$")
            self.assertEqual(shown["deepScan"], [])
            self.assertEqual(shown["tags"][box.ip], ["Not announced"])
            dialog = shown["dialog"]
            self.assertEqual((dialog["title"], dialog["from"]), ("Stage box", "Name from the site memory"))
            self.assertRegex(dialog["notes"][0], r"^Not announced on this visit \(it was announced by Bonjour on .+\)$")
            prog.quit_and_wait()

            # Visit 3, nothing changed: a scan hears the printer and the camera where they are now.
            # The stage box, silent again to a scan that knocks on nothing, is missing under the
            # name the memory kept; the lighting node waits for a deep scan.
            prog = Program(pc, home=self.home)
            third = prog.scan_until(lambda s: with_macs(s, [printer_host, cam]))
            self.assert_heard(third, [printer_host.ip, cam.ip], lingering)
            self.assertEqual([d for d in third["devices"] if "change" in d], [])
            self.assertEqual([(m["ip"], m["name"], m["kinds"]) for m in third["site"]["missing"]],
                             [(amp.ip, "Amp rack", ["Dante"]), (box.ip, "Stage box", ["Dante"])])
            self.assertEqual(ips(third["site"]["unchecked"]), [node.ip])
            prog.quit_and_wait()

            # The amplifier is plugged in again and the stage box announces itself again.
            amp.run(["ip", "link", "set", "eth0", "up"], check=True)
            amp.run(["ip", "route", "add", "224.0.0.0/4", "dev", "eth0"], check=False)
            peers[amp] = amp.zeroconf("amp-rack", dante("Amp rack"))
            peers[box] = box.zeroconf("stage-box", dante("Stage box"))

            # Visit 4: nothing is missing; the lighting node is not checked until a deep scan.
            prog = Program(pc, home=self.home)
            fourth = prog.scan_until(lambda s: with_macs(s, [amp, printer_host, cam, box]))
            self.assert_heard(fourth, [amp.ip, printer_host.ip, cam.ip, box.ip], lingering)
            rows = by_ip(fourth)
            self.assertEqual((rows[box.ip]["nameFrom"], rows[box.ip]["via"]), ("Bonjour", ["Bonjour"]))
            self.assertEqual([d for d in fourth["devices"] if "change" in d or "remembered" in d], [])
            self.assertEqual((fourth["site"]["missing"], ips(fourth["site"]["unchecked"])), ([], [node.ip]))
            shown = page_shows(pc, prog)
            print("visit 4:", json.dumps(shown))
            self.assertRegex(shown["since"], SINCE + "0 new · 0 missing · 0 moved · 1 not checked Deep scan$")
            fourth = self.deep_scan(prog, fourth)
            self.assertEqual((fourth["site"]["missing"], fourth["site"]["unchecked"]), ([], []))
            self.assertIn("heard", by_ip(fourth)[node.ip])
            prog.quit_and_wait()

            with open(site_file(self.home)) as f:
                kept = {d["ip"]: d for d in json.load(f)["devices"]}
            self.assertEqual(ordered(kept), ordered(h.ip for h in [*announced, node]), "one record each, where it is now")
            self.assertEqual(kept[node.ip]["via"], ["Port scan"])
            self.assertEqual(kept[box.ip]["announcedBy"], ["Bonjour"])
            self.assertNotIn("announced", kept[node.ip])


if __name__ == "__main__":
    unittest.main()
