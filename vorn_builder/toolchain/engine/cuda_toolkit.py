"""What a CUDA build of the engine needs, and NVIDIA's packages that bring it to a
machine without a complete toolkit.

- A toolkit is complete with ``nvcc``, the CUDA runtime and cuBLAS (headers, and the
  plain ``.so`` names to link), CCCL (``cub``, ``thrust``) and ``nvml.h``. One that
  lacks a piece is named and not used: CMake would take it and fail halfway through.
- Without a complete one, NVIDIA's CUDA 13 packages are installed with pip into the
  home (``<home>/toolchains/cuda-13.5.1``, one tree with the compiler, headers and
  libraries) and CMake is pointed at that tree, so that a partial system toolkit is
  never picked instead.
- The programs load the runtime and cuBLAS libraries: those of the packages are copied
  beside them. The driver (``libcuda.so.1``) is always the system's; the build does
  not link it (``GGML_CUDA_NO_VMM``), so its programs start without one and list no
  device.
"""

from __future__ import annotations

import os
import re
import shutil
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ... import durable, reporter
from ...process import ProgramError, ToolchainError, run_program

Which = Callable[[str], "str | None"]

PACKAGES_VERSION = "13.5.1"
# The CUDA version of that release of the packages, as its cuda.h tells it.
PACKAGES_CUDA = "13.5"
REQUIREMENT = f"cuda-toolkit[nvcc,cudart,cublas,cccl,nvml]=={PACKAGES_VERSION}"
# As measured for that release on x86-64 Linux.
DOWNLOAD_SIZE = "591 MB"
INSTALLED_SIZE = "1.1 GB"
# Where pip puts the toolkit's tree inside its target folder.
PACKAGES_TREE = Path("nvidia") / "cu13"
# The oldest driver branch of each CUDA major version.
MIN_DRIVER = {13: "580", 12: "525"}
# What the programs load at run time from the packages.
RUNTIME_LIBRARIES = ("libcudart.so.13", "libcublas.so.13", "libcublasLt.so.13")
INSTALL_TIMEOUT = 3600.0
# Memory to leave to each nvcc process of the build (the largest units take 870 MB).
JOB_MEMORY_GB = 1.0
HEADER_READ_LIMIT = 1 << 20
CUDA_VERSION = re.compile(rb"^#define\s+CUDA_VERSION\s+(\d+)\s*$", re.M)

RUNTIME_HEADERS = "the CUDA runtime's headers"
# Each piece, and the files of which one must be in an include (or library) folder.
HEADER_PIECES = {
    RUNTIME_HEADERS: ("cuda_runtime.h",),
    "cuBLAS's headers": ("cublas_v2.h",),
    "CCCL (cub and thrust)": ("cub/cub.cuh", "cccl/cub/cub.cuh"),
    "nvml.h": ("nvml.h",),
}
LIBRARY_PIECES = {
    "the CUDA runtime's library to link (libcudart.so)": "libcudart.so",
    "cuBLAS's libraries to link (libcublas.so, libcublasLt.so)": "libcublas.so",
}

# Where distributions, WSL and NVIDIA's container runtime put the driver's library.
DRIVER_LIBRARY = "libcuda.so.1"
DRIVER_FOLDERS = ("usr/lib/x86_64-linux-gnu", "usr/lib/aarch64-linux-gnu", "usr/lib64", "usr/lib", "lib64",
                  "lib", "usr/lib/wsl/lib", "usr/local/nvidia/lib64")
# ggml's CUDA backend, when the runtime cannot start.
INIT_FAILURE = re.compile(r"failed to initialize CUDA: (.+)$", re.M)


@dataclass(frozen=True)
class CudaToolkit:
    """A CUDA toolkit: where it is, its version and the pieces it lacks."""

    root: str
    nvcc: str
    # "13.5", from cuda.h; None without it.
    version: str | None = None
    lacking: tuple[str, ...] = ()
    # The folder of the libraries to link.
    libraries: str | None = None
    # NVIDIA's packages, installed by this package, rather than the system's toolkit.
    from_packages: bool = False

    @property
    def complete(self) -> bool:
        return not self.lacking

    def describe(self) -> str:
        where = f"NVIDIA's packages {PACKAGES_VERSION}" if self.from_packages else self.root
        return f"CUDA {self.version or '(version unknown)'} from {where}"


def detect_toolkit(env: Mapping[str, str], root: Path = Path("/"), which: Which = shutil.which) -> CudaToolkit | None:
    """The machine's CUDA toolkit: that of ``$CUDACXX``, else of the ``nvcc`` on PATH, else
    of ``$CUDA_HOME``, ``$CUDA_PATH`` or ``/usr/local/cuda``; None when no nvcc is found."""
    nvcc: Path | None = None
    if env.get("CUDACXX") and Path(env["CUDACXX"]).is_file():
        nvcc = Path(env["CUDACXX"])
    elif found := which("nvcc"):
        nvcc = Path(found)
    homes = [Path(base) for base in (env.get("CUDA_HOME"), env.get("CUDA_PATH")) if base]
    folders = ([nvcc.resolve().parent.parent] if nvcc else []) + homes + [root / "usr/local/cuda"]
    folders = list(dict.fromkeys(folder.resolve() for folder in folders))
    if nvcc is None:
        nvcc = next((folder / "bin" / "nvcc" for folder in folders if (folder / "bin" / "nvcc").is_file()), None)
        if nvcc is None:
            return None
    # A wrapper script on PATH (/usr/local/bin/nvcc) has no toolkit around it: the
    # first of the folders that holds the runtime's headers is the toolkit.
    toolkits = [inspect(folder, nvcc) for folder in folders]
    return next((t for t in toolkits if RUNTIME_HEADERS not in t.lacking), toolkits[0])


