#!/usr/bin/env python3
"""Checks that every header in src/ includes only headers of lower layers.

The layers are HACKING.md's; a unit missing from LAYERS fails the check, so a
new unit is placed on purpose. Usage: layers.py [SRC_DIR]
"""
import pathlib
import re
import sys

LAYERS = {
    1: "text json json_read dns_wire multipart xml_text url_host vendor vendor_table durable_file platform "
       "platform_linux platform_windows asio_alias version web_content wire_text esta esta_table",
    2: "cancel tasks run_all http_client http_server static_file",
    3: "devices library_json manuals site_memory sites watch_events presence",
    4: "multicast mdns ssdp wsd wsd_soap sweep naming rdns netbios troubleshoot other_subnet report update "
       "ptp sap sdp nmos artnet sacn",
    5: "app routes startup",
}
LAYER_OF = {unit: layer for layer, units in LAYERS.items() for unit in units.split()}
INCLUDE = re.compile(r'^#include "([a-z_]+)\.hpp"', re.MULTILINE)


def faults(src):
    found = []
    for header in sorted(src.glob("*.hpp")):
        unit = header.stem
        if unit not in LAYER_OF:
            found.append(f"{header.name}: not in any layer")
            continue
        for used in INCLUDE.findall(header.read_text()):
            if used not in LAYER_OF:
                found.append(f"{header.name}: includes {used}.hpp, which is in no layer")
            elif LAYER_OF[used] > LAYER_OF[unit]:
                found.append(f"{header.name} (layer {LAYER_OF[unit]}) includes {used}.hpp (layer {LAYER_OF[used]})")
    return found


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2] / "src")
    found = faults(src)
    for f in found:
        print(f)
    print(f"{len(list(src.glob('*.hpp')))} headers, {len(found)} includes against the layers")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
