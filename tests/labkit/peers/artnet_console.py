"""A lighting console's Art-Net socket for the lab: holds port 6454 of every
address, sharing it as --share says (SO_REUSEADDR, SO_REUSEPORT, both, or
neither: then no other socket may bind the port), and prints the sender of
every ArtPollReply it receives, one a line. It never polls itself.

    artnet_console.py --share both

Prints "ready" once it holds the port. Runs until killed; the lab wraps it in
`timeout`.
"""

import argparse
import socket
import struct

PORT = 6454
OPTIONS = {"address": [socket.SO_REUSEADDR], "port": [socket.SO_REUSEPORT],
           "both": [socket.SO_REUSEADDR, socket.SO_REUSEPORT], "none": []}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--share", choices=sorted(OPTIONS), default="both")
    args = ap.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for option in OPTIONS[args.share]:
        s.setsockopt(socket.SOL_SOCKET, option, 1)
    s.bind(("0.0.0.0", PORT))
    print("ready", flush=True)
    while True:
        data, (sender, _) = s.recvfrom(2048)
        if len(data) >= 10 and data[:8] == b"Art-Net\x00" and struct.unpack_from("<H", data, 8)[0] == 0x2100:
            print(sender, flush=True)


if __name__ == "__main__":
    main()
