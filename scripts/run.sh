#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it with the given
# options (for example -no-browser or -port 8080).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j"$(nproc)" --target quillmap
exec "$top/build/quillmap" "$@"
