"""Models fetched from the model hub by file, resumable, checked against their digests."""

from __future__ import annotations

import contextlib
import os
import re
import time
from collections.abc import Mapping
from pathlib import Path
from urllib.parse import urlsplit

from ... import __version__, durable, reporter
from ...home import PRIVATE_MODE, ensure_home
from .catalogue import CatalogueModel
from .gguf_reader import read_gguf_facts
from .record import GgufFacts, ModelError, models_dir, require
from .store import disk_message, sha256_of, size_of

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, NamedTuple, TypeVar

    T = TypeVar("T")
else:
    from ...records import NamedTuple

PARTIAL_DIR = ".partial"
HUB_REVISION = "main"
HUB_METADATA_SECONDS = 10.0
SYNC_EVERY = 64 * 1024 * 1024
# Progress on a terminal redraws at most this often; elsewhere one line per tenth.
LIVE_PROGRESS_SECONDS = 0.2
DEFAULT_PORTS = {"http": 80, "https": 443}
SHA256_HEX = re.compile(r"[0-9a-f]{64}")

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


def hub_endpoint(env: Mapping[str, str]) -> str | None:
    return env.get("HF_ENDPOINT", "").rstrip("/") or None


def _same_origin(url: str, other: str) -> bool:
    def origin(address: str) -> tuple[str, str, int | None]:
        parts = urlsplit(address)
        return parts.scheme.lower(), (parts.hostname or "").lower(), parts.port or DEFAULT_PORTS.get(parts.scheme.lower())

    return origin(url) == origin(other)


def _redacted(text: str, token: str | None) -> str:
    return text.replace(token, "***") if token else text


def hub_file_info(model: CatalogueModel, env: Mapping[str, str]) -> HubFile:
    """Where the model's file is, its size and the sha256 the hub gives for it."""
    hub = require("huggingface_hub")
    endpoint = hub_endpoint(env)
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
    hub = require("huggingface_hub")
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
    ensure_home(Path(home))
    partial_dir = directory / PARTIAL_DIR
    partial_dir.mkdir(mode=PRIVATE_MODE, exist_ok=True)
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
            if sha256_of(target) == expected:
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
            sha256_of(partial, hasher, limit=have)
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
            digest = sha256_of(partial)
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
    have = sum(size_of(path) or 0 for path in kept)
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
    if isinstance(exc, OSError) and (disk := disk_message(exc, partial, size)):
        return f"{disk}; {reporter.format_bytes(have)} are kept: free some space and run the same command again to resume"
    status = getattr(getattr(exc, "response", None), "status_code", None)
    reason = f"HTTP {status}" if status else (str(exc) or type(exc).__name__)
    of = f" of {reporter.format_bytes(size)}" if size else ""
    return (
        f"the download from {info.url} failed ({reason}); {reporter.format_bytes(have)}{of} are kept"
        f" in {partial}: run the same command again to resume"
    )
