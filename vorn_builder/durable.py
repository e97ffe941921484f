"""Durable writes and locks: the one place every Python writer of the package goes through.

- ``write_bytes`` / ``write_text`` / ``write_json`` replace a file atomically: the new
  content goes into a temporary file beside it (created exclusively, with the final
  mode, written through that descriptor, fsynced), which is renamed over the file;
  the directory is fsynced after the rename so the rename survives a power cut.
- Every temporary file is held under an exclusive ``flock`` while it is written, so a
  later writer removes the leftovers of killed writers (which it can lock) and never
  the file of one still running (which it cannot).
- ``move_aside`` keeps a damaged file under the first free numbered name, never
  replacing an earlier copy.
- ``locked`` serialises read-modify-write cycles between processes with ``flock`` on a
  lock file.
- ``read_regular`` reads a file the package keeps only when it is a regular file, and
  only up to a size limit: a FIFO or a device put in its place never blocks or floods a run.

Errors name the file being written, never the temporary file beside it.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import os
import re
import stat
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

# Files the package writes hold settings and records of the user's own: private unless
# the file being replaced already had other permission bits.
DEFAULT_MODE = 0o600
TEMP_SUFFIX = ".tmp"
LOCK_POLL_SECONDS = 0.1
# The package's own records are a few kilobytes; anything far larger is not one of them.
READ_LIMIT = 16 * 1024 * 1024
# Temporary names of this module and of the compiled configuration writer alike.
_TEMP_NAME = re.compile(r"\.(.+)\.[0-9a-f]+" + re.escape(TEMP_SUFFIX))


def _retry_eintr(call: Callable[[], Any]) -> Any:
    while True:
        try:
            return call()
        except InterruptedError:
            continue


def fsync_dir(directory: os.PathLike[str] | str) -> None:
    """Make a rename or a new name in ``directory`` durable."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        _retry_eintr(lambda: os.fsync(fd))
    except OSError as exc:
        # Some file systems cannot fsync a directory; the rename has still happened.
        if exc.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EBADF):
            raise
    finally:
        os.close(fd)


def temp_prefix(path: Path) -> str:
    """The name prefix of the temporary files used to replace ``path``."""
    return f".{path.name}."


def is_temp_name(name: os.PathLike[str] | str | bytes) -> bool:
    """Whether ``name`` is the name of a temporary file of a writer (``.<file>.<hex>.tmp``)."""
    return _TEMP_NAME.fullmatch(os.path.basename(os.fsdecode(name))) is not None


def final_name(name: os.PathLike[str] | str | bytes) -> str:
    """The file a temporary file ``name`` was to replace; any other name unchanged."""
    text = os.fsdecode(name)
    found = _TEMP_NAME.fullmatch(os.path.basename(text))
    if found is None:
        return text
    return os.path.join(os.path.dirname(text), found.group(1))


def remove_stale_temps(path: Path) -> list[Path]:
    """Remove temporary files of ``path``'s writers that no running writer holds."""
    removed: list[Path] = []
    prefix = temp_prefix(path)
    try:
        names = os.listdir(path.parent)
    except OSError:
        return removed
    for name in names:
        if not (name.startswith(prefix) and name.endswith(TEMP_SUFFIX)):
            continue
        stale = path.parent / name
        try:
            fd = os.open(stale, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # a writer is still at work on it
            # Remove only the file locked here: the name may have been reused since.
            if not _same_file(fd, stale):
                continue
            with contextlib.suppress(FileNotFoundError):
                os.unlink(stale)
                removed.append(stale)
        finally:
            os.close(fd)
    return removed


def _same_file(fd: int, path: Path) -> bool:
    try:
        named = os.lstat(path)
    except OSError:
        return False
    held = os.fstat(fd)
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)


def _target_mode(path: Path, mode: int | None) -> int:
    if mode is not None:
        return mode
    try:
        return os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        return DEFAULT_MODE


