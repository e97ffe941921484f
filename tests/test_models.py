"""`vorn-builder pull`, `pull --from` and `models` against a fake hub and a fake ollama
server on 127.0.0.1, with the tiny GGUF model as the file fetched."""

from __future__ import annotations

import contextlib
import hashlib
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from blocking import deadline
from fake_hub import COMMIT, FakeHub, FakeOllama
from tiny_gguf import CONTEXT_LENGTH, TINY, make_tiny_llama, parameter_count

from vorn_builder import durable
from vorn_builder.__main__ import build_parser
from vorn_builder.toolchain.models import commands as models_commands, hub as models_hub, local as models_local, record as models_record, store as models_store
from vorn_builder.toolchain.models.catalogue import CatalogueModel, CatalogueTier

pytest.importorskip("huggingface_hub")
pytest.importorskip("ollama")

TIERS = ("Qwen2.5-Coder-7B or Llama3.2-8B", "Qwen2.5-Coder-3B or Gemma3-4B", "Qwen2.5-1.5B or Llama-3.2-1B")
REPO = "test/tiny-GGUF"
# Small download chunks make a resumed download's re-fetched bytes measurable on a small file.
CHUNK = 16 * 1024


@pytest.fixture(scope="module")
def tiny_bytes(tmp_path_factory: pytest.TempPathFactory) -> bytes:
    return make_tiny_llama(tmp_path_factory.mktemp("tiny") / "tiny.gguf").read_bytes()


@pytest.fixture
def hub(tiny_bytes: bytes):
    files = {(REPO, f"tiny-{size}.gguf"): tiny_bytes for size in ("large", "medium", "small")}
    with FakeHub(files) as server:
        yield server


@pytest.fixture
def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def env(hub: FakeHub, tmp_path: Path, closed_port: int, monkeypatch: pytest.MonkeyPatch) -> dict[str, str]:
    import huggingface_hub.constants

    monkeypatch.setattr(huggingface_hub.constants, "DOWNLOAD_CHUNK_SIZE", CHUNK)
    monkeypatch.delenv("HF_TOKEN", raising=False)
    return {"HF_ENDPOINT": hub.url, "HF_HOME": str(tmp_path / "hf"), "OLLAMA_HOST": f"127.0.0.1:{closed_port}"}


def make_catalogue(sha256: dict[str, str | None] | None = None) -> tuple[CatalogueTier, ...]:
    """Three tiers of one model each, named tiny-large/-medium/-small, on the fake hub."""
    sha256 = sha256 or {}
    tiers = []
    for text, size in zip(TIERS, ("large", "medium", "small")):
        name = f"tiny-{size}"
        model = CatalogueModel(
            name=name, title=f"Tiny {size}", tier=text, billions=0.04, repo=REPO, file=f"{name}.gguf",
            quant="F32", size_bytes=None, sha256=sha256.get(name), ollama=f"tinyllm:{size}",
        )
        tiers.append(CatalogueTier(tier=text, size=size, models=(model,)))
    return tuple(tiers)


def hardware_report(vram: float | None, ram: float) -> dict:
    gpu = {"detected": vram is not None, "vram_gb": vram or 0, "devices": []}
    return {"gpu": gpu, "ram": {"total_gb": ram}, "notes": []}


def detect_fixed(report: dict):
    return lambda env=None: report


def pull(home: Path, env: dict, *argv: str, catalogue=None, report=None) -> int:
    args = build_parser().parse_args(["pull", "--home", str(home), *argv])
    return models_commands.run_pull_command(
        args,
        catalogue=make_catalogue() if catalogue is None else catalogue,
        env=env,
        detect=detect_fixed(report or hardware_report(24, 64)),
    )


def record(home: Path) -> dict:
    path = home / "models" / "models.json"
    return json.loads(path.read_text()) if path.exists() else {"default": None, "models": {}}


def leftovers(home: Path) -> list[str]:
    """Files in models/ other than the record and its lock, partial downloads included."""
    found = []
    for path in (home / "models").rglob("*"):
        if path.is_file() and not path.name.startswith("models.json") and not path.name.endswith(".lock"):
            found.append(str(path.relative_to(home / "models")))
    return sorted(found)


# --- pull from the hub -------------------------------------------------------------------


