"""A stand-in NMOS node for lab hosts (run with /usr/bin/python3): the Node
API of IS-04 over plain HTTP, static JSON from a spec, served by the kit's
peer server. Its mDNS announcement is avahi's (lab.Host.avahi).

    nmos_node.py --port 8080 --spec '{"version": "v1.3", "self": {...}, "devices": [...], "senders": [...]}' \
        [--slash-redirect] [--log FILE]

It answers /x-nmos/node/VERSION/self, /devices/ and /senders/. With
--slash-redirect the lists' paths without their trailing slash get a 301 to
the path with it, as IS-04 lets servers answer; without it both spellings
serve the list. Any other path gets 404. --log notes the path of every
request, one a line.
"""

import argparse
import json

from peerserver import answer_head, read_head, request_line, serve


def answer(status, headers, body=b""):
    return answer_head(status, headers, len(body)) + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--spec", required=True)
    ap.add_argument("--slash-redirect", action="store_true")
    ap.add_argument("--log")
    args = ap.parse_args()
    spec = json.loads(args.spec)
    base = f"/x-nmos/node/{spec['version']}/"
    files = {base + "self": spec["self"], base + "devices/": spec["devices"], base + "senders/": spec["senders"]}

    def handle(conn):
        head = read_head(conn)
        if head is None:
            return
        parts = request_line(head).split(" ")
        path = parts[1] if len(parts) >= 3 else "/"
        if args.log:
            with open(args.log, "a") as f:
                f.write(path + "\n")
        if path + "/" in files and args.slash_redirect:
            conn.sendall(answer(301, {"Location": path + "/"}))
        elif path in files or path + "/" in files:
            body = json.dumps(files.get(path, files.get(path + "/"))).encode("utf-8")
            conn.sendall(answer(200, {"Content-Type": "application/json"}, body))
        else:
            conn.sendall(answer(404, {}, b"not found"))

    serve(args.port, handle)


if __name__ == "__main__":
    main()
