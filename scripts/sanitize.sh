#!/usr/bin/env bash
# Builds the extension unstripped with AddressSanitizer and UndefinedBehaviorSanitizer
# into its own venv (.venv-asan) and runs under it the tests that reach the extension
# (in parallel workers, as scripts/test.sh does). Any sanitizer report, in pytest
# itself or in a subprocess a test starts, fails the run. Extra arguments go to pytest
# in place of that list of tests.
# Usage: scripts/sanitize.sh [pytest args...]   (VORN_ASAN_VENV overrides the venv)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VORN_ASAN_VENV:-$root/.venv-asan}
"$root/scripts/setup-venv.sh" "$venv" \
    -C cmake.define.VORN_SANITIZE=ON \
    -C cmake.build-type=RelWithDebInfo \
    -C install.strip=false

# The extension must really be the instrumented one: a plain build would pass
# the suite below without checking anything.
module=$("$venv/bin/python" -P -c '
import importlib.util
print(importlib.util.find_spec("vorn_builder.autoset").origin)')
if ! nm -D --undefined-only "$module" | grep '__asan_report' >/dev/null; then
    echo "sanitize: $module is not built with AddressSanitizer" >&2
    exit 1
fi

libasan=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so)
for lib in "$libasan" "$libstdcxx"; do
    if [ ! -e "$lib" ]; then
        echo "sanitize: $lib not found (is g++ installed?)" >&2
        exit 1
    fi
done

# Reports go to files as well as ending the process that made them: a report in a
# subprocess whose failure a test expects (a failed load, say) must still fail
# the run.
logs=$(mktemp -d "${TMPDIR:-/tmp}/vorn-sanitize.XXXXXX")
trap 'rm -rf "$logs"' EXIT

status=0
(
    cd "$root"
    export LD_PRELOAD="$libasan $libstdcxx"
    export PYTHONMALLOC=malloc
    # Leak detection stays off: the interpreter keeps much of its memory until exit.
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:log_path=$logs/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
    if [ "$#" -eq 0 ]; then
        # The tests that call into the compiled module, directly or through a command
        # that runs an auto-setup pass; the toolchain's own tests never reach it.
        set -- tests/test_binding.py tests/test_choices.py tests/test_config_writer.py tests/test_run.py \
            tests/test_load.py tests/test_leaks.py tests/test_threads.py tests/test_nomemory.py \
            tests/test_hostile.py tests/test_cli.py tests/test_reporter.py tests/test_hardware.py \
            tests/test_installer_bootstrap.py tests/test_build_stamp.py
    fi
    exec "$venv/bin/python" -P -m pytest -p no:cacheprovider -n "${VORN_TEST_WORKERS:-auto}" "$@"
) || status=$?

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
    echo "sanitize: sanitizer reports:" >&2
    for report in $reports; do
        echo "==== $report" >&2
        cat "$report" >&2
    done
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "sanitize: test suite failed under the sanitizers (exit $status)" >&2
fi
exit "$status"
