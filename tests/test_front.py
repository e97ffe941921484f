"""The front of `serve` against a fake llama-server on a Unix socket: every promise it keeps
(the key, the Host check, no cross-origin approval, the page's files, the bounds on bodies,
time, connections and waiting requests) and the streaming through it."""

from __future__ import annotations

import asyncio
import http.client
import json
import os
import re
import shutil
import socket
import struct
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import replace
from pathlib import Path

import http_fakes
import pytest
from fake_upstream import FakeUpstream
from hypothesis import given, settings
from hypothesis import strategies as st

from vorn_builder.toolchain.serving import address, relay, request_body
from vorn_builder.toolchain.serving.front import Front, FrontSettings

# Generous: a loaded CI machine may be slow, and a hang is what these catch.
DEADLINE = 5.0
KEY = "part1,part2-ключ"
STREAM = {"stream": True, "words": 3}


class RunningFront:
    """A front serving on 127.0.0.1 (port 0) in a thread with its own event loop."""

    def __init__(self, settings: FrontSettings) -> None:
        sock = address.bind_socket("127.0.0.1", 0)
        self.port = sock.getsockname()[1]
        sock.listen()  # connections made before the loop runs wait in the backlog
        self.front = Front(settings)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.front.serve(sock),),
                                       daemon=True)
        self.thread.start()

    def stop(self) -> None:
        # serve() returning ends the loop, so close() itself may never be seen to finish.
        asyncio.run_coroutine_threadsafe(self.front.close(), self.loop)
        self.thread.join(DEADLINE)
        assert not self.thread.is_alive(), "the front did not stop"
        self.loop.close()

    def connect(self, timeout: float = DEADLINE) -> http.client.HTTPConnection:
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method: str, path: str, body: bytes | dict | None = None,
                headers: dict[str, str | bytes] | None = None) -> tuple[int, http.client.HTTPMessage, bytes]:
        connection = self.connect()
        try:
            data = json.dumps(body).encode() if isinstance(body, dict) else body
            connection.request(method, path, data, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def raw(self, data: bytes, timeout: float = DEADLINE) -> bytes:
        """Sends ``data`` as it is and returns everything that comes back until the front closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as sock:
            sock.sendall(data)
            return read_until_closed(sock)


def read_until(sock: socket.socket, marker: bytes) -> bytes:
    received = bytearray()
    while marker not in received:
        chunk = sock.recv(65536)
        assert chunk, f"the connection closed before {marker!r} came"
        received += chunk
    return bytes(received)


def wait_until(condition: Callable[[], bool]) -> None:
    deadline = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < deadline, "the front did not get there in time"
        time.sleep(0.01)


def read_until_closed(sock: socket.socket) -> bytes:
    received = bytearray()
    while chunk := sock.recv(65536):
        received += chunk
    return bytes(received)


def status_of(answer: bytes) -> int:
    return int(answer.split(b" ", 2)[1])


@pytest.fixture
def upstream() -> Iterator[FakeUpstream]:
    with FakeUpstream() as fake:
        yield fake


@pytest.fixture
def make_front(upstream: FakeUpstream) -> Iterator[Callable[..., RunningFront]]:
    """Starts fronts before the fake upstream with the settings given; always stops them."""
    started: list[RunningFront] = []

    def make(**settings: object) -> RunningFront:
        base = FrontSettings(upstream=upstream.path, api_key=None, loopback_only=True)
        running = RunningFront(replace(base, **settings))
        started.append(running)
        return running

    yield make
    for running in started:
        running.stop()


@pytest.fixture
def page(tmp_path: Path) -> Path:
    """A page folder, a secret beside it, and links into and out of it."""
    folder = tmp_path / "web"
    (folder / "sub").mkdir(parents=True)
    (folder / "index.html").write_text("<!doctype html><title>page</title>")
    (folder / "style.css").write_text("body {}")
    (folder / "app.js").write_text("let a = 1;")
    (folder / "sub" / "index.html").write_text("sub page")
    (tmp_path / "secret.txt").write_text("SECRET")
    (folder / "out.txt").symlink_to(tmp_path / "secret.txt")
    (folder / "in.css").symlink_to(folder / "style.css")
    os.mkfifo(folder / "fifo.js")
    return folder


# -- the key ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("authorization", "status"),
    [
        pytest.param(None, 401, id="missing"),
        pytest.param("Bearer wrong", 401, id="wrong"),
        pytest.param(f"Bearer {KEY}".encode(), 200, id="right"),
        pytest.param("Bearer part1", 401, id="the-part-before-the-comma"),
        pytest.param("Bearer part2-ключ".encode(), 401, id="the-part-after-the-comma"),
        pytest.param(KEY.encode(), 401, id="without-bearer"),
        pytest.param(f"Bearer {KEY} ".encode() + b"x", 401, id="key-with-more"),
        pytest.param(b"Bearer \xff\xfe\x80", 401, id="non-ascii-bytes"),
    ],
)
def test_the_key_is_required_whole(make_front, upstream, authorization, status):
    running = make_front(api_key=KEY)
    headers = {} if authorization is None else {"Authorization": authorization}
    code, answer_headers, body = running.request("GET", "/v1/models", headers=headers)
    assert code == status
    if status == 401:
        assert json.loads(body) == {"error": {"message": "Invalid API key", "type": "invalid_request_error"}}
        assert answer_headers["WWW-Authenticate"] == "Bearer"
        assert upstream.requests == []
    else:
        # llama-server runs without a key: it is never sent on.
        assert "authorization" not in upstream.wait_for(1)[0].headers


@pytest.mark.parametrize(
    ("method", "path"),
    [
        pytest.param("GET", "/health", id="health"),
        pytest.param("GET", "/props", id="props"),
        pytest.param("POST", "/completion", id="completion"),
        pytest.param("GET", "/index.html", id="page-without-a-page-folder"),
        pytest.param("DELETE", "/v1/models", id="other-method"),
    ],
)
def test_every_api_path_needs_the_key(make_front, upstream, method, path):
    running = make_front(api_key=KEY)
    assert running.request(method, path, b"{}")[0] == 401
    assert upstream.requests == []


def test_without_a_key_every_request_passes(make_front, upstream):
    running = make_front()
    assert running.request("GET", "/health")[0] == 200


# -- the Host check ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("host", "status"),
    [
        pytest.param("localhost", 200, id="localhost"),
        pytest.param("LocalHost:8080", 200, id="localhost-any-case-with-port"),
        pytest.param("127.0.0.1:80", 200, id="ipv4"),
        pytest.param("127.5.6.7", 200, id="ipv4-loopback-range"),
        pytest.param("[::1]:8080", 200, id="ipv6"),
        pytest.param("[::1]", 200, id="ipv6-without-port"),
        pytest.param("[0:0:0:0:0:0:0:1]", 200, id="ipv6-long-form"),
        pytest.param("[::ffff:127.0.0.1]:1", 200, id="ipv4-mapped"),
        pytest.param("evil.example", 421, id="rebound-name"),
        pytest.param("evil.example:8080", 421, id="rebound-name-with-port"),
        pytest.param("localhost.evil.example", 421, id="localhost-prefix"),
        pytest.param("127.0.0.1.nip.io", 421, id="address-prefix"),
        pytest.param("localhost:80@evil.example", 421, id="port-not-a-number"),
        pytest.param("0.0.0.0", 421, id="unspecified"),
        pytest.param("[::2]", 421, id="other-ipv6"),
        pytest.param("[::1", 421, id="unclosed-bracket"),
        pytest.param("::1", 421, id="bare-ipv6"),
        pytest.param("[::ffff:8.8.8.8]", 421, id="mapped-public"),
        pytest.param("", 421, id="empty"),
    ],
)
def test_host_must_name_loopback(make_front, upstream, host, status):
    running = make_front(api_key=KEY)
    # The Host check comes first: no key reveals anything to a rebound page.
    code, _, body = running.request("GET", "/v1/models", headers={"Host": host, "Authorization": f"Bearer {KEY}".encode()})
    assert code == status
    if status == 421:
        assert json.loads(body)["error"]["message"] == "requests must name a loopback host"
        assert upstream.requests == []


def test_a_missing_host_is_refused_on_loopback(make_front):
    answer = make_front().raw(b"GET /health HTTP/1.0\r\n\r\n")
    assert status_of(answer) == 421


def test_any_host_passes_when_not_bound_to_loopback(make_front):
    running = make_front(api_key=KEY, loopback_only=False)
    headers = {"Host": "my-host.lan:8080", "Authorization": f"Bearer {KEY}".encode()}
    assert running.request("GET", "/health", headers=headers)[0] == 200


@pytest.mark.parametrize(
    ("host", "loopback"),
    [("localhost", True), ("127.0.0.1", True), ("::1", True), ("[::1]", True), ("127.1.1.1", True),
     ("::ffff:127.0.0.1", True), ("0.0.0.0", False), ("192.168.1.7", False), ("my-host.example", False)],
)
def test_is_loopback(host, loopback):
    assert address.is_loopback(host) is loopback


# -- no cross-origin approval ------------------------------------------------------------


@pytest.mark.parametrize(
    ("method", "path", "body"),
    [
        pytest.param("GET", "/v1/models", None, id="json"),
        pytest.param("POST", "/v1/chat/completions", STREAM, id="stream"),
    ],
)
def test_upstream_cors_and_connection_headers_are_dropped(make_front, method, path, body):
    _, headers, _ = make_front().request(method, path, body, headers={"Origin": "http://evil.example"})
    names = {name.lower() for name in headers}
    assert not {name for name in names if name.startswith("access-control-")}
    assert "keep-alive" not in names
    assert headers.get_all("Connection") in (["keep-alive"], ["close"])


def test_a_preflight_gets_no_approval_and_needs_no_key(make_front, upstream):
    headers = {"Origin": "http://evil.example", "Access-Control-Request-Method": "POST",
               "Access-Control-Request-Headers": "authorization"}
    status, answer, _ = make_front(api_key=KEY).request("OPTIONS", "/v1/chat/completions", headers=headers)
    assert status == 204
    assert not [name for name in answer if name.lower().startswith("access-control-")]
    assert upstream.requests == []


# -- the page's files --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("path", "content", "content_type"),
    [
        pytest.param("/", b"<!doctype html><title>page</title>", "text/html; charset=utf-8", id="index"),
        pytest.param("/style.css?v=2", b"body {}", "text/css; charset=utf-8", id="css-with-query"),
        pytest.param("/app.js", b"let a = 1;", "text/javascript; charset=utf-8", id="js"),
        pytest.param("/sub/", b"sub page", "text/html; charset=utf-8", id="folder-index"),
        pytest.param("/in.css", b"body {}", "text/css; charset=utf-8", id="link-inside"),
    ],
)
def test_page_files_are_served_without_the_key(make_front, upstream, page, path, content, content_type):
    status, headers, body = make_front(api_key=KEY, static_dir=page).request("GET", path)
    assert (status, body, headers["Content-Type"]) == (200, content, content_type)
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert headers["Content-Security-Policy"] == "default-src 'self'"
    assert upstream.requests == []


def test_head_of_a_page_file_has_no_body(make_front, page):
    answer = make_front(static_dir=page).raw(b"HEAD / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    assert status_of(answer) == 200 and b"Content-Length: 34" in head and body == b""


@pytest.mark.parametrize(
    "path",
    [
        pytest.param(b"/../secret.txt", id="dot-dot"),
        pytest.param(b"/%2e%2e/secret.txt", id="encoded-dot-dot"),
        pytest.param(b"/sub/../../secret.txt", id="dot-dot-below"),
        pytest.param(b"/%2E%2E%2Fsecret.txt", id="encoded-slash"),
        pytest.param(b"/out.txt", id="link-out"),
        pytest.param(b"/%00index.html", id="nul"),
        pytest.param(b"/%ff", id="not-utf8"),
    ],
)
def test_nothing_outside_the_page_folder_is_served(make_front, upstream, page, path):
    running = make_front(api_key=KEY, static_dir=page)
    answer = running.raw(b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path)
    assert status_of(answer) == 404
    assert b"SECRET" not in answer
    assert upstream.requests == []


@pytest.mark.parametrize(
    ("path", "status"),
    [
        pytest.param("/missing.js", 404, id="missing"),
        pytest.param("/sub", 404, id="folder"),
        pytest.param("/fifo.js", 404, id="fifo"),
        pytest.param("/v1/models", 200, id="api"),
    ],
)
def test_what_is_not_a_page_file_needs_the_key(make_front, upstream, page, path, status):
    (page / "v1").mkdir()
    (page / "v1" / "models").write_text("shadow")
    running = make_front(api_key=KEY, static_dir=page)
    assert running.request("GET", path)[0] == 401
    code, _, body = running.request("GET", path, headers={"Authorization": f"Bearer {KEY}".encode()})
    assert code == status and body != b"shadow"
    # What is neither a page file nor an API path is answered by the front alone.
    assert [seen.path for seen in upstream.requests] == ([path] if status == 200 else [])


@pytest.mark.parametrize(
    ("path", "told"),
    [("/", True), ("/index.html", True), ("/app.js", False)],
    ids=["root", "index", "other-file"],
)
def test_without_the_page_its_address_says_how_to_turn_it_on(make_front, upstream, path, told):
    """A server started without --gui: the page's address says so (once the key is given)."""
    running = make_front(api_key=KEY)
    assert running.request("GET", path)[0] == 401
    status, headers, body = running.request("GET", path, headers={"Authorization": f"Bearer {KEY}".encode()})
    message = json.loads(body)["error"]["message"]
    assert status == 404 and headers["Content-Type"] == "application/json"
    assert (message == (
        "the chat page is off: this server was started without --gui;"
        " start it with `vorn-builder serve --gui` to serve the page here"
    )) is told
    assert upstream.requests == []


# -- bounds: body, time, connections, waiting requests ----------------------------------


@pytest.mark.parametrize(
    "request_bytes",
    [
        pytest.param(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1025\r\n\r\n",
                     id="announced"),
        pytest.param(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                     + b"400\r\n" + b"x" * 1024 + b"\r\n1\r\nx\r\n0\r\n\r\n", id="chunked"),
    ],
)
def test_a_body_over_the_limit_gets_413(make_front, upstream, request_bytes):
    answer = make_front(max_body=1024).raw(request_bytes)
    assert status_of(answer) == 413
    assert json.loads(answer.partition(b"\r\n\r\n")[2])["error"]["type"] == "invalid_request_error"
    assert upstream.requests == []


def test_a_body_at_the_limit_passes_whole(make_front, upstream):
    body = json.dumps({"pad": "x" * 1000}).encode()
    status, _, answer = make_front(max_body=len(body)).request("POST", "/v1/chat/completions", body)
    assert status == 200 and json.loads(answer)["body_size"] == len(body)
    assert upstream.wait_for(1)[0].body == body


def test_a_chunked_body_is_sent_on_whole_with_its_length(make_front, upstream):
    answer = make_front().raw(
        b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
        b"Connection: close\r\n\r\n4;ext=1\r\n{\"wo\r\n8\r\nrds\": 2}\r\n0\r\n\r\n"
    )
    assert status_of(answer) == 200
    seen = upstream.wait_for(1)[0]
    assert seen.body == b'{"words": 2}'
    assert seen.headers["content-length"] == "12" and "transfer-encoding" not in seen.headers


@pytest.mark.parametrize(
    "partial",
    [
        pytest.param(b"", id="silent"),
        pytest.param(b"GET /v1/models HTTP/1.1\r\nHost: localhost\r\n", id="partial-head"),
        pytest.param(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50\r\n\r\n{",
                     id="partial-body"),
    ],
)
def test_a_request_that_does_not_arrive_in_time_gets_408(make_front, upstream, partial):
    running = make_front(header_timeout=0.3)
    started = time.monotonic()
    answer = running.raw(partial)
    assert status_of(answer) == 408
    assert time.monotonic() - started < DEADLINE
    assert upstream.requests == []


def test_connections_beyond_the_bound_get_503(make_front):
    running = make_front(max_connections=2, header_timeout=30.0)
    held = [socket.create_connection(("127.0.0.1", running.port)) for _ in range(2)]
    try:
        # The held ones are accepted first: a request on one of them proves it.
        held[0].sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert held[0].recv(12) == b"HTTP/1.1 200"
        answer = running.raw(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert status_of(answer) == 503 and b"Retry-After: " in answer
    finally:
        for sock in held:
            sock.close()
    # Once they are gone, connections are served again.
    deadline = time.monotonic() + DEADLINE
    while status_of(running.raw(b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")) != 200:
        assert time.monotonic() < deadline
        time.sleep(0.02)


def test_generation_requests_beyond_slots_and_the_queue_cap_get_503(make_front, upstream):
    running = make_front(slots=1, queue_max=1)
    first = running.connect()
    first.request("POST", "/v1/chat/completions", json.dumps({**STREAM, "wait": True}))
    upstream.wait_for(1)
    queued = running.connect()
    queued.request("POST", "/v1/chat/completions", json.dumps({"words": 1}))
    wait_until(lambda: len(running.front._waiting) == 1)
    status, headers, body = running.request("POST", "/v1/chat/completions", {"words": 1})
    assert (status, headers["Retry-After"]) == (503, "1")
    assert json.loads(body)["error"]["type"] == "unavailable"
    # Requests that generate nothing never wait.
    assert running.request("GET", "/health")[0] == 200
    assert len(upstream.requests) == 2  # the first and the health check: one slot, used once
    upstream.release.set()
    assert first.getresponse().read().endswith(b"data: [DONE]\n\n")
    assert queued.getresponse().status == 200
    assert [seen.path for seen in upstream.wait_for(3)] == ["/v1/chat/completions", "/health", "/v1/chat/completions"]
    first.close()
    queued.close()


def test_a_queued_client_that_leaves_takes_no_slot(make_front, upstream):
    running = make_front(slots=1, queue_max=4)
    first = running.connect()
    first.request("POST", "/v1/chat/completions", json.dumps({**STREAM, "wait": True}))
    upstream.wait_for(1)
    leaving = running.connect()
    leaving.request("POST", "/v1/chat/completions", json.dumps({"words": 1}))
    wait_until(lambda: len(running.front._waiting) == 1)
    leaving.close()
    wait_until(lambda: not running.front._waiting)
    upstream.release.set()
    first.getresponse().read()
    assert running.request("POST", "/v1/chat/completions", {"words": 2})[0] == 200
    assert [json.loads(seen.body).get("words") for seen in upstream.wait_for(2)] == [3, 2]
    first.close()


def _waiting_request(running: RunningFront, body: dict) -> http.client.HTTPConnection:
    """A generation request sent and left waiting for its answer."""
    waiting = running.connect()
    waiting.request("POST", "/v1/chat/completions", json.dumps(body))
    return waiting


def test_the_queue_admits_what_would_wait_less_than_its_limit(make_front, upstream):
    # One slot at 1 token/s: the work ahead of a request is its wait in seconds.
    running = make_front(slots=1, queue_timeout=60, queue_max=100, default_tokens=40)
    first = _waiting_request(running, {**STREAM, "wait": True, "max_tokens": 30})
    upstream.wait_for(1)
    # Before the engine has told its speed nothing is refused for the time it would take.
    unknown = _waiting_request(running, {"words": 1, "max_tokens": 10_000})
    wait_until(lambda: len(running.front._waiting) == 1)
    running.front.decode_rate = 1.0
    # 30 + 10000 tokens ahead: the next would wait for hours.
    status, headers, body = running.request("POST", "/v1/chat/completions", {"words": 1, "max_tokens": 5})
    assert status == 503 and "would wait about" in json.loads(body)["error"]["message"]
    assert 9900 <= int(headers["Retry-After"]) <= 9970
    unknown.close()
    wait_until(lambda: not running.front._waiting)
    # 30 ahead, then 30 + 20, then 30 + 20 + 40 (no max_tokens: the default) > 60.
    queued = [_waiting_request(running, {"words": 1, "max_tokens": 20}), _waiting_request(running, {"words": 1})]
    wait_until(lambda: len(running.front._waiting) == 2)
    assert 85 <= running.front.expected_wait() <= 90
    status, headers, _ = running.request("POST", "/v1/chat/completions", {"words": 1})
    assert status == 503 and 25 <= int(headers["Retry-After"]) <= 30
    upstream.release.set()
    assert first.getresponse().status == 200
    assert [waiting.getresponse().status for waiting in queued] == [200, 200]
    for connection in (first, *queued):
        connection.close()


def test_the_wait_is_reckoned_over_the_engines_slots(make_front, upstream):
    # Four requests let through to two slots at 10 tokens/s each: the first two decode,
    # the other two wait inside the engine with all their tokens ahead.
    running = make_front(slots=4, engine_slots=2)
    held = [_waiting_request(running, {**STREAM, "wait": True, "max_tokens": 100}) for _ in range(4)]
    upstream.wait_for(4)
    running.front.decode_rate = 10.0
    queued = _waiting_request(running, {"words": 1, "max_tokens": 60})
    wait_until(lambda: len(running.front._waiting) == 1)
    # (100 + 100 left of the first two, 200 for the others, 60 queued) / 20 tokens/s.
    assert 22.0 <= running.front.expected_wait() <= 23.0
    upstream.release.set()
    assert [connection.getresponse().status for connection in (*held, queued)] == [200] * 5
    for connection in (*held, queued):
        connection.close()


def test_a_held_front_keeps_requests_waiting_until_resumed(make_front, upstream):
    running = make_front(slots=2)
    running.loop.call_soon_threadsafe(running.front.hold)
    waiting = _waiting_request(running, {"words": 1})
    wait_until(lambda: len(running.front._waiting) == 1)
    assert running.front.busy
    assert running.request("GET", "/health")[0] == 200
    assert [seen.path for seen in upstream.requests] == ["/health"]
    running.loop.call_soon_threadsafe(running.front.resume)
    assert waiting.getresponse().status == 200
    waiting.close()
    wait_until(lambda: not running.front.busy)


@pytest.mark.parametrize(
    ("body", "budget"),
    [
        (b'{"max_tokens": 300}', 300),
        (b'{"max_completion_tokens": 70, "messages": []}', 70),
        (b'{"n_predict": 9}', 9),
        (b'{"messages": []}', 512),
        (b'{"max_tokens": -1}', 512),
        (b'{"max_tokens": true}', 512),
        (b'{"max_tokens": "300"}', 512),
        (b"[1, 2]", 512),
        (b"not json", 512),
        (b"\xff\xfe", 512),
        (b"[" * 100_000, 512),
    ],
    ids=["max-tokens", "max-completion-tokens", "engines-own", "none", "negative", "boolean", "text", "not-an-object",
         "not-json", "not-utf-8", "nested-deep"],
)
def test_the_tokens_a_request_may_take(body, budget):
    assert request_body.request_budget(body, 512) == budget


@pytest.mark.parametrize(
    "unavailable",
    [
        pytest.param(lambda running, upstream: os.unlink(upstream.path), id="upstream-down"),
        pytest.param(lambda running, upstream: setattr(running.front, "ready", False), id="not-ready"),
    ],
)
def test_an_unavailable_engine_gets_503_with_retry_after(make_front, upstream, page, unavailable):
    running = make_front(static_dir=page)
    unavailable(running, upstream)
    for method, path in (("GET", "/v1/models"), ("POST", "/v1/chat/completions")):
        status, headers, body = running.request(method, path, b"{}")
        assert (status, headers["Retry-After"]) == (503, "5")
        assert json.loads(body)["error"]["type"] == "unavailable"
    # The page still loads, to say what is happening.
    assert running.request("GET", "/")[0] == 200


def _slow_reader(running: RunningFront, body: dict) -> socket.socket:
    """A connection with a small receive window that sends ``body`` and reads nothing yet."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(DEADLINE)
    sock.connect(("127.0.0.1", running.port))
    data = json.dumps(body).encode()
    sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                 % (len(data), data))
    return sock


def test_a_client_that_takes_nothing_is_dropped_and_its_work_ends(make_front, upstream):
    running = make_front(slots=1, queue_max=4, send_timeout=0.5)
    # Far more than the front holds for it: the engine is held up until the client goes.
    sock = _slow_reader(running, {"stream": True, "words": 200_000})
    try:
        seen = upstream.wait_for(1)[0]
        assert seen.gone.wait(DEADLINE), "the work of a client that reads nothing went on"
        assert not seen.finished.is_set()
        assert running.request("POST", "/v1/chat/completions", {"words": 1})[0] == 200
    finally:
        sock.close()


def test_a_slow_client_holds_no_slot_once_the_engine_is_done(make_front, upstream):
    running = make_front(slots=1, queue_max=4, send_timeout=60)
    sock = _slow_reader(running, {"stream": True, "words": 5000})
    try:
        seen = upstream.wait_for(1)[0]
        assert seen.finished.wait(DEADLINE)
        # The slot is free while the client has still to take most of its answer.
        assert running.request("POST", "/v1/chat/completions", {"words": 1})[0] == 200
        received = read_until_closed(sock)
    finally:
        sock.close()
    assert received.partition(b"\r\n\r\n")[2] == bytes(seen.sent)


@pytest.mark.parametrize(
    ("pieces", "delivered"),
    [
        pytest.param([b"0123456789"], b"0123456789", id="with-the-head"),
        pytest.param([b"012", b"3456", b"789"], b"0123456789", id="in-pieces"),
        pytest.param([b"01234", b"56789abcde"], b"0123456789", id="beyond-its-length"),
        pytest.param([b"0123"], b"0123", id="cut-short"),
    ],
)
def test_a_framed_answer_passes_as_its_length_says(pieces, delivered):
    """An engine's answer of a Content-Length, however its bytes come: the client gets that
    many (never what comes after them), or what came before the engine closed."""
    # AF_UNIX paths are short: a folder of its own under the temporary root.
    folder = Path(tempfile.mkdtemp(prefix="vorn-raw-"))
    listener = http_fakes.unix_socket(str(folder / "up.sock"))
    listener.listen(1)

    def answer() -> None:
        connection, _ = listener.accept()
        with connection:
            read_until(connection, b"\r\n\r\n")
            head = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"
            for index, piece in enumerate(pieces):
                connection.sendall(head + piece if index == 0 else piece)
                time.sleep(0.05)

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    running = RunningFront(FrontSettings(upstream=str(folder / "up.sock"), api_key=None, loopback_only=True))
    try:
        got = running.raw(b"GET /v1/models HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    finally:
        running.stop()
        listener.close()
        thread.join(DEADLINE)
        shutil.rmtree(folder, ignore_errors=True)
    head, _, body = got.partition(b"\r\n\r\n")
    assert status_of(got) == 200 and b"Content-Length: 10" in head and body == delivered


def test_an_answer_beyond_the_bound_is_cut_off_with_its_work(make_front, upstream):
    running = make_front(max_answer=20_000)
    body = b'{"stream": true, "words": 100000}'
    answer = running.raw(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))
    assert status_of(answer) == 200 and len(answer) < 20_000 + 1024
    assert not answer.endswith(b"0\r\n\r\n")
    assert upstream.wait_for(1)[0].gone.wait(DEADLINE)


@pytest.mark.parametrize(
    ("path", "body", "field"),
    [
        pytest.param("/v1/completions", {"prompt": "hi", "n_probs": 49152}, "n_probs", id="n-probs-vocabulary"),
        pytest.param("/v1/completions", {"prompt": "hi", "logprobs": 6}, "logprobs", id="completion-logprobs"),
        pytest.param("/v1/completions", {"prompt": "hi", "top_logprobs": 6}, "top_logprobs", id="completion-top"),
        pytest.param("/v1/chat/completions", {"logprobs": True, "top_logprobs": 21}, "top_logprobs", id="chat-top"),
        pytest.param("/v1/chat/completions", {"n_probs": 21}, "n_probs", id="chat-n-probs"),
        pytest.param("/v1/chat/completions", {"n_probs": -1}, "n_probs", id="negative"),
        pytest.param("/v1/chat/completions", {"n_probs": 2.5}, "n_probs", id="fraction"),
        pytest.param("/v1/chat/completions", {"n_probs": "49152"}, "n_probs", id="text"),
        pytest.param("/v1/chat/completions", {"n": 4}, "n", id="several-choices"),
        pytest.param("/v1/completions", {"prompt": "hi", "n_cmpl": 3}, "n_cmpl", id="several-completions"),
        pytest.param("/v1/completions", {"prompt": ["a", "b", "c"]}, "prompt", id="prompt-list"),
        pytest.param("/v1/completions", {"prompt": [[1, 2], [3]]}, "prompt", id="token-lists"),
    ],
)
def test_requests_that_take_more_than_they_are_counted_for_get_400(make_front, upstream, path, body, field):
    status, _, answer = make_front().request("POST", path, body)
    assert status == 400
    assert json.loads(answer)["error"]["message"].startswith(f"{field} ")
    assert upstream.requests == []


@pytest.mark.parametrize(
    ("path", "body"),
    [
        pytest.param(b"/v1/completions", b'{"n_probs": 1, "n_probs": 49152}', id="key-twice"),
        pytest.param(b"/v1/chat/completions", b'[{"n_probs": 49152}]', id="not-an-object"),
        pytest.param(b"/v1/chat/completions", b'{"n_probs": 49152', id="not-json"),
    ],
)
def test_a_body_the_bounds_cannot_be_read_from_gets_400(make_front, upstream, path, body):
    answer = make_front().raw(b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                              % (path, len(body), body))
    assert status_of(answer) == 400
    assert upstream.requests == []


@pytest.mark.parametrize(
    ("path", "body"),
    [
        pytest.param("/v1/chat/completions", {"logprobs": True, "top_logprobs": 20, "n": 1}, id="chat-at-the-limit"),
        pytest.param("/v1/completions", {"prompt": "hi", "logprobs": 5, "n_probs": 0}, id="completion-at-the-limit"),
        pytest.param("/v1/completions", {"prompt": [1, 2, "text", 3]}, id="one-prompt-of-tokens"),
        pytest.param("/v1/completions", {"prompt": ["only one"]}, id="a-list-of-one"),
        pytest.param("/v1/embeddings", {"input": ["a", "b"], "n_probs": 100}, id="embeddings-not-generation"),
    ],
)
def test_requests_within_the_bounds_pass_unchanged(make_front, upstream, path, body):
    assert make_front().request("POST", path, body)[0] == 200
    assert json.loads(upstream.wait_for(1)[0].body) == body


# -- the request passed on and its answer streamed back ----------------------------------


def test_the_request_passed_on_closes_and_carries_only_the_passed_headers(make_front, upstream):
    headers = {"Authorization": f"Bearer {KEY}".encode(), "Keep-Alive": "timeout=5", "Connection": "keep-alive, X-Hop",
               "X-Hop": "1", "Expect": "100-continue", "Content-Type": "application/json", "Accept": "text/event-stream",
               # The engine would tie the request to a stored conversation and keep it going after a hang-up.
               "X-Conversation-Id": "c1", "Host": "localhost:8000", "User-Agent": "probe", "Cookie": "a=b"}
    status, _, _ = make_front(api_key=KEY).request("POST", "/v1/chat/completions?x=1", {"words": 1}, headers)
    assert status == 200
    seen = upstream.wait_for(1)[0]
    assert seen.path == "/v1/chat/completions?x=1"
    assert seen.headers == {"host": "localhost", "content-type": "application/json", "accept": "text/event-stream",
                            "content-length": str(len(seen.body)), "connection": "close"}


@pytest.mark.parametrize("client_key", [None, KEY], ids=["open-front", "front-with-a-key"])
def test_the_engine_gets_its_own_key_in_place_of_the_clients(make_front, upstream, client_key):
    running = make_front(api_key=client_key, upstream_key="engine-secret")
    sent = {"Authorization": f"Bearer {client_key or 'anything'}".encode()}
    assert running.request("POST", "/v1/chat/completions", {"words": 1}, sent)[0] == 200
    assert running.request("GET", "/v1/models", None, sent)[0] == 200
    assert [seen.headers["authorization"] for seen in upstream.wait_for(2)] == ["Bearer engine-secret"] * 2


@pytest.mark.parametrize(
    ("method", "path", "status"),
    [
        pytest.param("GET", "/v1/stream?conv_id=c1", 404, id="stream-resume"),
        pytest.param("DELETE", "/v1/stream?conv_id=c1", 404, id="stream-delete"),
        pytest.param("POST", "/v1/streams/lookup", 404, id="stream-lookup"),
        pytest.param("GET", "/slots", 404, id="slots"),
        pytest.param("POST", "/slots/0?action=save", 404, id="slot-save"),
        pytest.param("GET", "/props", 404, id="props"),
        pytest.param("POST", "/models/load", 404, id="model-load"),
        pytest.param("POST", "/models/unload", 404, id="model-unload"),
        pytest.param("POST", "/models", 404, id="models-post"),
        pytest.param("DELETE", "/models", 404, id="models-delete"),
        pytest.param("POST", "/completion", 404, id="native-completion"),
        pytest.param("POST", "/v1/chat/completions/", 404, id="trailing-slash"),
        pytest.param("POST", "/v1//chat/completions", 404, id="double-slash"),
        pytest.param("POST", "/v1/chat%2Fcompletions", 404, id="encoded-slash"),
        pytest.param("DELETE", "/v1/models", 405, id="models-other-method"),
        pytest.param("GET", "/v1/chat/completions", 405, id="chat-by-get"),
    ],
)
def test_only_the_paths_clients_use_are_passed_on(make_front, upstream, method, path, status):
    running = make_front(api_key=KEY)
    code, headers, body = running.request(method, path, b"{}", {"Authorization": f"Bearer {KEY}".encode()})
    assert code == status
    if status == 405:
        assert headers["Allow"]
    assert json.loads(body)["error"]["message"]
    assert upstream.requests == []


@pytest.mark.parametrize(
    ("method", "path"),
    [("POST", "/v1/chat/completions"), ("POST", "/v1/completions"), ("POST", "/v1/embeddings"),
     ("POST", "/v1/rerank"), ("GET", "/v1/models"), ("GET", "/health")],
)
def test_the_paths_clients_use_reach_the_engine(make_front, upstream, method, path):
    assert make_front().request(method, path, {"words": 1} if method == "POST" else None)[0] == 200
    assert [(seen.method, seen.path) for seen in upstream.wait_for(1)] == [(method, path)]


def test_a_stream_arrives_as_it_is_made_byte_for_byte(make_front, upstream):
    sock = socket.create_connection(("127.0.0.1", make_front().port), timeout=DEADLINE)
    body = json.dumps({**STREAM, "wait": True}).encode()
    sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                 % (len(body), body))
    received = bytearray(read_until(sock, b"word0"))
    # The first event is through while the upstream still holds the rest.
    seen = upstream.wait_for(1)[0]
    assert not seen.finished.is_set()
    upstream.release.set()
    received += read_until_closed(sock)
    sock.close()
    head, _, relayed = bytes(received).partition(b"\r\n\r\n")
    assert b"Transfer-Encoding: chunked" in head and b"Connection: close" in head
    assert relayed == bytes(seen.sent) and relayed.endswith(b"0\r\n\r\n")


@pytest.mark.parametrize("how", ["close", "reset"])
def test_a_client_that_hangs_up_mid_stream_frees_its_slot(make_front, upstream, how):
    running = make_front(slots=1, queue_max=0)
    sock = socket.create_connection(("127.0.0.1", running.port), timeout=DEADLINE)
    # Held silent after the first event: only reading the client's side can notice it left.
    body = json.dumps({**STREAM, "wait": True}).encode()
    sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                 % (len(body), body))
    read_until(sock, b"word0")
    if how == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    seen = upstream.wait_for(1)[0]
    assert seen.gone.wait(DEADLINE), "the upstream connection stayed open"
    assert not seen.finished.is_set()
    # The one slot is free again.
    assert running.request("POST", "/v1/chat/completions", {"words": 1})[0] == 200


@pytest.mark.parametrize("version", [b"HTTP/1.1", b"HTTP/1.0"])
@pytest.mark.parametrize(
    ("method", "path", "body", "expected"),
    [
        pytest.param(b"GET", b"/health", b"", b'"ok"', id="get"),
        pytest.param(b"POST", b"/v1/chat/completions", b'{"words": 2}', b'"words": 2', id="post"),
        pytest.param(b"POST", b"/v1/chat/completions", b'{"stream": true, "words": 2}', b"data: [DONE]", id="stream"),
    ],
)
def test_a_client_that_shuts_its_sending_side_gets_its_answer(make_front, version, method, path, body, expected):
    running = make_front()
    with socket.create_connection(("127.0.0.1", running.port), timeout=DEADLINE) as sock:
        sock.sendall(b"%s %s %s\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                     % (method, path, version, len(body), body))
        sock.shutdown(socket.SHUT_WR)
        answer = read_until_closed(sock)
    # An HTTP/1.1 client may be told to go on first; HTTP/1.0 has no such answer.
    interim = b"HTTP/1.1 100 Continue\r\n\r\n"
    assert answer.startswith(interim) is (version == b"HTTP/1.1")
    assert status_of(answer.removeprefix(interim)) == 200 and expected in answer


def test_a_client_that_closes_before_its_answer_ends_its_work(make_front, upstream):
    running = make_front()
    sock = socket.create_connection(("127.0.0.1", running.port), timeout=DEADLINE)
    body = b'{"words": 1, "delay": 30}'
    sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                 % (len(body), body))
    upstream.wait_for(1)
    sock.close()
    assert wait_for_gone(running)


def wait_for_gone(running: RunningFront) -> bool:
    deadline = time.monotonic() + DEADLINE
    while running.front._active:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_a_stream_to_an_http_1_0_client_comes_unchunked_and_closed(make_front, upstream):
    body = json.dumps({"stream": True, "words": 40}).encode()
    answer = make_front().raw(b"POST /v1/chat/completions HTTP/1.0\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                              % (len(body), body))
    head, _, relayed = answer.partition(b"\r\n\r\n")
    assert b"transfer-encoding" not in head.lower() and b"Connection: close" in head
    events = [b"data: %s\n\n" % json.dumps({"choices": [{"delta": {"content": f"word{i} "}}]}).encode()
              for i in range(40)]
    assert relayed == b"".join(events) + b"data: [DONE]\n\n"


@settings(max_examples=200, deadline=None)
@given(st.lists(st.binary(min_size=1, max_size=40), max_size=8), st.lists(st.integers(1, 30), min_size=1))
def test_the_chunked_framing_is_undone_however_the_bytes_come(chunks, cuts):
    framed = b"".join(b"%x;ext=1\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\nTrailer: x\r\n\r\n"
    dechunker = relay.Dechunker()
    out, position, step = bytearray(), 0, 0
    while position < len(framed):
        size = cuts[step % len(cuts)]
        out += dechunker.feed(framed[position:position + size])
        position, step = position + size, step + 1
    assert bytes(out) == b"".join(chunks) and dechunker.done


@pytest.mark.parametrize("framed", [b"zz\r\n", b"-1\r\nabc", b"3\r\nabcd\r\n", b"a" * 9000])
def test_broken_chunked_framing_is_refused(framed):
    with pytest.raises(ValueError):
        relay.Dechunker().feed(framed)


def test_one_connection_carries_requests_with_a_length(make_front, upstream, page):
    running = make_front(static_dir=page)
    connection = running.connect()
    answers = []
    for method, path, body in (("GET", "/v1/models", None), ("GET", "/", None),
                               ("POST", "/v1/chat/completions", b'{"words": 4}'), ("GET", "/health", None)):
        connection.request(method, path, body)
        response = connection.getresponse()
        answers.append((response.status, response.headers["Connection"], len(response.read()) > 0))
    connection.close()
    assert answers == [(200, "keep-alive", True)] * 4
    assert [seen.headers["connection"] for seen in upstream.requests] == ["close"] * 3


def test_pipelined_requests_are_answered_in_turn(make_front, page):
    one = b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
    # The front answers these itself; their bodies must not be read as the next request.
    own = (b"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"
           b"OPTIONS /v1/models HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc")
    last = b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    answer = make_front(static_dir=page).raw(one + own + one + last)
    assert re.findall(rb"HTTP/1\.1 (\d{3}) ", answer) == [b"200", b"200", b"204", b"200", b"200"]


@pytest.mark.parametrize(
    ("request_bytes", "status"),
    [
        pytest.param(b"GET /health\r\n\r\n", 400, id="no-version"),
        pytest.param(b"GET  /health HTTP/1.1\r\n\r\n", 400, id="double-space"),
        pytest.param(b"GET http://localhost/health HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, id="absolute-form"),
        pytest.param(b"GET /health HTTP/2.0\r\nHost: localhost\r\n\r\n", 505, id="other-version"),
        pytest.param(b"GET /health HTTP/1.1\r\nHost : localhost\r\n\r\n", 400, id="space-before-colon"),
        pytest.param(b"GET /health HTTP/1.1\r\nHost: localhost\r\n folded\r\n\r\n", 400, id="folded-line"),
        pytest.param(b"GET /health HTTP/1.1\r\nHost: localhost\r\nX: a\rb\r\n\r\n", 400, id="lone-cr"),
        pytest.param(b"GET /health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400, id="two-hosts"),
        pytest.param(b"POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
                     id="two-lengths"),
        pytest.param(b"POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
                     400, id="length-and-chunked"),
        pytest.param(b"POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n", 400, id="negative-length"),
        pytest.param(b"POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", 400, id="gzip-body"),
        pytest.param(b"POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
                     id="bad-chunk-size"),
        pytest.param(b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: localhost\r\n\r\n", 414, id="long-target"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: localhost\r\n" + b"X: y\r\n" * 101 + b"\r\n", 431, id="many-headers"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: localhost\r\nX: " + b"y" * 70000 + b"\r\n\r\n", 431, id="huge-head"),
    ],
)
def test_malformed_requests_are_refused(make_front, upstream, request_bytes, status):
    answer = make_front().raw(request_bytes)
    assert status_of(answer) == status
    assert b"Connection: close" in answer
    assert upstream.requests == []


# --- media and kinds ------------------------------------------------------------------------

PNG_DATA = "data:image/png;base64,iVBORw0KGgo="


def image_part(url: object) -> dict:
    return {"type": "image_url", "image_url": {"url": url}}


def chat_with(*parts: dict) -> dict:
    return {"messages": [{"role": "user", "content": [{"type": "text", "text": "What is this?"}, *parts]}]}


MEDIA_BODIES = {
    # id: (body, passed to the engine)
    "data-url": (chat_with(image_part(PNG_DATA)), True),
    "bare-base64": (chat_with(image_part("iVBORw0KGgo=")), True),
    "audio-data": (chat_with({"type": "input_audio", "input_audio": {"data": "UklGRg==", "format": "wav"}}), True),
    "text-naming-a-url": ({"messages": [{"role": "user", "content": "https://example.com: what is there?"}]}, True),
    "http": (chat_with(image_part("http://127.0.0.1:9/secret.png")), False),
    "https": (chat_with(image_part("https://example.com/a.png")), False),
    "file": (chat_with(image_part("file:///etc/passwd")), False),
    "http-without-colon": (chat_with(image_part("httpexample")), False),
    "url-as-string": (chat_with({"type": "image_url", "image_url": "https://example.com/a.png"}), False),
    "responses-input-image": ({"input": [{"role": "user", "content": [
        {"type": "input_image", "image_url": "https://example.com/a.png"}]}]}, False),
    "messages-url-source": ({"messages": [{"role": "user", "content": [
        {"type": "image", "source": {"type": "url", "url": "https://example.com/a.png"}}]}]}, False),
    "video-url": (chat_with({"type": "video_url", "video_url": {"url": "https://example.com/v.mp4"}}), False),
    "second-of-two": (chat_with(image_part(PNG_DATA), image_part("https://example.com/b.png")), False),
}


@pytest.mark.parametrize(("body", "passed"), MEDIA_BODIES.values(), ids=MEDIA_BODIES.keys())
def test_media_reach_the_engine_only_inline(make_front, upstream, body, passed):
    status, _, answer = make_front().request("POST", "/v1/chat/completions", body)
    if passed:
        assert status == 200 and len(upstream.requests) == 1
    else:
        assert status == 400 and upstream.requests == []
        assert "data: URL" in json.loads(answer)["error"]["message"]


@pytest.mark.parametrize(
    "raw",
    [
        # A name spelled with an escape, and a name given twice: the engine's parser reads both.
        b'{"messages":[{"role":"user","content":[{"type":"image_url","image\\u005furl":{"url":"https://e.x/a"}}]}]}',
        b'{"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://e.x/a"},'
        b'"image_url":{"url":"data:image/png;base64,AA=="}}]}]}',
        # Nested past what the front's parser reads: not passed on unread.
        b'{"a":' * 5000 + b'{"image_url":{"url":"https://e.x/a"}}' + b'}' * 5000,
    ],
    ids=["escaped-name", "repeated-name", "deeply-nested"],
)
def test_media_hidden_from_a_plain_look_are_refused(make_front, upstream, raw):
    status, _, _ = make_front().request("POST", "/v1/chat/completions", raw, {"Content-Type": "application/json"})
    assert status == 400 and upstream.requests == []


@pytest.mark.parametrize(
    ("image", "media_bound", "status"),
    [
        (False, 4096, 413),
        (True, 4096, 200),
        (True, None, 413),
    ],
    ids=["text-over-the-bound", "image-within-the-image-bound", "image-without-a-vision-model"],
)
def test_only_a_request_with_an_image_may_be_larger(make_front, upstream, image, media_bound, status):
    filler = "x" * 2000
    body = chat_with(image_part(PNG_DATA + "A" * 2000)) if image else {"messages": [{"role": "user", "content": filler}]}
    running = make_front(max_body=1024, max_media_body=media_bound)
    got, _, answer = running.request("POST", "/v1/chat/completions", body)
    assert got == status
    if status == 413:
        message = json.loads(answer)["error"]["message"]
        assert "larger than 1024 bytes" in message and (("4096 bytes" in message) == (media_bound is not None))
    # Past the bound for images nothing is kept, image or not.
    big = chat_with(image_part(PNG_DATA + "A" * 5000))
    assert running.request("POST", "/v1/chat/completions", big)[0] == 413


def test_the_models_listing_names_each_kind(make_front, upstream):
    status, headers, answer = make_front(kinds=(("fake", "embedding"),)).request("GET", "/v1/models")
    assert status == 200 and int(headers["Content-Length"]) == len(answer)
    assert json.loads(answer)["data"] == [{"id": "fake", "object": "model", "kind": "embedding"}]
    assert "access-control-allow-origin" not in {name.lower() for name in headers}
    # Without kinds the answer passes byte for byte.
    _, _, plain = make_front().request("GET", "/v1/models")
    assert upstream.requests[-1].finished.wait(DEADLINE)
    assert plain == bytes(upstream.requests[-1].sent)
