"""What to build the engine from and how, for this machine: the pinned release (or the
source ``VORN_ENGINE_SOURCE`` names), the GPU toolkits found, the build's backend and
CMake arguments (``plan_build``: the GPU with its toolkit, else Vulkan, else the CPU; a
``CMAKE_ARGS`` the user set wins), and the key that names a build configuration in the
wheel cache (``config_key``)."""

from __future__ import annotations

import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

from ... import hardware
from . import cuda_toolkit, patching, vulkan_sdk

ENGINE_PACKAGE = "llama-cpp-python"
ENGINE_VERSION = "0.3.38"
# Another source to build the engine from (a local checkout, another release).
SOURCE_ENV = "VORN_ENGINE_SOURCE"

# The binding's own copy of the multimodal library is left out (the server builds the
# one it links). The tools come from the same tree as the binding; the prebuilt chat UI
# would be downloaded during the build, and nothing here needs TLS, so an offline
# machine needs only the C++ runtime and libgomp. The programs find their libraries
# beside them.
BASE_CMAKE_ARGS = (
    "-DLLAVA_BUILD=OFF",
    "-DLLAMA_BUILD_TOOLS=ON",
    "-DLLAMA_BUILD_SERVER=ON",
    "-DGGML_RPC=ON",
    "-DLLAMA_USE_PREBUILT_UI=OFF",
    "-DLLAMA_OPENSSL=OFF",
    "-DCMAKE_BUILD_RPATH=$ORIGIN",
)

GPU_BACKENDS = ("cuda", "hip", "metal", "vulkan")

Which = Callable[[str], "str | None"]
# Probe commands take an argument list and a timeout and return their output.
Runner = Callable[[Sequence[str], float], str]

@dataclass(frozen=True)
class Toolkits:
    """The GPU toolkits found on this machine."""

    cuda: cuda_toolkit.CudaToolkit | None = None
    rocm: str | None = None
    rocm_targets: tuple[str, ...] = ()
    hip_compiler: str | None = None
    vulkan: vulkan_sdk.VulkanSDK = vulkan_sdk.VulkanSDK()


@dataclass(frozen=True)
class BuildPlan:
    """How to build the engine: the backend, CMake's arguments, extra build environment."""

    backend: str
    cmake_args: tuple[str, ...]
    build_env: Mapping[str, str] = field(default_factory=dict)
    # What a user would have to install to get a GPU build, and how.
    missing: tuple[str, ...] = ()
    from_user: bool = False
    # The package's patches to apply to the engine's source (files of ``patches/``).
    patches: tuple[str, ...] = ()
    # Why the build the user asked for cannot be made here, with what to install.
    blockers: tuple[str, ...] = ()
    # Said before building: how this build differs from a plain one.
    notices: tuple[str, ...] = ()
    # The GPU toolkit and its version, as the configuration key counts it.
    toolkit: str = ""
    # Where NVIDIA's CUDA packages are installed for the build, when they are used.
    cuda_packages: str = ""
    # Libraries of the toolkit that the programs load, copied beside them.
    runtime_libraries: tuple[str, ...] = ()
    # At most this many compile jobs at once (0: one per core), for compilers that need
    # much memory each; not part of the configuration.
    max_jobs: int = 0


# --- what to build ------------------------------------------------------------------


def detect_toolkits(
    hw: Mapping[str, Any],
    env: Mapping[str, str],
    root: Path = Path("/"),
    which: Which = shutil.which,
    run: Runner = hardware.run_command,
) -> Toolkits:
    """Look for the compilers and SDKs that a GPU build of the engine needs."""
    vendors = {str(d.get("vendor", "")).upper() for d in _devices(hw)}
    cuda = cuda_toolkit.detect_toolkit(env, root, which)
    rocm = _find_rocm(root, which)
    rocm_targets: tuple[str, ...] = ()
    hip_compiler = None
    if rocm:
        clang = Path(rocm) / "llvm" / "bin" / "clang"
        hip_compiler = str(clang) if clang.exists() else None
        if "AMD" in vendors:
            rocm_targets = _rocminfo_targets(rocm, which, run)
    vulkan = vulkan_sdk.detect_sdk(env, root, which, env.get("CMAKE_ARGS", "").split())
    return Toolkits(cuda, rocm, rocm_targets, hip_compiler, vulkan)


