"""Interpreter check, the Python build tools, and the record of installed components.

Installed components are recorded in ``components.json`` in the home directory
(see ``manifest``). The file is replaced atomically, so a crash or a full disk
leaves the old record or the new one, never half of one, and its
read-modify-write is serialised between processes by a lock file beside it, so
concurrent installs into one home never lose each other's entries. A whole
auto-setup pass holds a second lock (``pass_lock``): one pass at a time per home.
"""

from __future__ import annotations

import contextlib
import errno
import importlib
import importlib.util
import os
import platform
import shlex
import stat
import subprocess
import sys
from collections.abc import Callable, Iterator, Mapping, Sequence
from datetime import datetime, timezone
from pathlib import Path

from . import __version__, durable, reporter, toolchain
from .home import ensure_home, ensure_private_dir, home_dir
from .manifest import COMPONENTS, MANIFEST_NAME, installed_components, read_manifest

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = [
    "COMPONENTS", "MANIFEST_NAME", "check_home_files", "check_python_version", "ensure_base_tools",
    "install_component", "installed_components", "pass_lock", "read_manifest",
]

MIN_PYTHON = (3, 9)
BASE_TOOLS = ("pip", "setuptools", "wheel")
ENSUREPIP_TIMEOUT = 300.0
MANIFEST_LOCK_NAME = MANIFEST_NAME + ".lock"
PASS_LOCK_NAME = ".lock"
# The manifest lock is held for one read and one write; a wait this long means
# the holder is stuck, not busy.
MANIFEST_LOCK_TIMEOUT = 60.0
# A pass may build the engine from source, which takes many minutes on a small machine.
PASS_LOCK_TIMEOUT = 3600.0
# Files of the home that must be regular files whenever they exist.
HOME_FILES = (MANIFEST_NAME, "config/config.json")

FindSpec = Callable[[str], object]


def check_python_version(version: Sequence[int] | None = None) -> bool:
    """True when ``version`` (this interpreter's by default) is 3.9 or later.

    Checking this interpreter also says which one it is.
    """
    if version is None:
        reporter.print_detail(
            f"{platform.python_implementation()} {platform.python_version()} at {sys.executable}"
        )
    major, minor = (sys.version_info if version is None else version)[:2]
    return (major, minor) >= MIN_PYTHON


