#!/usr/bin/env bash
# Syntax-checks every source file for Windows with the mingw-w64 cross
# compiler, against the real Windows headers. The Boost, OpenSSL, RE2 and
# pugixml headers are the Linux ones (they are portable); only those folders
# are put on the include path, not the rest of /usr/include.
set -euo pipefail
src=$1
out=$2/windows-headers
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "missing $cxx (run scripts/setup.sh)" >&2; exit 1; }

rm -rf "$out" && mkdir -p "$out/openssl"
ln -s /usr/include/boost /usr/include/re2 /usr/include/pugixml.hpp /usr/include/pugiconfig.hpp "$out/"
ln -s /usr/include/openssl/* "$out/openssl/"
# OpenSSL keeps its configuration headers in the multiarch folder.
for f in /usr/include/x86_64-linux-gnu/openssl/*; do ln -sf "$f" "$out/openssl/"; done

check() {
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN \
    -DBOOST_ASIO_NO_DEPRECATED \
    -I"$src" -isystem "$out" "$1" || { echo "FAILED: $1" >&2; return 1; }
}
export -f check
export cxx src out
if find "$src" -maxdepth 1 -name '*.cpp' ! -name platform_linux.cpp -print0 |
   xargs -0 -n1 -P"$(nproc)" bash -c 'check "$0"'; then
  echo "all sources compile for Windows"
else
  exit 1
fi