def inspect(root: Path, nvcc: Path | None = None, *, from_packages: bool = False) -> CudaToolkit:
    """The toolkit in ``root`` (compiled with its own ``bin/nvcc``, else ``nvcc``): its
    version, its library folder and which pieces it lacks."""
    if (root / "bin" / "nvcc").is_file() or nvcc is None:
        nvcc = root / "bin" / "nvcc"
    includes = [root / "include", *sorted(root.glob("targets/*/include"))]
    libraries = [root / "lib64", root / "lib", *sorted(root.glob("targets/*/lib"))]
    lacking = [] if nvcc.is_file() else ["nvcc"]
    for piece, names in HEADER_PIECES.items():
        if not any((folder / name).is_file() for folder in includes for name in names):
            lacking.append(piece)
    for piece, name in LIBRARY_PIECES.items():
        if not any((folder / name).exists() for folder in libraries):
            lacking.append(piece)
    library_dir = next((folder for folder in libraries if (folder / "libcublas.so").exists()), None)
    header = next((folder / "cuda.h" for folder in includes if (folder / "cuda.h").is_file()), None)
    return CudaToolkit(str(root), str(nvcc), header_version(header) if header else None, tuple(lacking),
                       str(library_dir) if library_dir else None, from_packages)


def header_version(header: Path) -> str | None:
    """``13.5`` from cuda.h's ``#define CUDA_VERSION 13050``."""
    try:
        match = CUDA_VERSION.search(durable.read_regular(header, HEADER_READ_LIMIT))
    except (OSError, ValueError):
        return None
    if match is None:
        return None
    number = int(match[1])
    return f"{number // 1000}.{number % 1000 // 10}"


def partial_line(toolkit: CudaToolkit) -> str:
    """Why a system toolkit is not used, in one line."""
    return (f"the CUDA toolkit in {toolkit.root} is not used: it lacks {', '.join(toolkit.lacking)};"
            f" NVIDIA's CUDA {PACKAGES_VERSION} packages are installed for the build instead")


# --- NVIDIA's packages --------------------------------------------------------------


def packages_folder(home: Path) -> Path:
    return Path(home) / "toolchains" / f"cuda-{PACKAGES_VERSION}"


def packages_toolkit(home: Path) -> CudaToolkit:
    """The toolkit that NVIDIA's packages make in ``home``, whether installed yet or not."""
    tree = packages_folder(home) / PACKAGES_TREE
    return CudaToolkit(str(tree), str(tree / "bin" / "nvcc"), PACKAGES_CUDA, (), str(tree / "lib"), True)


def ensure_packages(folder: Path, *, python: Path, env: Mapping[str, str], log_file: Path) -> CudaToolkit:
    """NVIDIA's packages installed into ``folder`` (kept once complete), with the plain
    library names that CMake links by; returns their toolkit."""
    tree = folder / PACKAGES_TREE
    found = inspect(tree, from_packages=True)
    if found.complete:
        return found
    reporter.print_detail(
        f"installing NVIDIA's CUDA {PACKAGES_VERSION} packages for the build ({DOWNLOAD_SIZE} to download,"
        f" {INSTALLED_SIZE} installed) into {folder}"
    )
    staging = folder.with_name(f".{folder.name}.partial")
    shutil.rmtree(staging, ignore_errors=True)
    shutil.rmtree(folder, ignore_errors=True)
    staging.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    progress = reporter.ProgressLine(f"installing CUDA {PACKAGES_VERSION}")
    phases = InstallPhases()
    try:
        # pip's own cache keeps the downloads: a second home, or a rebuild, fetches nothing.
        run_program([python, "-m", "pip", "install", "--no-input", "--target", staging, REQUIREMENT],
                    env=env, timeout=INSTALL_TIMEOUT, log_file=log_file,
                    progress=lambda line: phases.feed(line, progress))
    except ProgramError:
        progress.finish("failed")
        shutil.rmtree(staging, ignore_errors=True)
        raise
    link_plain_names(staging / PACKAGES_TREE / "lib")
    os.rename(staging, folder)
    progress.finish("installed")
    found = inspect(tree, from_packages=True)
    if not found.complete:
        raise ToolchainError(f"NVIDIA's CUDA {PACKAGES_VERSION} packages in {folder} lack"
                             f" {', '.join(found.lacking)} (log: {log_file})")
    return found


