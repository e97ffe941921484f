"""The local OpenAI-compatible server: component "backend", `vorn-builder serve` and `stop`.

``serve`` wires things and waits: it picks the model(s) and the settings they run with
(``llama_server.plan_server``), starts the serve process (``supervise.py``: the public
socket, the engine's llama-server behind the package's front, the watching), waits for
its ready line, and records it in ``<home>/serve.json`` (pid, host, port, url, models,
log, settings) so that ``stop`` and ``chat`` find it. It binds 127.0.0.1 unless told
otherwise and refuses any other host without an API key.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, replace
from datetime import datetime, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

from ... import durable, reporter
from ...home import home_from, log_dir
from ...process import ToolchainError, wait_noticing_signals
from .. import runtime
from ..engine import installed as installed_engine
from . import handover, llama_server, worker
from .address import bind_socket, is_loopback
from .llama_server import Overrides, Resources, ServedModel
from .record import (
    SUPERVISOR_MODULE,
    ServerRecord,
    forget_record,
    is_our_server,
    running_server,
    wait_for_exit,
    write_record,
)

if TYPE_CHECKING:
    from ..models.record import GgufFacts, InstalledModel

DEFAULT_HOST = "127.0.0.1"
START_LOCK = "serve.lock"
API_KEY_FILE = Path("config") / "api_key"
API_KEY_VARIABLE = handover.API_KEY_VARIABLE
LOG_NAME = handover.LOG_NAME
# A large model takes minutes to load from a slow disk.
READY_TIMEOUT = 900.0
STOP_TIMEOUT = 10.0
PIP_TIMEOUT = 600.0
# How the serve process watches llama-server: a probe through its task queue this
# often, answered within this long, and this many restarts within a window.
PROBE_INTERVAL = 15.0
PROBE_TIMEOUT = 60.0
RESTARTS = 3
RESTART_WINDOW = 300.0
# With workers a frozen one must be found within seconds: its server then hangs with
# no timeout of its own, its slots' counts standing still.
WORKER_PROBE_INTERVAL = 1.0
WORKER_PROBE_TIMEOUT = 8.0
WORKER_HELLO_TIMEOUT = 2.0
# The packages the earlier release added to the engine environment for its Python server.
OLD_SERVER_PACKAGES = ("uvicorn", "fastapi", "pydantic-settings", "sse-starlette", "starlette-context", "PyYAML")
SUPERVISOR_ERRORS = {
    handover.EXIT_NO_SERVER: "the engine's llama-server is not installed in {home}: run `{install}`",
    handover.EXIT_MODEL_FAILED: "the model {model} did not load (see {log})",
    handover.EXIT_ADDRESS_FAILED: "port {port} on {host} is in use: choose another with --port",
    handover.EXIT_GAVE_UP: "llama-server kept failing and was given up (see {log})",
}


class ServeError(Exception):
    """A problem the user can fix, told in one line."""


@dataclass(frozen=True)
class ModelChoice:
    name: str
    path: Path
    # The record of an installed model; None for a GGUF file named on the command line.
    installed: InstalledModel | None = None


# -- the component -------------------------------------------------------------------


def install(home: Path, run_program: Callable[..., Any] | None = None) -> dict[str, Any]:
    """Check that the engine's llama-server is in place (installing the engine first when
    it is missing), and take out the earlier release's Python server packages."""
    binary = installed_engine.server_binary(home)
    if not binary.is_file():
        reporter.print_step("The server needs the engine's llama-server; installing the engine first...")
        from ..engine import build as engine

        engine.install(home)
        if not binary.is_file():
            raise ToolchainError(f"the engine's llama-server is missing from {binary} after installing the engine")
    if run_program is None:
        from ...process import run_program
    remove_old_server_packages(home, run_program)
    return {"server": "llama-server", "binary": str(binary)}


def _dist_name(name: str) -> str:
    return name.lower().replace("-", "_").replace(".", "_")


def old_server_packages(venv: Path) -> list[str]:
    """Which of the earlier release's server packages the engine environment holds."""
    found = {
        _dist_name(info.name.split("-")[0])
        for info in venv.glob("lib/python*/site-packages/*.dist-info")
    }
    return [name for name in OLD_SERVER_PACKAGES if _dist_name(name) in found]


