"""What the tests' HTTP fakes share: a server for a handler class, on a free port of
127.0.0.1 unless given a bound socket (TCP or Unix), run from a daemon thread and
always stopped (``with Server(Handler) as server: server.url``); and a handler base
that is quiet and speaks JSON.

The fake llama-server runs as a program of its own and imports this module from its
folder, so it keeps to the standard library.
"""

from __future__ import annotations

import json
import socket
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


def unix_socket(path: str) -> socket.socket:
    """A stream socket bound to ``path``, for a server to listen on."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.bind(path)
    except BaseException:
        sock.close()
        raise
    return sock


class Server(ThreadingHTTPServer):
    """Serves ``handler`` on ``sock``, a bound socket (default: a free port of 127.0.0.1).

    ``start`` serves from a daemon thread; ``stop`` (or leaving the ``with`` block, on
    an error too) ends that and closes the socket. A program may call
    ``serve_forever`` itself instead.
    """

    request_queue_size = 16

    def __init__(self, handler: type[BaseHTTPRequestHandler], sock: socket.socket | None = None) -> None:
        if sock is None:
            sock = socket.socket()
            # As HTTPServer binds: the port may be bound again by a later server once this one closes.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(("127.0.0.1", 0))
        # The socket comes bound, so the base's own socket and bind are skipped.
        socketserver.BaseServer.__init__(self, sock.getsockname(), handler)
        self.socket = sock
        self.thread: threading.Thread | None = None
        try:
            sock.listen(self.request_queue_size)
        except BaseException:
            sock.close()
            raise

    def handle_error(self, request: object, client_address: object) -> None:
        # A client that went away is no fault of the fake (the front drops connections on
        # purpose), and a traceback from a handler that outlived its test would land in
        # the output of whichever test runs then.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)

    @property
    def port(self) -> int:
        return int(self.server_address[1])

    @property
    def url(self) -> str:
        return f"http://{self.server_address[0]}:{self.port}"

    def start(self) -> Server:
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        try:
            self.thread.start()
        except BaseException:
            self.thread = None
            self.server_close()
            raise
        return self

    def stop(self) -> None:
        """Stops serving, if it started, and closes the socket; a second call does nothing more."""
        try:
            if self.thread is not None:
                self.shutdown()
                self.thread.join(timeout=10)
        finally:
            self.server_close()

    def __enter__(self) -> Server:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


class Handler(BaseHTTPRequestHandler):
    """A handler base: no request log, JSON answers and bodies, chunks, bearer keys."""

    def address_string(self) -> str:
        # A client of a Unix socket has no address.
        return "unix" if self.connection.family == socket.AF_UNIX else str(self.client_address[0])

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def send_json(
        self, status: int, data: Any, headers: dict[str, str] | None = None, content_type: str = "application/json"
    ) -> bytes:
        """Answers ``data`` as JSON with ``status`` and ``headers``; the body it sent
        (none to a HEAD request)."""
        body = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return b""
        self.wfile.write(body)
        return body

    def read_body(self) -> bytes:
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def read_json(self) -> Any:
        """The request's JSON body; an empty body reads as ``{}``."""
        return json.loads(self.read_body() or b"{}")

    def write_chunk(self, data: bytes) -> bytes:
        """Sends ``data`` as one chunk of a chunked body (empty: the last one); the bytes sent."""
        framed = b"%x\r\n%s\r\n" % (len(data), data)
        self.wfile.write(framed)
        self.wfile.flush()
        return framed

    def authorised(self, key: str | None) -> bool:
        """Whether the request may pass: no key is asked for, or it carries ``key`` as a bearer token."""
        return key is None or self.headers.get("Authorization") == f"Bearer {key}"
