#!/usr/bin/env bash
# Runs the Windows tests under Wine: the unit tests, the program's own
# loopback checks (test_wine.py), then the program in a lab network
# (test_wine_lab.py). Usage: run.sh BUILD-WINDOWS-FOLDER
#
# No Wine process may reach this machine's network. Wine runs only in network
# namespaces made for these tests, whose only links lead to a lab's bridge:
# this one (scripts/windows.sh makes it), which must have no link but
# loopback, and the lab hosts of test_wine_lab.py, each of which
# Lab.check_contained passes before Wine starts there.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if ip -o link show | grep -qv ': lo:'; then
  echo "run.sh: this network namespace has a link besides loopback; refusing to start Wine" >&2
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
# Every unit-test binary (tests/unit/CMakeLists.txt). The time-zone rows of
# the one test left out are POSIX TZ texts (<+0130>-1:30), which the Windows C
# runtime does not read.
while IFS= read -r tests; do
  (cd "$(dirname "$tests")" && wine "$tests" --gtest_filter=-Rfc3339.FractionDigitsAndLocalOffset) || status=1
done < <(find "$build/tests" -name '*_tests.exe' | sort)
# PYTHONPATH: the test labs' kit, tests/labkit.
(cd "$here" && PYTHONPATH="$(dirname "$here")" QUILLMAP_EXE="$build/quillmap.exe" \
  /usr/bin/python3 -m unittest -v test_wine test_wine_lab) || status=1
exit $status
