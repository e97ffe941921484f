"""``vorn-builder logs [build|server]``: the end of the last engine build's log or of the
server's log, and with ``-f`` what is added to it, so that a failed build or a server
that stopped can be read without finding the file."""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO

from .. import durable, reporter
from ..home import chosen_home

BLOCK = 64 * 1024
FOLLOW_POLL_SECONDS = 0.25


class LogError(Exception):
    """No such log; the text says what to run to make one."""


def logs_dir(home: Path) -> Path:
    return Path(home) / "logs"


def build_log(home: Path) -> Path | None:
    """The log of the home's last engine build (its name carries the time it began)."""
    from .engine.build import BUILD_LOG_PREFIX

    found = sorted(logs_dir(home).glob(f"{BUILD_LOG_PREFIX}*.log"))
    return found[-1] if found else None


def server_log(home: Path) -> Path | None:
    from .serving.supervise import LOG_NAME

    path = logs_dir(home) / LOG_NAME
    return path if path.exists() else None


def choose_log(home: Path, which: str | None) -> Path:
    """The log ``which`` names ("build" or "server"), or without a choice the one written last."""
    found = {"build": build_log(home), "server": server_log(home)}
    if which is None:
        present = [path for path in found.values() if path is not None]
        if present:
            return max(present, key=lambda path: path.stat().st_mtime_ns)
        raise LogError(
            f"{logs_dir(home)} holds no build or server log yet: build the engine with"
            f" {reporter.command_for(home, 'autoset', '--engine')}, start the server with"
            f" {reporter.command_for(home, 'serve')}"
        )
    path = found[which]
    if path is not None:
        return path
    if which == "build":
        raise LogError(f"no engine build has been logged in {logs_dir(home)}: {reporter.command_for(home, 'autoset', '--engine')} builds it")
    raise LogError(f"the server has logged nothing in {logs_dir(home)} yet: {reporter.command_for(home, 'serve')} starts it")


def tail(handle: BinaryIO, lines: int) -> bytes:
    """The last ``lines`` lines of the open file ``handle``, read backwards in blocks; the
    handle is left at the end of what was read."""
    end = handle.seek(0, os.SEEK_END)
    if lines == 0:
        return b""
    at, data = end, b""
    # One newline more than lines wanted: the text after it is the lines' start. A last
    # line without its newline counts as a line.
    wanted = lines + (1 if end and _last_byte(handle, end) == b"\n" else 0)
    while at > 0 and data.count(b"\n") < wanted:
        step = min(BLOCK, at)
        at -= step
        handle.seek(at)
        data = handle.read(step) + data
    handle.seek(end)
    kept = data.split(b"\n")
    return b"\n".join(kept[-wanted:]) if len(kept) > wanted else data


def _last_byte(handle: BinaryIO, end: int) -> bytes:
    handle.seek(end - 1)
    return handle.read(1)


def follow(
    path: Path,
    handle: BinaryIO,
    write: Callable[[bytes], None],
    *,
    keep_going: Callable[[], bool] = lambda: True,
    poll: float = FOLLOW_POLL_SECONDS,
) -> None:
    """Write what is added to ``path`` from where ``handle`` stands, while ``keep_going``;
    a file truncated is read again from its start, and a file replaced (a server
    started anew) is reopened."""
    opened = os.fstat(handle.fileno())
    while keep_going():
        chunk = handle.read(BLOCK)
        if chunk:
            write(chunk)
            continue
        try:
            now = os.stat(path)
        except FileNotFoundError:
            time.sleep(poll)
            continue
        if (now.st_dev, now.st_ino) != (opened.st_dev, opened.st_ino):
            handle.close()
            handle = durable.open_regular(path, None)
            opened = os.fstat(handle.fileno())
            continue
        if now.st_size < handle.tell():
            handle.seek(0)
            continue
        time.sleep(poll)
    handle.close()


def run_logs_command(args: argparse.Namespace) -> int:
    home = chosen_home(args.home)
    try:
        path = choose_log(home, args.which)
        handle = durable.open_regular(path, None)
    except LogError as exc:
        reporter.print_error(str(exc))
        return 1
    except OSError as exc:
        reporter.print_error(f"cannot read {exc.filename or home}: {exc.strerror or exc}")
        return 1

    def write(data: bytes) -> None:
        reporter.print_text(data.decode("utf-8", errors="replace"))

    reporter.print_step(f"{path}" + (" (Ctrl-C ends)" if args.follow else ""))
    try:
        last = tail(handle, args.lines)
        write(last if not last or last.endswith(b"\n") or args.follow else last + b"\n")
        if args.follow:
            follow(path, handle, write)
        else:
            handle.close()
    except KeyboardInterrupt:
        # Ctrl-C is how a follow ends.
        handle.close()
        return 0
    return 0