def remove_old_server_packages(home: Path, run_program: Callable[..., Any]) -> None:
    venv = installed_engine.venv_dir(home)
    present = old_server_packages(venv)
    python = installed_engine.engine_python(home)
    if not present or not python.exists():
        return
    from ..engine import build as engine

    reporter.print_detail(f"backend: removing the earlier server's packages from {venv}: {', '.join(present)}")
    run_program(
        [str(python), "-m", "pip", "uninstall", "-y", *present],
        env=engine.program_env(os.environ),
        timeout=PIP_TIMEOUT,
        log_file=log_dir(home) / "backend-install.log",
    )


# -- choices before starting ---------------------------------------------------------


def stored_models(home: Path) -> list[InstalledModel]:
    from ..models import store

    return store.installed_models(home)


def default_model(home: Path) -> InstalledModel | None:
    """The home's default model; None when no model is installed."""
    from ..models import store

    return store.default_model(home)


def resolve_model(home: Path, name: str | None) -> ModelChoice:
    """The model to serve: NAME among the installed ones, a GGUF file's path, or the
    default, under the name the engine serves it by (see ``served``)."""
    from ..models.names import router_names

    if name is not None and name.endswith(".gguf") and Path(name).is_file():
        path = Path(name).resolve()
        return ModelChoice(router_names([path.stem])[path.stem], path)
    stored = stored_models(home)
    choices = [ModelChoice(m.name, path, m) for m in stored if (path := m.path(home)) is not None]
    if name is None:
        default = default_model(home)
        if default is None:
            raise ServeError(f"no model is installed in {home}: fetch one with `{reporter.command_for(home, 'pull')}`")
        default_path = default.path(home)
        if default_path is None:
            raise ServeError(
                f"the default model {default.name!r} lives in ollama and has no GGUF file for the engine:"
                " use ollama's own API, or name another model with --model"
            )
        choice = ModelChoice(default.name, default_path, default)
    else:
        named = [c for c in choices if c.name == name]
        if not named and name in (m.name for m in stored):
            raise ServeError(
                f"model {name!r} lives in ollama and has no GGUF file for the engine: use ollama's own API"
            )
        if not named:
            raise ServeError(unknown_model(home, name, [c.name for c in choices]))
        choice = named[0]
    _check_files(home, choice)
    return served(stored, [choice])[0]


def _check_files(home: Path, choice: ModelChoice) -> None:
    """Every file of the model is there: the one the engine loads, a split model's other
    parts, a vision model's projector."""
    paths = [choice.path] if choice.installed is None else choice.installed.file_paths(home)
    for path in paths:
        if path is None or not path.is_file():
            missing = path or choice.path
            raise ServeError(f"a file of model {choice.name!r} is missing: {missing}"
                             f" (`{reporter.command_for(home, 'rm', choice.name)}` forgets it)")


def served(stored: Sequence[InstalledModel], choices: Sequence[ModelChoice]) -> list[ModelChoice]:
    """``choices`` under the names the engine serves them by: a name of the naming rule as
    it is; one installed before it (an ollama tag, a file's stem) in the rule's form,
    distinct from every other, since the engine's router would rewrite it."""
    from ..models.names import served_names

    names = served_names(stored)
    return [replace(c, name=names.get(c.name, c.name)) if c.installed is not None else c for c in choices]


def served_name(home: Path, name: str | None) -> str | None:
    """The name the engine serves the installed model ``name`` by (itself for a name of
    the naming rule, or one this home does not hold)."""
    if name is None:
        return None
    from ..models.names import served_names

    return served_names(stored_models(home)).get(name, name)


def unknown_model(home: Path, name: str, installed: Sequence[str]) -> str:
    """Why ``name`` cannot be served, and the command that fetches it when the
    catalogue has it; else what is installed and what the catalogue offers."""
    from ..models.catalogue import find_model, load_catalogue

    known = ", ".join(installed) or "none"
    message = f"no model {name!r} is installed in {home} (installed: {known})"
    if "/" in name:
        return f"{message}; fetch it from the hub with `{reporter.command_for(home, 'pull', name)}`"
    try:
        find_model(name)
    except KeyError:
        offered = ", ".join(m.name for tier in load_catalogue() for m in tier.models)
        return f"{message}; {name!r} is not in the catalogue either, which offers: {offered}"
    return f"{message}; fetch it with `{reporter.command_for(home, 'pull', name)}`"


