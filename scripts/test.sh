#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit tests,
# end-to-end tests inside network namespaces, browser tests, and the Windows
# build with its tests under Wine.
#
# The tests run in a network namespace of their own that has nothing but
# loopback, so no test can send a packet on this machine's own network; the
# end-to-end labs build their namespaces inside it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j"$(nproc)"
"$top/scripts/windows.sh"
cd "$top/build"
run_tests='ip link set lo up && exec ctest --output-on-failure -j2 "$@"'
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c "$run_tests" sh "$@"
fi
# Without root, a user namespace gives the same private network where the
# system allows it; the tests that need real namespaces then skip themselves.
if unshare --user --map-root-user --net true 2>/dev/null; then
  export QM_UNPRIVILEGED=1
  exec unshare --user --map-root-user --net -- sh -c "$run_tests" sh "$@"
fi
echo "test: not root and no user namespaces: the tests run on this machine's network;" \
  "the end-to-end and browser tests skip themselves" >&2
exec ctest --output-on-failure -j2 "$@"
