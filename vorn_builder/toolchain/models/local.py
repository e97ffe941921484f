"""The import of a local GGUF file into the models."""

from __future__ import annotations

import contextlib
import os
from pathlib import Path

from ... import durable
from ...home import ensure_home
from .gguf_reader import read_gguf_facts
from .record import InstalledModel, ModelError, models_dir
from .store import disk_message, gguf_entry, record_model, sha256_of, size_of

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import TypeVar

    T = TypeVar("T")
else:
    pass

IMPORTED = {
    "cloned": "cloned into {path} (it shares the original's blocks until either changes)",
    "copied": "copied into {path}",
    "kept": "{path} is already the home's own copy of it: its record is read again",
}


def import_gguf(home: Path, source: Path, *, name: str | None = None) -> tuple[InstalledModel, bool, str]:
    """Copy the GGUF file ``source`` into the models and record it.

    The home gets a file of its own (a clone where the file system offers one), so a
    later edit of ``source`` never changes the installed model behind its recorded
    sha256; the file's name always ends in ".gguf", so it never takes the place of the
    record or its companions. Returns the entry, whether it became the default, and
    "cloned", "copied" or "kept" (``source`` is already the home's own file).
    """
    source = Path(source).expanduser()
    read_gguf_facts(source)  # a file that is not one is refused before anything is copied
    directory = models_dir(home)
    ensure_home(Path(home))
    target = directory / imported_file_name(source)
    if _is_own_copy(source, target):
        how = "kept"
    else:
        try:
            how = durable.copy_file(source, target)
        except OSError as exc:
            raise ModelError(disk_message(exc, target, size_of(source)) or f"cannot copy {source} to {target}: {exc}") from None
    # What is recorded is read from the copy, not from a source that may change meanwhile.
    try:
        facts = read_gguf_facts(target)
    except ModelError:
        with contextlib.suppress(FileNotFoundError):
            target.unlink()
        raise ModelError(f"{source} changed while it was copied; nothing was imported") from None
    model = gguf_entry(name or source.stem, "file", target, sha256_of(target), facts, title=facts.name)
    return model, record_model(home, model), how


def imported_file_name(source: Path) -> str:
    """The name an imported file gets in the models folder: its own, ending in ".gguf"
    (added when it does not), which no file of the record can have."""
    stem = source.name[: -len(".gguf")] if source.name.lower().endswith(".gguf") else source.name
    return f"{stem}.gguf"


def _is_own_copy(source: Path, target: Path) -> bool:
    """Whether ``source`` is already ``target`` and shares its data with no other name
    (an import by an earlier release may have hard-linked a file of the user's)."""
    try:
        held, named = source.stat(), os.lstat(target)
    except OSError:
        return False
    return (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino) and named.st_nlink == 1
