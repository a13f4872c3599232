"""Simulated devices on one /24 of a lab, for the address sweep.

add_devices(lab, "10.78.1") starts them and returns what a deep scan should
report for each address: a dict from address to the device's expected JSON
members (kinds, ports, services and links compared without regard to order).
"""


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


def add_devices(lab, net):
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


def normalised(device):
    """The members add_devices predicts, order-free where the order depends on
    which knock ends first."""
    key = lambda s: s["type"]
    return {
        "name": device.get("name", ""),
        "kinds": sorted(device.get("kinds") or []),
        "ports": device.get("ports", []),
        "services": sorted(device.get("services", []), key=key),
        "links": sorted(device.get("links", []), key=lambda l: l["url"]),
        "via": device.get("via"),
    }


def expected(want):
    return {ip: normalised(w) for ip, w in want.items()}
