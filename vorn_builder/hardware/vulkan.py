"""Vulkan devices as ``vulkaninfo --summary`` lists them.

Only the devices that run on the CPU (Mesa's lavapipe, Google's SwiftShader) are added
to the report: they are Vulkan devices but no GPU, so they are listed as such and never
counted. The GPUs Vulkan sees are already listed, with their memory, by their vendors'
probes, which ``vulkaninfo --summary`` does not tell.
"""

from __future__ import annotations

import re
import subprocess
from collections.abc import Mapping
from pathlib import Path

from . import probe
from .probe import COMMAND_TIMEOUT, CommandFailed, Runner

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

CPU_TYPE = "PHYSICAL_DEVICE_TYPE_CPU"
# Vulkan vendor ids of the software drivers.
SOFTWARE_VENDORS = {"0x10005": "Mesa", "0x1ae0": "Google"}
CPU_DEVICE_NOTE = (
    "a Vulkan driver that runs on the CPU, not a GPU (the engine's Vulkan backend skips it"
    " unless GGML_VK_VISIBLE_DEVICES names it)"
)
DEVICE_HEADING = re.compile(r"GPU\d+:")


def detect_devices(root: Path, run: Runner, env: Mapping[str, str], system: str, notes: list[str]) -> list[dict[str, Any]]:
    """The CPU-type Vulkan devices, when ``vulkaninfo`` is installed."""
    names = ["vulkaninfo.exe", "vulkaninfo"] if system == "Windows" else ["vulkaninfo"]
    program = probe.find_program(root, env, names)
    if program is None:
        return []
    try:
        text = run([str(program), "--summary"], COMMAND_TIMEOUT)
    except subprocess.TimeoutExpired:
        notes.append(f"vulkaninfo gave no answer within {COMMAND_TIMEOUT:g} s: Vulkan devices not listed")
        return []
    except (OSError, CommandFailed) as exc:
        notes.append(f"vulkaninfo --summary failed ({exc}): Vulkan devices not listed")
        return []
    return [_cpu_device(found) for found in parse_summary(text) if found.get("deviceType") == CPU_TYPE]


def parse_summary(text: str) -> list[dict[str, str]]:
    """The ``key = value`` fields of each device under the summary's "Devices:" heading."""
    devices: list[dict[str, str]] = []
    listing = False
    for line in text.splitlines():
        stripped = line.strip()
        if stripped == "Devices:":
            listing = True
        elif listing and DEVICE_HEADING.fullmatch(stripped):
            devices.append({})
        elif listing and devices:
            key, sep, value = stripped.partition("=")
            if sep:
                devices[-1][key.strip()] = value.strip()
    return devices


def _cpu_device(found: Mapping[str, str]) -> dict[str, Any]:
    vendor_id = found.get("vendorID", "").lower()
    vendor = SOFTWARE_VENDORS.get(vendor_id) or found.get("driverName") or vendor_id or "unknown"
    name = found.get("deviceName") or found.get("driverName") or "Vulkan CPU device"
    return probe.make_device(name, vendor, 0, "cpu", "vulkaninfo", usable=False, note=CPU_DEVICE_NOTE)
