"""Set-ups that several tests build: peers with what they announce, devices and
networks, each with what the tests expect of it.

    the Dante console     CONSOLE, its services as avahi announces them; dante(name)
                          the one service of a plain Dante device
    minidlna              start_minidlna, with its serial DLNA_SERIAL
    the sweep's devices   add_sweep_devices(lab, "10.78.1"): simulated devices on
                          a /24, with what a deep scan reports of each
    a site                join_site(lab): a computer on a network known by its
                          router; site_file, and page_shows for what chromium
                          shows of the page
"""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile

from labkit.lab import wait_port

# A console with 16 announced channels beside its arc, cmc and dbc services:
# more than one 512-byte datagram holds. Each channel ("<channel>@<device>")
# carries its format as a Dante channel does: sample rate, encoding, latency,
# frames per packet.
CONSOLE = [
    {"type": "_netaudio-arc._udp", "name": "FOH-Console", "port": 4440,
     "txt": {"arcp_vers": "2.7.41", "arcp_min": "0.2.4", "router_vers": "4.0.2", "mf": "Audinate", "model": "DAI2"}},
    {"type": "_netaudio-cmc._udp", "name": "FOH-Console", "port": 8800, "txt": {"id": "001dc1fffe0d0e0f"}},
    {"type": "_netaudio-dbc._udp", "name": "FOH-Console", "port": 4455, "txt": {"id": "001dc1fffe0d0e0f"}},
] + [{"type": "_netaudio-chan._udp", "name": f"{n}@FOH-Console", "port": 4455,
      "txt": {"txtvers": "2", "dbcp1": "0x1102", "id": str(n), "rate": "48000", "pcm": "3", "enc": "24", "en": "24",
              "latency_ns": "1000000", "fpp": "16,16"}}
     for n in range(1, 17)]


def dante(name):
    """The one service of a Dante device named `name`."""
    return [{"type": "_netaudio-arc._udp", "name": name, "port": 4440}]


DLNA_SERIAL = "LAB-0042"


def start_minidlna(host, ip, name, serial=DLNA_SERIAL):
    """A real minidlna in `host`, as the media server `name`, with no media;
    returns once its web port (8200) at `ip` answers."""
    work = tempfile.mkdtemp(prefix="qm-dlna-")
    media = os.path.join(work, "media")
    os.makedirs(media)
    conf = os.path.join(work, "minidlna.conf")
    with open(conf, "w") as f:
        f.write(f"port=8200\nnetwork_interface=eth0\nmedia_dir={media}\nfriendly_name={name}\n"
                f"db_dir={work}/db\nlog_dir={work}\ninotify=no\nnotify_interval=900\nserial={serial}\n")
    with open(os.path.join(work, "out.log"), "w") as out:
        host.popen(["minidlnad", "-d", "-f", conf, "-P", os.path.join(work, "pid")], stdout=out, stderr=subprocess.STDOUT)
    wait_port(host, ip, 8200)


# The sweep's devices: what each one serves, and what a deep scan reports of it.


def page(body, status=200, server=None, location=None):
    headers = {}
    if server:
        headers["Server"] = server
    if location:
        headers["Location"] = location
    return {"status": status, "headers": headers, "body": body}


def web(port, *, name="", server=None, link=True):
    """What a device with one open web port shows."""
    scheme = "https" if port == 443 else "http"
    return {
        "ports": [port],
        "services": [svc(port, server)],
        "links": [f"{scheme}://{{ip}}{'' if port in (80, 443) else f':{port}'}/"] if link else [],
        "name": name,
    }


def svc(port, server=None):
    names = {80: "Web (HTTP)", 443: "Web (HTTPS)", 8080: "Web (HTTP)", 554: "RTSP video", 22: "SSH", 23: "Telnet",
             5960: "NDI messaging", 9100: "Raw printing"}
    s = {"type": f"tcp/{port}", "name": names[port], "port": port}
    if server:
        s["txt"] = {"server": server}
    return s