def _find_rocm(root: Path, which: Which) -> str | None:
    hipconfig = which("hipconfig")
    if hipconfig:
        return str(Path(hipconfig).resolve().parent.parent)
    default = root / "opt" / "rocm"
    return str(default) if default.is_dir() else None


def _existing(base: str | None, relative: str) -> str | None:
    if not base:
        return None
    path = Path(base) / relative
    return str(path) if path.exists() else None


def _rocminfo_targets(rocm: str, which: Which, run: Runner) -> tuple[str, ...]:
    rocminfo = which("rocminfo") or _existing(rocm, "bin/rocminfo")
    if not rocminfo:
        return ()
    try:
        text = run([rocminfo], 10.0)
    except (OSError, hardware.CommandFailed, subprocess.TimeoutExpired):
        return ()
    return _unique(t for t in re.findall(r"\bgfx[0-9a-f]{3,4}\b", text) if t != "gfx000")


def _devices(hw: Mapping[str, Any]) -> list[Mapping[str, Any]]:
    devices = (hw.get("gpu") or {}).get("devices") or []
    return [d for d in devices if isinstance(d, Mapping)]


def _unique(items: Any) -> tuple[str, ...]:
    return tuple(sorted(set(items)))


def cuda_architectures(hw: Mapping[str, Any]) -> tuple[str, ...]:
    """CMake's CUDA architectures (``86``) from the NVIDIA devices' compute capabilities (``8.6``)."""
    archs = []
    for device in _devices(hw):
        if str(device.get("vendor", "")).upper() != "NVIDIA":
            continue
        match = re.fullmatch(r"\s*(\d+)\.(\d)\s*", str(device.get("compute_capability", "")))
        if match is None:
            return ()  # one card unknown: let the compiler find them all
        archs.append(f"{int(match[1])}{match[2]}")
    return _unique(archs)


def plan_build(
    hw: Mapping[str, Any],
    toolkits: Toolkits,
    env: Mapping[str, str],
    system: str | None = None,
    machine: str | None = None,
    cuda_packages: cuda_toolkit.CudaToolkit | None = None,
) -> BuildPlan:
    """The build for this machine: its GPU with its toolkit, else Vulkan, else the CPU.

    ``cuda_packages`` is where NVIDIA's CUDA packages would be installed for a CUDA
    build on a machine without a complete toolkit (None: nowhere).
    """
    system = platform.system() if system is None else system
    machine = platform.machine() if machine is None else machine
    apple_silicon = system == "Darwin" and machine in ("arm64", "aarch64")
    user_args = env.get("CMAKE_ARGS", "").split()
    release = ENGINE_VERSION if engine_source(env) == f"{ENGINE_PACKAGE}=={ENGINE_VERSION}" else None
    if user_args:
        backend = _backend_of(user_args, apple_silicon)
        plan = BuildPlan(backend, (*BASE_CMAKE_ARGS, *user_args), from_user=True)
        if backend == "cuda":
            return _user_cuda_plan(plan, user_args, hw, toolkits, env, system, cuda_packages)
        if backend != "vulkan":
            return plan
        missing = toolkits.vulkan.missing()
        headers = vulkan_sdk.plan_headers(toolkits.vulkan, release)
        blockers = (*missing, headers.problem) if headers.problem else tuple(missing)
        return replace(plan, patches=headers.patches, blockers=blockers,
                                   notices=(headers.notice,) if headers.notice else ())
    if apple_silicon:
        # llama-cpp-python turns Metal on by itself on Apple platforms.
        return BuildPlan("metal", BASE_CMAKE_ARGS)

    gpu = hw.get("gpu") or {}
    vendors = {str(d.get("vendor", "")).upper() for d in _devices(hw) if d.get("kind") != "integrated"}
    if not gpu.get("detected"):
        return BuildPlan("cpu", BASE_CMAKE_ARGS)
    missing: list[str] = []
    if "NVIDIA" in vendors:
        toolkit, notices = _cuda_toolkit_for(toolkits, system, cuda_packages)
        problem = cuda_toolkit.driver_problem(_nvidia_devices(hw), toolkit.version) if toolkit else None
        if toolkit is not None and problem is None:
            return _cuda_plan(toolkit, cuda_architectures(hw), (), notices, hw)
        missing += notices
        missing.append(problem or NO_CUDA_TOOLKIT)
    if "AMD" in vendors:
        if toolkits.rocm:
            targets = _unique(
                [str(d["gfx_target"]) for d in _devices(hw) if d.get("gfx_target")] or toolkits.rocm_targets
            )
            args = ["-DGGML_HIP=on"] + ([f"-DGPU_TARGETS={';'.join(targets)}"] if targets else [])
            build_env = {"HIP_PATH": toolkits.rocm, "ROCM_PATH": toolkits.rocm}
            if toolkits.hip_compiler:
                build_env["HIPCXX"] = toolkits.hip_compiler
            return BuildPlan("hip", (*BASE_CMAKE_ARGS, *args), build_env)
        missing.append(
            "an AMD GPU was found but not ROCm (no hipconfig on PATH, no /opt/rocm): install it"
            " with AMD's amdgpu-install --usecase=rocm, then run again"
        )
    vulkan_missing = toolkits.vulkan.missing()
    headers = vulkan_sdk.plan_headers(toolkits.vulkan, release)
    if not vulkan_missing and headers.problem is None:
        return BuildPlan("vulkan", (*BASE_CMAKE_ARGS, "-DGGML_VULKAN=on"), missing=tuple(missing),
                         patches=headers.patches, notices=(headers.notice,) if headers.notice else ())
    if not missing:
        missing.append(
            "graphics memory was counted but no NVIDIA or AMD device was found to build for"
        )
    missing.append("a Vulkan build could be made instead, but it needs what follows:")
    if vulkan_missing:
        missing.extend(vulkan_missing)
    elif headers.problem:
        missing.append(headers.problem)
    return BuildPlan("cpu", BASE_CMAKE_ARGS, missing=tuple(missing))


