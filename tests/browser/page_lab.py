"""The lab network of the page's end-to-end test (run with /usr/bin/python3, as root).

    page_lab.py COMMAND...

Builds a bridged lab (tests/e2e/lab.py) with simulated devices that announce
themselves over mDNS, runs COMMAND inside its "pc" host with the lab's layout
in QUILLMAP_LAB (JSON), and exits with the command's status. Everything is
torn down on the way out.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from lab import Lab  # noqa: E402

NET = "10.80.0"
NDI = {"type": "_ndi._tcp", "name": "STUDIO-PC (Cam 1)", "port": 5961, "txt": {"groups": "public"}}
# Twenty TXT entries with values, and two without: the dialog shows the first twelve with values.
DANTE_TXT = {"arcp_vers": "", **{f"k{i:02d}": f"v{i}" for i in range(20)}, "zz": ""}
DANTE = {"type": "_netaudio-arc._udp", "name": "Stage box A", "port": 4440, "txt": DANTE_TXT}


def main():
    with Lab() as lab:
        pc = lab.host("pc", f"{NET}.2/24")
        lab.host("ndi", f"{NET}.20/24").zeroconf("studio-pc", [NDI])
        lab.host("dante", f"{NET}.21/24").zeroconf("stage-box-a", [DANTE])
        layout = {"pc": f"{NET}.2", "ndi": f"{NET}.20", "dante": f"{NET}.21", "silent": f"{NET}.99",
                  "danteTxt": [f"{k}={v}" for k, v in DANTE_TXT.items() if v][:12]}
        env = {**os.environ, "QUILLMAP_LAB": json.dumps(layout)}
        return pc.run(sys.argv[1:], timeout=300, env=env, capture_output=False).returncode


if __name__ == "__main__":
    sys.exit(main())