def write_bytes(path: os.PathLike[str] | str, data: bytes, mode: int | None = None) -> None:
    """Replace ``path`` with ``data`` atomically and durably.

    The file gets ``mode``, or the mode of the file it replaces, or 0600 for a new one.
    An OSError names ``path`` (the temporary file is the writer's own business).
    """
    _replace_from(Path(path), mode, lambda fd: _write_all(fd, data))


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = _retry_eintr(lambda: os.write(fd, view))
        view = view[written:]


def _replace_from(path: Path, mode: int | None, fill: Callable[[int], None]) -> None:
    """Replace ``path`` with what ``fill`` writes to the descriptor of a new temporary file.

    An OSError names ``path``, never the temporary file.
    """
    try:
        _replace(path, mode, fill)
    except OSError as exc:
        if exc.filename is not None and not is_temp_name(exc.filename):
            raise
        # OSError picks the subclass (PermissionError, ...) from the errno.
        raise OSError(exc.errno, exc.strerror or str(exc), os.fspath(path)) from None


def _replace(path: Path, mode: int | None, fill: Callable[[int], None]) -> None:
    remove_stale_temps(path)
    final_mode = _target_mode(path, mode)
    temp, fd = _create_locked_temp(path)
    try:
        # fchmod, not the creation mode: the umask must not widen or narrow what
        # the replaced file had.
        os.fchmod(fd, final_mode)
        fill(fd)
        _retry_eintr(lambda: os.fsync(fd))
        _retry_eintr(lambda: os.replace(temp, path))
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temp)
        os.close(fd)
        raise
    os.close(fd)
    fsync_dir(path.parent)


def _create_locked_temp(path: Path) -> tuple[Path, int]:
    while True:
        temp = path.parent / f"{temp_prefix(path)}{os.urandom(6).hex()}{TEMP_SUFFIX}"
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        except FileExistsError:
            continue
        fcntl.flock(fd, fcntl.LOCK_EX)
        # Between the create and the lock another writer's cleanup may have taken the
        # unlocked file for a leftover and removed it: start again under a new name.
        if _same_file(fd, temp):
            return temp, fd
        os.close(fd)


def write_text(path: os.PathLike[str] | str, text: str, mode: int | None = None) -> None:
    write_bytes(path, text.encode("utf-8"), mode)


def write_json(path: os.PathLike[str] | str, data: Any, mode: int | None = None) -> None:
    """Replace ``path`` with ``data`` as indented JSON and a final newline."""
    write_text(path, json.dumps(data, indent=4) + "\n", mode)


def numbered_name(path: Path, suffix: str) -> Path:
    """The first of ``path+suffix``, ``path+suffix.1``, ... that does not exist."""
    candidate = path.with_name(path.name + suffix)
    number = 0
    while os.path.lexists(candidate):
        number += 1
        candidate = path.with_name(f"{path.name}{suffix}.{number}")
    return candidate


def move_aside(path: os.PathLike[str] | str, suffix: str) -> Path:
    """Move ``path`` to the first free numbered name beside it and return that name.

    Never replaces an existing file, even when another process takes the same
    name at the same moment.
    """
    path = Path(path)
    while True:
        kept = numbered_name(path, suffix)
        try:
            os.link(path, kept, follow_symlinks=False)
        except FileExistsError:
            continue
        os.unlink(path)
        fsync_dir(path.parent)
        return kept


def read_regular(path: os.PathLike[str] | str, limit: int = READ_LIMIT) -> bytes:
    """The bytes of ``path``, which must be a regular file of at most ``limit`` bytes.

    Links are followed. Anything else (a FIFO, a socket, a device, a folder) raises
    OSError naming ``path`` without blocking; FileNotFoundError when it is missing.
    """
    name = os.fspath(path)
    # Looked at before it is opened: opening a device can have effects of its own.
    _check_regular(os.stat(name), name)
    # O_NONBLOCK: should a FIFO take its place meanwhile, opening it must not wait for a writer.
    fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK)
    try:
        info = os.fstat(fd)
        _check_regular(info, name)
        if info.st_size > limit:
            raise OSError(errno.EFBIG, f"larger than {limit} bytes", name)
        chunks: list[bytes] = []
        size = 0
        while True:
            chunk = _retry_eintr(lambda: os.read(fd, 65536))
            if not chunk:
                return b"".join(chunks)
            size += len(chunk)
            if size > limit:
                raise OSError(errno.EFBIG, f"larger than {limit} bytes", name)
            chunks.append(chunk)
    finally:
        os.close(fd)


