"""The engine's llama-server as a running process: its start (it ends with the serve
process, however that ends), its readiness, its output, and requests to it over its
private Unix socket. Only the serve process runs it; ``llama_server`` plans it.
"""

from __future__ import annotations

import contextlib
import errno
import http.client
import json
import os
import socket
import subprocess
import sys
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

HEALTH_POLL = 0.02
WARM_UP_PROMPT = "Hello"
# The request that warms up a model of each kind: a chat model's is a one-token completion.
WARM_UPS: dict[str, tuple[str, dict[str, Any]]] = {
    "embedding": ("/v1/embeddings", {"input": WARM_UP_PROMPT}),
    "reranking": ("/v1/rerank", {"query": WARM_UP_PROMPT, "documents": [WARM_UP_PROMPT]}),
}
CHAT_WARM_UP = ("/v1/completions", {"prompt": WARM_UP_PROMPT, "max_tokens": 1})


# --- talking to it over its Unix socket ------------------------------------------------


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, socket_path: Path, timeout: float) -> None:
        super().__init__("localhost", timeout=timeout)
        self.socket_path = str(socket_path)

    def connect(self) -> None:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        try:
            sock.connect(self.socket_path)
        except OSError:
            sock.close()
            raise
        self.sock = sock


def request(
    socket_path: Path, method: str, target: str, body: Any = None, timeout: float = 10.0, key: str | None = None
) -> tuple[int, bytes]:
    """Status and body of one request to the server (with its private ``key``); OSError
    when it cannot be asked."""
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"} if data is not None else {}
    if key is not None:
        headers["Authorization"] = f"Bearer {key}"
    return exchange(UnixHTTPConnection(socket_path, timeout), method, target, data, headers)


def exchange(
    connection: http.client.HTTPConnection, method: str, target: str, data: bytes | None = None,
    headers: Mapping[str, str] | None = None,
) -> tuple[int, bytes]:
    """Status and body of one request on ``connection``, which is closed after it; OSError
    when it cannot be asked or its answer breaks off."""
    try:
        try:
            connection.request(method, target, data, dict(headers or {}))
            response = connection.getresponse()
            return int(response.status), response.read()
        except http.client.HTTPException as exc:
            raise OSError(f"the answer to {method} {target} broke off: {exc}") from None
    finally:
        connection.close()


def warm_up(socket_path: Path, model: str, timeout: float, key: str | None = None, kind: str = "chat") -> None:
    """One request of the model's kind through the server's task queue (in a router,
    loading ``model``): a one-token completion, an embedding, or a ranking."""
    target, body = WARM_UPS.get(kind, CHAT_WARM_UP)
    status, text = request(socket_path, "POST", target, {"model": model, **body}, timeout=timeout, key=key)
    if status != 200:
        raise OSError(f"the warm-up answered {status}: {text[:300].decode('utf-8', 'replace')}")


def slots_progress(
    socket_path: Path, model: str | None, timeout: float, key: str | None = None
) -> tuple[Any, ...] | None:
    """What the slots that are working have done so far (empty when none works), from
    ``/slots``; None when the server does not answer it in ``timeout`` s.

    ``/health`` is answered without the engine, and ``/slots`` even while a decode runs:
    a decode that hangs (a frozen worker) shows as working slots whose counts stand still."""
    target = "/slots" if model is None else f"/slots?model={model}&autoload=false"
    try:
        status, body = request(socket_path, "GET", target, timeout=timeout, key=key)
    except OSError:
        return None
    # A router's model that is not loaded now has no queue to ask: the router answered.
    if status != 200:
        return () if model is not None and status == 400 else None
    try:
        slots = json.loads(body)
    except ValueError:
        return None
    progress = []
    for slot in slots if isinstance(slots, list) else []:
        if not isinstance(slot, dict) or not slot.get("is_processing"):
            continue
        steps = slot.get("next_token")
        decoded = [step.get("n_decoded") for step in steps if isinstance(step, dict)] if isinstance(steps, list) else []
        progress.append((slot.get("id"), slot.get("id_task"), slot.get("n_prompt_tokens_processed"), *decoded))
    return tuple(progress)


# --- the child -------------------------------------------------------------------------


