"""A device's announcement of itself when its link comes up (run with
/usr/bin/python3 inside the device's host): one gratuitous ARP request
(RFC 5227's announcement: sender and target address both its own) out of
eth0, as most devices send once their link is back.

    announce.py 10.77.0.20
"""

import socket
import struct
import sys


def main():
    ip = socket.inet_aton(sys.argv[1])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind(("eth0", 0))
    mac = s.getsockname()[4]
    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac + ip + b"\x00" * 6 + ip
    s.send(b"\xff" * 6 + mac + b"\x08\x06" + arp)


if __name__ == "__main__":
    main()