@pytest.mark.parametrize("redirect", [False, True], ids=["served-directly", "redirected-to-cdn"])
@pytest.mark.parametrize("pinned", [True, False], ids=["catalogue-digest", "hub-digest"])
def test_pull_fetches_verifies_and_records(home, env, hub, tiny_bytes, pinned, redirect, capsys):
    hub.serving.redirect = redirect
    digest = hashlib.sha256(tiny_bytes).hexdigest()
    catalogue = make_catalogue({"tiny-medium": digest if pinned else None})

    assert pull(home, env, "tiny-medium", catalogue=catalogue) == 0

    target = home / "models" / "tiny-medium" / "tiny-medium.gguf"
    assert target.read_bytes() == tiny_bytes
    entry = record(home)["models"]["tiny-medium"]
    assert entry == {
        "name": "tiny-medium", "runtime": "llama.cpp", "source": "hub", "file": "tiny-medium/tiny-medium.gguf",
        "size_bytes": len(tiny_bytes), "sha256": digest, "architecture": "llama",
        "parameters": parameter_count(), "quantisation": "F32", "context_length": CONTEXT_LENGTH,
        "title": "Tiny medium", "repo": REPO, "revision": COMMIT, "ollama": "tinyllm:medium",
        "shape": {"block_count": TINY.layers, "head_count_kv": TINY.kv_heads, "key_length": None,
                  "value_length": None, "embedding_length": TINY.embedding, "head_count": TINY.heads},
        "mtime_ns": target.stat().st_mtime_ns,
        "files": [{"file": "tiny-medium/tiny-medium.gguf", "sha256": digest, "size_bytes": len(tiny_bytes),
                   "role": "model"}],
        "kind": "chat",
    }
    assert record(home)["default"] == "tiny-medium"
    assert models_store.default_model_path(home) == target
    assert leftovers(home) == ["tiny-medium/tiny-medium.gguf"]
    if redirect:
        assert [(r.method, r.path.startswith("/cdn/")) for r in hub.requests] == [("HEAD", False), ("GET", True)]
    out = capsys.readouterr().out
    assert "tiny-medium.gguf" in out and "it is the default model" in out


def test_second_pull_keeps_default_and_a_repeat_fetches_nothing(home, env, hub, capsys):
    assert pull(home, env, "tiny-small") == 0
    assert pull(home, env, "tiny-large") == 0
    assert record(home)["default"] == "tiny-small"
    assert [m.name for m in models_store.installed_models(home)] == ["tiny-small", "tiny-large"]

    requests_before = len(hub.requests)
    assert pull(home, env, "tiny-large") == 0
    assert len(hub.requests) == requests_before
    assert "already installed" in capsys.readouterr().out


def test_fetched_but_unrecorded_file_is_checked_not_fetched_again(home, env, hub, tiny_bytes):
    # As left by a pull stopped after the file was in place but before it was recorded.
    (home / "models" / "tiny-small").mkdir(parents=True)
    (home / "models" / "tiny-small" / "tiny-small.gguf").write_bytes(tiny_bytes)
    assert pull(home, env, "tiny-small") == 0
    assert hub.gets() == []
    assert record(home)["models"]["tiny-small"]["sha256"] == hashlib.sha256(tiny_bytes).hexdigest()


@pytest.mark.parametrize(
    ("report", "expected"),
    [
        (hardware_report(24, 8), "tiny-large"),
        (hardware_report(8, 8), "tiny-medium"),
        (hardware_report(None, 8), "tiny-small"),
    ],
    ids=["gpu-24gb", "gpu-8gb", "cpu-8gb"],
)
def test_pull_without_name_takes_the_recommended_tier_default(home, env, hub, report, expected):
    assert pull(home, env, report=report) == 0
    assert list(record(home)["models"]) == [expected]


def test_pull_without_name_honours_memory_overrides(home, env, hub):
    from vorn_builder import hardware

    env = {**env, "VORN_RAM_GB": "64", "VORN_VRAM_GB": "0"}
    result = models_commands.pull_model(home, catalogue=make_catalogue(), env=env, detect=hardware.detect_all, runtime="llama.cpp")
    assert result.model.name == "tiny-large"


