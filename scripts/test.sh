#!/usr/bin/env bash
# From a fresh clone: sets up the venv, builds and installs the package (skipped
# when nothing changed since the last build; --rebuild first forces it), runs the
# tests, in parallel workers (one per processor; VORN_TEST_WORKERS=N sets how many,
# 0 runs them in this process). Extra arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VORN_VENV:-$root/.venv}
setup=("$root/scripts/setup-venv.sh")
if [ "${1:-}" = "--rebuild" ]; then
    setup+=(--rebuild)
    shift
fi
"${setup[@]}" "$venv"
# Run from the tests' parent with the installed package: the source folder has
# no compiled module, so it must never shadow the installed one.
cd "$root"
exec "$venv/bin/python" -P -m pytest -n "${VORN_TEST_WORKERS:-auto}" "$@"
