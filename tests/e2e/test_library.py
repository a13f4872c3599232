"""The manuals library end to end: uploads and links sent by curl as real
multipart forms, notes, removal, the manual route's headers, ranges and
conditional requests, a restart, a client that leaves mid-upload, a program
killed mid-upload, the order in which an upload reaches the disk, a full
disk, and records that cannot be read or handed out, each with the real
program in a network namespace of its own."""

import json
import os
import select
import shutil
import socket
import tempfile
import time
import unittest

from labkit.lab import Lab, Program, program_path, skip_unless_root
from labkit.library import curl, post_note, upload

MiB = 1024 * 1024
SCOPE_MSG = "choose whether this is for the model or this one device"
LINK_MSG = "the link must start with http:// or https://"
# Root, which the tests run as, may read any file: the program runs as
# nobody where permissions must count.
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def start_upload(prog, megabytes):
    """Sends the head of a 10 MiB upload of cut.pdf and `megabytes` MiB of
    its file, then nothing more; returns the open socket."""
    boundary = "B0undary"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"scope\"\r\n\r\nmodel\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"maker\"\r\n\r\nAcme\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.pdf\"\r\n\r\n").encode()
    s = prog.host.connect("127.0.0.1", prog.port)
    s.sendall((f"POST /api/manuals HTTP/1.1\r\nHost: 127.0.0.1:{prog.port}\r\nX-Token: {prog.token}\r\n"
               f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {10 * MiB}\r\n\r\n")
              .encode() + head + b"x" * (megabytes * MiB))
    return s


def send_until_answered(sock, head, most):
    """Sends head, then zeros until an answer can be read (at most `most`
    bytes of them); returns (the bytes sent, the answer up to the end of the
    connection)."""
    sock.sendall(head)
    sock.setblocking(False)
    zeros = bytes(256 * 1024)
    sent = len(head)
    while sent < most:
        readable, writable, _ = select.select([sock], [sock], [], 10)
        if readable:
            break
        if not writable:
            raise AssertionError(f"neither an answer nor room to send after {sent} bytes")
        try:
            sent += sock.send(zeros)
        except BlockingIOError:
            pass
    sock.settimeout(10)
    answer = b""
    while piece := sock.recv(65536):
        answer += piece
    return sent, answer


class LibraryCase(unittest.TestCase):
    """A lab host with the program and a folder for files to send."""

    def start(self, **kw):
        prog = Program(self.pc, **kw)
        self.addCleanup(prog.stop)
        return prog

    def setUp(self):
        self.lab = Lab()
        self.addCleanup(self.lab.close)
        self.pc = self.lab.host("pc")
        self.files = tempfile.mkdtemp(prefix="qm-files-")
        self.addCleanup(shutil.rmtree, self.files, True)

    def home(self):
        """A home folder for programs to share, and its data folder's path."""
        home = tempfile.mkdtemp(prefix="qm-home-")
        self.addCleanup(shutil.rmtree, home, True)
        return home, os.path.join(home, ".config", "Tarrowin Quillmap")

    def file(self, name, content=b"", size=None):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            if size is None:
                f.write(content)
            else:
                f.truncate(size)  # sparse: nothing is held in memory
        return path

    def library(self, prog):
        status, _, body = prog.get("/api/library")
        self.assertEqual(status, 200)
        return json.loads(body)

    def stored(self, prog):
        return sorted(os.listdir(os.path.join(prog.data_dir, "manuals")))


@skip_unless_root
class Forms(LibraryCase):

    def test_forms_from_curl(self):
        prog = self.start()
        pdf = self.file("Manual.PDF", b"%PDF-1.7 manual")
        long_title = self.file("title.txt", b"  " + b"t" * 5000)
        cases = [
            ("file before scope", [f"file=@{pdf}", "scope=model", "maker=Acme"], 400, SCOPE_MSG),
            ("empty file input", ["scope=model", "maker=Acme", "file=@/dev/null;filename="], 400, LINK_MSG),
            ("a link", ["scope=device", "device=aa:bb:cc:dd:ee:ff", "label=Cam (10.0.0.5)",
                        "url= HTTPS://Docs.Example:8443/a/../m.pdf "], 200,
             {"scope": "device", "device": "aa:bb:cc:dd:ee:ff", "label": "Cam (10.0.0.5)",
              "url": "https://docs.example:8443/a/../m.pdf", "title": "docs.example:8443"}),
            ("url and file together", ["scope=model", "maker= Acme ", "model=X1", "url=https://a.example/x.pdf",
                                       f"file=@{pdf}"], 200,
             {"scope": "model", "maker": "Acme", "model": "X1", "orig": "Manual.PDF", "title": "Manual", "size": 15}),
            ("a field over 4,096 bytes", ["scope=model", "maker=Acme", f"title=<{long_title}",
                                          "url=https://a.example/"], 200, {"title": "t" * 4094}),
        ]
        for why, fields, status, want in cases:
            with self.subTest(why):
                got_status, answer = upload(prog, *fields)
                self.assertEqual(got_status, status, answer)
                if status != 200:
                    self.assertEqual(answer, want + "\n")
                    continue
                manual = json.loads(answer)
                self.assertLessEqual(want.items(), manual.items())
                self.assertNotIn("url" if "orig" in want else "file", manual)
        manuals = self.library(prog)["library"]["manuals"]
        self.assertEqual(len(manuals), 3)
        file_manual = manuals[1]
        self.assertEqual(self.stored(prog), [file_manual["file"]])
        self.assertEqual(file_manual["file"], file_manual["id"] + ".pdf")
        with open(os.path.join(prog.data_dir, "manuals", file_manual["file"]), "rb") as f:
            self.assertEqual(f.read(), b"%PDF-1.7 manual")

    def test_over_200_mib(self):
        prog = self.start()
        # 250 MB is more than the whole body may hold (201 MiB).
        for why, size in [("200 MiB and one byte", 200 * MiB + 1), ("250 MB", 250_000_000)]:
            with self.subTest(why):
                big = self.file("big.bin", size=size)
                status, answer = upload(prog, "scope=model", "maker=Acme", f"file=@{big}")
                self.assertEqual((status, answer), (400, "that file is over 200 MB\n"))
                self.assertEqual(self.stored(prog), [])
        self.assertIsNone(self.library(prog)["library"]["manuals"])

    def test_a_body_that_declares_10_gb(self):
        """A body declaring 10 GB is read until its file passes 200 MiB, or
        until the body passes its limit of 201 MiB before any file begins, and
        then answered on a connection that closes."""
        prog = self.start()
        boundary = "B0undary"

        def part(name, filename=None):
            names = f'name="{name}"' + (f'; filename="{filename}"' if filename else "")
            return f"--{boundary}\r\nContent-Disposition: form-data; {names}\r\n\r\n"

        fields = part("scope") + "model\r\n" + part("maker") + "Acme\r\n"
        cases = [
            ("a file over 200 MiB", fields + part("file", "huge.pdf"), "that file is over 200 MB", 200 * MiB),
            ("a field that passes the body's limit", fields + part("title"), "upload interrupted", 201 * MiB),
        ]
        for why, form, answer, answered_at in cases:
            with self.subTest(why):
                s = prog.host.connect("127.0.0.1", prog.port)
                self.addCleanup(s.close)
                head = (f"POST /api/manuals HTTP/1.1\r\nHost: 127.0.0.1:{prog.port}\r\nX-Token: {prog.token}\r\n"
                        f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {10 ** 10}\r\n\r\n"
                        + form).encode()
                sent, got = send_until_answered(s, head, answered_at + 64 * MiB)
                # What the socket buffers on the way hold comes on top.
                self.assertGreater(sent, answered_at)
                self.assertLess(sent, answered_at + 16 * MiB)
                self.assertTrue(got.startswith(b"HTTP/1.1 400 Bad Request\r\n"), got[:200])
                self.assertIn(b"\r\nConnection: close\r\n", got)
                self.assertTrue(got.endswith(f"\r\n\r\n{answer}\n".encode()), got)
                self.assertEqual(self.stored(prog), [])
        self.assertIsNone(self.library(prog)["library"]["manuals"])

    def test_notes_removal_and_folder(self):
        prog = self.start()
        long_tail = self.file("note.json", b'{"key":"aa:bb","text":" rack 3 "}' + b"!" * MiB)
        cases = [
            ("case-blind names", ["--data-binary", '{"Key":"10.0.0.5","TEXT":"first"}'], 200, '{"ok":true}\n'),
            ("anything after the first 64 KiB", ["--data-binary", f"@{long_tail}"], 200, '{"ok":true}\n'),
            ("not an object of texts", ["--data-binary", '{"Key":7}'], 400, "bad note\n"),
            ("no key", ["--data-binary", '{"text":"x"}'], 400, "missing device\n"),
        ]
        for why, args, status, answer in cases:
            with self.subTest(why):
                got = curl(prog, "/api/notes", *args)
                self.assertEqual((got[0], got[2].decode()), (status, answer))
        self.assertEqual(self.library(prog)["library"]["notes"], {"10.0.0.5": "first", "aa:bb": "rack 3"})

        _, answer = upload(prog, "scope=model", "maker=Acme", f"file=@{self.file('a.txt', b'x')}")
        manual_id = json.loads(answer)["id"]
        self.assertEqual(prog.post(f"/api/manuals/delete?id={manual_id}")[0], 200)
        status, _, body = prog.post(f"/api/manuals/delete?id={manual_id}")
        self.assertEqual((status, body), (404, b"not found\n"))
        self.assertEqual(self.stored(prog), [])
        listing = self.library(prog)
        self.assertIsNone(listing["library"]["manuals"])
        with open(os.path.join(prog.data_dir, "library.json")) as f:
            self.assertIn('"manuals": [],', f.read())

        self.assertEqual(prog.post("/api/open-folder")[2], b'{"ok":true}\n')
        self.assertIn(listing["folder"], prog.opener.wait_opened(listing["folder"]))
        self.assertEqual(listing["folder"], os.path.join(prog.data_dir, "manuals"))

    def test_a_client_that_leaves_mid_upload(self):
        prog = self.start()
        s = start_upload(prog, 3)
        deadline = time.monotonic() + 10
        while not self.stored(prog) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(self.stored(prog)), 1, "the file streams to disk as it arrives")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()  # a reset, as when the browser tab goes
        deadline = time.monotonic() + 10
        while self.stored(prog) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.stored(prog), [])
        self.assertIsNone(self.library(prog)["library"]["manuals"])
        self.assertFalse(os.path.exists(os.path.join(prog.data_dir, "library.json")))