def run_ensurepip() -> bool:
    """Restore pip from the copy bundled with the interpreter; downloads nothing."""
    try:
        done = subprocess.run(
            [sys.executable, "-m", "ensurepip", "--default-pip"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=ENSUREPIP_TIMEOUT,
        )
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


def ensure_base_tools(
    find_spec: FindSpec = importlib.util.find_spec,
    restore_pip: Callable[[], bool] = run_ensurepip,
) -> list[str]:
    """Check that pip, setuptools and wheel are importable; return those still missing.

    A missing pip is restored offline with ensurepip. Anything still missing is
    reported with the command that installs it; nothing is downloaded here.
    """
    missing = _missing_tools(find_spec)
    if "pip" in missing:
        reporter.print_detail("pip is missing; restoring it with ensurepip...")
        restore_pip()
        importlib.invalidate_caches()
        missing = _missing_tools(find_spec)
    present = [tool for tool in BASE_TOOLS if tool not in missing]
    if present:
        reporter.print_detail(f"found {', '.join(_with_version(tool) for tool in present)}")
    python = shlex.quote(sys.executable)
    if "pip" in missing:
        reporter.print_warning(
            f"pip is missing and ensurepip could not restore it: run `{python} -m ensurepip"
            " --upgrade`, or install your system's pip package (python3-pip on Debian and Ubuntu)"
        )
    others = [tool for tool in missing if tool != "pip"]
    if not others:
        return missing
    named = " and ".join(others)
    wheels = offline_wheels()
    if wheels is None:
        reporter.print_warning(
            f"{named} not installed; building packages from source needs"
            f" {'them' if len(others) > 1 else 'it'}: {python} -m pip install {' '.join(others)}"
        )
    elif all(any(wheels.glob(f"{tool}-*.whl")) for tool in others):
        reporter.print_warning(
            f"{named} not installed; the wheels in {wheels} hold them:"
            f" {python} -m pip install --no-index --find-links {shlex.quote(str(wheels))} {' '.join(others)}"
        )
    else:
        # pip is limited to local wheels (a pass from a kit): nothing is built from source.
        reporter.print_detail(f"{named} not installed; installing from the wheels in {wheels} needs neither")
    return missing


def offline_wheels(env: Mapping[str, str] | None = None) -> Path | None:
    """The folder of wheels pip is limited to (``PIP_NO_INDEX`` with one ``PIP_FIND_LINKS``
    folder, as a pass from a kit sets them); None when pip may use an index."""
    env = os.environ if env is None else env
    if env.get("PIP_NO_INDEX", "").lower() not in ("1", "true", "yes", "on"):
        return None
    links = env.get("PIP_FIND_LINKS", "").split()
    folder = Path(links[0]) if len(links) == 1 else None
    return folder if folder is not None and folder.is_dir() else None


def _with_version(tool: str) -> str:
    # Imported here: the package metadata reader costs more than a light command's start.
    import importlib.metadata

    try:
        return f"{tool} {importlib.metadata.version(tool)}"
    except (importlib.metadata.PackageNotFoundError, ValueError):
        return tool


def _missing_tools(find_spec: FindSpec) -> list[str]:
    missing = []
    for tool in BASE_TOOLS:
        try:
            found = find_spec(tool) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            missing.append(tool)
    return missing


# (home, component) pairs installed by this process, so that a component several
# others need is installed once per pass.
_installed_here: set[tuple[Path, str]] = set()


def install_component(
    name: str, home: Path | None = None, now: datetime | None = None
) -> dict[str, Any]:
    """Install component ``name`` and record it; return its manifest entry.

    Repeating it for a component already recorded at this package version with
    the same facts changes nothing. An unknown name raises ValueError.
    """
    if name not in COMPONENTS:
        raise ValueError(f"unknown component {name!r}; expected one of {', '.join(COMPONENTS)}")
    home = ensure_home(home_dir() if home is None else home)
    # What a component needs comes first and is recorded as installed too, as a
    # package manager resolves a dependency.
    for requirement in toolchain.requirements(name):
        # Once per pass: later components needing it find it in place.
        if (home, requirement) not in _installed_here:
            install_component(requirement, home, now)
    # The real work (a build, a download) happens before the manifest is read, so
    # the record is only ever updated with a component that is in place, and the
    # lock below is never held through a long build.
    facts = toolchain.install(name, home)
    with manifest_lock(home):
        manifest = _load_for_update(home)
        entries = manifest.setdefault("components", {})
        entry = entries.get(name)
        if isinstance(entry, dict) and entry.get("version") == __version__ and all(
            entry.get(key) == value for key, value in facts.items()
        ):
            reporter.print_detail(f"{name}: already recorded at version {__version__}")
            _installed_here.add((home, name))
            return entry
        moment = now if now is not None else datetime.now(timezone.utc)
        entry = {"version": __version__, "installed_at": moment.isoformat(timespec="seconds"), **facts}
        entries[name] = entry
        durable.write_json(home / MANIFEST_NAME, manifest)
    reporter.print_detail(f"{name}: recorded at version {__version__}")
    _installed_here.add((home, name))
    return entry


def manifest_lock(home: Path, timeout: float | None = None) -> contextlib.AbstractContextManager[None]:
    """The lock that serialises updates of ``home``'s manifest between processes."""
    return durable.locked(
        home / MANIFEST_LOCK_NAME,
        MANIFEST_LOCK_TIMEOUT if timeout is None else timeout,
        lambda: reporter.print_detail(f"waiting for another process to finish updating {home / MANIFEST_NAME}..."),
    )


@contextlib.contextmanager
def pass_lock(home: Path, timeout: float | None = None) -> Iterator[Path]:
    """Hold ``home``'s pass lock for the block, making the home folder if needed.

    A second pass on the same home waits (saying so) until the first one ends, and
    after ``timeout`` seconds (PASS_LOCK_TIMEOUT by default) gives up with
    TimeoutError naming the lock file.
    """
    home = Path(home)
    timeout = PASS_LOCK_TIMEOUT if timeout is None else timeout
    ensure_private_dir(home)

    def say_waiting() -> None:
        reporter.print_warning(
            f"another vorn-builder pass is running on {home}; waiting for it to finish"
            f" (up to {_duration(timeout)})..."
        )

    with durable.locked(home / PASS_LOCK_NAME, timeout, say_waiting):
        yield home


def _duration(seconds: float) -> str:
    return f"{seconds / 60:g} min" if seconds >= 120 else f"{seconds:g} s"


def check_home_files(home: Path) -> None:
    """Raise OSError naming ``home`` when it is no folder, or the first file in it the package
    keeps that is not a regular file.

    Links are followed; missing files are fine. Nothing is opened, so a FIFO never blocks.
    """
    expected = [(Path(home), stat.S_ISDIR, "a folder", errno.ENOTDIR)]
    expected += [(Path(home) / name, stat.S_ISREG, "a regular file", errno.EINVAL) for name in HOME_FILES]
    for path, is_right_kind, kind, error in expected:
        try:
            info = os.stat(path)
        except FileNotFoundError:
            continue
        if not is_right_kind(info.st_mode):
            raise OSError(error, f"not {kind} but {durable.file_kind(info.st_mode)}", os.fspath(path))


def _load_for_update(home: Path) -> dict[str, Any]:
    try:
        return read_manifest(home)
    except ValueError as exc:
        # Keep the damaged file for the user to look at rather than losing it,
        # never over an earlier damaged copy.
        kept = durable.move_aside(home / MANIFEST_NAME, ".damaged")
        reporter.print_warning(f"{exc}; moved it to {kept} and started a new one")
        return {}
