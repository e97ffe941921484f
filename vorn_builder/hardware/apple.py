"""The Apple Silicon GPU and the share of unified memory it may wire."""

from __future__ import annotations

from . import probe
from .probe import APPLE_SMALL_MEMORY, MIB, Runner

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


def gpu_device(run: Runner, total_memory: int) -> dict[str, Any]:
    wired_mb = probe.run_int(run, ["sysctl", "-n", "iogpu.wired_limit_mb"])
    if wired_mb:
        budget, source = wired_mb * MIB, "sysctl iogpu.wired_limit_mb"
    elif total_memory <= APPLE_SMALL_MEMORY:
        budget, source = probe.unified_budget(total_memory), "estimate: 2/3 of unified memory"
    else:
        budget, source = probe.unified_budget(total_memory), "estimate: 3/4 of unified memory"
    brand = probe.run_text(run, ["sysctl", "-n", "machdep.cpu.brand_string"]) or ""
    # Under Rosetta the brand string names a virtual CPU, not the chip.
    chip = brand if brand.startswith("Apple") else "Apple Silicon"
    return probe.make_device(f"{chip} GPU", "Apple", budget, "unified", source)
