"""The lab networks of the page's end-to-end test (run with /usr/bin/python3, as root).

    page_lab.py devices COMMAND...
    page_lab.py depth COMMAND...
    page_lab.py late COMMAND...
    page_lab.py alone COMMAND...

Builds a lab (the kit's lab.py) and runs COMMAND inside its "pc" host with the
lab's layout in QUILLMAP_LAB (JSON), and exits with the command's status.
"devices": pc on a bridge with simulated devices that announce themselves over
mDNS, and a router that is the name server and never answers, as on a site
network without internet. "depth": pc on a bridge with a Dante console
(avahi-daemon, 16 channels), a media server (minidlna) and an NDI sender of two
sources. "late": pc on a bridge with two simulated devices
whose hardware addresses pc's neighbour table learns only when the test pins
them there. "alone": pc with nothing but loopback, a computer
without a network, where the update host is reached only through a CONNECT
proxy on loopback and its certificate comes from a test authority (the
program's environment in the layout names both). Everything is torn down on the way out.
"""

import json
import os
import sys
import tempfile

from labkit.lab import Lab, start_peer
from labkit.scenes import CONSOLE, DLNA_SERIAL, start_minidlna

NET = "10.80.0"
# The site's router, which is also its name server, never answers: nobody on the bridge has the
# hardware address that pc's neighbour table pins it to. The scan lists it from that table.
ROUTER, ROUTER_MAC = f"{NET}.1", "02:00:00:00:00:01"
NDI = {"type": "_ndi._tcp", "name": "STUDIO-PC (Cam 1)", "port": 5961, "txt": {"groups": "public"}}
# Twenty TXT entries with values, and two without: the dialog shows the first twelve with values.
DANTE_TXT = {"arcp_vers": "", **{f"k{i:02d}": f"v{i}" for i in range(20)}, "zz": ""}
DANTE = {"type": "_netaudio-arc._udp", "name": "Stage box A", "port": 4440, "txt": DANTE_TXT}
# A registered prefix: the page shows the card's maker, since the announcement names no maker.
DANTE_MAC, DANTE_VENDOR = "00:1d:c1:0a:0b:21", "Audinate Pty L"
# Two units of one camera model, each with its web page: a manual for the model shows on both.
CAMERA_MAKER, CAMERA_MODEL = "Axis", "P1375"


def camera(name):
    return [{"type": "_axis-video._tcp", "name": name, "port": 80, "txt": {"mf": CAMERA_MAKER, "model": CAMERA_MODEL}},
            {"type": "_http._tcp", "name": f"{name} web", "port": 80}]


def devices(lab):
    lab.host("ndi", f"{NET}.20/24").zeroconf("studio-pc", [NDI])
    lab.host("dante", f"{NET}.21/24", mac=DANTE_MAC).zeroconf("stage-box-a", [DANTE])
    lab.host("cam-a", f"{NET}.30/24").zeroconf("cam-left", camera("Cam left"))
    lab.host("cam-b", f"{NET}.31/24").zeroconf("cam-right", camera("Cam right"))
    return {"pc": f"{NET}.2", "router": ROUTER, "routerMac": ROUTER_MAC, "ndi": f"{NET}.20", "dante": f"{NET}.21",
            "camA": f"{NET}.30", "camB": f"{NET}.31", "silent": f"{NET}.99", "danteMac": DANTE_MAC, "danteVendor": DANTE_VENDOR,
            "danteTxt": [f"{k}={v}" for k, v in DANTE_TXT.items() if v][:12],
            "cameraMaker": CAMERA_MAKER, "cameraModel": CAMERA_MODEL}


def depth_devices(lab):
    lab.host("console", f"{NET}.16/24").avahi("foh-console", CONSOLE)
    media = f"{NET}.50"
    start_minidlna(lab.host("media", f"{media}/24"), media, "Lab Media")
    lab.host("ndi", f"{NET}.20/24").zeroconf("studio-pc", [NDI, {**NDI, "name": "STUDIO-PC (Cam 2)", "port": 5962}])
    return {"console": f"{NET}.16", "media": media, "mediaSerial": DLNA_SERIAL, "ndi": f"{NET}.20"}


# Two amplifiers that pc's neighbour table does not know at first: they answer no ARP request and
# never send one, since every other host of the lab is pinned in their tables. (An ARP request that
# one amplifier broadcast for the other would fill in pc's entry for it, which pc was resolving at
# that moment.) So scans list them without a MAC until the test pins theirs in pc's table.
LATE = [("amp-l", f"{NET}.40", "02:00:00:00:00:40", "Amp left"), ("amp-r", f"{NET}.41", "02:00:00:00:00:41", "Amp right")]


def late_devices(lab, pc):
    amps = [lab.host(host_name, f"{ip}/24", mac=mac) for host_name, ip, mac, _ in LATE]
    for amp, (host_name, _, _, name) in zip(amps, LATE):
        amp.run(["sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=8", "net.ipv4.conf.eth0.arp_ignore=8"], check=True)
        for other in [pc, *amps]:
            if other is not amp:
                amp.run(["ip", "neigh", "add", other.ip, "lladdr", other.mac, "dev", "eth0", "nud", "permanent"], check=True)
        amp.zeroconf(host_name, [{"type": "_netaudio-arc._udp", "name": name, "port": 4440}])
    return {"late": [{"ip": ip, "mac": mac, "name": name} for _, ip, mac, name in LATE]}


def pin_router(host):
    """Pins the router in host's neighbour table and makes it host's name server."""
    host.run(["ip", "neigh", "add", ROUTER, "lladdr", ROUTER_MAC, "dev", "eth0", "nud", "permanent"], check=True)
    with open(f"/etc/netns/{host.ns}/resolv.conf", "w") as f:
        f.write(f"nameserver {ROUTER}\n")


UPDATE_HOST = "updates.tarrowin.com"


def feed_behind_proxy(lab, pc, work):
    """The update feed (the kit's peers/feedserver.py) and a proxy to it, both on pc's loopback.
    The test writes what the feed answers into the file named "feedAnswers"."""
    ca, cert, key = lab.test_ca(UPDATE_HOST)
    answers = os.path.join(work, "answers.json")
    with open(answers, "w") as f:
        json.dump({}, f)
    start_peer(pc, "feedserver.py", "--port", "443", "--cert", cert, "--key", key,
               "--answers", answers, "--log", os.path.join(work, "requests.txt"))
    start_peer(pc, "connectproxy.py", "--port", "3128", "--map", f"{UPDATE_HOST}=127.0.0.1",
               "--log", os.path.join(work, "connects.txt"))
    pc.wait_listening(443, 3128)
    return {"feedAnswers": answers, "programEnv": {"HTTPS_PROXY": "http://127.0.0.1:3128", "SSL_CERT_FILE": ca}}


def main():
    kind, command = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="qm-page-lab-") as work, Lab() as lab:
        if kind == "devices":
            pc = lab.host("pc", f"{NET}.2/24")
            pin_router(pc)
            layout = devices(lab)
        elif kind == "depth":
            pc = lab.host("pc", f"{NET}.2/24")
            layout = depth_devices(lab)
        elif kind == "late":
            pc = lab.host("pc", f"{NET}.2/24")
            layout = late_devices(lab, pc)
        else:
            pc = lab.host("pc")
            layout = feed_behind_proxy(lab, pc, work)
        env = {**os.environ, "QUILLMAP_LAB": json.dumps(layout)}
        return pc.run(command, timeout=400, env=env, capture_output=False).returncode


if __name__ == "__main__":
    sys.exit(main())
