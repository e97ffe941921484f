"""Workers and a server with the real engine, for tests/real/test_workers_real.py and
benchmarks/bench_workers.py: `vorn-builder worker` on loopback ports, `serve --rpc`
detached, greedy answers, and the faults (SIGKILL, SIGSTOP) of a worker."""

from __future__ import annotations

import contextlib
import http.client
import json
import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any


def scratch_home(real_home: Path, where: Path) -> Path:
    """A home of its own that uses the real home's engine, read only."""
    home = where / "home"
    home.mkdir(parents=True, exist_ok=True)
    if not (home / "engine").exists():
        (home / "engine").symlink_to(real_home / "engine")
    return home


def cli(home: Path, *args: str, timeout: float = 300) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-P", "-m", "vorn_builder", *args, "--home", str(home)],
        capture_output=True, text=True, timeout=timeout, env={**os.environ, "NO_COLOR": "1"},
        stdin=subprocess.DEVNULL,
    )


@dataclass
class Worker:
    command: subprocess.Popen[str]
    port: int
    engine_pid: int  # the engine's ggml-rpc-server under the command

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def kill(self) -> None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.engine_pid, signal.SIGKILL)

    def freeze(self) -> None:
        os.kill(self.engine_pid, signal.SIGSTOP)

    def thaw(self) -> None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.engine_pid, signal.SIGCONT)

    def stop(self) -> None:
        self.thaw()
        if self.command.poll() is None:
            self.command.send_signal(signal.SIGTERM)
            try:
                self.command.wait(15)
            except subprocess.TimeoutExpired:
                self.command.kill()
                self.command.wait()
        self.kill()


def start_worker(home: Path, threads: int = 2) -> Worker:
    command = subprocess.Popen(
        [sys.executable, "-P", "-m", "vorn_builder", "worker", "--port", "0", "--threads", str(threads),
         "--home", str(home)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env={**os.environ, "NO_COLOR": "1"},
    )
    assert command.stdout is not None
    line = command.stdout.readline()
    if "Worker ready on 127.0.0.1:" not in line:
        command.kill()
        raise AssertionError(f"the worker did not start: {line}{command.stderr.read() if command.stderr else ''}")
    port = int(line.split("127.0.0.1:")[1].split()[0])
    children = Path(f"/proc/{command.pid}/task/{command.pid}/children").read_text().split()
    return Worker(command, port, int(children[0]))


@contextlib.contextmanager
def workers(home: Path, count: int, threads: int = 2) -> Iterator[list[Worker]]:
    started = [start_worker(home, threads) for _ in range(count)]
    try:
        yield started
    finally:
        for one in started:
            one.stop()


@contextlib.contextmanager
def served(home: Path, model: Path, *extra: str) -> Iterator[dict[str, Any]]:
    done = cli(home, "serve", "--detach", "--port", "0", "--model", str(model), "--flash-attn", "off", *extra)
    assert done.returncode == 0, done.stdout + done.stderr
    record = json.loads((home / "serve.json").read_text())
    record["output"] = done.stdout + done.stderr
    try:
        yield record
    finally:
        cli(home, "stop")


def _connection(record: dict[str, Any], timeout: float) -> http.client.HTTPConnection:
    return http.client.HTTPConnection(str(record["host"]), int(record["port"]), timeout=timeout)


def complete(record: dict[str, Any], tokens: int = 32, timeout: float = 30) -> tuple[int, dict[str, Any]]:
    """Status and answer of one greedy completion of ``tokens`` tokens."""
    body = {"prompt": "Once upon a time", "max_tokens": tokens, "temperature": 0, "ignore_eos": True}
    connection = _connection(record, timeout)
    try:
        connection.request("POST", "/v1/completions", json.dumps(body), {"Content-Type": "application/json"})
        response = connection.getresponse()
        data = response.read()
        try:
            return response.status, json.loads(data)
        except ValueError:
            return response.status, {"raw": data.decode("utf-8", "replace")}
    finally:
        connection.close()


def start_stream(record: dict[str, Any], tokens: int = 4000) -> http.client.HTTPConnection:
    """A long streamed completion, returned once its first token has come."""
    body = {"prompt": "Once upon a time", "max_tokens": tokens, "temperature": 0, "ignore_eos": True, "stream": True}
    connection = _connection(record, 60)
    connection.request("POST", "/v1/completions", json.dumps(body), {"Content-Type": "application/json"})
    response = connection.getresponse()
    assert response.status == 200
    while b'"text"' not in response.readline():
        pass
    return connection


def ready_again_after(record: dict[str, Any], fault_at: float, deadline: float = 60) -> float:
    """Seconds from ``fault_at`` to the first greedy answer that succeeds."""
    while time.monotonic() - fault_at < deadline:
        try:
            status, _ = complete(record, tokens=4, timeout=5)
        except OSError:
            status = 0
        if status == 200:
            return time.monotonic() - fault_at
        time.sleep(0.05)
    raise AssertionError(f"no answer within {deadline} s of the fault")


def fault_mid_answer(record: dict[str, Any], worker: Worker, fault: str) -> float:
    """Seconds from ``fault`` ("kill" or "freeze") of ``worker`` during a long answer to
    the next answer that succeeds; a frozen worker is thawed after."""
    stream = start_stream(record)
    getattr(worker, fault)()
    fault_at = time.monotonic()
    try:
        return ready_again_after(record, fault_at)
    finally:
        stream.close()
        worker.thaw()