@pytest.mark.parametrize("ignore_range", [False, True], ids=["range-honoured", "range-ignored"])
def test_cut_connection_resumes_within_the_run(home, env, hub, tiny_bytes, ignore_range):
    hub.serving.cut_after = 5 * CHUNK + 1000
    hub.serving.ignore_range = ignore_range

    assert pull(home, env, "tiny-small") == 0

    assert (home / "models" / "tiny-small" / "tiny-small.gguf").read_bytes() == tiny_bytes
    first, second = hub.gets()
    assert first.sent == 5 * CHUNK + 1000
    if ignore_range:
        assert second.range_start is None and second.sent == len(tiny_bytes)
    else:
        assert second.range_start == 5 * CHUNK
        assert hub.sent() - len(tiny_bytes) <= CHUNK
    assert leftovers(home) == ["tiny-small/tiny-small.gguf"]


def test_killed_pull_resumes_on_the_next_run(home, env, hub, tiny_bytes, tmp_path, capsys):
    """A pull killed halfway keeps its partial file; the next run asks only for the rest."""
    stall = 6 * CHUNK + 1000
    hub.serving.stall_after = stall
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import huggingface_hub.constants
        huggingface_hub.constants.DOWNLOAD_CHUNK_SIZE = {CHUNK}
        from test_models import make_catalogue
        from vorn_builder.toolchain.models import commands as models_commands
        models_commands.pull_model({str(home)!r}, "tiny-small", runtime="llama.cpp", catalogue=make_catalogue(), env={env!r})
        """
    )
    child_log = tmp_path / "child.log"
    with open(child_log, "wb") as log:
        child = subprocess.Popen([sys.executable, "-c", script], stdout=log, stderr=subprocess.STDOUT)
    partial_dir = home / "models" / models_hub.PARTIAL_DIR
    try:
        assert hub.serving.stalled.wait(120), child_log.read_text(errors="replace")
        deadline = time.monotonic() + 30
        while not any(p.stat().st_size == 6 * CHUNK for p in partial_dir.glob("*.part")):
            assert time.monotonic() < deadline, "the partial file never reached the bytes sent"
            time.sleep(0.02)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    hub.serving.stall_after = None
    hub.serving.release.set()
    assert record(home)["models"] == {}

    assert pull(home, env, "tiny-small") == 0

    assert (home / "models" / "tiny-small" / "tiny-small.gguf").read_bytes() == tiny_bytes
    assert hub.gets()[-1].range_start == 6 * CHUNK
    assert hub.sent() - len(tiny_bytes) <= CHUNK
    assert leftovers(home) == ["tiny-small/tiny-small.gguf"]
    assert "resuming tiny-small.gguf" in capsys.readouterr().out


@pytest.mark.parametrize(
    ("damage", "cause"),
    [
        ("bytes-differ-from-hub-digest", "run the same command again to fetch it anew"),
        ("hub-differs-from-catalogue-digest", "the hub's file has changed since the catalogue pinned its sha256"),
    ],
    ids=["corrupt-bytes", "outdated-pin"],
)
def test_damaged_download_is_removed_and_not_recorded(home, env, hub, damage, cause, capsys):
    catalogue = make_catalogue()
    if damage == "bytes-differ-from-hub-digest":
        hub.serving.corrupt = True
    else:
        catalogue = make_catalogue({"tiny-small": "ab" * 32})

    assert pull(home, env, "tiny-small", catalogue=catalogue) == 1

    err = capsys.readouterr().err
    assert "tiny-small.gguf is damaged" in err and cause in err
    assert leftovers(home) == []
    assert record(home)["models"] == {}


def test_download_that_is_not_gguf_is_rejected(home, env, hub, capsys):
    hub.files[(REPO, "tiny-small.gguf")] = b"<html>not a model</html>" * 100
    assert pull(home, env, "tiny-small") == 1
    assert "is not a GGUF file" in capsys.readouterr().err
    assert leftovers(home) == []
    assert record(home)["models"] == {}


def test_unknown_name_lists_the_known_ones_and_asks_nothing(home, env, hub, capsys):
    assert pull(home, env, "no-such-model") == 1
    err = capsys.readouterr().err
    assert "unknown model 'no-such-model'" in err
    assert "tiny-large, tiny-medium, tiny-small" in err
    assert hub.requests == []


@pytest.mark.parametrize(
    ("setup", "message"),
    [
        ("unreachable", "could not reach http://127.0.0.1:"),
        ("missing-file", "holds no file tiny-small.gguf (HTTP 404)"),
        ("token-required", "not found, or it is private or gated: set HF_TOKEN if you have access (HTTP 401)"),
        ("get-fails", "failed (HTTP 503)"),
    ],
)
def test_hub_failures_are_clear_and_record_nothing(home, env, hub, closed_port, setup, message, capsys):
    catalogue = make_catalogue()
    if setup == "unreachable":
        env = {**env, "HF_ENDPOINT": f"http://127.0.0.1:{closed_port}"}
    elif setup == "missing-file":
        del hub.files[(REPO, "tiny-small.gguf")]
    elif setup == "token-required":
        hub.serving.token = "hf_secret_value"
    else:
        hub.serving.get_status = 503

    assert pull(home, env, "tiny-small", catalogue=catalogue) == 1

    err = capsys.readouterr().err
    assert message in err
    assert len([line for line in err.splitlines() if line.startswith("error:")]) == 1
    assert record(home)["models"] == {}
    assert not (home / "models" / "tiny-small" / "tiny-small.gguf").exists()
    if setup == "get-fails":
        assert "run the same command again to resume" in err


@pytest.mark.parametrize("kept", [0, 5000], ids=["nothing-fetched", "partial-kept"])
def test_an_unreachable_hub_names_the_import_the_mirror_and_the_resume(home, env, closed_port, kept, capsys):
    if kept:
        partial = home / "models" / models_hub.PARTIAL_DIR
        partial.mkdir(parents=True)
        (partial / "tiny-small.gguf.0123456789abcdef.part").write_bytes(b"\0" * kept)
    env = {**env, "HF_ENDPOINT": f"http://127.0.0.1:{closed_port}"}
    assert pull(home, env, "tiny-small") == 1

    hints = [line.strip() for line in capsys.readouterr().err.splitlines() if line.startswith("  ")]
    assert f"vorn-builder pull --from FILE.gguf --home {home}" in hints[0]
    assert "HF_ENDPOINT" in hints[1]
    assert ("resumes" in hints[2] and "5 KB" in hints[2]) if kept else "starts the download" in hints[2]


def test_hf_token_is_sent_and_never_shown(home, env, hub, capsys):
    token = "hf_secret_value"
    hub.serving.token = token
    assert pull(home, {**env, "HF_TOKEN": token}, "tiny-small") == 0
    assert {r.authorization for r in hub.requests} == {f"Bearer {token}"}

    hub.serving.get_status = 503
    assert pull(home, {**env, "HF_TOKEN": token}, "tiny-medium") == 1
    shown = capsys.readouterr()
    assert token not in shown.out + shown.err


@pytest.mark.parametrize(
    ("only_get", "hub_methods"),
    [(False, ["HEAD"]), (True, ["HEAD", "GET"])],
    ids=["head-redirected-to-cdn", "get-redirected-to-cdn"],
)
def test_hf_token_never_follows_a_redirect_to_another_origin(home, env, hub, tiny_bytes, only_get, hub_methods):
    """The hub sends the file to a CDN on another port: the token stays with the hub."""
    token = "hf_secret_value"
    with FakeHub(dict(hub.files)) as cdn:
        hub.serving.token = token
        hub.serving.redirect, hub.serving.redirect_to, hub.serving.redirect_only_get = True, cdn.url, only_get
        assert pull(home, {**env, "HF_TOKEN": token}, "tiny-small") == 0
    assert (home / "models" / "tiny-small" / "tiny-small.gguf").read_bytes() == tiny_bytes
    assert [(r.method, r.authorization) for r in hub.requests] == [(m, f"Bearer {token}") for m in hub_methods]
    assert [(r.method, r.path.startswith("/cdn/"), r.authorization) for r in cdn.requests] == [("GET", True, None)]


@pytest.mark.parametrize("when", ["before", "during"])
def test_full_disk_fails_clearly(home, env, hub, monkeypatch, when, capsys):
    if when == "before":
        real = shutil.disk_usage
        monkeypatch.setattr(shutil, "disk_usage", lambda p: real(p)._replace(free=1000))
        expected = "not enough space for tiny-small.gguf"
    else:
        def full(self, data):
            raise OSError(28, "No space left on device")

        monkeypatch.setattr(models_hub._HashingWriter, "write", full)
        expected = "is full"

    assert pull(home, env, "tiny-small") == 1

    err = capsys.readouterr().err
    assert expected in err
    assert record(home)["models"] == {}
    assert not (home / "models" / "tiny-small" / "tiny-small.gguf").exists()


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize(
    ("stream", "expected"),
    [
        (io.StringIO(), "    m.gguf: 500 KB of 2 MB (25%, 1.5 MB/s)\n"),
        (Terminal(), "\r    m.gguf: 500 KB of 2 MB (25%, 1.5 MB/s)\033[K"),
    ],
    ids=["plain", "terminal"],
)
def test_transfer_progress_line(stream, expected):
    from vorn_builder import reporter

    reporter.print_transfer("m.gguf", 500_000, 2_000_000, 1_500_000, file=stream)
    assert stream.getvalue() == expected
    reporter.print_transfer("m.gguf", 2_000_000, 2_000_000, None, final=True, file=stream)
    assert stream.getvalue().endswith("m.gguf: 2 MB of 2 MB (100%)" + ("\033[K\n" if stream.isatty() else "\n"))


# --- ollama ------------------------------------------------------------------------------


def test_ollama_runtime_pulls_the_tag_through_a_running_server(home, env, hub, capsys):
    with FakeOllama() as ollama:
        env = {**env, "OLLAMA_HOST": ollama.url}
        assert pull(home, env, "tiny-medium", "--runtime", "ollama") == 0
    assert ollama.pulled == ["tinyllm:medium"]
    assert hub.requests == []
    # Named by its tag, by the naming rule; the record keeps the tag.
    assert record(home)["models"]["tinyllm-medium"]["ollama"] == "tinyllm:medium"
    assert record(home)["models"]["tinyllm-medium"]["runtime"] == "ollama"
    assert record(home)["default"] == "tinyllm-medium"
    # An ollama default has no file for the engine.
    assert models_store.default_model_path(home) is None
    assert "100%" in capsys.readouterr().out


def test_ollama_pull_error_is_reported(home, env, capsys):
    with FakeOllama(error="pull model manifest: file does not exist") as ollama:
        assert pull(home, {**env, "OLLAMA_HOST": ollama.url}, "tiny-medium", "--runtime", "ollama") == 1
    assert "file does not exist" in capsys.readouterr().err
    assert record(home)["models"] == {}


def _with_engine(home: Path) -> None:
    program = home / "engine" / "bin" / "llama-server"
    program.parent.mkdir(parents=True)
    program.write_bytes(b"")


@pytest.mark.parametrize(
    ("engine", "ollama_answers", "argv", "status", "pulled_by"),
    [
        (False, True, [], 0, "ollama"),
        (True, True, [], 0, "engine"),
        (False, False, [], 0, "engine"),
        (True, True, ["--runtime", "ollama"], 0, "ollama"),
        (False, True, ["--runtime", "llama.cpp"], 0, "engine"),
        (True, False, ["--runtime", "ollama"], 1, None),
    ],
    ids=["no-engine-ollama-answers", "engine-beside-ollama", "neither", "ollama-asked",
         "engine-asked-without-it", "ollama-asked-none-answers"],
)
def test_the_homes_runtime_pulls_whatever_the_hardware_chose(
    home, env, hub, tiny_bytes, capsys, engine, ollama_answers, argv, status, pulled_by
):
    # A CPU-only machine, for which the set-up pass chooses ollama: the home decides.
    if engine:
        _with_engine(home)
    with contextlib.ExitStack() as stack:
        if ollama_answers:
            ollama = stack.enter_context(FakeOllama())
            env = {**env, "OLLAMA_HOST": ollama.url}
        assert pull(home, env, "tiny-small", *argv, report=hardware_report(None, 8)) == status
    out, err = capsys.readouterr()
    if ollama_answers:
        assert ollama.pulled == (["tinyllm:small"] if pulled_by == "ollama" else [])
    fetched = (home / "models" / "tiny-small" / "tiny-small.gguf").is_file()
    assert fetched is (pulled_by == "engine")
    assert "for ollama" not in out and "warning" not in err
    if status:
        assert f"error: no ollama server answers at http://{env['OLLAMA_HOST']} to pull tinyllm:small" in err
        assert "pull tiny-small" in err and record(home)["models"] == {}


# --- pull --from -------------------------------------------------------------------------


def test_pull_from_copies_the_file_and_reads_its_metadata(home, tmp_path, capsys):
    source = make_tiny_llama(tmp_path / "my-model.gguf", seed=3)
    original = source.read_bytes()
    args = build_parser().parse_args(["pull", "--from", str(source), "--home", str(home)])
    assert models_commands.run_pull_command(args, env={}) == 0

    target = home / "models" / "my-model" / "my-model.gguf"
    assert target.read_bytes() == original
    assert not os.path.samefile(source, target)
    entry = models_store.installed_models(home)[0]
    assert (entry.name, entry.source, entry.architecture, entry.parameters, entry.quantisation, entry.context_length) == (
        "my-model", "file", "llama", parameter_count(), "F32", CONTEXT_LENGTH,
    )
    assert entry.sha256 == hashlib.sha256(original).hexdigest()
    assert models_store.default_model_path(home) == target
    assert re.search(r"(cloned|copied) into", capsys.readouterr().out)

    # Editing the original in place leaves the home's model as recorded.
    with open(source, "r+b") as handle:
        handle.seek(-16, os.SEEK_END)
        handle.write(b"\xff" * 16)
    assert hashlib.sha256(target.read_bytes()).hexdigest() == entry.sha256


def test_reimport_of_a_hard_linked_file_gives_the_home_its_own_copy(home, tmp_path):
    """A home whose earlier import hard-linked the user's file gets a copy of its own."""
    source = make_tiny_llama(tmp_path / "linked.gguf")
    models_local.import_gguf(home, source)
    target = home / "models" / "linked" / "linked.gguf"
    target.unlink()
    os.link(source, target)

    _, _, how = models_local.import_gguf(home, target)
    assert how in ("cloned", "copied") and not os.path.samefile(source, target)
    # Imported again from the home's own unshared file, nothing is copied.
    assert models_local.import_gguf(home, target)[2] == "kept"


