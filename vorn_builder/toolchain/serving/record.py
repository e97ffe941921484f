"""The record of a running server (``<home>/serve.json``) and the check that its process
is still this package's serve process for the home.

`status` and `stop` read it without loading the serving machinery.
"""

from __future__ import annotations

import contextlib
import json
import time
from collections.abc import Mapping, Sequence
from pathlib import Path

from ... import durable

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NamedTuple
else:
    from ...records import NamedTuple

STATE_NAME = "serve.json"
SUPERVISOR_MODULE = "vorn_builder.toolchain.serving.supervise"
# The module a serve process of an earlier release runs: `stop` and `status` know it too.
EARLIER_SUPERVISOR_MODULES = ("vorn_builder.toolchain.supervise",)
# What the earlier release ran (by path, in the engine's python); its records name it.
OLD_LAUNCHER = Path(__file__).with_name("serve_app.py")


class ServerRecord(NamedTuple):
    """A running server, as ``serve.json`` records it."""

    pid: int
    host: str
    port: int
    url: str
    model: str  # the default one: what a client that names none gets
    log_file: str
    started_at: str
    # Every model it serves, the default among them; the settings chosen for each.
    models: Sequence[str]
    settings: Mapping[str, Any]
    # The worker machines (HOST:PORT) its layers were spread over when it became ready.
    workers: Sequence[str] = ()
    # Only in a record of the earlier release: the launcher its process ran.
    launcher: str | None = None
    # Whether it serves the chat page at /; None in a record that does not say.
    page: bool | None = None
    # The serve process's private control socket (a model taken out of a router's list).
    control: str | None = None
    # Recorded as soon as it is started, so that `stop` ends a server still loading:
    # True until it is ready.
    starting: bool = False

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> ServerRecord:
        models = data.get("models")
        settings = data.get("settings")
        workers = data.get("workers")
        return cls(
            pid=int(data["pid"]),
            host=str(data["host"]),
            port=int(data["port"]),
            url=str(data["url"]),
            model=str(data["model"]),
            log_file=str(data["log_file"]),
            started_at=str(data.get("started_at", "")),
            models=[str(m) for m in models] if isinstance(models, list) else [str(data["model"])],
            settings=dict(settings) if isinstance(settings, dict) else {},
            workers=[str(w) for w in workers] if isinstance(workers, list) else [],
            launcher=None if data.get("launcher") is None else str(data["launcher"]),
            page=None if data.get("page") is None else bool(data["page"]),
            control=None if data.get("control") is None else str(data["control"]),
            starting=data.get("starting") is True,
        )

    def serves(self, name: str | None) -> bool:
        return name is None or name in self.models

    def model_for(self, name: str | None) -> str:
        """The model a client asks for: ``name`` when this server has it, else the default."""
        return name if name is not None and name in self.models else self.model


def state_file(home: Path) -> Path:
    return home / STATE_NAME


def read_record(home: Path) -> ServerRecord | None:
    try:
        return ServerRecord.from_json(json.loads(durable.read_regular(state_file(home), limit=1024 * 1024)))
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return None


def write_record(home: Path, record: ServerRecord) -> None:
    durable.write_json(state_file(home), {k: v for k, v in record._asdict().items() if v is not None})


def record_settings(home: Path, pid: int, settings: Mapping[str, Mapping[str, Any]]) -> None:
    """Put the settings that the serve process ``pid`` now runs its models with (a restart
    with another thread count changed them) into its record; a record of another
    process, or none, is left as it is."""
    record = read_record(home)
    if record is None or record.pid != pid:
        return
    changed = {name: dict(value) for name, value in settings.items() if name in record.models}
    write_record(home, record._replace(settings={**record.settings, **changed}))


