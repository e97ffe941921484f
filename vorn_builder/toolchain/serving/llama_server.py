"""The engine's own HTTP server, llama-server: the settings it runs with, its command
line and environment (``engine_process`` starts it and talks to it).

The choices are pure functions of the model's shape (from its GGUF header), the
memory and the cores at hand, so a table of cases shows them:

- one KV cache shared by every slot (``--kv-unified``): a lone request may use the
  whole context, parallel ones share it;
- the context is the model's trained one, bounded by the part of the memory beside
  the weights that the cache may take, and at least room for every slot's user;
- the slots are how many users of a 4k context the cache holds (1..4 on the CPU);
- the threads, prompt and decode alike, are the cores this process may use that
  stayed idle in most of a few samples, one kept for the front (a busy core slows
  every step of a decode that waits for it), never fewer than half of them; a router's models that may be loaded at once
  share them, so two busy models never ask for more threads than there are cores.

With more than one installed model and no model named, the server runs as a router:
the models come from a ``--models-preset`` file written from the model record, each
loaded on demand into a child server of its own.
"""

from __future__ import annotations

import os
import re
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import asdict, dataclass, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..models.names import is_safe_name

if TYPE_CHECKING:
    from ..models.record import GgufFacts

GIB = 1024**3
# A user of a chat needs about this much context; the slots are counted in it.
USER_CONTEXT = 4096
# The least context worth serving when memory is short (or the model's own, when smaller).
MIN_CONTEXT = 2048
MAX_SLOTS_CPU = 4
MAX_SLOTS_GPU = 8
# The runtime's own buffers beside weights and cache, as the fit table reckons them.
RUNTIME_OVERHEAD = 1 * GIB
# The share of the memory left beside the weights that the KV cache may take: the rest
# stays for the system, other programs and the page cache that holds the weights.
KV_MEMORY_SHARE = 0.5
# llama.cpp pads the context to this many tokens.
CONTEXT_STEP = 256
F16_BYTES = 2
# Variables the server keeps from the caller's environment: where programs and
# libraries are, the locale, and which devices it may use. Nothing else: in
# particular no LLAMA_ARG_* or LLAMA_API_KEY that would change its options unseen.
PASSED_VARIABLES = (
    "PATH",
    "HOME",
    "LANG",
    "LC_ALL",
    "TMPDIR",
    "LD_LIBRARY_PATH",
    "CUDA_VISIBLE_DEVICES",
    "HIP_VISIBLE_DEVICES",
    "ROCR_VISIBLE_DEVICES",
    "GGML_VK_VISIBLE_DEVICES",
)
# The idle cores are counted over this many intervals of this length (the start of
# `serve` waits for them).
THREAD_SAMPLES = 3
THREAD_SAMPLE_INTERVAL = 0.1
# From this many cores on, one is left to the front and the server's HTTP thread.
FRONT_CORE_FROM = 4
# The engine's server reads its API key from here; its model servers inherit it.
ENGINE_KEY_VARIABLE = "LLAMA_API_KEY"
# Requests the front lets through to the engine for each slot: the one decoding and the
# next, which then starts in the very step the slot frees (continuous batching).
UPSTREAM_PER_SLOT = 2
# The engine's debug level: it then names the device of every layer it offloads.
VERBOSE_ARGV = ["-lv", "4"]
# The most tokens of an answer for a client that names no bound of its own (the engine's
# own default has none: a small model that repeats itself would write until stopped).
# A request's max_tokens, greater or smaller, wins.
ANSWER_TOKENS = 4096
# The engine's own default: no penalty on repeated tokens, as the models' makers tune them.
REPEAT_PENALTY = 1.0
# What a model of each kind (the kinds of the model record) is served with.
KIND_OPTIONS = {"embedding": "embeddings", "reranking": "reranking"}


# --- the choices ---------------------------------------------------------------------


@dataclass(frozen=True)
class Overrides:
    """What the user set on the command line; None leaves the choice to the plan."""

    ctx: int | None = None
    gpu_layers: int | None = None
    threads: int | None = None
    parallel: int | None = None
    flash_attn: str | None = None