def _check_regular(info: os.stat_result, name: str) -> None:
    if not stat.S_ISREG(info.st_mode):
        raise OSError(errno.EINVAL, f"not a regular file but {file_kind(info.st_mode)}", name)


def file_kind(mode: int) -> str:
    """What a file of ``st_mode`` ``mode`` is, in words ("a FIFO", "a folder", ...)."""
    kinds = [(stat.S_ISREG, "a regular file"), (stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
             (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
             (stat.S_ISBLK, "a block device"), (stat.S_ISLNK, "a symbolic link")]
    return next((text for test, text in kinds if test(mode)), "a file of unknown kind")


@contextlib.contextmanager
def locked(
    lock_file: os.PathLike[str] | str,
    timeout: float | None = None,
    on_wait: Callable[[], None] | None = None,
) -> Iterator[None]:
    """Hold an exclusive lock on ``lock_file`` (created 0600 if missing) for the block.

    When another process holds it, ``on_wait`` is called once and the lock is
    waited for; after ``timeout`` seconds TimeoutError is raised naming the file.
    """
    fd = os.open(lock_file, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, DEFAULT_MODE)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if on_wait is not None:
                on_wait()
            deadline = None if timeout is None else time.monotonic() + timeout
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if deadline is not None and time.monotonic() >= deadline:
                        raise TimeoutError(
                            errno.ETIMEDOUT,
                            f"another vorn-builder process has held the lock for over {timeout:g} s",
                            os.fspath(lock_file),
                        ) from None
                    time.sleep(LOCK_POLL_SECONDS)
        yield
    finally:
        os.close(fd)


COPY_CHUNK = 8 * 1024 * 1024


def copy_file(
    source: os.PathLike[str] | str,
    path: os.PathLike[str] | str,
    *,
    hard_link: bool = False,
    mode: int | None = None,
) -> str:
    """Replace ``path`` with the content of the file ``source``, atomically and durably.

    Large files are streamed, never read whole. With ``hard_link`` the new name shares
    ``source``'s data when both are on one file system (no copy, ``mode`` ignored: a
    link keeps the file's own permissions). Returns "linked" or "copied".
    """
    source, path = Path(source), Path(path)
    if hard_link:
        temp = path.parent / f"{temp_prefix(path)}{os.urandom(6).hex()}{TEMP_SUFFIX}"
        try:
            os.link(source, temp)
        except OSError as exc:
            if exc.errno not in (errno.EXDEV, errno.EPERM, errno.EMLINK, errno.ENOTSUP):
                raise
        else:
            try:
                fd = os.open(temp, os.O_RDONLY)
                try:
                    # Held like every temporary file, so no other writer takes it for stale.
                    fcntl.flock(fd, fcntl.LOCK_EX)
                    _retry_eintr(lambda: os.fsync(fd))
                    _retry_eintr(lambda: os.replace(temp, path))
                finally:
                    os.close(fd)
            except BaseException:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(temp)
                raise
            fsync_dir(path.parent)
            return "linked"

    def stream(fd: int) -> None:
        with open(source, "rb") as reader:
            while chunk := reader.read(COPY_CHUNK):
                _write_all(fd, chunk)

    _replace_from(path, mode, stream)
    return "copied"


def move_into_place(written: os.PathLike[str] | str, path: os.PathLike[str] | str) -> None:
    """Rename the finished file ``written`` over ``path`` (same file system) durably:
    its data reaches the disk before the new name does."""
    written, path = Path(written), Path(path)
    fd = os.open(written, os.O_RDONLY)
    try:
        _retry_eintr(lambda: os.fsync(fd))
    finally:
        os.close(fd)
    _retry_eintr(lambda: os.replace(written, path))
    fsync_dir(path.parent)
    if written.parent != path.parent:
        fsync_dir(written.parent)
