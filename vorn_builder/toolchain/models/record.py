"""The record of installed models, ``<home>/models/models.json``: ``{"format": 1,
"default": NAME or null, "models": {NAME: entry}}``, written only under its lock.

An entry names its files relative to the models folder, each in the model's own folder
(``NAME/FILE.gguf``): ``file`` is the one the engine loads (a split model's first part),
``files`` every file with its sha256, size and role ("model", a further "part" of a
split model, or the "projector" of a vision model). An entry of the earlier release
names one file directly in the models folder and no ``files``: it reads as that one file.
"""

from __future__ import annotations

import errno
import json
from collections.abc import Mapping, Sequence
from pathlib import Path

from ... import durable

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NamedTuple, TypeVar

    T = TypeVar("T")
else:
    from ...records import NamedTuple

RECORD_NAME = "models.json"
RECORD_FORMAT = 1
ENGINE_RUNTIME = "llama.cpp"
OLLAMA_RUNTIME = "ollama"
RECORD_LOCK_SECONDS = 60.0
HASH_CHUNK = 8 * 1024 * 1024
INSTALL_COMMAND = "python -m pip install 'vorn_builder[models]'"
OLLAMA_DOWNLOAD = "https://ollama.com/download"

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
    # What the model is for (see kinds.py): the pooling of its tokens' states for a
    # vector, the number of its classifier's outputs, its count of token types, and
    # what the file holds (``general.type``: "model", or "mmproj" for a vision projector).
    pooling_type: int | None = None
    classifier_labels: int | None = None
    token_types: int | None = None
    gguf_type: str | None = None


MODEL_ROLE = "model"
PART_ROLE = "part"
PROJECTOR_ROLE = "projector"


class ModelFile(NamedTuple):
    """One file of an installed model, relative to the models folder."""

    file: str
    sha256: str | None
    size_bytes: int | None
    role: str = MODEL_ROLE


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
    # Every file of the model, as ModelFile fields; None in an entry of the earlier release.
    files: list[dict[str, Any]] | None = None
    # What it is for: chat, embedding, reranking or vision (kinds.py); None in a record
    # of an earlier release, whose models are read again for it.
    kind: str | None = None
    # A model converted here: the converter's version, the output type, the architecture
    # and kind it was converted as, and the sha256 of each source file by its path.
    conversion: dict[str, Any] | None = None

    def path(self, home: Path) -> Path | None:
        """The file the engine loads; None for a model without one (ollama keeps it), or
        when the record names a place outside the models folder."""
        return None if self.file is None else model_path(home, self.file)

    def model_files(self) -> list[ModelFile]:
        """Every file of the model, the one the engine loads first."""
        listed = []
        for item in self.files if isinstance(self.files, list) else ():
            if isinstance(item, dict) and isinstance(item.get("file"), str):
                listed.append(ModelFile(item["file"], _text_or_none(item.get("sha256")),
                                        _whole_or_none(item.get("size_bytes")), str(item.get("role") or MODEL_ROLE)))
        if listed:
            return listed
        return [] if self.file is None else [ModelFile(self.file, self.sha256, self.size_bytes)]

    def file_paths(self, home: Path) -> list[Path | None]:
        """The paths of ``model_files()``, each None when the record names a place
        outside the models folder."""
        return [model_path(home, item.file) for item in self.model_files()]

    def projector(self, home: Path) -> Path | None:
        """The projector of a vision model, when it has one."""
        return next((model_path(home, f.file) for f in self.model_files() if f.role == PROJECTOR_ROLE), None)

    def total_bytes(self) -> int | None:
        sizes = [item.size_bytes for item in self.model_files()]
        return sum(size for size in sizes if size is not None) if sizes else None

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


def _text_or_none(value: object) -> str | None:
    return value if isinstance(value, str) else None


def models_dir(home: Path) -> Path:
    return Path(home) / "models"


def record_path_problem(file: object) -> str | None:
    """Why ``file``, as a record names it, is no file of the models folder; None when it
    is one: ``FILE.gguf`` directly in it (the earlier release) or ``FOLDER/FILE.gguf``."""
    if not isinstance(file, str) or not file:
        return f"the record names {file!r}, which is no file name"
    parts = file.split("/")
    if len(parts) > 2 or any(not part or part.startswith(".") or "\\" in part or "\0" in part for part in parts):
        return f"the record names {file!r}, which is no model file of the models folder"
    if not parts[-1].lower().endswith(".gguf"):
        return f"the record names {file!r}, which is no GGUF file"
    return None


def model_path(home: Path, file: str) -> Path | None:
    """The path of a model's file the record names, when it lies in the models folder."""
    return None if record_path_problem(file) is not None else models_dir(home) / file


def require(module: str) -> Any:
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


class ModelsRead(NamedTuple):
    models: list[InstalledModel]
    default: str | None
    # Why the record could not be read (it is damaged); None when it could.
    problem: str | None


def read_models(home: Path) -> ModelsRead:
    """The recorded models in the order they were installed, and the default, without a
    word: a damaged record reads as no models, with its problem said in ``problem``."""
    path = models_dir(home) / RECORD_NAME
    try:
        data = _read_record(path)
    except ValueError as exc:
        return ModelsRead([], None, f"{path} is damaged ({exc}); no models are known until the next pull")
    return ModelsRead([_entry(entry) for entry in data["models"].values()], data["default"], None)


def default_model_name(home: Path) -> str | None:
    try:
        return _read_record(models_dir(home) / RECORD_NAME)["default"]
    except ValueError:
        return None
