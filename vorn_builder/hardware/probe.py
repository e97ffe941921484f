"""What every probe shares: the command runner, the readers of files under a root,
and the shape of one device in the report."""

from __future__ import annotations

import os
import subprocess
from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path

from .. import process
from ..process import CommandFailed

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

GIB = 1024**3
MIB = 1024**2

# Long enough for a slow driver to answer, short enough that a wedged driver
# (nvidia-smi can block for minutes on a hung GPU) does not stall set-up.
COMMAND_TIMEOUT = 5.0

# macOS lets the GPU wire about two thirds of unified memory up to 32 GB and
# three quarters above, unless iogpu.wired_limit_mb says otherwise; the same
# budget stands for other unified parts.
APPLE_SMALL_MEMORY = 32 * GIB

Runner = Callable[[Sequence[str], float], str]


def run_command(argv: Sequence[str], timeout: float = COMMAND_TIMEOUT) -> str:
    """The probes' runner: the standard one with the probes' deadline."""
    return process.run_command(argv, timeout)


def make_device(
    name: str,
    vendor: str,
    size: float,
    kind: str,
    source: str,
    *,
    usable: bool = True,
    note: str | None = None,
) -> dict[str, Any]:
    device = {"name": name, "vendor": vendor, "vram_gb": gb(size), "kind": kind, "source": source,
              "usable": usable and kind != "integrated"}
    if note is not None:
        device["note"] = note
    return device


def unified_budget(total_memory: int) -> int:
    if total_memory <= APPLE_SMALL_MEMORY:
        return total_memory * 2 // 3
    return total_memory * 3 // 4


def visible_list(value: str | None) -> list[str] | None:
    """The entries of a *_VISIBLE_DEVICES variable; None when it is unset.

    As the runtimes do, the list ends at the first entry that is not an index
    or a UUID, so "" and "-1" hide every device.
    """
    if value is None:
        return None
    entries: list[str] = []
    for item in value.split(","):
        item = item.strip()
        if not (item.isdigit() or item.startswith(("GPU-", "MIG-"))):
            break
        entries.append(item)
    return entries


def find_program(root: Path, env: Mapping[str, str], names: Sequence[str], also: Iterable[str] = ()) -> Path | None:
    """The first executable of ``names`` in PATH's folders under ``root``, then in ``also``."""
    # Only absolute PATH entries: a relative one would run whatever the current folder holds.
    folders = [d for d in env.get("PATH", os.defpath).split(os.pathsep) if os.path.isabs(d)]
    for folder in [*folders, *also]:
        for name in names:
            candidate = under(root, folder) / name
            if candidate.is_file() and os.access(candidate, os.X_OK):
                return candidate
    return None


def gb(size: float) -> float:
    # One decimal: a "16 GB" card reports a few MiB less, and should still read 16.
    return round(size / GIB, 1)


def under(root: Path, path: str) -> Path:
    return root / path.lstrip("/")


def read(root: Path, path: str) -> str | None:
    return read_path(under(root, path))


def read_path(path: Path) -> str | None:
    try:
        return path.read_text(encoding="utf-8", errors="replace")
    except OSError:
        return None


def read_int(path: Path) -> int | None:
    text = (read_path(path) or "").strip()
    return int(text) if text.isdigit() else None


def run_text(run: Runner, argv: list[str]) -> str | None:
    try:
        return run(argv, COMMAND_TIMEOUT).strip() or None
    except (OSError, CommandFailed, subprocess.TimeoutExpired):
        return None


def run_int(run: Runner, argv: list[str]) -> int | None:
    text = run_text(run, argv)
    return int(text) if text and text.isdigit() else None


def is_real_root(root: Path) -> bool:
    return root.resolve() == Path(os.path.abspath(os.sep))
