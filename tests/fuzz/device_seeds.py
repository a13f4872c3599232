"""Writes seeds of the decoders' fuzz targets from the answers of real devices
kept as test data (tests/data, each folder's README names where they were
published); run by hand, not part of the tests.

    /usr/bin/python3 tests/fuzz/device_seeds.py

SSDP answers and UPnP descriptions seed the ssdp target, ProbeMatches the wsd
target, ONVIF device information the wsd_soap target, and every mDNS datagram
the dns_wire target. An mdns seed frames up to four datagrams of one capture
as mdns_fuzz.cpp reads them with FuzzedDataProvider: the datagrams first, and
at the end, read backwards, each one's source address (4 bytes) and length
(2 bytes), least significant byte first.
"""

import glob
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
CORPUS = os.path.join(HERE, "corpus")
SOURCE = bytes([192, 168, 1, 9])  # the sender of every mDNS datagram
MDNS_DATAGRAMS = 4  # what one input of mdns_fuzz.cpp holds at most


def datagrams(path):
    """The datagrams of a capture: a .mdnsx.bin file holds several, each after
    its length (2 bytes, big-endian), any other file one."""
    with open(path, "rb") as f:
        data = f.read()
    if not path.endswith(".mdnsx.bin"):
        return [data]
    out, at = [], 0
    while at + 2 <= len(data):
        (n,) = struct.unpack(">H", data[at:at + 2])
        out.append(data[at + 2:at + 2 + n])
        at += 2 + n
    return out


def mdns_seed(packets):
    tail = b""
    for packet in packets:
        tail = struct.pack("<H", len(packet)) + SOURCE[::-1] + tail
    return b"".join(packets) + tail


def write(target, name, data):
    with open(os.path.join(CORPUS, target, name), "wb") as f:
        f.write(data)


def main():
    sources = {
        "ssdp": glob.glob(os.path.join(DATA, "ssdp", "*.ssdp.bin")) + glob.glob(os.path.join(DATA, "upnp", "*.xml")),
        "wsd": [p for p in glob.glob(os.path.join(DATA, "wsd", "*.xml"))
                if "GetDeviceInformation" not in p and not os.path.basename(p).startswith("wsdd-")],
        "wsd_soap": glob.glob(os.path.join(DATA, "wsd", "*_GetDeviceInformation.xml")),
    }
    for target, paths in sources.items():
        for path in sorted(paths):
            with open(path, "rb") as f:
                write(target, os.path.basename(path), f.read())
    for path in sorted(glob.glob(os.path.join(DATA, "mdns", "*.mdns*.bin"))):
        name = os.path.basename(path).split(".")[0]
        packets = datagrams(path)
        for i, packet in enumerate(packets):
            write("dns_wire", f"{name}-{i}.bin" if len(packets) > 1 else f"{name}.bin", packet)
        write("mdns", f"{name}.bin", mdns_seed(packets[:MDNS_DATAGRAMS]))


if __name__ == "__main__":
    main()
