"""A version 1 PTP grandmaster as Dante devices run it, for lab hosts (run
with /usr/bin/python3): Sync messages of IEEE 1588-2002, laid out by the
standard's field table, sent to 224.0.1.129 port 319 twice a second from the
host's address on eth0. Nothing is received and no clock is read but the
wall clock for the origin time stamp.

    ptp_v1_sync.py --ip 10.77.0.30 --subdomain _DFLT --stratum 1 --identifier GPS

The grandmaster's UUID is eth0's MAC address, as on Ethernet. Prints "ready"
once the first Sync has gone out.
"""

import argparse
import socket
import struct
import time

GROUP, EVENT_PORT = "224.0.1.129", 319


def sync(seq, uuid, subdomain, stratum, identifier, preferred):
    """One Sync message: the 40-byte header and the 84-byte body, 124 bytes."""
    m = bytearray(124)
    struct.pack_into(">HH", m, 0, 1, 1)  # versionPTP, versionNetwork
    m[4:4 + len(subdomain)] = subdomain.encode("ascii")
    m[20] = 1  # messageType: event message
    m[21] = 1  # sourceCommunicationTechnology: Ethernet
    m[22:28] = uuid  # sourceUuid
    struct.pack_into(">HH", m, 28, 1, seq)  # sourcePortId, sequenceId
    m[32] = 0  # control: Sync
    now = time.time()
    struct.pack_into(">Ii", m, 40, int(now), int((now % 1) * 1e9))  # originTimestamp
    m[53] = 1  # grandmasterCommunicationTechnology
    m[54:60] = uuid  # grandmasterClockUuid: this clock leads
    struct.pack_into(">HH", m, 60, 1, seq)  # grandmasterPortId, grandmasterSequenceId
    m[67] = stratum  # grandmasterClockStratum
    m[68:72] = identifier.encode("ascii").ljust(4, b"\0")  # grandmasterClockIdentifier
    struct.pack_into(">h", m, 74, -4000)  # grandmasterClockVariance
    m[77] = 1 if preferred else 0  # grandmasterPreferred
    m[83] = 0xFF  # syncInterval: 2 to the power -1 seconds
    struct.pack_into(">h", m, 86, -4000)  # localClockVariance
    struct.pack_into(">H", m, 90, 0)  # localStepsRemoved
    m[95] = stratum  # localClockStratum
    m[96:100] = m[68:72]  # localClockIdentifer
    m[101] = 1  # parentCommunicationTechnology
    m[102:108] = uuid  # parentUuid
    struct.pack_into(">H", m, 110, 1)  # parentPortField
    return bytes(m)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", required=True)
    ap.add_argument("--subdomain", default="_DFLT")
    ap.add_argument("--stratum", type=int, default=4)
    ap.add_argument("--identifier", default="DFLT")
    ap.add_argument("--preferred", action="store_true")
    args = ap.parse_args()
    with open("/sys/class/net/eth0/address") as f:
        uuid = bytes.fromhex(f.read().strip().replace(":", ""))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.ip))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.bind((args.ip, 0))
    seq = 0
    while True:
        s.sendto(sync(seq, uuid, args.subdomain, args.stratum, args.identifier, args.preferred), (GROUP, EVENT_PORT))
        if seq == 0:
            print("ready", flush=True)
        seq = (seq + 1) & 0xFFFF
        time.sleep(0.5)


if __name__ == "__main__":
    main()
