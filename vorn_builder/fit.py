"""The fit arithmetic: which model tier this machine is recommended, what a model needs
to run, and where it fits (GPU memory, partly offloaded, system memory, the workers).
Prints nothing; the reporter shows it, and `pull` and `serve` decide with it."""

from __future__ import annotations

import sys
from collections.abc import Mapping

from .toolchain.models import catalogue

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NamedTuple
else:
    from .records import NamedTuple

# Memory a 4-bit model needs beyond its file: a 4k-token context and the runtime's
# buffers take about 1 GB. A model without a pinned file size is estimated from its
# parameter count, at about 0.6 GB per billion for Q4_K_M weights.
Q4_GB_PER_BILLION = 0.6
RUNTIME_OVERHEAD_GB = 1.0
# What the system and other programs keep for themselves when a model runs on the CPU.
SYSTEM_RESERVE_GB = 2.0

FITS_GPU = "fits in GPU memory"
FITS_PARTLY = "partly offloaded"
FITS_RAM = "system memory only"
FITS_WORKERS = "fits across the workers"
FITS_NONE = "does not fit"

# The recommendation's own thresholds (graphics memory; system memory without a GPU)
# for the tiers above the smallest, largest first, to say why a tier was passed over.
TIER_THRESHOLDS_GB = ((16, 32), (8, 16))
RUNTIME_MIN_VRAM_GB = 4


class Recommendation(NamedTuple):
    """The tier the auto-setup rule picks, the runtime it picks, and the tier's default model."""

    tier: str
    runtime: str
    model: catalogue.CatalogueModel


class TierFit(NamedTuple):
    """One row of the compatibility table."""

    tier: str
    size: str
    models: tuple[catalogue.CatalogueModel, ...]
    need_gb: float
    verdict: str
    # Share of the model that the GPU holds when it is partly offloaded.
    gpu_share: float | None
    recommended: bool
    why_not: str | None

    @property
    def verdict_text(self) -> str:
        if self.verdict == FITS_PARTLY and self.gpu_share is not None:
            return f"{FITS_PARTLY} (~{round(self.gpu_share * 100):d}% on GPU)"
        return self.verdict

    def as_json(self) -> dict[str, Any]:
        return {
            "tier": self.tier,
            "size": self.size,
            "models": [m.name for m in self.models],
            "needs_gb": self.need_gb,
            "verdict": self.verdict,
            "verdict_text": self.verdict_text,
            "gpu_share": self.gpu_share,
            "recommended": self.recommended,
            "why_not": self.why_not,
        }


def recommend(hw: Mapping[str, Any]) -> Recommendation:
    """The tier and runtime that the auto-setup pass chooses for ``hw``.

    Asks the compiled module when it is loaded (always so during a pass, and the
    ``hardware`` command loads it when it can), so the table agrees with the pass.
    Otherwise the same rule runs here: the reporter never loads the module itself,
    since loading it loads the installer too.
    """
    autoset = sys.modules.get(f"{__package__}.autoset")
    try:
        tier = autoset.recommend_model(hw)  # type: ignore[union-attr]
        runtime = autoset.determine_default_runtime(hw)  # type: ignore[union-attr]
    except AttributeError:
        # Not loaded, or a source tree, where `autoset` is the folder of the C++ sources.
        tier, runtime = plain_recommend_model(hw), plain_default_runtime(hw)
    return Recommendation(tier=tier, runtime=runtime, model=catalogue.tier_for(tier).default)


def plain_recommend_model(hw: Mapping[str, Any]) -> str:
    """The compiled module's tier rule in plain Python, for when it is not built."""
    large, medium, small = (tier.tier for tier in catalogue.load_catalogue())
    ram = hw["ram"]["total_gb"]
    vram = hw["gpu"]["vram_gb"] if hw["gpu"]["detected"] else 0
    for tier, (gpu_gb, ram_gb) in zip((large, medium), TIER_THRESHOLDS_GB):
        if vram >= gpu_gb or (ram >= ram_gb and vram == 0):
            return tier
    return small


def plain_default_runtime(hw: Mapping[str, Any]) -> str:
    """The compiled module's runtime rule in plain Python."""
    if not hw["gpu"]["detected"]:
        return "ollama"
    return "llama.cpp" if hw["gpu"]["vram_gb"] >= RUNTIME_MIN_VRAM_GB else "ollama"


def model_need_gb(model: catalogue.CatalogueModel) -> float:
    """Estimated memory ``model`` needs to run with a 4k context."""
    if model.size_bytes:
        weights = model.size_bytes / 1024**3
    else:
        weights = model.billions * Q4_GB_PER_BILLION
    return round(weights + RUNTIME_OVERHEAD_GB, 1)


def check_fit(hw: Mapping[str, Any], need_gb: float, workers_gb: float = 0.0) -> tuple[str, float | None]:
    """Where a model needing ``need_gb`` runs on this machine, and the GPU's share when split;
    ``workers_gb``: the memory that worker machines offer beside it."""
    gpu = hw["gpu"]
    vram = gpu["vram_gb"] if gpu["detected"] else 0
    ram_free = hw["ram"]["total_gb"] - SYSTEM_RESERVE_GB
    if vram >= need_gb:
        return FITS_GPU, None
    # The runtime keeps as many layers as fit on the GPU and runs the rest from system memory.
    share = round(vram / need_gb, 1) if need_gb > 0 else 0.0
    if share > 0 and vram + ram_free >= need_gb:
        return FITS_PARTLY, share
    if ram_free >= need_gb:
        return FITS_RAM, None
    if workers_gb > 0 and vram + max(0.0, ram_free) + workers_gb >= need_gb:
        return FITS_WORKERS, None
    return FITS_NONE, None


def compatibility_table(
    hw: Mapping[str, Any], recommended: Recommendation | None = None, workers_gb: float = 0.0
) -> list[TierFit]:
    """The catalogue's tiers, largest first, with where each fits and which is recommended
    (``workers_gb``: the free memory of worker machines, counted beside this one's)."""
    recommended = recommend(hw) if recommended is None else recommended
    tiers = catalogue.load_catalogue()
    chosen = next((n for n, t in enumerate(tiers) if t.tier == recommended.tier), len(tiers))
    rows = []
    for position, tier in enumerate(tiers):
        need = max(model_need_gb(m) for m in tier.models)
        verdict, share = check_fit(hw, need, workers_gb)
        why_not = None
        if position < chosen and verdict not in (FITS_NONE, FITS_WORKERS):
            why_not = _why_not(tier.tier, verdict, share, position)
        rows.append(TierFit(tier.tier, tier.size, tier.models, need, verdict, share, position == chosen, why_not))
    return rows


def _why_not(tier: str, verdict: str, share: float | None, position: int) -> str:
    gpu_gb, ram_gb = TIER_THRESHOLDS_GB[position]
    where = {
        FITS_GPU: "fits in GPU memory too",
        FITS_PARTLY: f"fits too, partly offloaded (~{round((share or 0) * 100):d}% on GPU)",
        FITS_RAM: "fits too, from system memory only",
    }[verdict]
    return (
        f"{tier} {where}, but the recommendation favours speed and picks a smaller model: it takes"
        f" this tier from {gpu_gb} GB of GPU memory, or {ram_gb} GB of system memory without a GPU"
    )
