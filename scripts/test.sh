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

# The later builds (the sanitized ones, then the Windows one) run one after
# another in the background, niced, while the tests of the builds before them
# run: those mostly wait on their labs, so the builds take the processor time
# that the tests leave, and each test run starts as soon as its build is done.
# Each build writes its output into its log in build/, shown only when it
# fails, and its status as a line on descriptor 3, a pipe that ends when the
# builds do, so that no wait outlasts them. Arguments: the log, then the
# command.
build_logged() {
  local log=$1
  shift
  if "$@" >"$log" 2>&1; then echo 0 >&3; else tail -n 60 "$log" >&2; echo 1 >&3; fi
}

# Sanitized builds (HACKING.md, "Sanitizers"): address and undefined
# behaviour over the unit and end-to-end tests, with a short run of every fuzz
# target from the same build; threads over the unit tests and the end-to-end
# tests labelled "threads". Skipped when extra arguments pick tests of the
# plain build. Arguments: folder, targets, CMake options.
build_sanitized() {
  local dir="$top/$1" targets="$2" options="$3"
  # shellcheck disable=SC2086 # the lists split into words on purpose
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $options &&
    cmake --build "$dir" -j"$(nproc)" --target $targets
}
later_builds() {
  renice -n 19 -p "$BASHPID" >/dev/null || true
  if [ "$sanitized" = yes ]; then
    build_logged "$top/build/build-asan.log" build_sanitized build-asan "quillmap unit_tests fuzz_targets" \
      "-DCMAKE_CXX_COMPILER=clang++ -DQUILLMAP_FUZZ=ON"
    build_logged "$top/build/build-tsan.log" build_sanitized build-tsan "quillmap unit_tests" -DQUILLMAP_SANITIZE=thread
  fi
  build_logged "$top/build/build-windows.log" "$top/scripts/windows.sh" build
}
# Waits for the next of the later builds; fails when it failed.
built() {
  local rc
  read -r rc <&3 && [ "$rc" = 0 ]
}

sanitized=no
if [ $# -eq 0 ]; then sanitized=yes; fi
builds=$(mktemp -u)
mkfifo "$builds"
set -m # a process group of their own, ended with the script
later_builds 3>"$builds" &
later=$!
set +m
exec 3<"$builds"
rm "$builds"
trap 'kill -- -"$later" 2>/dev/null || true' EXIT

# A sanitizer slows everything down, so a test that failed on a time bound
# gets a second try; a sanitizer's finding fails the run anyway (the reports
# stay for sanitizer.reports). Arguments: folder, then ctest's.
test_sanitized() {
  local dir="$top/$1"
  shift
  (cd "$dir" && in_private_net ctest --output-on-failure -j2 --repeat until-pass:2 "$@")
}

status=0
(cd "$top/build" && in_private_net ctest --output-on-failure -j2 "$@") || status=1
if [ "$sanitized" = yes ]; then
  { built && test_sanitized build-asan -L 'unit|e2e|fuzz'; } || status=1
  { built && test_sanitized build-tsan -L 'unit|threads'; } || status=1
fi
{ built && "$top/scripts/windows.sh" test; } || status=1
{ "$top/scripts/package.sh" && in_private_net "$top/tests/package/run.sh" "$top"; } || status=1
exit $status
