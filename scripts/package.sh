#!/usr/bin/env bash
# Builds the packages into build-package/: the Debian package
# quillmap_VERSION_amd64.deb (CPack, from the Linux build in build/) and the
# per-user Windows installer Quillmap-VERSION-setup.exe (makensis, from the
# Windows build in build-windows/, which scripts/windows.sh makes and tests).
# Installs what is missing (that needs root). tests/package/run.sh tests them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build-package

"$top/scripts/setup.sh"
if [ ! -f "$top/build-windows/build.ninja" ]; then
  echo "package: no Windows build yet: run scripts/windows.sh first" >&2
  exit 1
fi
rm -rf "$out" "$top/build/cpack" "$top/build-windows/installer"
mkdir -p "$out"

cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j"$(nproc)" --target quillmap install_files
(cd "$top/build" && cpack -G DEB -B "$top/build/cpack")
cp "$top"/build/cpack/*.deb "$out/"

# The Windows build folder keeps its configuration (and library folder) from
# scripts/windows.sh; this run finds makensis, which that one needs not.
cmake "$top/build-windows"
cmake --build "$top/build-windows" -j"$(nproc)" --target installer
cp "$top"/build-windows/installer/*.exe "$out/"
ls -l "$out"