@pytest.mark.parametrize(
    ("file_name", "installed_as"),
    [("models.json", "m-models.json/models.json.gguf"), ("models.json.lock", "m-models.json.lock/models.json.lock.gguf"),
     ("models.json.damaged", "m-models.json.damaged/models.json.damaged.gguf"),
     ("weights.bin", "weights.bin/weights.bin.gguf"), ("Mixed.GGUF", "mixed/Mixed.gguf"),
     ("My Model (v2).gguf", "my-model-v2/My Model (v2).gguf")],
    ids=["record", "record-lock", "kept-damaged-record", "other-suffix", "upper-case-suffix", "unsafe-name"],
)
def test_imported_names_never_collide_with_the_record(home, tmp_path, file_name, installed_as):
    """An imported file lands in its model's folder, named by the naming rule."""
    models_local.import_gguf(home, make_tiny_llama(tmp_path / "first.gguf"))
    source = make_tiny_llama(tmp_path / file_name, seed=1)

    model, _, _ = models_local.import_gguf(home, source)

    assert model.file == installed_as and model.name == installed_as.split("/")[0]
    assert (home / "models" / installed_as).read_bytes() == source.read_bytes()
    assert [m.name for m in models_store.installed_models(home)] == ["first", model.name]
    assert record(home)["default"] == "first"
    assert not (home / "models" / "models.json.damaged").exists()  # the record was never replaced


