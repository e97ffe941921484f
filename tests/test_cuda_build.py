"""The CUDA build: the toolkit found (complete, partial, none), NVIDIA's packages
installed when none is complete, CMake's arguments and the architectures, the driver's
checks, and what the programs are given to run."""

from __future__ import annotations

import os
import stat
from pathlib import Path
from typing import Any

import pytest

from vorn_builder.process import ProgramError
from vorn_builder.toolchain.engine import build as engine
from vorn_builder.toolchain.engine import plan as planning
from vorn_builder.toolchain.engine import cuda_toolkit
from vorn_builder.toolchain.engine.plan import BASE_CMAKE_ARGS, Toolkits
from vorn_builder.toolchain.engine.cuda_toolkit import CudaToolkit
from vorn_builder.toolchain.engine.vulkan_sdk import VulkanSDK

RUNTIME = "the CUDA runtime's headers"
CUBLAS = ("cuBLAS's headers", "cuBLAS's libraries to link (libcublas.so, libcublasLt.so)")
FULL = ("bin/nvcc", "include/cuda.h", "include/cuda_runtime.h", "include/cublas_v2.h", "include/cub/cub.cuh",
        "include/nvml.h", "lib64/libcudart.so", "lib64/libcublas.so")


def make_toolkit(folder: Path, files: tuple[str, ...] = FULL, version: int = 12040) -> Path:
    for name in files:
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"#define CUDA_VERSION {version}\n" if name.endswith("cuda.h") else "")
    return folder


def without(*names: str) -> tuple[str, ...]:
    return tuple(name for name in FULL if name not in names)


# --- detection ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("files", "lacking"),
    [
        pytest.param(FULL, (), id="complete"),
        pytest.param(without("include/cublas_v2.h", "lib64/libcublas.so"), CUBLAS, id="no-cublas"),
        pytest.param(without("include/nvml.h"), ("nvml.h",), id="no-nvml-header"),
        pytest.param(without("include/cub/cub.cuh"), ("CCCL (cub and thrust)",), id="no-cccl"),
        pytest.param(without("lib64/libcudart.so"), ("the CUDA runtime's library to link (libcudart.so)",),
                     id="runtime-without-its-plain-name"),
    ],
)
def test_a_toolkit_is_complete_only_with_every_piece(tmp_path: Path, files: tuple[str, ...], lacking: tuple) -> None:
    root = make_toolkit(tmp_path / "cuda-12.4", files)
    found = cuda_toolkit.detect_toolkit({"CUDA_HOME": str(root)}, root=tmp_path, which=lambda name: None)
    assert found is not None
    assert (found.root, found.nvcc, found.version) == (str(root), str(root / "bin/nvcc"), "12.4")
    assert found.lacking == lacking and found.complete is (not lacking)
    if not lacking:
        assert found.libraries == str(root / "lib64")


def test_a_wrapper_on_path_leads_to_the_toolkit_and_a_partial_one_is_named(tmp_path: Path) -> None:
    # As on an image with a script /usr/local/bin/nvcc that runs a toolkit without cuBLAS.
    toolkit = make_toolkit(tmp_path / "usr/local/cuda-13.0", without("include/cublas_v2.h", "lib64/libcublas.so"),
                           version=13000)
    (tmp_path / "usr/local/cuda").symlink_to(toolkit)
    wrapper = make_toolkit(tmp_path / "usr/local", ("bin/nvcc",)) / "bin/nvcc"
    found = cuda_toolkit.detect_toolkit({}, root=tmp_path, which=lambda name: str(wrapper) if name == "nvcc" else None)
    assert found is not None
    assert (found.root, found.version, found.lacking) == (str(toolkit), "13.0", CUBLAS)
    line = cuda_toolkit.partial_line(found)
    assert str(toolkit) in line and "cuBLAS" in line and cuda_toolkit.PACKAGES_VERSION in line


