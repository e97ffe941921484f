"""Serving many users: `vorn-builder serve` (the engine's llama-server behind the
package's front) against llama-server started directly from the same build.

    .venv/bin/python -P benchmarks/bench_serve.py --home DIR [--model FILE.gguf]
                     [--tokens N] [--rounds N] [--cases same,one,front,defaults,load,router,flood]
                     [--deadline S] [--check]

DIR is a home with the engine installed (for example the real stage's). Without
--model a random-weight llama of about a billion parameters in Q4_0 is written with
the test model's recipe (tests/tiny_gguf.py; gguf's own quantiser).

Against llama-server with the same options as `serve` chose (read from serve.json),
no front, the two taking turns in every round:
- one stream: decode tokens/s (target >= 0.97) and the first token of a 500-token
  prompt (target <= 1.05; a new prompt each time, so no cache helps);
- ready: from the start of `serve --detach` to its return, against the start of
  llama-server to its first `/health` 200 (target <= direct + 0.3 s); the model is
  imported into the home for the run and served by its name, as a user serves it;
- idle memory of every process that serves (target <= direct + 40 MB);
- 4 and 8 concurrent streams: every stream ends with all its tokens; delivered
  tokens/s (target >= 0.95) and p95 latency (target <= 1.1);
- a client that hangs up mid-stream: the time until the slot is free (goal <= 0.2 s).

Then, each case paired in every round:
- one: one stream at a time on both servers of the first case, running at once and
  asked in turns (the closest pairs on a machine whose load swings): decode tokens/s
  (target >= 0.97) and the whole answer's time (target <= 1.03);
- front: one stream at a time through `serve`'s front and from the same engine's server
  on its own Unix socket (with its private key, as the front asks it), in turns: one
  engine process, so the pair differs by the front alone: decode tokens/s (target
  >= 0.97) and the whole answer's time (target <= 1.03);
- defaults: `serve` with the settings it chooses against llama-server with its own
  defaults (what a user who picks it gets), delivered tokens/s with 1 and 4 streams, on
  an idle machine (target >= 1.0) and with a fixed load on half the processors started
  before either server (target > 1.0);
- load: that load started after `serve`, which then has time to choose its threads
  again, against llama-server with the options `serve` chose at its start; 4 streams,
  delivered tokens/s (target > 1.0);
- router: `serve` over two models (a copy of the model under a second name, in a
  home of its own that shares the engine), four clients split over the two models
  against four clients of one model, with the threads shared as `serve` shares them
  and with each model given every thread (`--threads`, as before the sharing); split
  over two, shared / every thread each (target > 1.0);
- flood: 32 clients at once on the same options as the first case: every one answered
  whole by both (target: all), p95 latency (target <= 1.1).

Every answer is greedy with the end-of-text token ignored, so all write N tokens. Each
figure is printed as it is measured; a case whose streams do not all end whole within
--deadline seconds is marked as such and the run goes on; Ctrl-C stops the run and
reports what it has. `--check` exits with status 1 when a target is missed; the
figures depend on the machine's load, so it is for a quiet machine, not for CI.
"""

from __future__ import annotations

import argparse
import contextlib
import http.client
import json
import multiprocessing
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from engine_probe import engine_of  # noqa: E402

from vorn_builder.toolchain.engine import build as engine
from vorn_builder.toolchain.serving import engine_process

WORDS = "the keeper of the light walked up the stairs to watch the sea and the ships".split()
READY_TIMEOUT = 600.0


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


def prompt_of(length: int, salt: int) -> str:
    """About ``length`` tokens of the byte vocabulary, starting with ``salt`` so that no
    two prompts share a cached prefix."""
    text = f"{salt} "
    while len(text) < length:
        text += WORDS[len(text) % len(WORDS)] + " "
    return text[:length]


@dataclass
class Answer:
    first: float  # seconds to the first token
    total: float  # seconds to the end
    tokens: int
    token_times: list[float]

    @property
    def decode_rate(self) -> float:
        if len(self.token_times) < 2:
            return 0.0
        return (len(self.token_times) - 1) / (self.token_times[-1] - self.token_times[0])


