"""The engine's Vulkan build on Mesa's software driver (scripts/vulkan-stage.sh): recorded
as a GPU build, and serving the tiny model with every layer on the Vulkan device.

lavapipe is a CPU-type device, which ggml-vulkan leaves out unless
GGML_VK_VISIBLE_DEVICES names it: the stage sets it for these tests only. Generation
there is slow and may differ from the CPU backend's at a near-tie, so an answer is
checked for being sound, not for its text.
"""

from __future__ import annotations

import functools
import json
import os
import re
import urllib.request
from pathlib import Path

import pytest
from tiny_gguf import make_tiny_llama

from vorn_builder import installer
from vorn_builder.toolchain.engine import build as engine
from command_line import run_cli

# The home the stage built into; tests/real/conftest.py gates this file by it.
HOME_ENV = "VORN_VULKAN_HOME"
OFFLOADED = re.compile(r"offloaded (\d+)/(\d+) layers to GPU")
SERVER_ENV = {"GGML_VK_VISIBLE_DEVICES": "0"}


cli = functools.partial(run_cli, timeout=600, env=SERVER_ENV)


@pytest.fixture(scope="module")
def vulkan_home() -> Path:
    return Path(os.environ[HOME_ENV])


def test_the_manifest_records_a_vulkan_build_with_offload(vulkan_home: Path) -> None:
    entry = installer.read_manifest(vulkan_home)["components"]["engine"]
    assert (entry["backend"], entry["gpu_offload"]) == ("vulkan", True)
    assert entry["config_key"].startswith("vulkan-")
    assert "-DGGML_VULKAN=on" in engine.read_state(vulkan_home)["cmake_args"]


def test_the_tiny_model_answers_with_every_layer_on_the_vulkan_device(
    vulkan_home: Path, tmp_path: Path
) -> None:
    model = make_tiny_llama(tmp_path / "tiny.gguf")
    log = vulkan_home / "logs" / "server.log"
    logged_before = log.stat().st_size if log.exists() else 0
    # --verbose: llama-server names the device of the layers it offloads only at its debug level.
    done = cli(vulkan_home, "serve", "--model", str(model), "--gpu-layers", "99", "--port", "0", "--detach",
               "--verbose")
    assert done.returncode == 0, done.stderr
    try:
        url = json.loads((vulkan_home / "serve.json").read_text())["url"]
        with urllib.request.urlopen(f"{url}/models", timeout=30) as response:
            name = json.load(response)["data"][0]["id"]
        body = {"model": name, "messages": [{"role": "user", "content": "Say hello."}],
                "max_tokens": 8, "temperature": 0}
        request = urllib.request.Request(f"{url}/chat/completions", data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        # The software device makes a few tokens a second.
        with urllib.request.urlopen(request, timeout=300) as response:
            reply = json.load(response)
    finally:
        stopped = cli(vulkan_home, "stop")
    assert stopped.returncode == 0, stopped.stderr
    choice = reply["choices"][0]
    assert choice["finish_reason"] in ("length", "stop")
    assert isinstance(choice["message"]["content"], str) and reply["usage"]["completion_tokens"] >= 1

    with open(log, "rb") as stream:
        stream.seek(logged_before)
        logged = stream.read().decode(errors="replace")
    counts = OFFLOADED.findall(logged)
    assert counts, "the server's log says nothing of offloaded layers"
    done_layers, all_layers = map(int, counts[-1])
    assert done_layers == all_layers > 0
    assert "llvmpipe" in logged
