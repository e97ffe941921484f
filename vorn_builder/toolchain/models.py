"""The models: fetch, import, record and list them.

- ``vorn-builder pull [NAME]`` fetches a catalogue model (by default the default model of
  the tier recommended for this machine). When the runtime is ollama and an ollama server
  answers, the server pulls the model's ollama tag; otherwise the model's GGUF build comes
  from the model hub into ``<home>/models/``. The download keeps its partial file under
  ``<home>/models/.partial/`` so that running the command again resumes it, and the file's
  sha256 must equal the catalogue's digest (or, where the catalogue pins none, the digest
  the hub publishes for it) before the model is recorded.
- ``vorn-builder pull --from FILE.gguf`` imports a local GGUF file after reading its
  metadata: a copy of its own (a clone where the file system offers one), named to end
  in ".gguf".
- ``vorn-builder models`` lists what is installed; ``models --default NAME`` picks the
  default. The first model installed becomes the default.

The record is ``<home>/models/models.json``: ``{"format": 1, "default": NAME or null,
"models": {NAME: entry}}``, written only under its lock. huggingface_hub, gguf and ollama
come from the package's ``models`` extra and load only inside the functions needing them.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import math
import os
import re
import stat
import struct
import time
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from urllib.parse import urlsplit

from .. import __version__, bootstrap, durable, reporter
from .catalogue import CatalogueModel, CatalogueTier, load_catalogue

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, NamedTuple, TypeVar

    T = TypeVar("T")
else:
    from ..records import NamedTuple

RECORD_NAME = "models.json"
RECORD_FORMAT = 1
PARTIAL_DIR = ".partial"
HUB_REVISION = "main"
ENGINE_RUNTIME = "llama.cpp"
OLLAMA_RUNTIME = "ollama"
OLLAMA_DEFAULT_HOST = "127.0.0.1:11434"
# Long enough for a local server to answer, short enough not to stall a pull without one.
OLLAMA_PROBE_SECONDS = 2.0
OLLAMA_READ_SECONDS = 300.0
HUB_METADATA_SECONDS = 10.0
RECORD_LOCK_SECONDS = 60.0
HASH_CHUNK = 8 * 1024 * 1024
SYNC_EVERY = 64 * 1024 * 1024
# Progress on a terminal redraws at most this often; elsewhere one line per tenth.
LIVE_PROGRESS_SECONDS = 0.2
INSTALL_COMMAND = "python -m pip install 'vorn_builder[models]'"
OLLAMA_DOWNLOAD = "https://ollama.com/download"
SHA256_HEX = re.compile(r"[0-9a-f]{64}")
_DEFAULT_PORTS = {"http": 80, "https": 443}


class ModelError(Exception):
    """A failure the user can act on: its text, then the lines that say what to do."""

    def __init__(self, message: str, hints: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.hints = tuple(hints)


class GgufFacts(NamedTuple):
    architecture: str | None
    parameters: int
    quantisation: str | None
    context_length: int | None
    name: str | None
    # The model's shape, where the file gives it as a single number (an array of
    # per-layer values gives None).
    block_count: int | None = None
    head_count_kv: int | None = None
    key_length: int | None = None
    value_length: int | None = None
    embedding_length: int | None = None
    head_count: int | None = None


class InstalledModel(NamedTuple):
    name: str
    runtime: str
    source: str
    file: str | None = None
    size_bytes: int | None = None
    sha256: str | None = None
    architecture: str | None = None
    parameters: int | None = None
    quantisation: str | None = None
    context_length: int | None = None
    title: str | None = None
    repo: str | None = None
    revision: str | None = None
    ollama: str | None = None
    # The header's shape numbers (SHAPE_FIELDS), read when the file was installed, and the
    # file's modification time then: `serve` plans from them without reading the file again.
    shape: dict[str, int | None] | None = None
    mtime_ns: int | None = None

    def path(self, home: Path) -> Path | None:
        return None if self.file is None else models_dir(home) / self.file

    def recorded_facts(self, path: Path) -> GgufFacts | None:
        """The facts of the header, as recorded, while ``path`` is still the file that was
        read (same size and modification time); None when they must be read again."""
        if not isinstance(self.shape, dict) or not isinstance(self.parameters, int) or self.mtime_ns is None:
            return None
        try:
            now = path.stat()
        except OSError:
            return None
        if (now.st_size, now.st_mtime_ns) != (self.size_bytes, self.mtime_ns):
            return None
        shape = {field: _whole_or_none(self.shape.get(field)) for field in SHAPE_FIELDS}
        return GgufFacts(self.architecture, self.parameters, self.quantisation, self.context_length, self.title,
                         **shape)


# The fields of GgufFacts that give the model's shape, which `serve` plans the cache with.
SHAPE_FIELDS = ("block_count", "head_count_kv", "key_length", "value_length", "embedding_length", "head_count")


def _whole_or_none(value: object) -> int | None:
    # A hand-edited record must not put a text or a negative number into the plan.
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None


def models_dir(home: Path) -> Path:
    return Path(home) / "models"


def _require(module: str) -> Any:
    """Import one of the libraries of the ``models`` extra, or say how to install it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ModelError(
            f"{module} is not installed ({exc}); install the models extra with: {INSTALL_COMMAND}"
        ) from None


# --- The record --------------------------------------------------------------------------


def _empty_record() -> dict[str, Any]:
    return {"format": RECORD_FORMAT, "default": None, "models": {}}


