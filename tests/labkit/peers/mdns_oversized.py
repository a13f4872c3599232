"""A lab host that answers every mDNS question it hears on the group with two
datagrams of the given size, back to back, to the group: responses that hold
no records, padded past what an mDNS reader's buffer takes.

    mdns_oversized.py --ip 10.77.0.40 --size 9728

Runs until killed; the lab wraps it in `timeout`.
"""

import argparse
import socket
import struct

GROUP, PORT = "224.0.0.251", 5353
RESPONSE_FLAGS = 0x8400  # a response, authoritative


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ip", required=True)
    p.add_argument("--size", type=int, required=True)
    args = p.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(args.ip))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.ip))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    header = struct.pack(">6H", 0, RESPONSE_FLAGS, 0, 0, 0, 0)
    oversized = header + b"\0" * (args.size - len(header))
    while True:
        data, _ = s.recvfrom(9000)
        flags = struct.unpack_from(">H", data, 2)[0] if len(data) >= 12 else RESPONSE_FLAGS
        if flags & 0x8000:
            continue  # a response, not a question
        for _ in range(2):
            s.sendto(oversized, (GROUP, PORT))


if __name__ == "__main__":
    main()
