"""The engine: llama-cpp-python built for this machine in the home's private environment.

- The environment is ``<home>/venv``, made with the interpreter running this package
  and driven with its own ``python -m pip``; the user's environment is never touched.
- The build flags follow the hardware report and the toolkits found (CUDA, ROCm,
  Metal, Vulkan, else the CPU); a ``CMAKE_ARGS`` the user set wins.
- One CMake build compiles llama.cpp once for the binding and for the engine's own
  programs: its HTTP server (``llama-server``, which ``serve`` runs) and its RPC worker
  (``ggml-rpc-server``), both linked to the same shared libraries.
- Each build configuration has its own entry in the user's cache
  (``$XDG_CACHE_HOME/vorn/wheels/<key>/``: the wheel, the programs with their libraries
  in ``engine/``, and ``digests.json``), keyed by everything that makes two builds
  differ, so a build is never reused for another configuration and a second home
  installs in seconds. The cache is used only while it is private to the user, and an
  entry only while every file matches the digest recorded when it was built. The wheel
  is installed by its path, so neither pip's cache nor an index can put another build
  in its place.
- The programs and their libraries are copied into ``<home>/engine/bin/`` with their
  digests recorded, so the home alone can make a kit.
- A Vulkan build is checked first (``vulkan_sdk``): each missing piece is named with
  its package, and headers too old for the engine's source get the package's guard,
  applied to an unpacked copy of the pinned release (``patching``), or stop the build.
- After installing, the environment's Python imports the engine and reports its
  version and whether it can offload to a GPU; a GPU build that cannot fails. The
  server program must start, else the system library it lacks is named.
"""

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
import tempfile
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from ... import durable, hardware, reporter
from ...process import ProgramError, ToolchainError, run_program, usable_core_count
from . import cuda_toolkit, patching, vulkan_sdk
from .cache import (
    LOCK_TIMEOUT,
    PROGRAMS,
    PROGRAMS_DIR,
    CachedBuild,
    _commit_entry,
    _remove_entry,
    _say_waiting,
    cached_build,
    file_sha256,
    usable_cache_root,
    wheel_cache_root,
)
from .installed import (
    RPC_PROGRAM,
    SERVER_PROGRAM,
    STATE_NAME,
    engine_python,
    programs_dir,
    read_state,
    rpc_binary,
    server_binary,
    venv_dir,
)

ENGINE_PACKAGE = "llama-cpp-python"
ENGINE_VERSION = "0.3.38"
# Another source to build the engine from (a local checkout, another release).
SOURCE_ENV = "VORN_ENGINE_SOURCE"
# Set to 1 (by `autoset --rebuild`): build the engine again even when a sound build of its
# configuration is cached or installed, for example after a GPU toolkit was installed.
# Set by a pass from a kit: the kit's folder and the cache entry its engine was put in.
KIT_BUILD_ENV = "VORN_KIT_BUILD"
REBUILD_ENV = "VORN_REBUILD_ENGINE"
BUILD_LOG_PREFIX = "engine-build-"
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
# With the tools on, every tool would be built: only these are (their dependencies follow).
BUILD_TARGETS = ("llama", "llama-server", "ggml-rpc-server")
GPU_BACKENDS = ("cuda", "hip", "metal", "vulkan")
# Inside a cache entry: the programs and their libraries, and the digests of every file.
LIBRARY_NAME = re.compile(r"lib[\w.+-]+?\.so(\.\d+)*")
# System libraries the programs load, and the package that brings each
# (Debian and Ubuntu, then Fedora).
SYSTEM_LIBRARIES = {
    "libgomp.so.1": ("libgomp1", "libgomp"),
    "libstdc++.so.6": ("libstdc++6", "libstdc++"),
    "libgcc_s.so.1": ("libgcc-s1", "libgcc"),
    "libvulkan.so.1": ("libvulkan1", "vulkan-loader"),
}

LOCK_NAME = "engine.lock"
CHECK_LOG_NAME = "engine-check.log"
VENV_TIMEOUT = 300.0
BUILD_TIMEOUT = 3 * 3600.0
# A build in a log (no terminal) shows a line at least this often, with its count.
PLAIN_PROGRESS_SECONDS = 15.0
INSTALL_TIMEOUT = 1800.0
VERIFY_TIMEOUT = 120.0

