"""The wheel cache: one checked entry per build configuration, private to the user.

An entry (``<cache>/<key>/``) holds the engine's wheel, its programs with their
libraries in ``engine/``, and ``digests.json`` with the sha256 of every file; it is
used only while the cache is this user's own and every file matches its digest.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import stat
import tempfile
import zipfile
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path

from ... import durable, reporter
from .installed import RPC_PROGRAM, SERVER_PROGRAM

PROGRAMS = (SERVER_PROGRAM, RPC_PROGRAM)
PROGRAMS_DIR = "engine"
DIGESTS_NAME = "digests.json"
PRIVATE_CACHE = Path("cache") / "wheels"
HASH_CHUNK = 1 << 20
# Long enough for another home's whole build of the same configuration.
LOCK_TIMEOUT = 3 * 3600.0


@dataclass(frozen=True)
class CachedBuild:
    """A checked entry of the wheel cache: the wheel, and the programs' folder."""

    folder: Path
    wheel: Path
    # Path relative to ``folder`` -> sha256, for every regular file of the entry.
    digests: Mapping[str, str]

    @property
    def programs(self) -> Path:
        return self.folder / PROGRAMS_DIR


def wheel_cache_root(env: Mapping[str, str]) -> Path:
    """``$XDG_CACHE_HOME/vorn/wheels``, else ``~/.cache/vorn/wheels``."""
    base = env.get("XDG_CACHE_HOME") or ""
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "vorn" / "wheels"


def file_sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        while chunk := stream.read(HASH_CHUNK):
            digest.update(chunk)
    return digest.hexdigest()


def tree_digests(folder: Path) -> dict[str, str]:
    """Relative path -> sha256 of every regular file under ``folder`` (links are not followed)."""
    digests = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file() and not path.is_symlink():
            digests[path.relative_to(folder).as_posix()] = file_sha256(path)
    return digests


def private_dir_problem(path: Path) -> str | None:
    """Why ``path`` may not be trusted as this user's own folder, or None.

    As an SSH client treats its configuration: a folder someone else owns, or that
    others may write, could hold anything by the time it is read.
    """
    try:
        info = os.lstat(path)
    except OSError as exc:
        return exc.strerror
    if not stat.S_ISDIR(info.st_mode):
        return "it is not a folder"
    if info.st_uid != os.getuid():
        return f"it belongs to another user (uid {info.st_uid})"
    if info.st_mode & 0o022:
        return f"others may write to it (mode {stat.S_IMODE(info.st_mode):04o})"
    return None


def usable_cache_root(cache_root: Path, home: Path) -> Path:
    """``cache_root`` when it can be made and is private to this user; else the home's
    own private cache, with a warning that names the folder and why."""
    try:
        cache_root.mkdir(mode=0o700, parents=True, exist_ok=True)
        problem = private_dir_problem(cache_root)
    except OSError as exc:
        problem = f"it cannot be made ({exc.strerror}; the cache lives in $XDG_CACHE_HOME, else ~/.cache)"
    if problem is None:
        return cache_root
    fallback = Path(home) / PRIVATE_CACHE
    reporter.print_warning(f"not using the wheel cache {cache_root}: {problem}; building in {fallback} instead")
    fallback.mkdir(mode=0o700, parents=True, exist_ok=True)
    return fallback


def cached_build(cache_root: Path, key: str) -> CachedBuild | None:
    """The checked build of configuration ``key``, if the cache holds a sound one.

    An entry whose files do not match their recorded digests, whose wheel does not
    open, or that has no digests at all (made by an earlier release) is removed with
    a warning, so that it is built again rather than trusted.
    """
    folder = cache_root / key
    if not os.path.lexists(folder):
        return None
    problem = private_dir_problem(folder)
    digests: dict[str, str] = {}
    if problem is None:
        problem, digests = _entry_problem(folder)
    if problem is None:
        wheel = next(folder / name for name in digests if name.endswith(".whl") and "/" not in name)
        return CachedBuild(folder, wheel, digests)
    reporter.print_warning(f"the cached engine build {folder} is not used: {problem}; building it again")
    _remove_entry(folder)
    return None


