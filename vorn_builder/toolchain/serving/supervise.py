"""The serve process: binds the public socket, runs llama-server behind the front, watches it.

    python -m vorn_builder.toolchain.serving.supervise --home HOME --host H --port P  < settings.json

The settings (the models, the plan of each, the limits) come as one JSON document on
stdin, the API key in the environment variable VORN_API_KEY (taken out at once), never
on the command line. Once ready, one JSON line on stdout says so (``{"ready": ...}``);
a failure before that is one line ``{"error": ...}`` and the exit status below.

llama-server listens on a Unix socket in a private folder that only this process
reaches; the front checks keys and hosts and relays to it. A server that crashes, whose
task queue stops answering a probe or whose work stands still, or that loses a worker,
is restarted, a bounded number of times in
a window, with a line in the log each time; the front answers 503 meanwhile. Unless the
threads were set, a machine whose load changed for a while (the cores idle while the
engine is, its decode steps against the first ones) gets, between requests, a server
with a thread count that fits it again, with a line in the log; requests wait meanwhile.

Exit status: 0 after a clean stop, 1 another failure, 3 no llama-server binary, 4 the
model did not load, 5 the address cannot be bound, 6 given up after restarts.
"""

from __future__ import annotations

import sys

if __name__ == "__main__":
    # The serve process speaks no TLS (clients over plain HTTP, the engine over a Unix
    # socket): asyncio and http.client then leave OpenSSL unloaded, 4 MB resident less.
    sys.modules["ssl"] = None  # type: ignore[assignment]

import argparse
import asyncio
import base64
import collections
import contextlib
import errno
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from ... import durable
from ..engine import installed as installed_engine
from . import engine_process, llama_server, worker
from . import record as serve_record
from .handover import (
    API_KEY_VARIABLE,
    EXIT_ADDRESS_FAILED,
    EXIT_FAILED,
    EXIT_GAVE_UP,
    EXIT_MODEL_FAILED,
    EXIT_NO_SERVER,
    LOG_NAME,
    STOP_GRACE,
    ServeSettings,
    scrub_own_memory,
)
from .address import bind_socket, is_loopback
from .front import Front, FrontSettings
from .engine_process import ServerExited, ServerSpec

# In the private folder: the router's model list, and the socket by which `rm` has the
# serve process take a model out of it.
PRESET_NAME = "models.ini"
CONTROL_NAME = "control.sock"
UNSERVE_TIMEOUT = 60.0
LOG_MAX_BYTES = 8 * 1024 * 1024
LOG_KEEP = 3
WATCH_POLL = 0.1
# How long a server that answered no probe may take to end before it counts as hung.
EXIT_GRACE = 1.0
# How often the server's connections to its workers are looked at.
WORKER_POLL = 0.5
# How often the cores are looked at while the engine idles, to see whether its threads
# still fit the machine; a new count is taken after this many checks in a row want it.
THREAD_CHECK = 15.0
THREAD_STRIKES = 3
# The decode speeds kept of the latest answers.
DECODE_KEPT = 16
# The bound of a request that carries an image, with a vision model served: a photo of
# 10 MB (the engine's own bound for an image it fetches) is 13.4 MB as base64, and a
# conversation holding two of them still fits.
MEDIA_BODY = 32 * 1024 * 1024
# What llama-server writes when the model file does not load.
MODEL_FAILURE_MARKS = (b"failed to load model", b"exiting due to model loading error")
# What it writes when it aborts because a worker went away.
WORKER_FAILURE_MARK = b"Remote RPC server crashed"
# Each serve process notes here (``serve-PID.json``) its private folder and its
# llama-server, so that the next one ends what a serve process killed outright left.
RUN_DIR = "run"
PRIVATE_PREFIX = "vorn-serve-"
LEFTOVER_GRACE = 3.0


# --- the log ---------------------------------------------------------------------------