def link_plain_names(lib: Path) -> None:
    """``libcublas.so`` -> ``libcublas.so.13`` and so on: the packages bring only the
    versioned names, and the linker looks for the plain ones."""
    for path in sorted(lib.glob("lib*.so.*")):
        plain = lib / path.name[: path.name.index(".so") + 3]
        if not os.path.lexists(plain):
            os.symlink(path.name, plain)


class InstallPhases:
    """pip's output as the phases of the toolkit's install, with the package at hand."""

    def __init__(self) -> None:
        self.phase = "resolving"

    def feed(self, line: str, progress: reporter.ProgressLine) -> None:
        words = line.split()
        detail = ""
        if line.startswith("Collecting ") and len(words) > 1:
            detail = words[1]
        elif words[:1] == ["Downloading"] and len(words) > 1:
            self.phase = "downloading"
            # "Downloading URL (401.0 MB)": the file's name and size.
            detail = " ".join([words[1].rsplit("/", 1)[-1], *words[2:4]])
        elif line.startswith("Installing collected packages"):
            self.phase = "installing"
        progress.update(self.phase, detail)


# --- the build ----------------------------------------------------------------------


def cmake_args(toolkit: CudaToolkit, architectures: Sequence[str] | None) -> list[str]:
    """CMake's arguments for a CUDA build with ``toolkit`` for ``architectures``
    (``native`` when one card's is unknown, ggml's own list for None): the toolkit named
    to CMake so that no other is taken, and the driver not linked, so that the programs
    start without one."""
    args = ["-DGGML_CUDA=on"]
    if architectures is not None:
        args.append(f"-DCMAKE_CUDA_ARCHITECTURES={';'.join(architectures) or 'native'}")
    args += [
        "-DGGML_CUDA_NO_VMM=ON",
        f"-DCUDAToolkit_ROOT={toolkit.root}",
        f"-DCMAKE_CUDA_COMPILER={toolkit.nvcc}",
    ]
    if toolkit.libraries:
        # ggml's CUDA library needs cuBLAS by its versioned name, which the programs'
        # final link must find too.
        args += [f"-DCMAKE_EXE_LINKER_FLAGS=-Wl,-rpath-link,{toolkit.libraries}",
                 f"-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-rpath-link,{toolkit.libraries}"]
    return args


def compile_jobs(available_gb: float) -> int:
    """How many CUDA units may compile at once in ``available_gb`` of free memory: nvcc
    takes up to about 870 MB for the largest of them."""
    return max(1, int(available_gb / JOB_MEMORY_GB))


def runtime_libraries(toolkit: CudaToolkit) -> tuple[str, ...]:
    """The packages' libraries that the programs load, to copy beside them; none for a
    system toolkit, whose libraries the system's loader finds."""
    if not toolkit.from_packages or not toolkit.libraries:
        return ()
    return tuple(str(Path(toolkit.libraries) / name) for name in RUNTIME_LIBRARIES)


# --- the driver ---------------------------------------------------------------------


def driver_problem(devices: Sequence[Mapping[str, Any]], cuda_version: str | None) -> str | None:
    """Why the NVIDIA driver cannot run what a toolkit of ``cuda_version`` builds, from the
    CUDA version the driver supports as NVML reports it; None when it can or nothing says."""
    if not cuda_version:
        return None
    needed = int(cuda_version.split(".")[0])
    for device in devices:
        supported = re.fullmatch(r"(\d+)\.(\d+)", str(device.get("driver_cuda", "")))
        if supported is None or int(supported[1]) >= needed:
            continue
        driver = f"driver {device['driver_version']}" if device.get("driver_version") else "driver"
        newer = f" (driver {MIN_DRIVER[needed]} or newer)" if needed in MIN_DRIVER else ""
        return (f"the NVIDIA {driver} supports CUDA up to {supported[1]}.{supported[2]}, and a build with"
                f" CUDA {cuda_version} needs CUDA {needed}{newer}: update the driver, then run again")
    return None


def no_device_reason(listing: str, env: Mapping[str, str], root: Path = Path("/")) -> str:
    """Why a CUDA build's server lists no device, in one line: no driver, a driver too
    old, or what the CUDA runtime said."""
    folders = [Path(p) for p in env.get("LD_LIBRARY_PATH", "").split(os.pathsep) if p]
    folders += [root / folder for folder in DRIVER_FOLDERS]
    if not any((folder / DRIVER_LIBRARY).exists() for folder in folders):
        return (f"no NVIDIA driver: {DRIVER_LIBRARY} is not installed (the driver, {MIN_DRIVER[13]} or newer,"
                " brings it; in a container, NVIDIA's container toolkit mounts it)")
    failure = INIT_FAILURE.search(listing)
    if failure is None:
        return "the CUDA runtime found no NVIDIA card"
    said = failure[1].strip()
    if "insufficient" in said:
        return f"the NVIDIA driver is too old for CUDA 13 ({said}): update it to {MIN_DRIVER[13]} or newer"
    return f"the CUDA runtime found no usable card ({said})"