def resolve_models(home: Path, name: str | None) -> list[ModelChoice]:
    """The models to serve, the default first: every installed one with all its files
    when no model is named, else the one named."""
    first = resolve_model(home, name)
    if name is not None:
        return [first]
    stored = stored_models(home)
    others = [
        ModelChoice(m.name, path, m)
        for m in stored
        if (path := m.path(home)) is not None and first.installed is not None and m.name != first.installed.name
        and all(p is not None and p.is_file() for p in m.file_paths(home))
    ]
    return [first, *served(stored, others)]


def check_server_binary(home: Path) -> Path:
    binary = installed_engine.server_binary(home)
    if not os.access(binary, os.X_OK):
        install = reporter.command_for(home, "autoset", "--engine", "--backend")
        raise ServeError(f"the engine's llama-server is not installed in {home}: run `{install}`")
    return binary


def read_api_key(home: Path) -> str | None:
    """The key stored in ``<home>/config/api_key``: a private regular file (a FIFO in its
    place never stalls the command, a link or a file others may read is refused)."""
    path = home / API_KEY_FILE
    try:
        return durable.read_secret(path)
    except OSError as exc:
        raise ServeError(f"cannot use the API key file {path}: {exc.strerror or exc}") from None


def serve_api_key(home: Path, given: str | None, environ: Mapping[str, str]) -> str | None:
    """The key ``serve`` requires: --api-key (with a warning), else $VORN_API_KEY, else the stored one."""
    if given:
        reporter.print_warning(
            "--api-key puts the key on the command line, where other users of this machine can read it;"
            f" set {API_KEY_VARIABLE} or store it in <home>/{API_KEY_FILE} (mode 0600) instead"
        )
        handover.scrub_own_memory("args", given)
        return given
    return environ.get(API_KEY_VARIABLE) or read_api_key(home)


def check_host(host: str, api_key: str | None) -> None:
    if not is_loopback(host) and api_key is None:
        raise ServeError(
            f"refusing to listen on {host} without an API key: set {API_KEY_VARIABLE}"
            " or store one in <home>/config/api_key (mode 0600)"
        )


def bind_port(host: str, port: int) -> socket.socket:
    """A socket bound to ``port`` (a free one when 0) on ``host``, handed to the serve
    process as it is: no other program can take the port in between. ServeError if
    it is in use."""
    try:
        return bind_socket(host, port)
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            raise ServeError(f"port {port} on {host} is in use: choose another with --port") from None
        raise ServeError(f"cannot listen on {host}:{port}: {exc.strerror}") from None


def machine_resources(home: Path, load_reader: bool = False) -> Resources:
    """Memory and cores as the server would have them now. With ``load_reader``, the GGUF
    reader's library (a quarter of a second to import) loads meanwhile, for a plan that
    must read a model's header."""
    from ... import hardware

    loading = threading.Thread(target=_load_gguf_reader, daemon=True) if load_reader else None
    if loading is not None:
        loading.start()
    # An engine built without GPU offload gains nothing from the graphics probes.
    can_offload = bool(installed_engine.read_state(home).get("gpu_offload"))
    hw = hardware.detect_all(gpus=can_offload)
    offload = can_offload and bool(hw["gpu"]["detected"])
    available = hw["ram"].get("available_gb")
    memory = None if available is None else int(available * llama_server.GIB)
    if memory is not None and offload:
        memory += int(hw["gpu"]["vram_gb"] * llama_server.GIB)
    cores = llama_server.usable_cores()
    threads = llama_server.choose_threads(cores)
    if loading is not None:
        loading.join()
    return Resources(memory, len(cores), threads.threads, offload, threads_reason=threads.reason)


def _load_gguf_reader() -> None:
    with contextlib.suppress(ImportError):
        import gguf  # noqa: F401


def recorded_facts(choice: ModelChoice) -> GgufFacts | None:
    """The header's facts as the record keeps them, while the file is the one read then
    (a record of an earlier release, which holds no kind, is read again for it)."""
    if choice.installed is None or choice.installed.kind is None:
        return None
    return choice.installed.recorded_facts(choice.path)