def test_copy_file_copies_durably_when_not_linking(tmp_path):
    source = tmp_path / "a.bin"
    source.write_bytes(os.urandom(3 * durable.COPY_CHUNK // 2))
    target = tmp_path / "b.bin"
    target.write_bytes(b"old")
    assert durable.copy_file(source, target) in ("cloned", "copied")
    assert target.read_bytes() == source.read_bytes()
    assert not os.path.samefile(source, target)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.bin", "b.bin"]


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b"just some text\n", "is not a GGUF file"),
        ("truncated", "is not a valid GGUF file"),
        (None, "does not exist"),
        ("directory", "has no config.json: it is not a model folder of safetensors"),
        ("fifo", "not a regular file but a FIFO"),
    ],
    ids=["text", "truncated", "missing", "directory", "fifo"],
)
def test_pull_from_rejects_what_is_not_gguf(home, tmp_path, content, message, capsys):
    source = tmp_path / "bad.gguf"
    if content == "truncated":
        source.write_bytes(make_tiny_llama(tmp_path / "whole.gguf").read_bytes()[:300])
    elif content == "directory":
        source.mkdir()
    elif content == "fifo":
        os.mkfifo(source)  # no writer ever opens it: a reader that waits for one hangs
    elif content is not None:
        source.write_bytes(content)
    args = build_parser().parse_args(["pull", "--from", str(source), "--home", str(home)])

    with deadline(20):
        assert models_commands.run_pull_command(args, env={}) == 1

    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err
    assert not (home / "models" / "bad.gguf").exists()
    assert record(home)["models"] == {}


