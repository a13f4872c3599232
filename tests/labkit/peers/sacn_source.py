"""An sACN source for the lab that announces its universes in E1.31-2016's
universe discovery form, built from the published layout (ANSI E1.31-2016,
section 8 and table 4-3): root layer VECTOR_ROOT_E131_EXTENDED, framing layer
VECTOR_E131_EXTENDED_DISCOVERY, universe discovery layer
VECTOR_UNIVERSE_DISCOVERY_UNIVERSE_LIST with page, last page and the sorted
universes, at most --per-page of them a page (512 in the standard), every
page sent to 239.255.250.214:5568 once every --every seconds (10 in the
standard), the first at once.

    sacn_source.py --ip 10.77.8.40 --name "Lab console" --universes 1,2,3 --per-page 2

Prints "ready" once it has sent the first pages; with --log, notes the time
of every round. Runs until killed; the lab wraps it in `timeout`.
"""

import argparse
import socket
import struct
import time
import uuid

from peerlog import note

GROUP, PORT = "239.255.250.214", 5568
ACN_ID = b"ASC-E1.17\x00\x00\x00"
VECTOR_ROOT_E131_EXTENDED = 0x00000008
VECTOR_E131_EXTENDED_DISCOVERY = 0x00000002
VECTOR_UNIVERSE_DISCOVERY_UNIVERSE_LIST = 0x00000001


def flags_and_length(length):
    return struct.pack(">H", 0x7000 | length)


def page(cid, name, number, last, universes):
    listed = b"".join(struct.pack(">H", u) for u in universes)
    discovery = struct.pack(">IBB", VECTOR_UNIVERSE_DISCOVERY_UNIVERSE_LIST, number, last) + listed
    framing = struct.pack(">I", VECTOR_E131_EXTENDED_DISCOVERY) + name.encode("utf-8")[:63].ljust(64, b"\x00")
    framing += bytes(4) + flags_and_length(2 + len(discovery)) + discovery  # reserved, then the layer below
    root = struct.pack(">I", VECTOR_ROOT_E131_EXTENDED) + cid + flags_and_length(2 + len(framing)) + framing
    return struct.pack(">HH", 0x0010, 0x0000) + ACN_ID + flags_and_length(2 + len(root)) + root


def pages(args):
    universes = sorted(int(u) for u in args.universes.split(",") if u)
    chunks = [universes[i:i + args.per_page] for i in range(0, len(universes), args.per_page)] or [[]]
    cid = uuid.UUID(args.cid).bytes
    return [page(cid, args.name, i, len(chunks) - 1, chunk) for i, chunk in enumerate(chunks)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", required=True)
    ap.add_argument("--name", default="Lab console")
    ap.add_argument("--cid", default=str(uuid.uuid4()))
    ap.add_argument("--universes", default="1")
    ap.add_argument("--per-page", type=int, default=512)
    ap.add_argument("--every", type=float, default=10.0)
    ap.add_argument("--log")
    args = ap.parse_args()
    packets = pages(args)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.ip))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 20)
    s.bind((args.ip, 0))
    ready = False
    while True:
        for p in packets:
            s.sendto(p, (GROUP, PORT))
        note(args.log)
        if not ready:
            print("ready", flush=True)
            ready = True
        time.sleep(args.every)


if __name__ == "__main__":
    main()