def _read_record(path: Path) -> dict[str, Any]:
    """The record at ``path``; a missing one is empty, a damaged one raises ValueError."""
    try:
        data = json.loads(durable.read_regular(path, follow_links=False).decode("utf-8"))
    except FileNotFoundError:
        return _empty_record()
    except OSError as exc:
        # A link, a FIFO or a huge file in the record's place is no record: kept aside as damaged.
        if exc.errno in (errno.EINVAL, errno.EFBIG, errno.ELOOP):
            raise ValueError(exc.strerror) from None
        raise
    if not isinstance(data, dict) or not isinstance(data.get("models"), dict):
        raise ValueError("not a record of models")
    data.setdefault("default", None)
    return data


def _entry(data: Mapping[str, Any]) -> InstalledModel:
    known = set(InstalledModel._fields)
    return InstalledModel(**{k: v for k, v in data.items() if k in known})


def _update_record(
    home: Path, change: Callable[[dict[str, Any]], T], then: Callable[[T], None] | None = None
) -> T:
    """Apply ``change`` to the record under its lock and write it back durably; then,
    still under the lock, call ``then`` with what ``change`` returned."""
    directory = models_dir(home)
    bootstrap.ensure_home(Path(home))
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
    """The recorded models in the order they were installed."""
    path = models_dir(home) / RECORD_NAME
    try:
        data = _read_record(path)
    except ValueError as exc:
        reporter.print_warning(f"{path} is damaged ({exc}); no models are known until the next pull")
        return []
    return [_entry(entry) for entry in data["models"].values()]


def default_model_name(home: Path) -> str | None:
    try:
        return _read_record(models_dir(home) / RECORD_NAME)["default"]
    except ValueError:
        return None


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
    which it does when no recorded model is the default yet."""

    def change(data: dict[str, Any]) -> bool:
        entries = data["models"]
        entries[model.name] = {k: v for k, v in model._asdict().items() if v is not None}
        if data.get("default") not in entries or data["default"] == model.name:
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
                         [f"fetch one with: {reporter.command_for(home, 'pull')}"])


def set_default(home: Path, name: str) -> None:
    def change(data: dict[str, Any]) -> None:
        _check_installed(data, name, home)
        data["default"] = name

    _update_record(home, change)


class Removed(NamedTuple):
    model: InstalledModel
    # The home's file that was deleted, and its size; None when the model had none of its own.
    deleted: Path | None
    freed: int
    # Why a file the entry names was kept (another entry uses it, it is not the home's own).
    kept_because: str | None
    default: str | None


def remove_model(home: Path, name: str, new_default: str | None = None) -> Removed:
    """Remove the installed model ``name``: its entry in the record and the home's own
    file for it (never a file outside the models folder; a model ollama keeps is only
    forgotten here). The default is removed only when it is the last model, or when
    ``new_default`` names the model that takes its place."""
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
                f" {reporter.command_for(home, 'rm', name, '--default', others[0])}",
                [f"installed besides it: {', '.join(others)}"],
            )
        model = _entry(entries.pop(name))
        if new_default is not None:
            data["default"] = new_default
        elif data.get("default") not in entries:
            data["default"] = None
        deleted, kept_because = _own_file(model, folder, entries)
        return Removed(model, deleted, _freed_by_unlink(deleted), kept_because, data["default"])

    def delete(removed: Removed) -> None:
        if removed.deleted is not None:
            removed.deleted.unlink(missing_ok=True)

    return _update_record(home, change, delete)


def _freed_by_unlink(path: Path | None) -> int:
    """The bytes that removing the name ``path`` frees: none for a link, or for a file
    that has other names (an import by an earlier release may share the user's file)."""
    try:
        info = os.lstat(path) if path is not None else None
    except OSError:
        return 0
    return info.st_size if info is not None and stat.S_ISREG(info.st_mode) and info.st_nlink == 1 else 0


def _own_file(model: InstalledModel, folder: Path, others: Mapping[str, Any]) -> tuple[Path | None, str | None]:
    """The home's own file of ``model`` that may be deleted with it, or why there is none
    to delete. Only a name directly in the models folder ending in ".gguf" is the home's:
    a record naming anything else never makes the removal touch it."""
    if model.file is None:
        return None, None
    file = model.file
    if os.path.basename(file) != file or file.startswith(".") or not file.lower().endswith(".gguf"):
        return None, f"the record names {file!r}, which is no model file of {folder}"
    if any(entry.get("file") == file for entry in others.values()):
        users = ", ".join(other for other, entry in others.items() if entry.get("file") == file)
        return None, f"{file} is also the file of {users}"
    path = folder / file
    return (path if os.path.lexists(path) else None), None


# --- GGUF files --------------------------------------------------------------------------

GGUF_MAGIC = b"GGUF"
GGUF_VERSIONS = (2, 3)
# Bounds of the header walk: far above a real model's (a 256k-token vocabulary takes some
# ten MB of metadata, a large model a few thousand tensors), far below what a crafted
# file may declare. Within them the walk holds only the few values it keeps.
GGUF_HEADER_LIMIT = 512 * 1024 * 1024
GGUF_SECONDS = 30.0
GGUF_MAX_KEYS = 1 << 16
GGUF_MAX_TENSORS = 1 << 20
GGUF_MAX_DIMS = 4
GGUF_MAX_NESTING = 4
GGUF_KEY_LIMIT = 65535
GGUF_KEPT_STRING_LIMIT = 4096
GGUF_DEFAULT_ALIGNMENT = 32
# The fewest bytes a key-value pair, a tensor description and an array element take.
_GGUF_MIN_PAIR = 8 + 4 + 1
_GGUF_MIN_TENSOR = 8 + 4 + 4 + 8
_GGUF_MIN_STRING = 8
_GGUF_MIN_ARRAY = 4 + 8
# The value types of the format and their struct codes (STRING = 8 and ARRAY = 9 apart).
_GGUF_STRING, _GGUF_ARRAY = 8, 9
_GGUF_SCALARS = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}
# The shape facts, under "<architecture>." in the file.
_GGUF_SHAPE_KEYS = {
    "context_length": "context_length",
    "block_count": "block_count",
    "embedding_length": "embedding_length",
    "attention.head_count": "head_count",
    "attention.head_count_kv": "head_count_kv",
    "attention.key_length": "key_length",
    "attention.value_length": "value_length",
}
_GGUF_GENERAL_KEYS = ("general.architecture", "general.name", "general.file_type", "general.alignment")
_GGUF_KEPT_VALUES = 256


