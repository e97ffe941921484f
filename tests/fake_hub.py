"""Local stand-ins for the model hub and an ollama server, served on 127.0.0.1.

``FakeHub`` answers what huggingface_hub asks of a hub for a repository and its
files: the file list (``GET /api/models/{repo}/tree/{revision}``), and ``HEAD`` and
``GET`` of ``/{repo}/resolve/{revision}/{file}`` with the commit, the LFS digest
(``X-Linked-Etag``: the sha256 of the content), the size and byte ranges. Its
``serving`` knobs make it misbehave on purpose: cut the connection after so many
bytes, stall there until released, send other bytes than it announced, ignore
ranges, demand a token, refuse a repository as the hub or a mirror does (401, 403,
404, gated), announce another size for a file, or refuse a file's download.
Every request is logged with the bytes it was sent.

``FakeOllama`` answers ``/api/tags`` and streams the progress of ``/api/pull``.
Both are context managers that always stop their server thread.
"""

from __future__ import annotations

import hashlib
import json
import re
import threading
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Any

import http_fakes

COMMIT = "0123456789abcdef0123456789abcdef01234567"
RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


@dataclass
class Request:
    method: str
    path: str
    range_start: int | None = None
    authorization: str | None = None
    sent: int = 0


@dataclass
class Serving:
    """How the hub misbehaves; every knob off by default."""

    cut_after: int | None = None  # close the connection once after this many body bytes
    stall_after: int | None = None  # stop sending after this many bytes until `release` is set
    corrupt: bool = False  # send bytes other than the announced digest's
    ignore_range: bool = False  # answer every GET with the whole file
    token: str | None = None  # demand "Authorization: Bearer <token>"
    get_status: int | None = None  # answer GET with this error status
    redirect: bool = False  # send /resolve/ to /cdn/<sha256>, as the hub does with LFS files
    redirect_to: str | None = None  # the base URL of that /cdn/ (default: this hub's own)
    redirect_only_get: bool = False  # answer HEAD itself and redirect only GET
    # Repositories refused, everything of them: {repo: (status, X-Error-Code or None, X-Error-Message or None)}.
    refusals: dict[str, tuple[int, str | None, str | None]] = field(default_factory=dict)
    # The size HEAD announces for these files (by name), in place of their own.
    announced: dict[str, int] = field(default_factory=dict)
    # Files (by name) whose download is refused with 403, as a mirror refuses what it does not hold.
    refused_files: set[str] = field(default_factory=set)
    release: threading.Event = field(default_factory=threading.Event)
    stalled: threading.Event = field(default_factory=threading.Event)


class _Serves:
    """Serves a handler class that reads this fake as ``owner``; a context manager."""

    handler: type[http_fakes.Handler]

    def __enter__(self) -> Any:
        self.server = http_fakes.Server(type("Handler", (self.handler,), {"owner": self})).start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def stop(self) -> None:
        self._unblock()
        self.server.stop()

    def _unblock(self) -> None:
        pass

    @property
    def url(self) -> str:
        return self.server.url


