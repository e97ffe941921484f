"""The one way vorn_builder runs external programs, each in a process group of its own
with a deadline: ``run_command`` for the short probes of the hardware, ``run_program``
for the toolchain's builds and servers. Standard library only, and light to import.

``run_program`` takes an argument list (never a shell string), an explicit
environment and a timeout; it appends everything the program prints to a log file,
hands each line to an optional progress callback, and raises ``ProgramError``
naming the program, its exit status and the log when the program fails.

The program runs in a process group of its own under a small watchdog, which ends
the whole group when this process goes away by any means (even SIGKILL, which
leaves no chance to clean up): a build never outlives the run that started it.
"""

from __future__ import annotations

import contextlib
import errno
import os
import signal
import subprocess
import sys
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NamedTuple
else:
    from .records import NamedTuple

TAIL_LINES = 25
# How long a killed program's group gets to go after SIGTERM before SIGKILL.
TERMINATE_GRACE_SECONDS = 5.0

# Run as ``python -c WATCHDOG FD GRACE PROGRAM ARGS...`` in the program's new process
# group: it starts the program, passes on its exit status, and when the read end FD
# of a pipe whose write end only the caller holds sees end of file (the caller has
# gone), it ends the group as _end_group does. Standard library only, no site.
WATCHDOG = """
import os, signal, sys, threading, time
fd, grace, argv = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3:]
child = os.fork()
if child == 0:
    os.close(fd)
    try:
        os.execvp(argv[0], argv)
    except OSError as exc:
        print(f"could not start {argv[0]}: {exc.strerror}", flush=True)
        os._exit(127)
gone = threading.Event()
def watch():
    while os.read(fd, 1):
        pass
    gone.set()
    os.killpg(0, signal.SIGTERM)
    time.sleep(grace)
    os.killpg(0, signal.SIGKILL)
watcher = threading.Thread(target=watch, daemon=True)
watcher.start()
def forward(signum, frame):
    try:
        os.kill(child, signum)
    except ProcessLookupError:
        pass
signal.signal(signal.SIGTERM, forward)
try:
    status = os.waitpid(child, 0)[1]
except ChildProcessError:
    status = 0
if gone.is_set():
    watcher.join()
code = os.waitstatus_to_exitcode(status)
sys.stdout.flush()
os._exit(code if code >= 0 else 128 - code)
"""


class CommandFailed(Exception):
    """A probe command started but exited with an error status."""


def run_command(argv: Sequence[str], timeout: float) -> str:
    """Run ``argv`` without a shell and return its standard output.

    Raises OSError when it cannot start, subprocess.TimeoutExpired when it
    outlives ``timeout`` seconds, and CommandFailed when it exits non-zero.
    The command gets a process group of its own, so a timeout kills whatever
    it started too and nothing keeps our pipes open.
    """
    proc = subprocess.Popen(
        list(argv),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        encoding="utf-8",
        errors="replace",
        start_new_session=True,
    )
    with proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            proc.wait()
            raise
    if proc.returncode != 0:
        detail = (err or out).strip().splitlines()
        reason = detail[0] if detail else "no output"
        raise CommandFailed(f"exit status {proc.returncode}: {reason}")
    return out


def _kill_group(proc: subprocess.Popen[str]) -> None:
    killpg = getattr(os, "killpg", None)
    try:
        if killpg is not None:
            killpg(proc.pid, signal.SIGKILL)
        else:
            proc.kill()
    except ProcessLookupError:
        pass


# How often a wait for a child wakes to let this process's signal handlers run.
SIGNAL_CHECK_SECONDS = 0.25


def wait_noticing_signals(process: subprocess.Popen[Any]) -> int:
    """The exit status of ``process``, waited for in short steps: a signal (Ctrl-C, a
    SIGTERM) that the kernel gives to another thread of this process would otherwise
    wait, unseen, as long as the child runs."""
    while True:
        try:
            return process.wait(SIGNAL_CHECK_SECONDS)
        except subprocess.TimeoutExpired:
            continue