@dataclass(frozen=True)
class Resources:
    """What the machine offers the server now."""

    memory_bytes: int | None  # available system memory (plus graphics memory when offloading, and the workers')
    usable_cores: int  # the cores this process may run on
    idle_cores: int  # the threads those cores offer now (``choose_threads``)
    gpu_offload: bool = False
    # Worker machines (the engine's RPC backend) that hold layers for it.
    workers: int = 0
    # Why ``idle_cores`` is what it is, for the settings line.
    threads_reason: str = ""


@dataclass(frozen=True)
class ServerPlan:
    ctx: int
    parallel: int
    threads: int
    threads_batch: int
    gpu_layers: str  # a number, or "auto" (as many as fit)
    flash_attn: str = "auto"
    kv_unified: bool = True
    # The most one request may use of the shared context: the model's trained context,
    # when the slots together hold more than it (None: the whole context).
    slot_ctx: int | None = None
    repeat_penalty: float = REPEAT_PENALTY
    # The tokens of an answer whose request names no bound.
    answer_tokens: int = ANSWER_TOKENS
    # Bytes the model takes loaded with this plan: weights, cache and the runtime's buffers.
    memory_bytes: int = 0
    # Why a choice is not what the plan would want, for the user.
    notes: tuple[str, ...] = ()
    # Why the threads are what they are, for the settings line.
    threads_reason: str = ""

    def settings(self) -> dict[str, Any]:
        """The settings in force, as ``serve`` prints and records them."""
        kept = asdict(self)
        kept.pop("notes")
        kept.pop("memory_bytes")
        kept.pop("threads_reason")
        return kept

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> ServerPlan:
        return cls(
            ctx=int(data["ctx"]),
            parallel=int(data["parallel"]),
            threads=int(data["threads"]),
            threads_batch=int(data["threads_batch"]),
            gpu_layers=str(data["gpu_layers"]),
            flash_attn=str(data.get("flash_attn", "auto")),
            kv_unified=bool(data.get("kv_unified", True)),
            slot_ctx=None if data.get("slot_ctx") is None else int(data["slot_ctx"]),
            repeat_penalty=float(data.get("repeat_penalty", REPEAT_PENALTY)),
            answer_tokens=int(data.get("answer_tokens", ANSWER_TOKENS)),
            memory_bytes=int(data.get("memory_bytes", 0)),
            notes=tuple(str(n) for n in data.get("notes", ())),
            threads_reason=str(data.get("threads_reason", "")),
        )


def kv_bytes_per_token(facts: GgufFacts | None) -> int | None:
    """Bytes of f16 KV cache one token of context takes; None when the header lacks the shape."""
    if facts is None:
        return None
    # Without grouped-query attention every query head has its own key and value; a
    # head's width is the embedding's share unless the header says otherwise.
    kv_heads = facts.head_count_kv or facts.head_count
    key_length = facts.key_length
    if not key_length and facts.embedding_length and facts.head_count:
        key_length = facts.embedding_length // facts.head_count
    value_length = facts.value_length or key_length
    shape = (facts.block_count, kv_heads, key_length, value_length)
    if any(not value for value in shape):
        return None
    layers, kv_heads, key_length, value_length = shape
    return int(layers) * int(kv_heads) * (int(key_length) + int(value_length)) * F16_BYTES


def _clamp(value: int, low: int, high: int) -> int:
    return max(low, min(high, value))


