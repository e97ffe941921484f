"""Where a home's engine lives and what its installation recorded.

The commands that only look at a home (`status`, and `serve` sizing its plan) read these
without loading the engine's build machinery, which costs them many times their start.
"""

from __future__ import annotations

import json
from pathlib import Path

from ... import durable

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

SERVER_PROGRAM = "llama-server"
RPC_PROGRAM = "ggml-rpc-server"
# In the engine's environment: what the last install built and checked.
STATE_NAME = ".vorn-engine.json"
STATE_LIMIT = 1 << 20


def venv_dir(home: Path) -> Path:
    return Path(home) / "venv"


def engine_python(home: Path) -> Path:
    """The interpreter of the engine's environment in ``home``."""
    return venv_dir(home) / "bin" / "python"


def programs_dir(home: Path) -> Path:
    """``<home>/engine/bin``: the engine's programs and the libraries they load."""
    return Path(home) / "engine" / "bin"


def server_binary(home: Path) -> Path:
    return programs_dir(home) / SERVER_PROGRAM


def rpc_binary(home: Path) -> Path:
    return programs_dir(home) / RPC_PROGRAM


def read_state(home: Path) -> dict[str, Any]:
    """What the last install recorded; empty when there is no sound record (a FIFO or a
    device in its place is never waited on)."""
    try:
        state = json.loads(durable.read_regular(venv_dir(home) / STATE_NAME, STATE_LIMIT))
    except (OSError, ValueError):
        return {}
    return state if isinstance(state, dict) else {}
