"""Changes to the record of installed models, made under its lock, and the files they name."""

from __future__ import annotations

import contextlib
import errno
import os
import stat
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path

from ... import durable, reporter
from ...home import command_for, ensure_home
from .kinds import chats, check_servable, kind_of
from .record import (
    ENGINE_RUNTIME,
    HASH_CHUNK,
    PROJECTOR_ROLE,
    RECORD_LOCK_SECONDS,
    RECORD_NAME,
    SHAPE_FIELDS,
    GgufFacts,
    InstalledModel,
    ModelError,
    ModelFile,
    _empty_record,
    _entry,
    _read_record,
    default_model_name,
    models_dir,
    read_models,
    record_path_problem,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NamedTuple, TypeVar

    T = TypeVar("T")
else:
    from ...records import NamedTuple


def _update_record(
    home: Path, change: Callable[[dict[str, Any]], T], then: Callable[[T], None] | None = None
) -> T:
    """Apply ``change`` to the record under its lock and write it back durably; then,
    still under the lock, call ``then`` with what ``change`` returned."""
    directory = models_dir(home)
    ensure_home(Path(home))
    path = directory / RECORD_NAME
    with durable.locked(
        directory / f"{RECORD_NAME}.lock",
        timeout=RECORD_LOCK_SECONDS,
        on_wait=lambda: reporter.print_detail("waiting for another vorn-builder process to finish with the model record..."),
    ):
        try:
            data = _read_record(path)
        except ValueError as exc:
            kept = durable.move_aside(path, ".damaged")
            reporter.print_warning(f"{path} was damaged ({exc}); kept as {kept}, starting a new record")
            data = _empty_record()
        result = change(data)
        durable.write_json(path, data)
        if then is not None:
            then(result)
    return result


def installed_models(home: Path) -> list[InstalledModel]:
    """The recorded models in the order they were installed (a damaged record is said)."""
    read = read_models(home)
    if read.problem is not None:
        reporter.print_warning(read.problem)
    return read.models


def default_model(home: Path) -> InstalledModel | None:
    name = default_model_name(home)
    return next((m for m in installed_models(home) if m.name == name), None)


def default_model_path(home: Path) -> Path | None:
    """The GGUF file of the default model, when it has one and the file is there.

    A default model that lives in ollama has no file for the engine: None.
    """
    model = default_model(home)
    path = None if model is None else model.path(home)
    return path if path is not None and path.is_file() else None


def record_model(home: Path, model: InstalledModel) -> bool:
    """Record ``model`` (replacing an entry of its name); True when it became the default,
    which it does when no recorded model is the default yet, or when the default is not a
    chat model and ``model`` is: the model that `chat` and the page talk to by default."""

    def change(data: dict[str, Any]) -> bool:
        entries = data["models"]
        entries[model.name] = {k: v for k, v in model._asdict().items() if v is not None}
        default = data.get("default")
        if (
            default not in entries
            or default == model.name
            or (chats(model.kind) and not chats(entries[default].get("kind")))
        ):
            data["default"] = model.name
            return True
        return False

    return _update_record(home, change)


def _check_installed(data: Mapping[str, Any], name: str, home: Path) -> None:
    if name not in data["models"]:
        known = ", ".join(data["models"])
        if known:
            raise ModelError(f"no installed model is called {name!r}; installed: {known}")
        raise ModelError(f"no installed model is called {name!r}: no models are installed in {home}",
                         [f"fetch one with: {command_for(home, 'pull')}"])


def set_default(home: Path, name: str) -> None:
    def change(data: dict[str, Any]) -> None:
        _check_installed(data, name, home)
        data["default"] = name

    _update_record(home, change)


class PullResult(NamedTuple):
    model: InstalledModel
    became_default: bool
    fetched: bool


class Removed(NamedTuple):
    model: InstalledModel
    # The home's files that were deleted, and the bytes that freed; none when the model
    # had no file of its own.
    deleted: tuple[Path, ...]
    freed: int
    # Why a file the entry names was kept (another entry uses it, it is not the home's own).
    kept_because: str | None
    default: str | None


def remove_model(
    home: Path, name: str, new_default: str | None = None,
    before: Callable[[InstalledModel, str | None], None] | None = None,
) -> Removed:
    """Remove the installed model ``name``: its entry in the record and the home's own
    files for it, then its folder once empty (never a file outside the models folder; a
    model ollama keeps is only forgotten here). The default is removed only when it is
    the last model, or when ``new_default`` names the model that takes its place.
    ``before`` is called with the model and the default after it once the removal is
    allowed, before anything changes: what it raises leaves everything as it was."""
    home = Path(home)
    folder = models_dir(home)

    def change(data: dict[str, Any]) -> Removed:
        _check_installed(data, name, home)
        entries = data["models"]
        others = [other for other in entries if other != name]
        if new_default is not None:
            if new_default == name:
                raise ModelError(f"{name} cannot be removed and stay the default: name another model with --default")
            _check_installed(data, new_default, home)
        elif data.get("default") == name and others:
            raise ModelError(
                f"{name} is the default model; name the one that takes its place:"
                f" {command_for(home, 'rm', name, '--default', others[0])}",
                [f"installed besides it: {', '.join(others)}"],
            )
        model = _entry(entries.pop(name))
        if new_default is not None:
            data["default"] = new_default
        elif data.get("default") not in entries:
            data["default"] = None
        if before is not None:
            before(model, data["default"])
        deleted, kept_because = _own_files(model, folder, entries)
        return Removed(model, deleted, sum(_freed_by_unlink(path) for path in deleted), kept_because, data["default"])

    def delete(removed: Removed) -> None:
        for path in removed.deleted:
            path.unlink(missing_ok=True)
        for parent in {path.parent for path in removed.deleted if path.parent != folder}:
            with contextlib.suppress(OSError):  # a folder that holds something else stays
                parent.rmdir()

    return _update_record(home, change, delete)


def _freed_by_unlink(path: Path | None) -> int:
    """The bytes that removing the name ``path`` frees: none for a link, or for a file
    that has other names (an import by an earlier release may share the user's file)."""
    try:
        info = os.lstat(path) if path is not None else None
    except OSError:
        return 0
    return info.st_size if info is not None and stat.S_ISREG(info.st_mode) and info.st_nlink == 1 else 0


def _files_named(entry: Mapping[str, Any]) -> set[str]:
    try:
        return {item.file for item in _entry(entry).model_files()}
    except TypeError:  # an entry edited out of shape names nothing to keep
        return set()


def _own_files(model: InstalledModel, folder: Path, others: Mapping[str, Any]) -> tuple[tuple[Path, ...], str | None]:
    """The home's own files of ``model`` that may be deleted with it, and why any it
    names is kept. Only a ".gguf" file in the models folder or in a folder of it is the
    home's: a record naming anything else (or a folder that is a link) never makes the
    removal touch it."""
    deleted: list[Path] = []
    kept: list[str] = []
    for item in model.model_files():
        file = item.file
        problem = record_path_problem(file)
        if problem is not None:
            kept.append(f"{problem} of {folder}")
            continue
        users = [other for other, entry in others.items() if file in _files_named(entry)]
        if users:
            kept.append(f"{file} is also the file of {', '.join(users)}")
            continue
        path = folder / file
        if path.parent != folder and os.path.islink(path.parent):
            kept.append(f"{path.parent} is a link, not a folder of {folder}")
            continue
        if os.path.lexists(path):
            deleted.append(path)
    return tuple(deleted), ("; ".join(kept) or None)


def still_installed(model: InstalledModel, home: Path) -> bool:
    """Whether every file of ``model`` is in place with the size recorded."""
    files = model.model_files()
    if not files:
        return False
    for item, path in zip(files, model.file_paths(home)):
        try:
            if path is None or not path.is_file() or (item.size_bytes is not None and path.stat().st_size != item.size_bytes):
                return False
        except OSError:
            return False
    return True


def gguf_entry(
    name: str, source: str, path: Path, digest: str, facts: GgufFacts, *, home: Path,
    files: Sequence[ModelFile] = (), **more: Any,
) -> InstalledModel:
    """The record of an installed GGUF model for the engine: ``path`` is the file it
    loads, in the models folder of ``home``; ``files`` all its files, that one first
    (by default that one alone). ModelError when it is no model the engine serves rightly."""
    check_servable(facts, name)
    held = path.stat()
    file = path.relative_to(models_dir(home)).as_posix()
    listed = list(files) or [ModelFile(file, digest, held.st_size)]
    return InstalledModel(
        name=name,
        runtime=ENGINE_RUNTIME,
        source=source,
        file=file,
        size_bytes=held.st_size,
        sha256=digest,
        architecture=facts.architecture,
        parameters=facts.parameters,
        quantisation=facts.quantisation,
        context_length=facts.context_length,
        shape={field: getattr(facts, field) for field in SHAPE_FIELDS},
        mtime_ns=held.st_mtime_ns,
        files=[item._asdict() for item in listed],
        **{"kind": kind_of(facts, projector=any(item.role == PROJECTOR_ROLE for item in listed)), **more},
    )


def sha256_of(path: Path, hasher: Any = None, limit: int | None = None) -> str:
    import hashlib

    hasher = hashlib.sha256() if hasher is None else hasher
    left = limit
    with durable.open_regular(path, None) as handle:
        while left is None or left > 0:
            chunk = handle.read(HASH_CHUNK if left is None else min(HASH_CHUNK, left))
            if not chunk:
                break
            hasher.update(chunk)
            if left is not None:
                left -= len(chunk)
    return hasher.hexdigest()


def disk_message(exc: OSError, where: Path, need: int | None) -> str | None:
    if exc.errno not in (errno.ENOSPC, errno.EDQUOT):
        return None
    import shutil

    free = shutil.disk_usage(where.parent).free
    wanted = f"; it needs {reporter.format_bytes(need)}" if need else ""
    return f"the disk holding {where.parent} is full ({reporter.format_bytes(free)} free{wanted})"


def size_of(path: Path) -> int | None:
    try:
        return path.stat().st_size
    except OSError:
        return None

