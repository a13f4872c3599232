#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit tests,
# end-to-end tests inside network namespaces, browser tests and the Windows
# syntax check.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j"$(nproc)"
cd "$top/build"
ctest --output-on-failure -j2 "$@"
