"""A UPnP root device for the lab: answers SSDP searches on 1900 and serves
its description over HTTP (the peers' shared server), optionally slowly. With --answer it replays a real
device's captured search answer instead of its own, one for every search, and
with --description a real device's captured description.

    upnp_device.py --ip 10.77.0.31 --name "Lab TV" --type urn:schemas-upnp-org:device:MediaRenderer:1 \
        --desc-delay 0.5
    upnp_device.py --ip 10.77.0.33 --port 8088 --answer tests/data/ssdp/harmony_hub.ssdp.bin \
        --rewrite 192.168.107.148=10.77.0.33
    upnp_device.py --ip 10.77.0.34 --description tests/data/upnp/unrecoverable_awox.xml

With --oversized-first BYTES, each search is first answered by one datagram of
that size (an answer whose header block is padded past any usual buffer), and
then as usual.

Runs until killed; the lab wraps it in `timeout`.
"""

import argparse
import socket
import struct
import time
import uuid

from peerlog import note
from peerserver import answer_head, read_head, serve_in_background
from replay import add_arguments, captured

GROUP = "239.255.255.250"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>{type}</deviceType>
<friendlyName>{name}</friendlyName>
<manufacturer>{maker}</manufacturer>
<modelName>{model}</modelName>
<modelNumber>{number}</modelNumber>
<UDN>uuid:{udn}</UDN>
<presentationURL>{presentation}</presentationURL>
</device>
</root>
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ip", required=True)
    p.add_argument("--port", type=int, default=49152)
    p.add_argument("--name", default="Lab Device")
    p.add_argument("--type", default="urn:schemas-upnp-org:device:MediaRenderer:1")
    p.add_argument("--maker", default="Lab Maker")
    p.add_argument("--model", default="Lab Model")
    p.add_argument("--number", default="1.0")
    p.add_argument("--presentation", default="/")
    p.add_argument("--desc-delay", type=float, default=0.0, help="seconds before the description is sent")
    p.add_argument("--log", help="file that gets the wall-clock time of every request received, one a line")
    p.add_argument("--oversized-first", type=int, default=0, help="bytes of a padded answer sent before the others")
    add_arguments(p, ("--answer", "the device's own search answers"), ("--description", "its own description"))
    args = p.parse_args()
    replayed = captured(args.answer, args.rewrite) if args.answer else None
    udn = uuid.uuid4()
    body = captured(args.description, args.rewrite) if args.description else DESCRIPTION.format(
        udn=udn, **{k: getattr(args, k) for k in ("type", "name", "maker", "model", "number", "presentation")}).encode()
    location = f"http://{args.ip}:{args.port}/rootDesc.xml"

    serve_in_background(args.port, lambda conn: serve_description(conn, body, args.desc_delay))

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(args.ip)))
    targets = ["upnp:rootdevice", args.type]
    while True:
        data, sender = s.recvfrom(8192)
        if not data.startswith(b"M-SEARCH"):
            continue
        note(args.log)
        if replayed:
            s.sendto(replayed, sender)
            continue
        st = next((line.split(b":", 1)[1].strip().decode() for line in data.split(b"\r\n")
                   if line.upper().startswith(b"ST:")), "")
        matching = targets if st == "ssdp:all" else [t for t in targets if t == st]
        if matching and args.oversized_first:
            s.sendto(padded(answer(matching[0], location, udn), args.oversized_first), sender)
        for target in matching:
            s.sendto(answer(target, location, udn), sender)


def serve_description(conn, body, delay):
    """Answers one request, whatever it asks, with the description, `delay`
    seconds after it came."""
    if read_head(conn) is None:
        return
    time.sleep(delay)
    conn.sendall(answer_head(200, {"Content-Type": 'text/xml; charset="utf-8"'}, len(body)) + body)


def answer(target, location, udn):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
            f"LOCATION: {location}\r\nSERVER: Lab/1.0 UPnP/1.0 labdevice/1.0\r\n"
            f"ST: {target}\r\nUSN: uuid:{udn}::{target}\r\n\r\n").encode()


def padded(datagram, size):
    """The answer with an X-Padding header line that makes it `size` bytes long."""
    head = datagram.removesuffix(b"\r\n")
    filler = size - len(head) - len(b"X-Padding: \r\n\r\n")
    return head + b"X-Padding: " + b"x" * max(filler, 0) + b"\r\n\r\n"


if __name__ == "__main__":
    main()
