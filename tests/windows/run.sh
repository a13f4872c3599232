#!/usr/bin/env bash
# Runs the Windows tests under Wine: the unit tests, then the program's own
# loopback checks (test_wine.py). Usage: run.sh BUILD-WINDOWS-FOLDER
#
# Only inside a network namespace with nothing but loopback (scripts/windows.sh
# makes one): no Wine process may reach this machine's network.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if ip -o link show | grep -qv ': lo:'; then
  echo "run.sh: this network namespace has more than loopback; refusing to start Wine" >&2
  exit 1
fi

# A Wine prefix made afresh for every run, outside the checkout. Wine must not
# offer to download Mono or Gecko for it, and no display is used.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/quillmap-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wineboot --init 2>/dev/null
wineserver --wait

status=0
# The time-zone rows of that test are POSIX TZ texts (<+0130>-1:30), which the
# Windows C runtime does not read.
(cd "$build/tests" && wine quillmap_tests.exe --gtest_filter=-Rfc3339.FractionDigitsAndLocalOffset) || status=1
(cd "$here" && QUILLMAP_EXE="$build/quillmap.exe" /usr/bin/python3 -m unittest -v test_wine) || status=1
exit $status
