"""The engine's CUDA build on a machine with neither a CUDA toolkit nor a driver
(scripts/cuda-stage.sh): compiled and linked with NVIDIA's packages, its programs start
and list no device, and the installation says so and why.
"""

from __future__ import annotations

import os
import stat
import subprocess
from pathlib import Path

import pytest

from vorn_builder import installer
from vorn_builder.toolchain.engine import build, cuda_toolkit

# The home the stage built into; tests/real/conftest.py gates this file by it.
HOME_ENV = "VORN_CUDA_HOME"


@pytest.fixture(scope="module")
def cuda_home() -> Path:
    return Path(os.environ[HOME_ENV])


def test_the_installation_records_cuda_with_no_usable_device_and_why(cuda_home: Path) -> None:
    entry = installer.read_manifest(cuda_home)["components"]["engine"]
    assert (entry["backend"], entry["gpu_offload"]) == ("cuda", False)
    assert entry["config_key"].startswith("cuda-")
    state = build.read_state(cuda_home)
    # No driver on the machine that runs this stage.
    assert cuda_toolkit.DRIVER_LIBRARY in state["no_device"]
    assert state["no_device"] == entry["no_device"]
    assert f"-DCUDAToolkit_ROOT={cuda_toolkit.packages_folder(cuda_home) / cuda_toolkit.PACKAGES_TREE}" in state["cmake_args"]


def test_the_server_starts_without_a_driver_and_lists_no_device(cuda_home: Path) -> None:
    done = subprocess.run([str(build.server_binary(cuda_home)), "--list-devices"], capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert build.offload_devices(done.stdout + done.stderr) == []
    assert "Available devices:" in done.stdout + done.stderr


def test_the_runtime_libraries_sit_beside_the_programs_as_recorded_files(cuda_home: Path) -> None:
    folder = build.programs_dir(cuda_home)
    recorded = build.read_state(cuda_home)["programs"]
    for name in cuda_toolkit.RUNTIME_LIBRARIES:
        info = os.lstat(folder / name)
        assert stat.S_ISREG(info.st_mode), name
        assert recorded[name] == build.file_sha256(folder / name)
    # The CUDA backend is linked against them, and they are not the machine's.
    listing = subprocess.run(["ldd", str(folder / "libggml-cuda.so.1")], capture_output=True, text=True,
                             timeout=60).stdout
    for name in cuda_toolkit.RUNTIME_LIBRARIES:
        assert f"{name} => {folder / name}" in listing, listing


def test_the_binding_finds_the_libraries_of_the_engine_folder(cuda_home: Path) -> None:
    (library,) = build.venv_dir(cuda_home).glob("lib/python*/site-packages/llama_cpp/lib/libggml-cuda.so")
    listing = subprocess.run(["ldd", str(library)], capture_output=True, text=True, timeout=60).stdout
    assert "not found" not in listing, listing
    for name in cuda_toolkit.RUNTIME_LIBRARIES:
        assert f"{name} => {library.parent / name}" in listing, listing
        assert (library.parent / name).resolve() == build.programs_dir(cuda_home) / name