VERIFY_MARK = "vorn-engine:"
VERIFY_CODE = (
    "import json, llama_cpp\n"
    f"print({VERIFY_MARK!r} + json.dumps({{'version': llama_cpp.__version__,"
    " 'gpu_offload': bool(llama_cpp.llama_supports_gpu_offload())}))\n"
)

Which = Callable[[str], "str | None"]
# Probe commands take an argument list and a timeout and return their output.
Runner = Callable[[Sequence[str], float], str]


class EngineError(ToolchainError):
    """The engine could not be built, installed or verified."""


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


@dataclass(frozen=True)
class EngineFacts:
    engine_version: str
    backend: str
    venv: str
    gpu_offload: bool
    config_key: str
    # Why a GPU build has no device to offload to (a CUDA build on a machine without the driver).
    no_device: str = ""

    def as_manifest(self) -> dict[str, Any]:
        facts: dict[str, Any] = {
            "engine_version": self.engine_version,
            "backend": self.backend,
            "venv": self.venv,
            "gpu_offload": self.gpu_offload,
            "config_key": self.config_key,
        }
        if self.no_device:
            facts["no_device"] = self.no_device
        return facts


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


# --- the wheel cache ----------------------------------------------------------------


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


def ensure_build(
    plan: BuildPlan,
    source: str,
    key: str,
    *,
    python: Path,
    cache_root: Path,
    env: Mapping[str, str],
    log_file: Path,
    rebuild: bool = False,
) -> tuple[CachedBuild, bool]:
    """The checked cache entry of ``key``, built first when missing (or, with ``rebuild``,
    in any case); and whether it was built now."""
    cache_root.mkdir(mode=0o700, parents=True, exist_ok=True)
    # Homes building the same configuration at once build it once.
    with durable.locked(cache_root / f"{key}.lock", timeout=LOCK_TIMEOUT, on_wait=_say_waiting("the wheel cache")):
        if rebuild and os.path.lexists(cache_root / key):
            reporter.print_detail(f"removing the cached build {cache_root / key} to build it again")
            _remove_entry(cache_root / key)
        found = cached_build(cache_root, key)
        if found is not None:
            return found, False
        # Staging folders of builds that were killed: the lock says none is running.
        for leftover in cache_root.glob(f".{key}.*"):
            shutil.rmtree(leftover, ignore_errors=True)
        staging = Path(tempfile.mkdtemp(prefix=f".{key}.", dir=cache_root))
        try:
            build_dir = staging / "cmake"
            if plan.patches:
                source = str(patched_source(plan.patches, source, python=python, work=staging / "source",
                                            env=env, log_file=log_file))
            if plan.cuda_packages:
                cuda_toolkit.ensure_packages(Path(plan.cuda_packages), python=python, env=env, log_file=log_file)
            build_wheel(plan, source, python=python, out_dir=staging, build_dir=build_dir, env=env, log_file=log_file)
            built = list(staging.glob("*.whl"))
            if len(built) != 1:
                raise EngineError(f"the engine build left {len(built)} wheels instead of one (log: {log_file})")
            collect_programs(build_dir / "bin", staging / PROGRAMS_DIR, log_file, plan.runtime_libraries)
            shutil.rmtree(build_dir)
            shutil.rmtree(staging / "source", ignore_errors=True)
            return _commit_entry(staging, cache_root, key), True
        finally:
            shutil.rmtree(staging, ignore_errors=True)


def collect_programs(build_bin: Path, target: Path, log_file: Path, runtime_libraries: Sequence[str] = ()) -> None:
    """Copy the programs and the shared libraries they load out of the CMake tree, and
    the toolkit's ``runtime_libraries`` beside them.

    A library is kept under the name the programs ask for (``libllama.so.1``, or the
    plain ``.so`` of one without a version), as a regular file: no links to follow.
    """
    missing = [name for name in PROGRAMS if not (build_bin / name).is_file()]
    if missing:
        raise EngineError(f"the engine build made no {', '.join(missing)} (log: {log_file})")
    target.mkdir()
    names = sorted(path.name for path in build_bin.iterdir())
    libraries = [name for name in names if LIBRARY_NAME.fullmatch(name)]
    for name in libraries:
        base, _, version = name.partition(".so")
        versioned = any(other.startswith(f"{base}.so.") for other in libraries)
        if version.count(".") == 1 or (not version and not versioned):
            shutil.copyfile(build_bin / name, target / name)
    for name in PROGRAMS:
        shutil.copy2(build_bin / name, target / name)
    for library in runtime_libraries:
        if not Path(library).is_file():
            raise EngineError(f"the toolkit's {library} is missing: the programs could not start (log: {log_file})")
        shutil.copyfile(library, target / Path(library).name)


