"""The DRM sysfs walk: each card is handed to its vendor's rules."""

from __future__ import annotations

import re
from collections.abc import Mapping
from pathlib import Path

from . import amd, intel, probe
from .nvidia import NVIDIA_VENDOR

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


def detect_devices(
    root: Path, env: Mapping[str, str], total_memory: int, notes: list[str], nvidia_listed: bool
) -> list[dict[str, Any]]:
    try:
        cards = [p for p in probe.under(root, "/sys/class/drm").iterdir() if re.fullmatch(r"card\d+", p.name)]
    except OSError:
        return []
    devices: list[dict[str, Any]] = []
    amd_cards: list[tuple[dict[str, Any], str | None]] = []
    for card in sorted(cards, key=lambda p: int(p.name[4:])):
        dev = card / "device"
        vendor = (probe.read_path(dev / "vendor") or "").strip().lower()
        if vendor == amd.AMD_VENDOR:
            device = amd.card_device(dev, total_memory)
            amd_cards.append((device, (probe.read_path(dev / "unique_id") or "").strip().lower() or None))
            devices.append(device)
        elif vendor == intel.INTEL_VENDOR:
            devices.append(intel.card_device(card, dev))
        elif vendor == NVIDIA_VENDOR and not nvidia_listed:
            notes.append("an NVIDIA card is present but nvidia-smi did not report it (nor NVML);"
                         " install its driver")
            nvidia_listed = True
    if amd_cards:
        amd.apply_visibility(root, env, amd_cards, notes)
    return devices
