"""The model catalogue: the concrete models of each recommended tier.

The data lives in ``catalogue.json`` beside this module, so that it can be read and
updated without touching code. Each tier text is exactly what the recommendation
gives; its first model is the one installed by default for that tier. A model's
``size_bytes`` or ``sha256`` may be null where the catalogue does not pin them; the
download then checks the file against the digest the hub publishes for it.
"""

from __future__ import annotations

import functools
import json
import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import NamedTuple
else:
    from ...records import NamedTuple


class CatalogueModel(NamedTuple):
    name: str
    title: str
    tier: str
    billions: float
    repo: str
    file: str
    quant: str
    size_bytes: int | None
    sha256: str | None
    ollama: str


class CatalogueTier(NamedTuple):
    tier: str
    size: str
    models: tuple[CatalogueModel, ...]

    @property
    def default(self) -> CatalogueModel:
        return self.models[0]


@functools.cache
def load_catalogue() -> tuple[CatalogueTier, ...]:
    """The tiers, largest first, as the package ships them."""
    # Read through this module's own loader, from a folder or a zip alike: importlib.resources
    # would bring in typing, inspect and zipfile, as much as the `hardware` command's whole start.
    loader = __spec__.loader
    data = json.loads(loader.get_data(os.path.join(os.path.dirname(__spec__.origin), "catalogue.json")))
    tiers = []
    for tier in data["tiers"]:
        models = tuple(
            CatalogueModel(
                name=m["name"],
                title=m["title"],
                tier=tier["tier"],
                billions=float(m["billions"]),
                repo=m["repo"],
                file=m["file"],
                quant=m["quant"],
                size_bytes=m["size_bytes"],
                sha256=m["sha256"],
                ollama=m["ollama"],
            )
            for m in tier["models"]
        )
        tiers.append(CatalogueTier(tier=tier["tier"], size=tier["size"], models=models))
    return tuple(tiers)


def tier_for(text: str) -> CatalogueTier:
    """The tier whose text is ``text`` (a recommendation); KeyError when there is none."""
    for tier in load_catalogue():
        if tier.tier == text:
            return tier
    raise KeyError(text)


def find_model(name: str) -> CatalogueModel:
    """The model called ``name``; KeyError listing the known names when there is none."""
    known = [model for tier in load_catalogue() for model in tier.models]
    for model in known:
        if model.name == name:
            return model
    raise KeyError(f"unknown model {name!r}; known models: {', '.join(m.name for m in known)}")
