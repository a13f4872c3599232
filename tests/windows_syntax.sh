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

failed=0
for f in "$src"/*.cpp; do
  [ "$(basename "$f")" = platform_linux.cpp ] && continue
  if ! "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN \
        -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW \
        -I"$src" -isystem "$out" "$f"; then
    echo "FAILED: $f" >&2
    failed=1
  fi
done
[ $failed = 0 ] && echo "all sources compile for Windows"
exit $failed
