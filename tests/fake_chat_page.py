"""A small OpenAI-compatible server that also serves a static folder at ``/``, as the
real launcher does with ``--static``: run in-process by the page's tests, or by path as
the fake engine's launcher for ``serve --gui``."""

from __future__ import annotations

import argparse
import json
import signal
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import http_fakes

MODEL_ID = "tiny-test-model.gguf"
CONTENT_TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml"}


@dataclass
class FakeApi:
    """What the fake server answers, and what it saw."""

    static: Path | None
    pieces: list[str] = field(default_factory=lambda: ["Hel", "lo", ", wor", "ld!"])
    line_end: str = "\n"
    piece_delay: float = 0.0
    api_key: str | None = None
    fail_status: int | None = None
    # After this many pieces the connection closes without the stream's end.
    cut_after: int | None = None
    requests: list[dict[str, Any]] = field(default_factory=list)
    auth_headers: list[str | None] = field(default_factory=list)
    client_left: threading.Event = field(default_factory=threading.Event)
    url: str = ""
    # What /v1/models lists, the default first; an answer names the model asked for.
    models: list[str] = field(default_factory=lambda: [MODEL_ID])
    # The name an answer gives for the model asked for, where the server names it otherwise.
    answered_by: dict[str, str] = field(default_factory=dict)
    # The kind /v1/models gives a model, where it gives one.
    kinds: dict[str, str] = field(default_factory=dict)


class Handler(http_fakes.Handler):
    server: ApiServer

    def _authorised(self) -> bool:
        api = self.server.api
        api.auth_headers.append(self.headers.get("Authorization"))
        if self.authorised(api.api_key):
            return True
        self.send_json(401, {"error": {"message": "Invalid API key", "type": "invalid_request_error"}})
        return False

    def do_GET(self) -> None:
        api = self.server.api
        if self.path == "/v1/models":
            if self._authorised():
                entries = [{"id": model, "object": "model", **({"kind": api.kinds[model]} if model in api.kinds else {})}
                           for model in api.models]
                self.send_json(200, {"object": "list", "data": entries})
            return
        name = "index.html" if self.path == "/" else self.path.lstrip("/")
        file = None if api.static is None else api.static / name
        if file is None or "/" in name or not file.is_file():
            self.send_json(404, {"detail": "Not Found"})
            return
        data = file.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", CONTENT_TYPES.get(file.suffix, "application/octet-stream"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self) -> None:
        api = self.server.api
        body = self.read_json()
        if self.path != "/v1/chat/completions" or not self._authorised():
            return
        api.requests.append(body)
        if api.fail_status is not None:
            self.send_json(api.fail_status, {"error": {"message": "model failed to load"}})
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        end = api.line_end
        asked = body.get("model") or api.models[0]
        model = api.answered_by.get(asked, asked)
        pieces = api.pieces if api.cut_after is None else api.pieces[: api.cut_after]
        # Each piece is a token: max_tokens ends the answer there, as the engine does.
        bound = body.get("max_tokens")
        finish = "length" if isinstance(bound, int) and len(pieces) > bound else "stop"
        pieces = pieces[:bound] if finish == "length" else pieces
        events = [
            {"id": "c1", "object": "chat.completion.chunk", "model": model,
             "choices": [{"index": 0, "delta": {"role": "assistant"}, "finish_reason": None}]},
            *(
                {"id": "c1", "object": "chat.completion.chunk", "model": model,
                 "choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]}
                for piece in pieces
            ),
        ]
        if api.cut_after is None:
            events.append({"id": "c1", "object": "chat.completion.chunk", "model": model,
                           "choices": [{"index": 0, "delta": {}, "finish_reason": finish}]})
        try:
            self.wfile.write(f": keep-alive comment{end}{end}".encode())
            for event in events:
                text = f"data: {json.dumps(event)}{end}{end}".encode()
                # Each event goes out in two writes cut mid-line (and, for CRLF, between
                # CR and LF), so the page must put lines together across reads.
                cut = len(text) - len(end) - 1 if end != "\r\n" else len(text) - 1
                for part in (text[:cut], text[cut:]):
                    self.wfile.write(part)
                    self.wfile.flush()
                    time.sleep(0.01)
                time.sleep(api.piece_delay)
            if api.cut_after is not None:
                self.close_connection = True
                return
            self.wfile.write(f"data: [DONE]{end}{end}".encode())
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            api.client_left.set()


class ApiServer(http_fakes.Server):
    def __init__(self, api: FakeApi, sock: socket.socket | None) -> None:
        super().__init__(Handler, sock)
        self.api = api


def start(api: FakeApi, sock: socket.socket | None = None) -> ApiServer:
    """Serve ``api`` on ``sock`` (a free loopback port by default) from a thread."""
    server = ApiServer(api, sock)
    api.url = f"{server.url}/"
    return server.start()


def main(argv: list[str] | None = None) -> int:
    """Stand in for the server launcher: takes its arguments and serves until SIGTERM."""
    parser = argparse.ArgumentParser()
    parser.add_argument("launcher")
    parser.add_argument("--model", required=True)
    parser.add_argument("--alias", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--static")
    args, _ = parser.parse_known_args(argv)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    api = FakeApi(static=Path(args.static) if args.static else None, models=[args.alias])
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    server = start(api, sock)
    print(f"fake chat page server on {api.url} serving {args.static}", file=sys.stderr, flush=True)
    stopped.wait()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
