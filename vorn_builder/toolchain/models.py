"""The models: fetch, import, record and list them.

- ``vorn-builder pull [NAME]`` fetches a catalogue model (by default the default model of
  the tier recommended for this machine). When the runtime is ollama and an ollama server
  answers, the server pulls the model's ollama tag; otherwise the model's GGUF build comes
  from the model hub into ``<home>/models/``. The download keeps its partial file under
  ``<home>/models/.partial/`` so that running the command again resumes it, and the file's
  sha256 must equal the catalogue's digest (or, where the catalogue pins none, the digest
  the hub publishes for it) before the model is recorded.
- ``vorn-builder pull --from FILE.gguf`` imports a local GGUF file (hard-linked when it is
  on the same file system, copied otherwise) after reading its metadata.
- ``vorn-builder models`` lists what is installed; ``models --default NAME`` picks the
  default. The first model installed becomes the default.

The record is ``<home>/models/models.json``: ``{"format": 1, "default": NAME or null,
"models": {NAME: entry}}``, written only under its lock. huggingface_hub, gguf and ollama
come from the package's ``models`` extra and load only inside the functions needing them.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import errno
import hashlib
import json
import os
import queue
import re
import shutil
import threading
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, TypeVar

from .. import __version__, bootstrap, durable, hardware, reporter
from .catalogue import CatalogueModel, CatalogueTier, load_catalogue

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

T = TypeVar("T")


class ModelError(Exception):
    """A failure the user can act on; its text is the whole message."""


@dataclass(frozen=True)
class GgufFacts:
    architecture: str | None
    parameters: int
    quantisation: str | None
    context_length: int | None
    name: str | None
    # The shape that sizes the KV cache; None where the header does not say.
    block_count: int | None = None
    head_count_kv: int | None = None
    key_length: int | None = None
    value_length: int | None = None


@dataclass(frozen=True)
class InstalledModel:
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

    def path(self, home: Path) -> Path | None:
        return None if self.file is None else models_dir(home) / self.file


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
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return _empty_record()
    data = json.loads(text)
    if not isinstance(data, dict) or not isinstance(data.get("models"), dict):
        raise ValueError("not a record of models")
    data.setdefault("default", None)
    return data


def _entry(data: Mapping[str, Any]) -> InstalledModel:
    known = {f.name for f in dataclasses.fields(InstalledModel)}
    return InstalledModel(**{k: v for k, v in data.items() if k in known})


def _update_record(home: Path, change: Callable[[dict[str, Any]], T]) -> T:
    """Apply ``change`` to the record under its lock and write it back durably."""
    directory = models_dir(home)
    bootstrap.run_bootstrap(Path(home))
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
        entries[model.name] = {k: v for k, v in dataclasses.asdict(model).items() if v is not None}
        if data.get("default") not in entries or data["default"] == model.name:
            data["default"] = model.name
            return True
        return False

    return _update_record(home, change)


def set_default(home: Path, name: str) -> None:
    def change(data: dict[str, Any]) -> None:
        if name not in data["models"]:
            known = ", ".join(data["models"]) or "none"
            raise ModelError(f"no installed model is called {name!r}; installed: {known}")
        data["default"] = name

    _update_record(home, change)


# --- GGUF files --------------------------------------------------------------------------

GGUF_MAGIC = b"GGUF"


def read_gguf_facts(path: Path) -> GgufFacts:
    """Architecture, parameter count, quantisation and context length of a GGUF file."""
    try:
        with open(path, "rb") as handle:
            magic = handle.read(len(GGUF_MAGIC))
    except IsADirectoryError:
        raise ModelError(f"{path} is a directory, not a GGUF file") from None
    except OSError as exc:
        raise ModelError(f"cannot read {path}: {exc.strerror or exc}") from None
    if magic != GGUF_MAGIC:
        raise ModelError(f"{path} is not a GGUF file (it does not start with {GGUF_MAGIC!r})")
    gguf = _require("gguf")
    try:
        reader = gguf.GGUFReader(path, "r")
        fields = reader.fields

        def value(key: str) -> Any:
            field = fields.get(key)
            return None if field is None else field.contents()

        architecture = value("general.architecture")
        file_type = value("general.file_type")
        context = value(f"{architecture}.context_length") if architecture else None
        shape = {key: _whole(value(f"{architecture}.{field}")) if architecture else None for key, field in SHAPE_FIELDS}
        if architecture and shape["head_count_kv"] is None:
            # Without grouped-query attention every query head has its own key and value.
            shape["head_count_kv"] = _whole(value(f"{architecture}.attention.head_count"))
        if architecture and shape["key_length"] is None:
            heads = _whole(value(f"{architecture}.attention.head_count"))
            width = _whole(value(f"{architecture}.embedding_length"))
            shape["key_length"] = width // heads if heads and width else None
        if shape["value_length"] is None:
            shape["value_length"] = shape["key_length"]
        counts: dict[str, int] = {}
        for tensor in reader.tensors:
            kind = tensor.tensor_type.name
            counts[kind] = counts.get(kind, 0) + int(tensor.n_elements)
        name = value("general.name")
    except ModelError:
        raise
    except Exception as exc:  # the reader fails in many ways on a damaged file
        raise ModelError(f"{path} is not a readable GGUF file: {exc}") from None
    return GgufFacts(
        architecture=architecture,
        parameters=sum(counts.values()),
        quantisation=_quantisation(gguf, file_type, counts),
        context_length=None if context is None else int(context),
        name=name,
        **shape,
    )


# GgufFacts field -> its key under the architecture's name in the header.
SHAPE_FIELDS = (
    ("block_count", "block_count"),
    ("head_count_kv", "attention.head_count_kv"),
    ("key_length", "attention.key_length"),
    ("value_length", "attention.value_length"),
)


def _whole(value: Any) -> int | None:
    """A positive whole number from a header value; a per-layer array gives its largest entry."""
    if isinstance(value, (list, tuple)):
        numbers = [int(v) for v in value if isinstance(v, int)]
        value = max(numbers) if numbers else None
    return int(value) if isinstance(value, int) and not isinstance(value, bool) and value > 0 else None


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


def import_gguf(home: Path, source: Path, *, name: str | None = None) -> tuple[InstalledModel, bool, str]:
    """Copy (or hard-link) the GGUF file ``source`` into the models and record it.

    Returns the entry, whether it became the default, and "linked", "copied" or "kept"
    (the file was already the installed one).
    """
    source = Path(source).expanduser()
    if not source.exists():
        raise ModelError(f"{source} does not exist")
    facts = read_gguf_facts(source)
    directory = models_dir(home)
    bootstrap.run_bootstrap(Path(home))
    target = directory / source.name
    digest = _sha256_of(source)
    if target.exists() and os.path.samefile(source, target):
        how = "kept"
    else:
        try:
            how = durable.copy_file(source, target, hard_link=True)
        except OSError as exc:
            raise ModelError(_disk_message(exc, target, source.stat().st_size) or f"cannot copy {source} to {target}: {exc}") from None
    model = gguf_entry(name or source.stem, "file", target, digest, facts, title=facts.name)
    return model, record_model(home, model), how


def gguf_entry(name: str, source: str, path: Path, digest: str, facts: GgufFacts, **more: Any) -> InstalledModel:
    """The record of an installed GGUF file for the engine."""
    return InstalledModel(
        name=name,
        runtime=ENGINE_RUNTIME,
        source=source,
        file=path.name,
        size_bytes=path.stat().st_size,
        sha256=digest,
        architecture=facts.architecture,
        parameters=facts.parameters,
        quantisation=facts.quantisation,
        context_length=facts.context_length,
        **more,
    )


def _sha256_of(path: Path, hasher: Any = None, limit: int | None = None) -> str:
    hasher = hashlib.sha256() if hasher is None else hasher
    left = limit
    with open(path, "rb") as handle:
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


@dataclass(frozen=True)
class HubFile:
    url: str
    location: str
    size: int | None
    sha256: str | None
    commit: str | None


def _endpoint(env: Mapping[str, str]) -> str | None:
    return env.get("HF_ENDPOINT", "").rstrip("/") or None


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
        raise ModelError(_redacted(_hub_failure(exc, url, hub), token)) from None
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


@dataclass(frozen=True)
class Fetched:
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

    info = hub_file_info(model, env)
    expected = model.sha256 or info.sha256
    if expected is None:
        raise ModelError(
            f"neither the catalogue nor {info.url} gives a sha256 for {model.file}; it cannot be verified"
        )
    expected = expected.lower()
    which = "catalogue" if model.sha256 else "hub"
    size = info.size if info.size is not None else model.size_bytes
    directory = models_dir(home)
    bootstrap.run_bootstrap(Path(home))
    partial_dir = directory / PARTIAL_DIR
    partial_dir.mkdir(mode=bootstrap.PRIVATE_MODE, exist_ok=True)
    target = directory / model.file
    # Named after the bytes being fetched, so a file changed on the hub never
    # continues the partial download of its earlier version.
    tag = (info.sha256 or expected)[:16]
    partial = partial_dir / f"{model.file}.{tag}.part"
    token = env.get("HF_TOKEN") or None
    headers = build_hf_headers(token=token, library_name="vorn_builder", library_version=__version__)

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


@dataclass(frozen=True)
class PullResult:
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
    detect: Callable[..., dict[str, Any]] = hardware.detect_all,
) -> PullResult:
    """Install the catalogue model ``name`` (default: the one recommended for this
    machine) for ``runtime`` (default: the one chosen for this machine)."""
    env = os.environ if env is None else env
    catalogue = load_catalogue() if catalogue is None else catalogue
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
    if getattr(args, "home", None):
        return Path(os.path.abspath(os.path.expanduser(args.home)))
    return bootstrap.home_dir(env)


def _report_errors(run: Callable[[], int]) -> int:
    try:
        return run()
    except ModelError as exc:
        reporter.print_error(str(exc))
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
    detect: Callable[..., dict[str, Any]] = hardware.detect_all,
) -> int:
    env = os.environ if env is None else env
    home = _home(args, env)

    def run() -> int:
        if args.source is not None:
            if args.name is not None:
                raise ModelError("give a model NAME or --from FILE, not both")
            reporter.print_step(f"Importing {args.source}...")
            model, became_default, how = import_gguf(home, Path(args.source))
            reporter.print_detail(f"{how} into {model.path(home)}")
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
        if args.default is not None:
            set_default(home, args.default)
            reporter.print_step(f"The default model is now {args.default}")
            return 0
        models = installed_models(home)
        default = default_model_name(home)
        if args.json:
            print(json.dumps({"default": default, "models": [dataclasses.asdict(m) for m in models]}, indent=2))
            return 0
        reporter.print_step(f"Installed models in {models_dir(home)}")
        reporter.print_model_list([dataclasses.asdict(m) for m in models], default)
        if not models:
            reporter.print_detail("fetch the recommended one with: vorn-builder pull")
        return 0

    return _report_errors(run)

