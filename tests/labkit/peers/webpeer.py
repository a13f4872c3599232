"""A stand-in device web server for lab hosts (run with /usr/bin/python3).

    webpeer.py --port 80 --pages '{"/": {"status": 200, "headers": {"Server": "x"}, "body": "<title>T</title>"}}'
    webpeer.py --port 443 --cert cert.pem --key key.pem --pages ...
    webpeer.py --port 80 --mode silent|reset|endless|garbage

Pages map a request path to a status, header fields and a body; other paths
get 404. Every answer closes the connection. The fault modes: "silent" reads
the request and never answers, "reset" answers it with a TCP reset,
"endless" sends a page header and then body bytes until the client gives up,
"garbage" sends bytes that are neither HTTP nor TLS as soon as a client
connects.
"""

import argparse
import functools
import json
import socket
import struct
import time

from peerserver import answer_head, read_head, request_line, serve, tls_context


def answer(status, headers, body):
    body = body.encode("utf-8")
    return answer_head(status, headers, len(body)) + body


def send_garbage(conn):
    conn.sendall(b"\x00\x01garbage that is not a handshake\r\n" * 4)


def serve_one(conn, mode, pages):
    head = read_head(conn)
    if head is None:
        return
    line = request_line(head)
    if mode == "silent":
        time.sleep(3600)
    elif mode == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif mode == "endless":
        conn.sendall(b"HTTP/1.1 200 OK\r\nServer: endless\r\n\r\n<title>Endless</title>")
        while True:
            conn.sendall(b"z" * 16384)
    else:
        path = line.split(" ")[1] if line.count(" ") >= 2 else "/"
        page = pages.get(path)
        if page is None:
            conn.sendall(answer(404, {}, "not found"))
        else:
            conn.sendall(answer(page.get("status", 200), page.get("headers", {}), page.get("body", "")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pages", default="{}")
    ap.add_argument("--mode", default="pages", choices=["pages", "silent", "reset", "endless", "garbage"])
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    if args.mode == "garbage":  # sent before any handshake: the same bytes with TLS or without
        handle, tls = send_garbage, None
    else:
        pages = json.loads(args.pages)
        handle = functools.partial(serve_one, mode=args.mode, pages=pages)
        tls = tls_context(args.cert, args.key) if args.cert else None
    serve(args.port, handle, tls, backlog=256)


if __name__ == "__main__":
    main()
