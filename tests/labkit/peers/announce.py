"""A device's announcement of itself when its link comes up (run with
/usr/bin/python3 inside the device's host): RFC 5227's two gratuitous ARP
requests (sender and target address both its own), ANNOUNCE_INTERVAL (2 s)
apart, out of eth0, as most devices send once their link is back. The
second matters: a neighbour that touched its entry for the address less than
a second before (Linux's locktime) passes over the first.

    announce.py 10.77.0.20
"""

import socket
import struct
import sys
import time

ANNOUNCE_NUM, ANNOUNCE_INTERVAL = 2, 2.0


def main():
    ip = socket.inet_aton(sys.argv[1])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind(("eth0", 0))
    mac = s.getsockname()[4]
    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac + ip + b"\x00" * 6 + ip
    for i in range(ANNOUNCE_NUM):
        if i:
            time.sleep(ANNOUNCE_INTERVAL)
        s.send(b"\xff" * 6 + mac + b"\x08\x06" + arp)


if __name__ == "__main__":
    main()