def model_facts(choice: ModelChoice) -> GgufFacts | None:
    """The GGUF header's facts, from the record or else from the file; None when they
    cannot be read (the plan then stays small)."""
    from ..models import gguf_reader, record

    facts = recorded_facts(choice)
    if facts is not None:
        return facts
    try:
        return gguf_reader.read_gguf_facts(choice.path)
    except record.ModelError:
        return None


def served_kind(choice: ModelChoice, facts: GgufFacts | None) -> str:
    """What the model is served as: its recorded kind, else the kind its header gives;
    ServeError when the header says the engine cannot serve it rightly."""
    from ..models import kinds

    if facts is not None and (line := kinds.refusal(facts, choice.name)) is not None:
        raise ServeError(line)
    if choice.installed is not None and choice.installed.kind in kinds.KINDS:
        return choice.installed.kind
    return kinds.CHAT if facts is None else kinds.kind_of(facts)


def plan_models(
    home: Path, choices: Sequence[ModelChoice], resources: Resources, overrides: Overrides
) -> list[ServedModel]:
    planned = []
    for choice in choices:
        facts = model_facts(choice)
        plan = llama_server.plan_server(facts, choice.path.stat().st_size, resources, overrides)
        kind = served_kind(choice, facts)
        # A vision model is served with its projector; without one it is a chat model.
        projector = choice.installed.projector(home) if choice.installed is not None and kind == "vision" else None
        planned.append(ServedModel(choice.name, choice.path, plan, kind if projector or kind != "vision" else "chat",
                                   projector))
    return planned


def needs_header(choices: Sequence[ModelChoice]) -> bool:
    """Whether planning ``choices`` reads a model's header (no record holds its facts)."""
    return any(recorded_facts(c) is None for c in choices)


def settings_text(model: ServedModel) -> str:
    plan = model.plan
    slots = "1 slot" if plan.parallel == 1 else f"{plan.parallel} slots sharing it"
    kind = "" if model.kind == "chat" else f" ({model.kind} model)"
    return (
        f"{model.name}{kind}: context {plan.ctx} tokens, {slots}, {plan.threads} threads"
        f" (prompt {plan.threads_batch}{'; ' + plan.threads_reason if plan.threads_reason else ''}),"
        f" GPU layers {plan.gpu_layers}, flash attention {plan.flash_attn},"
        f" answers of at most {plan.answer_tokens} tokens unless a request says otherwise,"
        f" repeat penalty {plan.repeat_penalty:g} (the engine's default: none)"
    )


def base_url(host: str, port: int) -> str:
    if host in ("0.0.0.0", ""):
        host = "127.0.0.1"
    elif host == "::":
        host = "::1"
    if ":" in host and not host.startswith("["):
        host = f"[{host}]"
    return f"http://{host}:{port}/v1"


# -- ollama --------------------------------------------------------------------------


def _get(url: str, timeout: float, headers: Mapping[str, str] | None = None) -> tuple[int, bytes]:
    """The status and body of a GET of ``url``; OSError when nothing answers as HTTP.

    http.client rather than urllib.request, whose opener makes a TLS context with the
    system's certificates (a tenth of `serve`'s own start) even for a plain http URL."""
    import http.client

    from .engine_process import exchange

    parts = urlsplit(url)
    kind = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
    return exchange(kind(parts.hostname or "", parts.port, timeout=timeout), "GET", parts.path or "/",
                                 headers=headers)


def ollama_in_charge(home: Path, asked: str | None, environ: Mapping[str, str]) -> str | None:
    """ollama's address when ollama, rather than the engine, serves this home's models:
    asked for with ``--runtime ollama`` (ServeError when its server does not answer), or
    an answering ollama server in a home without an engine."""
    chosen = runtime.home_runtime(home, asked, environ)
    if chosen.name != runtime.OLLAMA or chosen.url is None:
        return None
    if chosen.asked and not runtime.ollama_answering(chosen.url):
        raise ServeError(
            f"no ollama server answers at {chosen.url}: start it (`ollama serve`), or serve with the"
            f" engine: `{reporter.command_for(home, 'serve')}`"
        )
    return chosen.url


# -- the serve process ---------------------------------------------------------------


def _request(url: str, api_key: str | None, timeout: float) -> int:
    return _get(url, timeout, {} if api_key is None else {"Authorization": f"Bearer {api_key}"})[0]


@dataclass
class Launched:
    process: subprocess.Popen[bytes]
    record: ServerRecord