def test_no_nvcc_anywhere_is_no_toolkit(tmp_path: Path) -> None:
    make_toolkit(tmp_path / "usr/local/cuda", without("bin/nvcc"))
    assert cuda_toolkit.detect_toolkit({}, root=tmp_path, which=lambda name: None) is None


# --- NVIDIA's packages --------------------------------------------------------------


def fake_pip(tmp_path: Path, *, fail: bool = False) -> Path:
    """A "python" whose ``-m pip install --target DIR`` lays out the packages' tree, with
    only the versioned library names, as NVIDIA's wheels do."""
    calls = tmp_path / "pip-calls"
    script = tmp_path / "python"
    tree = "$target/nvidia/cu13"
    script.write_text(
        "#!/bin/sh\n"
        f'echo "$@" >> {calls}\n'
        f"{'echo resolver gave up; exit 1' if fail else ''}\n"
        'while [ "$1" != "--target" ]; do shift; done; target=$2\n'
        "echo 'Collecting cuda-toolkit==13.5.1'\n"
        "echo 'Downloading https://files.example/nvidia_cublas-13.11-py3-none-manylinux.whl (401.0 MB)'\n"
        "echo 'Installing collected packages: nvidia-cublas, cuda-toolkit'\n"
        f"mkdir -p {tree}/bin {tree}/include/cccl/cub {tree}/lib\n"
        f"printf '#define CUDA_VERSION 13050\\n' > {tree}/include/cuda.h\n"
        f"for f in bin/nvcc include/cuda_runtime.h include/cublas_v2.h include/cccl/cub/cub.cuh include/nvml.h"
        f" lib/libcudart.so.13 lib/libcublas.so.13 lib/libcublasLt.so.13; do echo x > {tree}/$f; done\n"
    )
    script.chmod(0o755)
    return script