def test_name_and_from_together_are_refused(home, tmp_path, capsys):
    source = make_tiny_llama(tmp_path / "x.gguf")
    args = build_parser().parse_args(["pull", "tiny-small", "--from", str(source), "--home", str(home)])
    assert models_commands.run_pull_command(args, env={}) == 1
    assert "not both" in capsys.readouterr().err


# --- models ------------------------------------------------------------------------------


def run_models(home: Path, *argv: str) -> int:
    return models_commands.run_models_command(build_parser().parse_args(["models", "--home", str(home), *argv]), env={})


def test_models_lists_installed_and_switches_the_default(home, tmp_path, capsys):
    for name in ("first", "second"):
        models_local.import_gguf(home, make_tiny_llama(tmp_path / f"{name}.gguf"))
    capsys.readouterr()

    assert run_models(home) == 0
    lines = capsys.readouterr().out.splitlines()
    first = next(line for line in lines if " first " in line)
    second = next(line for line in lines if " second " in line)
    assert first.lstrip().startswith("*") and "(default)" in first
    assert not second.lstrip().startswith("*") and "F32" in second and "context 256" in second

    assert run_models(home, "--default", "second") == 0
    assert models_store.default_model_path(home) == home / "models" / "second" / "second.gguf"
    assert run_models(home, "--json") == 0
    shown = json.loads(capsys.readouterr().out.split("\n", 1)[1])
    assert shown["default"] == "second" and [m["name"] for m in shown["models"]] == ["first", "second"]


