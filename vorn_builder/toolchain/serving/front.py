"""The public front of `serve`: checks every request, then relays it to llama-server.

llama-server listens on a private Unix socket that only this front reaches. The front
keeps the promises the engine's server cannot keep alone: the API key compared in
constant time and required on every path but the chat page's own files; only the paths
and request headers that clients and the page use are passed on (``API_ROUTES``,
``PASSED_HEADERS``), so no client reaches the engine's slot, model or stream management,
nor turns off its cancellation; the Host check
against DNS rebinding on loopback (421); no cross-origin approval ever (every
``Access-Control-*`` header of the upstream is dropped); bounds on the request body
(413), on the time a request may take to arrive (408), on open connections and on
waiting generation requests (503 with ``Retry-After``). A generation request waits for
a slot unless the work ahead of it (each request's ``max_tokens`` at the engine's recent
speed) would keep it waiting longer than the queue's time limit, or the queue is at its
hard cap. Media only inline (an image as a ``data:`` URL: an address would have the
engine fetch it itself, 400), and a larger body only for a request that carries an
image to a vision model. The answer of ``/v1/models`` gains each model's kind. Other
responses stream through as
they arrive, byte for byte, and a client that hangs up closes its upstream connection
at once, which makes llama-server cancel the task and free the slot.

Standard library only: the serve process runs it in its asyncio loop.
"""

from __future__ import annotations

import asyncio
import collections
import json
import math
import os
import re
import socket
import time
import urllib.parse
from collections.abc import Callable
from dataclasses import dataclass
from http import HTTPStatus
from pathlib import Path

from ... import durable
from .address import is_loopback
from .relay import ANSWER_BUFFER, MAX_LINE, Dechunker, Upstream
from .request_body import (
    Refusal,
    budget_of,
    check_generation,
    check_media,
    request_budget,
    too_large,
    with_kinds,
)

READ_SIZE = 256 * 1024
MAX_HEADERS = 100
MAX_HEAD = 64 * 1024
STATIC_LIMIT = 16 * 1024 * 1024
QUEUE_RETRY_SECONDS = 1
UNAVAILABLE_RETRY_SECONDS = 5
# A refused client gets this long to take its answer before the connection is dropped.
LINGER_SECONDS = 1.0
# How often a client that shut its sending side is looked at: has it closed the connection?
HALF_CLOSE_POLL = 0.1
# The kernel's state of a TCP connection that the far end reset.
TCP_CLOSE = 7
# The most that one answer may carry to its client; beyond it the answer is cut off.
MAX_ANSWER = 128 * 1024 * 1024
API_PREFIX = "/v1/"
# The page's own addresses, and what they answer when the server serves no page.
PAGE_PATHS = ("/", "/index.html")
PAGE_OFF = (
    "the chat page is off: this server was started without --gui;"
    " start it with `vorn-builder serve --gui` to serve the page here"
)
CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".txt": "text/plain; charset=utf-8",
    ".woff2": "font/woff2",
}
PAGE_HEADERS = (
    b"X-Content-Type-Options: nosniff\r\n"
    b"Content-Security-Policy: default-src 'self'\r\n"
    b"X-Frame-Options: DENY\r\n"
    b"Referrer-Policy: no-referrer\r\n"
)
TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
METHOD = re.compile(rb"[A-Z]+")
# Control characters other than tab have no place in a header value; a lone CR
# or NUL is how a request smuggles a second meaning past one of two parsers.
BAD_VALUE = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]")
PORT = re.compile(r":[0-9]{1,5}")
SINGLE_HEADERS = (b"host", b"content-length", b"transfer-encoding", b"authorization")
# What clients and the page ask of the engine, and how; any other path is the front's 404.
# Its slot, stream, model-loading and property paths are the supervisor's alone, which
# asks the engine's socket directly.
API_ROUTES: dict[str, tuple[bytes, ...]] = {
    "/v1/chat/completions": (b"POST",),
    "/v1/completions": (b"POST",),
    "/v1/embeddings": (b"POST",),
    "/v1/rerank": (b"POST",),
    "/v1/models": (b"GET", b"HEAD"),
    "/health": (b"GET", b"HEAD"),
}
# The request headers passed on; every other one is dropped. A header the engine reads
# as an instruction (one that ties a request to a stored conversation keeps it working
# after its client hung up) never reaches it.
PASSED_HEADERS = frozenset((b"content-type", b"accept"))
CONTENT_LENGTH = re.compile(rb"(?im)^content-length:[^\r\n]*\r\n")
MODELS_PATHS = ("/v1/models", "/models")
# The most of a /v1/models answer that is read to add the kinds (a few KB per model).
MODELS_LIMIT = 4 * 1024 * 1024


