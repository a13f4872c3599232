#!/usr/bin/env bash
# Tests the packages that scripts/package.sh made: the Debian package (its
# contents and lintian; then, as root, installing it on this machine, starting
# the installed program and removing it again) and the Windows installer under
# Wine (installing, starting, uninstalling). Usage: run.sh CHECKOUT
#
# Only inside a network namespace with nothing but loopback (scripts/test.sh
# makes one): neither the installed program nor Wine may reach this machine's
# network.
set -euo pipefail
top=$(cd "$1" && pwd)

if ip -o link show | grep -qv ': lo:'; then
  echo "run.sh: this network namespace has more than loopback; refusing to start the packaged programs" >&2
  exit 1
fi

export QM_CHECKOUT=$top
export PYTHONPATH=$top/tests  # the test labs' kit, tests/labkit
cd "$(dirname "$0")"
exec /usr/bin/python3 -m unittest -v test_deb test_installer