def _read_digests(folder: Path) -> dict[str, str]:
    data = json.loads(durable.read_regular(folder / DIGESTS_NAME))
    files = data.get("files") if isinstance(data, dict) else None
    if not isinstance(files, dict) or not all(isinstance(v, str) for v in files.values()):
        raise ValueError("no file digests")
    return dict(files)


def _entry_problem(folder: Path) -> tuple[str | None, dict[str, str]]:
    """Why the entry may not be used (None when it may), and its recorded digests."""
    try:
        digests = _read_digests(folder)
    except FileNotFoundError:
        return "it has no recorded digests (made by an earlier release)", {}
    except (OSError, ValueError) as exc:
        return f"its {DIGESTS_NAME} cannot be read ({exc})", {}
    wheels = [name for name in digests if name.endswith(".whl") and "/" not in name]
    programs = {f"{PROGRAMS_DIR}/{name}" for name in PROGRAMS}
    if len(wheels) != 1 or not programs <= set(digests):
        return "it does not hold one wheel and the engine's programs", {}
    found = tree_digests(folder)
    found.pop(DIGESTS_NAME, None)
    for name, digest in sorted(digests.items()):
        if found.get(name) != digest:
            return f"{name} does not match the digest recorded when it was built", {}
    if set(found) != set(digests):
        return f"it holds files that were not built with it ({', '.join(sorted(set(found) - set(digests)))})", {}
    try:
        with zipfile.ZipFile(folder / wheels[0]) as archive:
            bad = archive.testzip()
    except (OSError, zipfile.BadZipFile) as exc:
        return f"{wheels[0]} does not open as a wheel ({exc})", {}
    if bad is not None:
        return f"{wheels[0]} is damaged ({bad})", {}
    return None, digests


def _remove_entry(folder: Path) -> None:
    if folder.is_symlink() or not folder.is_dir():
        folder.unlink(missing_ok=True)
    else:
        shutil.rmtree(folder, ignore_errors=True)


def store_build(cache_root: Path, key: str, wheel: Path, programs: Sequence[Path]) -> CachedBuild:
    """Put a build made elsewhere (a kit's) into the cache as the entry of ``key``,
    unless the cache already holds a sound one."""
    cache_root.mkdir(mode=0o700, parents=True, exist_ok=True)
    with durable.locked(cache_root / f"{key}.lock", timeout=LOCK_TIMEOUT, on_wait=_say_waiting("the wheel cache")):
        found = cached_build(cache_root, key)
        if found is not None:
            return found
        staging = Path(tempfile.mkdtemp(prefix=f".{key}.", dir=cache_root))
        try:
            shutil.copyfile(wheel, staging / wheel.name)
            (staging / PROGRAMS_DIR).mkdir()
            for path in programs:
                shutil.copyfile(path, staging / PROGRAMS_DIR / path.name)
                os.chmod(staging / PROGRAMS_DIR / path.name, 0o755 if path.name in PROGRAMS else 0o644)
            return _commit_entry(staging, cache_root, key)
        finally:
            shutil.rmtree(staging, ignore_errors=True)


def _commit_entry(staging: Path, cache_root: Path, key: str) -> CachedBuild:
    """Record the digests of the staged entry, flush it and move it into place."""
    digests = tree_digests(staging)
    for name in digests:
        _fsync_file(staging / name)
    durable.write_json(staging / DIGESTS_NAME, {"files": digests})
    target = cache_root / key
    _remove_entry(target)  # an unusable leftover
    os.rename(staging, target)
    durable.fsync_dir(cache_root)
    wheel = next(target / name for name in digests if name.endswith(".whl") and "/" not in name)
    return CachedBuild(target, wheel, digests)


def _fsync_file(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _say_waiting(what: str) -> Callable[[], None]:
    return lambda: reporter.print_detail(f"waiting for another vorn-builder run that holds {what}...")
