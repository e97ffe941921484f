"""Tells what this machine offers for running models locally: system, CPU, memory and graphics.

Every probe reads files through a root directory, runs commands through a
runner and asks the NVIDIA management library through a binding, all three
parameters of ``detect_all``, so the whole detection can run against a fixture
tree, fake commands and a fake binding. A probe that cannot answer leaves a
short note in the report instead of raising. Detection against any root other
than the real one never reads the real machine: no ``os.sysconf`` figures and no
NVML unless a binding is passed in.

The report's "gpu" entry describes the one device a local runtime would really
use from this process. Devices that do not count (integrated graphics, cards
hidden by ``CUDA_VISIBLE_DEVICES`` and its kin, cards too old for current
runtimes, AMD cards without ``/dev/kfd``, Vulkan drivers that run on the CPU) stay
in "devices" with a note saying why.

Each vendor's rules live in a module of their own (``nvidia``, ``amd``, ``intel``,
``apple``, ``vulkan``), beside ``memory`` (with containers' limits) and ``system``
(the OS and the CPU); this module puts the report together.
"""

from __future__ import annotations

import math
import os
import platform
from collections.abc import Mapping
from pathlib import Path

from . import apple, drm, nvidia, probe, vulkan
from .amd import (
    AMD_APU_IDS,
    AMD_VENDOR,
    APU_MAX_VRAM,
    APU_MIN_GTT_RATIO,
    APU_UNIFIED_MIN_VRAM,
    KFD_DEVICE,
)
from .intel import INTEL_DISCRETE_ID, INTEL_VENDOR
from .memory import CGROUP_UNLIMITED, detect_memory
from .nvidia import (
    MIN_COMPUTE_CAPABILITY,
    NVIDIA_UNIFIED_NAMES,
    NVIDIA_VENDOR,
    SMI_BASIC_FIELDS,
    SMI_FIELDS,
    SMI_FORMAT,
    SMI_GPU_LINE,
    SMI_MIG_LINE,
    WSL_DRIVER_DIR,
    load_nvml,
)
from .probe import (
    APPLE_SMALL_MEMORY,
    COMMAND_TIMEOUT,
    GIB,
    MIB,
    CommandFailed,
    Runner,
    run_command,
)
from .system import ROSETTA_NOTE, detect_cpu, detect_os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = [
    "AMD_APU_IDS", "AMD_VENDOR", "APPLE_SMALL_MEMORY", "APU_MAX_VRAM", "APU_MIN_GTT_RATIO",
    "APU_UNIFIED_MIN_VRAM", "CGROUP_UNLIMITED", "COMMAND_TIMEOUT", "GIB", "INTEL_DISCRETE_ID",
    "INTEL_VENDOR", "KFD_DEVICE", "MIB", "MIN_COMPUTE_CAPABILITY", "NVIDIA_UNIFIED_NAMES",
    "NVIDIA_VENDOR", "OPTION_SUFFIX", "ROSETTA_NOTE", "SMI_BASIC_FIELDS", "SMI_FIELDS", "SMI_FORMAT",
    "SMI_GPU_LINE", "SMI_MIG_LINE", "WSL_DRIVER_DIR", "CommandFailed", "Runner", "detect_all",
    "detect_cpu", "detect_gpus", "detect_memory", "detect_os", "load_nvml", "run_command",
]

# ``VORN_RAM_GB_OPTION=--ram`` beside ``VORN_RAM_GB``: the option that set the variable.
OPTION_SUFFIX = "_OPTION"


