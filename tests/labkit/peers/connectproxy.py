"""An HTTP proxy for lab hosts that opens CONNECT tunnels (run with /usr/bin/python3).

    connectproxy.py --port 3128 --map updates.example.com=10.79.0.10 --log connects.txt [--auth user:password]

Host names are looked up in the --map pairs only; any other name, and any request
other than CONNECT, is refused. Each CONNECT target is appended to the log, one a line.
With --auth, a CONNECT without those Basic credentials is answered 407, and its log
line ends in " refused".
"""

import argparse
import base64
import socket
import threading

from peerserver import header, read_head, request_line, serve


def pipe(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve_one(client, names, log, auth):
    head = read_head(client)
    if head is None:
        return
    try:
        method, target, _ = request_line(head).split(" ", 2)
    except ValueError:  # not a request line
        return
    refused = auth is not None and header(head, "Proxy-Authorization") != auth
    with open(log, "a") as f:
        f.write(f"{method} {target}{' refused' if refused else ''}\n")
    if refused:
        client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"lab\"\r\n"
                       b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        return
    host, _, port = target.rpartition(":")
    if method != "CONNECT" or host not in names or not port.isdigit():
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return
    upstream = socket.create_connection((names[host], int(port)), timeout=10)
    upstream.settimeout(None)
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=3128)
    ap.add_argument("--map", action="append", default=[])
    ap.add_argument("--log", required=True)
    ap.add_argument("--auth", help="user:password that every CONNECT must carry")
    args = ap.parse_args()
    names = dict(pair.split("=", 1) for pair in args.map)
    auth = "Basic " + base64.b64encode(args.auth.encode()).decode() if args.auth else None
    serve(args.port, lambda client: serve_one(client, names, args.log, auth))


if __name__ == "__main__":
    main()
