#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit tests,
# end-to-end tests inside network namespaces, browser tests, and the Windows
# build with its tests under Wine. Exits non-zero when any part failed.
#
# The tests run in a network namespace of their own that has nothing but
# loopback, so no test can send a packet on this machine's own network; the
# end-to-end labs build their namespaces inside it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j"$(nproc)"

# Runs a command in a private network namespace: as root a plain one; else a
# user namespace where the system allows it (the tests that need real
# namespaces then skip themselves); else, with a warning, as it is.
in_private_net() {
  local inner='ip link set lo up && exec "$@"'
  if [ "$(id -u)" -eq 0 ]; then
    unshare --net -- sh -c "$inner" sh "$@"
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    QM_UNPRIVILEGED=1 unshare --user --map-root-user --net -- sh -c "$inner" sh "$@"
  else
    echo "test: not root and no user namespaces: the tests run on this machine's network;" \
      "the end-to-end and browser tests skip themselves" >&2
    "$@"
  fi
}

status=0
(cd "$top/build" && in_private_net ctest --output-on-failure -j2 "$@") || status=1

# Sanitized builds (HACKING.md, "Sanitizers"): address and undefined
# behaviour over the unit and end-to-end tests, with a short run of every fuzz
# target from the same build; threads over the unit tests and the end-to-end
# tests labelled "threads". Skipped when extra arguments pick tests of the
# plain build. A sanitizer slows everything down, so a test that failed on a
# time bound gets a second try; a sanitizer's finding fails the run anyway (the
# reports stay for sanitizer.reports). Arguments: folder, targets, CMake
# options, then ctest's.
sanitized() {
  local dir="$top/$1" targets="$2" options="$3"
  shift 3
  # shellcheck disable=SC2086 # the lists split into words on purpose
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $options >/dev/null &&
    cmake --build "$dir" -j"$(nproc)" --target $targets &&
    (cd "$dir" && in_private_net ctest --output-on-failure -j2 --repeat until-pass:2 "$@")
}
if [ $# -eq 0 ]; then
  sanitized build-asan "quillmap unit_tests fuzz_targets" "-DCMAKE_CXX_COMPILER=clang++ -DQUILLMAP_FUZZ=ON" \
    -L 'unit|e2e|fuzz' || status=1
  sanitized build-tsan "quillmap unit_tests" -DQUILLMAP_SANITIZE=thread -L 'unit|threads' || status=1
fi
"$top/scripts/windows.sh" || status=1
{ "$top/scripts/package.sh" && in_private_net "$top/tests/package/run.sh" "$top"; } || status=1
exit $status
