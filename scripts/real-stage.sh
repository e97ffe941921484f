#!/usr/bin/env bash
# The real stage: installs the real engine (built from source, with a wheel cache of
# its own so nothing built earlier on this machine is reused) into a scratch home the
# way a user does, then runs the tests of tests/real against that home.
# Extra arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VORN_VENV:-$root/.venv}
"$root/scripts/setup-venv.sh" "$venv"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-real.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export XDG_CACHE_HOME="$scratch/cache"
home="$scratch/home"
unset CMAKE_ARGS VORN_ENGINE_SOURCE

start=$SECONDS
"$venv/bin/vorn-builder" autoset --engine --home "$home"
echo "real stage: engine installed in $((SECONDS - start)) s"

# Components installed into the same home by later stages go here.

# The independent references of the model kinds' tests (tests/real/test_kinds_real.py):
# an embedding model's ONNX copy, run with its own tokenizer. In the test venv only.
"$venv/bin/python" -m pip install -q onnxruntime "tokenizers<1"

# The chat page's browser test drives headless Chromium through its driver.
if ! command -v chromedriver >/dev/null; then
    apt-get update && apt-get install -y chromium chromium-driver
fi

cd "$root"
VORN_REAL_HOME="$home" "$venv/bin/python" -P -m pytest tests/real "$@"
echo "real stage: done in $((SECONDS - start)) s"
