"""The record of installed components, ``components.json`` in the home directory.

``{"components": {"engine": {"version": ..., "installed_at": ...}, ...}}``, in the
order the components were first installed. This module only reads it (the reporter
shows it, the installer updates it through ``installer.install_component``).
"""

from __future__ import annotations

import json
from pathlib import Path

from . import durable
from .home import home_dir

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

COMPONENTS = ("engine", "gui", "cli", "backend", "air")
MANIFEST_NAME = "components.json"


def manifest_path(home: Path | None = None) -> Path:
    """Where the manifest of ``home`` (the current home by default) lives."""
    return (home_dir() if home is None else Path(home)) / MANIFEST_NAME


def read_manifest(home: Path | None = None) -> dict[str, Any]:
    """The manifest of ``home`` (the current home by default); empty when there is none.

    Raises ValueError when the file exists but holds no manifest, and OSError when
    it cannot be read or is not a regular file (a FIFO there never blocks).
    """
    path = manifest_path(home)
    try:
        data = durable.read_regular(path)
    except FileNotFoundError:
        return {}
    try:
        manifest = json.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise ValueError(f"{path} is not UTF-8 text") from None
    except json.JSONDecodeError as exc:
        raise ValueError(f"{path} is not valid JSON: {exc}") from None
    except RecursionError:
        raise ValueError(f"{path} nests too deeply to be a component manifest") from None
    if not isinstance(manifest, dict) or not isinstance(manifest.get("components", {}), dict):
        raise ValueError(f"{path} does not hold a component manifest")
    return manifest


def installed_components(home: Path | None = None) -> list[str]:
    """Names of the recorded components in the fixed component order; none for an unreadable manifest."""
    try:
        recorded = read_manifest(home).get("components", {})
    except (OSError, ValueError):
        return []
    return [name for name in COMPONENTS if name in recorded]


def component_facts(home: Path | None, name: str) -> dict[str, Any]:
    """What the manifest records of component ``name``; empty when it is not recorded."""
    try:
        entry = read_manifest(home).get("components", {}).get(name)
    except (OSError, ValueError):
        return {}
    return dict(entry) if isinstance(entry, dict) else {}
