"""The manuals library when the program is killed (SIGKILL) in the middle of
its work: while "library.json" is being saved, and while an upload streams
to disk. The record on disk stays whole, every change that was answered is
in it, and a restart lists nothing that was written only in part. (A full
disk during an upload: tests/e2e/test_library.py.)"""

import json
import os
import shutil
import signal
import tempfile
import threading
import time
import unittest

from labkit.lab import Lab, Program, skip_unless_root

KILLS = 5
NOTE = "n" * 20000  # the longest note kept: a record of 100 of them takes a while to save


class NoteWriter:
    """Saves notes one after another from a thread, noting every key whose
    save was answered with 200 and the key of the request under way."""

    def __init__(self, prog, prefix):
        self.prog, self.prefix = prog, prefix
        self.answered, self.pending, self.running = set(), None, True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        i = 0
        while self.running:
            key = f"{self.prefix}-{i}"
            self.pending = key
            body = json.dumps({"Key": key, "Text": NOTE}).encode()
            try:
                status, _, _ = self.prog.post("/api/notes", body=body, headers={"Content-Length": str(len(body))})
            except OSError:
                return  # the program is gone
            if status == 200:
                self.answered.add(key)
            i += 1

    def stop(self):
        self.running = False
        self.thread.join(30)


def mtime_ns(path):
    """The file's modification time; 0 when there is no such file."""
    try:
        return os.stat(path).st_mtime_ns
    except FileNotFoundError:
        return 0


def wait_for_write(path, after, timeout):
    """Waits until `path` exists with a modification time past `after` (a
    file left behind by an earlier kill does not count); False when it never
    did. Polls often: a save is under way for milliseconds."""
    deadline = time.monotonic() + timeout
    while mtime_ns(path) <= after:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


@skip_unless_root
class Kill(unittest.TestCase):

    def setUp(self):
        self.lab = Lab()
        self.addCleanup(self.lab.close)
        self.pc = self.lab.host("pc")
        self.home = tempfile.mkdtemp(prefix="qm-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def start(self):
        prog = Program(self.pc, home=self.home)
        self.addCleanup(prog.stop)
        return prog

    def kill(self, prog):
        os.kill(prog.pid, signal.SIGKILL)
        prog.wait_exit(10)

    def saved_notes(self, prog):
        """The notes in "library.json", which must be whole JSON; none before
        the first save."""
        try:
            with open(os.path.join(prog.data_dir, "library.json")) as f:
                return json.load(f)["notes"]
        except FileNotFoundError:
            return {}

    def listed(self, prog):
        status, _, body = prog.get("/api/library")
        self.assertEqual(status, 200)
        return json.loads(body)["library"]

    def test_a_kill_during_a_save_leaves_a_whole_record(self):
        answered = set()
        for round_ in range(KILLS):
            prog = self.start()
            tmp = os.path.join(prog.data_dir, "library.json.tmp")
            left = mtime_ns(tmp)  # by the kill before: the next save writes it afresh
            writer = NoteWriter(prog, f"r{round_}")
            # Kill as soon as the next version of the record is being written.
            time.sleep(0.3)
            caught = wait_for_write(tmp, left, 20)
            self.kill(prog)
            writer.stop()
            self.assertTrue(caught, "no save was seen under way")
            answered |= writer.answered
            notes = self.saved_notes(prog)
            # Every answered save is on disk; at most the one under way is too.
            self.assertLessEqual(answered, set(notes))
            self.assertLessEqual(set(notes) - answered, {writer.pending})
            answered = set(notes)
            print(f"kill {round_ + 1}: {len(notes)} notes saved whole, .tmp left: {os.path.exists(tmp)}")
        prog = self.start()
        self.assertEqual(set(self.listed(prog)["notes"]), answered)
        status, _, _ = prog.post("/api/notes", body=b'{"Key":"after","Text":"x"}', headers={"Content-Length": "26"})
        self.assertEqual(status, 200)
        self.assertEqual(set(self.saved_notes(prog)), answered | {"after"})

    def test_a_kill_during_an_upload_lists_nothing_of_it(self):
        prog = self.start()
        big = os.path.join(self.home, "big.pdf")
        with open(big, "wb") as f:
            f.truncate(100 * 1024 * 1024)
        upload = self.pc.popen(["curl", "-sS", "-o", "/dev/null", "--limit-rate", "20M", "-H", f"X-Token: {prog.token}",
                                "-F", "scope=model", "-F", "maker=Acme", "-F", f"file=@{big}",
                                f"http://127.0.0.1:{prog.port}/api/manuals"])
        manuals = os.path.join(prog.data_dir, "manuals")
        deadline = time.monotonic() + 20
        while not (os.listdir(manuals) and os.path.getsize(os.path.join(manuals, os.listdir(manuals)[0])) > 0):
            self.assertLess(time.monotonic(), deadline, "the upload never reached the disk")
            time.sleep(0.05)
        self.kill(prog)
        upload.wait(10)
        again = self.start()
        self.assertIsNone(self.listed(again)["manuals"])


if __name__ == "__main__":
    unittest.main()