def patched_source(
    patches: Sequence[str], source: str, *, python: Path, work: Path, env: Mapping[str, str], log_file: Path
) -> Path:
    """The engine's pinned source distribution, fetched from the index and checked against
    its sha256 (``engine.source``: pip would compile the library only to prepare its
    metadata), unpacked under ``work`` and patched; returns the unpacked tree."""
    from . import source as source_fetch

    reporter.print_detail(f"fetching the source of {source} to apply {', '.join(patches)}")
    tree = work / "tree"
    try:
        source_fetch.fetch_source(ENGINE_PACKAGE, ENGINE_VERSION, tree, python=python, env=env, log_file=log_file)
    except source_fetch.SourceError as exc:
        raise EngineError(str(exc)) from None
    if not (tree / "pyproject.toml").is_file():
        raise EngineError(f"the source of {source} holds no project folder (log: {log_file})")
    for name in patches:
        changed = patching.apply_patch(tree, patching.patch_text(name))
        reporter.print_detail(f"applied {name} to {', '.join(changed)}")
    return tree


def build_wheel(
    plan: BuildPlan,
    source: str,
    *,
    python: Path,
    out_dir: Path,
    build_dir: Path,
    env: Mapping[str, str],
    log_file: Path,
) -> None:
    """Build the engine's wheel from ``source`` into ``out_dir``, showing its phases; the
    CMake tree, with the programs in its ``bin``, is kept in ``build_dir``."""
    build_env = dict(env)
    build_env.update(plan.build_env)
    build_env["CMAKE_ARGS"] = " ".join(plan.cmake_args)
    cores = usable_core_count()
    build_env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(min(cores, plan.max_jobs) if plan.max_jobs else cores))
    progress = reporter.ProgressLine(f"building the engine ({plan.backend})", plain_interval=PLAIN_PROGRESS_SECONDS)
    phases = BuildPhases()
    try:
        with progress.ticking():
            run_program(
                [python, "-m", "pip", "wheel", "--no-deps", "--no-cache-dir", "--no-binary", ENGINE_PACKAGE,
                 "--verbose", "--wheel-dir", out_dir,
                 "--config-settings", f"build-dir={build_dir}",
                 "--config-settings", f"build.targets={';'.join(BUILD_TARGETS)}",
                 source],
                env=build_env, timeout=BUILD_TIMEOUT, log_file=log_file,
                progress=lambda line: phases.feed(line, progress),
            )
    except ProgramError:
        progress.finish("failed")
        raise
    progress.finish("built")


class BuildPhases:
    """Turns the build's output into a phase, which only moves forward, and a count of
    compiled units."""

    ORDER = ("preparing", "fetching the source", "installing build tools", "configuring", "compiling", "packaging")
    STEP = re.compile(r"^\s*\[(\d+)/(\d+)\]")

    def __init__(self) -> None:
        self.phase = self.ORDER[0]
        # The last count of compiled units, kept through the other lines of the compile.
        self.count = ""

    def _reach(self, phase: str) -> None:
        if self.ORDER.index(phase) > self.ORDER.index(self.phase):
            self.phase = phase

    def feed(self, line: str, progress: reporter.ProgressLine) -> None:
        text = line.strip()
        step = self.STEP.match(line)
        if step:
            self._reach("compiling")
            if self.phase == "compiling":
                self.count = f"{step[1]}/{step[2]}"
        elif text.startswith(("Collecting", "Downloading", "Obtaining", "Processing")):
            self._reach("fetching the source")
        elif "Installing build dependencies" in text or "Getting requirements to build" in text:
            self._reach("installing build tools")
        elif text.startswith("-- "):
            self._reach("configuring")
        elif text.startswith(("*** Installing", "*** Making wheel", "Created wheel")) and self.phase == "compiling":
            self._reach("packaging")
        progress.update(self.phase, self.count if self.phase == "compiling" else "")


