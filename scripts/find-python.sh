#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter: $PYTHON if set, else a working
# python3.12 on PATH, else the 3.12 that pyenv holds.
set -euo pipefail

is_312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }

if [ -n "${PYTHON:-}" ]; then
    is_312 "$PYTHON" || { echo "PYTHON=$PYTHON is not CPython 3.12" >&2; exit 1; }
    command -v "$PYTHON"
    exit 0
fi
if command -v python3.12 >/dev/null 2>&1 && is_312 python3.12; then
    command -v python3.12
    exit 0
fi
if command -v pyenv >/dev/null 2>&1; then
    for candidate in "$(pyenv root)"/versions/3.12*/bin/python3.12; do
        if [ -x "$candidate" ] && is_312 "$candidate"; then
            echo "$candidate"
            exit 0
        fi
    done
fi
echo "CPython 3.12 not found: set PYTHON, put python3.12 on PATH or install it with pyenv" >&2
exit 1
