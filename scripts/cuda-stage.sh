#!/usr/bin/env bash
# The CUDA stage: the engine built with its CUDA backend on a machine with no GPU, no
# driver and no complete CUDA toolkit, the way `autoset --engine` builds it for a user
# who asks for it (CMAKE_ARGS, since detection picks CUDA only for a card it sees):
# NVIDIA's CUDA packages installed into the scratch home, one architecture and flash
# attention off to keep the compile short. Then tests/real/test_cuda_real.py checks
# that the programs start without a driver and list no device, and that the
# installation records CUDA with no usable device and why. Extra arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VORN_VENV:-$root/.venv}
"$root/scripts/setup-venv.sh" "$venv"

# pip's own cache, not the scratch one below: the packages' 591 MB are fetched once,
# and a later run on this machine fetches nothing.
PIP_CACHE_DIR=${PIP_CACHE_DIR:-$("$venv/bin/python" -m pip cache dir)}
export PIP_CACHE_DIR

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-cuda.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export XDG_CACHE_HOME="$scratch/cache"
home="$scratch/home"
unset VORN_ENGINE_SOURCE CUDACXX
export CMAKE_ARGS="-DGGML_CUDA=on -DCMAKE_CUDA_ARCHITECTURES=75 -DGGML_NATIVE=OFF -DGGML_CUDA_FA=OFF -DGGML_CUDA_FA_QUANTS=f16-f16"

start=$SECONDS
"$venv/bin/vorn-builder" autoset --engine --home "$home"
echo "cuda stage: engine built and installed in $((SECONDS - start)) s on $(nproc) cores"

cd "$root"
VORN_CUDA_HOME="$home" "$venv/bin/python" -P -m pytest tests/real/test_cuda_real.py -rs "$@"
echo "cuda stage: done in $((SECONDS - start)) s"