def detect_all(
    root: str | Path = "/",
    run: Runner = run_command,
    env: Mapping[str, str] | None = None,
    system: str | None = None,
    machine: str | None = None,
    nvml: Any = None,
    *,
    gpus: bool = True,
) -> dict[str, Any]:
    """Detect the machine and return the hardware report.

    The report holds "os", "cpu", "ram" (with "total_gb" and "available_gb"),
    "gpu" (with "detected", "vram_gb" and the list "devices") and "notes".
    ``VORN_RAM_GB`` and ``VORN_VRAM_GB`` in ``env`` replace the detected figures.
    ``nvml`` is the NVML binding; by default the installed one, and none at all
    for a root other than the real one. ``gpus=False`` probes no graphics device (the
    report then lists none), for a caller that cannot use one.
    """
    root = Path(root)
    env = os.environ if env is None else env
    system = platform.system() if system is None else system
    machine = platform.machine() if machine is None else machine
    if gpus and nvml is None and probe.is_real_root(root) and system in ("Linux", "Windows"):
        nvml = load_nvml()
    notes: list[str] = []

    os_info = detect_os(root, run, env, system, machine)
    cpu = detect_cpu(root, run, system, machine)
    ram, total_bytes = detect_memory(root, run, system, notes)
    if os_info.get("rosetta"):
        notes.append(ROSETTA_NOTE)
        machine = "arm64"
    devices = detect_gpus(root, run, env, system, machine, total_bytes, notes, nvml) if gpus else []
    gpu = _summarise_gpus(devices)
    _apply_overrides(env, ram, gpu, notes)
    return {"os": os_info, "cpu": cpu, "ram": ram, "gpu": gpu, "notes": notes}


def detect_gpus(
    root: Path,
    run: Runner,
    env: Mapping[str, str],
    system: str,
    machine: str,
    total_memory: int,
    notes: list[str],
    nvml: Any = None,
) -> list[dict[str, Any]]:
    """Every graphics device found, integrated and hidden ones included."""
    if system == "Darwin":
        if machine == "arm64":
            return [apple.gpu_device(run, total_memory)]
        notes.append("graphics of Intel-based Macs is not probed")
        return []
    devices = nvidia.detect_devices(root, run, env, system, machine, total_memory, notes, nvml)
    if system == "Linux":
        devices += drm.detect_devices(root, env, total_memory, notes, nvidia_listed=bool(devices))
    devices += vulkan.detect_devices(root, run, env, system, notes)
    return devices


def _summarise_gpus(devices: list[dict[str, Any]]) -> dict[str, Any]:
    # Integrated graphics share system memory and gain nothing over the CPU
    # path; memory of different cards does not add up for one model, so the
    # largest single device is what counts.
    usable = [d for d in devices if d["usable"] and d["vram_gb"] > 0]
    best = max(usable, key=lambda d: d["vram_gb"], default=None)
    return {
        "detected": best is not None,
        "vram_gb": best["vram_gb"] if best else 0.0,
        "name": best["name"] if best else None,
        "kind": best["kind"] if best else None,
        "source": best["source"] if best else None,
        "devices": devices,
    }


def _apply_overrides(
    env: Mapping[str, str], ram: dict[str, Any], gpu: dict[str, Any], notes: list[str]
) -> None:
    ram_gb = _override(env, "VORN_RAM_GB", notes)
    if ram_gb is not None:
        label = _override_label(env, "VORN_RAM_GB", ram_gb)
        notes.append(f"{label} replaces the detected {ram['total_gb']:g} GB of memory")
        ram["total_gb"] = ram_gb
        if ram["available_gb"] is not None:
            ram["available_gb"] = min(ram["available_gb"], ram_gb)
        ram["source"] = label
    vram_gb = _override(env, "VORN_VRAM_GB", notes)
    if vram_gb is not None:
        was = f"{gpu['vram_gb']:g} GB" if gpu["detected"] else "no usable GPU"
        label = _override_label(env, "VORN_VRAM_GB", vram_gb)
        notes.append(f"{label} replaces the detected graphics memory ({was})")
        gpu["detected"] = vram_gb > 0
        gpu["vram_gb"] = vram_gb
        gpu["source"] = label


def _override_label(env: Mapping[str, str], name: str, value: float) -> str:
    # The command line sets the variable from its option and says so, so the note
    # names what the user actually gave.
    option = env.get(name + OPTION_SUFFIX, "").strip()
    return f"{option} {value:g}" if option else f"{name}={value:g}"


def _override(env: Mapping[str, str], name: str, notes: list[str]) -> float | None:
    raw = env.get(name, "").strip()
    if not raw:
        return None
    try:
        value = float(raw)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value < 0:
        notes.append(f"{name}={raw!r} ignored: expected a number of gigabytes")
        return None
    return value