def _process_args(pid: int, proc_root: Path) -> list[bytes] | None:
    """The command line of a live process ``pid``; None when it is gone or a zombie."""
    try:
        stat_text = (proc_root / str(pid) / "stat").read_text()
        cmdline = (proc_root / str(pid) / "cmdline").read_bytes()
    except OSError:
        return None
    if stat_text.rpartition(")")[2].split()[:1] == ["Z"]:
        return None  # ended, waiting to be reaped
    return cmdline.rstrip(b"\0").split(b"\0")


def _value_after(args: list[bytes], option: bytes) -> bytes | None:
    try:
        return args[args.index(option) + 1]
    except (ValueError, IndexError):
        return None


def is_our_server(record: ServerRecord, home: Path, proc_root: Path = Path("/proc")) -> bool:
    """Whether ``record.pid`` is still this package's serve process for ``home``.

    Its own command line must run the serve module with ``--home`` this home (a
    record of the earlier release: this package's old launcher on the recorded port);
    nothing read from the record names what to trust, so a pid that the system has
    since given to another program, or an edited record, is never signalled.
    """
    args = _process_args(record.pid, proc_root)
    if args is None:
        return False
    if record.launcher is not None:
        return str(OLD_LAUNCHER).encode() in args and _value_after(args, b"--port") == str(record.port).encode()
    return _serves_home(args, home)


def _serves_home(args: list[bytes], home: Path) -> bool:
    modules = {name.encode() for name in (SUPERVISOR_MODULE, *EARLIER_SUPERVISOR_MODULES)}
    module_given = any(a == b"-m" and b in modules for a, b in zip(args, args[1:]))
    return module_given and _value_after(args, b"--home") == str(home).encode()


def is_serve_process(pid: int, home: Path, proc_root: Path = Path("/proc")) -> bool:
    """Whether ``pid`` runs this package's serve process for ``home`` now."""
    args = _process_args(pid, proc_root)
    return args is not None and _serves_home(args, home)


def running_server(home: Path) -> ServerRecord | None:
    """The home's recorded server when it still runs; a stale record is removed."""
    record = read_record(home)
    if record is None:
        return None
    if is_our_server(record, home):
        return record
    forget_record(home, record.pid)
    return None


def forget_record(home: Path, pid: int) -> None:
    current = read_record(home)
    if current is None or current.pid == pid:
        with contextlib.suppress(FileNotFoundError):
            state_file(home).unlink()


def wait_for_exit(pid: int, timeout: float, proc_root: Path = Path("/proc")) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            text = (proc_root / str(pid) / "stat").read_text()
        except OSError:
            return True
        if text.rpartition(")")[2].split()[:1] == ["Z"]:
            return True
        time.sleep(0.05)
    return False


class UnserveError(Exception):
    """The running server could not stop serving a model; the text says why."""


def unserve(home: Path, name: str, default: str | None, timeout: float = 90.0) -> ServerRecord | None:
    """Have the home's running server stop serving ``name`` before its file goes: a
    router takes it out of its list (``default`` first), and ``serve.json`` then lists
    what it serves; the record as it now is, or None when no server serves ``name``.
    UnserveError for a server of that one model, which must be stopped instead."""
    record = running_server(home)
    if record is None or name not in record.models:
        return None
    if len(record.models) == 1 or record.control is None:
        raise UnserveError(f"{name} is what the server at {record.url} (pid {record.pid}) serves")
    import socket

    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(record.control)
            sock.sendall((json.dumps({"unserve": name, "default": default}) + "\n").encode())
            answer = json.loads(sock.makefile("rb").readline(64 * 1024) or b"{}")
    except (OSError, ValueError) as exc:
        raise UnserveError(f"the server at {record.url} (pid {record.pid}) did not answer: {exc}") from None
    if not answer.get("ok"):
        raise UnserveError(f"the server at {record.url} (pid {record.pid}) kept {name}: {answer.get('error')}")
    models = [str(m) for m in answer.get("models", [])]
    kept = record._replace(models=models, model=models[0],
                           settings={k: v for k, v in record.settings.items() if k in models})
    write_record(home, kept)
    return kept
