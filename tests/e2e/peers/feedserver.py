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
import socket
import ssl
import threading
import time

REASONS = {200: "OK", 302: "Found", 404: "Not Found", 500: "Internal Server Error"}


def read_target(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece or len(data) > 65536:
            return None
        data += piece
    parts = data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
    return parts[1] if len(parts) == 3 else None


def serve_one(raw, args, tls):
    conn = None
    try:
        conn = tls.wrap_socket(raw, server_side=True)
        target = read_target(conn)
        if target is None:
            return
        with open(args.log, "a") as f:
            f.write(target + "\n")
        with open(args.answers) as f:
            answer = json.load(f).get(target.split("?", 1)[0])
        if answer is None:
            answer = {"status": 404, "body": "<html><body><h1>Not Found</h1></body></html>",
                      "headers": {"Content-Type": "text/html"}}
        time.sleep(answer.get("delay", 0))
        body = answer.get("body", "").encode("utf-8")
        status = answer.get("status", 200)
        head = f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\n"
        for k, v in answer.get("headers", {}).items():
            head += f"{k}: {v}\r\n"
        head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
        conn.sendall(head.encode("utf-8"))
        time.sleep(answer.get("stall", 0))
        conn.sendall(body)
    except (OSError, ssl.SSLError):
        pass
    finally:
        (conn or raw).close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--answers", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", args.port))
    srv.listen(64)
    while True:
        raw, _ = srv.accept()
        threading.Thread(target=serve_one, args=(raw, args, tls), daemon=True).start()


if __name__ == "__main__":
    main()
