"""The maker's update feed, as a lab host serves it (run with /usr/bin/python3).

    feedserver.py --port 443 --cert cert.pem --key key.pem --answers answers.json --log requests.txt

HTTPS only. What a path answers is read from the answers file at every request, so
a test can change it between two checks without restarting the server:

    {"/apps/quillmap/latest.json": {"status": 200, "headers": {...}, "body": "...",
                                    "delay": 0, "stall": 0}}

"delay" holds the whole answer back that many seconds; "stall" sends the header
and then waits that long before the body. Paths not in the file get 404. Each
request's target (path and query) is appended to the log, one a line.
"""

import argparse
import json
import time

from peerserver import answer_head, read_head, request_line, serve, tls_context

NOT_FOUND = {"status": 404, "body": "<html><body><h1>Not Found</h1></body></html>",
             "headers": {"Content-Type": "text/html"}}


def read_target(conn):
    head = read_head(conn)
    if head is None:
        return None
    parts = request_line(head).split(" ")
    return parts[1] if len(parts) == 3 else None


def serve_one(conn, args):
    target = read_target(conn)
    if target is None:
        return
    with open(args.log, "a") as f:
        f.write(target + "\n")
    with open(args.answers) as f:
        answer = json.load(f).get(target.split("?", 1)[0], NOT_FOUND)
    time.sleep(answer.get("delay", 0))
    body = answer.get("body", "").encode("utf-8")
    conn.sendall(answer_head(answer.get("status", 200), answer.get("headers", {}), len(body)))
    time.sleep(answer.get("stall", 0))
    conn.sendall(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--answers", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    serve(args.port, lambda conn: serve_one(conn, args), tls_context(args.cert, args.key))


if __name__ == "__main__":
    main()