def host_is_loopback(value: bytes) -> bool:
    """Whether a Host header value names a loopback host (with an optional port)."""
    text = value.decode("latin-1")
    if text.startswith("["):
        end = text.find("]")
        if end < 0:
            return False
        name, port = text[: end + 1], text[end + 1 :]
    else:
        name, colon, port = text.partition(":")
        port = colon + port
    return (not port or PORT.fullmatch(port) is not None) and is_loopback(name)


@dataclass(frozen=True)
class FrontSettings:
    upstream: str  # path of llama-server's Unix socket
    api_key: str | None  # None: no key required
    loopback_only: bool  # bound to loopback: the Host header must name loopback, else 421
    static_dir: Path | None = None  # the chat page at / (GET/HEAD served without the key)
    slots: int = 1  # generation requests let through to the engine at once
    engine_slots: int = 1  # of those, the ones it decodes at once
    queue_timeout: float = 60.0  # a request that would wait longer for a slot is refused
    queue_max: int = 200  # the most that may wait, whatever the estimate
    default_tokens: int = 512  # the answer's length assumed for a request that sets no max_tokens
    max_body: int = 8 * 1024 * 1024
    # The bound of a request that carries an image (None: as any other): with a vision
    # model served, a photo as base64 in a conversation that may hold another.
    max_media_body: int | None = None
    # Each served model's name and kind, for the answer of /v1/models.
    kinds: tuple[tuple[str, str], ...] = ()
    header_timeout: float = 10.0  # request head and body must arrive within this
    send_timeout: float = 20.0  # a client that takes no byte of its answer for this long is dropped
    max_answer: int = MAX_ANSWER
    max_connections: int = 256
    upstream_key: str | None = None  # the engine's own key, sent on in place of the client's


@dataclass(frozen=True)
class Reply:
    """An answer of the front's own."""

    status: int
    headers: bytes
    body: bytes = b""
    head_only: bool = False


class ClientGone(Exception):
    """The client closed or reset its connection."""


class ClientStalled(ClientGone):
    """The client took no byte of its answer for the send timeout: it is dropped."""


@dataclass
class Request:
    method: bytes
    target: bytes
    version: bytes
    headers: list[tuple[bytes, bytes]]  # (name as sent, value)
    single: dict[bytes, bytes]  # lower-case name -> value, for the headers read here
    connection: frozenset[bytes]  # the tokens of the Connection header, lower case

    @property
    def path(self) -> str:
        return self.target.split(b"?", 1)[0].decode("latin-1")

    @property
    def keep_alive(self) -> bool:
        if self.version == b"HTTP/1.0":
            return b"keep-alive" in self.connection
        return b"close" not in self.connection


class Ticket:
    """One generation request's place: the tokens it may ask for, when it got a slot."""

    __slots__ = ("budget", "started", "turn")

    def __init__(self, budget: int) -> None:
        self.budget = budget
        self.started = 0.0
        self.turn: asyncio.Future[None] | None = None


