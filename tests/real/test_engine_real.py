"""The real engine, as `autoset --engine` installed it: recorded, verified, reused, and
able to load a model and generate with it."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

from tiny_gguf import VOCABULARY, make_tiny_llama

from vorn_builder import installer
from vorn_builder.toolchain.engine import build as engine
from vorn_builder.toolchain.engine import plan as planning

GENERATE = """
import json, math, sys
import llama_cpp
llm = llama_cpp.Llama(model_path=sys.argv[1], n_ctx=64, n_threads=2, seed=0, verbose=False)
prompt = llm.tokenize(b"hello", add_bos=True)
tokens = []
for token in llm.generate(prompt, temp=0.0):
    tokens.append(token)
    if len(tokens) == 8:
        break
print("generated:" + json.dumps({"tokens": tokens, "n_vocab": llm.n_vocab(),
                                  "finite": all(math.isfinite(x) for x in llm.scores[len(prompt)])}))
"""


def run_cli(home: Path, *args: str) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "VORN_HOME": str(home)}
    return subprocess.run([sys.executable, "-P", "-m", "vorn_builder", *args], env=env,
                          capture_output=True, text=True, timeout=1800)


def test_the_manifest_records_what_the_environment_holds(real_home: Path, real_python: Path) -> None:
    entry = installer.read_manifest(real_home)["components"]["engine"]
    state = engine.read_state(real_home)
    assert entry["engine_version"] == planning.ENGINE_VERSION
    assert entry["venv"] == str(real_home / "venv")
    assert entry["config_key"] == state["config_key"] and entry["config_key"].startswith(entry["backend"] + "-")
    assert Path(state["wheel"]).is_file() and Path(state["wheel"]).parent.name == entry["config_key"]
    env, log = engine.program_env(os.environ), real_home / "logs" / "engine-check.log"
    version, binding_offload = engine.verify_engine(real_python, env, log)
    # The binding claims offload for any build with the RPC backend; the server's devices decide.
    devices = engine.check_programs(real_home, env, log)
    offload = binding_offload and bool(devices)
    assert (version, offload) == (entry["engine_version"], entry["gpu_offload"])
    if entry["backend"] == "cpu":
        assert devices == [] and offload is False
    if entry["backend"] in planning.GPU_BACKENDS:
        assert offload


def test_a_second_pass_rebuilds_nothing(real_home: Path) -> None:
    cache = Path(engine.read_state(real_home)["wheel"]).parent.parent
    wheels_before = sorted(cache.glob("*/*.whl"))
    logs_before = sorted((real_home / "logs").glob("engine-build-*.log"))
    done = run_cli(real_home, "autoset", "--engine", "--home", str(real_home))
    assert done.returncode == 0, done.stderr
    assert "already in place" in done.stdout
    assert sorted(cache.glob("*/*.whl")) == wheels_before
    assert sorted((real_home / "logs").glob("engine-build-*.log")) == logs_before


def _imported_model(real_home: Path, model: Path) -> Path:
    """The model as the home holds it: imported with `pull --from` where the command exists."""
    if run_cli(real_home, "pull", "--help").returncode != 0:
        return model
    done = run_cli(real_home, "pull", "--from", str(model))
    assert done.returncode == 0, done.stderr
    from vorn_builder.toolchain.models import store as models_store

    # By its name: other tests of the stage may have made another model the default.
    [entry] = [m for m in models_store.installed_models(real_home) if m.name == model.stem]
    imported = entry.path(real_home)
    assert imported is not None and imported.is_file()
    return imported


def test_the_engine_loads_a_model_and_generates(real_home: Path, real_python: Path, tmp_path: Path) -> None:
    model = _imported_model(real_home, make_tiny_llama(tmp_path / "tiny-llama.gguf"))
    runs = []
    for _ in range(2):
        done = subprocess.run([real_python, "-c", GENERATE, str(model)], capture_output=True, text=True,
                              timeout=300, env=engine.program_env(os.environ))
        assert done.returncode == 0, done.stderr[-3000:]
        line = next(line for line in done.stdout.splitlines() if line.startswith("generated:"))
        runs.append(json.loads(line.removeprefix("generated:")))
    first = runs[0]
    assert first["n_vocab"] == VOCABULARY and first["finite"]
    assert len(first["tokens"]) == 8 and all(0 <= t < VOCABULARY for t in first["tokens"])
    # Greedy decoding of the same model and prompt gives the same tokens.
    assert runs[1]["tokens"] == first["tokens"]


def test_the_engine_is_private_to_the_home(real_python: Path) -> None:
    in_engine = subprocess.run([real_python, "-c", "import llama_cpp"], capture_output=True, text=True)
    assert in_engine.returncode == 0, in_engine.stderr
    # The package's own environment is left as it was.
    outside = subprocess.run([sys.executable, "-c", "import llama_cpp"], capture_output=True, text=True)
    assert outside.returncode != 0 and "No module named 'llama_cpp'" in outside.stderr