@skip_unless_root
class ManualRoute(LibraryCase):

    def setUp(self):
        super().setUp()
        self.prog = self.start()
        self.content = bytes(range(256)) * 40  # 10,240 bytes
        self.pdf = self.add(f"file=@{self.file('Guide v2.pdf', self.content)}")
        self.html = self.add(f"file=@{self.file('page.html', b'<script>alert(1)</script>')}")
        self.link = self.add("url=https://a.example/guide.pdf")

    def add(self, what):
        status, answer = upload(self.prog, "scope=model", "maker=Acme", what)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)

    def manual(self, manual_id, *args, token=None):
        return curl(self.prog, f"/manual/{manual_id}?t={token or self.prog.token}", *args)

    def test_headers(self):
        cases = [
            (self.pdf, "application/pdf", 'inline; filename="Guide v2.pdf"', self.content),
            (self.html, "application/octet-stream", 'attachment; filename="page.html"', b"<script>alert(1)</script>"),
        ]
        for m, content_type, disposition, content in cases:
            with self.subTest(m["orig"]):
                status, h, body = self.manual(m["id"])
                self.assertEqual(status, 200)
                self.assertEqual(body, content)
                self.assertEqual(h["content-type"], content_type)
                self.assertEqual(h["content-disposition"], disposition)
                self.assertEqual(h["x-content-type-options"], "nosniff")
                self.assertEqual(h["content-length"], str(len(content)))
                self.assertEqual(h["accept-ranges"], "bytes")
                self.assertTrue(h["last-modified"].endswith(" GMT"))
                self.assertTrue(h["etag"].startswith('"'))
        status, h, _ = self.manual(self.link["id"])
        self.assertEqual((status, h["location"]), (302, "https://a.example/guide.pdf"))

    def test_guard_and_missing_files(self):
        pdf = self.pdf["id"]
        cases = [
            (f"/manual/{pdf}", [], 403, b"forbidden\n"),
            (f"/manual/{pdf}?t={self.prog.token.upper()}", [], 403, b"forbidden\n"),
            (f"/manual/{pdf}?t={self.prog.token}", ["-H", "Host: evil.example:80"], 403, b"forbidden\n"),
            (f"/manual/0000000000000000?t={self.prog.token}", [], 404, b"404 page not found\n"),
        ]
        for path, args, status, body in cases:
            with self.subTest(path=path, args=args):
                got = curl(self.prog, path, *args)
                self.assertEqual((got[0], got[2]), (status, body))
        os.remove(os.path.join(self.prog.data_dir, "manuals", self.pdf["file"]))
        self.assertEqual(self.manual(pdf)[0], 404)

    def test_ranges_and_conditions(self):
        pdf = self.pdf["id"]
        _, h, _ = self.manual(pdf)
        etag, modified, n = h["etag"], h["last-modified"], len(self.content)
        status, h, body = self.manual(pdf, "-r", "100-199")
        self.assertEqual((status, h["content-range"], body), (206, f"bytes 100-199/{n}", self.content[100:200]))
        status, h, body = self.manual(pdf, "-r", "-10,0-9")
        self.assertEqual(status, 206)
        self.assertTrue(h["content-type"].startswith("multipart/byteranges; boundary="))
        self.assertIn(self.content[-10:], body)
        self.assertIn(f"Content-Range: bytes 0-9/{n}".encode(), body)
        cases = [
            ("past the end", ["-r", f"{n}-"], 416, f"bytes */{n}"),
            ("overlapping: the whole file", ["-r", "0-5000,4000-"], 200, None),
            ("same ETag", ["-H", f"If-None-Match: {etag}"], 304, None),
            ("not modified since", ["-H", f"If-Modified-Since: {modified}"], 304, None),
            ("another ETag", ["-H", 'If-None-Match: "other"'], 200, None),
            ("a range of an older copy", ["-r", "0-9", "-H", 'If-Range: "other"'], 200, None),
            ("a range of this copy", ["-r", "0-9", "-H", f"If-Range: {etag}"], 206, None),
        ]
        for why, args, status, content_range in cases:
            with self.subTest(why):
                got_status, h, body = self.manual(pdf, *args)
                self.assertEqual(got_status, status)
                if content_range:
                    self.assertEqual(h["content-range"], content_range)
                if status == 200:
                    self.assertEqual(body, self.content)


