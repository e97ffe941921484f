"""AMD cards through the DRM sysfs files, and ROCm's visibility rules."""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path

from . import probe
from .probe import GIB

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

AMD_VENDOR = "0x1002"
# An AMD APU carves a piece of system memory out as "VRAM" and reaches the rest
# through GTT. The PCI ids of the APUs' graphics, and the shape of an unknown one:
# a small carve-out beside a much larger GTT.
AMD_APU_IDS = frozenset({
    "0x15dd", "0x15d8", "0x1636", "0x1638", "0x164c", "0x15e7", "0x163f", "0x1681",
    "0x164e", "0x1506", "0x15bf", "0x15c8", "0x150e", "0x1586", "0x13c0",
})
APU_MAX_VRAM = 2 * GIB
APU_MIN_GTT_RATIO = 4
# A carve-out of tens of GB (large unified APUs set up for models) is the GPU's own
# budget; a few GB is a firmware default that gains nothing over the CPU path.
APU_UNIFIED_MIN_VRAM = 16 * GIB
KFD_DEVICE = "/dev/kfd"


def card_device(dev: Path, total_memory: int) -> dict[str, Any]:
    vram = probe.read_int(dev / "mem_info_vram_total") or 0
    gtt = probe.read_int(dev / "mem_info_gtt_total") or 0
    device_id = (probe.read_path(dev / "device") or "").strip().lower()
    product = (probe.read_path(dev / "product_name") or "").strip()
    name = product or f"AMD GPU {device_id}".strip()
    apu = device_id in AMD_APU_IDS or (vram <= APU_MAX_VRAM and gtt >= APU_MIN_GTT_RATIO * max(vram, 1))
    if not apu:
        return probe.make_device(name, "AMD", vram, "discrete", "sysfs mem_info_vram_total")
    if vram >= APU_UNIFIED_MIN_VRAM:
        return probe.make_device(name, "AMD", vram, "unified", "sysfs mem_info_vram_total (APU carve-out)")
    found = probe.make_device(name, "AMD", vram, "integrated", "sysfs mem_info_vram_total", usable=False)
    found["shared_gb"] = probe.gb(gtt)
    if vram > APU_MAX_VRAM:
        found["note"] = (f"an APU: its {probe.gb(vram):g} GB firmware carve-out from {probe.gb(total_memory):g} GB"
                         " of system memory gains nothing over the CPU")
    return found


def apply_visibility(
    root: Path, env: Mapping[str, str], amd: list[tuple[dict[str, Any], str | None]], notes: list[str]
) -> None:
    """Mark the AMD devices this process cannot use through ROCm."""
    kfd_problem = _kfd_problem(root)
    # ROCR_VISIBLE_DEVICES picks from all cards; HIP_VISIBLE_DEVICES (or, as HIP
    # reads it too, CUDA_VISIBLE_DEVICES) then indexes what is left.
    visible = list(amd)
    for name in ("ROCR_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES"):
        value = env.get(name)
        if name == "HIP_VISIBLE_DEVICES" and value is None:
            name, value = "CUDA_VISIBLE_DEVICES", env.get("CUDA_VISIBLE_DEVICES")
        entries = probe.visible_list(value)
        if entries is None:
            continue
        kept = []
        for item in entries:
            for position, (device, unique_id) in enumerate(visible):
                by_uuid = unique_id is not None and item.lower() == f"gpu-{unique_id.removeprefix('0x')}"
                if (item.isdigit() and int(item) == position) or by_uuid:
                    kept.append((device, unique_id))
        for device, _ in visible:
            if all(device is not k for k, _ in kept) and device["usable"]:
                device["usable"], device["note"] = False, f"hidden by {name}"
        visible = kept
    if kfd_problem is not None:
        counted = [d for d, _ in amd if d["usable"]]
        for device in counted:
            device["usable"] = False
            device["note"] = f"{KFD_DEVICE} {kfd_problem}, so ROCm cannot reach the card from this process"
        if counted:
            notes.append(f"{KFD_DEVICE} {kfd_problem}: AMD cards not counted"
                         " (a container needs --device /dev/kfd, a user the render group)")


def _kfd_problem(root: Path) -> str | None:
    try:
        fd = os.open(probe.under(root, KFD_DEVICE), os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        return "is missing"
    except OSError as exc:
        return f"cannot be opened ({exc.strerror or exc})"
    os.close(fd)
    return None
