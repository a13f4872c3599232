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
import json
import socket
import ssl
import struct
import threading
import time

REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 401: "Unauthorized", 404: "Not Found"}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece or len(data) > 65536:
            return None
        data += piece
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def answer(status, headers, body):
    body = body.encode("utf-8")
    head = f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\n"
    for k, v in headers.items():
        head += f"{k}: {v}\r\n"
    head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    return head.encode("utf-8") + body


def serve_one(conn, args, pages, tls):
    try:
        if args.mode == "garbage":
            conn.sendall(b"\x00\x01garbage that is not a handshake\r\n" * 4)
            return
        if tls:
            conn = tls.wrap_socket(conn, server_side=True)
        line = read_request(conn)
        if line is None:
            return
        if args.mode == "silent":
            time.sleep(3600)
        elif args.mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif args.mode == "endless":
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
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pages", default="{}")
    ap.add_argument("--mode", default="pages", choices=["pages", "silent", "reset", "endless", "garbage"])
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    pages = json.loads(args.pages)
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", args.port))
    srv.listen(256)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve_one, args=(conn, args, pages, tls), daemon=True).start()


if __name__ == "__main__":
    main()