def add_sweep_devices(lab, net):
    """Starts the sweep's simulated devices on the /24 `net` and returns what a
    deep scan should report for each address: a dict from address to the
    device's expected JSON members (kinds, ports, services and links compared
    without regard to order)."""
    want = {}

    def host(name, last):
        h = lab.host(name, f"{net}.{last}/24")
        return h, f"{net}.{last}"

    # A camera: a title that needs unescaping and folding, and RTSP.
    cam, ip = host("cam", 10)
    cam.serve_web(80, {"/": page("<html><head><TITLE lang=en>\n   Lobby &amp;lt;Cam&gt;\n\t  Two  </TITLE>",
                                 server="camd/2.1")})
    cam.listen_tcp(554)
    want[ip] = web(80, name="Lobby &lt;Cam> Two", server="camd/2.1")
    want[ip]["ports"].append(554)
    want[ip]["services"].append(svc(554))
    want[ip]["kinds"] = ["Camera"]

    # A control panel on 8080 that sends the browser to its sign-in page.
    panel, ip = host("panel", 11)
    panel.serve_web(8080, {"/": page("", status=302, location="/login"),
                           "/login": page("<title>Panel&nbsp;\u00a0 Sign\u2003in</title>", status=401,
                                          server="panel-httpd")})
    want[ip] = web(8080, name="Panel Sign in", server="panel-httpd")

    # A console with a self-signed certificate.
    console, ip = host("console", 12)
    console.serve_web(443, {"/": page("<title>Secure\nConsole</title>", server="tlsd")}, tls=lab.self_signed(ip))
    want[ip] = web(443, name="Secure Console", server="tlsd")

    printer, ip = host("printer", 13)
    printer.listen_tcp(9100)
    want[ip] = {"ports": [9100], "services": [svc(9100)], "kinds": ["Printer"]}

    # Answers ARP but refuses every port.
    _, ip = host("refuser", 14)
    want[ip] = {}

    # Redirects to another address: not followed, the redirect's own page counts.
    away, ip = host("away", 15)
    away.serve_web(80, {"/": page("<title>Moved away</title>", status=301, location=f"http://{net}.10/")})
    want[ip] = web(80, name="Moved away")

    # Redirects on and on: three are followed, the fourth answer is taken.
    loop, ip = host("loop", 16)
    loop.serve_web(80, {"/": page("<title>hop 0</title>", status=302, location="/1"),
                        "/1": page("<title>hop 1</title>", status=302, location="/2"),
                        "/2": page("<title>hop 2</title>", status=302, location="/3"),
                        "/3": page("<title>hop 3</title>", status=302, location="/4"),
                        "/4": page("<title>too far</title>")})
    want[ip] = web(80, name="hop 3")

    # Faults: the web probe gets nothing, the sweep still records the port.
    for last, mode, port in ((20, "silent", 80), (21, "reset", 80), (23, "garbage", 443)):
        h, ip = host(f"f{mode}", last)
        h.serve_web(port, mode=mode)
        want[ip] = web(port, link=False)

    # An endless body: cut, and the title at its start still counts.
    endless, ip = host("endless", 22)
    endless.serve_web(80, mode="endless")
    want[ip] = web(80, name="Endless", server="endless")

    # Accepts on every port and never says a word.
    every, ip = host("every", 24)
    every.listen_tcp(80, 443, 554, 8080, 22, 23, 5960, 9100, hold=True)
    want[ip] = {"ports": [22, 23, 80, 443, 554, 5960, 8080, 9100],
                "services": [svc(p) for p in (22, 23, 80, 443, 554, 5960, 8080, 9100)],
                "kinds": ["Camera", "NDI", "Printer"]}

    for ip, w in want.items():
        w.setdefault("name", "")
        w.setdefault("kinds", [])
        w.setdefault("ports", [])
        w.setdefault("services", [])
        w["links"] = [{"label": "Web page", "url": u.format(ip=ip)} for u in w.get("links", [])]
        w["via"] = ["Port scan"]
    return want


def sweep_normalised(device):
    """The members add_sweep_devices predicts of a listed device, order-free
    where the order depends on which knock ends first."""
    key = lambda s: s["type"]
    return {
        "name": device.get("name", ""),
        "kinds": sorted(device.get("kinds") or []),
        "ports": device.get("ports", []),
        "services": sorted(device.get("services", []), key=key),
        "links": sorted(device.get("links", []), key=lambda l: l["url"]),
        "via": device.get("via"),
    }


def sweep_expected(want):
    """What add_sweep_devices predicts of each address, as sweep_normalised gives it."""
    return {ip: sweep_normalised(w) for ip, w in want.items()}


# A site: the network that the site memory knows by its router's MAC.

SITE_NET = "10.78.0"
SITE_ROUTER, SITE_ROUTER_MAC = f"{SITE_NET}.1", "02:00:00:00:00:01"
SITE_KEY = f"gateway {SITE_ROUTER_MAC}"
SITE_PAGE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser", "site_page.mjs")


def join_site(lab):
    """pc on the bridge, with a default route through a router that its
    neighbour table knows (pinned there: the router never answers), so the
    site is known by the router's MAC."""
    pc = lab.host("pc", f"{SITE_NET}.2/24")
    pc.run(["ip", "neigh", "add", SITE_ROUTER, "lladdr", SITE_ROUTER_MAC, "dev", "eth0", "nud", "permanent"],
           check=True)
    pc.run(["ip", "route", "add", "default", "via", SITE_ROUTER], check=True)
    return pc


def site_file(home):
    """The site memory's file of the site, under the data folder of `home`."""
    name = hashlib.sha256(SITE_KEY.encode()).hexdigest()[:16] + ".json"
    return os.path.join(home, ".config", "Tarrowin Quillmap", "sites", name)


def page_shows(host, prog, other="", opened=""):
    """What chromium shows of the program's page and report (tests/browser/site_page.mjs),
    with the dialogs of the device on another subnet at `other` and of the device at `opened`."""
    args = [shutil.which("node"), SITE_PAGE_SCRIPT, f"http://127.0.0.1:{prog.port}", prog.token, other, opened]
    run = host.run(args, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])