class RotatingLog:
    """``server.log`` with a bounded size: when full it becomes ``server.log.1`` (and so
    on, ``keep`` of them), so that a server that runs for months keeps a few megabytes.

    A write never fails: a line that cannot be written (a full disk) is dropped and
    counted, the file is opened again at the next line, and the first line written
    after says how many were lost. The engine's output is copied through it, and a
    copy that stopped would leave the engine blocked on its pipe."""

    def __init__(self, path: Path, max_bytes: int = LOG_MAX_BYTES, keep: int = LOG_KEEP) -> None:
        self.path = path
        self.max_bytes = max_bytes
        self.keep = keep
        self.dropped = 0
        self._why = ""
        self._lock = threading.Lock()
        self._fd: int | None = None
        with contextlib.suppress(OSError):
            self._fd = self._open()

    def _open(self) -> int:
        # Private, as the runner of the other programs keeps its logs.
        return os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)

    def write(self, data: bytes) -> None:
        with self._lock:
            try:
                if self.dropped:
                    self._put(_stamped(f"{self.dropped} lines of this log were lost: it could not be written"
                                       f" ({self._why})"))
                    self.dropped = 0
                self._put(data)
            except OSError as exc:
                self.dropped += 1
                self._why = exc.strerror or str(exc)
                self._close()

    def line(self, text: str) -> None:
        self.write(_stamped(text))

    def _put(self, data: bytes) -> None:
        if self._fd is None:
            self._fd = self._open()
        size = os.fstat(self._fd).st_size
        if size + len(data) > self.max_bytes and size > 0:
            self._rotate()
        view = memoryview(data)
        while view:
            assert self._fd is not None
            view = view[os.write(self._fd, view):]

    def _rotate(self) -> None:
        self._close()
        for number in range(self.keep - 1, 0, -1):
            older = self.path.with_name(f"{self.path.name}.{number}")
            if older.exists():
                os.replace(older, self.path.with_name(f"{self.path.name}.{number + 1}"))
        os.replace(self.path, self.path.with_name(f"{self.path.name}.1"))
        self._fd = self._open()

    def _close(self) -> None:
        if self._fd is not None:
            with contextlib.suppress(OSError):
                os.close(self._fd)
            self._fd = None

    def close(self) -> None:
        with self._lock:
            self._close()


def _stamped(text: str) -> bytes:
    stamp = datetime.now(timezone.utc).isoformat(timespec="seconds")
    return f"--- {stamp} vorn-serve: {text}\n".encode()


# --- the child -------------------------------------------------------------------------


class ServeFailure(Exception):
    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


