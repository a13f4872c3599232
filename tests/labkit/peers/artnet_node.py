"""An Art-Net node for the lab: answers every ArtPoll on port 6454 with
ArtPollReply packets built from the Art-Net 4 layout, by broadcast to its
network's broadcast address or by unicast to the poller. A node with more
than four ports sends one reply per group of four, BindIndex 1, 2, ...; each
port outputs the next universe from --first-universe on, data going out.
With --size 207 it sends the short reply that every version of Art-Net
sends, up to the MAC address and no further (no BindIndex: one reply).

    artnet_node.py --ip 10.77.8.31 --short big --long "Big gateway" --ports 8
    artnet_node.py --ip 10.77.8.32 --short old --long "" --size 207 --reply unicast

Prints "ready" once it listens; with --log, notes the time of every ArtPoll.
Runs until killed; the lab wraps it in `timeout`.
"""

import argparse
import ipaddress
import socket
import struct

from peerlog import note

PORT = 6454
ART_NET_ID = b"Art-Net\x00"
OP_POLL, OP_POLL_REPLY = 0x2000, 0x2100
FULL_SIZE = 239


def text_field(text, size):
    return text.encode("utf-8")[:size - 1].ljust(size, b"\x00")


def reply(args, bind_index, universes):
    """One ArtPollReply describing up to four output ports."""
    ip = socket.inet_aton(args.ip)
    count = len(universes)
    port_types = bytes([0x80] * count).ljust(4, b"\x00")  # can output DMX512
    good_output = bytes([0x80] * count).ljust(4, b"\x00")  # data going out
    sw_out = bytes(u & 0x0F for u in universes).ljust(4, b"\x00")
    b = bytearray()
    b += ART_NET_ID + struct.pack("<H", OP_POLL_REPLY) + ip + struct.pack("<H", PORT)
    b += struct.pack(">H", args.firmware)
    b += bytes([(universes[0] >> 8) & 0x7F if universes else 0, (universes[0] >> 4) & 0x0F if universes else 0])
    b += struct.pack(">H", args.oem) + bytes([0, 0xD0])  # UBEA version, Status1
    b += struct.pack("<H", args.esta)  # EstaManLo first
    b += text_field(args.short, 18) + text_field(args.long, 64) + text_field(args.report, 64)
    b += struct.pack(">H", count) + port_types + bytes(4) + good_output + bytes(4) + sw_out
    b += bytes([0, 0, 0]) + bytes(3) + bytes([0])  # AcnPriority, SwMacro, SwRemote, spare, Style (a node)
    b += bytes.fromhex(args.mac.replace(":", ""))
    b += ip + bytes([bind_index, 0x08])  # BindIp, BindIndex, Status2
    b = b.ljust(FULL_SIZE, b"\x00")
    return bytes(b[:args.size])


def replies(args):
    universes = [args.first_universe + i for i in range(args.ports)]
    groups = [universes[i:i + 4] for i in range(0, len(universes), 4)] or [[]]
    return [reply(args, bind + 1, group) for bind, group in enumerate(groups)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", required=True)
    ap.add_argument("--prefix", type=int, default=24)
    ap.add_argument("--short", default="node")
    ap.add_argument("--long", default="Lab node")
    ap.add_argument("--report", default="#0001 [1] Power On")
    ap.add_argument("--ports", type=int, default=1)
    ap.add_argument("--first-universe", type=int, default=1)
    ap.add_argument("--firmware", type=lambda v: int(v, 0), default=0x0107)
    ap.add_argument("--oem", type=lambda v: int(v, 0), default=0x0000)
    ap.add_argument("--esta", type=lambda v: int(v, 0), default=0x454E)
    ap.add_argument("--mac", default="00:50:c2:00:00:01")
    ap.add_argument("--size", type=int, choices=(207, FULL_SIZE), default=FULL_SIZE)
    ap.add_argument("--reply", choices=("broadcast", "unicast"), default="broadcast")
    ap.add_argument("--log")
    args = ap.parse_args()
    packets = replies(args)
    if args.size < FULL_SIZE:
        packets = packets[:1]
    broadcast = str(ipaddress.ip_network(f"{args.ip}/{args.prefix}", strict=False).broadcast_address)

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", PORT))
    print("ready", flush=True)
    while True:
        data, (sender, _) = s.recvfrom(2048)
        if len(data) < 12 or data[:8] != ART_NET_ID or struct.unpack_from("<H", data, 8)[0] != OP_POLL:
            continue
        if sender == args.ip:
            continue  # its own poll, were it ever to send one
        note(args.log)
        for p in packets:
            s.sendto(p, (broadcast if args.reply == "broadcast" else sender, PORT))


if __name__ == "__main__":
    main()
