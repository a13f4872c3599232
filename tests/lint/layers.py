#!/usr/bin/env python3
"""Checks that every source in src/ includes only its own folder and the
folders before it.

The folders are HACKING.md's, from the bottom up. Every quoted include names
its folder ("discovery/mdns.hpp"); a source in no folder of the list, or in a
folder the list does not know, fails the check, so a new folder is placed on
purpose. The top files (main.cpp, startup.cpp, startup.hpp) lie in src/
itself and may include every folder and each other. Usage: layers.py [SRC_DIR]
"""
import pathlib
import re
import sys

FOLDERS = ["platform", "base", "async", "http", "devices", "discovery", "diagnostics", "manuals", "site", "app",
           "routes"]
RANK = {folder: rank for rank, folder in enumerate(FOLDERS)}
TOP = {"main.cpp", "startup.cpp", "startup.hpp"}
# Written into the build folder's generated/ at build time.
GENERATED = {"base/version.hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def sources(src):
    return sorted(p for p in src.rglob("*") if p.suffix in (".hpp", ".cpp"))


def faults(src):
    found = []
    for path in sources(src):
        name = path.relative_to(src).as_posix()
        folder = name.split("/")[0] if "/" in name else None
        if folder is None and name not in TOP:
            found.append(f"{name}: in no folder")
            continue
        if folder is not None and (folder not in RANK or name.count("/") != 1):
            found.append(f"{name}: not in a known folder")
            continue
        for used in INCLUDE.findall(path.read_text()):
            if folder is None and used in TOP:
                continue
            if used.count("/") != 1:
                found.append(f"{name}: includes {used}, which names no folder")
                continue
            if not (src / used).is_file() and used not in GENERATED:
                found.append(f"{name}: includes {used}, which does not exist")
                continue
            to = used.split("/")[0]
            if to not in RANK:
                found.append(f"{name}: includes {used}, which is in no known folder")
            elif folder is not None and RANK[to] > RANK[folder]:
                found.append(f"{name} ({folder}) includes {used} ({to}, later in the list)")
    return found


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2] / "src")
    found = faults(src)
    for f in found:
        print(f)
    print(f"{len(sources(src))} sources in {len(FOLDERS)} folders, {len(found)} includes against the order")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
