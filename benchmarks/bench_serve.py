"""Serving many users: `vorn-builder serve` (the engine's llama-server behind the
package's front) against llama-server started directly from the same build.

    .venv/bin/python -P benchmarks/bench_serve.py --home DIR [--model FILE.gguf]
                     [--tokens N] [--rounds N] [--no-defaults] [--check]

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

Then (unless --no-defaults) `serve` with the settings it chooses against llama-server
with its own defaults (what a user who picks it gets), delivered tokens/s with 1 and 4
streams, on an idle machine (target >= 1.0) and with a fixed load on half the
processors (target > 1.0).

Every answer is greedy with the end-of-text token ignored, so all write N tokens.
`--check` exits with status 1 when a target is missed; the figures depend on the
machine's load, so it is for a quiet machine, not for CI.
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

from vorn_builder.toolchain.engine import build as engine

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


def stream(port: int, model: str, prompt: str, tokens: int, hang_up_after: int | None = None) -> Answer:
    """One streamed chat completion of ``tokens`` tokens; with ``hang_up_after`` the
    connection is closed after that many tokens."""
    body = json.dumps({
        "model": model, "messages": [{"role": "user", "content": prompt}], "max_tokens": tokens,
        "temperature": 0, "stream": True, "ignore_eos": True, "stream_options": {"include_usage": True},
    })
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    started = time.perf_counter()
    connection.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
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


def concurrent(port: int, model: str, clients: int, tokens: int, salt: int) -> tuple[float, float, list[Answer]]:
    """``clients`` streams at once: delivered tokens/s, p95 latency, the answers."""
    answers: list[Answer | BaseException] = [RuntimeError("not run")] * clients
    barrier = threading.Barrier(clients)

    def run(index: int) -> None:
        barrier.wait()
        try:
            answers[index] = stream(port, model, prompt_of(64, salt * 100 + index), tokens)
        except BaseException as exc:  # noqa: BLE001 - reported below
            answers[index] = exc

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    wall = time.perf_counter() - started
    failed = [a for a in answers if not isinstance(a, Answer)]
    if failed:
        raise RuntimeError(f"{len(failed)} of {clients} streams failed: {failed[0]}")
    done = [a for a in answers if isinstance(a, Answer)]
    short = [a.tokens for a in done if a.tokens != tokens]
    if short:
        raise RuntimeError(f"{len(short)} of {clients} streams ended early: {short} of {tokens} tokens")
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


def slots_busy(port: int) -> bool:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request("GET", "/slots")
    data = json.loads(connection.getresponse().read())
    connection.close()
    return any(slot.get("is_processing") for slot in data)


def release_time(port: int, model: str, tokens: int) -> float:
    """From a client's hang-up mid-stream to the moment no slot is processing."""
    stream(port, model, prompt_of(32, int(time.time())), tokens * 4, hang_up_after=3)
    hung_up = time.perf_counter()
    while slots_busy(port):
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
    return subprocess.run([str(ROOT / ".venv" / "bin" / "vorn-builder"), *args, "--home", str(home)],
                          capture_output=True, text=True, timeout=READY_TIMEOUT, stdin=subprocess.DEVNULL)


@contextlib.contextmanager
def ours(home: Path, model: Path, options: list[str]) -> Iterator[Running]:
    """`serve` of ``model`` as a user runs it: by the name of the installed model."""
    port = free_port()
    started = time.perf_counter()
    done = cli(home, "serve", "--model", installed_name(model), "--port", str(port), "--detach", *options)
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


def spin() -> None:
    while True:
        pass