def test_models_default_of_an_unknown_name_lists_the_installed(home, tmp_path, capsys):
    models_local.import_gguf(home, make_tiny_llama(tmp_path / "only.gguf"))
    assert run_models(home, "--default", "other") == 1
    assert "no installed model is called 'other'; installed: only" in capsys.readouterr().err
    assert record(home)["default"] == "only"


@pytest.mark.parametrize(
    "damage",
    [lambda p: p.write_text("{not json"), lambda p: os.mkfifo(p), lambda p: p.symlink_to(p.with_name("elsewhere"))],
    ids=["not-json", "fifo", "link"],
)
def test_damaged_record_is_kept_aside_and_replaced(home, tmp_path, damage, capsys):
    (home / "models").mkdir(parents=True)
    path = home / "models" / "models.json"
    (home / "models" / "elsewhere").write_text(json.dumps({"format": 1, "default": None, "models": {}}))
    damage(path)
    kind = path.lstat().st_mode
    with deadline(20):
        assert models_store.installed_models(home) == []
        assert models_store.default_model_path(home) is None
        models_local.import_gguf(home, make_tiny_llama(tmp_path / "fresh.gguf"))
    assert (home / "models" / "models.json.damaged").lstat().st_mode == kind
    assert record(home)["default"] == "fresh"
    assert "damaged" in capsys.readouterr().err


def test_empty_home_lists_nothing_and_has_no_default(home, capsys):
    assert run_models(home) == 0
    assert "no models installed yet" in capsys.readouterr().out
    assert models_store.default_model_path(home) is None


# --- where the libraries load ------------------------------------------------------------


def test_heavy_libraries_do_not_load_with_the_package():
    code = (
        "import sys, vorn_builder, vorn_builder.__main__, vorn_builder.toolchain.models\n"
        "vorn_builder.__main__.build_parser()\n"
        "print(sorted(m for m in ('huggingface_hub', 'gguf', 'ollama', 'numpy', 'httpx') if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


@pytest.mark.parametrize("library", ["huggingface_hub", "gguf"])
def test_missing_extra_names_the_install_command(home, env, tmp_path, monkeypatch, library, capsys):
    source = make_tiny_llama(tmp_path / "written.gguf")  # before gguf is hidden
    monkeypatch.setitem(sys.modules, library, None)
    if library == "gguf":
        args = build_parser().parse_args(["pull", "--from", str(source), "--home", str(home)])
        assert models_commands.run_pull_command(args, env={}) == 1
    else:
        assert pull(home, env, "tiny-small") == 1
    err = capsys.readouterr().err
    assert f"{library} is not installed" in err and models_record.INSTALL_COMMAND in err


def test_command_line_imports_and_lists_through_the_entry_point(tmp_path):
    """`python -m vorn_builder pull --from` then `models`, in a fresh interpreter."""
    home = tmp_path / "home"
    source = make_tiny_llama(tmp_path / "cli-model.gguf")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}

    def run(*args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, "-P", "-m", "vorn_builder", *args, "--home", str(home)],
                              env=env, capture_output=True, text=True, timeout=120)

    imported = run("pull", "--from", str(source))
    assert imported.returncode == 0, imported.stderr
    listed = run("models")
    assert listed.returncode == 0 and "* cli-model" in listed.stdout
    missing = run("pull", "--from", str(tmp_path / "absent.gguf"))
    assert missing.returncode == 1 and "does not exist" in missing.stderr and "Traceback" not in missing.stderr


