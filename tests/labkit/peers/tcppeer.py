"""Plain TCP listeners for lab hosts (run with /usr/bin/python3).

    tcppeer.py 554 9100          accept and close every connection at once
    tcppeer.py --hold 80 443     accept and keep every connection open, silent

Nothing is ever sent.
"""

import argparse
import selectors
import socket


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hold", action="store_true")
    ap.add_argument("ports", type=int, nargs="+")
    args = ap.parse_args()
    sel = selectors.DefaultSelector()
    for port in args.ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(256)
        sel.register(s, selectors.EVENT_READ, "listener")
    while True:
        for key, _ in sel.select():
            if key.data == "listener":
                conn, _ = key.fileobj.accept()
                if args.hold:
                    sel.register(conn, selectors.EVENT_READ, "held")
                else:
                    conn.close()
            else:  # a held connection: readable means data or its end
                try:
                    gone = not key.fileobj.recv(4096)
                except OSError:
                    gone = True
                if gone:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()


if __name__ == "__main__":
    main()
