"""The watch end to end: four Dante devices (python3-zeroconf) on the site's
cable, all of them watched. A device whose cable is pulled turns late, then
offline, once, and online again when it is back (announcing itself, as most
devices do), and the event stream tells at once; one marked "may sleep"
turns asleep instead. What the program sends to a watched device in a minute
is counted. An unwatched device is offline within 3.5 minutes. This
computer's own cable pulled pauses the watch, and no device turns offline for
it."""

import json
import os
import socket
import subprocess
import threading
import time
import unittest

from labkit.lab import PEERS, SYSTEM_PYTHON, Lab, Program, skip_unless_root
from labkit.scenes import SITE_NET, dante, join_site

AMPS = ("amp1", "amp2", "amp3", "amp4")


class EventStream:
    """GET /api/events/stream read on a thread of its own: each event with
    the moment (monotonic) it arrived."""

    def __init__(self, prog):
        self.events = []
        self.lock = threading.Lock()
        self.sock = prog.host.in_ns(lambda: socket.create_connection(("127.0.0.1", prog.port), timeout=60))
        self.sock.sendall(f"GET /api/events/stream?t={prog.token} HTTP/1.1\r\nHost: 127.0.0.1:{prog.port}\r\n\r\n"
                          .encode())
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        rest = b""
        try:
            while chunk := self.sock.recv(65536):
                rest += chunk
                while b"\n\n" in rest:
                    block, rest = rest.split(b"\n\n", 1)
                    for line in block.decode().split("\n"):
                        if line.startswith("data: "):
                            with self.lock:
                                self.events.append((time.monotonic(), json.loads(line[6:])))
        except OSError:
            pass

    def arrival(self, event_id):
        with self.lock:
            return next((at for at, e in self.events if e["id"] == event_id), None)

    def close(self):
        self.sock.close()


def presence(state, ip):
    d = next((d for d in state["devices"] if d["ip"] == ip), None)
    return (d or {}).get("presence", {}).get("state")


def events(prog, kind=None, of=None):
    """The events so far, of one kind, of the devices at the addresses `of`."""
    status, _, body = prog.get("/api/events?after=0")
    assert status == 200, body
    return [e for e in json.loads(body)["events"]
            if (kind is None or e["kind"] == kind) and (of is None or e.get("ip") in of)]


def wait_until(what, holds, timeout, every=0.1):
    """Seconds until holds() is true; fails after `timeout`."""
    began = time.monotonic()
    while not holds():
        if time.monotonic() - began > timeout:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(every)
    return time.monotonic() - began


