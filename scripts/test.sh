#!/usr/bin/env bash
# From a fresh clone: sets up the venv, builds and installs the package, runs the tests.
# Extra arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VORN_VENV:-$root/.venv}
"$root/scripts/setup-venv.sh" "$venv"
# Run from the tests' parent with the installed package: the source folder has
# no compiled module, so it must never shadow the installed one.
cd "$root"
exec "$venv/bin/python" -P -m pytest "$@"
