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
- ``open_regular`` / ``read_regular`` are the one way a file from the user or the home is
  read: only a regular file (optionally never through a link), only up to a size limit, so
  a FIFO or a device put in its place never blocks or floods a run. ``read_secret`` reads a
  private key file the same way.
- ``copy_file`` gives the copy data of its own (a clone where the file system offers one),
  so a later change to the source never reaches it.

Errors name the file being written, never the temporary file beside it. Once a file's
data is fsynced and renamed into place, a failing ``close`` no longer counts: the write
has happened.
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

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, BinaryIO

# Files the package writes hold settings and records of the user's own: private unless
# the file being replaced already had other permission bits.
DEFAULT_MODE = 0o600
TEMP_SUFFIX = ".tmp"
LOCK_POLL_SECONDS = 0.1
# The package's own records are a few kilobytes; anything far larger is not one of them.
READ_LIMIT = 16 * 1024 * 1024
# A key or token is a line of text; a file far longer holds something else.
SECRET_LIMIT = 64 * 1024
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
        _close_synced(fd)


def _close_synced(fd: int) -> None:
    """Close a descriptor whose data is already fsynced: a close error (NFS reporting a
    late failure, EINTR) changes nothing that was written, and the descriptor is gone
    either way on Linux, so it is not retried and not raised."""
    with contextlib.suppress(OSError):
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
        # The error being raised is the one to report, not a close error after it.
        _close_synced(fd)
        raise
    _close_synced(fd)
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


def open_regular(
    path: os.PathLike[str] | str,
    limit: int | None = READ_LIMIT,
    *,
    follow_links: bool = True,
    private: bool = False,
) -> BinaryIO:
    """``path`` opened for reading, which must be a regular file of at most ``limit`` bytes
    (None: any size).

    With ``follow_links`` false a symbolic link is refused rather than followed; with
    ``private`` a file that others may read or write is refused (PermissionError).
    Anything but a regular file (a FIFO, a socket, a device, a folder) raises OSError
    naming ``path`` without blocking; FileNotFoundError when it is missing.
    """
    name = os.fspath(path)
    # Looked at before it is opened: opening a device can have effects of its own.
    _check_regular(os.stat(name) if follow_links else os.lstat(name), name)
    # O_NONBLOCK: should a FIFO take its place meanwhile, opening it must not wait for a writer.
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow_links else os.O_NOFOLLOW)
    try:
        fd = os.open(name, flags)
    except OSError as exc:
        if exc.errno == errno.ELOOP and not follow_links:
            raise OSError(errno.ELOOP, "not a regular file but a symbolic link", name) from None
        raise
    try:
        info = os.fstat(fd)
        _check_regular(info, name)
        if limit is not None and info.st_size > limit:
            raise OSError(errno.EFBIG, f"larger than {limit} bytes", name)
        if private and info.st_mode & 0o077:
            raise PermissionError(
                errno.EACCES, f"other users may read it: make it private with `chmod 600 {name}`", name
            )
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_regular(
    path: os.PathLike[str] | str,
    limit: int = READ_LIMIT,
    *,
    follow_links: bool = True,
    private: bool = False,
) -> bytes:
    """The bytes of ``path``, read through ``open_regular`` (same rules and errors); a file
    that grows past ``limit`` while it is read is refused too."""
    name = os.fspath(path)
    with open_regular(name, limit, follow_links=follow_links, private=private) as reader:
        data = reader.read(limit + 1)
    if len(data) > limit:
        raise OSError(errno.EFBIG, f"larger than {limit} bytes", name)
    return data


