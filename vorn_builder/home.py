"""The home directory under which vorn_builder keeps its configuration, models and logs:
which one a command acts on, how it is made, and how a printed command names it."""

from __future__ import annotations

import argparse
import errno
import os
import stat
import sys
from collections.abc import Mapping
from pathlib import Path

# Folders every home directory has; the configuration writer and the installer rely on them.
SUBDIRS = ("config", "models", "logs", "cache")

# Models and their configuration are the user's own business: new folders are private.
PRIVATE_MODE = 0o700


# The home the user's shell gives (its VORN_HOME, else ~/.vorn), kept when a --home
# option replaces VORN_HOME for this process: printed commands name any other home.
_shell_home: Path | None = None


def home_dir(env: Mapping[str, str] | None = None) -> Path:
    """The home directory: ``VORN_HOME`` when set and not empty, else ``~/.vorn``, made absolute."""
    env = os.environ if env is None else env
    named = env.get("VORN_HOME", "")
    if named:
        return _absolute(named)
    return Path.home() / ".vorn"


def _absolute(named: str) -> Path:
    return Path(os.path.abspath(os.path.expanduser(named)))


def chosen_home(option: str | None, env: Mapping[str, str] | None = None) -> Path:
    """The home a command acts on: its ``--home`` option when given, else :func:`home_dir`."""
    return _absolute(option) if option else home_dir(env)


def use_home(option: str) -> Path:
    """Make ``option`` (a --home) this process's home, for the collaborators of the
    compiled module, which find it through ``VORN_HOME``; the shell's home is remembered."""
    global _shell_home
    if _shell_home is None:
        _shell_home = home_dir()
    os.environ["VORN_HOME"] = option
    return home_dir()


def shell_home() -> Path:
    """The home a command finds without ``--home`` in the user's shell."""
    return home_dir() if _shell_home is None else _shell_home


def home_problem(home: Path) -> str | None:
    """Why ``home`` cannot be a home directory (something other than a folder is in its
    place, or in the place of one of its parents); None when it can, or does not exist yet."""
    try:
        info = os.stat(home)
    except FileNotFoundError:
        return None
    except NotADirectoryError:
        return f"{home} is not a folder: a part of that path is a file"
    except OSError as exc:
        return f"{home} cannot be used: {exc.strerror or exc}"
    if stat.S_ISDIR(info.st_mode):
        return None
    from .durable import file_kind

    return f"{home} is not a folder (it is {file_kind(info.st_mode)})"


def ensure_private_dir(path: Path) -> bool:
    """Create ``path`` (and missing parents) if needed; True when it was newly made.

    Only the folder made here is set to owner-only access: a folder that already
    exists keeps the permissions its owner gave it, and parents made on the way
    get the usual ones.
    """
    if path.is_dir():
        return False
    path.parent.mkdir(parents=True, exist_ok=True)
    try:
        # The umask can only take bits away from 0700, never add any.
        os.mkdir(path, PRIVATE_MODE)
    except FileExistsError:
        # Lost a race with another process, or the name is taken by a file: the
        # second case must still fail, so look again.
        if path.is_dir():
            return False
        raise
    # Make the mode exact through the folder itself, never by its name again: a
    # name can be swapped for a link by whoever may write the parent.
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        made = os.fstat(fd)
        if made.st_uid != os.geteuid():
            raise PermissionError(errno.EPERM, "replaced by another user's folder while being made", os.fspath(path))
        if stat.S_IMODE(made.st_mode) != PRIVATE_MODE:
            os.fchmod(fd, PRIVATE_MODE)
    finally:
        os.close(fd)
    return True


def ensure_home(home: Path) -> Path:
    """Create the home directory ``home`` with its sub-folders, idempotently, and return it."""
    home = Path(home)
    ensure_private_dir(home)
    for name in SUBDIRS:
        ensure_private_dir(home / name)
    return home


def log_dir(home: Path) -> Path:
    """The home's folder of logs, made when missing."""
    path = Path(home) / "logs"
    path.mkdir(parents=True, exist_ok=True)
    return path


def home_from(args: argparse.Namespace) -> Path:
    """The home a command acts on, from its ``--home`` option (else :func:`home_dir`)."""
    home = home_dir() if args.home is None else Path(args.home).expanduser()
    return home.absolute()


PROGRAM = "vorn-builder"


def program_words(environ: Mapping[str, str] | None = None, executable: str | None = None) -> list[str]:
    """The words that run this vorn-builder from a shell: its name when the shell's PATH
    finds this installation's script under it; else that script's path (a venv that is
    not active); else this interpreter with ``-m vorn_builder``."""
    environ = os.environ if environ is None else environ
    executable = executable or sys.executable
    script = os.path.join(os.path.dirname(executable), PROGRAM)
    if not os.access(script, os.X_OK):
        return [executable, "-m", "vorn_builder"]
    for folder in environ.get("PATH", os.defpath).split(os.pathsep):
        found = os.path.join(folder or ".", PROGRAM)
        if os.access(found, os.X_OK):
            # The first one on PATH is the one a pasted command runs.
            try:
                return [PROGRAM] if os.path.samefile(found, script) else [script]
            except OSError:
                return [script]
    return [script]


def command_for(home: os.PathLike[str] | str | None, *words: str) -> str:
    """``vorn-builder WORDS`` as a line to paste in a shell, naming ``home`` with
    ``--home`` unless it is the home the command finds by itself there (``VORN_HOME``,
    else ``~/.vorn``). A ``home`` of None is for a command that takes none. The program
    is named as :func:`program_words` finds it, so that the line runs this installation."""
    import shlex

    line = [*program_words(), *words]
    if home is not None and os.path.abspath(home) != os.fspath(shell_home()):
        line += ["--home", os.fspath(home)]
    return shlex.join(line)
