"""A stand-in for llama-server on a Unix socket, for the front's tests and benchmark.

It answers as llama-server does where the front cares: ``GET /health``, ``GET /v1/models``
(with the CORS and connection headers llama-server sends, which the front must drop),
and ``POST /v1/chat/completions``, streamed as chunked SSE or as one JSON answer. The
request body steers it: ``words`` (how many events), ``delay`` (seconds between them),
``wait`` (hold after the first event until ``release`` is set or the client leaves).
Every request is recorded with the headers and body it came with, the exact bytes of
the answer's body, and when the client went away, if it did.
"""

from __future__ import annotations

import json
import os
import select
import shutil
import socket
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Any

import http_fakes


@dataclass
class Seen:
    method: str
    path: str
    headers: dict[str, str]
    body: bytes
    sent: bytearray = field(default_factory=bytearray)
    finished: threading.Event = field(default_factory=threading.Event)
    gone: threading.Event = field(default_factory=threading.Event)
    gone_at: float | None = None


class _Handler(http_fakes.Handler):
    protocol_version = "HTTP/1.1"
    owner: FakeUpstream

    def _seen(self, body: bytes) -> Seen:
        seen = Seen(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
        self.owner.arrived(seen)
        return seen

    def _json(self, seen: Seen, status: int, data: Any, extra: dict[str, str] | None = None) -> None:
        seen.sent += self.send_json(status, data, extra, content_type="application/json; charset=utf-8")
        seen.finished.set()

    def do_GET(self) -> None:
        seen = self._seen(b"")
        if self.path == "/health":
            self._json(seen, 200, {"status": "ok"})
        elif self.path == "/v1/models":
            # What llama-server adds by default, and what the front must never let out.
            cors = {"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Credentials": "true",
                    "Keep-Alive": "timeout=5, max=100", "Connection": "keep-alive"}
            self._json(seen, 200, {"object": "list", "data": [{"id": "fake", "object": "model"}]}, cors)
        else:
            self._json(seen, 404, {"error": {"message": "File Not Found", "type": "not_found_error"}})

    def do_HEAD(self) -> None:
        self.do_GET()

    def do_OPTIONS(self) -> None:
        self._json(self._seen(b""), 200, {}, {"Access-Control-Allow-Origin": "*",
                                             "Access-Control-Allow-Methods": "GET, POST"})

    def do_POST(self) -> None:
        body = self.read_body()
        seen = self._seen(body)
        try:
            asked = json.loads(body or b"{}")
        except ValueError:
            asked = {}
        words = int(asked.get("words", 3))
        if not asked.get("stream"):
            time.sleep(float(asked.get("delay", 0)))
            self._json(seen, 200, {"object": "chat.completion", "words": words, "body_size": len(body)})
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        events = [json.dumps({"choices": [{"delta": {"content": f"word{i} "}}]}) for i in range(words)]
        for index, event in enumerate([*events, "[DONE]"]):
            if not self._chunk(seen, b"data: %s\n\n" % event.encode()):
                return
            if index == 0 and asked.get("wait"):
                if not self._hold(seen, None):
                    return
            elif not self._hold(seen, float(asked.get("delay", 0))):
                return
        self._chunk(seen, b"")
        seen.finished.set()

    def _chunk(self, seen: Seen, data: bytes) -> bool:
        try:
            seen.sent += self.write_chunk(data)
        except OSError:
            self._went(seen)
            return False
        return True

    def _hold(self, seen: Seen, seconds: float | None) -> bool:
        """Waits ``seconds`` (None: until released), watching for the client to leave."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while True:
            if deadline is None:
                if self.owner.release.is_set():
                    return True
                wait = 0.01
            else:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    return True
            readable, _, _ = select.select([self.connection], [], [], min(wait, 0.01))
            if readable and not self._peek():
                self._went(seen)
                return False

    def _peek(self) -> bytes:
        try:
            return self.connection.recv(1, socket.MSG_PEEK)
        except OSError:
            return b""

    def _went(self, seen: Seen) -> None:
        seen.gone_at = time.monotonic()
        seen.gone.set()
        self.close_connection = True


class FakeUpstream:
    """The fake on a Unix socket in a private folder; a context manager that always stops it."""

    def __init__(self) -> None:
        # AF_UNIX paths are short: a folder of its own under the temporary root.
        self.folder = tempfile.mkdtemp(prefix="vorn-up-")
        self.path = os.path.join(self.folder, "llama.sock")
        self.release = threading.Event()
        self.requests: list[Seen] = []
        self._changed = threading.Condition()
        handler = type("Handler", (_Handler,), {"owner": self})
        self.server = http_fakes.Server(handler, http_fakes.unix_socket(self.path))

    def __enter__(self) -> FakeUpstream:
        self.server.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.release.set()
        try:
            self.server.stop()
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

    def arrived(self, seen: Seen) -> None:
        with self._changed:
            self.requests.append(seen)
            self._changed.notify_all()

    def wait_for(self, count: int, timeout: float = 10.0) -> list[Seen]:
        """The first ``count`` requests, once that many have arrived."""
        with self._changed:
            if not self._changed.wait_for(lambda: len(self.requests) >= count, timeout):
                raise AssertionError(f"{len(self.requests)} requests reached the upstream, not {count}")
            return self.requests[:count]