def read_secret(path: os.PathLike[str] | str, limit: int = SECRET_LIMIT) -> str | None:
    """The key or token stored in the file ``path``, stripped; None when the file is
    missing or empty.

    The file must be a regular file that only its owner may read, not a link, of at most
    ``limit`` bytes of UTF-8; anything else raises OSError naming ``path``.
    """
    try:
        data = read_regular(path, limit, follow_links=False, private=True)
    except FileNotFoundError:
        return None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise OSError(errno.EINVAL, "not UTF-8 text", os.fspath(path)) from None
    return text.strip() or None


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
        # Closing releases the lock whatever close reports; an error then says nothing
        # of the work done under it, and must not hide one raised inside the block.
        with contextlib.suppress(OSError):
            os.close(fd)


COPY_CHUNK = 8 * 1024 * 1024
# Linux's FICLONE (_IOW(0x94, 9, int)); fcntl names it from Python 3.12 on.
FICLONE = getattr(fcntl, "FICLONE", 0x40049409)
# What clone and copy_file_range answer where the file systems or the kernel cannot do
# them; the copy then takes the next way. Other errors (a full disk) are real.
_CANNOT_SHARE = frozenset(
    {errno.EOPNOTSUPP, errno.ENOTTY, errno.EXDEV, errno.EINVAL, errno.ENOSYS, errno.EBADF, errno.EPERM}
)


def copy_file(
    source: os.PathLike[str] | str,
    path: os.PathLike[str] | str,
    *,
    hard_link: bool = False,
    mode: int | None = None,
) -> str:
    """Replace ``path`` with the content of the regular file ``source``, atomically and durably.

    Large files are streamed, never read whole. The copy has data of its own: a clone
    (a reflink, sharing blocks until either file changes) where the file system offers
    one, else a copy in the kernel (``copy_file_range``), else a plain copy; it holds
    the bytes ``source`` had when it was opened. With ``hard_link`` the new name shares
    ``source``'s data when both are on one file system (no copy, ``mode`` ignored: a
    link keeps the file's own permissions). Returns "linked", "cloned" or "copied".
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
                    _close_synced(fd)
            except BaseException:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(temp)
                raise
            fsync_dir(path.parent)
            return "linked"

    how = "copied"

    def fill(fd: int) -> None:
        nonlocal how
        with open_regular(source, None) as reader:
            how = _clone_or_copy(reader.fileno(), fd, os.fstat(reader.fileno()).st_size)

    _replace_from(path, mode, fill)
    return how


def _clone_or_copy(source_fd: int, target_fd: int, size: int) -> str:
    """Give the empty file ``target_fd`` the first ``size`` bytes of ``source_fd``."""
    try:
        fcntl.ioctl(target_fd, FICLONE, source_fd)
        return "cloned"
    except OSError as exc:
        if exc.errno not in _CANNOT_SHARE:
            raise
    done = 0
    copy_range = getattr(os, "copy_file_range", None)
    while copy_range is not None and done < size:
        try:
            copied = _retry_eintr(lambda: copy_range(source_fd, target_fd, min(COPY_CHUNK, size - done), done, done))
        except OSError as exc:
            if exc.errno not in _CANNOT_SHARE:
                raise
            break
        if not copied:
            break  # the source ended early, or its file system copies nothing this way
        done += copied
    while done < size:
        chunk = _retry_eintr(lambda: os.pread(source_fd, min(COPY_CHUNK, size - done), done))
        if not chunk:
            break
        os.lseek(target_fd, done, os.SEEK_SET)
        _write_all(target_fd, chunk)
        done += len(chunk)
    return "copied"


def move_into_place(written: os.PathLike[str] | str, path: os.PathLike[str] | str) -> None:
    """Rename the finished file ``written`` over ``path`` (same file system) durably:
    its data reaches the disk before the new name does."""
    written, path = Path(written), Path(path)
    fd = os.open(written, os.O_RDONLY)
    try:
        _retry_eintr(lambda: os.fsync(fd))
    except BaseException:
        os.close(fd)
        raise
    _close_synced(fd)
    _retry_eintr(lambda: os.replace(written, path))
    fsync_dir(path.parent)
    if written.parent != path.parent:
        fsync_dir(written.parent)