NO_CUDA_TOOLKIT = (
    "an NVIDIA GPU was found but not a complete CUDA toolkit (nvcc with cuBLAS, CCCL and nvml.h, on PATH,"
    " in $CUDA_HOME or /usr/local/cuda): install it from NVIDIA's CUDA downloads or your"
    " distribution's package (nvidia-cuda-toolkit on Debian and Ubuntu), then run again"
)


def _nvidia_devices(hw: Mapping[str, Any]) -> list[Mapping[str, Any]]:
    return [d for d in _devices(hw) if str(d.get("vendor", "")).upper() == "NVIDIA"]


def _cuda_toolkit_for(
    toolkits: Toolkits, system: str, packages: cuda_toolkit.CudaToolkit | None
) -> tuple[cuda_toolkit.CudaToolkit | None, list[str]]:
    """The toolkit a CUDA build uses: the system's when complete, else NVIDIA's packages
    (on Linux, where they are published); and a line naming a partial system toolkit."""
    found = toolkits.cuda
    if found is not None and found.complete:
        return found, []
    if packages is None or system != "Linux":
        return None, [f"the CUDA toolkit in {found.root} lacks {', '.join(found.lacking)}"] if found else []
    return packages, [cuda_toolkit.partial_line(found)] if found else []


def _cuda_plan(
    toolkit: cuda_toolkit.CudaToolkit,
    archs: Sequence[str] | None,
    user_args: Sequence[str],
    notices: Sequence[str],
    hw: Mapping[str, Any],
) -> BuildPlan:
    args = cuda_toolkit.cmake_args(toolkit, archs)
    available = (hw.get("ram") or {}).get("available_gb")
    return BuildPlan(
        "cuda", (*BASE_CMAKE_ARGS, *args, *user_args), {"CUDACXX": toolkit.nvcc}, from_user=bool(user_args),
        notices=tuple(notices), toolkit=toolkit.describe(),
        cuda_packages=str(Path(toolkit.root).parent.parent) if toolkit.from_packages else "",
        runtime_libraries=cuda_toolkit.runtime_libraries(toolkit),
        max_jobs=cuda_toolkit.compile_jobs(available) if isinstance(available, (int, float)) else 0,
    )


