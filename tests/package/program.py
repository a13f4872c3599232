"""An installed program, started as a user would have it run, and its page
address: the start-up line read from standard output, then hello and quit
over loopback."""

import http.client
import os
import re
import signal
import subprocess
import threading

PAGE = r"http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32})"
STARTUP = re.compile(rf"^Tarrowin Quillmap (\S+) running at ({PAGE})\r?$")


class Page:
    """A running copy's page address (as the start-up line and the instance file give it)."""

    def __init__(self, url):
        m = re.fullmatch(PAGE, url)
        if not m:
            raise AssertionError(f"not a page address: {url!r}")
        self.url, self.port, self.token = url, int(m.group(1)), m.group(2)

    def request(self, method, path, token=False):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        try:
            conn.request(method, path, headers={"X-Token": self.token} if token else {})
            res = conn.getresponse()
            return res.status, res.read()
        finally:
            conn.close()

    def hello(self):
        return self.request("GET", "/hello")

    def quit(self):
        return self.request("POST", "/api/quit", token=True)


class Program:
    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.version = self.page = None

    def read_startup_line(self, timeout=30):
        """Reads the start-up line; fails when it does not come in time or has another form."""
        out = {}
        reader = threading.Thread(target=lambda: out.setdefault("line", self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        line = out.get("line", "")
        m = STARTUP.match(line.rstrip("\n"))
        if not m:
            raise AssertionError(f"unexpected start-up line: {line!r}")
        self.version, self.page = m.group(1), Page(m.group(2))

    def wait(self, timeout=30):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc.stdout.close()
