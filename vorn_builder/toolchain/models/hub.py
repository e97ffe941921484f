"""Files fetched from the model hub, resumable, checked against their digests, and what
the hub's refusals mean for the user."""

from __future__ import annotations

import contextlib
import os
import re
import time
from collections.abc import Mapping, Sequence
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


def redacted(text: str, token: str | None) -> str:
    return text.replace(token, "***") if token else text


def hub_file_info(repo: str, file: str, revision: str | None, env: Mapping[str, str]) -> HubFile:
    """Where the repository's file is, its size and the sha256 the hub gives for it."""
    hub = require("huggingface_hub")
    endpoint = hub_endpoint(env)
    token = env.get("HF_TOKEN") or None
    url = hub.hf_hub_url(repo, file, revision=revision or HUB_REVISION, endpoint=endpoint)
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
        raise hub_error(exc, hub, env, repo=repo, what=file, url=url, revision=revision) from None
    etag = (meta.etag or "").lower()
    return HubFile(
        url=url,
        location=meta.location,
        size=meta.size,
        sha256=etag if SHA256_HEX.fullmatch(etag) else None,
        commit=meta.commit_hash,
    )


def _refusal_detail(response: Any) -> str:
    """The reason a refusing server gives, in a short line, where it gives one."""
    text = response.headers.get("X-Error-Message") or ""
    if not text:
        with contextlib.suppress(Exception):  # a streamed or undecodable body gives none
            text = response.text
    line = " ".join(str(text).split())[:200]
    return f": {line}" if line and line.isprintable() else ""


def hub_error(
    exc: BaseException, hub: Any, env: Mapping[str, str], *, repo: str, what: str, url: str,
    revision: str | None = None,
) -> ModelError:
    """What the hub's answer to a request for ``what`` of ``repo`` means for the user.

    Without a token the hub answers 401 alike for a private, a gated and a missing
    repository; a gated one asked with a token whose account has not accepted its terms
    says so; a 403 otherwise comes from the hub's policy or a cache or mirror before it,
    which no token changes."""
    token = env.get("HF_TOKEN") or None
    response = getattr(exc, "response", None)
    status = getattr(response, "status_code", None)
    if status is None:
        return HubUnreachable(redacted(f"could not reach {url}: {exc or type(exc).__name__}", token))
    code = response.headers.get("X-Error-Code")
    page = f"{hub_endpoint(env) or hub.constants.ENDPOINT}/{repo}"
    errors = hub.errors
    if isinstance(exc, errors.GatedRepoError) or code == "GatedRepo":
        text = (
            f"{repo} is gated: accept its terms at {page} with the account of HF_TOKEN, then run the same command again"
            if token else f"{repo} is gated: accept its terms at {page}, then set HF_TOKEN to a token of that account"
        )
    elif isinstance(exc, errors.RevisionNotFoundError) or code == "RevisionNotFound":
        text = f"{repo} has no revision {revision or HUB_REVISION} (HTTP {status})"
    elif isinstance(exc, errors.EntryNotFoundError) or code == "EntryNotFound":
        text = f"{repo} holds no file {what} (HTTP {status})"
    elif status == 403:
        text = f"the hub, or a cache or mirror on the way to it, refused {what} of {repo} (HTTP 403{_refusal_detail(response)})"
    elif status in (401, 404) or isinstance(exc, errors.RepositoryNotFoundError):
        text = (
            f"{repo} was not found, or the token in HF_TOKEN may not read it (HTTP {status})"
            if token else f"{repo} was not found, or it is private or gated: set HF_TOKEN if you have access (HTTP {status})"
        )
    else:
        reason = str(exc).split("\n")[0]
        text = f"{url} answered HTTP {status}: {reason}"
    return ModelError(redacted(text, token))


class Fetched(NamedTuple):
    path: Path
    sha256: str
    commit: str | None
    facts: GgufFacts | None


def fetch_from_hub(model: CatalogueModel, home: Path, env: Mapping[str, str], *, folder: str | None = None) -> Fetched:
    """Download the catalogue model's file into its folder of the models (``folder``, by
    default the model's name), resuming a partial download, and check its sha256 and
    that it reads as GGUF."""
    try:
        info = hub_file_info(model.repo, model.file, None, env)
    except HubUnreachable as exc:
        raise ModelError(str(exc), unreachable_hints([model.file], home)) from None
    expected = model.sha256 or info.sha256
    if expected is None:
        raise ModelError(
            f"neither the catalogue nor {info.url} gives a sha256 for {model.file}; it cannot be verified"
        )
    which = "catalogue" if model.sha256 else "hub"
    if info.size is None and model.size_bytes is not None:
        info = info._replace(size=model.size_bytes)
    target = models_dir(home) / (folder or model.name) / model.file
    return fetch_file(info, target, expected, which, home, env, label=model.name)


