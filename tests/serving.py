"""Fixtures for the server and chat tests: a home with installed models and a fake
llama-server (tests/fake_llama_server.py) in place of the engine's."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import socket
import sys
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import http_fakes
import pytest
from tiny_gguf import make_tiny_llama

from vorn_builder.toolchain.serving import record as serve_record
from vorn_builder.toolchain.engine import build as engine
from vorn_builder.toolchain.models import record as models_record, store as models_store
from vorn_builder.toolchain.serving import command as server

FAKE_SERVER = Path(__file__).with_name("fake_llama_server.py")


@dataclass
class ServeHome:
    home: Path
    model: Path
    record_file: Path

    @property
    def binary(self) -> Path:
        return engine.server_binary(self.home)

    def fake_server(self, **behaviour: object) -> Path:
        """Install the fake llama-server, set to behave as ``behaviour`` (FAKE_LLAMA_* names
        without the prefix, in lower case) from its next start on."""
        self.binary.parent.mkdir(parents=True, exist_ok=True)
        self.binary.write_text(
            f'#!/bin/sh\nFAKE_LLAMA_RECORD="{self.record_file}" exec "{sys.executable}" "{FAKE_SERVER}" "$@"\n'
        )
        self.binary.chmod(0o755)
        settings = {f"FAKE_LLAMA_{name.upper()}": str(value) for name, value in behaviour.items()}
        Path(f"{self.record_file}.env").write_text(json.dumps(settings))
        return self.binary

    def add_model(
        self, name: str, *, seed: int = 0, default: bool = False, kind: str | None = None, ollama: str | None = None
    ) -> Path:
        path = models_record.models_dir(self.home) / f"{name}.gguf"
        path.parent.mkdir(parents=True, exist_ok=True)
        make_tiny_llama(path, seed=seed)
        models_store.record_model(
            self.home,
            models_record.InstalledModel(
                name=name, runtime="llama.cpp", source="test", file=path.name, kind=kind, ollama=ollama
            ),
        )
        if default:
            models_store.set_default(self.home, name)
        return path

    def starts(self) -> list[dict[str, Any]]:
        """Each start of the fake server: its argv, environment and pid."""
        return json.loads(self.record_file.read_text()) if self.record_file.exists() else []

    def cli(self, *args: str) -> list[str]:
        return [*args, "--home", str(self.home)]

    def record(self) -> dict[str, Any]:
        return json.loads((self.home / serve_record.STATE_NAME).read_text())


@pytest.fixture
def closed_port() -> int:
    """A loopback port nothing listens on."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


@pytest.fixture
def serve_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, closed_port: int) -> Iterator[ServeHome]:
    """A home with one installed model (tiny, the default), the fake llama-server, and no
    ollama answering. Any server still recorded at the end is stopped."""
    home = tmp_path / "vorn-home"
    setup = ServeHome(home, models_record.models_dir(home) / "tiny.gguf", tmp_path / "fake-llama-starts.json")
    setup.add_model("tiny")
    setup.fake_server()
    monkeypatch.setenv("OLLAMA_HOST", f"127.0.0.1:{closed_port}")
    monkeypatch.delenv("VORN_API_KEY", raising=False)
    # A plan that does not depend on the machine running the tests.
    monkeypatch.setenv("VORN_RAM_GB", "16")
    monkeypatch.setattr(server, "STOP_TIMEOUT", 3.0)
    yield setup
    record = serve_record.read_record(home)
    if record is not None and server.is_our_server(record, home):
        with contextlib.suppress(ProcessLookupError):
            os.kill(record.pid, signal.SIGKILL)
    for start in setup.starts():
        with contextlib.suppress(ProcessLookupError):
            os.kill(int(start["pid"]), signal.SIGKILL)


class _OllamaHandler(http_fakes.Handler):
    def do_GET(self) -> None:
        if self.path == "/api/version":
            self.send_json(200, {"version": "0.0-fake"})
        else:
            self.send_json(404, {})


@pytest.fixture
def fake_ollama(monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """An answering stand-in of ollama's API, named by OLLAMA_HOST; yields its URL."""
    with http_fakes.Server(_OllamaHandler) as httpd:
        monkeypatch.setenv("OLLAMA_HOST", f"127.0.0.1:{httpd.port}")
        yield httpd.url


def process_ended(pid: int) -> bool:
    return server.wait_for_exit(pid, 5.0)


def when_recorded(home: Path, action: Callable[[], None]) -> threading.Thread:
    """Run ``action`` in a thread once the home records a ready server."""

    def wait() -> None:
        for _ in range(300):
            # The record comes as the server starts; it says when it is ready.
            record = serve_record.read_record(home)
            if record is not None and not record.starting:
                action()
                return
            threading.Event().wait(0.05)

    thread = threading.Thread(target=wait, daemon=True)
    thread.start()
    return thread
