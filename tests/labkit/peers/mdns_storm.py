"""One lab host that answers mDNS for many devices at once, until it is killed.

Every device has a service instance of one type, its own host name and its
own address (in its A record; the datagrams all come from this host). A
question that several devices can answer gets one datagram from each, all
sent back to back with no delay: the burst that a large site sends when a
browser asks, and that overflows a receiver's buffer if it drains it slowly.

Run by Debian's /usr/bin/python3 inside a lab host (see Host.mdns_storm in
lab.py). One argument, a JSON object:

    {"address": "10.78.0.3", "count": 1000, "first": "10.78.1.1",
     "type": "_http._tcp", "turn": 1000}

Device i is "Storm <i>" at host storm-<i>.local., at the i-th address from
"first" on (skipping .0 and .255). The devices browse in turns of "turn"
devices (all of them when it is left out): a flood that names new addresses
all the time. Answers:

- the service enumeration question: each device of the turn names its type;
- a PTR question for the type: each device of the turn its instance, with
  SRV, TXT and A as additional records, as a responder sends them; the next
  such question gets the next turn, wrapping round after the last device;
- SRV, TXT or ANY for an instance, A for a host: that one device, in any turn.

A known answer in the question's own datagram keeps that device quiet. A
question from port 5353 is answered by multicast (or to port 5353 of the
asker with the unicast-response bit); one from any other port, by unicast
to that port with the question's ID ("legacy unicast"). Prints "ready" once
it listens.
"""

import ipaddress
import json
import socket
import struct
import sys

GROUP = "224.0.0.251"
PORT = 5353
SERVICES = "_services._dns-sd._udp.local."
T_A, T_PTR, T_TXT, T_SRV, T_ANY = 1, 12, 16, 33, 255
CACHE_FLUSH = 0x8001  # class IN with the cache-flush bit


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_name(msg, at):
    """(lower-case name with trailing dot, offset after it); follows
    compression pointers backwards only."""
    labels, end, hops = [], None, 0
    while True:
        n = msg[at]
        if n >= 0xC0:
            target = struct.unpack(">H", msg[at:at + 2])[0] & 0x3FFF
            if target >= at or hops > 64:
                raise ValueError("bad pointer")
            end = end if end is not None else at + 2
            at, hops = target, hops + 1
            continue
        if n == 0:
            return ".".join(labels).lower() + ".", end if end is not None else at + 1
        labels.append(msg[at + 1:at + 1 + n].decode("utf-8", "replace"))
        at += 1 + n


def record(name, rtype, rclass, ttl, rdata):
    return encode_name(name) + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def message(answers, additionals=(), ident=0, questions=b"", qdcount=0):
    head = struct.pack(">6H", ident, 0x8400, qdcount, len(answers), 0, len(additionals))
    return head + questions + b"".join(answers) + b"".join(additionals)


class Device:
    def __init__(self, i, address, stype):
        self.instance = f"Storm {i}.{stype}.local."
        self.host = f"storm-{i}.local."
        self.type = f"{stype}.local."
        txt = b"".join(bytes([len(s)]) + s for s in (b"path=/", f"id={i}".encode()))
        self.ptr = record(self.type, T_PTR, 1, 4500, encode_name(self.instance))
        self.srv = record(self.instance, T_SRV, CACHE_FLUSH, 120,
                          struct.pack(">HHH", 0, 0, 80) + encode_name(self.host))
        self.txt = record(self.instance, T_TXT, CACHE_FLUSH, 4500, txt)
        self.a = record(self.host, T_A, CACHE_FLUSH, 120, socket.inet_aton(address))
        self.services = record(SERVICES, T_PTR, 1, 4500, encode_name(self.type))

    def answer(self, questions, known):
        """(answers, additionals) for the questions this device can answer."""
        answers, extra = [], []
        for name, qtype in questions:
            if name == SERVICES and qtype in (T_PTR, T_ANY):
                answers.append(self.services)
            elif name == self.type.lower() and qtype in (T_PTR, T_ANY) and self.instance.lower() not in known:
                answers.append(self.ptr)
                extra += [self.srv, self.txt, self.a]
            elif name == self.instance.lower() and qtype in (T_SRV, T_TXT, T_ANY):
                answers += [self.srv] if qtype == T_SRV else [self.txt] if qtype == T_TXT else [self.srv, self.txt]
                extra.append(self.a)
            elif name == self.host.lower() and qtype in (T_A, T_ANY):
                answers.append(self.a)
        extra = [r for r in dict.fromkeys(extra) if r not in answers]
        return answers, extra