@contextlib.contextmanager
def busy_half() -> Iterator[None]:
    """A fixed load: one spinning process for every second processor."""
    count = max(1, len(os.sched_getaffinity(0)) // 2)
    procs = [multiprocessing.Process(target=spin, daemon=True) for _ in range(count)]
    for proc in procs:
        proc.start()
    time.sleep(1.0)
    try:
        yield
    finally:
        for proc in procs:
            proc.terminate()
        for proc in procs:
            proc.join()


def measure_same_options(home: Path, model: Path, tokens: int, rounds: int, log: Path) -> dict[str, list[float]]:
    figures: dict[str, list[float]] = {}

    def add(key: str, value: float) -> None:
        figures.setdefault(key, []).append(value)

    with ours(home, model, []) as probe:
        # Recorded per model served.
        settings = next(iter(probe.settings.values()))
    print(f"serve chose: {json.dumps(settings)}", flush=True)
    overrides = ["--ctx", str(settings["ctx"]), "--parallel", str(settings["parallel"]),
                 "--threads", str(settings["threads"])]
    for turn in range(rounds):
        order = [("serve", lambda: ours(home, model, overrides)),
                 ("direct", lambda: direct(home, model, direct_argv(settings), log))]
        if turn % 2:
            order.reverse()
        for name, start in order:
            with start() as server:
                time.sleep(1.0)
                add(f"{name} ready s", server.ready)
                add(f"{name} idle MB", rss_of_tree(server.pid) / 2**20)
                one = stream(server.port, server.model, prompt_of(64, turn), tokens)
                add(f"{name} 1-stream decode tok/s", one.decode_rate)
                first = stream(server.port, server.model, prompt_of(500, 1000 + turn), 1)
                add(f"{name} first token 500 s", first.first)
                for clients in (4, 8):
                    rate, p95, _ = concurrent(server.port, server.model, clients, tokens, 10 * turn + clients)
                    add(f"{name} {clients}-stream tok/s", rate)
                    add(f"{name} {clients}-stream p95 s", p95)
                add(f"{name} slot free after hang-up s", release_time(server.port, server.model, tokens))
        print(f"  round {turn + 1} done", flush=True)
    return figures


def measure_defaults(home: Path, model: Path, tokens: int, rounds: int, log: Path) -> dict[str, list[float]]:
    figures: dict[str, list[float]] = {}
    for load_name, load in (("idle", contextlib.nullcontext), ("busy", busy_half)):
        with load():
            for turn in range(rounds):
                order = [("serve", lambda: ours(home, model, [])), ("defaults", lambda: direct(home, model, [], log))]
                if turn % 2:
                    order.reverse()
                for name, start in order:
                    with start() as server:
                        for clients in (1, 4):
                            rate, _, _ = concurrent(server.port, server.model, clients, tokens, 500 + turn)
                            figures.setdefault(f"{load_name} {name} {clients}-stream tok/s", []).append(rate)
            print(f"  {load_name} done", flush=True)
    return figures


def report(figures: dict[str, list[float]], defaults: dict[str, list[float]]) -> bool:
    med = {k: statistics.median(v) for k, v in {**figures, **defaults}.items()}
    for key in sorted(med):
        print(f"  {key:<40} {med[key]:10.3f}")
    checks = []

    def ratio(name: str, a: str, b: str, test: Callable[[float], bool], target: str) -> None:
        value = med[a] / med[b]
        checks.append(test(value))
        print(f"{name:<44} {value:6.3f}  target {target}  {'met' if checks[-1] else 'MISSED'}")

    def delta(name: str, a: str, b: str, limit: float, unit: str) -> None:
        value = med[a] - med[b]
        checks.append(value <= limit)
        print(f"{name:<44} {value:+6.3f} {unit}  target <= +{limit:g}  {'met' if checks[-1] else 'MISSED'}")

    print("serve / llama-server, same options:")
    ratio("1 stream decode", "serve 1-stream decode tok/s", "direct 1-stream decode tok/s", lambda r: r >= 0.97, ">= 0.97")
    ratio("first token, 500-token prompt", "serve first token 500 s", "direct first token 500 s",
          lambda r: r <= 1.05, "<= 1.05")
    delta("ready", "serve ready s", "direct ready s", 0.3, "s")
    delta("idle memory", "serve idle MB", "direct idle MB", 40, "MB")
    for clients in (4, 8):
        ratio(f"{clients} streams, delivered tokens/s", f"serve {clients}-stream tok/s", f"direct {clients}-stream tok/s",
              lambda r: r >= 0.95, ">= 0.95")
        ratio(f"{clients} streams, p95 latency", f"serve {clients}-stream p95 s", f"direct {clients}-stream p95 s",
              lambda r: r <= 1.1, "<= 1.1")
    value = med["serve slot free after hang-up s"]
    checks.append(value <= 0.2)
    print(f"{'slot free after a hang-up (serve)':<44} {value:6.3f} s  goal <= 0.2  {'met' if checks[-1] else 'MISSED'}")
    if defaults:
        print("serve's chosen settings / llama-server's own defaults:")
        for load in ("idle", "busy"):
            for clients in (1, 4):
                test = (lambda r: r >= 1.0) if load == "idle" else (lambda r: r > 1.0)
                ratio(f"{load}, {clients} stream(s), delivered tokens/s", f"{load} serve {clients}-stream tok/s",
                      f"{load} defaults {clients}-stream tok/s", test, ">= 1.0" if load == "idle" else "> 1.0")
    return all(checks)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--home", type=Path, required=True, help="a home with the engine installed")
    parser.add_argument("--model", type=Path, help="the GGUF file to serve (default: a random 1 B llama in Q4_0)")
    parser.add_argument("--tokens", type=int, default=64, help="tokens in every answer")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-defaults", action="store_true", help="skip the comparison with llama-server's defaults")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()
    home = args.home.absolute()
    if not engine.server_binary(home).exists():
        parser.error(f"{home} has no engine: run `vorn-builder autoset --engine --home {home}` first")
    with tempfile.TemporaryDirectory(prefix="vorn-bench-serve.") as scratch_name:
        scratch = Path(scratch_name)
        model = args.model
        if model is None:
            from tiny_gguf import BILLION, make_llama

            print("writing a random-weight llama of about 1 B parameters in Q4_0...", flush=True)
            model = make_llama(scratch / "billion-q4_0.gguf", BILLION, quantised=True)
        log = scratch / "direct.log"
        print(f"on {len(os.sched_getaffinity(0))} processors, {args.tokens} tokens per answer, {args.rounds} rounds")
        with installed(home, model.absolute()):
            figures = measure_same_options(home, model.absolute(), args.tokens, args.rounds, log)
            defaults = {} if args.no_defaults else measure_defaults(home, model.absolute(), args.tokens, args.rounds, log)
        ok = report(figures, defaults)
    return 1 if args.check and not ok else 0


if __name__ == "__main__":
    sys.exit(main())
