"""Requests to the manuals library's routes from a lab host: curl for real
multipart forms, and the notes route."""

import os
import tempfile


def curl(prog, path, *args):
    """One request with curl from the program's host, with the token; returns
    (status, headers with lower-case names, body bytes)."""
    with tempfile.TemporaryDirectory() as d:
        body, heads = os.path.join(d, "body"), os.path.join(d, "heads")
        r = prog.host.run(["curl", "-sS", "-o", body, "-D", heads, "-w", "%{http_code}",
                           "-H", f"X-Token: {prog.token}", *args, f"http://127.0.0.1:{prog.port}{path}"],
                          timeout=300)
        if not r.stdout.strip().isdigit():
            raise AssertionError(f"curl failed: {r.stderr}")
        headers = {}
        with open(heads, "rb") as f:
            block = f.read().decode("latin-1").split("\r\n\r\n")
        final = [b for b in block if b.strip()][-1]  # after a 100 Continue
        for line in final.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if not os.path.exists(body):  # curl writes no file for an answer without a body
            return int(r.stdout), headers, b""
        with open(body, "rb") as f:
            return int(r.stdout), headers, f.read()


def post_note(prog, body):
    """POST /api/notes with http.client; returns (status, body bytes)."""
    status, _, answer = prog.post("/api/notes", body=body, headers={"Content-Length": str(len(body))})
    return status, answer


def upload(prog, *fields):
    """POST /api/manuals with curl -F fields; returns (status, answer text)."""
    args = []
    for field in fields:
        args += ["-F", field]
    status, _, body = curl(prog, "/api/manuals", *args)
    return status, body.decode()
