"""The engine's server under a running serve process, reached as the serve process reaches
it: its Unix socket and its private key, read from the process's command line and
environment (this user's own). The front passes no request for the engine's slots on."""

from __future__ import annotations

import contextlib
import json
from pathlib import Path

from vorn_builder.toolchain.serving import engine_process, llama_server


def engine_of(serve_pid: int) -> tuple[Path, str | None]:
    """The Unix socket and private key of the llama-server under ``serve_pid``."""
    for entry in Path("/proc").iterdir():
        with contextlib.suppress(OSError, ValueError, IndexError):
            if entry.name.isdigit() and int((entry / "stat").read_text().rpartition(")")[2].split()[1]) == serve_pid:
                args = (entry / "cmdline").read_bytes().split(b"\0")
                env = dict(item.split(b"=", 1) for item in (entry / "environ").read_bytes().split(b"\0") if b"=" in item)
                key = env.get(llama_server.ENGINE_KEY_VARIABLE.encode())
                return Path(args[args.index(b"--host") + 1].decode()), None if key is None else key.decode()
    raise RuntimeError(f"no llama-server under pid {serve_pid}")


def busy_slots(serve_pid: int) -> int:
    """How many of the engine's slots are processing a request now."""
    socket_path, key = engine_of(serve_pid)
    status, body = engine_process.request(socket_path, "GET", "/slots", key=key)
    assert status == 200, body
    return sum(1 for slot in json.loads(body) if slot.get("is_processing"))
