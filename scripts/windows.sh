#!/usr/bin/env bash
# Builds the Windows program, build-windows/quillmap.exe, with Debian's
# mingw-w64 cross compiler and runs the Windows tests under Wine, inside a
# network namespace of their own. Installs what is missing (that needs root).
#
# The libraries come from scripts/windows-deps.sh, which cross-builds them
# from Debian's source packages once and caches them outside the checkout.
#
# Usage: windows.sh [build|test]: only the build, or only the tests of a
# build made before; both without an argument.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-windows
step=${1:-all}
case $step in
  all | build | test) ;;
  *) echo "usage: windows.sh [build|test]" >&2; exit 2 ;;
esac

packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 cmake ninja-build pkg-config
  librsvg2-bin icoutils  # the program's icon
  # cross-building Debian's source packages (b2 and RE2's tables are made natively)
  dpkg-dev g++ make perl bison xz-utils unicode-data python3-six
  # the tests
  wine wine64 python3 iproute2 util-linux
)
build_windows() {
  "$top/scripts/install-missing.sh" windows "${packages[@]}"
  local prefix
  prefix=$("$top/scripts/windows-deps.sh")
  cmake -S "$top" -B "$build" -G Ninja --toolchain "$top/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQM_WINDOWS_PREFIX="$prefix"
  cmake --build "$build" -j"$(nproc)" --target quillmap unit_tests
}
[ "$step" = test ] || build_windows
if [ "$step" = build ]; then exit 0; fi

# The tests run in a private network namespace that has nothing but loopback,
# and make their lab networks from there (tests/windows/run.sh says where Wine
# may run).
run_tests='ip link set lo up && exec "$0" "$1"'
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c "$run_tests" "$top/tests/windows/run.sh" "$build"
fi
# Root only inside a user namespace cannot make a lab: its test skips.
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec env QM_UNPRIVILEGED=1 unshare --user --map-root-user --net -- sh -c "$run_tests" "$top/tests/windows/run.sh" "$build"
fi
echo "windows: SKIPPED the Windows tests: no private network namespace can be made here" \
  "(needs root or user namespaces), and Wine must not run on this machine's network" >&2