# --- removing a model ----------------------------------------------------------------------


def remove(home: Path, *argv: str, form: str = "rm") -> int:
    if form == "rm":
        return models_commands.run_rm_command(build_parser().parse_args(["rm", "--home", str(home), *argv]), env={})
    name, *rest = argv
    return run_models(home, "--rm", name, *rest)


@pytest.fixture
def three_imported(home: Path, tmp_path: Path) -> dict[str, Path]:
    """Models a (the default), b and c imported from files of the user's own."""
    sources = {}
    (tmp_path / "mine").mkdir()
    for seed, name in enumerate("abc"):
        sources[name] = make_tiny_llama(tmp_path / "mine" / f"{name}.gguf", seed=seed)
        models_local.import_gguf(home, sources[name])
    return sources


@pytest.mark.parametrize("form", ["rm", "models --rm"])
@pytest.mark.parametrize(
    ("argv", "status", "left", "default"),
    [
        pytest.param(["b"], 0, "ac", "a", id="another-than-the-default"),
        pytest.param(["a"], 1, "abc", "a", id="the-default-while-others-exist"),
        pytest.param(["a", "--default", "c"], 0, "bc", "c", id="the-default-with-its-successor"),
        pytest.param(["a", "--default", "a"], 1, "abc", "a", id="successor-is-itself"),
        pytest.param(["a", "--default", "nosuch"], 1, "abc", "a", id="successor-not-installed"),
        pytest.param(["nosuch"], 1, "abc", "a", id="not-installed"),
    ],
)
def test_rm_removes_the_record_and_the_homes_copy_only(home, three_imported, form, argv, status, left, default):
    assert remove(home, *argv, form=form) == status
    assert [m.name for m in models_store.installed_models(home)] == list(left)
    assert models_record.default_model_name(home) == default
    assert sorted(p.stem for p in (home / "models").glob("*/*.gguf")) == list(left)
    # The files the user imported stay where the user keeps them.
    assert all(source.is_file() for source in three_imported.values())


def test_rm_of_the_last_model_leaves_no_default(home, tmp_path):
    models_local.import_gguf(home, make_tiny_llama(tmp_path / "only.gguf"))
    assert remove(home, "only") == 0
    assert record(home) == {"format": 1, "default": None, "models": {}}
    assert not (home / "models" / "only").exists()


def test_rm_of_an_ollama_model_only_forgets_it(home, tmp_path, capsys):
    models_local.import_gguf(home, make_tiny_llama(tmp_path / "local.gguf"))
    models_store.record_model(home, models_record.InstalledModel(name="tiny:small", runtime="ollama", source="ollama", ollama="tiny:small"))
    assert remove(home, "tiny:small") == 0
    assert list(record(home)["models"]) == ["local"]
    assert "ollama rm tiny:small" in capsys.readouterr().out
    assert (home / "models" / "local" / "local.gguf").is_file()


@pytest.mark.parametrize(
    ("file", "kept"),
    [
        pytest.param("../outside.gguf", "outside.gguf", id="outside-the-models-folder"),
        pytest.param("models.json", "models/models.json", id="the-record-itself"),
        pytest.param("shared/shared.gguf", "models/shared/shared.gguf", id="the-file-of-another-entry"),
        pytest.param("a/b/c.gguf", "models/a/b/c.gguf", id="below-a-models-folder"),
    ],
)
def test_rm_never_deletes_a_file_that_is_not_the_models_own(home, tmp_path, file, kept):
    models_local.import_gguf(home, make_tiny_llama(tmp_path / "shared.gguf"))
    (home / "outside.gguf").write_bytes(b"the user's")
    (home / "models" / "a" / "b").mkdir(parents=True)
    (home / "models" / "a" / "b" / "c.gguf").write_bytes(b"not the model's")
    models_store.record_model(home, models_record.InstalledModel(name="odd", runtime="llama.cpp", source="file", file=file))
    assert remove(home, "odd") == 0
    assert (home / kept).exists()
    assert "odd" not in record(home)["models"] and "shared" in record(home)["models"]
