"""The tiny random-weight model, imported with `pull --from`, loads in the real engine
and generates. Runs in the real stage, which installs the engine into VORN_REAL_HOME."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from tiny_gguf import make_tiny_llama

REAL_HOME = os.environ.get("VORN_REAL_HOME")
pytestmark = pytest.mark.skipif(not REAL_HOME, reason="VORN_REAL_HOME is not set: no real engine installed")

GENERATE = """
import json, sys
from llama_cpp import Llama
model = Llama(model_path=sys.argv[1], n_ctx=128, verbose=False)
out = model.create_completion("hi", max_tokens=8, temperature=0.0)
print(json.dumps(out["usage"]))
"""


def test_imported_tiny_model_generates_in_the_engine(tmp_path: Path) -> None:
    from vorn_builder.toolchain.engine.build import engine_python
    from vorn_builder.toolchain.models import store as models_store

    home = Path(REAL_HOME)
    source = make_tiny_llama(tmp_path / "tiny-llama.gguf")
    imported = subprocess.run(
        [sys.executable, "-P", "-m", "vorn_builder", "pull", "--from", str(source), "--home", str(home)],
        capture_output=True, text=True, timeout=120,
    )
    assert imported.returncode == 0, imported.stderr
    entry = next(m for m in models_store.installed_models(home) if m.name == "tiny-llama")
    assert (entry.architecture, entry.context_length) == ("llama", 256)
    path = entry.path(home)
    assert path is not None and path.read_bytes() == source.read_bytes()

    generated = subprocess.run(
        [str(engine_python(home)), "-c", GENERATE, str(path)], capture_output=True, text=True, timeout=300
    )
    assert generated.returncode == 0, generated.stderr[-2000:]
    usage = json.loads(generated.stdout.strip().splitlines()[-1])
    assert usage["prompt_tokens"] > 0 and usage["completion_tokens"] > 0