def supervisor_env(environ: Mapping[str, str], api_key: str | None) -> dict[str, str]:
    env = {name: environ[name] for name in llama_server.PASSED_VARIABLES if name in environ}
    env.setdefault("PATH", os.defpath)
    if api_key is not None:
        env[API_KEY_VARIABLE] = api_key
    return env


def supervisor_argv(home: Path, host: str, port: int, listen_fd: int | None = None) -> list[str]:
    # -P: the home (its working folder) must never shadow the package.
    isolation = ["-P"] if sys.version_info >= (3, 11) else []
    argv = [sys.executable, *isolation, "-m", SUPERVISOR_MODULE, "--home", str(home), "--host", host, "--port", str(port)]
    return argv if listen_fd is None else [*argv, "--listen-fd", str(listen_fd)]


def launch(
    home: Path,
    settings: handover.ServeSettings,
    host: str,
    sock: socket.socket,
    api_key: str | None,
    *,
    detach: bool = False,
    environ: Mapping[str, str] | None = None,
) -> Launched:
    """Start the serve process on the bound socket ``sock`` (closed here once the process
    holds it); it is not ready yet (see ``wait_until_ready``)."""
    port = int(sock.getsockname()[1])
    argv = supervisor_argv(home, host, port, sock.fileno())
    env = supervisor_env(os.environ if environ is None else environ, api_key)
    log_file = log_dir(home) / LOG_NAME
    started = datetime.now(timezone.utc).isoformat(timespec="seconds")
    with os.fdopen(os.open(log_file, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600), "ab") as log:
        try:
            process = subprocess.Popen(
                argv,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=log,
                env=env,
                cwd=home,
                # A detached server outlives the terminal; a session's server must
                # not see the Ctrl-C that stops a generation.
                start_new_session=detach,
                pass_fds=(sock.fileno(),),
            )
        except OSError as exc:
            raise ServeError(f"cannot start the serve process: {exc.strerror}") from None
        finally:
            sock.close()
    assert process.stdin is not None
    with contextlib.suppress(BrokenPipeError):
        process.stdin.write(json.dumps(settings.to_json()).encode())
    with contextlib.suppress(BrokenPipeError):
        process.stdin.close()
    default = settings.models[0]
    record = ServerRecord(
        pid=process.pid,
        host=host,
        port=port,
        url=base_url(host, port),
        model=default.name,
        log_file=str(log_file),
        started_at=started,
        models=[m.name for m in settings.models],
        settings={m.name: m.plan.settings() for m in settings.models},
        page=settings.gui,
    )
    return Launched(process, record)


def wait_until_ready(launched: Launched, home: Path, timeout: float = READY_TIMEOUT) -> dict[str, Any]:
    """What the serve process said once ready; ServeError when it fails or time runs out."""
    record = launched.record
    out = launched.process.stdout
    assert out is not None
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            stop_process(launched.process)
            raise ServeError(f"the server was not ready within {timeout:g} s (see {record.log_file})")
        readable, _, _ = select.select([out], [], [], min(left, 1.0))
        if not readable:
            continue
        chunk = os.read(out.fileno(), 4096)
        if not chunk:
            break
        line += chunk
    out.close()
    try:
        said = json.loads(line) if line.strip() else {}
    except ValueError:
        said = {}
    if said.get("ready"):
        return dict(said)
    status = launched.process.wait()
    if status == 0 and not said:
        raise ServeError("the server was stopped before it was ready")
    if said.get("error"):
        message = str(said["error"])
        raise ServeError(message if status == handover.EXIT_ADDRESS_FAILED else f"{message} (see {record.log_file})")
    raise ServeError(failure_text(status, record, home))


def failure_text(status: int, record: ServerRecord, home: Path) -> str:
    template = SUPERVISOR_ERRORS.get(status)
    if template is not None:
        return template.format(model=record.model, log=record.log_file, port=record.port, host=record.host, home=home,
                               install=reporter.command_for(home, "autoset", "--engine", "--backend"))
    return f"the serve process stopped with status {status} (see {record.log_file})"


