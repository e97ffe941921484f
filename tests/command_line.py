"""The command line run as a user runs it, for the stages with the real engine:
``python -P -m vorn_builder ARGS --home HOME`` with its output captured, no standard
input and no colour."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Mapping
from pathlib import Path


def run_cli(home: Path, *args: str, timeout: float = 300, env: Mapping[str, str] | None = None
            ) -> subprocess.CompletedProcess[str]:
    """Run ``vorn-builder ARGS --home HOME``; ``env`` adds to this process's environment."""
    return subprocess.run(
        [sys.executable, "-P", "-m", "vorn_builder", *args, "--home", str(home)],
        capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
        env={**os.environ, **(env or {}), "NO_COLOR": "1"},
    )
