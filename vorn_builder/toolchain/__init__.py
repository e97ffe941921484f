"""The components of the local model toolchain, in three rooms (``engine``, ``models``,
``serving``) and the thin commands beside them (``chat``, ``status``, ``logs``, ``kit``).

Every component module offers ``install(home: Path) -> dict``: it makes the
component usable in the home directory ``home`` (idempotently: a second call with
nothing changed does no real work) and returns the facts the manifest records
about it (JSON values only). The installer calls it through ``install_component``.
"""

from __future__ import annotations

from pathlib import Path

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# Component name -> module of this package that installs it.
COMPONENT_MODULES: dict[str, str] = {
    "engine": "engine.build",
    "gui": "serving.webpage",
    "cli": "chat",
    "backend": "serving.command",
    "air": "kit",
}

# Component name -> the components it needs, installed (and recorded) before it.
REQUIRES: dict[str, tuple[str, ...]] = {
    "backend": ("engine",),
    "gui": ("backend",),
    "cli": ("backend",),
}


def requirements(name: str) -> tuple[str, ...]:
    """The components ``name`` needs that this package installs, in installation order."""
    return tuple(req for req in REQUIRES.get(name, ()) if req in COMPONENT_MODULES)


def install(name: str, home: Path) -> dict[str, Any]:
    """Install component ``name`` into ``home``; the manifest fields it reports."""
    module_name = COMPONENT_MODULES.get(name)
    if module_name is None:
        return {}
    import importlib

    module = importlib.import_module(f"{__name__}.{module_name}")
    return dict(module.install(home))
