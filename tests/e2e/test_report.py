"""The handover report end to end: two visits of the real program to one data
folder, with the lab changed in between, and the report of the second printed
to PDF in chromium (tests/browser/report_pdf.mjs) and read back with
pdftotext. On the second visit one device is new, one missing, one moved with
its hardware, and one no longer announces itself (its responder stopped, its
host still answers a knock). A media server (minidlna) tells its serial
number, a simulated ONVIF camera its firmware and serial number; the media
server has notes and a stored manual, the camera a manual on the web; the
user named the site on the first visit."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from labkit.lab import Lab, Program, skip_unless_root, start_peer, stop_peer
from labkit.library import post_note, upload
from labkit.scenes import SITE_NET as NET, join_site, start_minidlna

REPORT_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser", "report_pdf.mjs")
SITE = "Großer Saal Nord"
MEDIA_NAME, MEDIA_SERIAL = "Saal Medienwiedergabeserver", "MS-2026-0042"
CAM_NAME, CAM_FIRMWARE, CAM_SERIAL = "Foyer Ueberwachungskamera", "V5.7.3_build-240101", "SN-0042-XYZ"
NOTE = ("Verstaerkerrackbeschriftung: patch 12 on the stage rack.\n"
        "Login on the label underneath; see https://wiki.example.com/saal-nord/medien for the schedule.")
LINK = "https://manuals.example.com/acme/ipc-1/quick-start.pdf"
# The report's side margins (its @page rule): no text may reach past them.
SIDE_MARGIN = 12 / 25.4 * 72
XHTML = "{http://www.w3.org/1999/xhtml}"


def dante(name):
    return [{"type": "_netaudio-arc._udp", "name": name, "port": 4440}]


def pdf_pages(path):
    """Each page of a PDF as pdftotext -bbox reads it: its width and its words,
    each (text, xMin, xMax), in reading order."""
    out = subprocess.run(["pdftotext", "-bbox", path, "-"], capture_output=True, text=True, check=True).stdout
    return [(float(page.get("width")), [(w.text or "", float(w.get("xMin")), float(w.get("xMax")))
                                        for w in page.iter(XHTML + "word")])
            for page in ET.fromstring(out).iter(XHTML + "page")]


def pdf_lines(path):
    """The PDF's text lines in reading order, trimmed, without empty ones."""
    out = subprocess.run(["pdftotext", path, "-"], capture_output=True, text=True, check=True).stdout
    return [line.strip() for line in out.splitlines() if line.strip()]


def whole_words(pages):
    """Every word of the PDF, without the punctuation that text puts around it."""
    return {text.strip("(),:;") for _, words in pages for text, _, _ in words}


