"""The import of a local GGUF file (every part of a split one, a vision model's
projector) into a folder of its own in the models."""

from __future__ import annotations

import contextlib
import os
import re
from collections.abc import Mapping
from pathlib import Path

from ... import durable
from ...home import PRIVATE_MODE, ensure_home
from .gguf_reader import read_gguf_facts
from .names import check_name, sanitized
from .record import MODEL_ROLE, PART_ROLE, PROJECTOR_ROLE, InstalledModel, ModelError, ModelFile, models_dir
from .kinds import check_servable, is_projector
from .store import disk_message, gguf_entry, record_model, sha256_of, size_of

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import TypeVar

    T = TypeVar("T")
else:
    pass

_SPLIT = re.compile(r"(?P<stem>.+)-(?P<part>\d{5})-of-(?P<count>\d{5})\.gguf", re.IGNORECASE)
IMPORTED = {
    "cloned": "cloned into {path} (it shares the original's blocks until either changes)",
    "copied": "copied into {path}",
    "kept": "{path} is already the home's own copy of it: its record is read again",
}


def import_gguf(
    home: Path, source: Path, *, name: str | None = None, projector: Path | None = None,
    expected: Mapping[str, str] | None = None,
) -> tuple[InstalledModel, bool, str]:
    """Copy the GGUF file ``source`` (every part of a split one, and a vision model's
    ``projector``) into the model's folder of the models and record it.

    The home gets files of its own (a clone where the file system offers one), so a
    later edit of ``source`` never changes the installed model behind its recorded
    sha256. The model's name is ``name`` (refused when it is not one by the naming
    rule), else the file's by the rule. Returns the entry, whether it became the
    default, and "cloned", "copied" or "kept" (``source`` is already the home's own file).
    With ``expected`` (a source's file name -> sha256, as a kit's manifest gives it), the
    copy of each source must have its digest, or nothing is imported.
    """
    source = Path(source).expanduser()
    parts = split_parts(source)
    sources = [*parts, *([Path(projector).expanduser()] if projector is not None else [])]
    for path in sources:
        # A file that is not one, or a model the engine cannot serve rightly, is refused
        # before anything is copied.
        facts = read_gguf_facts(path)
        if path == source:
            check_servable(facts, str(source))
        elif projector is not None and path == sources[-1] and not is_projector(facts):
            raise ModelError(f"{path} is not a vision projector (its header says {facts.architecture or 'nothing'}):"
                             " nothing was imported")
    installed = check_name(name) if name is not None else sanitized(split_stem(source))
    directory = models_dir(home)
    ensure_home(Path(home))
    folder = directory / installed
    targets = [folder / imported_file_name(path) for path in sources]
    if len(set(targets)) != len(targets):
        raise ModelError(f"{projector} has the name of a part of the model; nothing was imported")
    folder.mkdir(mode=PRIVATE_MODE, exist_ok=True)
    hows = []
    for path, target in zip(sources, targets):
        if _is_own_copy(path, target):
            hows.append("kept")
            continue
        try:
            hows.append(durable.copy_file(path, target))
        except OSError as exc:
            raise ModelError(disk_message(exc, target, size_of(path)) or f"cannot copy {path} to {target}: {exc}") from None
    # What is recorded is read from the copies, not from sources that may change meanwhile.
    try:
        read = [read_gguf_facts(target) for target in targets]
    except ModelError:
        _remove_all(targets)
        raise ModelError(f"{source} changed while it was copied; nothing was imported") from None
    facts = read[0]._replace(parameters=sum(f.parameters for f in read[: len(parts)]))
    roles = [MODEL_ROLE] + [PART_ROLE] * (len(parts) - 1) + ([PROJECTOR_ROLE] if projector is not None else [])
    digests = [sha256_of(target) for target in targets]
    if expected is not None:
        # The copies are checked, not the sources: a source checked before may be swapped since.
        for path, digest in zip(sources, digests):
            if expected.get(path.name) != digest:
                _remove_all(targets)
                raise ModelError(f"{path} does not match its checksum (it changed after it was checked);"
                                 " nothing was imported")
    files = [ModelFile(target.relative_to(directory).as_posix(), digest, target.stat().st_size, role)
             for target, digest, role in zip(targets, digests, roles)]
    model = gguf_entry(installed, "file", targets[0], digests[0], facts, home=home, files=files, title=facts.name)
    return model, record_model(home, model), hows[0]


def _remove_all(targets: list[Path]) -> None:
    for target in targets:
        with contextlib.suppress(FileNotFoundError):
            target.unlink()


def split_parts(source: Path) -> list[Path]:
    """``source`` alone, or when it is the first part of a split model
    (``-00001-of-0000N.gguf``), every part beside it; ModelError naming a missing one."""
    found = _SPLIT.fullmatch(source.name)
    if found is None:
        return [source]
    if int(found["part"]) != 1:
        first = source.with_name(f"{found['stem']}-00001-of-{found['count']}.gguf")
        raise ModelError(f"{source} is a later part of a split model: import its first part, {first}")
    count = int(found["count"])
    parts = [source.with_name(f"{found['stem']}-{index:05d}-of-{found['count']}.gguf") for index in range(1, count + 1)]
    missing = [path for path in parts if not path.is_file()]
    if missing:
        raise ModelError(f"{source} is the first of {count} parts, and {missing[0]} is missing; nothing was imported")
    return parts


def split_stem(source: Path) -> str:
    """The name of the model in ``source``: the file's, without a split model's part number."""
    found = _SPLIT.fullmatch(source.name)
    return found["stem"] if found else source.name


def imported_file_name(source: Path) -> str:
    """The name an imported file gets in the model's folder: its own, ending in ".gguf"
    (added when it does not)."""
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
