"""The operating system and the CPU: release, distribution, WSL, Rosetta, container."""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path

from . import memory, probe
from .probe import Runner

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

ROSETTA_NOTE = (
    "this Python is an x86_64 build running under Rosetta on Apple Silicon: the Apple GPU is"
    " used only from an arm64 Python, so install one (python.org's universal2 installer or"
    " Homebrew's python@3.12) and set up again with it"
)


def detect_os(
    root: Path, run: Runner, env: Mapping[str, str], system: str, machine: str
) -> dict[str, Any]:
    """The operating system, its release, and whether it runs under WSL, Rosetta or in a container."""
    info: dict[str, Any] = {
        "system": system,
        "machine": machine,
        "release": None,
        "distribution": None,
        "wsl": False,
        "container": None,
    }
    if system == "Linux":
        release = (probe.read(root, "/proc/sys/kernel/osrelease") or "").strip() or None
        info["release"] = release
        info["distribution"] = _os_release_name(probe.read(root, "/etc/os-release"))
        info["wsl"] = bool(
            (release and "microsoft" in release.lower())
            or probe.under(root, "/proc/sys/fs/binfmt_misc/WSLInterop").exists()
            or env.get("WSL_DISTRO_NAME")
        )
        info["container"] = memory.container_kind(root, env)
    elif system == "Darwin":
        version = probe.run_text(run, ["sw_vers", "-productVersion"])
        info["release"] = version
        info["distribution"] = f"macOS {version}" if version else "macOS"
        # An x86_64 Python on Apple Silicon runs translated; the machine underneath is arm64.
        translated = probe.run_text(run, ["sysctl", "-n", "sysctl.proc_translated"]) if machine == "x86_64" else None
        info["rosetta"] = translated == "1"
    return info


def _os_release_name(text: str | None) -> str | None:
    fields: dict[str, str] = {}
    for line in (text or "").splitlines():
        key, sep, value = line.partition("=")
        if sep:
            fields[key.strip()] = value.strip().strip("\"'")
    return fields.get("PRETTY_NAME") or fields.get("NAME")


def detect_cpu(root: Path, run: Runner, system: str, machine: str) -> dict[str, Any]:
    """The CPU model and the number of logical cores."""
    model: str | None = None
    cores = 0
    if system == "Linux":
        for line in (probe.read(root, "/proc/cpuinfo") or "").splitlines():
            key, _, value = line.partition(":")
            key = key.strip()
            if key == "processor":
                cores += 1
            # x86 says "model name"; ARM boards name the board under "Model" or "Hardware".
            elif key in ("model name", "Model", "Hardware", "cpu model") and not model:
                model = value.strip() or None
    elif system == "Darwin":
        model = probe.run_text(run, ["sysctl", "-n", "machdep.cpu.brand_string"])
        cores = probe.run_int(run, ["sysctl", "-n", "hw.logicalcpu"]) or 0
    return {"model": model or machine or "unknown", "logical_cores": cores or os.cpu_count() or 1}
