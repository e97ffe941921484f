"""What the serving front costs: streams and answers through it against the same upstream
reached directly.

    .venv/bin/python -P benchmarks/bench_front.py [--rounds N] [--check]

The upstream is a fast stand-in for llama-server in a process of its own, on a Unix
socket (for the front) and a loopback TCP port (for direct use); the front runs in a
process of its own as `serve` runs it, with an API key. Turns alternate between the
two ways, and each figure is the median over the rounds:

- one stream at 200 events/s (faster than a CPU decodes a 1B model): tokens/s ratio
  (target >= 0.97), the time an event takes from the upstream to the client (median
  and p99, microseconds), and the front process's own processor time per event
  (microseconds, user and kernel: what it takes from the engine's threads on a machine
  whose cores are all busy; about half of it is the kernel's loopback send and wake-up,
  which the engine's own server pays as well when it serves the client itself);
- 8 concurrent streams at that pace: delivered tokens/s ratio (target >= 0.95);
- 8 concurrent non-streamed answers of 50 ms each, 8 rounds: p95 latency ratio
  (target <= 1.1);
- a client that hangs up mid-stream: the time until the upstream sees its connection
  closed (goal <= 0.2 s).

`--check` exits 1 when a target is missed; the figures depend on the machine's load.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from vorn_builder.toolchain.serving import address, front

KEY = "bench-key"
SENT_AT = re.compile(rb'"t":(\d+)')


def chunk_of(event: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(event), event)


# -- the processes -------------------------------------------------------------------------


async def _upstream(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    head = await reader.readuntil(b"\r\n\r\n")
    length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    asked = json.loads(await reader.readexactly(length) or b"{}")
    delay = float(asked.get("delay", 0))
    if not asked.get("stream"):
        await asyncio.sleep(delay)
        body = b'{"object": "chat.completion"}'
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n%s" % (len(body), body))
    else:
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                     b"Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n")
        for _ in range(int(asked.get("events", 1))):
            # Each event says when it left, so the client can tell how long it travelled.
            writer.write(chunk_of(b'data: {"choices":[{"delta":{"content":"word "}}],"t":%d}\n\n'
                                  % time.monotonic_ns()))
            await writer.drain()
            if asked.get("gone_file"):
                # Holds the stream until the client's side closes, and says when it saw that.
                await reader.read(1)
                Path(asked["gone_file"]).write_text(repr(time.monotonic()))
                break
            if delay:
                await asyncio.sleep(delay)
        writer.write(chunk_of(b"data: [DONE]\n\n") + b"0\r\n\r\n")
    try:
        await writer.drain()
    except ConnectionError:
        pass  # the client that hung up
    writer.close()


async def run_upstream(unix_path: str, port_file: str) -> None:
    await asyncio.start_unix_server(_upstream, unix_path, limit=front.READ_SIZE)
    tcp = await asyncio.start_server(_upstream, "127.0.0.1", 0)
    Path(port_file).write_text(str(tcp.sockets[0].getsockname()[1]))
    await asyncio.Event().wait()


async def run_front(unix_path: str, port_file: str) -> None:
    sock = address.bind_socket("127.0.0.1", 0)
    sock.listen()
    Path(port_file).write_text(str(sock.getsockname()[1]))
    settings = front.FrontSettings(upstream=unix_path, api_key=KEY, loopback_only=True, slots=8, queue_max=16)
    await front.Front(settings).serve(sock)


def start(role: str, unix_path: str, folder: str) -> tuple[subprocess.Popen[bytes], int]:
    port_file = os.path.join(folder, f"{role}.port")
    child = subprocess.Popen([sys.executable, "-P", __file__, "--role", role, unix_path, port_file])
    deadline = time.monotonic() + 20
    while not os.path.exists(port_file) or not Path(port_file).read_text():
        if time.monotonic() > deadline or child.poll() is not None:
            raise SystemExit(f"the {role} did not start")
        time.sleep(0.02)
    return child, int(Path(port_file).read_text())


# -- the client ----------------------------------------------------------------------------


def exchange(port: int, asked: dict[str, object], transits: list[float] | None = None) -> tuple[float, int]:
    """(seconds until the answer ended, events read) of one request; the time each event
    took from the upstream to here is added to ``transits``."""
    body = json.dumps(asked).encode()
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
               b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
               % (port, KEY.encode(), len(body), body))
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(request)
        received = bytearray()
        while chunk := sock.recv(262144):
            arrived = time.monotonic_ns()
            received += chunk
            if transits is not None:
                transits += [(arrived - int(sent)) / 1000 for sent in SENT_AT.findall(chunk)]
    return time.perf_counter() - started, received.count(b"data: {")


def concurrently(port: int, count: int, asked: dict[str, object]) -> list[tuple[float, int]]:
    results: list[tuple[float, int]] = [(0.0, 0)] * count

    def one(index: int) -> None:
        results[index] = exchange(port, asked)

    threads = [threading.Thread(target=one, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def cpu_seconds(pid: int) -> float:
    """Processor time so far of every thread of ``pid`` (0 when not known)."""
    total = 0
    with contextlib.suppress(OSError):
        for task in Path(f"/proc/{pid}/task").iterdir():
            with contextlib.suppress(OSError, ValueError, IndexError):
                total += int((task / "schedstat").read_text().split()[0])
    return total / 1e9


def measure(port: int, folder: str, pid: int) -> dict[str, float]:
    paced = 200
    transits: list[float] = []
    before = cpu_seconds(pid)
    one_seconds, events = exchange(port, {"stream": True, "events": paced, "delay": 0.005}, transits)
    cpu_per_event = (cpu_seconds(pid) - before) / paced * 1e6
    assert events == paced and len(transits) == paced
    streams = concurrently(port, 8, {"stream": True, "events": paced, "delay": 0.005})
    assert all(events == paced for _, events in streams)
    latencies = [latency for _ in range(8) for latency, _ in concurrently(port, 8, {"delay": 0.05})]
    gone_file = os.path.join(folder, "gone")
    with socket.create_connection(("127.0.0.1", port)) as sock:
        body = json.dumps({"stream": True, "events": 10, "gone_file": gone_file}).encode()
        sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer %s\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (KEY.encode(), len(body), body))
        while b"data: " not in sock.recv(65536):
            pass
        closed_at = time.monotonic()
    while not os.path.exists(gone_file) or not Path(gone_file).read_text():
        time.sleep(0.001)
    release = float(Path(gone_file).read_text()) - closed_at
    os.unlink(gone_file)
    return {
        "cpu_per_event": cpu_per_event,
        "transit": statistics.median(transits),
        "transit_p99": statistics.quantiles(transits, n=100)[-1],
        "paced_tokens_per_s": paced / one_seconds,
        "eight_tokens_per_s": 8 * paced / max(latency for latency, _ in streams),
        "p95_latency": statistics.quantiles(latencies, n=20)[-1],
        "release": release,
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--role", choices=("upstream", "front"))
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args(argv)
    if args.role == "upstream":
        asyncio.run(run_upstream(*args.paths))
        return 0
    if args.role == "front":
        asyncio.run(run_front(*args.paths))
        return 0
    folder = tempfile.mkdtemp(prefix="vorn-bench-")
    unix_path = os.path.join(folder, "up.sock")
    upstream, direct_port = start("upstream", unix_path, folder)
    relay, front_port = start("front", unix_path, folder)
    try:
        rows: list[tuple[dict[str, float], dict[str, float]]] = []
        for _ in range(args.rounds):
            rows.append((measure(direct_port, folder, upstream.pid), measure(front_port, folder, relay.pid)))
    finally:
        relay.terminate()
        upstream.terminate()
        relay.wait()
        upstream.wait()
        shutil.rmtree(folder, ignore_errors=True)

    def ratio(name: str) -> float:
        return statistics.median(via[name] / direct[name] for direct, via in rows)

    def median(name: str, way: int) -> float:
        return statistics.median(row[way][name] for row in rows)

    release = statistics.median(via["release"] for _, via in rows)
    figures = [
        ("event from upstream to client, median microseconds, direct", median("transit", 0), None),
        ("  through the front", median("transit", 1), None),
        ("  p99 direct", median("transit_p99", 0), None),
        ("  p99 through the front", median("transit_p99", 1), None),
        ("front's processor time per event, microseconds", median("cpu_per_event", 1), None),
        ("1 stream at 200 tokens/s: tokens/s ratio", ratio("paced_tokens_per_s"), (">=", 0.97)),
        ("8 streams at 200 tokens/s: delivered tokens/s ratio", ratio("eight_tokens_per_s"), (">=", 0.95)),
        ("8 concurrent 50 ms answers: p95 latency ratio", ratio("p95_latency"), ("<=", 1.1)),
        ("hang-up to upstream closed, seconds (front)", release, ("<=", 0.2)),
    ]
    missed = False
    for label, value, target in figures:
        met = target is None or (value >= target[1] if target[0] == ">=" else value <= target[1])
        missed |= not met
        goal = "" if target is None else f"  (target {target[0]} {target[1]}{'' if met else ', MISSED'})"
        print(f"{label}: {value:.4g}{goal}")
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
