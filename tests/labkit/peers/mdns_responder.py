"""Announces mDNS/DNS-SD services with python-zeroconf until it is killed.

Run by Debian's /usr/bin/python3 inside a lab host (see Host.zeroconf in
lab.py). One argument, a JSON object:

    {"address": "10.77.0.11", "host": "studio-pc",
     "services": [{"type": "_ndi._tcp", "name": "STUDIO-PC (Camera 1)",
                   "port": 5961, "txt": {"groups": "public"}}]}

Prints "ready" once every service is registered.
"""

import json
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main():
    spec = json.loads(sys.argv[1])
    addr = spec["address"]
    zc = Zeroconf(interfaces=[addr], ip_version=IPVersion.V4Only)
    for s in spec["services"]:
        full_type = s["type"] + ".local."
        info = ServiceInfo(
            full_type,
            f"{s['name']}.{full_type}",
            port=s.get("port", 0),
            properties=s.get("txt", {}),
            server=spec["host"] + ".local.",
            addresses=[socket.inet_aton(addr)],
        )
        zc.register_service(info)
    print("ready", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