class _NotGguf(Exception):
    """Why a file is not a valid GGUF file."""


class _GgufWalk:
    """Reads a GGUF header front to back, checking every length against the bytes that
    remain, the header bound and the deadline before it reads."""

    def __init__(self, handle: IO[bytes], size: int, deadline: float):
        self.handle = handle
        self.size = size
        self.at = 0
        self.deadline = deadline
        self.order = "<"
        self.layouts: dict[str, struct.Struct] = {}

    def set_order(self, order: str) -> None:
        self.order = order
        self.layouts.clear()

    def need(self, count: int, what: str) -> None:
        left = self.size - self.at
        if count > left:
            raise _NotGguf(f"{what} needs at least {count} bytes; only {left} remain in the file")
        if self.at + count > GGUF_HEADER_LIMIT:
            raise _NotGguf(f"its header runs past {reporter.format_bytes(GGUF_HEADER_LIMIT)}")

    def take(self, count: int, what: str) -> bytes:
        self.need(count, what)
        data = self.handle.read(count)
        if len(data) != count:
            raise _NotGguf("it ends early (was it cut short while it was read?)")
        self.at += count
        return data

    def skip(self, count: int, what: str) -> None:
        self.need(count, what)
        self.handle.seek(count, os.SEEK_CUR)
        self.at += count

    def number(self, code: str, what: str) -> Any:
        layout = self.layouts.get(code)
        if layout is None:
            layout = self.layouts[code] = struct.Struct(self.order + code)
        return layout.unpack(self.take(layout.size, what))[0]

    def string(self, keep: bool) -> str | None:
        """A string, returned when ``keep`` and it is short, else skipped."""
        length = self.number("Q", "a string's length")
        if length > self.size - self.at or self.at + length > GGUF_HEADER_LIMIT:
            self.need(length, f"a string of {length} bytes")
        if keep and length <= GGUF_KEPT_STRING_LIMIT:
            return self.take(length, "a string").decode("utf-8", errors="replace")
        self.handle.seek(length, os.SEEK_CUR)
        self.at += length
        return None

    def on_time(self) -> None:
        if time.monotonic() >= self.deadline:
            raise _NotGguf(f"its header took over {GGUF_SECONDS:g} s to read")

    def value(self, kind: int, keep: bool, depth: int = 0) -> Any:
        """One value of type ``kind``: returned when ``keep`` and it is a scalar or a
        short string, else skipped."""
        if kind in _GGUF_SCALARS:
            return self.number(_GGUF_SCALARS[kind], "a value")
        if kind == _GGUF_STRING:
            return self.string(keep)
        if kind != _GGUF_ARRAY:
            raise _NotGguf(f"it holds a value of unknown type {kind}")
        if depth >= GGUF_MAX_NESTING:
            raise _NotGguf(f"it nests arrays more than {GGUF_MAX_NESTING} deep")
        item = self.number("I", "an array's type")
        count = self.number("Q", "an array's length")
        what = f"an array of {count} entries"
        if item in _GGUF_SCALARS:
            self.skip(count * struct.calcsize(_GGUF_SCALARS[item]), what)
        elif item == _GGUF_STRING:
            self.need(count * _GGUF_MIN_STRING, what)
            for index in range(count):
                if index % 4096 == 0:
                    self.on_time()
                self.string(False)
        elif item == _GGUF_ARRAY:
            self.need(count * _GGUF_MIN_ARRAY, what)
            for index in range(count):
                if index % 4096 == 0:
                    self.on_time()
                self.value(item, False, depth + 1)
        else:
            raise _NotGguf(f"it holds an array of unknown type {item}")
        return None


def read_gguf_facts(path: Path) -> GgufFacts:
    """Architecture, parameter count, quantisation, context length and shape of a GGUF file.

    Only the header is read, from one descriptor of a regular file (never a FIFO or a
    device), each count and length checked against what remains of the file before it
    is read, within a size and a time bound; a file that breaks one is refused as not a
    valid GGUF file, at once, whatever it declares.
    """
    try:
        handle = durable.open_regular(path, None)
    except FileNotFoundError:
        raise ModelError(f"{path} does not exist") from None
    except OSError as exc:
        raise ModelError(f"cannot read {path}: {exc.strerror or exc}") from None
    with handle:
        size = os.fstat(handle.fileno()).st_size
        if handle.read(len(GGUF_MAGIC)) != GGUF_MAGIC:
            raise ModelError(f"{path} is not a GGUF file: it does not begin with the four letters"
                             f" {GGUF_MAGIC.decode()} that every GGUF file begins with")
        gguf = _require("gguf")
        walk = _GgufWalk(handle, size, time.monotonic() + GGUF_SECONDS)
        walk.at = len(GGUF_MAGIC)
        try:
            kept, counts = _walk_gguf(walk, gguf)
        except _NotGguf as exc:
            raise ModelError(f"{path} is not a valid GGUF file: {exc}") from None
        except OSError as exc:
            raise ModelError(f"cannot read {path}: {exc.strerror or exc}") from None
    architecture = kept.get("general.architecture")
    architecture = architecture if isinstance(architecture, str) else None
    name = kept.get("general.name")
    shape = {
        field: _count_fact(kept.get(f"{architecture}.{key}")) if architecture else None
        for key, field in _GGUF_SHAPE_KEYS.items()
    }
    return GgufFacts(
        architecture=architecture,
        parameters=sum(counts.values()),
        quantisation=_quantisation(gguf, kept.get("general.file_type"), counts),
        name=name if isinstance(name, str) else None,
        **shape,
    )


