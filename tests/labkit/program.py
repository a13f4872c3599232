"""The real program in a test: started, driven over its page address, ended.

Every suite that runs the program uses this module: the end-to-end tests (in a
lab host, through lab.py), the installed packages (tests/package) and the
Windows build under Wine (tests/windows).

Once it serves, the program prints one line on standard output,

    Tarrowin Quillmap 1.0.0 running at http://127.0.0.1:47615/#<token>

the page address carrying the token (32 lowercase hexadecimal digits) that
every API request sends in X-Token. startup_line.json holds its form, which
the browser tests read too (tests/browser/program.mjs).
"""

import collections
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time


def _startup_patterns():
    """The page address and the whole start-up line (startup_line.json)."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "startup_line.json")) as f:
        form = json.load(f)
    return re.compile(form["page"]), re.compile(f"{form['before']}({form['page']})")


PAGE, STARTUP = _startup_patterns()

Output = collections.namedtuple("Output", "stdout stderr")


def here(fn):
    """Calls fn where this process runs: the program is reachable from here."""
    return fn()


class Page:
    """A copy of the program that serves at a page address (its start-up line's
    or its instance file's), and the requests made to it. `reach` calls a
    function where that address can be reached, such as a lab host's network
    namespace."""

    def __init__(self, url=None, reach=here):
        self.reach = reach
        self.url = self.port = self.token = None
        if url is not None:
            self._serves_at(url)

    def _serves_at(self, url):
        m = PAGE.fullmatch(url)
        if not m:
            raise AssertionError(f"not a page address: {url!r}")
        self.url, self.port, self.token = url, int(m.group(1)), m.group(2)

    def request(self, method, path, headers=None, token=True, host_header=None, body=None, timeout=15):
        """One HTTP exchange; returns (status, headers with lowercase names, body
        bytes). token: True sends the page's own, False none, a text that text.
        A header given as None is left out."""
        fields = {"Host": host_header or f"127.0.0.1:{self.port}"}
        if token:
            fields["X-Token"] = self.token if token is True else token
        fields.update(headers or {})

        def exchange():
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
            try:
                conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
                for name, value in fields.items():
                    if value is not None:
                        conn.putheader(name, value)
                conn.endheaders(body)
                res = conn.getresponse()
                return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
            finally:
                conn.close()

        return self.reach(exchange)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, **kw):
        return self.request("POST", path, **kw)

    def hello(self):
        """The open liveness check: (status, body)."""
        status, _, body = self.get("/hello", token=False)
        return status, body

    def quit(self):
        """Asks the program to end: (status, body)."""
        status, _, body = self.post("/api/quit")
        return status, body

    def state(self):
        status, _, body = self.get("/api/state")
        assert status == 200, (status, body)
        return json.loads(body)

    def device(self, ip, state=None):
        """The listed device at `ip`, or None."""
        state = state or self.state()
        return next((d for d in state["devices"] if d["ip"] == ip), None)

    def wait_for(self, predicate, timeout=20, every=0.2):
        """Polls the state until predicate(state) holds; returns that state."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.state()
            if predicate(s):
                return s
            if time.monotonic() > deadline:
                raise AssertionError(f"state never matched: {json.dumps(s)[:2000]}")
            time.sleep(every)

    def wait_scan_end(self, timeout=30):
        """Waits until the first scan has ended; returns the state."""
        return self.wait_for(lambda s: not s["scan"]["running"] and "finished" in s["scan"], timeout=timeout)

    def wait_idle(self, timeout=120):
        """Waits until no scan runs; returns the state."""
        return self.wait_for(lambda s: not s["scan"]["running"], timeout=timeout, every=0.1)

    def scan_once(self, deep, timeout=120):
        """Runs one scan to its end; returns once the record shows it ended."""
        before = self.wait_idle(timeout)["scan"].get("finished")
        status, _, _ = self.post("/api/scan?deep=1" if deep else "/api/scan")
        assert status == 200
        # "finished" has whole seconds: a scan seen running and then idle has ended too.
        seen_running = False

        def ended(s):
            nonlocal seen_running
            seen_running |= s["scan"]["running"]
            return not s["scan"]["running"] and (seen_running or s["scan"].get("finished") != before)
        self.wait_for(ended, timeout=timeout, every=0.1)

    def scan_until(self, holds, scans=3):
        """Waits for the first scan's end, then scans again while the state of
        the last scan's end misses holds(state), up to `scans` scans in all: a
        scan may miss a responder, which answers a moment late now and then.
        Returns the state of the last scan's end."""
        state = self.wait_scan_end(timeout=40)
        for _ in range(scans - 1):
            if holds(state):
                return state
            finished = state["scan"]["finished"]
            self.post("/api/scan")
            state = self.wait_for(lambda s: not s["scan"]["running"] and s["scan"].get("finished") != finished,
                                  timeout=40)
        return state


class _Collector:
    """Reads a stream to its end on a thread of its own, keeping every line, so
    that the program never blocks on a full pipe."""

    def __init__(self, stream):
        self.lines = []
        self.first_or_end = threading.Event()
        self.thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.thread.start()

    def _pump(self, stream):
        with stream:
            for line in stream:
                self.lines.append(line)
                self.first_or_end.set()
        self.first_or_end.set()

    def text(self, timeout):
        # A process that the program started may hold the pipe after it ends
        # (a browser, Wine's server): what came until then is what it wrote.
        self.thread.join(timeout)
        return "".join(self.lines)


class Program(Page):
    """The program started from `argv` as a process group of its own, at the
    address that its start-up line gives; its standard output and error are
    collected. `popen` starts the process (a lab host's, for example) and
    `reach` calls where its address can be reached."""

    def __init__(self, argv, env=None, popen=subprocess.Popen, reach=here, wait_line=True):
        super().__init__(reach=reach)
        self.version = None
        self.proc = popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          encoding="utf-8", errors="replace", start_new_session=True)
        self._stdout = _Collector(self.proc.stdout)
        self._stderr = _Collector(self.proc.stderr)
        if wait_line:
            self.read_startup_line()

    def read_startup_line(self, timeout=30):
        """Reads the start-up line; fails when it does not come in time or has
        another form. Returns the line."""
        self._stdout.first_or_end.wait(timeout)
        line = self._stdout.lines[0] if self._stdout.lines else ""
        m = STARTUP.fullmatch(line.removesuffix("\n")) if line.endswith("\n") else None
        if not m:
            raise AssertionError(f"unexpected start-up line: {line!r}; standard error: {self._stderr.text(1)!r}")
        self.version = m.group(1)
        self._serves_at(m.group(2))
        return line

    def output(self, timeout=5):
        """Everything the program wrote to standard output and error, read
        until both end (for at most `timeout` seconds)."""
        return Output(self._stdout.text(timeout), self._stderr.text(timeout))

    def wait_exit(self, timeout):
        """The exit status once the program ends within `timeout` seconds, else None."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def quit_and_wait(self, timeout=5):
        """Asks the program to end; fails unless it ends with status 0 within
        `timeout` seconds."""
        status, _ = self.quit()
        assert status == 200
        assert self.wait_exit(timeout) == 0

    def stop(self):
        """Kills the program's process group unless it has ended."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


class Opener:
    """A stand-in for the desktop's `xdg-open` in `folder` (a fresh one when
    none is given), to put first on the program's PATH: it notes every address
    it is asked to open, then runs the shell lines `extra`."""

    def __init__(self, folder=None, extra=""):
        self.dir = folder or tempfile.mkdtemp(prefix="qm-opener-")
        os.makedirs(self.dir, exist_ok=True)
        self.log = os.path.join(self.dir, "opened.txt")
        script = os.path.join(self.dir, "xdg-open")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.log}"\n{extra}\n')
        os.chmod(script, 0o755)

    def opened(self):
        """The addresses opened so far, in order."""
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_opened(self, url, timeout=20, times=1):
        """Waits until `url` has been opened `times` times; returns every address opened."""
        deadline = time.monotonic() + timeout
        while self.opened().count(url) < times and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.opened()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)