@skip_unless_root
class Watch(unittest.TestCase):
    def watched_site(self, lab):
        """pc and the four amps, heard with their MACs, all watched, the watch on."""
        pc = join_site(lab)
        amps = [lab.host(name, f"{SITE_NET}.{20 + i}/24") for i, name in enumerate(AMPS)]
        for h, name in zip(amps, AMPS):
            h.zeroconf(name, dante(name.title()))
        prog = Program(pc)
        prog.scan_until(lambda s: all((prog.device(h.ip, s) or {}).get("mac") for h in amps))
        for h in amps:
            status, _, body = prog.post(f"/api/watch/device?key={prog.device(h.ip)['mac']}&watched=1")
            self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        status, _, body = prog.post("/api/watch?on=1")
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        prog.wait_for(lambda s: s["watch"] and all(presence(s, h.ip) == "online" for h in amps))
        return pc, amps, prog

    def test_a_pulled_cable_turns_its_device_offline_once_and_back(self):
        with Lab() as lab:
            _, amps, prog = self.watched_site(lab)
            gone, sleeper = amps[0], amps[3]
            status, _, _ = prog.post(f"/api/watch/device?key={sleeper.ip}&sleeps=1")
            self.assertEqual(status, 200)
            stream = EventStream(prog)
            self.addCleanup(stream.close)

            for h in (gone, sleeper):
                h.run(["ip", "link", "set", "eth0", "down"], check=True)
            state = lambda ip: presence(prog.state(), ip)
            late = wait_until("late", lambda: state(gone.ip) == "late", 12)
            offline = wait_until("offline", lambda: state(gone.ip) == "offline", 35 - late)
            print(f"pulled: late after {late:.1f} s, offline after {late + offline:.1f} s")
            wait_until("asleep", lambda: state(sleeper.ip) == "asleep", 10)
            self.assertEqual([presence(prog.state(), h.ip) for h in amps[1:3]], ["online", "online"])
            ips = [h.ip for h in amps]
            [went] = events(prog, "offline", ips)
            self.assertEqual(went["ip"], gone.ip)
            logged = time.monotonic()
            wait_until("the stream's offline event", lambda: stream.arrival(went["id"]) is not None, 2)
            print(f"stream: the offline event {stream.arrival(went['id']) - logged:+.2f} s after the list had it")

            # Back, it announces itself, as most devices do once their link is up.
            gone.run(["ip", "link", "set", "eth0", "up"], check=True)
            gone.run([SYSTEM_PYTHON, os.path.join(PEERS, "announce.py"), gone.ip], check=True)
            back = wait_until("online", lambda: state(gone.ip) == "online", 12)
            print(f"back: online after {back:.1f} s")
            self.assertEqual(len(events(prog, "offline", ips)), 1, "exactly one offline event")
            self.assertEqual([e["ip"] for e in events(prog, "asleep")], [sleeper.ip])
            self.assertEqual(events(prog, "paused"), [])

    def test_an_unwatched_device_is_offline_within_three_and_a_half_minutes(self):
        with Lab() as lab:
            pc = join_site(lab)
            amp = lab.host("amp", f"{SITE_NET}.20/24")
            amp.zeroconf("amp", dante("Amp"))
            prog = Program(pc)
            prog.scan_until(lambda s: (prog.device(amp.ip, s) or {}).get("mac"))
            self.assertEqual(prog.post("/api/watch?on=1")[0], 200)
            prog.wait_for(lambda s: presence(s, amp.ip) == "online")
            amp.run(["ip", "link", "set", "eth0", "down"], check=True)
            took = wait_until("offline", lambda: presence(prog.state(), amp.ip) == "offline", 210, every=1)
            print(f"unwatched, pulled: offline after {took:.0f} s")
            self.assertEqual(len(events(prog, "offline", [amp.ip])), 1)

    def test_this_computers_cable_pulled_pauses_the_watch(self):
        with Lab() as lab:
            pc, amps, prog = self.watched_site(lab)
            sent = frames_to(amps[1], pc, 60)
            print(f"frames the program sent to one watched device in a minute: {len(sent)}")
            for line in sent:
                print("  ", line)
            # Six checks a minute, a knock of a few frames at most each, and a scan's share.
            self.assertLessEqual(len(sent), 30)
            cable = bridge_port_of(lab, pc)
            cable("down")
            paused = wait_until("paused", lambda: prog.state()["watch"]["paused"], 12)
            print(f"own cable pulled: paused after {paused:.1f} s")
            cable("up")
            resumed = wait_until("resumed", lambda: not prog.state()["watch"]["paused"], 60)
            print(f"own cable back: resumed after {resumed:.1f} s")
            self.assertEqual([e["kind"] for e in events(prog) if e["kind"] in ("paused", "resumed")],
                             ["paused", "resumed"])
            # The site's router, which never answers in this lab, is no watched device of it.
            ips = [h.ip for h in amps]
            self.assertEqual(events(prog, "offline", ips), [])
            self.assertEqual(events(prog, "late", ips), [])
            self.assertTrue(all(presence(prog.state(), h.ip) == "online" for h in amps))


def frames_to(device, pc, seconds):
    """The frames from pc that reach the device within `seconds`, as tcpdump
    on the device's eth0 prints them: those to its address, and the ARP
    requests for it (broadcast or not)."""
    p = device.popen(["tcpdump", "-i", "eth0", "-n", "-l", "-e", f"ether src {pc.mac}"], lifetime=seconds,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    while "listening on" not in p.stderr.readline():
        pass
    out, _ = p.communicate()
    return [line for line in out.splitlines() if f"> {device.ip}" in line or f"who-has {device.ip} " in line]


def bridge_port_of(lab, host):
    """The bridge's end of the host's cable, as a function that sets it "up"
    or "down": the host's eth0 stays up, without a carrier while it is down."""
    [eth0] = json.loads(host.run(["ip", "-j", "link", "show", "eth0"], check=True).stdout)
    links = json.loads(subprocess.run(["ip", "-n", lab.bridge_ns, "-j", "link", "show"], capture_output=True,
                                      text=True, check=True).stdout)
    [port] = [link["ifname"] for link in links if link["ifindex"] == eth0["link_index"]]
    return lambda updown: subprocess.run(["ip", "-n", lab.bridge_ns, "link", "set", port, updown], check=True)


if __name__ == "__main__":
    unittest.main()
