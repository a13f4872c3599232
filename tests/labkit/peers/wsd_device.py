"""A WS-Discovery target service for the lab: answers Probes on 3702 with a
ProbeMatch sent by unicast to the prober. A camera also serves its ONVIF
device service on --http-port (the peers' shared server), answering GetDeviceInformation as --credentials
says: with the --info-* fields ("none"), with a NotAuthorized fault ("fault"),
with 401 ("401"), or never ("hang": the time the asker closes is noted too).
With --probe-match it replays a real device's captured ProbeMatch instead of
its own.

    wsd_device.py --ip 10.77.0.20 --camera --name "Front Door" --mfr Acme --hardware IPC-1 \
        --info-firmware 5.7.3 --info-serial SN123 --info-hardware-id HW-9
    wsd_device.py --ip 10.77.0.21 --types "wsdp:Device pub:Computer"   (answers untyped Probes only)
    wsd_device.py --ip 10.77.0.22 --camera --probe-match tests/data/wsd/apg_axis_probematch.xml \
        --rewrite 192.168.1.24=10.77.0.22

With --oversized-first BYTES, each Probe it answers is first answered by one
datagram of that size that matches nothing (a padded envelope), then as usual.

Runs until killed; the lab wraps it in `timeout`.
"""

import argparse
import re
import socket
import struct
import time
import uuid
from xml.sax.saxutils import escape

from peerlog import note
from peerserver import answer_head, read_request, serve_in_background
from replay import add_arguments, captured

SOAP_NS = 'xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" xmlns:tds="http://www.onvif.org/ver10/device/wsdl"'
INFO_FIELDS = (("Manufacturer", "info_mfr"), ("Model", "info_model"), ("FirmwareVersion", "info_firmware"),
               ("SerialNumber", "info_serial"), ("HardwareId", "info_hardware_id"))
NOT_AUTHORIZED = (
    f'<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope {SOAP_NS} xmlns:ter="http://www.onvif.org/ver10/error">'
    "<SOAP-ENV:Body><SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
    "<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"
    '<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang="en">Sender not Authorized</SOAP-ENV:Text></SOAP-ENV:Reason>'
    "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>"
)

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


def padded_envelope(size):
    """A discovery envelope that matches no Probe, padded to `size` bytes."""
    head = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope"><SOAP-ENV:Body><!--')
    tail = "--></SOAP-ENV:Body></SOAP-ENV:Envelope>"
    return (head + "x" * max(size - len(head) - len(tail), 0) + tail).encode()


def wanted(args, probe):
    types = re.search(r"<[^>]*:Types[^>]*>(.*?)</[^>]*:Types>", probe, re.S)
    if types is None:
        return True  # an untyped Probe matches every target service
    if not args.camera:
        return False
    return any(t in types.group(1) for t in ("NetworkVideoTransmitter", "tds:Device"))


def device_information(args):
    fields = "".join(f"<tds:{tag}>{escape(getattr(args, key))}</tds:{tag}>" for tag, key in INFO_FIELDS)
    return (f'<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope {SOAP_NS}><SOAP-ENV:Body>'
            f"<tds:GetDeviceInformationResponse>{fields}</tds:GetDeviceInformationResponse>"
            "</SOAP-ENV:Body></SOAP-ENV:Envelope>")


def serve_device_service(args):
    """The camera's device service: every POST of a GetDeviceInformation is
    noted in --soap-log and answered as --credentials says."""
    serve_in_background(args.http_port, lambda conn: answer_device_service(conn, args))


def answer_device_service(conn, args):
    request = read_request(conn)
    if request is None:
        return
    body = request[1].decode("utf-8", "replace")
    if "GetDeviceInformation" not in body:
        conn.sendall(soap_answer(400, ""))
        return
    note(args.soap_log)
    if args.credentials == "hang":
        conn.recv(1)  # until the asker gives up and closes
        note(args.soap_log)
    elif args.credentials == "401":
        conn.sendall(soap_answer(401, "", {"WWW-Authenticate": 'Digest realm="camera", nonce="1", qop="auth"'}))
    elif args.credentials == "fault":
        conn.sendall(soap_answer(400, NOT_AUTHORIZED))
    else:
        conn.sendall(soap_answer(200, device_information(args)))


def soap_answer(status, text, headers=None):
    data = text.encode()
    return answer_head(status, {"Content-Type": "application/soap+xml; charset=utf-8", **(headers or {})},
                       len(data)) + data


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
    p.add_argument("--answer-after", type=int, default=0, help="Probes left unanswered first")
    p.add_argument("--reply-delay", type=float, default=0.0, help="seconds before each ProbeMatch is sent")
    p.add_argument("--credentials", choices=("none", "fault", "401", "hang"), default="none")
    for _, key in INFO_FIELDS:
        p.add_argument("--" + key.replace("_", "-"), default="")
    p.add_argument("--soap-log", help="as --log, for the device service's GetDeviceInformation requests")
    p.add_argument("--oversized-first", type=int, default=0, help="bytes of a padded datagram sent before each answer")
    add_arguments(p, ("--probe-match", "the device's own ProbeMatch"))
    args = p.parse_args()
    replayed = captured(args.probe_match, args.rewrite) if args.probe_match else None
    args.endpoint = uuid.uuid4()
    if args.camera and args.http_port:
        serve_device_service(args)

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(args.ip)))
    probes = 0
    while True:
        data, sender = s.recvfrom(65536)
        text = data.decode("utf-8", "replace")
        if "ProbeMatch" in text or not re.search(r"<(\w+:)?Probe[\s/>]", text):
            continue
        note(args.log)
        probes += 1
        if probes <= args.answer_after or not wanted(args, text):
            continue
        time.sleep(args.reply_delay)
        mid = re.search(r"<[^>]*MessageID[^>]*>(.*?)</", text)
        if args.oversized_first:
            s.sendto(padded_envelope(args.oversized_first), sender)
        s.sendto(replayed or probe_match(args, mid.group(1) if mid else "").encode(), sender)


if __name__ == "__main__":
    main()