def _walk_gguf(walk: _GgufWalk, gguf: Any) -> tuple[dict[str, Any], dict[str, int]]:
    """The kept metadata values and the parameter count of each tensor type."""
    version = walk.number("I", "the version")
    swapped = int.from_bytes(version.to_bytes(4, "little"), "big")
    if version & 0xFFFF == 0 and swapped in GGUF_VERSIONS:
        walk.set_order(">")  # written on a big-endian machine
        version = swapped
    if version not in GGUF_VERSIONS:
        raise _NotGguf(f"its version {version} is not one this reader knows ({', '.join(map(str, GGUF_VERSIONS))})")
    tensor_count = walk.number("Q", "the tensor count")
    pair_count = walk.number("Q", "the metadata count")
    if tensor_count > GGUF_MAX_TENSORS:
        raise _NotGguf(f"it declares {tensor_count} tensors, more than {GGUF_MAX_TENSORS}")
    if pair_count > GGUF_MAX_KEYS:
        raise _NotGguf(f"it declares {pair_count} metadata keys, more than {GGUF_MAX_KEYS}")
    header = pair_count * _GGUF_MIN_PAIR + tensor_count * _GGUF_MIN_TENSOR
    walk.need(header, f"a header of {pair_count} keys and {tensor_count} tensors")

    kept: dict[str, Any] = {}
    for _ in range(pair_count):
        walk.on_time()
        length = walk.number("Q", "a key's length")
        if length > GGUF_KEY_LIMIT:
            raise _NotGguf(f"it holds a key of {length} bytes, longer than {GGUF_KEY_LIMIT}")
        key = walk.take(length, f"a key of {length} bytes").decode("utf-8", errors="replace")
        kind = walk.number("I", "a value's type")
        wanted = len(kept) < _GGUF_KEPT_VALUES and (
            key in _GGUF_GENERAL_KEYS or key.partition(".")[2] in _GGUF_SHAPE_KEYS
        )
        value = walk.value(kind, wanted)
        if wanted and value is not None:
            kept[key] = value

    counts: dict[str, int] = {}
    data_end = 0
    for _ in range(tensor_count):
        walk.on_time()
        length = walk.number("Q", "a tensor name's length")
        if length > GGUF_KEY_LIMIT:
            raise _NotGguf(f"it holds a tensor name of {length} bytes, longer than {GGUF_KEY_LIMIT}")
        walk.skip(length, f"a tensor name of {length} bytes")
        dims = walk.number("I", "a tensor's dimension count")
        if dims > GGUF_MAX_DIMS:
            raise _NotGguf(f"it holds a tensor of {dims} dimensions, more than {GGUF_MAX_DIMS}")
        elements = math.prod(walk.number("Q", "a tensor's dimension") for _ in range(dims))
        code = walk.number("I", "a tensor's type")
        offset = walk.number("Q", "a tensor's offset")
        try:
            kind = gguf.GGMLQuantizationType(code)
            block, block_bytes = gguf.GGML_QUANT_SIZES[kind]
        except (ValueError, KeyError):
            raise _NotGguf(f"it holds a tensor of unknown type {code}") from None
        if elements % block:
            raise _NotGguf(f"it holds a tensor of {elements} values, not whole blocks of {block} for {kind.name}")
        data_end = max(data_end, offset + elements // block * block_bytes)
        counts[kind.name] = counts.get(kind.name, 0) + elements

    alignment = _count_fact(kept.get("general.alignment")) or GGUF_DEFAULT_ALIGNMENT
    if alignment & (alignment - 1):
        raise _NotGguf(f"its alignment {alignment} is not a power of two")
    data_start = -(-walk.at // alignment) * alignment
    if data_start + data_end > walk.size:
        raise _NotGguf(
            f"its tensors need {data_start + data_end} bytes, and the file has {walk.size} (is it cut short?)"
        )
    return kept, counts


def _count_fact(value: Any) -> int | None:
    """A metadata value that is a count (a whole number, not a flag); else None."""
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None


def _quantisation(gguf: Any, file_type: Any, counts: Mapping[str, int]) -> str | None:
    if file_type is not None:
        try:
            label = gguf.LlamaFileType(int(file_type)).name
        except ValueError:
            label = None
        if label and label != "GUESSED":
            return label.removeprefix("MOSTLY_").removeprefix("ALL_")
    # No file type: name the type holding most of the weights.
    return max(counts, key=counts.__getitem__) if counts else None


# How an import put the file into the models, for the line that says so.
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
    bootstrap.ensure_home(Path(home))
    target = directory / imported_file_name(source)
    if _is_own_copy(source, target):
        how = "kept"
    else:
        try:
            how = durable.copy_file(source, target)
        except OSError as exc:
            raise ModelError(_disk_message(exc, target, _size_of(source)) or f"cannot copy {source} to {target}: {exc}") from None
    # What is recorded is read from the copy, not from a source that may change meanwhile.
    try:
        facts = read_gguf_facts(target)
    except ModelError:
        with contextlib.suppress(FileNotFoundError):
            target.unlink()
        raise ModelError(f"{source} changed while it was copied; nothing was imported") from None
    model = gguf_entry(name or source.stem, "file", target, _sha256_of(target), facts, title=facts.name)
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


def _size_of(path: Path) -> int | None:
    try:
        return path.stat().st_size
    except OSError:
        return None


def gguf_entry(name: str, source: str, path: Path, digest: str, facts: GgufFacts, **more: Any) -> InstalledModel:
    """The record of an installed GGUF file for the engine."""
    held = path.stat()
    return InstalledModel(
        name=name,
        runtime=ENGINE_RUNTIME,
        source=source,
        file=path.name,
        size_bytes=held.st_size,
        sha256=digest,
        architecture=facts.architecture,
        parameters=facts.parameters,
        quantisation=facts.quantisation,
        context_length=facts.context_length,
        shape={field: getattr(facts, field) for field in SHAPE_FIELDS},
        mtime_ns=held.st_mtime_ns,
        **more,
    )


def _sha256_of(path: Path, hasher: Any = None, limit: int | None = None) -> str:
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


def _disk_message(exc: OSError, where: Path, need: int | None) -> str | None:
    if exc.errno not in (errno.ENOSPC, errno.EDQUOT):
        return None
    import shutil

    free = shutil.disk_usage(where.parent).free
    wanted = f"; it needs {reporter.format_bytes(need)}" if need else ""
    return f"the disk holding {where.parent} is full ({reporter.format_bytes(free)} free{wanted})"


# --- Choosing a model --------------------------------------------------------------------


def catalogue_models(catalogue: Sequence[CatalogueTier]) -> list[CatalogueModel]:
    return [model for tier in catalogue for model in tier.models]


def choose_model(
    name: str | None, hw: Mapping[str, Any] | None, catalogue: Sequence[CatalogueTier]
) -> CatalogueModel:
    """The catalogue model called ``name``, or the default model of the recommended tier."""
    if name is not None:
        known = catalogue_models(catalogue)
        for model in known:
            if model.name == name:
                return model
        raise ModelError(f"unknown model {name!r}; known models: {', '.join(m.name for m in known)}")
    from .. import autoset

    tier_text = autoset.recommend_model(hw)
    for tier in catalogue:
        if tier.tier == tier_text:
            return tier.default
    raise ModelError(f"the catalogue has no models for the recommended tier {tier_text!r}")


# --- The hub -----------------------------------------------------------------------------


class _TransferProgress:
    """Stands in for tqdm in huggingface_hub's download, reporting through ``reporter``."""

    def __init__(self, *, desc: str | None = None, total: int | None = None, initial: int = 0, **_: Any):
        self.label = desc or "download"
        self.total = total
        self.done = self.first = initial
        self.started = self.shown_at = time.monotonic()
        self.live = reporter.is_live()
        self.shown_tenth = -1 if total else 0

    def __enter__(self) -> _TransferProgress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def update(self, count: int) -> None:
        self.done += count
        now = time.monotonic()
        if self.live:
            if now - self.shown_at >= LIVE_PROGRESS_SECONDS:
                self._show(now)
        elif self.total and (tenth := self.done * 10 // self.total) > self.shown_tenth:
            self.shown_tenth = tenth
            self._show(now)

    def close(self) -> None:
        if self.live:
            self._show(time.monotonic(), final=True)
            self.live = False

    def _show(self, now: float, final: bool = False) -> None:
        self.shown_at = now
        seconds = now - self.started
        rate = (self.done - self.first) / seconds if seconds > 0 else None
        reporter.print_transfer(self.label, self.done, self.total, rate, final=final)


class _HashingWriter:
    """A file wrapper that hashes what is written, in a thread of its own so that the
    hashing overlaps the transfer; the thread also syncs the file every so often, so
    that the final fsync has little left to write. A seek or truncate (a server
    ignoring the range it was asked for) leaves the digest unknown: the caller then
    hashes the file."""

    def __init__(self, raw: IO[bytes], hasher: Any):
        import queue
        import threading

        self.raw = raw
        self.hasher = hasher
        self.valid = True
        self.chunks: queue.Queue[bytes | None] = queue.Queue(maxsize=4)
        self.thread = threading.Thread(target=self._hash, daemon=True)
        self.thread.start()

    def _hash(self) -> None:
        unsynced = 0
        while (chunk := self.chunks.get()) is not None:
            self.hasher.update(chunk)
            unsynced += len(chunk)
            if unsynced >= SYNC_EVERY:
                unsynced = 0
                with contextlib.suppress(OSError, ValueError):  # the writer reports its own errors
                    os.fdatasync(self.raw.fileno())

    def write(self, data: bytes) -> int:
        written = self.raw.write(data)
        if self.valid:
            self.chunks.put(bytes(data))
        return written

    def tell(self) -> int:
        return self.raw.tell()

    def seek(self, offset: int, whence: int = 0) -> int:
        self.valid = False
        return self.raw.seek(offset, whence)

    def truncate(self, size: int | None = None) -> int:
        self.valid = False
        return self.raw.truncate(size)

    def flush(self) -> None:
        self.raw.flush()

    def finish(self) -> str | None:
        self.chunks.put(None)
        self.thread.join()
        return self.hasher.hexdigest() if self.valid else None


class HubUnreachable(ModelError):
    """The model hub did not answer at all (no network, no name service, offline mode)."""


class HubFile(NamedTuple):
    url: str
    location: str
    size: int | None
    sha256: str | None
    commit: str | None


def _endpoint(env: Mapping[str, str]) -> str | None:
    return env.get("HF_ENDPOINT", "").rstrip("/") or None


def _same_origin(url: str, other: str) -> bool:
    def origin(address: str) -> tuple[str, str, int | None]:
        parts = urlsplit(address)
        return parts.scheme.lower(), (parts.hostname or "").lower(), parts.port or _DEFAULT_PORTS.get(parts.scheme.lower())

    return origin(url) == origin(other)


def _redacted(text: str, token: str | None) -> str:
    return text.replace(token, "***") if token else text


def hub_file_info(model: CatalogueModel, env: Mapping[str, str]) -> HubFile:
    """Where the model's file is, its size and the sha256 the hub gives for it."""
    hub = _require("huggingface_hub")
    endpoint = _endpoint(env)
    token = env.get("HF_TOKEN") or None
    url = hub.hf_hub_url(model.repo, model.file, revision=HUB_REVISION, endpoint=endpoint)
    try:
        meta = hub.get_hf_file_metadata(
            url,
            token=token,
            timeout=HUB_METADATA_SECONDS,
            library_name="vorn_builder",
            library_version=__version__,
            endpoint=endpoint,
        )
    except (OSError, hub.errors.HTTPError) as exc:
        text = _redacted(_hub_failure(exc, url, hub), token)
        if getattr(getattr(exc, "response", None), "status_code", None) is None:
            raise HubUnreachable(text) from None
        raise ModelError(text) from None
    etag = (meta.etag or "").lower()
    return HubFile(
        url=url,
        location=meta.location,
        size=meta.size,
        sha256=etag if SHA256_HEX.fullmatch(etag) else None,
        commit=meta.commit_hash,
    )


def _hub_failure(exc: BaseException, url: str, hub: Any) -> str:
    response = getattr(exc, "response", None)
    status = getattr(response, "status_code", None)
    if isinstance(exc, hub.errors.GatedRepoError) or status in (401, 403):
        return f"{url} refused access (HTTP {status}); set HF_TOKEN to a token that may read it"
    if isinstance(exc, (hub.errors.RepositoryNotFoundError, hub.errors.EntryNotFoundError)) or status == 404:
        return f"{url} was not found (HTTP {status or 404}); check HF_ENDPOINT and the catalogue entry"
    if status is not None:
        return f"{url} answered HTTP {status}: {exc}"
    return f"could not reach {url}: {exc or type(exc).__name__}"


class Fetched(NamedTuple):
    path: Path
    sha256: str
    commit: str | None
    facts: GgufFacts


def fetch_from_hub(model: CatalogueModel, home: Path, env: Mapping[str, str]) -> Fetched:
    """Download the model's file into the models folder, resuming a partial download,
    and check its sha256 and that it reads as GGUF."""
    hub = _require("huggingface_hub")
    from huggingface_hub.file_download import http_get
    from huggingface_hub.utils import build_hf_headers

    try:
        info = hub_file_info(model, env)
    except HubUnreachable as exc:
        raise ModelError(str(exc), _unreachable_hints(model, home)) from None
    expected = model.sha256 or info.sha256
    if expected is None:
        raise ModelError(
            f"neither the catalogue nor {info.url} gives a sha256 for {model.file}; it cannot be verified"
        )
    expected = expected.lower()
    which = "catalogue" if model.sha256 else "hub"
    size = info.size if info.size is not None else model.size_bytes
    directory = models_dir(home)
    bootstrap.ensure_home(Path(home))
    partial_dir = directory / PARTIAL_DIR
    partial_dir.mkdir(mode=bootstrap.PRIVATE_MODE, exist_ok=True)
    target = directory / model.file
    # Named after the bytes being fetched, so a file changed on the hub never
    # continues the partial download of its earlier version.
    tag = (info.sha256 or expected)[:16]
    partial = partial_dir / f"{model.file}.{tag}.part"
    token = env.get("HF_TOKEN") or None
    # The token is for the hub's own origin: a file served from elsewhere (a CDN the hub
    # redirects to) is fetched without any (False: not the machine's stored token either),
    # and the client drops it on any redirect that leaves the origin it was sent to.
    sent: str | bool | None = token if _same_origin(info.url, info.location) else False
    headers = build_hf_headers(token=sent, library_name="vorn_builder", library_version=__version__)

    with durable.locked(
        partial_dir / f"{model.file}.lock",
        on_wait=lambda: reporter.print_detail(f"another pull of {model.name} is running; waiting for it..."),
    ):
        if target.is_file() and not partial.exists() and (size is None or target.stat().st_size == size):
            # Fetched by a pull that was stopped before it recorded the model.
            if _sha256_of(target) == expected:
                return Fetched(target, expected, info.commit, read_gguf_facts(target))
        have = partial.stat().st_size if partial.exists() else 0
        if size is not None and have > size:
            have = 0
        need = None if size is None else size - have
        import hashlib
        import shutil

        if need is not None and shutil.disk_usage(partial_dir).free < need:
            raise ModelError(
                f"not enough space for {model.file}: it needs {reporter.format_bytes(need)} more,"
                f" {reporter.format_bytes(shutil.disk_usage(partial_dir).free)} are free in {directory}"
            )
        if have:
            reporter.print_detail(f"resuming {model.file} at {reporter.format_bytes(have)}")
        hasher = hashlib.sha256()
        if have:
            _sha256_of(partial, hasher, limit=have)
        fd = os.open(partial, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "r+b") as raw:
            raw.truncate(have)
            raw.seek(have)
            writer = _HashingWriter(raw, hasher)
            failure: BaseException | None = None
            try:
                http_get(
                    info.location,
                    writer,  # type: ignore[arg-type]
                    resume_size=have,
                    headers=headers,
                    expected_size=size,
                    displayed_filename=model.file,
                    tqdm_class=_TransferProgress,  # type: ignore[arg-type]
                )
            except (OSError, hub.errors.HTTPError) as exc:
                failure = exc
            finally:
                digest = writer.finish()
            if failure is not None:
                raise ModelError(_redacted(_download_failure(failure, info, partial, raw.tell(), size), token))
            raw.flush()
            os.fsync(raw.fileno())
        if digest is None:
            digest = _sha256_of(partial)
        if digest != expected:
            partial.unlink()
            if which == "catalogue" and digest == info.sha256:
                cause = "the hub's file has changed since the catalogue pinned its sha256"
            else:
                cause = "run the same command again to fetch it anew"
            raise ModelError(
                f"{model.file} is damaged: its sha256 is {digest}, the {which} gives {expected};"
                f" the download was removed: {cause}"
            )
        try:
            facts = read_gguf_facts(partial)
        except ModelError as exc:
            partial.unlink()
            raise ModelError(f"the download of {model.file} is unusable: {exc}") from None
        durable.move_into_place(partial, target)
    return Fetched(target, expected, info.commit, facts)


def _unreachable_hints(model: CatalogueModel, home: Path) -> list[str]:
    """What to do when the hub cannot be reached: import a file, use a mirror, run again."""
    kept = sorted(models_dir(home).joinpath(PARTIAL_DIR).glob(f"{model.file}.*.part"))
    have = sum(_size_of(path) or 0 for path in kept)
    again = (
        f"running the same command again once the hub answers resumes the download"
        f" ({reporter.format_bytes(have)} of it are kept)" if have
        else "nothing was downloaded; running the same command again once the hub answers starts the download"
    )
    return [
        f"without network, import a GGUF file you have: {reporter.command_for(home, 'pull', '--from', 'FILE.gguf')}",
        "to fetch from a mirror of the model hub, set HF_ENDPOINT to its address and run the same command again",
        again,
    ]


def _download_failure(exc: BaseException, info: HubFile, partial: Path, have: int, size: int | None) -> str:
    if isinstance(exc, OSError) and (disk := _disk_message(exc, partial, size)):
        return f"{disk}; {reporter.format_bytes(have)} are kept: free some space and run the same command again to resume"
    status = getattr(getattr(exc, "response", None), "status_code", None)
    reason = f"HTTP {status}" if status else (str(exc) or type(exc).__name__)
    of = f" of {reporter.format_bytes(size)}" if size else ""
    return (
        f"the download from {info.url} failed ({reason}); {reporter.format_bytes(have)}{of} are kept"
        f" in {partial}: run the same command again to resume"
    )


# --- ollama ------------------------------------------------------------------------------


def ollama_host(env: Mapping[str, str]) -> str:
    return env.get("OLLAMA_HOST") or OLLAMA_DEFAULT_HOST


def ollama_answers(host: str) -> bool:
    """Whether an ollama server answers at ``host`` within a short time."""
    ollama = _require("ollama")
    try:
        ollama.Client(host=host, timeout=OLLAMA_PROBE_SECONDS).list()
    except Exception:  # refused, timed out, or not an ollama server: none answers
        return False
    return True


def pull_with_ollama(model: CatalogueModel, host: str) -> None:
    """Have the ollama server at ``host`` pull the model's tag, showing its progress."""
    ollama = _require("ollama")
    client = ollama.Client(host=host, timeout=OLLAMA_READ_SECONDS)
    started = time.monotonic()
    live = reporter.is_live()
    status = None
    shown: tuple[str | None, int] = (None, -1)
    try:
        for update in client.pull(model.ollama, stream=True):
            status = update.status
            if update.total and update.completed is not None:
                tenth = update.completed * 10 // update.total
                if live or (update.digest, tenth) != shown:
                    shown = (update.digest, tenth)
                    seconds = time.monotonic() - started
                    reporter.print_transfer(
                        f"{model.ollama} {(update.digest or '')[:19]}".rstrip(),
                        update.completed,
                        update.total,
                        update.completed / seconds if seconds > 0 else None,
                        final=update.completed >= update.total,
                    )
            elif status:
                reporter.print_detail(status)
    except ollama.ResponseError as exc:
        raise ModelError(f"ollama at {host} could not pull {model.ollama}: {exc.error}") from None
    except Exception as exc:  # the client's transport errors
        raise ModelError(f"the pull of {model.ollama} from ollama at {host} broke off: {exc}; run the same command again") from None
    if status != "success":
        raise ModelError(f"ollama at {host} ended the pull of {model.ollama} without success (last status: {status})")


# --- pull --------------------------------------------------------------------------------


class PullResult(NamedTuple):
    model: InstalledModel
    became_default: bool
    fetched: bool


def pull_model(
    home: Path,
    name: str | None = None,
    *,
    runtime: str | None = None,
    catalogue: Sequence[CatalogueTier] | None = None,
    env: Mapping[str, str] | None = None,
    detect: Callable[..., dict[str, Any]] | None = None,
) -> PullResult:
    """Install the catalogue model ``name`` (default: the one recommended for this
    machine) for ``runtime`` (default: the one chosen for this machine)."""
    env = os.environ if env is None else env
    catalogue = load_catalogue() if catalogue is None else catalogue
    if detect is None:
        from .. import hardware

        detect = hardware.detect_all
    hw = detect(env=env) if name is None or runtime is None else None
    model = choose_model(name, hw, catalogue)
    if runtime is None:
        from .. import autoset

        runtime = autoset.determine_default_runtime(hw)
    reporter.print_step(f"Pulling {model.title} ({model.name}) for {runtime}...")
    if runtime == OLLAMA_RUNTIME:
        host = ollama_host(env)
        if ollama_answers(host):
            pull_with_ollama(model, host)
            # Named by its tag: the GGUF build of the same model keeps its own entry.
            entry = InstalledModel(
                name=model.ollama, runtime=OLLAMA_RUNTIME, source="ollama", title=model.title, ollama=model.ollama
            )
            return PullResult(entry, record_model(home, entry), True)
        reporter.print_warning(
            f"no ollama server answers at {host}: install ollama ({OLLAMA_DOWNLOAD}), start it and"
            f" run this again to pull {model.ollama}; meanwhile the engine runs the GGUF build, fetched now"
        )
    existing = next((m for m in installed_models(home) if m.name == model.name and m.file), None)
    if existing is not None and _still_installed(existing, model, home):
        return PullResult(existing, record_model(home, existing), False)
    reporter.print_detail(f"from {_endpoint(env) or 'the model hub'}: {model.repo}/{model.file}")
    fetched = fetch_from_hub(model, home, env)
    entry = gguf_entry(
        model.name, "hub", fetched.path, fetched.sha256, fetched.facts,
        title=model.title, repo=model.repo, revision=fetched.commit, ollama=model.ollama,
    )
    return PullResult(entry, record_model(home, entry), True)


def _still_installed(entry: InstalledModel, model: CatalogueModel, home: Path) -> bool:
    path = entry.path(home)
    if path is None or not path.is_file() or path.name != model.file:
        return False
    if model.sha256 is not None and entry.sha256 != model.sha256.lower():
        return False
    return entry.size_bytes == path.stat().st_size


# --- Commands ----------------------------------------------------------------------------


def _home(args: argparse.Namespace, env: Mapping[str, str]) -> Path:
    return bootstrap.chosen_home(args.home, env)


def _report_errors(run: Callable[[], int]) -> int:
    try:
        return run()
    except ModelError as exc:
        reporter.print_error(str(exc))
        for hint in exc.hints:
            reporter.print_hint(hint)
    except TimeoutError as exc:
        reporter.print_error(f"{exc.strerror}: {exc.filename}")
    except OSError as exc:
        reporter.print_error(f"{exc.strerror or exc}" + (f": {exc.filename}" if exc.filename else ""))
    return 1


def run_pull_command(
    args: argparse.Namespace,
    *,
    catalogue: Sequence[CatalogueTier] | None = None,
    env: Mapping[str, str] | None = None,
    detect: Callable[..., dict[str, Any]] | None = None,
) -> int:
    env = os.environ if env is None else env
    home = _home(args, env)

    def run() -> int:
        if args.source is not None:
            if args.name is not None:
                raise ModelError("give a model NAME or --from FILE, not both")
            reporter.print_step(f"Importing {args.source}...")
            model, became_default, how = import_gguf(home, Path(args.source))
            reporter.print_detail(IMPORTED[how].format(path=model.path(home)))
            _print_installed(model, became_default)
            return 0
        result = pull_model(home, args.name, runtime=args.runtime, catalogue=catalogue, env=env, detect=detect)
        if not result.fetched:
            reporter.print_detail(f"already installed: {result.model.path(home)}")
        _print_installed(result.model, result.became_default)
        return 0

    return _report_errors(run)


def _print_installed(model: InstalledModel, became_default: bool) -> None:
    where = f"ollama tag {model.ollama}" if model.runtime == OLLAMA_RUNTIME else model.file
    reporter.print_detail(f"installed {model.name} ({where})" + ("; it is the default model" if became_default else ""))


def run_models_command(args: argparse.Namespace, *, env: Mapping[str, str] | None = None) -> int:
    env = os.environ if env is None else env
    home = _home(args, env)

    def run() -> int:
        if args.rm is not None:
            return _remove(home, args.rm, args.default)
        if args.default is not None:
            set_default(home, args.default)
            reporter.print_step(f"The default model is now {args.default}")
            return 0
        models = installed_models(home)
        default = default_model_name(home)
        if args.json:
            print(json.dumps({"default": default, "models": [m._asdict() for m in models]}, indent=2))
            return 0
        reporter.print_step(f"Installed models in {models_dir(home)}")
        reporter.print_model_list([m._asdict() for m in models], default)
        if not models:
            reporter.print_detail(f"fetch the recommended one with: {reporter.command_for(home, 'pull')}")
        return 0

    return _report_errors(run)


def run_rm_command(args: argparse.Namespace, *, env: Mapping[str, str] | None = None) -> int:
    home = _home(args, os.environ if env is None else env)
    return _report_errors(lambda: _remove(home, args.name, args.default))


def _remove(home: Path, name: str, new_default: str | None) -> int:
    removed = remove_model(home, name, new_default)
    reporter.print_step(f"Removed {name}")
    model = removed.model
    if model.runtime == OLLAMA_RUNTIME:
        reporter.print_detail(
            f"removed from this home's record only: ollama keeps {model.ollama}; `ollama rm {model.ollama}` removes it there"
        )
    elif removed.deleted is not None:
        freed = f", {reporter.format_bytes(removed.freed)} freed" if removed.freed else ""
        reporter.print_detail(f"deleted {removed.deleted}{freed}")
    elif removed.kept_because is not None:
        reporter.print_detail(f"no file deleted: {removed.kept_because}")
    if removed.default is not None:
        reporter.print_detail(f"the default model is {removed.default}")
    else:
        reporter.print_detail(f"no models are left: fetch one with: {reporter.command_for(home, 'pull')}")
    return 0
