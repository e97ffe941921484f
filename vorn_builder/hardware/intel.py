"""Intel graphics through the DRM sysfs files: Arc cards with their local memory, and
integrated graphics."""

from __future__ import annotations

import re
from pathlib import Path

from . import probe

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

INTEL_VENDOR = "0x8086"
# Intel discrete cards: Alchemist (DG2) and Battlemage.
INTEL_DISCRETE_ID = re.compile(r"0x(56[89a-c][0-9a-f]|e2[0-2][0-9a-f])")


def card_device(card: Path, dev: Path) -> dict[str, Any]:
    device_id = (probe.read_path(dev / "device") or "").strip().lower()
    # i915 names local memory per card; xe per tile, older kernels without the memory/ folder.
    sizes = [probe.read_int(card / "lmem_total_bytes"), probe.read_int(dev / "lmem_total_bytes")]
    tiles = [*dev.glob("tile*/physical_vram_size_bytes"), *dev.glob("tile*/memory/physical_vram_size_bytes")]
    tile_total = sum(probe.read_int(tile) or 0 for tile in tiles)
    memory = max([s for s in sizes if s] + [tile_total])
    if memory > 0:
        source = "sysfs physical_vram_size_bytes" if tile_total == memory else "sysfs lmem_total_bytes"
        return probe.make_device(f"Intel Arc GPU {device_id}".strip(), "Intel", memory, "discrete", source)
    if INTEL_DISCRETE_ID.fullmatch(device_id):
        return probe.make_device(f"Intel Arc GPU {device_id}", "Intel", 0, "discrete", "sysfs", usable=False,
                                 note="the driver does not tell this card's memory size; set VORN_VRAM_GB to count it")
    return probe.make_device("Intel graphics", "Intel", 0, "integrated", "sysfs", usable=False)
