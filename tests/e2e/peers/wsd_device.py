"""A WS-Discovery target service for the lab: answers Probes on 3702 with a
ProbeMatch sent by unicast to the prober.

    wsd_device.py --ip 10.77.0.20 --camera --name "Front Door" --mfr Acme --hardware IPC-1
    wsd_device.py --ip 10.77.0.21 --types "wsdp:Device pub:Computer"   (answers untyped Probes only)

Runs until killed; the lab wraps it in `timeout`.
"""

import argparse
import re
import socket
import struct
import uuid

from peerlog import note

GROUP = "239.255.255.250"
PORT = 3702


def probe_match(args, relates_to):
    scopes = ""
    if args.camera:
        parts = ["onvif://www.onvif.org/type/video_encoder"]
        for key in ("name", "mfr", "hardware"):
            value = getattr(args, key)
            if value:
                parts.append(f"onvif://www.onvif.org/{key}/{value.replace(' ', '_')}")
        scopes = " ".join(parts)
    xaddrs = f"http://{args.ip}:{args.http_port}/onvif/device_service" if args.http_port else ""
    ns = ' xmlns:dn="http://www.onvif.org/ver10/network/wsdl"' if args.camera else ""
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope"'
        ' xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing"'
        f' xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"{ns}>'
        "<SOAP-ENV:Header>"
        f"<wsa:MessageID>urn:uuid:{uuid.uuid4()}</wsa:MessageID>"
        f"<wsa:RelatesTo>{relates_to}</wsa:RelatesTo>"
        "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
        "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
        "</SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>"
        f"<wsa:EndpointReference><wsa:Address>urn:uuid:{args.endpoint}</wsa:Address></wsa:EndpointReference>"
        f"<d:Types>{args.types}</d:Types><d:Scopes>{scopes}</d:Scopes><d:XAddrs>{xaddrs}</d:XAddrs>"
        "<d:MetadataVersion>1</d:MetadataVersion>"
        "</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>"
    )


def wanted(args, probe):
    types = re.search(r"<[^>]*:Types[^>]*>(.*?)</[^>]*:Types>", probe, re.S)
    if types is None:
        return True  # an untyped Probe matches every target service
    if not args.camera:
        return False
    return any(t in types.group(1) for t in ("NetworkVideoTransmitter", "tds:Device"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ip", required=True)
    p.add_argument("--camera", action="store_true")
    p.add_argument("--types", default="dn:NetworkVideoTransmitter tds:Device")
    p.add_argument("--name", default="")
    p.add_argument("--mfr", default="")
    p.add_argument("--hardware", default="")
    p.add_argument("--http-port", type=int, default=80)
    p.add_argument("--log", help="file that gets the wall-clock time of every request received, one a line")
    args = p.parse_args()
    args.endpoint = uuid.uuid4()

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(args.ip)))
    while True:
        data, sender = s.recvfrom(65536)
        text = data.decode("utf-8", "replace")
        if "ProbeMatch" in text or not re.search(r"<(\w+:)?Probe[\s/>]", text):
            continue
        note(args.log)
        if not wanted(args, text):
            continue
        mid = re.search(r"<[^>]*MessageID[^>]*>(.*?)</", text)
        s.sendto(probe_match(args, mid.group(1) if mid else "").encode(), sender)


if __name__ == "__main__":
    main()