# --- the environment ----------------------------------------------------------------


def ensure_venv(home: Path, env: Mapping[str, str], log_file: Path) -> Path:
    """``<home>/venv`` made with this interpreter (remade for another Python version)."""
    venv = venv_dir(home)
    python = engine_python(home)
    # exists() follows the link to the interpreter, so a venv whose interpreter is gone is remade.
    version = tuple((_venv_version(venv) or "").split(".")[:2])
    if python.exists() and version == platform.python_version_tuple()[:2]:
        return python
    reporter.print_detail(f"making the engine's environment {venv}")
    run_program([sys.executable, "-m", "venv", "--clear", venv], env=env, timeout=VENV_TIMEOUT, log_file=log_file)
    return python


def _venv_version(venv: Path) -> str | None:
    try:
        text = (venv / "pyvenv.cfg").read_text(encoding="utf-8")
    except OSError:
        return None
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key.strip() in ("version", "version_info"):
            return value.strip()
    return None


def install_wheel(python: Path, wheel: Path, env: Mapping[str, str], log_file: Path) -> None:
    """Put ``wheel`` and what it depends on into the environment."""
    # By path, so that neither pip's cache nor an index can supply another build; and
    # over an installed engine forced, since pip keeps an installed build of the same version.
    installed = any(python.parent.parent.glob("lib/python*/site-packages/llama_cpp_python-*.dist-info"))
    run_program([python, "-m", "pip", "install", wheel], env=env, timeout=INSTALL_TIMEOUT, log_file=log_file)
    if installed:
        run_program([python, "-m", "pip", "install", "--no-deps", "--force-reinstall", wheel],
                    env=env, timeout=INSTALL_TIMEOUT, log_file=log_file)


def verify_engine(python: Path, env: Mapping[str, str], log_file: Path) -> tuple[str, bool]:
    """Import the engine in its environment: its version and whether GPU offload works."""
    result = run_program([python, "-c", VERIFY_CODE], env=env, timeout=VERIFY_TIMEOUT, log_file=log_file)
    for line in reversed(result.output.splitlines()):
        if line.startswith(VERIFY_MARK):
            facts = json.loads(line[len(VERIFY_MARK):])
            return str(facts["version"]), bool(facts["gpu_offload"])
    raise EngineError(f"the engine's environment did not report the engine (log: {log_file})")


def installed_wheel(home: Path) -> Path | None:
    """The cached wheel the home's engine was installed from, while it is there.

    Whatever adds to the engine's environment (an extra, such as the server's) names
    this file, so that pip never swaps the engine for another build of it.
    """
    wheel = read_state(home).get("wheel")
    return Path(wheel) if isinstance(wheel, str) and Path(wheel).is_file() else None