class Client:
    """One client connection: its streams and the bytes read but not yet used."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader = reader
        self.writer = writer
        self.buffer = bytearray()
        self.answering = False  # the answer to the request under way has begun

    async def fill(self) -> bool:
        """Reads more into the buffer; False at the end of the stream."""
        data = await self.reader.read(READ_SIZE)
        self.buffer += data
        return bool(data)

    async def take(self, size: int) -> bytes:
        while len(self.buffer) < size:
            if not await self.fill():
                raise ClientGone()
        data = bytes(self.buffer[:size])
        del self.buffer[:size]
        return data

    async def line(self, limit: int) -> bytes:
        while (end := self.buffer.find(b"\r\n")) < 0:
            if len(self.buffer) > limit:
                raise Refusal(400, "a line of the chunked body is too long")
            if not await self.fill():
                raise ClientGone()
        return await self.take(end + 2)

    async def until_gone(self, request: Request) -> None:
        """Returns when the client hangs up; what it sends meanwhile is kept (pipelining)."""
        try:
            while len(self.buffer) <= MAX_HEAD:
                if not await self.fill():
                    break
            else:
                # A client that floods while it waits is no longer watched; a failed write still ends it.
                await asyncio.Event().wait()
        except OSError:
            return
        if self.answering:
            return  # the end of its input once the answer has begun: it hung up
        # The end of its input right after a whole request: a client that shut its
        # sending side only (common with HTTP/1.0 and scripts) still waits for the
        # answer, while one that closed the connection refuses the first bytes sent
        # to it. An HTTP/1.1 client takes an interim answer, which shows which it is
        # at once; an HTTP/1.0 one is shown by the answer's own first bytes.
        if request.version == b"HTTP/1.1":
            self.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        sock = self.writer.get_extra_info("socket")
        while tcp_state(sock) != TCP_CLOSE:
            await asyncio.sleep(HALF_CLOSE_POLL)


class Front:
    def __init__(self, settings: FrontSettings) -> None:
        self.settings = settings
        self.ready = True  # False: every API request gets 503 with Retry-After
        self._expected = None if settings.api_key is None else f"Bearer {settings.api_key}".encode()
        if self._expected is not None:
            # Only then: the comparison in constant time is OpenSSL's (4 MB resident).
            from hmac import compare_digest

            self._same = compare_digest
        self._kinds = dict(settings.kinds)
        self._static_root = None if settings.static_dir is None else os.path.realpath(settings.static_dir)
        self._server: asyncio.Server | None = None
        self._closed = asyncio.Event()
        self._connections: set[asyncio.Task[None]] = set()
        self._refused: set[asyncio.Task[None]] = set()
        self._active: set[Ticket] = set()
        self._waiting: collections.deque[Ticket] = collections.deque()
        # Held for a planned restart of the engine: requests wait, none goes through.
        self._held = False
        # Tokens per second of one of the engine's slots, as it last reported them (None
        # until it has): what the expected wait is reckoned from.
        self.decode_rate: float | None = None

    async def serve(self, sock: socket.socket) -> None:
        """Accepts on ``sock`` (bound; it is closed when serving ends) until cancelled or closed."""
        self._server = await asyncio.start_server(self._connected, sock=sock, limit=READ_SIZE, backlog=1024)
        try:
            await self._closed.wait()
        finally:
            await self._stop()

    async def close(self) -> None:
        self._closed.set()
        await self._stop()

    async def _stop(self) -> None:
        if self._server is not None:
            self._server.close()
        tasks = [*self._connections, *self._refused]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    # -- one connection ---------------------------------------------------------------

    async def _connected(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        assert task is not None
        sock = writer.get_extra_info("socket")
        if sock is not None and sock.family in (socket.AF_INET, socket.AF_INET6):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        writer.transport.set_write_buffer_limits(high=ANSWER_BUFFER)
        client = Client(reader, writer)
        over = len(self._connections) >= self.settings.max_connections
        # Held apart: a refused connection does not count against the bound, yet is ended on close.
        held = self._refused if over else self._connections
        held.add(task)
        try:
            if over:
                await self._refuse(client, Refusal(503, "too many connections", "unavailable",
                                                   b"Retry-After: %d\r\n" % QUEUE_RETRY_SECONDS))
                return
            first = True
            while await self._exchange(client, first):
                first = False
        except (ClientGone, OSError):
            pass
        except asyncio.CancelledError:
            # The front is closing. Not raised on: asyncio (3.12.1) logs a cancelled
            # connection task as an error.
            pass
        finally:
            held.discard(task)
            # A client that does not take what was written gets no more time.
            if writer.transport.get_write_buffer_size():
                writer.transport.abort()
            else:
                writer.close()

    async def _exchange(self, client: Client, first: bool) -> bool:
        """Answers one request; True when the connection may carry another."""
        try:
            try:
                async with asyncio.timeout(self.settings.header_timeout):
                    request = await self._read_head(client, first)
                    if request is None:
                        return False
                    checked = await self._check(client, request)
            except TimeoutError:
                if first or client.buffer:
                    raise Refusal(408, "the request did not arrive in time") from None
                return False  # an idle kept-alive connection closes quietly
            if isinstance(checked, Reply):
                await self._send(client, checked, request.keep_alive)
                return request.keep_alive
            return await self._relay(client, request, *checked)
        except Refusal as refusal:
            await self._refuse(client, refusal)
            return False

    async def _read_head(self, client: Client, first: bool) -> Request | None:
        while True:
            # Empty lines before a request are allowed (some clients end a body with one).
            while client.buffer.startswith(b"\r\n"):
                del client.buffer[:2]
            end = client.buffer.find(b"\r\n\r\n")
            if end >= 0:
                break
            if len(client.buffer) > MAX_HEAD:
                raise Refusal(431, "the request head is too large")
            if not await client.fill():
                if client.buffer or first:
                    raise ClientGone()
                return None
        head = bytes(client.buffer[:end])
        del client.buffer[: end + 4]
        return parse_head(head)

    async def _check(self, client: Client, request: Request) -> tuple[bytes, int | None] | Reply:
        """The request's body once every check passes, with the tokens a POST may ask for
        (its ``max_tokens``), or the front's own answer."""
        settings = self.settings
        if settings.loopback_only and not host_is_loopback(request.single.get(b"host", b"")):
            raise Refusal(421, "requests must name a loopback host")
        reply = self._own_reply(request)
        if reply is not None:
            await self._read_body(client, request)  # dropped, so the next request starts where it should
            return reply
        if self._expected is not None:
            given = request.single.get(b"authorization", b"")
            if not self._same(given, self._expected):
                raise Refusal(401, "Invalid API key", headers=b"WWW-Authenticate: Bearer\r\n")
        methods = API_ROUTES.get(request.path)
        if methods is None:
            if self._static_root is None and request.path in PAGE_PATHS:
                raise Refusal(404, PAGE_OFF, "not_found_error")
            raise Refusal(404, f"no such path: {request.path}", "not_found_error")
        if request.method not in methods:
            allow = b", ".join(methods)
            raise Refusal(405, f"{request.path} takes {allow.decode()}", headers=b"Allow: %s\r\n" % allow)
        if not self.ready:
            raise Refusal(503, "the model server is restarting", "unavailable",
                          b"Retry-After: %d\r\n" % UNAVAILABLE_RETRY_SECONDS)
        body = await self._read_body(client, request)
        budget = None
        if request.method == b"POST":
            # Parsed once for both: the generation's bounds and its share of the queue.
            asked = check_generation(request.path, body)
            budget = request_budget(body, settings.default_tokens) if asked is None \
                else budget_of(asked, settings.default_tokens)
        if body:
            check_media(body, settings.max_body, settings.max_media_body)
        return body, budget

    def _own_reply(self, request: Request) -> Reply | None:
        """The answer to a preflight or to a request for one of the page's files."""
        if request.method == b"OPTIONS":
            # A preflight: answered, but never with a cross-origin approval.
            return Reply(204, b"Allow: GET, HEAD, POST, OPTIONS\r\n")
        if self._static_root is None or request.method not in (b"GET", b"HEAD"):
            return None
        page = self._static_file(request.path)
        if page is None:
            return None
        data, content_type = page
        headers = b"Content-Type: %s\r\n%s" % (content_type.encode(), PAGE_HEADERS)
        return Reply(200, headers, data, head_only=request.method == b"HEAD")

    async def _read_body(self, client: Client, request: Request) -> bytes:
        # A body over the plain bound is read only up to the bound for images, and kept
        # only when it carries one (check_media).
        limit = max(self.settings.max_body, self.settings.max_media_body or 0)
        length = request.single.get(b"content-length")
        chunked = b"transfer-encoding" in request.single
        if chunked:
            if length is not None or request.single[b"transfer-encoding"].lower() != b"chunked":
                raise Refusal(400, "unsupported Transfer-Encoding")
        elif length is None:
            return b""
        elif not length.isdigit() or len(length) > 18:
            raise Refusal(400, "invalid Content-Length")
        elif int(length) > limit:
            raise Refusal(413, too_large(limit))
        if b"100-continue" in request.single.get(b"expect", b"").lower():
            client.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        if not chunked:
            return await client.take(int(length))
        return await self._read_chunked(client, limit)

    async def _read_chunked(self, client: Client, limit: int) -> bytes:
        body = bytearray()
        while True:
            size_line = (await client.line(MAX_LINE)).split(b";", 1)[0].strip()
            if not size_line or len(size_line) > 16 or not all(c in b"0123456789abcdefABCDEF" for c in size_line):
                raise Refusal(400, "invalid chunk size")
            size = int(size_line, 16)
            if size == 0:
                while await client.line(MAX_LINE) != b"\r\n":
                    pass  # trailers are not passed on
                return bytes(body)
            if len(body) + size > limit:
                raise Refusal(413, too_large(limit))
            body += await client.take(size)
            if await client.take(2) != b"\r\n":
                raise Refusal(400, "invalid chunk")

    def _static_file(self, path: str) -> tuple[bytes, str] | None:
        """The page's file at ``path``: a regular file inside the folder, else None.
        Refuses (404) what tries to leave the folder."""
        if path.startswith(API_PREFIX) or not path.startswith("/"):
            return None
        try:
            name = urllib.parse.unquote(path, errors="strict")
        except UnicodeDecodeError:
            raise Refusal(404, "not found") from None
        parts = [part for part in name.split("/") if part not in ("", ".")]
        if "\x00" in name or ".." in parts:
            raise Refusal(404, "not found")
        if name.endswith("/"):
            parts.append("index.html")
        assert self._static_root is not None
        target = os.path.realpath(os.path.join(self._static_root, *parts))
        if os.path.commonpath((target, self._static_root)) != self._static_root:
            raise Refusal(404, "not found")
        if not os.path.isfile(target):
            return None
        try:
            data = durable.read_regular(target, STATIC_LIMIT)
        except OSError:
            return None
        content_type = CONTENT_TYPES.get(os.path.splitext(target)[1].lower(), "application/octet-stream")
        return data, content_type

    # -- generation slots -------------------------------------------------------------

    @property
    def busy(self) -> bool:
        """Whether a generation request is under way or waiting."""
        return bool(self._active or self._waiting)

    def hold(self) -> None:
        """Generation requests wait from now on, until ``resume``."""
        self._held = True

    def resume(self) -> None:
        self._held = False
        while len(self._active) < self.settings.slots and self._hand_over():
            pass

    def expected_wait(self) -> float | None:
        """Seconds a request that came now would wait for one of the engine's slots: the
        tokens the requests ahead of it may still ask for, at the engine's recent speed;
        None before the engine has told its speed."""
        rate = self.decode_rate
        if not rate or rate <= 0:
            return None
        now = time.monotonic()
        decoding = max(1, self.settings.engine_slots)
        # The first admitted are decoding; the others wait inside the engine, as yet undone.
        active = sorted(self._active, key=lambda ticket: ticket.started)
        left = sum(max(0.0, t.budget - (now - t.started) * rate) for t in active[:decoding])
        left += sum(t.budget for t in active[decoding:])
        left += sum(t.budget for t in self._waiting if t.turn is not None and not t.turn.done())
        return left / (rate * decoding)

    async def _admit(self, budget: int) -> Ticket:
        ticket = Ticket(budget)
        if not self._held and len(self._active) < self.settings.slots and not self._waiting:
            ticket.started = time.monotonic()
            self._active.add(ticket)
            return ticket
        wait = self.expected_wait()
        limit = self.settings.queue_timeout
        if len(self._waiting) >= self.settings.queue_max:
            raise Refusal(503, "every slot is busy and the queue is full", "unavailable",
                          retry_after(QUEUE_RETRY_SECONDS if wait is None else wait - limit))
        if wait is not None and wait > limit:
            raise Refusal(503, f"every slot is busy: this request would wait about {wait:.0f} s,"
                          f" longer than the queue's limit of {limit:g} s", "unavailable",
                          retry_after(wait - limit))
        ticket.turn = asyncio.get_running_loop().create_future()
        self._waiting.append(ticket)
        try:
            await ticket.turn
        except asyncio.CancelledError:
            if ticket.turn.done() and not ticket.turn.cancelled():
                self._release(ticket)  # the slot was handed over as the waiter went away
            elif ticket in self._waiting:
                self._waiting.remove(ticket)
            raise
        return ticket

    def _release(self, ticket: Ticket) -> None:
        self._active.discard(ticket)
        if not self._held and len(self._active) < self.settings.slots:
            self._hand_over()

    def _hand_over(self) -> bool:
        """Gives a free slot to the first request still waiting; False when none waits."""
        while self._waiting:
            ticket = self._waiting.popleft()
            assert ticket.turn is not None
            if not ticket.turn.done():
                ticket.started = time.monotonic()
                self._active.add(ticket)
                ticket.turn.set_result(None)
                return True
        return False

    # -- relaying -----------------------------------------------------------------------

    async def _relay(self, client: Client, request: Request, body: bytes, budget: int | None) -> bool:
        """Passes the request on and its answer back, racing the client's hang-up."""
        client.answering = False
        gone = asyncio.ensure_future(client.until_gone(request))
        exchange = asyncio.ensure_future(self._upstream(client, request, body, budget))
        try:
            await asyncio.wait((gone, exchange), return_when=asyncio.FIRST_COMPLETED)
        finally:
            # Cancelling the exchange closes the upstream connection at once. Both are
            # awaited so that no read of the client's stream is left pending.
            left = [task for task in (gone, exchange) if not task.done()]
            for task in left:
                task.cancel()
            if left:
                await asyncio.wait(left)
        if exchange.cancelled():
            raise ClientGone()
        return exchange.result()

    async def _upstream(self, client: Client, request: Request, body: bytes, budget: int | None) -> bool:
        # Generation requests (every POST) take a place in the queue; the others go through.
        ticket = None if budget is None else await self._admit(budget)

        def engine_done() -> None:
            # The engine's part is over once its answer is all read: its slot is free
            # for the next request while a slow client still takes what is left.
            nonlocal ticket
            if ticket is not None:
                self._release(ticket)
                ticket = None

        try:
            try:
                transport, upstream = await asyncio.get_running_loop().create_unix_connection(
                    Upstream, self.settings.upstream)
            except OSError:
                raise Refusal(503, "the model server is not available", "unavailable",
                              b"Retry-After: %d\r\n" % UNAVAILABLE_RETRY_SECONDS) from None
            try:
                transport.write(upstream_head(request, len(body), self.settings.upstream_key) + body)
                return await self._answer(client, request, upstream, engine_done)
            finally:
                transport.abort()
        finally:
            engine_done()

    async def _answer(self, client: Client, request: Request, upstream: Upstream,
                      engine_done: Callable[[], None]) -> bool:
        try:
            head = await upstream.read_until(b"\r\n\r\n", READ_SIZE)
        except (EOFError, ValueError):
            raise Refusal(502, "the model server sent no answer", "server_error") from None
        # HTTP/1.0 has no chunked framing: its client gets the bare body, ended by the close.
        unchunk = request.version == b"HTTP/1.0"
        status, out, length, chunked = rewrite_head(head, unchunk)
        no_body = request.method == b"HEAD" or status in (204, 304) or status < 200
        framed = no_body or (length is not None and not chunked)
        keep_alive = request.keep_alive and framed
        end = b"Connection: keep-alive\r\n\r\n" if keep_alive else b"Connection: close\r\n\r\n"
        writer = client.writer
        if (self._kinds and status == 200 and request.method == b"GET" and request.path in MODELS_PATHS
                and framed and length is not None and length <= MODELS_LIMIT):
            try:
                listing = with_kinds(await upstream.read_exactly(length), self._kinds)
            except EOFError:
                raise Refusal(502, "the model server's answer was cut short", "server_error") from None
            out = CONTENT_LENGTH.sub(b"Content-Length: %d\r\n" % len(listing), out)
            client.answering = True
            writer.write(out + end + listing)
            engine_done()
            await self._flush(client)
            return keep_alive
        out += end
        client.answering = True
        writer.write(out)
        if no_body or (framed and length == 0):
            engine_done()
            await self._flush(client)
            return keep_alive
        relay = upstream.relay(writer.transport, length if framed else None, self.settings.max_answer,
                               Dechunker() if unchunk and chunked else None)
        # The body goes out from the transport's own callback as it comes; this waits for
        # its end, and meanwhile for a client that lets its answer pile up.
        while (whole := await relay.wait()) is None:
            await self._drain(client)
            relay.resume()
        if not whole:
            return False  # cut short or beyond the bound: closing tells the client, and ends its work
        engine_done()
        await self._flush(client)
        return keep_alive

    async def _drain(self, client: Client) -> None:
        """Waits while the client holds more than ``ANSWER_BUFFER`` unsent; ClientStalled
        when it takes no byte for the send timeout (its work is then cancelled)."""
        transport = client.writer.transport
        while True:
            before = transport.get_write_buffer_size()
            try:
                async with asyncio.timeout(self.settings.send_timeout):
                    await client.writer.drain()
                return
            except TimeoutError:
                if transport.get_write_buffer_size() >= before:
                    raise ClientStalled() from None

    async def _flush(self, client: Client) -> None:
        """Waits until the whole answer is sent, under the same send timeout."""
        transport = client.writer.transport
        transport.set_write_buffer_limits(high=0)
        try:
            await self._drain(client)
        finally:
            transport.set_write_buffer_limits(high=ANSWER_BUFFER)

    # -- answers of the front's own -----------------------------------------------------

    async def _send(self, client: Client, reply: Reply, keep_alive: bool) -> None:
        length = b"" if reply.status == 204 else b"Content-Length: %d\r\n" % len(reply.body)
        out = b"HTTP/1.1 %d %s\r\n%s%sConnection: %s\r\n\r\n" % (
            reply.status, HTTPStatus(reply.status).phrase.encode(), reply.headers, length,
            b"keep-alive" if keep_alive else b"close")
        client.writer.write(out if reply.head_only else out + reply.body)
        await client.writer.drain()

    async def _refuse(self, client: Client, refusal: Refusal) -> None:
        """Sends the refusal, then reads and drops what the client still sends for a moment:
        closing with unread bytes would reset the connection and lose the answer."""
        body = json.dumps({"error": {"message": refusal.message, "type": refusal.kind}}).encode()
        headers = b"Content-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n" + refusal.headers
        try:
            async with asyncio.timeout(LINGER_SECONDS):
                await self._send(client, Reply(refusal.status, headers, body), keep_alive=False)
                client.writer.write_eof()
                while await client.reader.read(READ_SIZE):
                    pass
        except (TimeoutError, OSError):
            pass