@skip_unless_root
class HandoverReport(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-report-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.work = tempfile.mkdtemp(prefix="qm-report-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_two_visits_printed_on_a4_and_letter(self):
        with Lab() as lab:
            pc = join_site(lab)
            gone = lab.host("gone", f"{NET}.10/24")
            mover = lab.host("mover", f"{NET}.11/24")
            box = lab.host("box", f"{NET}.12/24")
            peers = {h: h.zeroconf(host_name, dante(name)) for h, host_name, name in
                     [(gone, "amp-gone", "Amp gone"), (mover, "amp-mover", "Amp mover"), (box, "stage-box", "Stage box")]}
            media = lab.host("media", f"{NET}.50/24")
            start_minidlna(media, media.ip, MEDIA_NAME, serial=MEDIA_SERIAL)
            cam = lab.host("cam", f"{NET}.60/24")
            start_peer(cam, "wsd_device.py", "--ip", cam.ip, "--camera", "--http-port", "8080", "--name", CAM_NAME,
                       "--mfr", "Acme", "--hardware", "IPC-1", "--info-mfr", "Acme", "--info-model", "IPC-1",
                       "--info-firmware", CAM_FIRMWARE, "--info-serial", CAM_SERIAL)
            cam.wait_joined("239.255.255.250")
            macs = {h: h.mac for h in [gone, mover, box, media, cam]}
            rows = lambda s: {d["ip"]: d for d in s["devices"]}
            with_macs = lambda s, hosts: all((rows(s).get(h.ip) or {}).get("mac") == macs[h] for h in hosts)
            told = lambda s: (rows(s).get(media.ip, {}).get("serial") == MEDIA_SERIAL and
                              rows(s).get(cam.ip, {}).get("firmware") == CAM_FIRMWARE)

            # Visit 1: every device is heard; the user names the site, writes notes and attaches manuals.
            prog = Program(pc, home=self.home)
            first = prog.scan_until(lambda s: with_macs(s, macs) and told(s))
            self.assertTrue(with_macs(first, macs) and told(first), first["devices"])
            status, _, _ = prog.post("/api/site/name?name=" + urllib.parse.quote(SITE))
            self.assertEqual(status, 200)
            note = json.dumps({"key": macs[media], "text": NOTE}).encode()
            self.assertEqual(post_note(prog, note), (200, b'{"ok":true}\n'))
            guide = os.path.join(self.work, "guide.pdf")
            with open(guide, "wb") as f:
                f.write(b"%PDF-1.4 a media server's guide")
            for host, name, fields in ((media, MEDIA_NAME, ["title=Medienserver Handbuch",
                                                              f"file=@{guide};filename=medien-handbuch.pdf"]),
                                       (cam, CAM_NAME, ["title=Camera quick start", f"url={LINK}"])):
                status, answer = upload(prog, "scope=device", f"device={macs[host]}", f"label={name} ({host.ip})", *fields)
                self.assertEqual(status, 200, answer)
            prog.quit_and_wait()

            # Then one amplifier is unplugged, one moves with its hardware, the stage box's responder
            # stops while its host stays up, and a new amplifier comes.
            stop_peer(peers[gone])
            gone.run(["ip", "link", "set", "eth0", "down"], check=True)
            stop_peer(peers[mover])
            was = mover.ip
            mover.run(["ip", "addr", "flush", "dev", "eth0"], check=True)
            mover.run(["ip", "addr", "add", f"{NET}.21/24", "dev", "eth0"], check=True)
            mover.addrs = [f"{NET}.21/24"]
            mover.zeroconf("amp-mover", dante("Amp mover"))
            stop_peer(peers[box])
            new = lab.host("new", f"{NET}.13/24")
            new.zeroconf("amp-new", dante("Amp new"))
            macs[new] = new.mac
            pc.run(["ip", "neigh", "flush", "dev", "eth0"], check=True)

            # Visit 2: a scan, then a deep scan, whose knock finds the stage box.
            prog = Program(pc, home=self.home)
            second = prog.scan_until(lambda s: with_macs(s, [mover, media, cam, new]) and told(s))
            self.assertTrue(with_macs(second, [mover, media, cam, new]) and told(second), second["devices"])
            status, _, _ = prog.post("/api/scan?deep=1")
            self.assertEqual(status, 200)
            finished = second["scan"]["finished"]
            second = prog.wait_for(lambda s: not s["scan"]["running"] and s["scan"].get("finished") != finished,
                                   timeout=90)
            site = second["site"]
            self.assertEqual((site["name"], site["given"]), (SITE, SITE))
            self.assertEqual([m["ip"] for m in site["missing"]], [gone.ip])
            self.assertEqual(site["unchecked"], [])
            changes = sorted((d["ip"], d["change"], d.get("was")) for d in second["devices"] if "change" in d)
            self.assertEqual(changes, [(new.ip, "new", None), (mover.ip, "moved", was)])
            self.assertEqual([(d["ip"], d["name"]) for d in second["devices"] if "remembered" in d], [(box.ip, "Stage box")])
            found = sum("heard" in d for d in second["devices"])
            unsure = len(second["devices"]) - found
            self.assertGreaterEqual(unsure, 1, "the router, which only the neighbour table lists")

            status, _, body = prog.get(f"/report?t={prog.token}", token=False)
            self.assertEqual(status, 200)
            html = body.decode()
            for secret in (prog.token, prog.data_dir, "/manual/", "medien-handbuch"):
                self.assertNotIn(secret, html)

            run = pc.run([shutil.which("node"), REPORT_SCRIPT, f"http://127.0.0.1:{prog.port}", prog.token, self.work],
                         timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            files = json.loads(run.stdout.strip().splitlines()[-1])
            prog.quit_and_wait()

            tokens = [*(d["ip"] for d in second["devices"]), *(d["mac"] for d in second["devices"] if d.get("mac")),
                      gone.ip, macs[gone], was, MEDIA_SERIAL, CAM_FIRMWARE, CAM_SERIAL,
                      "Medienwiedergabeserver", "Ueberwachungskamera", "Verstaerkerrackbeschriftung"]
            for paper, path in files.items():
                with self.subTest(paper=paper):
                    self.assert_printed(path, tokens)
            lines = pdf_lines(files["A4"])
            text = " ".join(lines)
            print("report, A4:\n" + "\n".join(lines))

            # What changed, before the device table: exactly what this visit found.
            start = next(i for i, line in enumerate(lines) if line.startswith("What changed since "))
            self.assertRegex(lines[start], r"^What changed since \d{4}-\d\d-\d\d \d\d:\d\d$")
            self.assertEqual(lines[start + 1:lines.index("Devices")], [
                "New", f"Amp new {new.ip}", "Missing", f"Amp gone {gone.ip}", "Moved", f"Amp mover {mover.ip}, was at {was}",
                "No longer announcing", f"Stage box {box.ip}"])
            self.assertIn(f"{found} devices found on this visit · {unsure} not confirmed", lines)
            self.assertEqual(text.count("Not confirmed"), unsure + 1, "each row not confirmed, and the note on them")
            missing = lines.index("Missing devices")
            self.assertEqual(lines[missing + 1], "Known here from earlier visits, not heard on this one.")
            self.assertIn("Amp gone", lines[missing + 2:lines.index("No longer announcing", missing)])
            self.assertRegex(text, rf"Stage box {re.escape(box.ip)}: last announced by Bonjour on \d{{4}}-\d\d-\d\d \d\d:\d\d")
            for absent in ("Every device of the last visit answered", "Not checked", "first visit"):
                self.assertNotIn(absent, text)
            # Notes in full, and the manuals: the link as a link, the stored file by its title.
            self.assertIn("Notes " + " ".join(NOTE.split()), text)
            self.assertIn(f"Camera quick start ({CAM_NAME} ({cam.ip})): {LINK}", text)
            self.assertIn(f"Medienserver Handbuch ({MEDIA_NAME} ({media.ip})): a file kept with Tarrowin Quillmap on "
                          "this computer", text)
            with open(files["A4"], "rb") as f:
                self.assertIn(f"/URI ({LINK})".encode(), f.read())

    def assert_printed(self, path, tokens):
        """The report heads with the site's name; every token is whole on one line; the device table
        has both its last columns; no text reaches past the right margin."""
        pages = pdf_pages(path)
        first = [text for text, _, _ in pages[0][1][:len(SITE.split())]]
        self.assertEqual(" ".join(first), SITE)
        words = whole_words(pages)
        for token in tokens:
            self.assertIn(token, words, "broken or cut off")
        for head in ("Serial", "number", "Firmware"):
            self.assertIn(head, words)
        for width, page_words in pages:
            right = max(x_max for _, _, x_max in page_words)
            self.assertLessEqual(right, width - SIDE_MARGIN + 0.5, f"{len(pages)} pages")
        print(f"{os.path.basename(path)}: {len(pages)} pages, the rightmost text "
              f"{min(width - SIDE_MARGIN - max(x for _, _, x in w) for width, w in pages):.1f} pt inside the margin")


if __name__ == "__main__":
    unittest.main()