def test_the_packages_are_installed_once_with_the_names_cmake_links(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    folder = tmp_path / "home/toolchains/cuda-13.5.1"
    python = fake_pip(tmp_path)
    toolkit = cuda_toolkit.ensure_packages(folder, python=python, env={}, log_file=tmp_path / "log")
    assert toolkit.complete and toolkit.from_packages and toolkit.version == "13.5"
    # The tree the plan pointed CMake at before it was installed.
    planned = cuda_toolkit.packages_toolkit(tmp_path / "home")
    assert (toolkit.root, toolkit.nvcc, toolkit.libraries) == (planned.root, planned.nvcc, planned.libraries)
    lib = folder / "nvidia/cu13/lib"
    assert {p.name: os.readlink(p) for p in lib.iterdir() if p.is_symlink()} == {
        "libcudart.so": "libcudart.so.13", "libcublas.so": "libcublas.so.13", "libcublasLt.so": "libcublasLt.so.13"}
    out = capsys.readouterr().out
    assert "591 MB to download" in out and "1.1 GB installed" in out
    assert "downloading nvidia_cublas-13.11-py3-none-manylinux.whl (401.0 MB)" in out
    (call,) = (tmp_path / "pip-calls").read_text().splitlines()
    assert call.endswith(f"--target {folder.with_name('.cuda-13.5.1.partial')} {cuda_toolkit.REQUIREMENT}")
    # Installed, it is only checked.
    assert cuda_toolkit.ensure_packages(folder, python=python, env={}, log_file=tmp_path / "log") == toolkit
    assert len((tmp_path / "pip-calls").read_text().splitlines()) == 1


def test_a_failed_install_of_the_packages_leaves_nothing(tmp_path: Path) -> None:
    folder = tmp_path / "home/toolchains/cuda-13.5.1"
    with pytest.raises(ProgramError):
        cuda_toolkit.ensure_packages(folder, python=fake_pip(tmp_path, fail=True), env={}, log_file=tmp_path / "log")
    assert list(folder.parent.iterdir()) == []


# --- the plan -----------------------------------------------------------------------


def machine(*capabilities: str, driver_cuda: str | None = None) -> dict[str, Any]:
    devices = [{"name": "RTX", "vendor": "NVIDIA", "kind": "discrete", "vram_gb": 8.0, "compute_capability": cap,
                **({"driver_cuda": driver_cuda, "driver_version": "535.104.05"} if driver_cuda else {})}
               for cap in capabilities]
    return {"cpu": {"model": "Test CPU"}, "gpu": {"detected": bool(devices), "vram_gb": 8.0, "devices": devices}}


PACKAGES = cuda_toolkit.packages_toolkit(Path("/home/me/.vorn"))
TREE = "/home/me/.vorn/toolchains/cuda-13.5.1/nvidia/cu13"
SYSTEM = CudaToolkit("/usr/local/cuda-12.4", "/usr/local/cuda-12.4/bin/nvcc", "12.4", (), "/usr/local/cuda-12.4/lib64")
PARTIAL = CudaToolkit("/usr/local/cuda-13.0", "/usr/local/cuda-13.0/bin/nvcc", "13.0", CUBLAS)
VULKAN = VulkanSDK(glslc="/usr/bin/glslc", headers="/usr/include", header_version=275, layer_settings=True,
                   spirv_headers="/usr/share/cmake/SPIRV-Headers/SPIRV-HeadersConfig.cmake",
                   loader="/usr/lib/libvulkan.so")


def packages_args(archs: str | None) -> list[str]:
    return ["-DGGML_CUDA=on", *([f"-DCMAKE_CUDA_ARCHITECTURES={archs}"] if archs else []), "-DGGML_CUDA_NO_VMM=ON",
            f"-DCUDAToolkit_ROOT={TREE}", f"-DCMAKE_CUDA_COMPILER={TREE}/bin/nvcc",
            f"-DCMAKE_EXE_LINKER_FLAGS=-Wl,-rpath-link,{TREE}/lib",
            f"-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-rpath-link,{TREE}/lib"]


@pytest.mark.parametrize(
    ("hw", "found", "cmake_args", "args", "said"),
    [
        pytest.param(machine("8.6", "8.9"), None, "", packages_args("86;89"), [], id="no-toolkit-packages"),
        pytest.param(machine("7.5"), PARTIAL, "", packages_args("75"),
                     ["/usr/local/cuda-13.0 is not used: it lacks cuBLAS"], id="partial-toolkit-named-packages"),
        pytest.param(machine("8.6"), SYSTEM, "", [
            "-DGGML_CUDA=on", "-DCMAKE_CUDA_ARCHITECTURES=86", "-DGGML_CUDA_NO_VMM=ON",
            "-DCUDAToolkit_ROOT=/usr/local/cuda-12.4", "-DCMAKE_CUDA_COMPILER=/usr/local/cuda-12.4/bin/nvcc",
            "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-rpath-link,/usr/local/cuda-12.4/lib64",
            "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-rpath-link,/usr/local/cuda-12.4/lib64"], [], id="complete-system-toolkit"),
        pytest.param(machine("8.6", ""), None, "", packages_args("native"), [], id="one-capability-unknown"),
        # Asked for without a card (a CI machine): the user's architectures, after ours.
        pytest.param(machine(), PARTIAL, "-DGGML_CUDA=on -DCMAKE_CUDA_ARCHITECTURES=75 -DGGML_CUDA_FA=OFF",
                     [*packages_args(None), "-DGGML_CUDA=on", "-DCMAKE_CUDA_ARCHITECTURES=75", "-DGGML_CUDA_FA=OFF"],
                     ["is not used"], id="user-args-after-the-packages"),
        pytest.param(machine(), None, "-DGGML_CUDA=on -DCUDAToolkit_ROOT=/opt/cuda",
                     ["-DGGML_CUDA=on", "-DCUDAToolkit_ROOT=/opt/cuda"], [], id="user-names-the-toolkit"),
    ],
)
def test_the_cuda_plan_uses_a_complete_toolkit_else_the_packages(
    hw: dict, found: CudaToolkit | None, cmake_args: str, args: list[str], said: list[str]
) -> None:
    env = {"CMAKE_ARGS": cmake_args} if cmake_args else {}
    plan = planning.plan_build(hw, Toolkits(cuda=found), env, system="Linux", machine="x86_64", cuda_packages=PACKAGES)
    assert plan.backend == "cuda" and plan.missing == ()
    assert plan.cmake_args == (*BASE_CMAKE_ARGS, *args)
    for text in said:
        assert text in " ".join(plan.notices)
    packaged = "-DCUDAToolkit_ROOT=/opt/cuda" not in args and found is not SYSTEM
    assert plan.cuda_packages == ("/home/me/.vorn/toolchains/cuda-13.5.1" if packaged else "")
    assert plan.runtime_libraries == (tuple(f"{TREE}/lib/{name}" for name in cuda_toolkit.RUNTIME_LIBRARIES)
                                      if packaged else ())


@pytest.mark.parametrize(
    ("found", "vulkan", "backend"),
    [
        pytest.param(None, VULKAN, "vulkan", id="packages-need-cuda-13-vulkan-instead"),
        pytest.param(None, VulkanSDK(), "cpu", id="nor-vulkan-cpu"),
        pytest.param(PARTIAL, VULKAN, "vulkan", id="partial-13-toolkit-too"),
    ],
)
def test_a_driver_too_old_for_cuda_13_is_named_and_vulkan_offered(
    found: CudaToolkit | None, vulkan: VulkanSDK, backend: str
) -> None:
    plan = planning.plan_build(machine("8.6", driver_cuda="12.2"), Toolkits(cuda=found, vulkan=vulkan), {},
                             system="Linux", machine="x86_64", cuda_packages=PACKAGES)
    assert plan.backend == backend
    said = " ".join(plan.missing)
    assert "driver 535.104.05 supports CUDA up to 12.2" in said and "580 or newer" in said


def test_a_driver_that_runs_the_system_toolkit_keeps_it() -> None:
    plan = planning.plan_build(machine("8.6", driver_cuda="12.4"), Toolkits(cuda=SYSTEM), {}, system="Linux",
                             machine="x86_64", cuda_packages=PACKAGES)
    assert (plan.backend, plan.missing, plan.cuda_packages) == ("cuda", (), "")


def test_the_configuration_counts_the_toolkit_and_architectures_not_the_home() -> None:
    def key(hw: dict, packages: CudaToolkit = PACKAGES, found: CudaToolkit | None = None) -> str:
        plan = planning.plan_build(hw, Toolkits(cuda=found), {}, system="Linux", machine="x86_64",
                                 cuda_packages=packages)
        return planning.config_key(plan, "llama-cpp-python==0.3.38", hw)

    home_one = key(machine("8.6"))
    assert home_one.startswith("cuda-")
    assert key(machine("8.6"), cuda_toolkit.packages_toolkit(Path("/srv/other-home"))) == home_one
    assert key(machine("8.9")) != home_one
    assert key(machine("8.6"), found=SYSTEM) != home_one
    other_version = CudaToolkit(SYSTEM.root, SYSTEM.nvcc, "12.6", (), SYSTEM.libraries)
    assert key(machine("8.6"), found=other_version) != key(machine("8.6"), found=SYSTEM)


# --- what the programs run with -----------------------------------------------------


def test_the_packages_runtime_libraries_are_copied_beside_the_programs(tmp_path: Path) -> None:
    build_bin = tmp_path / "cmake/bin"
    build_bin.mkdir(parents=True)
    for name in engine.PROGRAMS:
        (build_bin / name).write_text("program")
    lib = tmp_path / "cu13/lib"
    lib.mkdir(parents=True)
    for name in cuda_toolkit.RUNTIME_LIBRARIES:
        (lib / f"{name}.0.1").write_text(name)
        (lib / name).symlink_to(f"{name}.0.1")
    target = tmp_path / "engine"
    engine.collect_programs(build_bin, target, tmp_path / "log", [str(lib / n) for n in cuda_toolkit.RUNTIME_LIBRARIES])
    for name in cuda_toolkit.RUNTIME_LIBRARIES:
        assert stat.S_ISREG(os.lstat(target / name).st_mode) and (target / name).read_text() == name
    (lib / cuda_toolkit.RUNTIME_LIBRARIES[1]).unlink()
    with pytest.raises(engine.EngineError, match="libcublas.so.13 is missing"):
        engine.collect_programs(build_bin, tmp_path / "again", tmp_path / "log",
                                [str(lib / n) for n in cuda_toolkit.RUNTIME_LIBRARIES])


def test_the_binding_is_given_the_libraries_of_the_engine_folder(tmp_path: Path) -> None:
    home = tmp_path / "home"
    programs = engine.programs_dir(home)
    programs.mkdir(parents=True)
    for name in cuda_toolkit.RUNTIME_LIBRARIES[:2]:
        (programs / name).write_text(name)
    binding = home / "venv/lib/python3.12/site-packages/llama_cpp/lib"
    binding.mkdir(parents=True)
    (binding / "libcudart.so.13").write_text("stale copy")
    engine.link_toolkit_libraries(home)
    assert {p.name: os.readlink(p) for p in binding.iterdir()} == {
        name: str(programs / name) for name in cuda_toolkit.RUNTIME_LIBRARIES[:2]}


@pytest.mark.parametrize(
    ("driver", "listing", "reason"),
    [
        pytest.param(None, "Available devices:\n", "no NVIDIA driver: libcuda.so.1 is not installed", id="no-driver"),
        pytest.param("usr/lib/x86_64-linux-gnu",
                     "ggml_cuda_init: failed to initialize CUDA: CUDA driver version is insufficient for CUDA"
                     " runtime version\nAvailable devices:\n", "too old for CUDA 13", id="old-driver"),
        pytest.param("usr/lib64", "ggml_cuda_init: failed to initialize CUDA: no CUDA-capable device is detected\n",
                     "no usable card (no CUDA-capable device is detected)", id="driver-without-card"),
        pytest.param("opt/driver", "Available devices:\n", "found no NVIDIA card", id="driver-on-ld-library-path"),
    ],
)
def test_why_a_cuda_build_lists_no_device(tmp_path: Path, driver: str | None, listing: str, reason: str) -> None:
    if driver:
        (tmp_path / driver).mkdir(parents=True)
        (tmp_path / driver / "libcuda.so.1").write_text("")
    env = {"LD_LIBRARY_PATH": str(tmp_path / "opt/driver")}
    assert reason in cuda_toolkit.no_device_reason(listing, env, root=tmp_path)


@pytest.mark.parametrize(
    ("available_gb", "user_level", "level"),
    [
        pytest.param(3.5, None, "3", id="memory-for-three-nvcc"),
        pytest.param(0.4, None, "1", id="always-one"),
        pytest.param(4096.0, None, "16", id="cores-when-memory-is-plenty"),
        pytest.param(3.5, "7", "7", id="the-users-level-wins"),
    ],
)
def test_the_cuda_compile_runs_as_many_jobs_as_memory_allows(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, available_gb: float, user_level: str | None, level: str
) -> None:
    # A machine of 16 cores, whatever this one has: the memory's bound must show below it.
    monkeypatch.setattr(engine, "usable_core_count", lambda: 16)
    hw = {**machine("8.6"), "ram": {"available_gb": available_gb}}
    plan = planning.plan_build(hw, Toolkits(cuda=SYSTEM), {}, system="Linux", machine="x86_64", cuda_packages=PACKAGES)
    python = tmp_path / "python"
    python.write_text(f'#!/bin/sh\necho "$CMAKE_BUILD_PARALLEL_LEVEL" > {tmp_path / "level"}\n')
    python.chmod(0o755)
    env = {"PATH": os.environ["PATH"], **({"CMAKE_BUILD_PARALLEL_LEVEL": user_level} if user_level else {})}
    engine.build_wheel(plan, "llama-cpp-python==0.3.38", python=python, out_dir=tmp_path, build_dir=tmp_path / "b",
                       env=env, log_file=tmp_path / "log")
    assert (tmp_path / "level").read_text().strip() == level
