"""Figures for a 200 MiB manual upload (run as root from the checkout's top, as below).

Sends the same 200 MiB file, inside a lab namespace, once as the page does
(a multipart form to POST /api/manuals, with curl) and once to nginx, which
stores a PUT body on disk (its WebDAV module), and prints the wall times,
the throughput, their ratio, and the program's resident memory before the
upload and at its peak during it. Prints figures only; it never fails on speed.

    sudo env PYTHONPATH=tests /usr/bin/python3 bench/upload_bench.py [path/to/quillmap] [rounds]

nginx comes from Debian's nginx-core package (not part of scripts/setup.sh).
"""

import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

from labkit.lab import Lab, Program

MiB = 1024 * 1024
SIZE = 200 * MiB
NGINX_PORT = 8088


class RssSampler:
    """Samples the program's resident memory every 5 ms."""

    def __init__(self, prog):
        self.prog, self.peak, self.running = prog, 0, True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.running:
            try:
                self.peak = max(self.peak, self.prog.memory_kib()[0])
            except OSError:
                pass
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def curl_seconds(host, *args):
    r = host.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", *args], timeout=600)
    status, seconds = r.stdout.split()
    if not status.startswith("2"):
        raise SystemExit(f"upload failed with {status}: {r.stderr}")
    return float(seconds)


def start_nginx(host, work):
    for d in ("www", "body"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1;
pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {work}/body;
  client_max_body_size 300m;
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    location / {{ root {work}/www; dav_methods PUT; }}
  }}
}}
""")
    p = host.popen(["nginx", "-c", conf, "-p", work])
    host.wait_listening(NGINX_PORT)
    return p


def main():
    if len(sys.argv) > 1:
        os.environ["QUILLMAP_BIN"] = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    if not shutil.which("nginx"):
        raise SystemExit("nginx is missing: apt-get install nginx-core (with /usr/sbin/policy-rc.d denying starts)")
    work = tempfile.mkdtemp(prefix="qm-upload-bench-")
    try:
        big = os.path.join(work, "manual.pdf")
        with open(big, "wb") as f:
            for _ in range(SIZE // MiB):
                f.write(os.urandom(MiB))
        with Lab() as lab:
            pc = lab.host("pc")
            prog = Program(pc, home=os.path.join(work, "home"))
            start_nginx(pc, os.path.join(work, "nginx"))
            ours, theirs, growth = [], [], []
            for _ in range(rounds):
                before = prog.memory_kib()[0]
                sampler = RssSampler(prog)
                ours.append(curl_seconds(pc, "-H", f"X-Token: {prog.token}", "-F", "scope=model", "-F", "maker=Acme",
                                         "-F", f"file=@{big}", f"http://127.0.0.1:{prog.port}/api/manuals"))
                growth.append(sampler.stop() - before)
                listing = json.loads(prog.get("/api/library")[2])
                for m in listing["library"]["manuals"] or []:
                    prog.post(f"/api/manuals/delete?id={m['id']}")
                theirs.append(curl_seconds(pc, "-T", big, f"http://127.0.0.1:{NGINX_PORT}/manual.pdf"))
                os.remove(os.path.join(work, "nginx", "www", "manual.pdf"))
            t_ours, t_theirs = statistics.median(ours), statistics.median(theirs)
            print(f"200 MiB upload, median of {rounds}:")
            print(f"  quillmap form upload: {t_ours:.3f} s ({SIZE / MiB / t_ours:.0f} MiB/s)  runs {ours}")
            print(f"  nginx PUT to disk:    {t_theirs:.3f} s ({SIZE / MiB / t_theirs:.0f} MiB/s)  runs {theirs}")
            print(f"  ratio quillmap/nginx: {t_ours / t_theirs:.2f}")
            print(f"  resident memory growth during the upload: {max(growth)} KiB at most (runs {growth})")
            print(f"  resident memory now / peak since start: {prog.memory_kib()} KiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