@skip_unless_root
class StartUp(LibraryCase):
    """A data folder in a state that the program did not leave it in."""

    def assert_serves_without_a_record(self, prog, save_error):
        self.assertEqual(self.library(prog)["library"], {"manuals": None, "notes": {}})
        self.assertEqual(post_note(prog, b'{"Key":"k","Text":"x"}'), (400, f"{save_error}\n".encode()))
        self.assertEqual(prog.get("/api/state")[0], 200)

    def test_a_record_that_is_a_folder(self):
        home, data = self.home()
        for folder in ("library.json", "instance.json"):
            os.makedirs(os.path.join(data, folder))
        leftover = os.path.join(data, "manuals", "0123456789abcdef.pdf")
        os.makedirs(os.path.dirname(leftover))
        with open(leftover, "wb") as f:
            f.write(b"%PDF")
        prog = self.start(home=home)
        self.assert_serves_without_a_record(prog, "Is a directory")
        self.assertTrue(os.path.exists(leftover), "a record that cannot be read may name it")

    def test_a_record_it_may_not_read(self):
        home, data = self.home()
        os.chmod(home, 0o755)
        os.makedirs(os.path.join(data, "manuals"))
        for name, text in (("library.json", '{"manuals": null, "notes": {"k": "kept"}}'),
                           ("instance.json", '{"URL":"http://127.0.0.1:1/#x"}')):
            with open(os.path.join(data, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(data, name), 0o600)
        # A copy nobody can reach, wherever the build folder lies.
        program = os.path.join(home, "quillmap")
        shutil.copy(program_path(), program)
        prog = self.start(home=home, wrapper=[*AS_NOBODY, "sh", "-c", 'shift; exec "$0" "$@"', program])
        self.assert_serves_without_a_record(prog, "Permission denied")

    def test_records_that_cannot_be_handed_out(self):
        home, data = self.home()
        os.makedirs(data)
        manuals = [{"id": "1111111111111111", "title": "outside", "file": "../../../../etc/passwd", "orig": "passwd"},
                   {"id": "2222222222222222", "title": "neither file nor link"},
                   {"id": "3333333333333333", "title": "a link", "url": "https://a.example/"}]
        with open(os.path.join(data, "library.json"), "w") as f:
            json.dump({"manuals": [{"scope": "model", "maker": "Acme", **m} for m in manuals], "notes": {}}, f)
        prog = self.start(home=home)
        listed = [m["id"] for m in self.library(prog)["library"]["manuals"]]
        self.assertEqual(listed, ["2222222222222222", "3333333333333333"])
        cases = [("1111111111111111", 404, None), ("2222222222222222", 404, None),
                 ("3333333333333333", 302, "https://a.example/")]
        for manual_id, status, location in cases:
            with self.subTest(manual_id):
                got, h, body = curl(prog, f"/manual/{manual_id}?t={prog.token}")
                self.assertEqual(got, status)
                self.assertEqual(h.get("location"), location)
                if status == 404:
                    self.assertEqual(body, b"404 page not found\n")


@skip_unless_root
class Lifetime(LibraryCase):

    def test_a_restart_finds_everything(self):
        home, _ = self.home()
        first = self.start(home=home)
        status, answer = upload(first, "scope=model", "maker=Acme", f"file=@{self.file('a.pdf', b'%PDF')}")
        self.assertEqual(status, 200, answer)
        upload(first, "scope=model", "maker=Acme", "url=https://a.example/")
        post_note(first, b'{"Key":"k","Text":"kept"}')
        before = self.library(first)
        first.stop()
        again = self.start(home=home)
        self.assertEqual(self.library(again), before)
        status, _, body = curl(again, f"/manual/{json.loads(answer)['id']}?t={again.token}")
        self.assertEqual((status, body), (200, b"%PDF"))

    def test_a_restart_removes_what_an_upload_left_behind(self):
        home, data = self.home()
        manuals = os.path.join(data, "manuals")
        os.makedirs(manuals)
        own = ["0123456789ABCDEF.pdf", "0123456789abcdef.pdf.tmp", "My notes.txt"]
        for name in own:
            with open(os.path.join(manuals, name), "wb") as f:
                f.write(b"mine")
        first = self.start(home=home)
        status, answer = upload(first, "scope=model", "maker=Acme", f"file=@{self.file('a.pdf', b'%PDF')}")
        self.assertEqual(status, 200, answer)
        kept = json.loads(answer)["file"]
        s = start_upload(first, 3)
        self.addCleanup(s.close)
        deadline = time.monotonic() + 10
        while len(self.stored(first)) < len(own) + 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        first.stop()  # killed mid-upload, as by a crash or a power cut
        self.assertEqual(len(self.stored(first)), len(own) + 2, "the partial file is left behind")
        again = self.start(home=home)
        self.assertEqual(self.stored(again), sorted(own + [kept]))
        self.assertEqual(len(self.library(again)["library"]["manuals"]), 1)

    def test_an_upload_reaches_the_disk_before_its_record(self):
        calls = os.path.join(self.files, "calls")
        prog = self.start(wrapper=["strace", "-f", "-qq", "-y", "-o", calls,
                                   "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"])
        status, answer = upload(prog, "scope=model", "maker=Acme", f"file=@{self.file('a.pdf', b'%PDF')}")
        self.assertEqual(status, 200, answer)
        manuals = os.path.join(prog.data_dir, "manuals")
        with open(calls) as f:
            lines = f.read().splitlines()

        def first(*parts):
            return next((i for i, line in enumerate(lines) if all(p in line for p in parts)), None)
        saved = first("rename", "library.json.tmp")
        self.assertIsNotNone(saved, lines)
        for what, synced in (("the file", first("sync(", f"<{manuals}/{json.loads(answer)['file']}>")),
                             ("the folder's entry", first("sync(", f"<{manuals}>"))):
            with self.subTest(what):
                self.assertIsNotNone(synced, lines)
                self.assertLess(synced, saved)

    def test_a_full_disk_leaves_the_record_intact(self):
        home, _ = self.home()
        config = os.path.join(home, ".config")
        os.makedirs(config)
        # The data folder lies on a 4 MiB file system of the program's own.
        script = f'mount -t tmpfs -o size=4m tmpfs "{config}" && exec "$@"'
        prog = self.start(home=home, wrapper=["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"])
        data = f"/proc/{prog.pid}/root{prog.data_dir}"  # the program's view of its folder
        self.assertEqual(post_note(prog, b'{"Key":"k","Text":"first"}')[0], 200)
        with open(os.path.join(data, "library.json"), "rb") as f:
            record = f.read()

        status, answer = upload(prog, "scope=model", "maker=Acme", f"file=@{self.file('big.pdf', size=8 * MiB)}")
        self.assertEqual((status, answer), (400, "No space left on device\n"))
        self.assertEqual(os.listdir(os.path.join(data, "manuals")), [])

        filler = os.path.join(data, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
            except OSError:
                pass
        self.assertEqual(post_note(prog, b'{"Key":"k","Text":"second"}'), (400, b"No space left on device\n"))
        with open(os.path.join(data, "library.json"), "rb") as f:
            self.assertEqual(f.read(), record)
        os.remove(filler)
        self.assertEqual(post_note(prog, b'{"Key":"other","Text":"x"}')[0], 200)
        with open(os.path.join(data, "library.json")) as f:
            self.assertEqual(json.load(f)["notes"], {"k": "second", "other": "x"})


if __name__ == "__main__":
    unittest.main()
