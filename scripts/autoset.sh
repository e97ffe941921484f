#!/usr/bin/env bash
# From a fresh clone: sets up the venv, installs the package and runs one
# auto-setup pass for every component. Extra arguments go to `vorn-builder autoset`
# (for example --home DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VORN_VENV:-$root/.venv}
"$root/scripts/setup-venv.sh" "$venv"
cd "$HOME"
exec "$venv/bin/vorn-builder" autoset --all "$@"
