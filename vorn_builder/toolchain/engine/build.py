"""The engine: llama-cpp-python built for this machine in the home's private environment.

- The environment is ``<home>/venv``, made with the interpreter running this package
  and driven with its own ``python -m pip``; the user's environment is never touched.
- The build flags follow the hardware report and the toolkits found (CUDA, ROCm,
  Metal, Vulkan, else the CPU; ``plan``); a ``CMAKE_ARGS`` the user set wins.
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

import json
import os
import platform
import re
import shutil
import sys
import tempfile
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from ... import durable, hardware, reporter
from ...process import ProgramError, ToolchainError, run_program, usable_core_count
from . import cuda_toolkit, patching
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
from .plan import (
    ENGINE_PACKAGE,
    ENGINE_VERSION,
    GPU_BACKENDS,
    BuildPlan,
    Toolkits,
    config_key,
    detect_toolkits,
    engine_source,
    plan_build,
)
from .installed import (
    RPC_PROGRAM,
    SERVER_PROGRAM,
    STATE_NAME,
    engine_python,
    programs_dir,
    read_state,
    server_binary,
    venv_dir,
)

# Set to 1 (by `autoset --rebuild`): build the engine again even when a sound build of its
# configuration is cached or installed, for example after a GPU toolkit was installed.
# Set by a pass from a kit: the kit's folder and the cache entry its engine was put in.
KIT_BUILD_ENV = "VORN_KIT_BUILD"
REBUILD_ENV = "VORN_REBUILD_ENGINE"
BUILD_LOG_PREFIX = "engine-build-"
# With the tools on, every tool would be built: only these are (their dependencies follow).
BUILD_TARGETS = ("llama", "llama-server", "ggml-rpc-server")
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

class EngineError(ToolchainError):
    """The engine could not be built, installed or verified."""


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


# --- the wheel cache ----------------------------------------------------------------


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