def _user_cuda_plan(
    plan: BuildPlan,
    user_args: Sequence[str],
    hw: Mapping[str, Any],
    toolkits: Toolkits,
    env: Mapping[str, str],
    system: str,
    packages: cuda_toolkit.CudaToolkit | None,
) -> BuildPlan:
    """A CUDA build that CMAKE_ARGS asks for: with the toolkit it names, else with the
    toolkit found (or NVIDIA's packages) given to CMake before the user's arguments,
    which CMake lets win."""
    if env.get("CUDACXX") or any(arg.startswith(("-DCUDAToolkit_ROOT=", "-DCMAKE_CUDA_COMPILER="))
                                 for arg in user_args):
        return plan
    toolkit, notices = _cuda_toolkit_for(toolkits, system, packages)
    if toolkit is None:
        # Nothing to point CMake at: it looks for a toolkit itself, as it would without us.
        return replace(plan, notices=tuple(notices))
    problem = cuda_toolkit.driver_problem(_nvidia_devices(hw), toolkit.version)
    # Without a card to go by, the architectures are the user's or ggml's own choice.
    archs = cuda_architectures(hw) if _nvidia_devices(hw) else None
    return _cuda_plan(toolkit, archs, user_args, [*notices, *([problem] if problem else [])], hw)


def _backend_of(args: Sequence[str], apple_silicon: bool) -> str:
    enabled = {}
    for arg in args:
        match = re.fullmatch(r"-DGGML_(CUDA|HIP|HIPBLAS|METAL|VULKAN|SYCL|MUSA|OPENCL)(?::BOOL)?=(\S*)", arg)
        if match:
            enabled[match[1]] = match[2].upper() in ("ON", "1", "TRUE", "YES", "Y")
    names = {"CUDA": "cuda", "HIP": "hip", "HIPBLAS": "hip", "METAL": "metal", "VULKAN": "vulkan",
             "SYCL": "sycl", "MUSA": "musa", "OPENCL": "opencl"}
    for flag, on in enabled.items():
        if on and flag != "METAL":
            return names[flag]
    if apple_silicon and enabled.get("METAL", True):
        return "metal"
    return "cpu"


# --- the configuration's key ----------------------------------------------------------


def engine_source(env: Mapping[str, str]) -> str:
    """What pip builds the engine from: the pinned release unless ``VORN_ENGINE_SOURCE`` names another."""
    return env.get(SOURCE_ENV) or f"{ENGINE_PACKAGE}=={ENGINE_VERSION}"


def config_key(plan: BuildPlan, source: str, hw: Mapping[str, Any]) -> str:
    """The name of a build configuration: its backend and a digest of all that makes builds differ.

    A native CPU build is tuned to this processor, so the processor is part of it; a
    local source tree counts by the names, sizes and times of its files.
    """
    parts = {
        "source": source,
        "source_tree": _tree_stamp(source),
        "cmake_args": list(plan.cmake_args),
        "build_env": dict(sorted(plan.build_env.items())),
        "backend": plan.backend,
        "platform": sysconfig.get_platform(),
        "abi": f"{sys.implementation.cache_tag}-{sysconfig.get_config_var('SOABI')}",
        "cpu": str((hw.get("cpu") or {}).get("model", platform.machine())),
    }
    if plan.patches:
        # Only when there are any: the keys of unpatched builds stay what they were.
        parts["patches"] = {name: patching.patch_digest(name) for name in plan.patches}
    if plan.toolkit:
        parts["toolkit"] = plan.toolkit
    if plan.cuda_packages:
        # The packages' folder is in a home: two homes with the same packages build alike.
        parts["cmake_args"] = [arg.replace(plan.cuda_packages, "<cuda-packages>") for arg in plan.cmake_args]
        parts["build_env"] = {k: v.replace(plan.cuda_packages, "<cuda-packages>")
                              for k, v in sorted(plan.build_env.items())}
    digest = hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()
    return f"{plan.backend}-{digest[:16]}"


def _tree_stamp(source: str) -> str | None:
    path = Path(source)
    if not path.is_dir():
        return None
    entries = []
    for folder, dirs, files in os.walk(path):
        dirs[:] = sorted(d for d in dirs if d not in (".git", "build", "__pycache__"))
        for name in sorted(files):
            stat = os.stat(os.path.join(folder, name))
            entries.append(f"{os.path.relpath(os.path.join(folder, name), path)}:{stat.st_size}:{stat.st_mtime_ns}")
    return hashlib.sha256("\n".join(entries).encode()).hexdigest()
