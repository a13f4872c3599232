#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quillmap need.
# Safe to run again: packages that are already there are skipped. Needs root.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libssl-dev libre2-dev libpugixml-dev libgtest-dev libgmock-dev libbenchmark-dev
  ieee-data  # the hardware-address registry compiled into the program
  ola  # the ESTA manufacturer codes compiled into the program; a lighting peer for the labs
  librsvg2-bin icoutils  # the program's icons, rendered from its art
  xdg-utils  # opens the page in the browser
  # packaging (scripts/package.sh) and its tests
  dpkg-dev nsis lintian desktop-file-utils
  # the Windows build (scripts/windows.sh) and fuzzing
  g++-mingw-w64-x86-64-posix clang libclang-rt-14-dev
  # test labs and peers
  iproute2 procps python3 python3-zeroconf avahi-daemon wsdd minidlna miniupnpd wrk
  strace  # the order in which an upload and its record reach the disk
  tcpdump  # what the watch sends to one device, counted in its lab host
  dnsmasq-base samba  # a name server and NetBIOS (nmbd, which only the samba package carries)
  linuxptp ffmpeg  # PTP clocks (ptp4l, pmc) and SAP announcements; their daemons start only in labs
  # browser tests
  chromium nodejs
  poppler-utils  # pdftotext reads the printed report
)
# Node.js from other sources brings its own npm and conflicts with Debian's package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-missing.sh" setup "${packages[@]}"

# playwright-core drives Debian's chromium; it never downloads a browser of its own.
# The modules are installed again whenever the lock file changes.
browser="$top/tests/browser"
if [ -f "$browser/package-lock.json" ]; then
  lock=$(sha256sum < "$browser/package-lock.json")
  if [ "$(cat "$browser/node_modules/.installed-lock" 2>/dev/null)" != "$lock" ]; then
    (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock" > "$browser/node_modules/.installed-lock"
  fi
fi
