"""What a home holds and runs, read without a word printed: for ``vorn-builder status``
and for the summary of a set-up pass, with the next steps that follow from the same facts.

The engine is read from its state file, the models from their record and a running
server from its record, each through its own module; the engine's and the server's
modules are loaded only for a home whose manifest records the engine, so that the
command starts at once on a home without one.
"""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path

from . import manifest
from .home import command_for
from .toolchain.models import record as models_record

TYPE_CHECKING = False
if TYPE_CHECKING:
    from datetime import datetime
    from typing import Any, NamedTuple

    from .toolchain.models.catalogue import CatalogueModel
else:
    from .records import NamedTuple

ENGINE_RUNTIME = models_record.ENGINE_RUNTIME
OLLAMA_RUNTIME = models_record.OLLAMA_RUNTIME


class EngineState(NamedTuple):
    version: str
    backend: str
    gpu_offload: bool
    # Whether the engine's server program is in <home>/engine/bin.
    server_program: bool
    # Why a GPU build has no device here (a CUDA build on a machine without the driver).
    no_device: str = ""


class RunningServer(NamedTuple):
    url: str
    models: list[str]
    pid: int
    started_at: str
    uptime_seconds: float | None
    log_file: str
    settings: dict[str, Any]
    # Worker machines (HOST:PORT) the server spreads its layers over.
    workers: list[str]
    # Whether it serves the chat page; None when its record does not say.
    page: bool | None = None


class HomeStatus(NamedTuple):
    home: Path
    components: list[str]
    engine: EngineState | None
    models: list[models_record.InstalledModel]
    default: str | None
    servers: list[RunningServer]
    # What could not be read (a damaged record of models), to be said with the status.
    problems: tuple[str, ...] = ()

    @property
    def default_model(self) -> models_record.InstalledModel | None:
        return next((m for m in self.models if m.name == self.default), None)


def read_engine(home: Path) -> EngineState | None:
    """The home's installed engine, or None when there is none in place."""
    from .toolchain.engine import installed as installed_engine

    state = installed_engine.read_state(home)
    version = state.get("engine_version")
    if not isinstance(version, str) or not version or not installed_engine.engine_python(home).exists():
        return None
    return EngineState(
        version=version,
        backend=str(state.get("backend", "cpu")),
        gpu_offload=bool(state.get("gpu_offload")),
        server_program=installed_engine.server_binary(home).is_file(),
        no_device=str(state.get("no_device") or ""),
    )


def read_servers(home: Path, now: datetime | None = None) -> list[RunningServer]:
    """The home's running servers (a stale record is dropped by the server's module)."""
    from .toolchain.serving import record as serve_record

    record = serve_record.running_server(home)
    if record is None:
        return []
    return [RunningServer(
        url=record.url,
        models=list(record.models),
        pid=record.pid,
        started_at=record.started_at,
        uptime_seconds=uptime(record.started_at, now),
        log_file=record.log_file,
        settings=dict(record.settings),
        workers=list(record.workers),
        page=record.page,
    )]


def uptime(started_at: str, now: datetime | None = None) -> float | None:
    """Seconds since ``started_at`` (ISO 8601); None when it is not such a time."""
    from datetime import datetime, timezone

    try:
        started = datetime.fromisoformat(started_at)
    except ValueError:
        return None
    if started.tzinfo is None:
        started = started.replace(tzinfo=timezone.utc)
    now = datetime.now(timezone.utc) if now is None else now
    return max(0.0, (now - started).total_seconds())


def read_status(home: Path, now: datetime | None = None) -> HomeStatus:
    home = Path(home)
    components = manifest.installed_components(home)
    # Without the engine nothing of it runs here: its modules stay unloaded.
    has_engine = "engine" in components
    models = models_record.read_models(home)
    return HomeStatus(
        home=home,
        components=components,
        engine=read_engine(home) if has_engine else None,
        models=models.models,
        default=models.default,
        servers=read_servers(home, now) if has_engine else [],
        problems=() if models.problem is None else (models.problem,),
    )


def status_json(status: HomeStatus) -> dict[str, Any]:
    return {
        "home": str(status.home),
        "components": status.components,
        "engine": None if status.engine is None else status.engine._asdict(),
        "default": status.default,
        "models": [model._asdict() for model in status.models],
        "servers": [running._asdict() for running in status.servers],
    }


# --- What to do next ------------------------------------------------------------------------


def home_runs(status: HomeStatus, ollama_url: str | None) -> str | None:
    """The runtime that runs this home's models: the engine when it is installed, else
    ollama when its server answers (at ``ollama_url``); None when neither does."""
    if status.engine is not None:
        return ENGINE_RUNTIME
    return OLLAMA_RUNTIME if ollama_url else None


def kit_line(status: HomeStatus) -> str | None:
    """What the home's kit is for, where it is, and how to add a model it lacks; None
    for a home that keeps no kit."""
    facts = manifest.component_facts(status.home, "air")
    kit = facts.get("kit")
    if not isinstance(kit, str):
        return None
    line = f"{kit}, to set up a machine without network (its install.sh there)"
    if facts.get("model_in_kit") is False:
        again = command_for(status.home, "kit", kit)
        if status.default_model is not None:
            line += f"; it holds no model yet: {again} adds {status.default}"
        else:
            line += f"; it holds no model yet: {command_for(status.home, 'pull')}, then {again} adds one"
    return line


def next_steps(
    status: HomeStatus,
    runtime: str,
    model: CatalogueModel,
    *,
    hub_offline: bool = False,
    ollama_url: str | None = None,
) -> list[str]:
    """What to do next in this home, first things first: without an engine, how to get
    one (or to use the ollama server that answers at ``ollama_url``); with an engine but
    no model, how to fetch or import one; with both, how to chat and serve. ``runtime``
    is the set-up pass's choice for the hardware, ``model`` its recommendation."""
    home = status.home

    def command(*words: str) -> str:
        return command_for(home, *words)

    steps = []
    if status.engine is None:
        steps.append(
            "install the engine (llama.cpp, built for this machine) with the server and the chat:"
            f" {command('autoset', '--engine', '--backend', '--cli', '--gui')}"
        )
        if ollama_url:
            steps.append(
                f"or use the ollama server that answers at {ollama_url}:"
                f" {command('pull', model.name, '--runtime', OLLAMA_RUNTIME)}"
            )
    elif status.default_model is None:
        fetch = f"fetch {model.title} from the model hub: {command('pull', model.name)}"
        local = f"import a GGUF file you have: {command('pull', '--from', 'FILE.gguf')}"
        if hub_offline:
            steps += [local, f"or, with access to the model hub, {fetch}"]
        else:
            steps += [fetch, f"or, where the model hub cannot be reached, {local}"]
    elif "backend" not in status.components:
        steps.append(f"add the server and the chat for {status.default}: {command('autoset', '--backend', '--cli', '--gui')}")
    else:
        steps.append(f"chat with {status.default} in the terminal: {command('chat')}")
        if "gui" in status.components:
            steps.append(f"or in the browser: {command('serve', '--gui')}")
        else:
            steps.append(f"serve it over an OpenAI-compatible API: {command('serve')}")
    steps.append(f"see what this home holds and runs: {command('status')}")
    steps.append(f"review the detected hardware any time with: {command_for(None, 'hardware')}")
    return steps


def hub_offline(env: Mapping[str, str]) -> bool:
    """Whether the model hub's client is told to stay offline (as a pass from a kit is)."""
    return env.get("HF_HUB_OFFLINE", "").strip().lower() in ("1", "true", "yes", "on")