def usable_core_count() -> int:
    """The processors this process may run on (its affinity), at least one."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class ToolchainError(RuntimeError):
    """A component could not be installed or used; the message says why and what to do."""


class ProgramError(ToolchainError):
    """An external program could not start, failed or ran out of time."""

    def __init__(
        self,
        program: str,
        returncode: int | None,
        log_file: Path,
        tail: Sequence[str] = (),
        reason: str | None = None,
    ) -> None:
        self.program = program
        self.returncode = returncode
        self.log_file = log_file
        self.tail = list(tail)
        if reason is None:
            reason = f"failed with exit status {returncode}"
        message = f"{program} {reason} (full log: {log_file})"
        if self.tail:
            message += "\nlast lines of its output:\n" + "\n".join(f"  {line}" for line in self.tail)
        super().__init__(message)


class ProgramResult(NamedTuple):
    returncode: int
    output: str


def run_program(
    argv: Sequence[str | os.PathLike[str]],
    *,
    env: Mapping[str, str],
    timeout: float,
    log_file: Path,
    cwd: Path | None = None,
    progress: Callable[[str], None] | None = None,
) -> ProgramResult:
    """Run ``argv`` to completion and return its exit status and output (stdout and stderr merged).

    The output is appended to ``log_file`` (created 0600 with its folder), after a
    line naming the command. The program runs in a process group of its own, with
    no standard input; when it outlives ``timeout`` seconds the whole group is
    ended. ``progress`` gets each output line without its line ending.
    """
    import threading
    from collections import deque

    args = [os.fspath(arg) for arg in argv]
    program = program_name(args)
    log_file.parent.mkdir(parents=True, exist_ok=True)
    tail: deque[str] = deque(maxlen=TAIL_LINES)
    lines: list[str] = []
    log_fd = os.open(log_file, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    with open(log_fd, "a", encoding="utf-8", errors="replace") as log:
        log.write(f"$ {' '.join(args)}\n")
        log.flush()
        problem = _cannot_start(args[0], env, cwd)
        if problem is not None:
            log.write(f"could not start: {problem}\n")
            raise ProgramError(program, None, log_file, reason=f"could not start: {problem}")
        alive_read, alive_write = os.pipe()
        try:
            proc = subprocess.Popen(
                [sys.executable, "-I", "-S", "-c", WATCHDOG, str(alive_read), str(TERMINATE_GRACE_SECONDS), *args],
                env=dict(env),
                cwd=cwd,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                encoding="utf-8",
                errors="replace",
                start_new_session=True,
                pass_fds=(alive_read,),
            )
        except OSError as exc:
            os.close(alive_write)
            log.write(f"could not start: {exc}\n")
            raise ProgramError(program, None, log_file, reason=f"could not start: {exc.strerror or exc}") from None
        finally:
            os.close(alive_read)
        # Held, never written, by this process only: its end is the watchdog's signal.
        os.set_inheritable(alive_write, False)
        expired = threading.Event()

        def expire() -> None:
            expired.set()
            _end_group(proc)

        timer = threading.Timer(timeout, expire)
        timer.daemon = True
        timer.start()
        try:
            assert proc.stdout is not None
            for raw in proc.stdout:
                log.write(raw)
                line = raw.rstrip("\r\n")
                lines.append(line)
                tail.append(line)
                if progress is not None:
                    progress(line)
            returncode = proc.wait()
        except BaseException:
            _end_group(proc)
            proc.wait()
            raise
        finally:
            timer.cancel()
            os.close(alive_write)
            if proc.stdout is not None:
                proc.stdout.close()
        log.write(f"[exit status {returncode}]\n")
    if expired.is_set():
        raise ProgramError(program, returncode, log_file, tail, reason=f"ran out of time after {timeout:g} s")
    if returncode != 0:
        raise ProgramError(program, returncode, log_file, tail)
    return ProgramResult(returncode, "\n".join(lines))


def _cannot_start(program: str, env: Mapping[str, str], cwd: Path | None) -> str | None:
    """Why ``program`` could not be executed, found before the watchdog runs it."""
    if cwd is not None and not Path(cwd).is_dir():
        return f"no folder {cwd}"
    if os.sep not in program:
        import shutil

        found = shutil.which(program, path=env.get("PATH", os.defpath))
        return None if found else os.strerror(errno.ENOENT)
    if not os.path.isfile(program):
        return os.strerror(errno.ENOENT)
    if not os.access(program, os.X_OK):
        return os.strerror(errno.EACCES)
    return None


def program_name(args: Sequence[str]) -> str:
    """What an error calls the program: ``pip`` for ``python -m pip ...``, else the file's name."""
    if len(args) > 2 and args[1] == "-m":
        return args[2]
    return Path(args[0]).name


def _end_group(proc: subprocess.Popen[str]) -> None:
    """End ``proc`` and everything it started: SIGTERM, then SIGKILL after a grace period."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, sig)
        try:
            proc.wait(TERMINATE_GRACE_SECONDS)
            return
        except subprocess.TimeoutExpired:
            continue