class Stalled(Exception):
    """A case whose streams did not all end whole in time: marked, not measured."""

    def __init__(self, message: str, whole: int = 0) -> None:
        super().__init__(message)
        self.whole = whole  # the streams that did end whole


def stream(port: int, model: str, prompt: str, tokens: int, hang_up_after: int | None = None,
           timeout: float = 600.0, engine: tuple[Path, str | None] | None = None) -> Answer:
    """One streamed chat completion of ``tokens`` tokens; with ``hang_up_after`` the
    connection is closed after that many tokens. With ``engine`` (a Unix socket and its
    key) it asks the engine's server behind a serve process directly, past the front."""
    body = json.dumps({
        "model": model, "messages": [{"role": "user", "content": prompt}], "max_tokens": tokens,
        "temperature": 0, "stream": True, "ignore_eos": True, "stream_options": {"include_usage": True},
    })
    headers = {"Content-Type": "application/json"}
    if engine is None:
        connection: http.client.HTTPConnection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    else:
        connection = engine_process.UnixHTTPConnection(engine[0], timeout)
        if engine[1] is not None:
            headers["Authorization"] = f"Bearer {engine[1]}"
    started = time.perf_counter()
    connection.request("POST", "/v1/chat/completions", body, headers)
    response = connection.getresponse()
    if response.status != 200:
        raise RuntimeError(f"status {response.status}: {response.read()[:200]!r}")
    times: list[float] = []
    # Pieces of text are not tokens: a byte that starts a character waits for the rest.
    counted = None
    for line in response:
        if not line.startswith(b"data: ") or line.startswith(b"data: [DONE]"):
            continue
        event = json.loads(line[6:])
        for choice in event.get("choices") or []:
            if (choice.get("delta") or {}).get("content"):
                times.append(time.perf_counter() - started)
        if event.get("usage"):
            counted = int(event["usage"]["completion_tokens"])
        if hang_up_after is not None and len(times) >= hang_up_after:
            break
    connection.close()
    total = time.perf_counter() - started
    return Answer(times[0] if times else total, total, len(times) if counted is None else counted, times)


# Seconds a case may take before it is marked as stalled.
DEADLINE = 300.0


def concurrent(port: int, model: str | list[str], clients: int, tokens: int, salt: int) -> tuple[float, float, list[Answer]]:
    """``clients`` streams at once (the models taken in turn, when a list): delivered
    tokens/s, p95 latency, the answers; Stalled when they do not all end whole in time."""
    answers: list[Answer | BaseException] = [Stalled("not done in time")] * clients
    barrier = threading.Barrier(clients)
    names = [model] if isinstance(model, str) else model

    def run(index: int) -> None:
        barrier.wait()
        try:
            answers[index] = stream(port, names[index % len(names)], prompt_of(64, salt * 100 + index), tokens,
                                    timeout=DEADLINE)
        except BaseException as exc:  # noqa: BLE001 - reported below
            answers[index] = exc

    # Daemons: a stalled server must not keep the run from ending.
    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(clients)]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(max(0.0, DEADLINE - (time.perf_counter() - started)))
    wall = time.perf_counter() - started
    failed = [a for a in answers if not isinstance(a, Answer)]
    done = [a for a in answers if isinstance(a, Answer)]
    short = [a.tokens for a in done if a.tokens != tokens]
    whole = len(done) - len(short)
    if failed:
        raise Stalled(f"{len(failed)} of {clients} streams failed: {failed[0]}", whole)
    if short:
        raise Stalled(f"{len(short)} of {clients} streams ended early: {short} of {tokens} tokens", whole)
    latencies = sorted(a.total for a in done)
    p95 = latencies[min(len(latencies) - 1, round(0.95 * (len(latencies) - 1)))]
    return sum(a.tokens for a in done) / wall, p95, done


