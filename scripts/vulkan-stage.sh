#!/usr/bin/env bash
# The Vulkan stage: the engine built with its Vulkan backend (a user's CMAKE_ARGS, since
# detection never picks Vulkan for a software device) into a scratch home with a wheel
# cache of its own, then served on Mesa's software driver (lavapipe) with every layer
# offloaded. lavapipe is a CPU-type device, which ggml-vulkan skips unless
# GGML_VK_VISIBLE_DEVICES names it: this stage sets it, the product never does.
# Extra arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${VORN_VENV:-$root/.venv}
"$root/scripts/setup-venv.sh" "$venv"

packages=(mesa-vulkan-drivers libvulkan-dev glslc spirv-headers vulkan-tools)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "vulkan stage: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
vulkaninfo --summary 2>/dev/null | grep -E "deviceType|deviceName" || true

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-vulkan.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export XDG_CACHE_HOME="$scratch/cache"
home="$scratch/home"
unset VORN_ENGINE_SOURCE
export CMAKE_ARGS="-DGGML_VULKAN=on"
export GGML_VK_VISIBLE_DEVICES=0

start=$SECONDS
"$venv/bin/vorn-builder" autoset --engine --home "$home"
echo "vulkan stage: engine built and installed in $((SECONDS - start)) s on $(nproc) cores"

cd "$root"
VORN_VULKAN_HOME="$home" "$venv/bin/python" -P -m pytest tests/real/test_vulkan_real.py -rs "$@"
echo "vulkan stage: done in $((SECONDS - start)) s"