def retry_after(seconds: float) -> bytes:
    return b"Retry-After: %d\r\n" % max(1, math.ceil(seconds))


def tcp_state(sock: socket.socket | None) -> int:
    """The kernel's state of a TCP connection (TCP_CLOSE once it is reset or unknown)."""
    if sock is None:
        return TCP_CLOSE
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    except OSError:
        return TCP_CLOSE


def parse_head(head: bytes) -> Request:
    """A request head (without its closing empty line), checked strictly."""
    lines = head.split(b"\r\n")
    if len(lines[0]) > MAX_LINE:
        raise Refusal(414, "the request line is too long")
    if len(lines) - 1 > MAX_HEADERS or any(len(line) > MAX_LINE for line in lines[1:]):
        raise Refusal(431, "too many or too long request headers")
    parts = lines[0].split(b" ")
    if len(parts) != 3 or not METHOD.fullmatch(parts[0]):
        raise Refusal(400, "invalid request line")
    method, target, version = parts
    if version not in (b"HTTP/1.1", b"HTTP/1.0"):
        raise Refusal(505, "only HTTP/1.1 is served")
    if not (target.startswith(b"/") or (method == b"OPTIONS" and target == b"*")) or BAD_VALUE.search(target):
        raise Refusal(400, "invalid request target")
    headers: list[tuple[bytes, bytes]] = []
    single: dict[bytes, bytes] = {}
    connection: set[bytes] = set()
    for line in lines[1:]:
        name, colon, value = line.partition(b":")
        value = value.strip(b" \t")
        if not colon or not TOKEN.fullmatch(name) or BAD_VALUE.search(value):
            raise Refusal(400, "invalid request header")
        lower = name.lower()
        if lower in single and lower in SINGLE_HEADERS:
            raise Refusal(400, f"more than one {name.decode()} header")
        single[lower] = value
        if lower == b"connection":
            connection.update(token.strip().lower() for token in value.split(b","))
        headers.append((name, value))
    return Request(method, target, version, headers, single, frozenset(connection))