def rss_of_tree(pid: int) -> int:
    """Resident bytes of ``pid`` and every process below it."""
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            with contextlib.suppress(OSError):
                ppid = int((entry / "stat").read_text().rpartition(")")[2].split()[1])
                children.setdefault(ppid, []).append(int(entry.name))
    total, todo = 0, [pid]
    while todo:
        current = todo.pop()
        with contextlib.suppress(OSError):
            for line in Path(f"/proc/{current}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
        todo += children.get(current, [])
    return total


def slots_busy(server: Running) -> bool:
    if server.name == "serve":
        socket_path, key = engine_of(server.pid)
        data = json.loads(engine_process.request(socket_path, "GET", "/slots", key=key)[1])
    else:
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
        connection.request("GET", "/slots")
        data = json.loads(connection.getresponse().read())
        connection.close()
    return any(slot.get("is_processing") for slot in data)


def release_time(server: Running, tokens: int) -> float:
    """From a client's hang-up mid-stream to the moment no slot is processing."""
    stream(server.port, server.model, prompt_of(32, int(time.time())), tokens * 4, hang_up_after=3)
    hung_up = time.perf_counter()
    while slots_busy(server):
        if time.perf_counter() - hung_up > 30:
            return float("inf")
        time.sleep(0.005)
    return time.perf_counter() - hung_up


# --- the two servers ------------------------------------------------------------------------


@dataclass
class Running:
    name: str
    port: int
    model: str
    pid: int
    ready: float
    settings: dict[str, object]
    stop: Callable[[], None]


def installed_name(model: Path) -> str:
    """The name `pull --from` gives ``model`` in the home."""
    return model.stem


@contextlib.contextmanager
def installed(home: Path, model: Path) -> Iterator[None]:
    """``model`` imported into the home for the run (`serve` then plans from its record,
    as it does for a user's models), and removed after it."""
    done = cli(home, "pull", "--from", str(model))
    if done.returncode != 0:
        raise RuntimeError(f"pull --from failed: {done.stderr.strip()}")
    try:
        yield
    finally:
        cli(home, "rm", installed_name(model))


def cli(home: Path, *args: str) -> subprocess.CompletedProcess[str]:
    """The package's command, as a user runs it."""
    return subprocess.run([str(ROOT / ".venv" / "bin" / "vorn-builder"), *args, "--home", str(home)],
                          capture_output=True, text=True, timeout=READY_TIMEOUT, stdin=subprocess.DEVNULL)


@contextlib.contextmanager
def ours(home: Path, model: Path | None, options: list[str]) -> Iterator[Running]:
    """`serve` of ``model`` as a user runs it: by the name of the installed model (every
    installed model, as a router, when None)."""
    port = free_port()
    started = time.perf_counter()
    named = [] if model is None else ["--model", installed_name(model)]
    done = cli(home, "serve", *named, "--port", str(port), "--detach", *options)
    ready = time.perf_counter() - started
    if done.returncode != 0:
        raise RuntimeError(f"serve failed: {done.stderr.strip()}")
    record = json.loads((home / "serve.json").read_text())
    try:
        yield Running("serve", port, str(record["model"]), int(record["pid"]), ready,
                      dict(record.get("settings") or {}), lambda: None)
    finally:
        cli(home, "stop")


def direct_argv(settings: dict[str, object]) -> list[str]:
    """llama-server's options for the settings ``serve`` chose."""
    argv = ["-c", str(settings["ctx"]), "-np", str(settings["parallel"]), "-t", str(settings["threads"]),
            "-tb", str(settings["threads_batch"]), "-fa", str(settings["flash_attn"]),
            "--repeat-penalty", f"{float(settings['repeat_penalty']):g}", "-ngl", str(settings["gpu_layers"]),
            "--jinja", "--no-webui"]
    if settings.get("kv_unified"):
        argv.append("--kv-unified")
    if settings.get("slot_ctx"):
        argv += ["--kv-unified-per-slot", str(settings["slot_ctx"])]
    return argv


@contextlib.contextmanager
def direct(home: Path, model: Path, options: list[str], log: Path) -> Iterator[Running]:
    port = free_port()
    argv = [str(engine.server_binary(home)), "-m", str(model), "--alias", model.stem,
            "--host", "127.0.0.1", "--port", str(port), *options]
    started = time.perf_counter()
    with open(log, "ab") as out:
        process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        while True:
            if process.poll() is not None:
                raise RuntimeError(f"llama-server ended with status {process.returncode} (see {log})")
            with contextlib.suppress(OSError):
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                connection.request("GET", "/health")
                if connection.getresponse().status == 200:
                    break
            if time.perf_counter() - started > READY_TIMEOUT:
                raise RuntimeError("llama-server did not get ready")
            time.sleep(0.01)
        ready = time.perf_counter() - started
        yield Running("direct", port, model.stem, process.pid, ready, {}, lambda: None)
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# --- the measures -----------------------------------------------------------------------------


class Figures:
    """The figures so far, each printed as it comes; cases marked as stalled beside them."""

    def __init__(self) -> None:
        self.values: dict[str, list[float]] = {}
        self.marked: dict[str, list[str]] = {}

    def add(self, key: str, value: float) -> None:
        self.values.setdefault(key, []).append(value)
        print(f"    {key:<48} {value:10.3f}", flush=True)

    @contextlib.contextmanager
    def case(self, key: str) -> Iterator[None]:
        """A case that may stall: marked under ``key``, and the run goes on."""
        try:
            yield
        except Stalled as exc:
            self.marked.setdefault(key, []).append(str(exc))
            print(f"    {key:<48} STALLED: {exc}", flush=True)


def paired(rounds: int, starts: list[tuple[str, Callable[[], contextlib.AbstractContextManager[Running]]]],
           measure: Callable[[str, Running, int], None], label: str) -> None:
    """``measure`` on each server of ``starts`` in every round, in turns that alternate."""
    for turn in range(rounds):
        order = starts if turn % 2 == 0 else list(reversed(starts))
        for name, start in order:
            with start() as server:
                measure(name, server, turn)
        print(f"  {label}: round {turn + 1} done", flush=True)


def chosen_settings(home: Path, model: Path) -> dict[str, object]:
    with ours(home, model, []) as probe:
        # Recorded per model served.
        return dict(next(iter(probe.settings.values())))


def measure_same_options(home: Path, model: Path, tokens: int, rounds: int, log: Path, figures: Figures) -> None:
    settings = chosen_settings(home, model)
    print(f"serve chose: {json.dumps(settings)}", flush=True)
    overrides = ["--ctx", str(settings["ctx"]), "--parallel", str(settings["parallel"]),
                 "--threads", str(settings["threads"])]

    def measure(name: str, server: Running, turn: int) -> None:
        time.sleep(1.0)
        figures.add(f"{name} ready s", server.ready)
        figures.add(f"{name} idle MB", rss_of_tree(server.pid) / 2**20)
        with figures.case(f"{name} 1-stream"):
            one = stream(server.port, server.model, prompt_of(64, turn), tokens, timeout=DEADLINE)
            figures.add(f"{name} 1-stream decode tok/s", one.decode_rate)
            first = stream(server.port, server.model, prompt_of(500, 1000 + turn), 1, timeout=DEADLINE)
            figures.add(f"{name} first token 500 s", first.first)
        for clients in (4, 8):
            with figures.case(f"{name} {clients}-stream"):
                rate, p95, _ = concurrent(server.port, server.model, clients, tokens, 10 * turn + clients)
                figures.add(f"{name} {clients}-stream tok/s", rate)
                figures.add(f"{name} {clients}-stream p95 s", p95)
        figures.add(f"{name} slot free after hang-up s", release_time(server, tokens))

    paired(rounds, [("serve", lambda: ours(home, model, overrides)),
                    ("direct", lambda: direct(home, model, direct_argv(settings), log))], measure, "same options")


def measure_one_stream(home: Path, model: Path, tokens: int, rounds: int, log: Path, figures: Figures) -> None:
    """One stream at a time on `serve` and on llama-server with the same options, both
    running at once and asked in turns a stream apart: on a machine whose load swings
    within a minute, pairs that close are the ones that compare."""
    settings = chosen_settings(home, model)
    overrides = ["--ctx", str(settings["ctx"]), "--parallel", str(settings["parallel"]),
                 "--threads", str(settings["threads"])]
    with ours(home, model, overrides) as serve, direct(home, model, direct_argv(settings), log) as plain:
        for turn in range(4 * rounds):
            pair = [("serve", serve), ("direct", plain)]
            for name, server in pair if turn % 2 == 0 else reversed(pair):
                with figures.case(f"paired {name} 1-stream"):
                    one = stream(server.port, server.model, prompt_of(64, 3000 + turn), tokens, timeout=DEADLINE)
                    figures.add(f"paired {name} 1-stream decode tok/s", one.decode_rate)
                    figures.add(f"paired {name} 1-stream total s", one.total)


def measure_front(home: Path, model: Path, tokens: int, rounds: int, log: Path, figures: Figures) -> None:
    """One stream at a time through `serve`'s front and from the same engine's server on
    its own socket, in turns: one engine, so that the pair differs by the front alone."""
    with ours(home, model, []) as serve:
        engine = engine_of(serve.pid)
        for turn in range(4 * rounds):
            pair = [("front", None), ("engine", engine)]
            for index, (name, via) in enumerate(pair if turn % 2 == 0 else reversed(pair)):
                with figures.case(f"same engine {name} 1-stream"):
                    # A prompt of its own each time: the engine would take the last one from its cache.
                    one = stream(serve.port, serve.model, prompt_of(64, 5000 + 2 * turn + index), tokens,
                                 timeout=DEADLINE, engine=via)
                    figures.add(f"same engine {name} 1-stream decode tok/s", one.decode_rate)
                    figures.add(f"same engine {name} 1-stream total s", one.total)


def measure_flood(home: Path, model: Path, tokens: int, rounds: int, log: Path, figures: Figures) -> None:
    """32 clients at once on the slots `serve` chose, against llama-server on the same options."""
    settings = chosen_settings(home, model)
    overrides = ["--ctx", str(settings["ctx"]), "--parallel", str(settings["parallel"]),
                 "--threads", str(settings["threads"])]

    def measure(name: str, server: Running, turn: int) -> None:
        with figures.case(f"{name} 32-client"):
            try:
                rate, p95, done = concurrent(server.port, server.model, FLOOD, tokens, 700 + turn)
            except Stalled as exc:
                figures.add(f"{name} 32-client answered whole", exc.whole)
                raise
            figures.add(f"{name} 32-client answered whole", len(done))
            figures.add(f"{name} 32-client p95 s", p95)
            figures.add(f"{name} 32-client tok/s", rate)

    paired(rounds, [("serve", lambda: ours(home, model, overrides)),
                    ("direct", lambda: direct(home, model, direct_argv(settings), log))], measure, "flood")


FLOOD = 32
# How long the load runs before the streams of the load case: time for `serve` to see
# that it lasts (three checks of the idle cores, 15 s apart) and to restart its server.
SETTLE_SECONDS = 60.0


def spin() -> None:
    while True:
        pass


@contextlib.contextmanager
def busy_half(settle: float = 1.0) -> Iterator[None]:
    """A fixed load: one spinning process for every second processor."""
    count = max(1, len(os.sched_getaffinity(0)) // 2)
    procs = [multiprocessing.Process(target=spin, daemon=True) for _ in range(count)]
    for proc in procs:
        proc.start()
    time.sleep(settle)
    try:
        yield
    finally:
        for proc in procs:
            proc.terminate()
        for proc in procs:
            proc.join()


def measure_defaults(home: Path, model: Path, tokens: int, rounds: int, log: Path, figures: Figures) -> None:
    for load_name, load in (("idle", contextlib.nullcontext), ("busy", busy_half)):
        with load():
            def measure(name: str, server: Running, turn: int) -> None:
                for clients in (1, 4):
                    with figures.case(f"{load_name} {name} {clients}-stream"):
                        rate, _, _ = concurrent(server.port, server.model, clients, tokens, 500 + turn)
                        figures.add(f"{load_name} {name} {clients}-stream tok/s", rate)

            paired(rounds, [("serve", lambda: ours(home, model, [])), ("defaults", lambda: direct(home, model, [], log))],
                   measure, load_name)


def measure_load_after_start(home: Path, model: Path, tokens: int, rounds: int, log: Path, figures: Figures) -> None:
    """A load that comes after the server started: `serve` against llama-server with the
    options `serve` chose at its start, each started idle."""
    settings = chosen_settings(home, model)
    print(f"serve chose, idle: {settings['threads']} threads", flush=True)

    def measure(name: str, server: Running, turn: int) -> None:
        with busy_half(SETTLE_SECONDS), figures.case(f"load-after-start {name} 4-stream"):
            rate, _, _ = concurrent(server.port, server.model, 4, tokens, 900 + turn)
            figures.add(f"load-after-start {name} 4-stream tok/s", rate)
        if name == "serve":
            restarts = (home / "logs" / "server.log").read_text(errors="replace").count("the machine's load changed")
            print(f"    serve chose its threads again {restarts} time(s) so far in this home's log", flush=True)

    paired(rounds, [("serve", lambda: ours(home, model, [])),
                    ("direct", lambda: direct(home, model, direct_argv(settings), log))], measure, "load after start")


@contextlib.contextmanager
def two_model_home(home: Path, model: Path) -> Iterator[Path]:
    """A home of its own sharing ``home``'s engine, with ``model`` under two names."""
    with tempfile.TemporaryDirectory(prefix="vorn-bench-router.") as name:
        other = Path(name) / "home"
        other.mkdir()
        for part in ("engine", "venv"):
            (other / part).symlink_to(home / part)
        for copy in ("first", "second"):
            target = Path(name) / f"{copy}.gguf"
            os.link(model, target) if os.stat(model).st_dev == os.stat(name).st_dev else target.write_bytes(
                model.read_bytes())
            done = cli(other, "pull", "--from", str(target))
            if done.returncode != 0:
                raise RuntimeError(f"pull --from failed: {done.stderr.strip()}")
        yield other


def measure_router(home: Path, model: Path, tokens: int, rounds: int, log: Path, figures: Figures) -> None:
    with two_model_home(home, model) as other:
        with ours(other, None, []) as probe:
            shared = probe.settings
        total = sum(int(plan["threads"]) for plan in shared.values())  # type: ignore[call-overload]
        print(f"router, shared: {json.dumps({m: p['threads'] for m, p in shared.items()})} threads", flush=True)

        def measure(name: str, server: Running, turn: int) -> None:
            # Both loaded first: the router loads a model at its first request.
            for loaded in ("first", "second"):
                stream(server.port, loaded, "hi", 1, timeout=DEADLINE)
            for split, models in (("split", ["first", "second"]), ("alone", ["first"])):
                with figures.case(f"router {name} {split}"):
                    rate, _, _ = concurrent(server.port, models, 4, tokens, 1100 + turn)
                    figures.add(f"router {name} 4 clients {split} tok/s", rate)

        paired(rounds, [("shared", lambda: ours(other, None, [])),
                        ("every-thread", lambda: ours(other, None, ["--threads", str(total)]))], measure, "router")


CASES = {
    "same": measure_same_options,
    "one": measure_one_stream,
    "front": measure_front,
    "defaults": measure_defaults,
    "load": measure_load_after_start,
    "router": measure_router,
    "flood": measure_flood,
}


def report(figures: Figures) -> bool:
    med = {k: statistics.median(v) for k, v in figures.values.items()}
    print("medians (each round's figures in brackets):")
    for key in sorted(med):
        each = ", ".join(f"{v:.3f}" for v in figures.values[key])
        print(f"  {key:<48} {med[key]:10.3f}  [{each}]")
    for key, why in sorted(figures.marked.items()):
        print(f"  {key:<48} STALLED {len(why)} time(s): {why[0]}")
    checks = []

    def ratio(name: str, a: str, b: str, test: Callable[[float], bool], target: str) -> None:
        if a not in med or b not in med:
            checks.append(False)
            print(f"{name:<48}   n/a   target {target}  (not measured)")
            return
        value = med[a] / med[b]
        pairs = [x / y for x, y in zip(figures.values[a], figures.values[b]) if y]
        spread = f"[{min(pairs):.3f}..{max(pairs):.3f}]" if pairs else ""
        checks.append(test(value))
        print(f"{name:<48} {value:6.3f} {spread:<16} target {target}  {'met' if checks[-1] else 'MISSED'}")

    def delta(name: str, a: str, b: str, limit: float, unit: str) -> None:
        if a not in med or b not in med:
            checks.append(False)
            print(f"{name:<48}   n/a   target <= +{limit:g}  (not measured)")
            return
        value = med[a] - med[b]
        checks.append(value <= limit)
        print(f"{name:<48} {value:+6.3f} {unit}  target <= +{limit:g}  {'met' if checks[-1] else 'MISSED'}")

    if "serve ready s" in med:
        print("serve / llama-server, same options:")
        ratio("1 stream decode", "serve 1-stream decode tok/s", "direct 1-stream decode tok/s", lambda r: r >= 0.97, ">= 0.97")
        ratio("first token, 500-token prompt", "serve first token 500 s", "direct first token 500 s",
              lambda r: r <= 1.05, "<= 1.05")
        delta("ready", "serve ready s", "direct ready s", 0.3, "s")
        delta("idle memory", "serve idle MB", "direct idle MB", 40, "MB")
        for clients in (4, 8):
            ratio(f"{clients} streams, delivered tokens/s", f"serve {clients}-stream tok/s",
                  f"direct {clients}-stream tok/s", lambda r: r >= 0.95, ">= 0.95")
            ratio(f"{clients} streams, p95 latency", f"serve {clients}-stream p95 s", f"direct {clients}-stream p95 s",
                  lambda r: r <= 1.1, "<= 1.1")
        value = med.get("serve slot free after hang-up s", float("inf"))
        checks.append(value <= 0.2)
        print(f"{'slot free after a hang-up (serve)':<48} {value:6.3f} s  goal <= 0.2  {'met' if checks[-1] else 'MISSED'}")
    if "paired serve 1-stream decode tok/s" in med:
        print("one stream, both servers up and asked in turns, same options:")
        ratio("1 stream decode, paired", "paired serve 1-stream decode tok/s", "paired direct 1-stream decode tok/s",
              lambda r: r >= 0.97, ">= 0.97")
        ratio("1 stream whole answer time, paired", "paired serve 1-stream total s", "paired direct 1-stream total s",
              lambda r: r <= 1.03, "<= 1.03")
    if "same engine front 1-stream decode tok/s" in med:
        print("one stream through the front / from the same engine's own socket, in turns:")
        ratio("1 stream decode, same engine", "same engine front 1-stream decode tok/s",
              "same engine engine 1-stream decode tok/s", lambda r: r >= 0.97, ">= 0.97")
        ratio("1 stream whole answer time, same engine", "same engine front 1-stream total s",
              "same engine engine 1-stream total s", lambda r: r <= 1.03, "<= 1.03")
    if any(k.startswith(("idle ", "busy ")) for k in med):
        print("serve's chosen settings / llama-server's own defaults:")
        for load in ("idle", "busy"):
            for clients in (1, 4):
                test = (lambda r: r >= 1.0) if load == "idle" else (lambda r: r > 1.0)
                ratio(f"{load}, {clients} stream(s), delivered tokens/s", f"{load} serve {clients}-stream tok/s",
                      f"{load} defaults {clients}-stream tok/s", test, ">= 1.0" if load == "idle" else "> 1.0")
    if any(k.startswith("load-after-start") for k in med) or any(k.startswith("load-after-start") for k in figures.marked):
        print("a load that came after the start: serve / llama-server with serve's options at its start:")
        ratio("4 streams, delivered tokens/s", "load-after-start serve 4-stream tok/s",
              "load-after-start direct 4-stream tok/s", lambda r: r > 1.0, "> 1.0")
    if any(k.startswith("router") for k in med):
        print("router over two models: threads shared / every thread to each:")
        ratio("4 clients split over two, tokens/s", "router shared 4 clients split tok/s",
              "router every-thread 4 clients split tok/s", lambda r: r > 1.0, "> 1.0")
        ratio("4 clients of one model, tokens/s", "router shared 4 clients alone tok/s",
              "router every-thread 4 clients alone tok/s", lambda r: True, "(the cost)")
        ratio("shared: split over two / one alone", "router shared 4 clients split tok/s",
              "router shared 4 clients alone tok/s", lambda r: True, "(told)")
    if any(k.endswith("32-client answered whole") for k in med):
        print(f"{FLOOD} clients at once, same options:")
        for name in ("serve", "direct"):
            got = figures.values.get(f"{name} 32-client answered whole", [])
            checks.append(bool(got) and min(got) == FLOOD)
            print(f"{name + ' answered whole (each round)':<48} {got}  target all {FLOOD}  "
                  f"{'met' if checks[-1] else 'MISSED'}")
        ratio("p95 latency", "serve 32-client p95 s", "direct 32-client p95 s", lambda r: r <= 1.1, "<= 1.1")
    return all(checks)


def main() -> int:
    global DEADLINE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--home", type=Path, required=True, help="a home with the engine installed")
    parser.add_argument("--model", type=Path, help="the GGUF file to serve (default: a random 1 B llama in Q4_0)")
    parser.add_argument("--tokens", type=int, default=64, help="tokens in every answer")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cases", default=",".join(CASES), help="which cases, by name (default: all of %(default)s)")
    parser.add_argument("--deadline", type=float, default=DEADLINE, help="seconds before a case counts as stalled")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()
    DEADLINE = args.deadline
    home = args.home.absolute()
    cases = [name.strip() for name in args.cases.split(",") if name.strip()]
    unknown = [name for name in cases if name not in CASES]
    if unknown:
        parser.error(f"unknown cases {unknown}: choose among {', '.join(CASES)}")
    if not engine.server_binary(home).exists():
        parser.error(f"{home} has no engine: run `vorn-builder autoset --engine --home {home}` first")
    figures = Figures()
    with tempfile.TemporaryDirectory(prefix="vorn-bench-serve.") as scratch_name:
        scratch = Path(scratch_name)
        try:
            model = args.model
            if model is None:
                from tiny_gguf import BILLION, make_llama

                print("writing a random-weight llama of about 1 B parameters in Q4_0...", flush=True)
                model = make_llama(scratch / "billion-q4_0.gguf", BILLION, quantised=True)
            log = scratch / "direct.log"
            print(f"on {len(os.sched_getaffinity(0))} processors, load average {os.getloadavg()[0]:.1f},"
                  f" {args.tokens} tokens per answer, {args.rounds} rounds; cases {', '.join(cases)}", flush=True)
            with installed(home, model.absolute()):
                for name in cases:
                    print(f"{name}:", flush=True)
                    CASES[name](home, model.absolute(), args.tokens, args.rounds, log, figures)
        except KeyboardInterrupt:
            print("stopped: the figures so far", flush=True)
        ok = report(figures)
    return 1 if args.check and not ok else 0


if __name__ == "__main__":
    sys.exit(main())
