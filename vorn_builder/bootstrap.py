"""The set-up pass's home step: the home directory made with its sub-folders, and said."""

from __future__ import annotations

from pathlib import Path

from .home import ensure_home, ensure_private_dir, home_dir


def run_bootstrap(home: Path | None = None) -> Path:
    """The set-up pass's step: create the home directory with its sub-folders,
    idempotently, say which folder it is, and return it."""
    home = home_dir() if home is None else Path(home)
    made = ensure_private_dir(home)
    ensure_home(home)
    # Loaded here, not with this module: the compiled module imports its collaborators
    # in a fixed order, and this one comes before the reporter.
    from . import reporter

    reporter.print_detail(f"{'made' if made else 'using'} {home}")
    return home