def parse_query(msg):
    """(id, questions as (name, type, unicast bit), question bytes, known PTR
    targets), or None for an answer or a malformed datagram."""
    if len(msg) < 12:
        return None
    ident, flags, qd, an = struct.unpack(">4H", msg[:8])
    if flags & 0x8000:
        return None
    at, questions = 12, []
    for _ in range(qd):
        name, at = read_name(msg, at)
        qtype, qclass = struct.unpack(">HH", msg[at:at + 4])
        at += 4
        questions.append((name, qtype, bool(qclass & 0x8000)))
    qbytes = msg[12:at]
    known = set()
    for _ in range(an):
        _, at = read_name(msg, at)
        rtype, _, _, length = struct.unpack(">HHIH", msg[at:at + 10])
        at += 10
        if rtype == T_PTR:
            known.add(read_name(msg, at)[0])
        at += length
    return ident, questions, qbytes, len(questions), known


class Turns:
    """The devices that answer browsing now, `size` at a time in a ring."""

    def __init__(self, devices, size):
        self.devices, self.size, self.at = devices, min(size, len(devices)), 0

    def now(self):
        ring = self.devices[self.at:] + self.devices[:self.at]
        return ring[:self.size]

    def after(self, asked, type_name):
        """Moves on to the next turn once the type has been browsed."""
        if any(name == type_name and qtype in (T_PTR, T_ANY) for name, qtype in asked):
            self.at = (self.at + self.size) % len(self.devices)


def burst_of(devices, asked, known, *legacy):
    """One datagram from each device that has an answer; `legacy` is the
    question's ID, question bytes and count, repeated in a unicast answer."""
    out = []
    for d in devices:
        answers, extra = d.answer(asked, known)
        if answers:
            out.append(message(answers, extra, *legacy))
    return out


def addresses(first, count):
    out, at = [], ipaddress.IPv4Address(first)
    while len(out) < count:
        if str(at).split(".")[-1] not in ("0", "255"):
            out.append(str(at))
        at += 1
    return out


def main():
    spec = json.loads(sys.argv[1])
    own = spec["address"]
    devices = [Device(i, a, spec.get("type", "_http._tcp")) for i, a in
               enumerate(addresses(spec["first"], spec["count"]))]
    turns = Turns(devices, spec.get("turn", len(devices)))
    by_name = {n: d for d in devices for n in (d.instance.lower(), d.host.lower())}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", PORT))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(own))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    bursts = {}  # multicast answers by question, built once so a burst leaves at full speed
    print("ready", flush=True)
    while True:
        msg, (src, sport) = sock.recvfrom(9000)
        if src == own:
            continue
        try:
            query = parse_query(msg)
        except (ValueError, IndexError, struct.error):
            continue
        if not query:
            continue
        ident, questions, qbytes, qd, known = query
        asked = [(name, qtype) for name, qtype, _ in questions]
        # Browsing reaches the devices of the turn; a named one answers always.
        now = turns.now()
        in_turn = set(now)
        answering = now + [d for d in dict.fromkeys(by_name[n] for n, _ in asked if n in by_name) if d not in in_turn]
        if sport != PORT:
            to, burst = (src, sport), burst_of(answering, asked, known, ident, qbytes, qd)
        else:
            to = (src, PORT) if any(unicast for _, _, unicast in questions) else (GROUP, PORT)
            key = (tuple(asked), frozenset(known), turns.at)
            if key not in bursts:
                bursts[key] = burst_of(answering, asked, known)
            burst = bursts[key]
        for out in burst:
            sock.sendto(out, to)
        turns.after(asked, devices[0].type.lower())


if __name__ == "__main__":
    main()
