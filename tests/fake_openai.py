"""A small OpenAI-compatible server in a thread of the test, for the chat client's tests:
/v1/models and streamed or plain /v1/chat/completions, with the API key checked.

Its answer to a question shows what it was asked: ``answer N to: QUESTION`` where N
counts the user messages of the request, so a test sees whether the conversation's
history was sent; each word is a token, and ``max_tokens`` cuts the streamed answer short.
(The serving tests run tests/fake_llama_server.py in the engine's place instead.)
"""

from __future__ import annotations

import contextlib
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

def answer_for(messages: list[dict[str, Any]]) -> str:
    questions = [m.get("content", "") for m in messages if m.get("role") == "user"]
    return f"answer {len(questions)} to: {questions[-1] if questions else ''}"


def pieces_of(text: str) -> list[str]:
    words = text.split(" ")
    return [word if i == 0 else f" {word}" for i, word in enumerate(words)]


class Handler(BaseHTTPRequestHandler):
    server: FakeHTTPServer
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:
        sys.stderr.write("fake-openai: " + format % args + "\n")

    def _authorised(self) -> bool:
        key = self.server.api_key
        if key is None or self.headers.get("Authorization") == f"Bearer {key}":
            return True
        self._send_json(401, {"detail": "Invalid API key"})
        return False

    def _send_json(self, status: int, data: Any) -> None:
        body = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self) -> None:
        self.server.requests.append(("GET", self.path, None))
        if not self._authorised():
            return
        if time.monotonic() < self.server.busy_until:
            self._send_json(503, {"detail": "Service is not available"})
        elif self.path == "/v1/models":
            self._send_json(200, {"object": "list", "data": [{"id": self.server.model, "object": "model"}]})
        else:
            self._send_json(404, {"detail": "Not Found"})

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        self.server.requests.append(("POST", self.path, body))
        if not self._authorised():
            return
        if self.path != "/v1/chat/completions":
            self._send_json(404, {"detail": "Not Found"})
            return
        text = answer_for(body.get("messages", []))
        if not body.get("stream"):
            self._send_json(200, {"choices": [{"index": 0, "message": {"role": "assistant", "content": text}}]})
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
            for piece in pieces_of(text)[: body.get("max_tokens")]:
                time.sleep(self.server.token_delay)
                self._event({"choices": [{"index": 0, "delta": {"content": piece}}]})
            if self.server.cut_short:
                return
            self._event({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
            self.wfile.write(b"data: [DONE]\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.server.interrupted.set()

    def _event(self, data: Any) -> None:
        self.wfile.write(b"data: " + json.dumps(data).encode() + b"\r\n\r\n")
        self.wfile.flush()


class FakeHTTPServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, sock: socket.socket, model: str, api_key: str | None, token_delay: float) -> None:
        super().__init__(sock.getsockname()[:2], Handler, bind_and_activate=False)
        self.socket.close()
        self.socket = sock
        self.server_address = sock.getsockname()[:2]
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
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        self.httpd = FakeHTTPServer(sock, model, api_key, token_delay)
        self.httpd.stream_body = stream_body
        self.port = int(sock.getsockname()[1])
        self.url = f"http://127.0.0.1:{self.port}/v1"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def requests(self) -> list[tuple[str, str, Any]]:
        return self.httpd.requests

    def __enter__(self) -> FakeOpenAI:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(5)
