"""A kit of the real home, then a machine without an index: a new environment that gets
this package from the kit alone, and `autoset --from-kit` into a fresh home with an
empty wheel cache, which ends with the engine answering from the kit's model."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

REAL_HOME = os.environ.get("VORN_REAL_HOME")
pytestmark = pytest.mark.skipif(not REAL_HOME, reason="VORN_REAL_HOME is not set (the real-engine stage sets it)")

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tiny_gguf import make_tiny_llama  # noqa: E402


def run(argv: list[str], env: dict[str, str], timeout: float = 900) -> subprocess.CompletedProcess[str]:
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"{argv} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done


@pytest.fixture(scope="module")
def kit_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    from vorn_builder import installer
    from vorn_builder.toolchain.models import store as models_store

    home = Path(REAL_HOME or "")
    for name in ("gui", "cli", "backend"):
        installer.install_component(name, home)
    env = {**os.environ, "NO_COLOR": "1"}
    if models_store.default_model_path(home) is None:
        tiny = make_tiny_llama(tmp_path_factory.mktemp("model") / "tiny-kit.gguf")
        run([sys.executable, "-P", "-m", "vorn_builder", "pull", "--from", str(tiny), "--home", str(home)], env)
    kit = tmp_path_factory.mktemp("kit")
    done = run([sys.executable, "-P", "-m", "vorn_builder", "kit", str(kit), "--home", str(home)], env)
    assert "Kit ready" in done.stdout
    return kit


def test_kit_holds_what_the_offline_machine_needs(kit_dir: Path):
    from vorn_builder.toolchain import kit

    manifest = kit.verify_kit(kit_dir)
    wheels = [name.split("/", 1)[1] for name in manifest["files"] if name.startswith("wheels/")]
    for package in ("vorn_builder-", "llama_cpp_python-", "numpy-", "gguf-"):
        assert any(w.startswith(package) for w in wheels), (package, wheels)
    # The engine's own programs come with it, each with its libraries and checksum.
    programs = {name.split("/", 1)[1] for name in manifest["engine"]["programs"]}
    assert {"llama-server", "ggml-rpc-server", "libllama.so.1", "libggml-cpu.so.1"} <= programs
    assert not [w for w in wheels if w.startswith(("uvicorn-", "fastapi-"))]
    assert manifest["engine"]["backend"] == "cpu"
    assert manifest["model"] is not None
    assert {"engine", "gui", "cli", "backend"} <= set(manifest["components"])


def test_offline_install_from_the_kit(kit_dir: Path, tmp_path: Path):
    # Nothing but the kit: no index, no configured find-links or constraints, a new cache.
    offline = {
        k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "VORN_", "PYTHON", "XDG_CACHE"))
    }
    offline.update(
        PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull, XDG_CACHE_HOME=str(tmp_path / "cache"),
        HOME=str(tmp_path / "user"), NO_COLOR="1", HF_HUB_OFFLINE="1",
    )
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(venv)], offline)
    run([str(venv / "bin" / "python"), "-m", "pip", "install", "--find-links", str(kit_dir / "wheels"),
         "vorn_builder[models]"], offline)

    home = tmp_path / "offline-home"
    done = run([str(venv / "bin" / "vorn-builder"), "autoset", "--from-kit", str(kit_dir), "--home", str(home)], offline)
    assert "files match their checksums" in done.stdout
    recorded = json.loads((home / "components.json").read_text())["components"]
    assert {"engine", "gui", "cli", "backend"} <= set(recorded)
    assert recorded["engine"]["backend"] == "cpu"
    # The engine came from the kit: the new cache holds only what was put there from it.
    from vorn_builder.toolchain import kit

    manifest = kit.read_manifest(kit_dir)
    cached = list((tmp_path / "cache" / "vorn" / "wheels").glob("*/*.whl"))
    assert [w.name for w in cached] == [Path(manifest["engine"]["wheel"]).name]
    assert kit.file_sha256(cached[0]) == manifest["files"][manifest["engine"]["wheel"]]["sha256"]

    from vorn_builder.toolchain.engine import build as engine

    for relative in manifest["engine"]["programs"]:
        installed = engine.programs_dir(home) / Path(relative).name
        assert kit.file_sha256(installed) == manifest["files"][relative]["sha256"]

    # The kit's model was imported into the new home; the engine answers with it.
    imported = sorted((home / "models").glob("*/*.gguf"))
    assert [m.name for m in imported] == [Path(manifest["model"]["file"]).name]
    assert kit.file_sha256(imported[0]) == manifest["files"][manifest["model"]["file"]]["sha256"]
    answered = run([str(venv / "bin" / "vorn-builder"), "chat", "--prompt", "Hello?", "--max-tokens", "4",
                    "--model", str(imported[0]), "--home", str(home)], offline, timeout=300)
    assert answered.stdout.endswith("\n")