def fetch_file(
    info: HubFile, target: Path, expected: str, which: str, home: Path, env: Mapping[str, str], *,
    label: str, read_facts: bool = True,
) -> Fetched:
    """Download the file ``info`` describes to ``target`` (a file in a folder of the
    models), resuming a partial download, and check its sha256 (``expected``, as
    ``which`` gives it: "hub" or "catalogue") and, with ``read_facts``, that it reads as
    GGUF. Nothing reaches ``target`` before it is whole and checked."""
    hub = require("huggingface_hub")
    from huggingface_hub.file_download import http_get
    from huggingface_hub.utils import build_hf_headers

    expected = expected.lower()
    size = info.size
    name = target.name
    directory = models_dir(home)
    ensure_home(Path(home))
    partial_dir = directory / PARTIAL_DIR
    partial_dir.mkdir(mode=PRIVATE_MODE, exist_ok=True)
    # Named after the bytes being fetched, so a file changed on the hub never
    # continues the partial download of its earlier version.
    tag = (info.sha256 or expected)[:16]
    partial = partial_dir / f"{name}.{tag}.part"
    token = env.get("HF_TOKEN") or None
    # The token is for the hub's own origin: a file served from elsewhere (a CDN the hub
    # redirects to) is fetched without any (False: not the machine's stored token either),
    # and the client drops it on any redirect that leaves the origin it was sent to.
    sent: str | bool | None = token if _same_origin(info.url, info.location) else False
    headers = build_hf_headers(token=sent, library_name="vorn_builder", library_version=__version__)

    with durable.locked(
        partial_dir / f"{name}.lock",
        on_wait=lambda: reporter.print_detail(f"another pull of {label} is running; waiting for it..."),
    ):
        if target.is_file() and not partial.exists() and (size is None or target.stat().st_size == size):
            # Fetched by a pull that was stopped before it recorded the model.
            if sha256_of(target) == expected:
                return Fetched(target, expected, info.commit, read_gguf_facts(target) if read_facts else None)
        have = partial.stat().st_size if partial.exists() else 0
        if size is not None and have > size:
            have = 0
        need = None if size is None else size - have
        import hashlib
        import shutil

        if need is not None and shutil.disk_usage(partial_dir).free < need:
            raise ModelError(
                f"not enough space for {name}: it needs {reporter.format_bytes(need)} more,"
                f" {reporter.format_bytes(shutil.disk_usage(partial_dir).free)} are free in {directory}"
            )
        if have:
            reporter.print_detail(f"resuming {name} at {reporter.format_bytes(have)}")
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
                    displayed_filename=name,
                    tqdm_class=_TransferProgress,  # type: ignore[arg-type]
                )
            except (OSError, hub.errors.HTTPError) as exc:
                failure = exc
            finally:
                digest = writer.finish()
            if failure is not None:
                raise ModelError(redacted(_download_failure(failure, info, partial, raw.tell(), size), token))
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
                f"{name} is damaged: its sha256 is {digest}, the {which} gives {expected};"
                f" the download was removed: {cause}"
            )
        facts = None
        if read_facts:
            try:
                facts = read_gguf_facts(partial)
            except ModelError as exc:
                partial.unlink()
                raise ModelError(f"the download of {name} is unusable: {exc}") from None
        target.parent.mkdir(mode=PRIVATE_MODE, exist_ok=True)
        durable.move_into_place(partial, target)
    return Fetched(target, expected, info.commit, facts)


def partial_bytes(names: Sequence[str], home: Path) -> int:
    """The bytes kept of the partial downloads of the files ``names``."""
    import glob

    folder = models_dir(home) / PARTIAL_DIR
    return sum(size_of(path) or 0 for name in names for path in folder.glob(f"{glob.escape(name)}.*.part"))


def unreachable_hints(names: Sequence[str], home: Path) -> list[str]:
    """What to do when the hub cannot be reached: import a file, use a mirror, run again."""
    have = partial_bytes(names, home)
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