class _HubHandler(http_fakes.Handler):
    protocol_version = "HTTP/1.1"
    owner: FakeHub

    def _find(self) -> tuple[bytes, str] | None:
        cdn = re.fullmatch(r"/cdn/([0-9a-f]{64})", self.path)
        if cdn is not None:
            for content in self.owner.files.values():
                if hashlib.sha256(content).hexdigest() == cdn.group(1):
                    return content, cdn.group(1)
            return None
        match = re.fullmatch(r"/(.+)/resolve/([^/]+)/(.+)", self.path)
        if match is None:
            return None
        key = (match.group(1), match.group(3))
        if key not in self.owner.files:
            return None
        content = self.owner.files[key]
        return content, hashlib.sha256(content).hexdigest()

    def _redirected(self, request: Request, digest: str, size: int) -> bool:
        """Answer a /resolve/ request with a redirect to the file's /cdn/ address, if asked to."""
        serving = self.owner.serving
        if not serving.redirect or self.path.startswith("/cdn/"):
            return False
        if serving.redirect_only_get and self.command != "GET":
            return False
        self.owner.requests.append(request)
        self.send_response(HTTPStatus.FOUND)
        self._common_headers(digest, size)
        self.send_header("Location", f"{serving.redirect_to or self.owner.url}/cdn/{digest}")
        self.send_header("Content-Length", "0")
        self.end_headers()
        return True

    def _refuse(self, status: HTTPStatus, request: Request) -> None:
        self.owner.requests.append(request)
        headers = {"X-Error-Code": "EntryNotFound"} if status == HTTPStatus.NOT_FOUND else {}
        self.send_json(status, {"error": status.phrase}, headers)

    def _refused(self, repo: str, request: Request) -> bool:
        """Answer a request of a refused repository with its refusal."""
        refusal = self.owner.serving.refusals.get(repo)
        if refusal is None:
            return False
        status, code, message = refusal
        self.owner.requests.append(request)
        headers = {name: value for name, value in (("X-Error-Code", code), ("X-Error-Message", message)) if value}
        self.send_json(status, {"error": message or HTTPStatus(status).phrase}, headers)
        return True

    def _tree(self) -> None:
        """The file list of a repository, as the hub's tree API gives it (one page)."""
        request = Request(self.command, self.path, authorization=self.headers.get("Authorization"))
        match = re.fullmatch(r"/api/models/([^/]+/[^/]+)/tree/([^/?]+)(?:\?.*)?", self.path)
        if not self.authorised(self.owner.serving.token):
            self._refuse(HTTPStatus.UNAUTHORIZED, request)
            return
        if match is None:
            self._refuse(HTTPStatus.NOT_FOUND, request)
            return
        repo = match.group(1)
        if self._refused(repo, request):
            return
        entries = [
            # The hub gives each file's git object id; any id stands in for it, without hashing a large file.
            {"type": "file", "path": name, "size": len(content), "oid": hashlib.sha1(name.encode()).hexdigest()}
            for (held, name), content in self.owner.files.items()
            if held == repo
        ]
        self.owner.requests.append(request)
        if not entries:
            self.send_json(HTTPStatus.NOT_FOUND, {"error": "Repository not found"}, {"X-Error-Code": "RepoNotFound"})
            return
        self.send_json(HTTPStatus.OK, entries)

    def _start(self) -> tuple[Request, bytes, str] | None:
        serving = self.owner.serving
        request = Request(self.command, self.path, authorization=self.headers.get("Authorization"))
        if not self.authorised(serving.token):
            self._refuse(HTTPStatus.UNAUTHORIZED, request)
            return None
        resolved = re.fullmatch(r"/(.+)/resolve/([^/]+)/(.+)", self.path)
        if resolved is not None and self._refused(resolved.group(1), request):
            return None
        found = self._find()
        if found is None:
            self._refuse(HTTPStatus.NOT_FOUND, request)
            return None
        content, digest = found
        if serving.corrupt:
            content = bytes(b ^ 0xFF for b in content[:16]) + content[16:]
        return request, content, digest

    def _common_headers(self, digest: str, size: int) -> None:
        self.send_header("X-Repo-Commit", COMMIT)
        self.send_header("X-Linked-Etag", f'"{digest}"')
        self.send_header("ETag", f'"{digest}"')
        self.send_header("X-Linked-Size", str(size))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")

    def do_HEAD(self) -> None:
        started = self._start()
        if started is None:
            return
        request, content, digest = started
        if self._redirected(request, digest, len(content)):
            return
        self.owner.requests.append(request)
        size = self.owner.serving.announced.get(self.path.rsplit("/", 1)[-1], len(content))
        self.send_response(HTTPStatus.OK)
        self._common_headers(digest, size)
        self.send_header("Content-Length", str(size))
        self.end_headers()

    def do_GET(self) -> None:
        if self.path.startswith("/api/models/"):
            self._tree()
            return
        started = self._start()
        if started is None:
            return
        request, content, digest = started
        serving = self.owner.serving
        if self._redirected(request, digest, len(content)):
            return
        if serving.get_status is not None:
            self._refuse(HTTPStatus(serving.get_status), request)
            return
        if self.path.rsplit("/", 1)[-1] in serving.refused_files:
            self._refuse(HTTPStatus.FORBIDDEN, request)
            return
        size = len(content)
        start = 0
        match = RANGE.match(self.headers.get("Range", ""))
        if match and not serving.ignore_range:
            start = int(match.group(1))
            request.range_start = start
        self.owner.requests.append(request)
        self.send_response(HTTPStatus.PARTIAL_CONTENT if start else HTTPStatus.OK)
        self._common_headers(digest, size)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        body = memoryview(content)[start:]
        limit = len(body)
        cut = False
        with self.owner.lock:
            if serving.cut_after is not None and serving.cut_after < limit:
                limit, cut = serving.cut_after, True
                serving.cut_after = None  # once
        stall = serving.stall_after
        if stall is not None and start < stall < start + limit:
            self._send(request, body[: stall - start])
            serving.stalled.set()
            serving.release.wait()
            self.close_connection = True
            return
        self._send(request, body[:limit])
        if cut:
            self.close_connection = True
            self.wfile.flush()
            self.connection.shutdown(2)

    def _send(self, request: Request, data: memoryview) -> None:
        step = 256 * 1024
        for offset in range(0, len(data), step):
            piece = data[offset : offset + step]
            try:
                self.wfile.write(piece)
            except OSError:
                return
            request.sent += len(piece)


