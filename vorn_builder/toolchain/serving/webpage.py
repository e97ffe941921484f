"""The chat page: component "gui" and the page that ``vorn-builder serve --gui`` shows.

The page is a small set of static files shipped in the package (``web/``): no build
step and nothing fetched from elsewhere, so it works offline. The server mounts the
folder at ``/`` on the API's own origin, so the page reaches the API at ``/v1`` with
no cross-origin set-up.
"""

from __future__ import annotations

import hashlib
from importlib import resources
from pathlib import Path
from typing import Any

from ... import reporter

PAGE_FILES = ("index.html", "app.js", "markdown.js", "style.css", "favicon.svg")


def static_dir() -> Path:
    """The folder of the page's files, for the server's ``--static``."""
    return Path(str(resources.files(__package__) / "web"))


def check_page(directory: Path | None = None) -> list[str]:
    """The page files missing from ``directory`` (the shipped folder by default)."""
    folder = static_dir() if directory is None else directory
    return [name for name in PAGE_FILES if not (folder / name).is_file()]


def page_digest(directory: Path | None = None) -> str:
    """One sha256 over the page's files, so the manifest shows when the page changed."""
    folder = static_dir() if directory is None else directory
    digest = hashlib.sha256()
    for name in PAGE_FILES:
        digest.update(name.encode() + b"\0")
        digest.update((folder / name).read_bytes())
    return digest.hexdigest()


def install(home: Path) -> dict[str, Any]:
    """Make the page usable: its files present (the installer puts the server it talks to first)."""
    folder = static_dir()
    missing = check_page(folder)
    if missing:
        raise FileNotFoundError(
            f"the chat page's {', '.join(missing)} missing from {folder}: reinstall vorn_builder"
        )
    reporter.print_detail(f"chat page: {folder} (open it with `{reporter.command_for(home, 'serve', '--gui')}`)")
    return {"page": str(folder), "page_sha256": page_digest(folder)}
