"""What `serve` hands the serve process (``supervise``), and what they agree on: the
settings as one JSON document on its stdin, the API key in an environment variable
(and out of sight of other users once read), the log's name, the exit statuses. No
event loop: the `serve` command imports it to start and wait for the serve process.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .llama_server import ServedModel, ServerPlan

EXIT_FAILED = 1
EXIT_NO_SERVER = 3
EXIT_MODEL_FAILED = 4
EXIT_ADDRESS_FAILED = 5
EXIT_GAVE_UP = 6
API_KEY_VARIABLE = "VORN_API_KEY"
LOG_NAME = "server.log"
# How long llama-server has to stop on SIGTERM before it is killed.
STOP_GRACE = 10.0


@dataclass(frozen=True)
class ServeSettings:
    """What ``serve`` decided, handed to the serve process."""

    models: list[ServedModel]  # the default first
    router: bool = False
    models_max: int = 1
    gui: bool = False
    ready_timeout: float = 900.0
    probe_interval: float = 15.0
    probe_timeout: float = 60.0
    restarts: int = 3
    restart_window: float = 300.0
    # A request that would wait longer than this for a slot is refused; at most queue_max wait.
    queue_timeout: float = 60.0
    queue_max: int = 200
    # The threads are chosen again when the machine's load changes (not when set by the user).
    retune_threads: bool = False
    stop_grace: float = STOP_GRACE
    # The engine's server logs its every step (where each layer went, each request).
    verbose: bool = False
    # Worker machines (``HOST:PORT``) to spread the layers over: each start takes those
    # that answer the hello within ``worker_timeout``.
    workers: list[str] = field(default_factory=list)
    worker_timeout: float = 3.0

    def to_json(self) -> dict[str, Any]:
        return {
            "models": [
                {"name": m.name, "path": str(m.path), "plan": _plan_json(m.plan), "kind": m.kind,
                 "projector": None if m.projector is None else str(m.projector)}
                for m in self.models
            ],
            "router": self.router,
            "models_max": self.models_max,
            "gui": self.gui,
            "ready_timeout": self.ready_timeout,
            "probe_interval": self.probe_interval,
            "probe_timeout": self.probe_timeout,
            "restarts": self.restarts,
            "restart_window": self.restart_window,
            "queue_timeout": self.queue_timeout,
            "queue_max": self.queue_max,
            "retune_threads": self.retune_threads,
            "stop_grace": self.stop_grace,
            "verbose": self.verbose,
            "workers": list(self.workers),
            "worker_timeout": self.worker_timeout,
        }

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> ServeSettings:
        models = [
            ServedModel(
                str(m["name"]), Path(m["path"]), ServerPlan.from_json(m["plan"]), str(m.get("kind", "chat")),
                None if m.get("projector") is None else Path(m["projector"]),
            )
            for m in data["models"]
        ]
        if not models:
            raise ValueError("no model to serve")
        return cls(
            models=models,
            router=bool(data.get("router", False)),
            models_max=int(data.get("models_max", 1)),
            gui=bool(data.get("gui", False)),
            ready_timeout=float(data.get("ready_timeout", 900.0)),
            probe_interval=float(data.get("probe_interval", 15.0)),
            probe_timeout=float(data.get("probe_timeout", 60.0)),
            restarts=int(data.get("restarts", 3)),
            restart_window=float(data.get("restart_window", 300.0)),
            queue_timeout=float(data.get("queue_timeout", 60.0)),
            queue_max=int(data.get("queue_max", 200)),
            retune_threads=bool(data.get("retune_threads", False)),
            stop_grace=float(data.get("stop_grace", STOP_GRACE)),
            verbose=bool(data.get("verbose", False)),
            workers=[str(w) for w in data.get("workers", [])],
            worker_timeout=float(data.get("worker_timeout", 3.0)),
        )

    @property
    def slots(self) -> int:
        """Requests the engine decodes at once over the models that may be loaded together."""
        return sum(m.plan.parallel for m in self.models[: max(1, self.models_max)])


def _plan_json(plan: ServerPlan) -> dict[str, Any]:
    return {**plan.settings(), "memory_bytes": plan.memory_bytes, "notes": list(plan.notes),
            "threads_reason": plan.threads_reason}


# Fields of /proc/PID/stat (counted after the command name) that bound the process's
# initial argument and environment blocks.
MEMORY_REGIONS = {"args": (45, 46), "env": (47, 48)}


def scrub_own_memory(region: str, secret: str, proc: Path = Path("/proc/self")) -> bool:
    """Overwrite every copy of ``secret`` in this process's initial argument list or
    environment block, which /proc/PID/cmdline and /proc/PID/environ show to others
    (the command line to every user); False where the platform gives no way to."""
    needle = secret.encode()
    if not needle:
        return True
    first, last = MEMORY_REGIONS[region]
    try:
        fields = (proc / "stat").read_text().rpartition(")")[2].split()
        start, end = int(fields[first]), int(fields[last])
        with open(proc / "mem", "r+b", buffering=0) as memory:
            memory.seek(start)
            block = memory.read(end - start)
            if needle in block:
                memory.seek(start)
                memory.write(block.replace(needle, b"*" * len(needle)))
    except (OSError, ValueError, IndexError):
        return False
    return True
