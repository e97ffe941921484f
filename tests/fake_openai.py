"""A small OpenAI-compatible server in a thread of the test, for the chat client's tests:
/v1/models and streamed or plain /v1/chat/completions, with the API key checked.

Its answer to a question shows what it was asked: ``answer N to: QUESTION`` where N
counts the user messages of the request, so a test sees whether the conversation's
history was sent; each word is a token, and ``max_tokens`` cuts the streamed answer short.
(The serving tests run tests/fake_llama_server.py in the engine's place instead; both
answer alike.)
"""

from __future__ import annotations

import contextlib
import json
import sys
import threading
import time
from typing import Any

import http_fakes
from fake_llama_server import answer_for, pieces_of


class Handler(http_fakes.Handler):
    server: FakeHTTPServer
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:
        sys.stderr.write("fake-openai: " + format % args + "\n")

    def _authorised(self) -> bool:
        if self.authorised(self.server.api_key):
            return True
        self.send_json(401, {"detail": "Invalid API key"})
        return False

    def do_GET(self) -> None:
        self.server.requests.append(("GET", self.path, None))
        if not self._authorised():
            return
        if time.monotonic() < self.server.busy_until:
            self.send_json(503, {"detail": "Service is not available"})
        elif self.path == "/api/version":
            # As ollama, whose OpenAI-compatible API this fake then stands for.
            self.send_json(200, {"version": "0.0-fake"})
        elif self.path == "/v1/models":
            self.send_json(200, {"object": "list", "data": [{"id": self.server.model, "object": "model"}]})
        else:
            self.send_json(404, {"detail": "Not Found"})

    def do_POST(self) -> None:
        body = self.read_json()
        self.server.requests.append(("POST", self.path, body))
        if not self._authorised():
            return
        if self.path != "/v1/chat/completions":
            self.send_json(404, {"detail": "Not Found"})
            return
        text = answer_for(body.get("messages", []))
        if not body.get("stream"):
            self.send_json(200, {"choices": [{"index": 0, "message": {"role": "assistant", "content": text}}]})
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.server.stream_body is not None:
            with contextlib.suppress(BrokenPipeError, ConnectionResetError):  # a client that stops reading
                self.wfile.write(self.server.stream_body)
            return
        try:
            self.wfile.write(b": ping\r\n\r\n")
            self._event({"choices": [{"index": 0, "delta": {"role": "assistant"}}]})
            pieces = pieces_of(text)
            bound = body.get("max_tokens")
            for piece in pieces[:bound]:
                time.sleep(self.server.token_delay)
                self._event({"choices": [{"index": 0, "delta": {"content": piece}}]})
            if self.server.cut_short:
                return
            finish = "length" if bound is not None and len(pieces) > bound else "stop"
            self._event({"choices": [{"index": 0, "delta": {}, "finish_reason": finish}]})
            self.wfile.write(b"data: [DONE]\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.server.interrupted.set()

    def _event(self, data: Any) -> None:
        self.wfile.write(b"data: " + json.dumps(data).encode() + b"\r\n\r\n")
        self.wfile.flush()


class FakeHTTPServer(http_fakes.Server):
    def __init__(self, model: str, api_key: str | None, token_delay: float) -> None:
        super().__init__(Handler)
        self.model = model
        self.api_key = api_key
        self.token_delay = token_delay
        self.requests: list[tuple[str, str, Any]] = []
        self.interrupted = threading.Event()
        self.busy_until = 0.0
        # Sent as the whole streamed answer instead of the usual one, when set.
        self.stream_body: bytes | None = None
        # End the streamed answer before its last event and [DONE].
        self.cut_short = False


class FakeOpenAI:
    """The fake server in a thread of the test: ``with FakeOpenAI() as fake: fake.url``."""

    def __init__(
        self, model: str = "fake-model", api_key: str | None = None, token_delay: float = 0.0,
        stream_body: bytes | None = None,
    ) -> None:
        self.httpd = FakeHTTPServer(model, api_key, token_delay)
        self.httpd.stream_body = stream_body
        self.port = self.httpd.port
        self.url = f"{self.httpd.url}/v1"

    @property
    def requests(self) -> list[tuple[str, str, Any]]:
        return self.httpd.requests

    def __enter__(self) -> FakeOpenAI:
        self.httpd.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.httpd.stop()