def upstream_head(request: Request, body_size: int, key: str | None = None) -> bytes:
    """The head sent to llama-server: one request per connection, only the passed
    headers, and the engine's own ``key`` (never the client's)."""
    lines = [b"%s %s HTTP/1.1" % (request.method, request.target), b"Host: localhost"]
    if key is not None:
        lines.append(b"Authorization: Bearer %s" % key.encode())
    lines += [b"%s: %s" % (name, value) for name, value in request.headers if name.lower() in PASSED_HEADERS]
    if body_size or request.method in (b"POST", b"PUT", b"PATCH"):
        lines.append(b"Content-Length: %d" % body_size)
    lines.append(b"Connection: close\r\n\r\n")
    return b"\r\n".join(lines)


def rewrite_head(head: bytes, unchunk: bool = False) -> tuple[int, bytes, int | None, bool]:
    """(status, the head for the client without its end, Content-Length, chunked) of an
    upstream response head: connection headers and every Access-Control-* header dropped
    (with ``unchunk``, the chunked framing's too)."""
    lines = head[:-4].split(b"\r\n")
    status_parts = lines[0].split(b" ", 2)
    if len(status_parts) < 2 or not status_parts[1].isdigit():
        raise Refusal(502, "the model server sent an invalid answer", "server_error")
    status = int(status_parts[1])
    out = [b"HTTP/1.1 " + b" ".join(status_parts[1:])]
    length: int | None = None
    chunked = False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        lower = name.strip().lower()
        if lower in (b"connection", b"keep-alive", b"proxy-connection") or lower.startswith(b"access-control-"):
            continue
        if lower == b"content-length" and value.strip().isdigit():
            length = int(value)
        elif lower == b"transfer-encoding":
            chunked = True
            if unchunk:
                continue
        out.append(line)
    return status, b"\r\n".join(out) + b"\r\n", length, chunked