class ServerExited(Exception):
    """The server ended before it was ready."""

    def __init__(self, status: int) -> None:
        super().__init__(f"llama-server ended with status {status}")
        self.status = status


@dataclass
class ServerSpec:
    """Everything that starts one llama-server: how to start it again after a crash."""

    argv: list[str]
    env: dict[str, str]
    socket_path: Path
    # The model the warm-up asks for (the default one in a router), and its kind.
    warm_model: str
    router: bool = False
    models: list[str] = field(default_factory=list)
    # The workers its layers are spread over, ``HOST:PORT`` each.
    workers: list[str] = field(default_factory=list)
    warm_kind: str = "chat"
    # The key every request to it carries (in its environment as ENGINE_KEY_VARIABLE):
    # a router's model servers listen on loopback ports that other local users reach.
    api_key: str | None = None


# Run as ``python -I -S -c DIE_WITH_PARENT PID PROGRAM ARGS...``: asks the kernel to
# send the program SIGTERM when the thread of PID that started it goes, by any means
# (SIGKILL too), then becomes the program, which keeps this pid. Without it a serve
# process killed outright leaves the engine's server running, holding its memory.
DIE_WITH_PARENT = """
import ctypes, os, signal, sys
PR_SET_PDEATHSIG = 1
try:
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
except (OSError, AttributeError):
    pass
if os.getppid() != int(sys.argv[1]):
    os._exit(1)  # the parent went before the request took hold
try:
    os.execv(sys.argv[2], sys.argv[2:])
except OSError as exc:
    print(f"could not start {sys.argv[2]}: {exc.strerror}", flush=True)
    os._exit(127)
"""


_starter: Any = None


def _starting_thread() -> Any:
    """The one thread (made at the first start) that starts every server."""
    global _starter
    if _starter is None:
        from concurrent.futures import ThreadPoolExecutor

        _starter = ThreadPoolExecutor(max_workers=1, thread_name_prefix="engine-start")
    return _starter


def start_server(spec: ServerSpec, cwd: Path) -> subprocess.Popen[bytes]:
    """Start llama-server, which ends with this process; its output comes on the
    process's stdout pipe for the log. OSError when its binary cannot be run."""
    # A socket file left by a server that crashed makes the next one fail to bind.
    with contextlib.suppress(FileNotFoundError):
        spec.socket_path.unlink()
    binary = spec.argv[0]
    if not os.access(binary, os.X_OK):
        code = errno.EACCES if os.path.exists(binary) else errno.ENOENT
        raise OSError(code, os.strerror(code), binary)
    # The kernel's signal comes when the thread that started the server ends, not the
    # process: every server is started from one thread that lasts as long as the process.
    return _starting_thread().submit(
        subprocess.Popen,
        [sys.executable, "-I", "-S", "-c", DIE_WITH_PARENT, str(os.getpid()), *spec.argv],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=spec.env,
        cwd=cwd,
        # Its own group: a Ctrl-C at the terminal is the supervisor's to handle.
        start_new_session=True,
    ).result()


def wait_ready(
    spec: ServerSpec,
    process: subprocess.Popen[bytes],
    timeout: float,
    warm_up_timeout: float = 600.0,
    poll: float = HEALTH_POLL,
) -> None:
    """Return once ``/health`` answers 200 and a one-token warm-up came back.

    ServerExited when the process ends first; TimeoutError when time runs out.
    """
    deadline = time.monotonic() + timeout
    while True:
        status = process.poll()
        if status is not None:
            raise ServerExited(status)
        try:
            if request(spec.socket_path, "GET", "/health", timeout=2.0, key=spec.api_key)[0] == 200:
                break
        except OSError:
            pass
        if time.monotonic() >= deadline:
            raise TimeoutError(f"llama-server did not answer within {timeout:g} s")
        time.sleep(poll)
    try:
        warm_up(spec.socket_path, spec.warm_model, warm_up_timeout, spec.api_key, spec.warm_kind)
    except OSError:
        status = process.poll()
        if status is not None:
            raise ServerExited(status) from None
        raise


def copy_output(source: IO[bytes], write: Callable[[bytes], None]) -> None:
    """Pass the server's output to ``write`` line by line until it closes."""
    for line in iter(source.readline, b""):
        write(line)
