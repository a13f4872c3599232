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
  librsvg2-bin icoutils  # the program's icons, rendered from its art
  xdg-utils  # opens the page in the browser
  # packaging (scripts/package.sh) and its tests
  dpkg-dev nsis lintian desktop-file-utils
  # the Windows build (scripts/windows.sh) and fuzzing
  g++-mingw-w64-x86-64-posix clang libclang-rt-14-dev
  # test labs and peers
  iproute2 procps python3 python3-zeroconf avahi-daemon wsdd minidlna miniupnpd wrk
  # browser tests
  chromium nodejs
)
# Node.js from other sources brings its own npm and conflicts with Debian's package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  # Daemons among the test peers must never start in this machine's own network:
  # forbid service starts while installing (tests start them inside lab namespaces only).
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# playwright-core drives Debian's chromium; it never downloads a browser of its own.
top=$(cd "$(dirname "$0")/.." && pwd)
# The modules are installed again whenever the lock file changes.
browser="$top/tests/browser"
if [ -f "$browser/package-lock.json" ]; then
  lock=$(sha256sum < "$browser/package-lock.json")
  if [ "$(cat "$browser/node_modules/.installed-lock" 2>/dev/null)" != "$lock" ]; then
    (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock" > "$browser/node_modules/.installed-lock"
  fi
fi