def stop_process(process: subprocess.Popen[bytes], timeout: float | None = None) -> int:
    """Ask the serve process to stop, wait, and kill it when it does not."""
    timeout = STOP_TIMEOUT if timeout is None else timeout
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            process.terminate()
        try:
            # The serve process gives its own child the first half of the time.
            process.wait(2 * timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return int(process.returncode)


def serve_settings(
    models: list[ServedModel], resources: Resources, gui: bool, workers: Sequence[str] = (), verbose: bool = False,
    threads_pinned: bool = False,
) -> handover.ServeSettings:
    """What the serve process runs. Unless ``threads_pinned`` (--threads), a router's models
    share the threads, and the serve process may choose them again as the machine's load changes."""
    router = len(models) > 1
    if workers:
        return replace(
            serve_settings(models, resources, gui, verbose=verbose, threads_pinned=threads_pinned),
            workers=list(workers),
            worker_timeout=WORKER_HELLO_TIMEOUT,
            probe_interval=WORKER_PROBE_INTERVAL,
            probe_timeout=WORKER_PROBE_TIMEOUT,
            # A count of idle cores does not see the threads left to a worker on this
            # machine, which idle with the server: the threads stay as chosen.
            retune_threads=False,
        )
    models_max = llama_server.models_max([m.plan for m in models], resources.memory_bytes) if router else 1
    return handover.ServeSettings(
        models=models if threads_pinned else llama_server.share_threads(models, models_max),
        router=router,
        models_max=models_max,
        retune_threads=not threads_pinned,
        gui=gui,
        ready_timeout=READY_TIMEOUT,
        probe_interval=PROBE_INTERVAL,
        probe_timeout=PROBE_TIMEOUT,
        restarts=RESTARTS,
        restart_window=RESTART_WINDOW,
        stop_grace=STOP_TIMEOUT,
        verbose=verbose,
    )


def stop_server(home: Path, timeout: float | None = None) -> ServerRecord | None:
    """End the home's recorded server; the record of the one stopped, or None when none ran."""
    timeout = STOP_TIMEOUT if timeout is None else timeout
    record = running_server(home)
    if record is None:
        return None
    # The serve process alone: it stops its own llama-server (a signal to that would look like a crash).
    with contextlib.suppress(ProcessLookupError):
        os.kill(record.pid, signal.SIGTERM)
    if not wait_for_exit(record.pid, 2 * timeout):
        # Killed only after checking again that the pid is still ours.
        if is_our_server(record, home):
            with contextlib.suppress(ProcessLookupError):
                os.kill(record.pid, signal.SIGKILL)
        wait_for_exit(record.pid, timeout)
    forget_record(home, record.pid)
    return record


@contextlib.contextmanager
def session_server(home: Path, model_name: str | None, api_key: str | None) -> Iterator[ServerRecord]:
    """The home's running server (when it serves ``model_name``, if one is named), or
    one started on a free loopback port for the block and stopped after it."""
    record = running_server(home)
    if record is not None and not record.starting and record.serves(model_name):
        try:
            status = _request(f"{record.url}/models", api_key, timeout=5.0)
        except (OSError, ValueError):
            status = 0
        if status == 401:
            raise ServeError(
                f"the server at {record.url} needs an API key: set VORN_API_KEY or store it in {home / API_KEY_FILE}"
            )
        if status != 200:
            raise ServeError(f"the server at {record.url} (pid {record.pid}) does not answer (see {record.log_file})")
        yield record
        return
    check_server_binary(home)
    choice = resolve_model(home, model_name)
    with bind_port(DEFAULT_HOST, 0) as sock:
        reporter.print_detail(f"Starting a server for this session with {choice.name}...", file=sys.stderr)
        resources = machine_resources(home, needs_header([choice]))
        settings = serve_settings(plan_models(home, [choice], resources, Overrides()), resources, gui=False)
        # In a session of its own: the Ctrl-C that stops an answer must not reach it.
        launched = launch(home, settings, DEFAULT_HOST, sock, api_key, detach=True)
    try:
        wait_until_ready(launched, home)
        yield launched.record
    finally:
        stop_process(launched.process)


# -- the commands --------------------------------------------------------------------


class _Terminated(Exception):
    pass


def _raise_terminated(signum: int, frame: object) -> None:
    raise _Terminated


def run_serve_command(args: argparse.Namespace) -> int:
    home = home_from(args)
    try:
        return _serve(home, args)
    except (ServeError, OSError) as exc:
        # OSError: a home that cannot be written, a start lock held too long.
        reporter.print_error(str(exc))
        return 1


def overrides_from(args: argparse.Namespace) -> Overrides:
    return Overrides(
        ctx=getattr(args, "ctx", None),
        gpu_layers=getattr(args, "gpu_layers", None),
        threads=getattr(args, "threads", None),
        parallel=getattr(args, "parallel", None),
        flash_attn=getattr(args, "flash_attn", None),
    )


def queue_settings(args: argparse.Namespace) -> dict[str, Any]:
    """The bounds on waiting requests that the command line sets."""
    given = {"queue_timeout": getattr(args, "queue_timeout", None), "queue_max": getattr(args, "queue_max", None)}
    return {name: value for name, value in given.items() if value is not None}


def worker_addresses(args: argparse.Namespace) -> list[worker.WorkerAddress]:
    text = getattr(args, "rpc", None)
    if text is None:
        return []
    try:
        return worker.parse_workers(text)
    except worker.WorkerError as exc:
        raise ServeError(str(exc)) from None


def with_workers(resources: Resources, answering: Sequence[worker.WorkerInfo]) -> Resources:
    """The machine's resources with the free memory of the workers that answered."""
    if not answering:
        return resources
    memory = None if resources.memory_bytes is None else resources.memory_bytes + sum(w.free_bytes for w in answering)
    return replace(resources, memory_bytes=memory, workers=len(answering))


def local_workers(answering: Sequence[worker.WorkerInfo]) -> dict[str, int]:
    """The threads of each worker that runs on this machine, by its address."""
    found = {}
    for info in answering:
        threads = worker.local_worker_threads(info.address)
        if threads is not None:
            found[str(info.address)] = threads
    return found


def beside_local_workers(resources: Resources, local: Mapping[str, int]) -> Resources:
    """The machine's threads less those its own workers take: a worker and the server on
    the same cores would each slow the other down many times over."""
    if not local:
        return resources
    taken = sum(local.values())
    threads = max(1, min(resources.idle_cores, resources.usable_cores - taken))
    told = ", ".join(f"{address} ({count})" for address, count in local.items())
    reason = f"{resources.threads_reason}; {taken} left to the worker on this machine: {told}".lstrip("; ")
    reporter.print_detail(
        f"the worker {told} runs on this machine: this server takes {threads} of its {resources.usable_cores} cores"
    )
    return replace(resources, idle_cores=threads, threads_reason=reason)


def workers_lines(answering: Sequence[worker.WorkerInfo], lost: Sequence[tuple[worker.WorkerAddress, str]]) -> None:
    for info in answering:
        reporter.print_detail(f"worker {info.address}: {worker.memory_text(info)} (protocol {info.version})")
    for address, reason in lost:
        reporter.print_warning(f"worker {address} is left out: {reason}")
    if lost and not answering:
        reporter.print_warning("no worker answers: the model is served by this machine alone")


def _serve(home: Path, args: argparse.Namespace) -> int:
    url = ollama_in_charge(home, getattr(args, "runtime", None), os.environ)
    if url is not None:
        reporter.print_step(f"ollama serves this home's models: its OpenAI-compatible API is at {url}/v1")
        reporter.print_detail("Not starting a server of the engine's beside it.")
        return 0
    workers = worker_addresses(args)
    api_key = serve_api_key(home, args.api_key, os.environ)
    check_host(args.host, api_key)
    check_server_binary(home)
    choices = resolve_models(home, args.model)
    if workers and len(choices) > 1:
        raise ServeError(
            "--rpc serves one model: name it with --model (a worker serves one server at a time,"
            " so the per-model servers that serve every installed model could not share it)"
        )
    starting = contextlib.ExitStack()
    # One start at a time per home: a second `serve` waits, then finds the first running.
    starting.enter_context(
        durable.locked(
            home / START_LOCK,
            timeout=READY_TIMEOUT,
            on_wait=lambda: reporter.print_detail("Another server is starting for this home; waiting..."),
        )
    )
    with starting:
        running = running_server(home)
        if running is not None:
            raise ServeError(
                f"a server already runs for {home} at {running.url} (pid {running.pid});"
                f" end it with `{reporter.command_for(home, 'stop')}`"
            )
        sock = bind_port(args.host, args.port)
        # Closed by the launch once the serve process holds it, and here on a failure before.
        starting.callback(sock.close)
        port = int(sock.getsockname()[1])
        resources = machine_resources(home, needs_header(choices))
        answering, lost = worker.probe_workers(workers, WORKER_HELLO_TIMEOUT)
        resources = with_workers(resources, answering)
        overrides = overrides_from(args)
        local = {} if overrides.threads is not None else local_workers(answering)
        resources = beside_local_workers(resources, local)
        settings = serve_settings(
            plan_models(home, choices, resources, overrides), resources, args.gui, [str(w) for w in workers],
            verbose=args.verbose, threads_pinned=overrides.threads is not None or bool(local),
        )
        settings = replace(settings, **queue_settings(args))
        models = settings.models
        names = ", ".join(m.name for m in models)
        reporter.print_step(f"Starting the server with {names} on {args.host}:{port}...")
        for model in models:
            reporter.print_detail(settings_text(model))
            for note in model.plan.notes:
                reporter.print_detail(f"  {note}")
        if settings.router:
            reporter.print_detail(
                f"Every installed model on demand, at most {settings.models_max} loaded at once; {models[0].name} by default"
            )
        workers_lines(answering, lost)
        launched = launch(home, settings, args.host, sock, api_key, detach=args.detach)
        previous = signal.signal(signal.SIGTERM, _raise_terminated)
        try:
            write_record(home, launched.record._replace(starting=True))
            said = wait_until_ready(launched, home)
            if workers:
                launched.record = launched.record._replace(workers=[str(w) for w in said.get("workers", [])])
            if said.get("control"):
                launched.record = launched.record._replace(control=str(said["control"]))
            write_record(home, launched.record)
            starting.close()
            if workers:
                report_placement(said, {str(address) for address, _ in lost})
            return _report_and_wait(home, launched, api_key, args.detach, page=settings.gui)
        except (KeyboardInterrupt, _Terminated):
            stop_process(launched.process)
            forget_record(home, launched.process.pid)
            reporter.print_step("Server stopped.")
            return 0
        except BaseException:
            stop_process(launched.process)
            forget_record(home, launched.process.pid)
            raise
        finally:
            signal.signal(signal.SIGTERM, previous)


def report_placement(said: Mapping[str, Any], told: set[str]) -> None:
    """Which workers the server took and where the model went, as the serve process saw it
    (a worker left out that ``told`` does not hold yet stopped answering since)."""
    in_use = [str(w) for w in said.get("workers", [])]
    for address, reason in said.get("left_out", []):
        if str(address) not in told:
            reporter.print_warning(f"worker {address} is left out: {reason}")
    reporter.print_detail(f"Workers in use: {', '.join(in_use) if in_use else 'none, this machine alone'}")
    if said.get("placement"):
        reporter.print_detail(f"Layers: {said['placement']}")
    reporter.print_detail("A worker that is lost costs a restart on the others (see the log); requests then under way fail.")


def _report_and_wait(
    home: Path, launched: Launched, api_key: str | None, detach: bool, page: bool = False
) -> int:
    record = launched.record
    reporter.print_step(f"Ready: the OpenAI-compatible API is at {record.url}")
    if page:
        reporter.print_step(f"The chat page is at {record.url.removesuffix('/v1')}/")
    if api_key is not None:
        reporter.print_detail("Every request needs the API key (Authorization: Bearer ...).")
    if detach:
        reporter.print_detail(
            f"Running in the background (pid {record.pid}, log {record.log_file});"
            f" end it with `{reporter.command_for(home, 'stop')}`"
        )
        return 0
    reporter.print_detail("Press Ctrl-C to stop.")
    status = wait_noticing_signals(launched.process)
    forget_record(home, record.pid)
    # Ended by a signal from elsewhere (`vorn-builder stop` in another terminal): a clean stop.
    if status not in (0, -signal.SIGTERM, -signal.SIGINT):
        raise ServeError(failure_text(status, record, home))
    reporter.print_step("Server stopped.")
    return 0


def run_stop_command(args: argparse.Namespace) -> int:
    home = home_from(args)
    record = stop_server(home)
    if record is None:
        reporter.print_step(f"No server runs for {home}.")
    else:
        reporter.print_step(f"Stopped the server at {record.url} (pid {record.pid}).")
    return 0