@dataclass
class Child:
    """The running llama-server and the thread copying its output to the log."""

    process: subprocess.Popen[bytes]
    copier: threading.Thread
    output_tail: list[bytes] = field(default_factory=list)
    # The lines that say where the model's layers went.
    placement: list[bytes] = field(default_factory=list)
    # The workers it was started with, ``HOST:PORT`` each.
    workers: list[str] = field(default_factory=list)
    # Milliseconds per token of the decode of the latest answers, and the fastest yet.
    decode_ms: collections.deque[float] = field(default_factory=lambda: collections.deque(maxlen=DECODE_KEPT))
    best_decode_ms: float | None = None

    def model_failed(self) -> bool:
        return any(mark in line for line in self.output_tail for mark in MODEL_FAILURE_MARKS)

    def lost_a_worker(self) -> bool:
        return any(WORKER_FAILURE_MARK in line for line in self.output_tail)

    def placement_text(self) -> str | None:
        return llama_server.placement_text(self.placement)

    def note_decode(self, ms_per_token: float) -> None:
        self.decode_ms.append(ms_per_token)
        if self.best_decode_ms is None or ms_per_token < self.best_decode_ms:
            self.best_decode_ms = ms_per_token

    def decode_rate(self) -> float | None:
        """Tokens per second of one slot over the latest answers (the median's)."""
        if not self.decode_ms:
            return None
        recent = sorted(self.decode_ms)
        return 1000.0 / max(recent[len(recent) // 2], 1e-3)

    def slowdown(self) -> float | None:
        """How much slower the latest answer's decode ran than the fastest one's."""
        if not self.decode_ms or not self.best_decode_ms:
            return None
        return self.decode_ms[-1] / self.best_decode_ms


def start_child(spec: ServerSpec, home: Path, log: RotatingLog) -> Child:
    try:
        process = engine_process.start_server(spec, home)
    except OSError as exc:
        raise ServeFailure(f"cannot start {spec.argv[0]}: {exc.strerror}", EXIT_NO_SERVER) from None
    tail: list[bytes] = []
    placement: list[bytes] = []
    child: Child | None = None

    def keep(line: bytes) -> None:
        log.write(line)
        tail.append(line)
        del tail[:-50]
        if llama_server.is_placement_line(line):
            placement.append(line)
            del placement[:-64]
        decode = llama_server.decode_timing(line)
        if decode is not None and child is not None:
            child.note_decode(decode)

    note_engine(home, spec.socket_path.parent, process.pid)
    assert process.stdout is not None
    copier = threading.Thread(target=engine_process.copy_output, args=(process.stdout, keep), daemon=True)
    child = Child(process, copier, tail, placement, list(spec.workers))
    copier.start()
    return child


def end_child(child: Child, grace: float = STOP_GRACE, hung: bool = False) -> int:
    """Stop the server (and a router's model servers, in its process group)."""
    process = child.process
    if process.poll() is None and not hung:
        with contextlib.suppress(ProcessLookupError):
            process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    # A router's model servers share its group; a hung server is not asked twice.
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(process.pid, signal.SIGKILL)
    status = process.wait()
    child.copier.join(5)
    return int(status)


def ready_child(spec: ServerSpec, home: Path, log: RotatingLog, timeout: float) -> Child:
    """A started server that answered its warm-up; ServeFailure when it does not get there."""
    child = start_child(spec, home, log)
    try:
        engine_process.wait_ready(spec, child.process, timeout)
        return child
    except ServerExited as exc:
        end_child(child, hung=True)
        if child.model_failed():
            raise ServeFailure(f"the model {spec.warm_model} did not load", EXIT_MODEL_FAILED) from None
        raise ServeFailure(f"llama-server ended with status {exc.status} before it was ready", EXIT_FAILED) from None
    except (TimeoutError, OSError) as exc:
        end_child(child, hung=True)
        raise ServeFailure(f"llama-server was not ready: {exc}", EXIT_FAILED) from None
    except BaseException:
        end_child(child, hung=True)  # stopped while it was starting
        raise


def make_spec(
    settings: ServeSettings, home: Path, private: Path, environ: Mapping[str, str], workers: Sequence[str] = (),
    key: str | None = None,
) -> ServerSpec:
    """How to start the engine's server; ``key`` is the private one that it, and in a
    router each model's server, then requires of every request."""
    socket_path = private / "llama.sock"
    cache = private / "cache"
    cache.mkdir(mode=0o700, exist_ok=True)
    binary = installed_engine.server_binary(home)
    default = settings.models[0]
    env = llama_server.server_env(environ, cache, key)
    if settings.router:
        preset = private / PRESET_NAME
        preset.write_text(llama_server.router_preset(settings.models), encoding="utf-8")
        argv = llama_server.router_argv(binary, socket_path, preset, default.plan, settings.models_max)
    else:
        argv = llama_server.server_argv(binary, socket_path, default, workers)
    if settings.verbose:
        argv += llama_server.VERBOSE_ARGV
    names = [m.name for m in settings.models]
    return ServerSpec(argv, env, socket_path, default.name, settings.router, names, list(workers), api_key=key,
                      warm_kind=default.kind)


def retuned(settings: ServeSettings, choice: llama_server.ThreadChoice) -> ServeSettings:
    """``settings`` with ``choice``'s threads, shared as at the start."""
    models = [llama_server.with_threads(m, choice.threads, choice.reason) for m in settings.models]
    loaded = settings.models_max if settings.router else 1
    return replace(settings, models=llama_server.share_threads(models, loaded))


def answering_workers(settings: ServeSettings, log: RotatingLog) -> tuple[list[str], list[tuple[str, str]]]:
    """The given workers that answer the hello now, and why each other one is left out.

    Asked only while no server of ours holds them: one that is held never answers."""
    if not settings.workers:
        return [], []
    answering, lost = worker.probe_workers([worker.parse_address(w) for w in settings.workers], settings.worker_timeout)
    left_out = [(str(address), reason) for address, reason in lost]
    for address, reason in left_out:
        log.line(f"worker {address} left out: {reason}")
    return [str(info.address) for info in answering], left_out


def workers_text(workers: Sequence[str]) -> str:
    return f"with workers {', '.join(workers)}" if workers else "on this machine alone"


# --- what a serve process killed outright leaves --------------------------------------


def engine_note(home: Path, pid: int | None = None) -> Path:
    return home / RUN_DIR / f"serve-{os.getpid() if pid is None else pid}.json"


def note_engine(home: Path, private: Path, server_pid: int) -> None:
    """Notes this process's private folder and llama-server for a later serve process."""
    note = {"pid": os.getpid(), "private": str(private), "server_pid": server_pid}
    with contextlib.suppress(OSError):
        (home / RUN_DIR).mkdir(mode=0o700, exist_ok=True)
        durable.write_json(engine_note(home), note)


def _group_of(pid: int, proc_root: Path) -> int | None:
    try:
        return int((proc_root / str(pid) / "stat").read_text().rpartition(")")[2].split()[2])
    except (OSError, ValueError, IndexError):
        return None


def leftover_processes(note: Mapping[str, Any], binary: Path, proc_root: Path = Path("/proc")) -> list[int]:
    """The processes of a noted llama-server's group (a router's model servers among
    them) that are still this home's engine: their command line names the noted
    private folder, or they run the home's llama-server."""
    group = int(note["server_pid"])
    private = str(note["private"]).encode()
    real_binary = os.path.realpath(binary)
    found = []
    for entry in proc_root.iterdir():
        if not entry.name.isdigit() or _group_of(int(entry.name), proc_root) != group:
            continue
        try:
            args = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        exe = ""
        with contextlib.suppress(OSError):
            exe = os.readlink(entry / "exe")
        if private in args or exe == real_binary:
            found.append(int(entry.name))
    return found


def _private_folder(text: str) -> Path | None:
    """The noted private folder, when it is one this user's serve process made."""
    path = Path(text)
    if not path.is_absolute() or not path.name.startswith(PRIVATE_PREFIX):
        return None
    try:
        info = path.lstat()
    except OSError:
        return None
    return path if stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid() else None


def end_leftovers(home: Path, binary: Path, log: RotatingLog) -> None:
    """Ends the llama-servers and removes the private folders of this home's serve
    processes that are gone (killed outright, they could not)."""
    try:
        notes = sorted((home / RUN_DIR).glob("serve-*.json"))
    except OSError:
        return
    for path in notes:
        try:
            note = json.loads(durable.read_regular(path, 64 * 1024))
            pid = int(note["pid"])
        except (OSError, ValueError, KeyError, TypeError):
            path.unlink(missing_ok=True)
            continue
        if pid == os.getpid() or serve_record.is_serve_process(pid, home):
            continue
        try:
            left = leftover_processes(note, binary)
        except (OSError, ValueError, KeyError, TypeError):
            left = []
        if left:
            log.line(f"ending the llama-server of serve process {pid}, which did not end it: pid {', '.join(map(str, left))}")
            for signum in (signal.SIGTERM, signal.SIGKILL):
                for leftover in left:
                    with contextlib.suppress(ProcessLookupError, PermissionError):
                        os.kill(leftover, signum)
                deadline = time.monotonic() + LEFTOVER_GRACE
                while left and time.monotonic() < deadline:
                    left = [p for p in left if not serve_record.wait_for_exit(p, 0.05)]
                if not left:
                    break
        private = _private_folder(str(note.get("private", "")))
        if private is not None:
            shutil.rmtree(private, ignore_errors=True)
        path.unlink(missing_ok=True)


# --- watching ---------------------------------------------------------------------------


class Supervisor:
    def __init__(
        self, spec: ServerSpec, settings: ServeSettings, home: Path, log: RotatingLog, child: Child, private: Path,
        choose_threads: Callable[[], llama_server.ThreadChoice] = llama_server.choose_threads,
    ) -> None:
        self.spec = spec
        self.settings = settings
        self.home = home
        self.log = log
        self.child = child
        self.private = private
        self.failures: list[float] = []
        self.stopping = asyncio.Event()
        self.exit_status = 0
        self.watched = worker.resolve_for_watching(worker.parse_address(w) for w in child.workers)
        self.choose_threads = choose_threads
        self.thread_watch = llama_server.ThreadWatch(self.total_threads(), THREAD_STRIKES)

    def unserve(self, name: str, default: str | None) -> dict[str, Any]:
        """Take ``name`` out of a router's list, so that its file can go: the router unloads
        it and reads the rewritten preset again; ``default`` (or the next model) comes first.
        What the control socket answers."""
        names = [m.name for m in self.settings.models]
        if not self.settings.router:
            return {"error": f"this server serves {names[0]} alone"}
        if name not in names:
            return {"ok": True, "models": names}
        kept = [m for m in self.settings.models if m.name != name]
        kept.sort(key=lambda m: m.name != default)
        if not kept:
            return {"error": f"{name} is the only model this server serves"}
        socket_path, key = self.spec.socket_path, self.spec.api_key
        try:
            # A model that is not loaded answers 400: there is nothing to unload.
            engine_process.request(socket_path, "POST", "/models/unload", {"model": name}, timeout=UNSERVE_TIMEOUT, key=key)
            (self.private / PRESET_NAME).write_text(llama_server.router_preset(kept), encoding="utf-8")
            status, body = engine_process.request(socket_path, "GET", "/models?reload=1", timeout=UNSERVE_TIMEOUT, key=key)
        except OSError as exc:
            return {"error": f"the engine's server did not take the new list: {exc}"}
        if status != 200:
            return {"error": f"the engine's server did not take the new list: {status} {body[:200].decode('utf-8', 'replace')}"}
        # A restart from here on starts with the new list.
        self.settings = replace(self.settings, models=kept, models_max=min(self.settings.models_max, len(kept)))
        self.spec = replace(self.spec, models=[m.name for m in kept], warm_model=kept[0].name)
        self.log.line(f"{name} taken out of the list of models; serving {', '.join(m.name for m in kept)}")
        return {"ok": True, "models": [m.name for m in kept]}

    async def control(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        """One request on the control socket: a JSON line ``{"unserve": NAME, "default": ...}``."""
        try:
            line = await asyncio.wait_for(reader.readline(), UNSERVE_TIMEOUT)
            asked = json.loads(line)
            answer = await asyncio.to_thread(self.unserve, str(asked["unserve"]), asked.get("default"))
        except (ValueError, KeyError, TypeError, asyncio.TimeoutError) as exc:
            answer = {"error": f"not a request of the control socket: {exc!r}"}
        with contextlib.suppress(OSError):
            writer.write((json.dumps(answer) + "\n").encode())
            await writer.drain()
            writer.close()

    def total_threads(self) -> int:
        """The threads of the default model, before a router shares them out."""
        plan = self.settings.models[0].plan
        return plan.threads * (max(1, self.settings.models_max) if self.settings.router else 1)

    async def watch(self, front: Any) -> None:
        """Restart the server when it ends, stops answering or loses a worker, until stopped or given up."""
        next_probe = time.monotonic() + self.settings.probe_interval
        next_worker_check = time.monotonic() + WORKER_POLL
        # The slots' work of each model's server as last seen, and when it last moved on.
        last_progress: dict[str | None, tuple[Any, ...] | None] = {}
        moved_at: dict[str | None, float] = {}
        next_thread_check = time.monotonic() + THREAD_CHECK
        while not self.stopping.is_set():
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(self.stopping.wait(), WATCH_POLL)
            if self.stopping.is_set():
                return
            front.decode_rate = self.child.decode_rate() or front.decode_rate
            if self.settings.retune_threads and time.monotonic() >= next_thread_check:
                await self.check_threads(front)
                next_thread_check = time.monotonic() + THREAD_CHECK
            status = self.child.process.poll()
            reason = None
            hung = False
            if status is not None:
                reason = self.ended_reason(status)
            elif self.watched and time.monotonic() >= next_worker_check:
                next_worker_check = time.monotonic() + WORKER_POLL
                lost = worker.closed_workers(self.child.process.pid, self.watched)
                if lost:
                    reason = f"worker {', '.join(map(str, lost))} was lost (it closed its connection)"
            if reason is None and status is None and time.monotonic() >= next_probe:
                progress = await self.probe()
                now = time.monotonic()
                next_probe = now + self.settings.probe_interval
                for model, seen in progress.items():
                    if seen != last_progress.get(model) or not seen:
                        last_progress[model], moved_at[model] = seen, now
                if None in progress.values():
                    # A server that is ending answers no probe: its end, and why, is what to tell.
                    with contextlib.suppress(subprocess.TimeoutExpired):
                        await asyncio.to_thread(self.child.process.wait, EXIT_GRACE)
                ended = self.child.process.poll()
                if ended is not None:
                    reason = self.ended_reason(ended)
                else:
                    for model, seen in progress.items():
                        # A router's model servers are watched each as a lone server is.
                        who = "llama-server" if model is None else f"the server of model {model}"
                        if seen is None:
                            reason = f"{who} did not answer a probe within {self.settings.probe_timeout:g} s"
                        elif now - moved_at[model] >= self.settings.probe_timeout:
                            work = "llama-server's work" if model is None else f"the work of the server of model {model}"
                            reason = f"{work} made no progress for {self.settings.probe_timeout:g} s"
                        if reason is not None:
                            break
                    if reason is not None and self.child.workers:
                        reason += " (a frozen worker, or the engine itself)"
                    hung = reason is not None
            if reason is not None:
                front.ready = False
                if await self.restart(reason, hung):
                    front.ready = True
                    next_probe = time.monotonic() + self.settings.probe_interval
                    last_progress, moved_at = {}, {}
                else:
                    self.stopping.set()

    async def check_threads(self, front: Any) -> None:
        """While the engine idles, whether its threads still fit the machine; a server with
        a count that does, once they have not for a while."""
        if front.busy or self.child.process.poll() is not None:
            return
        choice = await asyncio.to_thread(self.choose_threads)
        # A request that came meanwhile made the cores busy itself: the count tells nothing.
        if front.busy or self.stopping.is_set():
            return
        slowdown = self.child.slowdown()
        wanted = self.thread_watch.observe(choice, slowdown)
        if wanted is None:
            return
        front.hold()
        try:
            before = self.settings.models[0].plan.threads
            self.settings = retuned(self.settings, wanted)
            after = self.settings.models[0].plan.threads
            told = f"; decode {slowdown:.1f}x slower than its fastest" if slowdown and slowdown >= 1.5 else ""
            self.log.line(f"the machine's load changed ({wanted.reason}{told}); restarting llama-server"
                          f" with {after} threads in place of {before}")
            await asyncio.to_thread(end_child, self.child, self.settings.stop_grace)
            workers, _ = await asyncio.to_thread(answering_workers, self.settings, self.log)
            self.spec = make_spec(self.settings, self.home, self.private, self.spec.env, workers,
                                  self.spec.api_key)
            try:
                self.child = await asyncio.to_thread(
                    ready_child, self.spec, self.home, self.log, self.settings.ready_timeout
                )
            except ServeFailure as exc:
                front.ready = False
                if not await self.restart(str(exc), False):
                    self.stopping.set()
                    return
                front.ready = True
            self.watched = worker.resolve_for_watching(worker.parse_address(w) for w in workers)
            self.log.line(f"llama-server ready again with {after} threads (pid {self.child.process.pid})")
            # `status` reads the settings in force from the record.
            serve_record.record_settings(self.home, os.getpid(),
                                         {m.name: m.plan.settings() for m in self.settings.models})
        finally:
            front.resume()

    async def probe(self) -> dict[str | None, tuple[Any, ...] | None]:
        """The slots' work of the server, or in a router of each model's server (a model
        not loaded has none), asked of all at once; None for one that did not answer."""
        models: list[str | None] = list(self.spec.models) if self.spec.router else [None]
        answers = await asyncio.gather(*(
            asyncio.to_thread(engine_process.slots_progress, self.spec.socket_path, model,
                              self.settings.probe_timeout, self.spec.api_key)
            for model in models
        ))
        return dict(zip(models, answers))

    def ended_reason(self, status: int) -> str:
        reason = f"llama-server ended with status {status}"
        if self.child.lost_a_worker():
            reason += " because a worker stopped answering (Remote RPC server crashed)"
        return reason

    async def restart(self, reason: str, hung: bool) -> bool:
        """A new server in place of the lost one, with the workers that answer now; False
        once the restarts are used up."""
        await asyncio.to_thread(end_child, self.child, self.settings.stop_grace, hung)
        while True:
            now = time.monotonic()
            self.failures = [t for t in self.failures if now - t < self.settings.restart_window]
            if len(self.failures) >= self.settings.restarts:
                self.log.line(
                    f"giving up: llama-server failed {len(self.failures) + 1} times within"
                    f" {self.settings.restart_window:g} s (last: {reason})"
                )
                self.exit_status = EXIT_GAVE_UP
                return False
            self.failures.append(now)
            self.log.line(
                f"{reason}; restarting it ({len(self.failures)} of {self.settings.restarts}"
                f" within {self.settings.restart_window:g} s)"
            )
            # Asked only now that the old server is gone: a worker it held would not answer.
            workers, _ = await asyncio.to_thread(answering_workers, self.settings, self.log)
            try:
                self.spec = make_spec(self.settings, self.home, self.private, self.spec.env, workers,
                                      self.spec.api_key)
                self.child = await asyncio.to_thread(
                    ready_child, self.spec, self.home, self.log, self.settings.ready_timeout
                )
            except ServeFailure as exc:
                reason = str(exc)
                continue
            except OSError as exc:
                reason = f"the server's settings could not be written: {exc.strerror or exc}"
                continue
            self.watched = worker.resolve_for_watching(worker.parse_address(w) for w in workers)
            where = f" {workers_text(workers)}" if self.settings.workers else ""
            self.log.line(f"llama-server ready again (pid {self.child.process.pid}){where}")
            placement = self.child.placement_text()
            if placement and workers:
                self.log.line(f"layers: {placement}")
            return True


async def run_front(
    supervisor: Supervisor, sock: socket.socket, api_key: str | None, host: str, static_dir: Path | None,
    control: socket.socket | None = None,
) -> None:
    front = Front(
        FrontSettings(
            upstream=str(supervisor.spec.socket_path),
            api_key=api_key,
            upstream_key=supervisor.spec.api_key,
            loopback_only=is_loopback(host),
            static_dir=static_dir,
            slots=llama_server.UPSTREAM_PER_SLOT * supervisor.settings.slots,
            engine_slots=supervisor.settings.slots,
            queue_timeout=supervisor.settings.queue_timeout,
            queue_max=supervisor.settings.queue_max,
            kinds=tuple((m.name, m.kind) for m in supervisor.settings.models),
            max_media_body=MEDIA_BODY if any(m.projector is not None for m in supervisor.settings.models) else None,
        )
    )
    front.ready = True
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, supervisor.stopping.set)
    serving = asyncio.create_task(front.serve(sock))
    watching = asyncio.create_task(supervisor.watch(front))
    controlling = None if control is None else await asyncio.start_unix_server(supervisor.control, sock=control)
    stopped = asyncio.create_task(supervisor.stopping.wait())
    try:
        done, _ = await asyncio.wait({serving, watching, stopped}, return_when=asyncio.FIRST_COMPLETED)
        # A front that answers while nothing watches the engine would say 503 for ever.
        for task, what in ((serving, "the front"), (watching, "the watch over llama-server")):
            if task in done and not task.cancelled() and task.exception() is not None:
                failed(supervisor.log, f"{what} failed, so the server ends: {task.exception()!r}")
                supervisor.exit_status = EXIT_FAILED
    finally:
        supervisor.stopping.set()
        if controlling is not None:
            controlling.close()
        await front.close()
        for task in (serving, watching, stopped):
            task.cancel()
        await asyncio.gather(serving, watching, stopped, return_exceptions=True)


def failed(log: RotatingLog, text: str) -> None:
    """A line for the log and for the serve process's own error output (which the log
    may not take)."""
    log.line(text)
    with contextlib.suppress(OSError):
        os.write(sys.stderr.fileno(), f"vorn-serve: {text}\n".encode())


# --- the process ------------------------------------------------------------------------


def report(data: Mapping[str, Any]) -> None:
    """The one status line for ``serve``, on stdout."""
    with contextlib.suppress(OSError):
        os.write(sys.stdout.fileno(), (json.dumps(data) + "\n").encode())


def close_status() -> None:
    # The line is given: later output must not block on, or fail at, a reader that left.
    with contextlib.suppress(OSError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def _exit_cleanly(signum: int, frame: object) -> None:
    raise SystemExit(0)


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m vorn_builder.toolchain.serving.supervise")
    parser.add_argument("--home", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    # The socket `serve` bound for it (so that no other program takes a port chosen
    # free in between); without it the port is bound here.
    parser.add_argument("--listen-fd", type=int)
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    # A stop while it starts (`stop` finds it in the home's record at once) is an exit
    # that still removes what it made.
    signal.signal(signal.SIGTERM, _exit_cleanly)
    args = parse_args(argv)
    api_key = os.environ.pop(API_KEY_VARIABLE, None) or None
    if api_key is not None:
        scrub_own_memory("env", api_key)
    home = Path(args.home)
    try:
        settings = ServeSettings.from_json(json.loads(sys.stdin.read()))
    except (ValueError, KeyError, TypeError) as exc:
        report({"error": f"the serve process got no usable settings: {exc}"})
        return EXIT_FAILED
    try:
        if args.listen_fd is not None:
            sock = socket.socket(fileno=args.listen_fd)
        else:
            sock = bind_socket(args.host, args.port)
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            message = f"port {args.port} on {args.host} is in use: choose another with --port"
        else:
            message = f"cannot listen on {args.host}:{args.port}: {exc.strerror}"
        report({"error": message})
        return EXIT_ADDRESS_FAILED
    binary = installed_engine.server_binary(home)
    if not os.access(binary, os.X_OK):
        report({"error": f"the engine's llama-server is not installed ({binary} is missing):"
                            " run `vorn-builder autoset --engine --backend`"})
        return EXIT_NO_SERVER
    log_dir = home / "logs"
    log_dir.mkdir(parents=True, exist_ok=True)
    log = RotatingLog(log_dir / LOG_NAME)
    end_leftovers(home, binary, log)
    private = Path(tempfile.mkdtemp(prefix=PRIVATE_PREFIX))
    try:
        return _serve(args, settings, home, log, private, sock, api_key)
    finally:
        shutil.rmtree(private, ignore_errors=True)
        engine_note(home).unlink(missing_ok=True)
        log.close()


def _serve(
    args: argparse.Namespace,
    settings: ServeSettings,
    home: Path,
    log: RotatingLog,
    private: Path,
    sock: socket.socket,
    api_key: str | None,
) -> int:
    # Outside the loop (which handles it itself) a stop is an exit that still ends the child.
    signal.signal(signal.SIGTERM, _exit_cleanly)
    try:
        workers, left_out = answering_workers(settings, log)
        # Made anew at each start, known to this process and the engine's servers alone.
        # As secrets.token_urlsafe(32), without the digests' library that secrets loads.
        key = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
        spec = make_spec(settings, home, private, os.environ, workers, key)
        log.line(f"starting {' '.join(spec.argv)}")
        child = ready_child(spec, home, log, settings.ready_timeout)
    except ServeFailure as exc:
        log.line(str(exc))
        report({"error": str(exc), "status": exc.status})
        return exc.status
    except (KeyboardInterrupt, SystemExit):
        log.line("stopped before it was ready")
        return 0
    supervisor = Supervisor(spec, settings, home, log, child, private)
    try:
        sock.listen(128)
        sock.setblocking(False)
        log.line(f"ready on {args.host}:{sock.getsockname()[1]} (llama-server pid {child.process.pid})")
        ready: dict[str, Any] = {"ready": True, "pid": os.getpid(), "server_pid": child.process.pid}
        control = None
        if settings.router:
            # Listening before the ready line: `rm` may use it as soon as the record says so.
            control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            control.bind(str(private / CONTROL_NAME))
            control.listen(4)
            control.setblocking(False)
            ready["control"] = str(private / CONTROL_NAME)
        if settings.workers:
            placement = child.placement_text()
            log.line(f"{workers_text(workers)}; layers: {placement or 'not said'}")
            ready.update(workers=workers, left_out=left_out, placement=placement)
        report(ready)
        close_status()
        static_dir = None
        if settings.gui:
            from . import webpage

            static_dir = webpage.static_dir()
        asyncio.run(run_front(supervisor, sock, api_key, args.host, static_dir, control))
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        end_child(supervisor.child, settings.stop_grace)
        log.line("stopped" if supervisor.exit_status == 0 else f"ended with status {supervisor.exit_status}")
    return supervisor.exit_status


if __name__ == "__main__":
    sys.exit(main())