def plan_server(
    facts: GgufFacts | None, weights_bytes: int, resources: Resources, overrides: Overrides = Overrides()
) -> ServerPlan:
    """The settings to serve a model of ``facts`` (its file ``weights_bytes`` long) with."""
    notes: list[str] = []
    trained = facts.context_length if facts is not None and facts.context_length else None
    per_user = min(USER_CONTEXT, trained or USER_CONTEXT)
    kv = kv_bytes_per_token(facts)
    max_slots = MAX_SLOTS_GPU if resources.gpu_offload else MAX_SLOTS_CPU
    fit_tokens: int | None = None
    if kv is not None and resources.memory_bytes is not None:
        beside_weights = resources.memory_bytes - weights_bytes - RUNTIME_OVERHEAD
        fit_tokens = max(0, int(beside_weights * KV_MEMORY_SHARE)) // kv
    elif kv is None:
        notes.append("the model's header does not give its shape: a context of one user")

    if overrides.parallel is not None:
        parallel = overrides.parallel
    elif fit_tokens is None:
        parallel = 1
    else:
        room = fit_tokens if overrides.ctx is None else min(fit_tokens, overrides.ctx)
        parallel = _clamp(room // per_user, 1, max_slots)

    if overrides.ctx is not None:
        ctx = overrides.ctx
    else:
        wanted = max(trained or per_user, parallel * per_user)
        if fit_tokens is None:
            ctx = per_user * parallel
        else:
            ctx = min(wanted, fit_tokens) // CONTEXT_STEP * CONTEXT_STEP
            floor = min(per_user, MIN_CONTEXT)
            if ctx < floor:
                notes.append(f"memory holds a context of only {fit_tokens} tokens beside the weights")
                ctx = floor
            elif ctx < wanted:
                notes.append(f"context bounded by memory: {ctx} of the model's {wanted} tokens")

    if overrides.threads:
        threads, threads_reason = overrides.threads, "set with --threads"
    else:
        threads = _clamp(resources.idle_cores, 1, max(1, resources.usable_cores))
        threads_reason = resources.threads_reason
    if overrides.gpu_layers is not None:
        gpu_layers = str(overrides.gpu_layers)
    else:
        # Workers are devices to the engine: layers go to them only when offloaded.
        gpu_layers = "auto" if resources.gpu_offload or resources.workers else "0"
    need = weights_bytes + RUNTIME_OVERHEAD + (kv or 0) * ctx
    return ServerPlan(
        ctx=ctx,
        # Beyond what it was trained on a model writes nonsense: no one request goes there.
        slot_ctx=trained if trained and ctx > trained else None,
        parallel=parallel,
        threads=threads,
        threads_batch=threads,
        gpu_layers=gpu_layers,
        flash_attn=overrides.flash_attn or "auto",
        memory_bytes=need,
        notes=tuple(notes),
        threads_reason=threads_reason,
    )


def models_max(plans: Sequence[ServerPlan], memory_bytes: int | None) -> int:
    """How many of the models (in the order given, the default first) fit in memory together."""
    if memory_bytes is None:
        return 1
    total = 0
    count = 0
    for plan in plans:
        total += plan.memory_bytes
        if count and total > memory_bytes:
            break
        count += 1
    return max(1, count)


# --- what the machine offers ---------------------------------------------------------


def usable_cores() -> set[int]:
    """The cores this process may run on."""
    try:
        return set(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return set(range(os.cpu_count() or 1))


def cpu_times(root: Path = Path("/")) -> dict[int, tuple[int, int]]:
    """Each core's idle and total time so far, from ``<root>/proc/stat``."""
    try:
        text = (root / "proc" / "stat").read_text()
    except OSError:
        return {}
    times: dict[int, tuple[int, int]] = {}
    for line in text.splitlines():
        name, *fields = line.split()
        if not name.startswith("cpu") or name == "cpu" or not name[3:].isdigit():
            continue
        values = [int(v) for v in fields if v.isdigit()]
        if len(values) < 4:
            continue
        # idle and iowait are time the core could have run something
        idle = values[3] + (values[4] if len(values) > 4 else 0)
        # guest times are already counted in user and nice
        total = sum(values[:8])
        times[int(name[3:])] = (idle, total)
    return times


def idle_cores(
    allowed: Iterable[int],
    root: Path = Path("/"),
    interval: float = 0.1,
    sleep: Callable[[float], None] = time.sleep,
) -> int:
    """How many of the ``allowed`` cores were idle at least half of a short interval.

    When the kernel's counters cannot be read, every allowed core counts as idle.
    """
    cores = set(allowed)
    counts = idle_counts(cores, root, 1, interval, sleep)
    return counts[0] if counts else len(cores)


def idle_counts(
    allowed: Iterable[int], root: Path, samples: int, interval: float, sleep: Callable[[float], None]
) -> list[int]:
    """How many of the ``allowed`` cores were idle at least half of each of ``samples``
    intervals in a row; empty when the kernel's counters cannot be read."""
    cores = set(allowed)
    before = cpu_times(root)
    counts: list[int] = []
    for _ in range(samples):
        sleep(interval)
        after = cpu_times(root)
        if not before or not after:
            return []
        idle = 0
        for core in cores:
            if core not in before or core not in after:
                continue
            idle_time = after[core][0] - before[core][0]
            total_time = after[core][1] - before[core][1]
            # A core with no ticks counted in the interval did nothing at all.
            if total_time <= 0 or idle_time * 2 >= total_time:
                idle += 1
        counts.append(idle)
        before = after
    return counts


def load_average(root: Path = Path("/")) -> float | None:
    """The machine's run queue averaged over the last minute, from ``<root>/proc/loadavg``."""
    try:
        return float((root / "proc" / "loadavg").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None


@dataclass(frozen=True)
class ThreadChoice:
    threads: int
    reason: str  # for the settings line and the log


def choose_threads(
    cores: Iterable[int] | None = None,
    root: Path = Path("/"),
    samples: int = THREAD_SAMPLES,
    interval: float = THREAD_SAMPLE_INTERVAL,
    sleep: Callable[[float], None] = time.sleep,
) -> ThreadChoice:
    """The threads for the engine on ``cores`` (by default those this process may use):
    the cores idle in most of ``samples`` short intervals, one kept for the front, never
    fewer than half of them.

    One short interval may catch a burst of other work (or a lull) and keep it for the
    server's whole life. The load average is only told: it still counts an engine that
    stopped a minute ago. A busy core slows every step of a decode that waits for it, and
    the front and the server's HTTP thread wake at every token: with a thread on every
    core each wake-up stalls a step. Below half the cores a busy machine would leave the
    engine a thread or two, which serves every user worse than sharing the cores."""
    allowed = usable_cores() if cores is None else set(cores)
    usable = max(1, len(allowed))
    floor = max(1, usable // 2)
    ceiling = usable - 1 if usable >= FRONT_CORE_FROM else usable
    counts = idle_counts(allowed, root, samples, interval, sleep)
    if not counts:
        return ThreadChoice(ceiling, f"{ceiling} of {usable} cores (how busy they are cannot be read)")
    idle = sorted(counts)[len(counts) // 2]
    seen = f"{idle} of {usable} cores idle over {samples * interval:g} s"
    load = load_average(root)
    if load is not None:
        seen += f", load average {load:.1f}"
    if idle < floor:
        return ThreadChoice(floor, f"{seen}: half the cores, the least that still uses the machine")
    if idle > ceiling:
        return ThreadChoice(ceiling, f"{seen}: one kept for the front")
    return ThreadChoice(idle, seen)


# --- the router's model list -------------------------------------------------------


@dataclass(frozen=True)
class ServedModel:
    name: str
    path: Path
    plan: ServerPlan
    # chat, embedding, reranking or vision; a vision model's projector file.
    kind: str = "chat"
    projector: Path | None = None

    def options(self) -> list[tuple[str, str | None]]:
        """The options of its kind by their long names, each with its value (None for a
        flag): ``--embeddings``, ``--reranking``, a vision model's ``--mmproj FILE``."""
        options: list[tuple[str, str | None]] = [(KIND_OPTIONS[self.kind], None)] if self.kind in KIND_OPTIONS else []
        if self.projector is not None:
            options.append(("mmproj", str(self.projector)))
        return options


def with_threads(model: ServedModel, threads: int, reason: str) -> ServedModel:
    """``model`` served with ``threads`` threads, prompt and decode alike."""
    plan = replace(model.plan, threads=threads, threads_batch=threads, threads_reason=reason)
    return replace(model, plan=plan)


def share_threads(models: Sequence[ServedModel], loaded: int) -> list[ServedModel]:
    """``models`` with their threads shared among the ``loaded`` that a router keeps
    loaded at once: two models that decode together would otherwise each ask for every
    core, and each step of both would wait for the other's threads."""
    if loaded <= 1:
        return list(models)
    shared = []
    for model in models:
        total = model.plan.threads
        each = max(1, total // loaded)
        why = f"{total} shared by the {loaded} models that may be loaded at once"
        if model.plan.threads_reason:
            why += f" ({model.plan.threads_reason})"
        shared.append(with_threads(model, each, why))
    return shared


def _ini_value(text: str) -> str:
    # The preset parser ends a value at a line end or a comment mark: such a value
    # cannot be written, and no model record or path of the home holds one.
    if any(mark in text for mark in "\r\n;#"):
        raise ValueError(f"{text!r} cannot be written into the model list")
    return text


def router_preset(models: Sequence[ServedModel]) -> str:
    """The ``--models-preset`` file for ``models``, the default first (it loads at start)."""
    sections = []
    for position, model in enumerate(models):
        # The engine reads a section "[*]" as every model's defaults and upper-cases a tag
        # after the last ":": a name outside the naming rule's alphabet would not stay as written.
        if not is_safe_name(model.name):
            raise ValueError(f"{model.name!r} cannot name a model in the model list as it is written")
        lines = [
            f"[{_ini_value(model.name)}]",
            f"model = {_ini_value(str(model.path))}",
            *(f"{option} = {'true' if value is None else _ini_value(value)}" for option, value in model.options()),
            f"ctx-size = {model.plan.ctx}",
            f"parallel = {model.plan.parallel}",
            f"kv-unified = {'true' if model.plan.kv_unified else 'false'}",
            *([f"kv-unified-per-slot = {model.plan.slot_ctx}"] if model.plan.slot_ctx else []),
            f"n-gpu-layers = {model.plan.gpu_layers}",
            f"threads = {model.plan.threads}",
            f"threads-batch = {model.plan.threads_batch}",
        ]
        if position == 0:
            lines.append("load-on-startup = true")
        sections.append("\n".join(lines) + "\n")
    return "\n".join(sections)


# --- the command line and the environment --------------------------------------------


def common_argv(plan: ServerPlan, socket_path: Path) -> list[str]:
    """The options every server gets, single or router: those the router passes to its
    children (each model's threads are its own: in the preset, or ``thread_argv``)."""
    return [
        "--host",
        str(socket_path),
        "--jinja",
        "-fa",
        plan.flash_attn,
        "--repeat-penalty",
        f"{plan.repeat_penalty:g}",
        "-n",
        str(plan.answer_tokens),
        # The package's page is served by the front; the server's own stays off.
        "--no-webui",
        # Every model is a file of the home: nothing is ever fetched.
        "--offline",
    ]


def server_argv(binary: Path, socket_path: Path, model: ServedModel, workers: Sequence[str] = ()) -> list[str]:
    """llama-server serving one model on the Unix socket ``socket_path``, its layers
    spread over ``workers`` (``HOST:PORT`` of each) when there are any."""
    plan = model.plan
    argv = [str(binary), "-m", str(model.path), "--alias", model.name, *common_argv(plan, socket_path)]
    argv += ["-t", str(plan.threads), "-tb", str(plan.threads_batch)]
    for option, value in model.options():
        argv += [f"--{option}"] if value is None else [f"--{option}", value]
    argv += ["-c", str(plan.ctx), "-np", str(plan.parallel), "-ngl", plan.gpu_layers]
    # The front lets one more request per slot wait inside the engine; the HTTP threads
    # carry those and still answer the supervisor's probes.
    argv += ["--threads-http", str(UPSTREAM_PER_SLOT * plan.parallel + 4)]
    if plan.kv_unified:
        argv.append("--kv-unified")
    if plan.slot_ctx:
        argv += ["--kv-unified-per-slot", str(plan.slot_ctx)]
    if workers:
        # The trace level is the one that says which device got which weights.
        argv += ["--rpc", ",".join(workers), "-lv", "4"]
    return argv


# What llama-server writes as it places the model: how many layers left the CPU, and
# each device's share of the weights (a worker's named by its address).
OFFLOADED = re.compile(rb"offloaded (\d+)/(\d+) layers")
MODEL_BUFFER = re.compile(rb"load_tensors:\s+(\S+) model buffer size =\s+([\d.]+) MiB")
WORKER_DEVICE = re.compile(rb"^RPC\d+\[(.+)\]$")


# What llama-server writes as an answer ends: the time its decode took, and its tokens.
DECODE_TIMING = re.compile(rb"(?<!prompt )eval time =\s*([\d.]+) ms /\s*(\d+) tokens")
# An answer this short says little about the speed of a step.
TIMED_TOKENS = 8


def decode_timing(line: bytes) -> float | None:
    """Milliseconds per token of the decode of an answer that ended, from llama-server's
    timing line; None for any other line or a short answer."""
    if b"eval time" not in line:
        return None
    found = DECODE_TIMING.search(line)
    if found is None or int(found[2]) < TIMED_TOKENS:
        return None
    return float(found[1]) / int(found[2])


def threads_differ(current: int, chosen: int) -> bool:
    """Whether ``chosen`` threads differ from the ``current`` enough to restart a server
    for: a quarter fewer or a third more, and at least two."""
    return abs(chosen - current) >= 2 and (4 * chosen <= 3 * current or 3 * chosen >= 4 * current)


class ThreadWatch:
    """When a server's threads no longer fit the machine, from the choices made while
    the engine idles: ``needed`` in a row that differ from its count (one fewer when its
    decode steps run at least twice as slow as its first ones, itself a sign of load)."""

    def __init__(self, current: int, needed: int = 3) -> None:
        self.current = current
        self.needed = needed
        self.strikes = 0

    def observe(self, choice: ThreadChoice, slowdown: float | None = None) -> ThreadChoice | None:
        """The choice to restart with, once the difference has lasted; else None."""
        if not threads_differ(self.current, choice.threads):
            self.strikes = 0
            return None
        self.strikes += 2 if slowdown is not None and slowdown >= 2 and choice.threads < self.current else 1
        if self.strikes < self.needed:
            return None
        self.strikes = 0
        self.current = choice.threads
        return choice


def is_placement_line(line: bytes) -> bool:
    return b"load_tensors:" in line and (b"offloaded" in line or b"model buffer size" in line)


def placement_text(lines: Iterable[bytes]) -> str | None:
    """Where the layers and weights went, from llama-server's lines; None when it said nothing."""
    offloaded = None
    shares: dict[str, float] = {}
    for line in lines:
        found = OFFLOADED.search(line)
        if found:
            offloaded = (int(found[1]), int(found[2]))
        buffer = MODEL_BUFFER.search(line)
        if buffer:
            device = buffer[1]
            worker = WORKER_DEVICE.match(device)
            if worker:
                where = worker[1].decode("utf-8", "replace")
            elif device.startswith(b"CPU"):
                where = "this machine's memory"
            else:
                where = f"this machine's {device.decode('utf-8', 'replace')}"
            shares[where] = shares.get(where, 0.0) + float(buffer[2])
    if offloaded is None and not shares:
        return None
    parts = []
    if offloaded is not None:
        parts.append(f"{offloaded[0]} of {offloaded[1]} layers offloaded")
    if shares:
        parts.append("weights: " + ", ".join(f"{size:g} MiB on {where}" for where, size in shares.items()))
    return "; ".join(parts)


def router_argv(binary: Path, socket_path: Path, preset: Path, plan: ServerPlan, count: int) -> list[str]:
    """llama-server as a router over the models of ``preset``, at most ``count`` loaded at once."""
    # The per-model settings (threads too) stay in the preset: the router's own options
    # override them.
    return [str(binary), "--models-preset", str(preset), "--models-max", str(count), *common_argv(plan, socket_path)]


def server_env(environ: Mapping[str, str], cache_dir: Path, key: str | None = None) -> dict[str, str]:
    env = {name: environ[name] for name in PASSED_VARIABLES if name in environ}
    if key is not None:
        # Never on its command line, which every user of the machine may read.
        env[ENGINE_KEY_VARIABLE] = key
    env.setdefault("PATH", os.defpath)
    # An empty private cache: the router lists no model from the user's hub caches.
    env["LLAMA_CACHE"] = str(cache_dir)
    # An abort (a lost worker) asks no debugger for a backtrace: that takes seconds
    # before the restart can begin.
    env["GGML_NO_BACKTRACE"] = "1"
    return env
