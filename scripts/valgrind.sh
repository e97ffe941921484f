#!/usr/bin/env bash
# Runs the test suite, or the tests named as arguments, under valgrind memcheck,
# with the extension built unstripped with debug information into its own venv
# (.venv-valgrind) so that reports name its source lines. Python subprocesses that
# the tests start are checked too. Fails when any process reports an error.
# Slow (tens of times slower than a plain run): for people, not for CI.
# Usage: scripts/valgrind.sh [pytest args...]   e.g. scripts/valgrind.sh tests/test_leaks.py
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VORN_VALGRIND_VENV:-$root/.venv-valgrind}
command -v valgrind >/dev/null || { echo "valgrind: not installed (apt-get install valgrind)" >&2; exit 1; }
"$root/scripts/setup-venv.sh" "$venv" \
    -C cmake.build-type=RelWithDebInfo \
    -C install.strip=false

logs=$(mktemp -d "${TMPDIR:-/tmp}/vorn-valgrind.XXXXXX")
suppressions=()
if [ -f "$root/scripts/valgrind-python.supp" ]; then
    suppressions=(--suppressions="$root/scripts/valgrind-python.supp")
fi

status=0
(
    cd "$root"
    # The interpreter's own small-object allocator hides single allocations from
    # memcheck; plain malloc makes every object a block of its own.
    export PYTHONMALLOC=malloc
    # Leaks are not checked: the interpreter keeps much of its memory until exit
    # (tests/test_leaks.py checks growth across calls instead).
    exec valgrind --tool=memcheck --error-exitcode=99 --leak-check=no \
        --track-origins=yes --num-callers=40 --trace-children=yes \
        --log-file="$logs/memcheck.%p" "${suppressions[@]}" \
        "$venv/bin/python" -P -m pytest -p no:cacheprovider "$@"
) || status=$?

# Every process logs its summary; a subprocess whose failure a test expected
# would otherwise hide its report.
failed=0
for log in "$logs"/memcheck.*; do
    [ -e "$log" ] || continue
    if ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
        echo "==== $log" >&2
        cat "$log" >&2
        failed=1
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "valgrind: memcheck reported errors (logs kept in $logs)" >&2
    exit 1
fi
rm -rf "$logs"
if [ "$status" -ne 0 ]; then
    echo "valgrind: test suite failed under memcheck (exit $status)" >&2
fi
exit "$status"