def program_env(env: Mapping[str, str]) -> dict[str, str]:
    """The environment of pip and the engine's Python: the user's, without what would
    make them load another interpreter's modules."""
    cleaned = {k: v for k, v in env.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "CMAKE_ARGS")}
    cleaned["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    cleaned["PYTHONNOUSERSITE"] = "1"
    return cleaned


# --- the component ------------------------------------------------------------------


def install(
    home: Path,
    *,
    hw: Mapping[str, Any] | None = None,
    toolkits: Toolkits | None = None,
    env: Mapping[str, str] | None = None,
    now: datetime | None = None,
) -> dict[str, Any]:
    """Make the engine usable in ``home``: build or reuse its wheel, install, verify.

    Returns the manifest facts: engine_version, backend, venv, gpu_offload, config_key.
    """
    home = Path(home)
    env = dict(os.environ) if env is None else dict(env)
    hw = hardware.detect_all() if hw is None else hw
    toolkits = detect_toolkits(hw, env) if toolkits is None else toolkits
    plan = plan_build(hw, toolkits, env, cuda_packages=cuda_toolkit.packages_toolkit(home))
    for line in plan.missing:
        reporter.print_warning(line)
    if plan.missing:
        instead = "for the CPU" if plan.backend == "cpu" else f"with {plan.backend}"
        reporter.print_warning(f"building the engine {instead} instead")
    if plan.blockers:
        for line in plan.blockers:
            reporter.print_error(line)
        raise EngineError(f"the {plan.backend} build that CMAKE_ARGS asks for cannot be made here:"
                          " install what is named above, then run again")
    source = engine_source(env)
    key = config_key(plan, source, hw)
    cache_root = wheel_cache_root(env)
    moment = now or datetime.now(timezone.utc)
    log_file = home / "logs" / f"{BUILD_LOG_PREFIX}{moment.strftime('%Y%m%dT%H%M%S')}.log"
    child_env = program_env(env)

    (home / "cache").mkdir(parents=True, exist_ok=True)
    with durable.locked(home / "cache" / LOCK_NAME, timeout=LOCK_TIMEOUT, on_wait=_say_waiting("this home's engine")):
        python = engine_python(home)
        state = read_state(home)
        rebuild = env.get(REBUILD_ENV) == "1"
        if not rebuild and state.get("config_key") == key and python.exists() and programs_match(home, state):
            try:
                version, offload = verify_engine(python, child_env, home / "logs" / CHECK_LOG_NAME)
                offload = offload and bool(check_programs(home, child_env, home / "logs" / CHECK_LOG_NAME))
            except ToolchainError:
                version, offload = "", False
            if version and version == state.get("engine_version") and offload == state.get("gpu_offload"):
                reporter.print_detail(f"engine: {ENGINE_PACKAGE} {version} ({plan.backend}) already in place")
                no_device = str(state.get("no_device") or "")
                return EngineFacts(version, plan.backend, str(venv_dir(home)), offload, key, no_device).as_manifest()
        reporter.print_detail(f"engine: {ENGINE_PACKAGE} for {plan.backend}, configuration {key}")
        for line in plan.notices:
            reporter.print_detail(line)
        reporter.print_detail(f"build log: {log_file}")
        python = ensure_venv(home, child_env, log_file)
        cache_root = usable_cache_root(cache_root, home)
        build, built = ensure_build(
            plan, source, key, python=python, cache_root=cache_root, env=child_env, log_file=log_file,
            rebuild=rebuild,
        )
        if not built:
            kit = child_env.get(KIT_BUILD_ENV)
            kit_dir, _, folder = (kit or "").partition(os.pathsep)
            if kit and folder == str(build.folder):
                reporter.print_detail(f"using the engine from the kit {kit_dir} (put in the build cache at {build.folder})")
            else:
                reporter.print_detail(f"using the build made earlier: {build.folder}")
        # Until the new build is verified, no record claims what the environment holds.
        (venv_dir(home) / STATE_NAME).unlink(missing_ok=True)
        reporter.print_detail(f"installing the engine and its dependencies into {venv_dir(home)}")
        install_wheel(python, build.wheel, child_env, log_file)
        reporter.print_detail(f"installing {SERVER_PROGRAM} and {RPC_PROGRAM} into {programs_dir(home)}")
        programs = install_programs(build, home)
        link_toolkit_libraries(home)
        version, offload = verify_engine(python, child_env, log_file)
        # The binding says it can offload whenever the RPC backend is built in, GPU or
        # not: the devices the engine's server finds say whether this machine can.
        devices, listing = list_devices(home, child_env, log_file)
        offload = offload and bool(devices)
        no_device = ""
        if plan.backend == "cuda" and not offload:
            # The build is sound and the machine lacks the driver or the card (a container
            # started without the GPU, a driver yet to install): kept, and said.
            no_device = cuda_toolkit.no_device_reason(listing, env)
            reporter.print_warning(f"the engine is built for CUDA but has no usable device: {no_device};"
                                   " it runs on the CPU until then")
        elif plan.backend in GPU_BACKENDS and not offload:
            # A wrong build must not be found again by the next run.
            _remove_entry(build.folder)
            raise EngineError(
                f"the engine was built for {plan.backend} but finds no device to offload to"
                f" ({SERVER_PROGRAM} --list-devices lists none): it would run on the CPU only"
                f" (build log: {log_file}). Check the toolkit and driver, or set CMAKE_ARGS to"
                " choose the build yourself."
            )
        facts = EngineFacts(version, plan.backend, str(venv_dir(home)), offload, key, no_device)
        durable.write_json(venv_dir(home) / STATE_NAME, {**facts.as_manifest(), "wheel": str(build.wheel),
                                                         "cmake_args": list(plan.cmake_args),
                                                         "programs": programs})
    offload_text = "with GPU offload" if offload else "no usable device" if no_device else "CPU only"
    reporter.print_detail(f"engine: {ENGINE_PACKAGE} {version} installed, {offload_text}")
    return facts.as_manifest()


def install_programs(build: CachedBuild, home: Path) -> dict[str, str]:
    """Copy the build's programs and libraries into ``<home>/engine/bin``, checking each
    copy against the build's digest; returns their digests, relative to that folder."""
    target = programs_dir(home)
    target.parent.mkdir(mode=0o700, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=".bin.", dir=target.parent))
    try:
        os.chmod(staging, 0o755)
        digests: dict[str, str] = {}
        for path in sorted(build.programs.iterdir()):
            copy = staging / path.name
            shutil.copy2(path, copy)
            digest = file_sha256(copy)
            if digest != build.digests.get(f"{PROGRAMS_DIR}/{path.name}"):
                raise EngineError(f"{path} changed while it was copied into {target}: run again")
            digests[path.name] = digest
        old = target.parent / ".bin.old"
        _remove_entry(old)
        if os.path.lexists(target):
            os.rename(target, old)
        os.rename(staging, target)
        _remove_entry(old)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return digests