class FakeHub(_Serves):
    """A hub holding ``files``: {(repo, filename): content}."""

    handler = _HubHandler

    def __init__(self, files: dict[tuple[str, str], bytes] | None = None):
        self.files = dict(files or {})
        self.serving = Serving()
        self.requests: list[Request] = []
        self.lock = threading.Lock()

    def _unblock(self) -> None:
        self.serving.release.set()

    def sent(self, method: str = "GET") -> int:
        return sum(r.sent for r in self.requests if r.method == method)

    def gets(self) -> list[Request]:
        return [r for r in self.requests if r.method == "GET"]


class _OllamaHandler(http_fakes.Handler):
    protocol_version = "HTTP/1.1"
    owner: FakeOllama

    def do_GET(self) -> None:
        self.owner.requests.append(("GET", self.path, None))
        if self.path == "/api/tags":
            self.send_json(HTTPStatus.OK, {"models": [{"name": tag, "model": tag} for tag in self.owner.pulled]})
        elif self.path == "/api/version":
            self.send_json(HTTPStatus.OK, {"version": "0.0-fake"})
        else:
            self.send_json(HTTPStatus.NOT_FOUND, {"error": "not found"})

    def do_POST(self) -> None:
        payload = self.read_json()
        self.owner.requests.append(("POST", self.path, payload))
        if self.path != "/api/pull":
            self.send_json(HTTPStatus.NOT_FOUND, {"error": "not found"})
            return
        tag = payload.get("model")
        lines: list[dict[str, Any]] = [{"status": "pulling manifest"}]
        if self.owner.error is not None:
            lines.append({"error": self.owner.error})
        else:
            total = 4000
            for done in (0, 1000, 2500, total):
                lines.append({"status": "pulling 6a0746a1ec1a", "digest": "sha256:6a0746a1ec1a", "total": total, "completed": done})
            lines += [{"status": "verifying sha256 digest"}, {"status": "writing manifest"}, {"status": "success"}]
            self.owner.pulled.append(tag)
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for line in lines:
            self.write_chunk(json.dumps(line).encode() + b"\n")
        self.write_chunk(b"")


class FakeOllama(_Serves):
    """An ollama server whose pulls succeed (or end with ``error``)."""

    handler = _OllamaHandler

    def __init__(self, error: str | None = None):
        self.error = error
        self.pulled: list[str] = []
        self.requests: list[tuple[str, str, Any]] = []