def programs_match(home: Path, state: Mapping[str, Any]) -> bool:
    """Whether ``<home>/engine/bin`` holds exactly the programs recorded in ``state``."""
    recorded = state.get("programs")
    if not isinstance(recorded, dict) or not all(name in recorded for name in PROGRAMS):
        return False
    folder = programs_dir(home)
    try:
        return all(file_sha256(folder / name) == digest for name, digest in recorded.items())
    except OSError:
        return False


def link_toolkit_libraries(home: Path) -> None:
    """Links beside the binding's libraries to the toolkit's runtime libraries that
    ``<home>/engine/bin`` holds (a CUDA build with NVIDIA's packages): the binding's
    libraries look for them beside themselves."""
    folder = programs_dir(home)
    present = [name for name in cuda_toolkit.RUNTIME_LIBRARIES if (folder / name).is_file()]
    for lib in venv_dir(home).glob("lib/python*/site-packages/llama_cpp/lib"):
        for name in present:
            link = lib / name
            if os.path.lexists(link):
                link.unlink()
            os.symlink(folder / name, link)


def check_programs(home: Path, env: Mapping[str, str], log_file: Path) -> list[str]:
    """The devices the server program can offload to (none for the CPU alone), from
    starting it once; a system library it cannot load is named with the package that
    brings it."""
    return list_devices(home, env, log_file)[0]


def list_devices(home: Path, env: Mapping[str, str], log_file: Path) -> tuple[list[str], str]:
    """``check_programs``' devices, and the server's whole output."""
    try:
        result = run_program([server_binary(home), "--list-devices"], env=env, timeout=VERIFY_TIMEOUT,
                             log_file=log_file)
    except ProgramError as exc:
        text = "\n".join(exc.tail)
        missing = re.search(r"error while loading shared libraries: (\S+?):", text)
        if missing is None:
            raise
        library = missing[1]
        debian, fedora = SYSTEM_LIBRARIES.get(library, (None, None))
        hint = (f"install {debian} (Debian and Ubuntu) or {fedora} (Fedora)" if debian
                else "install the package of your distribution that provides it")
        raise EngineError(f"{SERVER_PROGRAM} cannot start: the system library {library} is missing: {hint}") from None
    return offload_devices(result.output), result.output


def offload_devices(listing: str) -> list[str]:
    """The devices of ``llama-server --list-devices``' output (``Vulkan0: llvmpipe ...``)."""
    lines = listing.splitlines()
    try:
        start = next(n for n, line in enumerate(lines) if line.strip() == "Available devices:") + 1
    except StopIteration:
        return []
    return [line.strip() for line in lines[start:] if line.startswith("  ") and line.strip() != "(none)"]


