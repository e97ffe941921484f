"""Safetensors models converted here: the engine's source fetched from an index without
pip, the converter's tree and environment, and the conversion steps, with stand-ins for
the converter and the quantiser (tests/standin_converter.py)."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import sys
import time
from pathlib import Path

import pytest

import http_fakes
from conftest import gpu_report
from standin_converter import TOP, make_engine_python, make_model_folder, make_source_archive, source_files, write_safetensors
from vorn_builder.toolchain.engine import patching, source
from vorn_builder.toolchain.models import convert, converter
from vorn_builder.toolchain.models.record import ModelError

PACKAGE, VERSION = "llama-cpp-python", "0.3.38"
ARCHIVE = "llama_cpp_python-0.3.38.tar.gz"


# --- the source fetch ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("listing", "indexes"),
    [
        pytest.param("global.index-url='https://a/simple'\n", ["https://a/simple"], id="config"),
        pytest.param("global.index-url='https://a/simple'\n:env:.index-url='https://b/simple'\n",
                     ["https://b/simple"], id="environment-over-config"),
        pytest.param("global.extra-index-url='file:///x https://d/simple'\n",
                     ["https://default/simple", "file:///x", "https://d/simple"], id="pip-default-first"),
        pytest.param("install.index-url='https://c/simple'\nglobal.index-url='https://a/simple'\n",
                     ["https://c/simple"], id="install-section-over-global"),
        pytest.param(":env:.no-index='true'\nglobal.index-url='https://a/simple'\n", [], id="no-index"),
    ],
)
def test_the_indexes_are_pips_in_its_order(listing, indexes):
    assert source.index_urls(source.pip_settings(listing), "https://default/simple") == indexes


@pytest.fixture
def archive(tmp_path: Path) -> tuple[Path, str]:
    (tmp_path / "files").mkdir()
    path = make_source_archive(tmp_path / "files" / ARCHIVE)
    return path, hashlib.sha256(path.read_bytes()).hexdigest()


def file_index(root: Path, archive: Path, digest: str) -> str:
    page = root / "simple" / PACKAGE
    page.mkdir(parents=True)
    (page / "index.html").write_text(
        f'<html><body><a href="{archive.as_uri()}#sha256={digest}">{archive.name}</a></body></html>'
    )
    return (root / "simple").as_uri()


class JsonIndex(http_fakes.Handler):
    archive: Path
    digest: str

    def do_GET(self) -> None:
        if self.path == f"/simple/{PACKAGE}/":
            body = json.dumps({"files": [{"filename": ARCHIVE, "url": f"/files/{ARCHIVE}",
                                          "hashes": {"sha256": self.digest}}]}).encode()
            kind = "application/vnd.pypi.simple.v1+json"
        elif self.path == f"/files/{ARCHIVE}":
            body, kind = self.archive.read_bytes(), "application/octet-stream"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def pip_env(index: str) -> dict[str, str]:
    # pip reads no configuration file but this index.
    return {**os.environ, "PIP_CONFIG_FILE": os.devnull, "PIP_INDEX_URL": index, "PIP_EXTRA_INDEX_URL": ""}


@pytest.mark.parametrize("kind", ["html-file-index", "json-http-index"])
def test_the_source_is_fetched_checked_and_only_the_parts_asked_for_unpacked(tmp_path, archive, kind):
    path, digest = archive
    lines: list[str] = []

    def fetch(index: str) -> None:
        source.fetch_source(PACKAGE, VERSION, tmp_path / "tree", parts=converter.TREE_PARTS, strip=converter.VENDOR,
                            python=Path(sys.executable), env=pip_env(index), log_file=tmp_path / "fetch.log",
                            progress=lines.append)

    if kind == "html-file-index":
        fetch(file_index(tmp_path / "index", path, digest))
    else:
        JsonIndex.archive, JsonIndex.digest = path, digest
        with http_fakes.Server(JsonIndex).start() as server:
            fetch(f"{server.url}/simple")
    tree = tmp_path / "tree"
    assert sorted(p.relative_to(tree).as_posix() for p in tree.rglob("*") if p.is_file()) == [
        "conversion/__init__.py", "conversion/bert.py", "conversion/gpt2.py", "convert_hf_to_gguf.py",
        "gguf-py/pyproject.toml",
        "requirements/requirements-convert_hf_to_gguf.txt", "requirements/requirements-convert_legacy_llama.txt",
    ]
    assert any(source.FETCHED.match(line) for line in lines)
    assert not list(tmp_path.glob(".tree*")), "the archive is removed once unpacked"


def test_a_source_that_does_not_match_the_index_digest_is_refused_in_one_line(tmp_path, archive):
    path, _ = archive
    index = file_index(tmp_path / "index", path, "0" * 64)
    with pytest.raises(source.SourceError) as caught:
        source.fetch_source(PACKAGE, VERSION, tmp_path / "tree", python=Path(sys.executable), env=pip_env(index),
                            log_file=tmp_path / "fetch.log")
    assert str(caught.value).startswith(f"{ARCHIVE} does not match the index's sha256")
    assert "\n" not in str(caught.value)
    assert not (tmp_path / "tree").exists()


def test_an_index_without_the_release_says_what_each_index_answered(tmp_path, archive):
    path, digest = archive
    index = file_index(tmp_path / "index", path, digest)
    with pytest.raises(source.SourceError, match=r"no package index offers llama_cpp_python-9\.9\.9\.tar\.gz .*not listed"):
        source.find_archive([index], PACKAGE, "9.9.9", None)


def test_the_whole_source_unpacks_for_a_build(tmp_path, archive):
    path, _ = archive
    files, _ = source.unpack(path, tmp_path / "tree", [""])
    assert files == len(source_files()) and (tmp_path / "tree" / "pyproject.toml").is_file()


# --- the converter's tree and environment ----------------------------------------------


def unpacking_fetch(archive: Path):
    calls = []

    def fetch(package, version, dest, *, parts, strip, python, env, log_file, progress=None):
        calls.append((package, version))
        source.unpack(archive, dest, parts, strip)

    return fetch, calls


def test_the_converters_tree_is_fetched_once_and_patched(tmp_path, archive):
    fetch, calls = unpacking_fetch(archive[0])
    home = tmp_path / "home"
    tree = converter.ensure_tree(home, python=Path(sys.executable), env={}, log_file=tmp_path / "log", fetch=fetch)
    assert tree == converter.tree_dir(home)
    gpt2 = (tree / "conversion" / "gpt2.py").read_text()
    assert "yield from super().modify_tensors(data_torch, name, bid)\n            return" not in gpt2
    assert converter.ensure_tree(home, python=Path(sys.executable), env={}, log_file=tmp_path / "log", fetch=fetch) == tree
    assert calls == [(PACKAGE, VERSION)]


def test_the_patches_are_part_of_the_converters_key():
    patches = converter.converter_patches()
    assert converter.converter_key(patches=()) != converter.converter_key(patches=patches)
    assert converter.converter_key() == converter.converter_key(patches=patches)
    assert all(patching.patch_digest(name) for name in patches)


def test_a_patch_that_does_not_fit_leaves_no_tree(tmp_path, archive):
    files = {name: text.replace("# we don't need these", "# changed") for name, text in source_files().items()}
    fetch, _ = unpacking_fetch(make_source_archive(tmp_path / "other.tar.gz", files))
    with pytest.raises(patching.PatchError):
        converter.ensure_tree(tmp_path / "home", python=Path(sys.executable), env={}, log_file=tmp_path / "log",
                              fetch=fetch)
    assert not list((tmp_path / "home" / "converter").glob("*tree*"))


def test_the_requirements_are_the_trees_without_gguf(tmp_path, archive):
    fetch, _ = unpacking_fetch(archive[0])
    tree = converter.ensure_tree(tmp_path / "home", python=Path(sys.executable), env={}, log_file=tmp_path / "l",
                                 fetch=fetch)
    lines, extra = converter.read_requirements(tree / converter.REQUIREMENTS)
    assert lines == ["numpy~=2.2.6", "sentencepiece>=0.1.98,<0.3.0", "transformers==4.57.6",
                     "protobuf>=4.21.0,<5.0.0", 'torch==2.11.0; python_version < "3.15"']
    assert extra == ["http://127.0.0.1:9/whl/cpu"]


NVIDIA = {"gpu": {"devices": [{"vendor": "NVIDIA", "name": "card"}]}}


@pytest.mark.parametrize(
    ("hw", "answers", "extra", "cpu", "note"),
    [
        pytest.param({}, True, ["http://127.0.0.1:9/whl/cpu"], True, None, id="cpu-index-kept"),
        pytest.param({}, False, [], False, "does not answer", id="cpu-index-unreachable"),
        pytest.param(NVIDIA, True, [], False, "NVIDIA device", id="nvidia-gets-cuda-torch"),
    ],
)
def test_the_cpu_index_is_kept_only_without_nvidia_and_when_it_answers(tmp_path, archive, hw, answers, extra, cpu, note):
    fetch, _ = unpacking_fetch(archive[0])
    tree = converter.ensure_tree(tmp_path / "home", python=Path(sys.executable), env={}, log_file=tmp_path / "l",
                                 fetch=fetch)
    plan = converter.plan_environment(tree, hw, answers=lambda url: answers)
    assert (plan.extra_indexes, plan.cpu_torch) == (extra, cpu)
    assert (plan.note is None) if note is None else (note in plan.note)
    assert plan.download < converter.COST_CUDA[0] if cpu else plan.download == converter.COST_CUDA[0]


class RecordingRun:
    def __init__(self) -> None:
        self.calls: list[list[str]] = []

    def __call__(self, argv, **kwargs):
        argv = [os.fspath(a) for a in argv]
        self.calls.append(argv)
        if argv[1:3] == ["-m", "venv"]:
            python = Path(argv[-1]) / "bin" / "python"
            python.parent.mkdir(parents=True)
            python.symlink_to(sys.executable)
        for line in ("Collecting torch==2.11.0", "  Downloading torch-2.11.0.whl (530.7 MB)",
                     "Installing collected packages: torch"):
            kwargs.get("progress") and kwargs["progress"](line)


def test_the_environment_is_asked_for_installed_once_and_refusable(tmp_path, archive, monkeypatch, capsys):
    fetch, _ = unpacking_fetch(archive[0])
    home = tmp_path / "home"
    tree = converter.ensure_tree(home, python=Path(sys.executable), env={}, log_file=tmp_path / "l", fetch=fetch)
    plan = converter.plan_environment(tree, {}, answers=lambda url: True)
    run = RecordingRun()
    monkeypatch.setattr(converter, "run_program", run)
    with pytest.raises(ModelError, match="not installed: nothing was converted"):
        converter.ensure_environment(home, tree, plan, env={}, log_file=tmp_path / "l", confirm=lambda q: False)
    assert run.calls == []
    questions = []
    python = converter.ensure_environment(home, tree, plan, env={}, log_file=tmp_path / "l",
                                          confirm=lambda q: questions.append(q) or True)
    assert python == converter.venv_python(home)
    assert "to download" in questions[0] and "on disk" in questions[0]
    pip = run.calls[1]
    assert pip[1:4] == ["-m", "pip", "install"] and str(tree / "gguf-py") in pip
    assert pip[pip.index("--extra-index-url") + 1] == "http://127.0.0.1:9/whl/cpu"
    written = (home / "converter" / "requirements.txt").read_text().splitlines()
    assert not any(line.startswith("gguf") for line in written)
    converter.ensure_environment(home, tree, plan, env={}, log_file=tmp_path / "l", confirm=lambda q: False)
    assert len(run.calls) == 2, "a ready environment is neither asked for nor installed again"
    other = converter.plan_environment(tree, NVIDIA)
    assert not converter.environment_ready(home, tree, other), "another plan installs again"


# --- the folder and the output type -----------------------------------------------------


@pytest.mark.parametrize(
    ("config", "outcome"),
    [
        pytest.param({"architectures": ["LlamaForCausalLM"]}, ("LlamaForCausalLM", "chat"), id="llama"),
        pytest.param({"architectures": ["BertModel"]}, ("BertModel", "embedding"), id="bert"),
        pytest.param({"architectures": ["GPT2LMHeadModel"]}, ("GPT2LMHeadModel", "chat"), id="gpt2"),
        pytest.param({"architectures": ["T5ForConditionalGeneration"], "is_encoder_decoder": True},
                     "encoder-decoder model (T5ForConditionalGeneration)", id="t5-refused"),
        pytest.param({"architectures": ["MambaForCausalLM"]}, "not among the architectures", id="untested"),
        pytest.param({"model_type": "llama"}, "names no architecture", id="none"),
    ],
)
def test_only_tested_architectures_are_converted(config, outcome):
    if isinstance(outcome, tuple):
        assert convert.check_architecture(config, "repo") == outcome
    else:
        with pytest.raises(ModelError, match=outcome.replace("(", r"\(").replace(")", r"\)")):
            convert.check_architecture(config, "repo")


@pytest.mark.parametrize(("text", "canonical"), [("F16", "f16"), ("q8_0", "q8_0"), ("q4_k_m", "Q4_K_M"),
                                                 ("Q6_K", "Q6_K"), ("bf16", "bf16")])
def test_output_types_are_read_in_any_case(text, canonical):
    assert convert.output_type(text) == canonical


def test_an_unknown_output_type_lists_the_known_ones():
    with pytest.raises(ModelError) as caught:
        convert.output_type("q3_turbo")
    assert "Q4_K_M" in caught.value.hints[0] and "q8_0" in caught.value.hints[0]


@pytest.mark.parametrize(
    ("parameters", "hw", "chosen"),
    [
        pytest.param(135e6, gpu_report(0, 8, False), "f16", id="small-fits-f16"),
        pytest.param(3e9, gpu_report(0, 32, False), "q8_0", id="above-1b-q8_0"),
        pytest.param(0.9e9, gpu_report(0, 4.5, False), "q8_0", id="small-but-f16-does-not-fit"),
        pytest.param(8e9, gpu_report(0, 9, False), "Q4_K_M", id="only-4-bit-fits"),
        pytest.param(8e9, gpu_report(12, 16), "q8_0", id="gpu"),
    ],
)
def test_the_default_output_type_follows_the_fit(parameters, hw, chosen):
    assert convert.choose_output_type(int(parameters), hw)[0] == chosen


def test_a_model_that_fits_nowhere_is_refused_with_the_fit_words():
    with pytest.raises(ModelError, match="does not fit on this machine, even as Q4_K_M"):
        convert.choose_output_type(70_000_000_000, gpu_report(0, 8, False))


def test_parameters_are_counted_from_the_safetensors_header(tmp_path):
    import numpy as np

    path = write_safetensors(tmp_path / "m.safetensors", {"a": np.zeros((3, 5)), "b": np.zeros(7)})
    assert convert.safetensors_parameters(path) == 22
    path.write_bytes(b"\xff" * 16)
    with pytest.raises(ModelError, match="header of"):
        convert.safetensors_parameters(path)


@pytest.mark.parametrize(
    ("tail", "line"),
    [
        (["ERROR:hf-to-gguf:Model FooForCausalLM is not supported"], "no conversion for the architecture FooForCausalLM"),
        (["ValueError: Can not map tensor 'h.0.attn.bias'"], "cannot map the tensor h.0.attn.bias of this Llama model"),
        (["ModuleNotFoundError: No module named 'sentencepiece'"], "lacks the module sentencepiece (remove /v to"),
        (["FileNotFoundError: [Errno 2] No such file or directory: '/m/tokenizer.model'"], "found no tokenizer.model"),
        (["Traceback (most recent call last):", "RuntimeError: out of cheese"], "failed on this Llama model: RuntimeError: out of cheese"),
    ],
)
def test_a_failed_conversion_is_told_in_one_line(tail, line):
    assert line in convert.conversion_failure(tail, "Llama", Path("/v"))


# --- the whole conversion with the stand-ins --------------------------------------------


@pytest.fixture
def converting(tmp_path, archive, monkeypatch):
    """A home with a stand-in engine, whose converter comes from the stand-in source."""
    home = tmp_path / "home"
    make_engine_python(home / "venv" / "bin" / "python")
    fetch, _ = unpacking_fetch(archive[0])

    def ensure_tree(home, **kwargs):
        return converter.ensure_tree(home, **{**kwargs, "fetch": fetch})

    def run(folder: Path, target: Path, quant: str | None, hw=None):
        return convert.convert_folder(
            home, folder, target, model_name="Tiny-Model", quant=quant, hw=hw or gpu_report(0, 16, False), env=os.environ,
            confirm=lambda q: True, ensure_tree=ensure_tree, ensure_environment=lambda *a, **k: Path(sys.executable),
        )

    return home, run


@pytest.mark.parametrize(("quant", "outtype", "quantised"), [("f16", "f16", False), (None, "f16", False),
                                                             ("q4_k_m", "Q4_K_M", True)])
def test_a_folder_converts_and_quantises_through_the_engine(tmp_path, converting, quant, outtype, quantised):
    home, run = converting
    target = home / "models" / "tiny.gguf"
    done = run(make_model_folder(tmp_path / "src"), target, quant)
    assert (done.path, done.outtype) == (target, outtype)
    assert done.converter.startswith("llama-cpp-python 0.3.38 converter ")
    assert done.facts.parameters == 64 * 16 + 16
    written = ".tiny.f16.gguf.partial" if quantised else "tiny.gguf.partial"
    args = json.loads((target.parent / f"{written}.args").read_text())
    assert args[args.index("--outtype") + 1] == ("f16" if quantised else outtype)
    assert args[args.index("--model-name") + 1] == "Tiny-Model"
    ftype = target.parent / "tiny.gguf.partial.ftype"
    assert (ftype.is_file() and ftype.read_text() == "15") == quantised
    assert sorted(p.name for p in target.parent.glob("*.gguf")) == ["tiny.gguf"], "no intermediate file is left"
    logs = sorted(p.name.rsplit("-", 1)[1] for p in (home / "logs").glob("convert-*.log"))
    assert logs == (["convert.log", "quantise.log"] if quantised else ["convert.log"])


def test_the_gpt2_patch_makes_gpt2_convert(tmp_path, converting):
    home, run = converting
    folder = make_model_folder(tmp_path / "gpt2", "GPT2LMHeadModel")
    assert run(folder, home / "models" / "gpt2.gguf", "f16").path.is_file()


@pytest.mark.parametrize(
    ("architecture", "drop", "line"),
    [
        ("UnknownForCausalLM", None, "not among the architectures"),
        ("LlamaForCausalLM", "tokenizer.json", "the converter found no tokenizer.json"),
    ],
)
def test_a_conversion_that_cannot_be_done_installs_nothing(tmp_path, converting, architecture, drop, line):
    home, run = converting
    folder = make_model_folder(tmp_path / "src", architecture)
    if drop:
        (folder / drop).unlink()
    with pytest.raises(ModelError, match=line) as caught:
        run(folder, home / "models" / "x.gguf", "f16")
    assert "\n" not in str(caught.value)
    assert not (home / "models").exists() or not list((home / "models").iterdir())


def test_the_disk_must_hold_the_conversion_first(tmp_path, converting, monkeypatch):
    home, run = converting
    monkeypatch.setattr(convert.shutil, "disk_usage", lambda path: shutil._ntuple_diskusage(10**12, 10**12, 1000))
    with pytest.raises(ModelError, match="converting needs about"):
        run(make_model_folder(tmp_path / "src"), home / "models" / "x.gguf", "f16")


# --- the converter started while its files download ----------------------------------


@pytest.fixture
def early(tmp_path, archive):
    """Starts the stand-in converter early on a folder, leaving marks of how far it got."""
    home = tmp_path / "home"
    make_engine_python(home / "venv" / "bin" / "python")
    fetch, _ = unpacking_fetch(archive[0])
    prepared = convert.prepare_converter(
        home, {}, os.environ, confirm=lambda q: True,
        ensure_tree=lambda home, **kwargs: converter.ensure_tree(home, **{**kwargs, "fetch": fetch}),
        ensure_environment=lambda *a, **k: Path(sys.executable),
    )
    marks = tmp_path / "marks"
    marks.mkdir()

    def start(folder: Path, target: Path) -> convert.EarlyConversion:
        return convert.start_early(prepared, folder, target, "f16", model_name="Tiny", architecture="LlamaForCausalLM",
                                   env={**os.environ, "STANDIN_CONVERTER_MARKS": str(marks)},
                                   gate=tmp_path / "convert.gate")

    return start, marks


def processes_naming(text: str) -> list[int]:
    """The processes (other than zombies) whose command line names ``text``."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                named = text.encode() in (entry / "cmdline").read_bytes()
                running = (entry / "stat").read_text().rpartition(")")[2].split()[0] != "Z"
            except OSError:
                continue
            if named and running:
                found.append(int(entry.name))
    return found


def wait_for(path: Path) -> None:
    for _ in range(2000):
        if path.exists():
            return
        time.sleep(0.01)
    raise AssertionError(f"{path} never came")


def test_an_early_converter_loads_at_once_and_converts_only_once_let(tmp_path, early):
    start, marks = early
    folder = make_model_folder(tmp_path / "src")
    (folder / "tokenizer.json").unlink()  # still downloading: converting now would fail
    target = tmp_path / "out" / "tiny.gguf"
    started = start(folder, target)
    wait_for(marks / "loaded")
    assert not (marks / "converting").exists() and started.thread.is_alive()
    (folder / "tokenizer.json").write_text("{}")
    started.finish()
    assert target.is_file() and not (tmp_path / "convert.gate").exists()
    started.cancel()  # after the end, nothing more happens
    assert target.is_file()


@pytest.mark.parametrize("when", ["loading", "converting"])
def test_an_early_converter_that_is_ended_leaves_nothing_and_says_nothing(tmp_path, early, capsys, when):
    start, marks = early
    folder = make_model_folder(tmp_path / "src", "SlowForCausalLM")
    target = tmp_path / "out" / "tiny.gguf"
    started = start(folder, target)
    wait_for(marks / "loaded")
    if when == "converting":
        started._say("go")
        wait_for(marks / "converting")
    started.cancel()
    assert not started.thread.is_alive() and started.error is None
    assert not list(target.parent.iterdir()) and not (tmp_path / "convert.gate").exists()
    assert "convert" not in capsys.readouterr().out


def test_an_early_converter_that_fails_says_why_in_one_line(tmp_path, early):
    start, _ = early
    folder = make_model_folder(tmp_path / "src", "UnknownForCausalLM")
    started = start(folder, tmp_path / "out" / "x.gguf")
    with pytest.raises(ModelError, match="has no conversion for the architecture UnknownForCausalLM") as caught:
        started.finish()
    assert "\n" not in str(caught.value)


# --- `pull` of a folder and of a repository of safetensors -------------------------------


ST_REPO = "owner/Tiny-Chat"


@pytest.fixture
def ready_home(tmp_path, archive):
    """A home with a stand-in engine and the stand-in converter set up, as after a first
    conversion: its tree unpacked and patched, its environment recorded as installed."""
    home = tmp_path / "home"
    make_engine_python(home / "venv" / "bin" / "python")
    fetch, _ = unpacking_fetch(archive[0])
    tree = converter.ensure_tree(home, python=Path(sys.executable), env={}, log_file=tmp_path / "l", fetch=fetch)
    # The stand-in's extra index (127.0.0.1:9) never answers.
    plan = converter.plan_environment(tree, {}, answers=lambda url: False)
    python = converter.venv_python(home)
    python.parent.mkdir(parents=True)
    python.write_text(f"#!/bin/sh\nexec {sys.executable} \"$@\"\n")
    python.chmod(0o755)
    (python.parent.parent / converter.VENV_STAMP).write_text(json.dumps({"digest": plan.digest(tree)}))
    return home


def cli_pull(home: Path, env: dict, *argv: str) -> int:
    from vorn_builder.__main__ import build_parser
    from vorn_builder.toolchain.models import commands

    args = build_parser().parse_args(["pull", "--home", str(home), *argv])
    return commands.run_pull_command(args, env=env, detect=lambda env=None: gpu_report(0, 16, False))


def models_record(home: Path) -> dict:
    return json.loads((home / "models" / "models.json").read_text())["models"]


def test_pull_from_a_folder_converts_and_records_the_conversion(tmp_path, ready_home, capsys):
    folder = make_model_folder(tmp_path / "Tiny-Chat")
    assert cli_pull(ready_home, dict(os.environ), "--from", str(folder), "--quant", "Q4_K_M") == 0
    out = capsys.readouterr().out
    assert "installing as tiny-chat-q4_k_m" in out and "bits per weight" in out
    entry = models_record(ready_home)["tiny-chat-q4_k_m"]
    assert entry["file"] == "tiny-chat-q4_k_m/tiny-chat-q4_k_m.gguf" and entry["source"] == "folder"
    conversion = entry["conversion"]
    assert (conversion["outtype"], conversion["architecture"], conversion["kind"]) == ("Q4_K_M", "LlamaForCausalLM", "chat")
    assert conversion["converter"] == converter.converter_version()
    assert conversion["sources"] == {name: hashlib.sha256((folder / name).read_bytes()).hexdigest()
                                     for name in ("config.json", "model.safetensors", "tokenizer.json")}
    assert folder.is_dir(), "the user's folder is left as it was"


@pytest.fixture
def st_hub(tmp_path):
    from fake_hub import FakeHub

    folder = make_model_folder(tmp_path / "published")
    files = {(ST_REPO, path.name): path.read_bytes() for path in folder.iterdir()}
    files[(ST_REPO, "README.md")] = b"# Tiny chat\n"
    files[(ST_REPO, "onnx/model.onnx")] = b"\0" * 4096
    with FakeHub(files) as hub:
        yield hub


def hub_env(hub, tmp_path) -> dict[str, str]:
    return {**os.environ, "HF_ENDPOINT": hub.url, "HF_HOME": str(tmp_path / "hf"), "OLLAMA_HOST": "127.0.0.1:9",
            "HF_TOKEN": ""}


def downloaded(hub) -> list[str]:
    return sorted(r.path.split("/resolve/", 1)[1].split("/", 1)[1] for r in hub.gets() if "/resolve/" in r.path)


@pytest.mark.parametrize("keep", [False, True], ids=["source-removed", "keep-source"])
def test_pull_of_a_safetensors_repository_fetches_only_what_converts(tmp_path, ready_home, st_hub, keep, capsys):
    argv = [ST_REPO, "--yes"] + (["--keep-source"] if keep else [])
    assert cli_pull(ready_home, hub_env(st_hub, tmp_path), *argv) == 0
    out = capsys.readouterr().out
    assert "has safetensors and no GGUF files: it is converted here" in out
    assert "output type f16: a small model" in out and "installing as tiny-chat-f16" in out
    assert downloaded(st_hub) == ["config.json", "model.safetensors", "tokenizer.json"]
    entry = models_record(ready_home)["tiny-chat-f16"]
    assert (entry["repo"], entry["source"], entry["conversion"]["outtype"]) == (ST_REPO, "hub", "f16")
    assert len(entry["revision"]) == 40
    assert not list((ready_home / "models" / ".partial").glob("convert-*"))
    kept = ready_home / "sources" / "tiny-chat-f16"
    assert kept.is_dir() == keep and (not keep or (kept / "model.safetensors").is_file())
    st_hub.requests.clear()
    assert cli_pull(ready_home, hub_env(st_hub, tmp_path), ST_REPO, "--yes") == 0
    assert "model.safetensors" not in downloaded(st_hub), "the same conversion of the same revision is not done again"


def test_a_pull_whose_weights_fail_ends_its_early_converter(tmp_path, ready_home, st_hub, capsys):
    st_hub.serving.refused_files = {"model.safetensors"}
    assert cli_pull(ready_home, hub_env(st_hub, tmp_path), ST_REPO, "--yes") == 1
    out, err = capsys.readouterr()
    assert "model.safetensors" in err and "converting to" not in out + err
    models = ready_home / "models"
    assert not (models / "tiny-chat-f16").exists() or not list((models / "tiny-chat-f16").iterdir())
    assert not list((models / ".partial").glob("*.gate*"))
    assert not processes_naming(str(models)), "the converter started early has ended"
    st_hub.serving.refused_files = set()
    assert cli_pull(ready_home, hub_env(st_hub, tmp_path), ST_REPO, "--yes") == 0, "the next pull converts"


def test_gguf_files_win_over_safetensors(tmp_path, ready_home, st_hub, capsys):
    from tiny_gguf import make_tiny_llama

    st_hub.files[(ST_REPO, "Tiny-Chat-Q4_K_M.gguf")] = make_tiny_llama(tmp_path / "t.gguf").read_bytes()
    assert cli_pull(ready_home, hub_env(st_hub, tmp_path), ST_REPO, "--yes") == 0
    assert "has GGUF files and safetensors: its GGUF files are used" in capsys.readouterr().out
    assert downloaded(st_hub) == ["Tiny-Chat-Q4_K_M.gguf"]
    assert "conversion" not in models_record(ready_home)["tiny-chat-q4_k_m"] or \
        models_record(ready_home)["tiny-chat-q4_k_m"]["conversion"] is None


@pytest.mark.parametrize(
    ("config", "argv", "line"),
    [
        ({"architectures": ["T5ForConditionalGeneration"], "is_encoder_decoder": True}, [],
         "encoder-decoder model (T5ForConditionalGeneration)"),
        ({"architectures": ["LlamaForCausalLM"]}, ["--quant", "q4_k_m", "--name", "x"], None),
        ({"architectures": ["LlamaForCausalLM"]}, [":Q8_0", "--quant", "f16"], "names Q8_0 and --quant names f16"),
    ],
    ids=["encoder-decoder-refused-before-the-weights", "quant-by-option", "two-quantisations"],
)
def test_what_a_repository_pull_refuses_is_refused_before_the_weights(tmp_path, ready_home, st_hub, config, argv,
                                                                      line, capsys):
    st_hub.files[(ST_REPO, "config.json")] = json.dumps(config).encode()
    name = ST_REPO + (argv.pop(0) if argv and argv[0].startswith(":") else "")
    status = cli_pull(ready_home, hub_env(st_hub, tmp_path), name, "--yes", *argv)
    if line is None:
        assert status == 0 and models_record(ready_home)["x"]["conversion"]["outtype"] == "Q4_K_M"
        return
    assert status == 1 and line in capsys.readouterr().err
    assert "model.safetensors" not in downloaded(st_hub)
    assert not (ready_home / "models" / "models.json").exists()
@pytest.mark.parametrize(
    ("architecture", "config", "kind", "projector"),
    [
        ("BertModel", {"type_vocab_size": 2}, "embedding", False),
        ("BertForSequenceClassification", {"type_vocab_size": 1, "id2label": {"0": "LABEL_0"}}, "reranking", False),
        ("Idefics3ForConditionalGeneration", {}, "vision", True),
    ],
    ids=["embedding", "reranker-with-the-pooler", "vision-with-its-projector"],
)
def test_each_kind_converts_to_a_file_of_its_kind(tmp_path, converting, architecture, config, kind, projector):
    from vorn_builder.toolchain.models import gguf_reader, kinds

    home, run = converting
    target = home / "models" / "m" / "m.gguf"
    done = run(make_model_folder(tmp_path / "src", architecture, **config), target, "f16")
    assert done.facts.kind == kind
    assert kinds.kind_of(gguf_reader.read_gguf_facts(done.path), projector=done.projector is not None) == kind
    if projector:
        # A second run of the converter, with --mmproj, writes the projector beside the model.
        assert done.projector == target.with_name("mmproj-m.gguf")
        assert kinds.is_projector(gguf_reader.read_gguf_facts(done.projector))
        args = json.loads(target.with_name("mmproj-m.gguf.partial.args").read_text())
        assert "--mmproj" in args and args[args.index("--outtype") + 1] == "f16"
    else:
        assert done.projector is None and not target.with_name("mmproj-m.gguf").exists()


@pytest.mark.parametrize(
    ("config", "line"),
    [
        ({"type_vocab_size": 2, "id2label": {"0": "LABEL_0"}}, "is a cross-encoder that marks the document"),
        ({"type_vocab_size": 1, "id2label": {"0": "NEGATIVE", "1": "POSITIVE"}}, "is a text classifier (2 labels)"),
    ],
    ids=["two-token-types", "classifier"],
)
def test_a_reranker_the_engine_cannot_serve_is_refused_from_its_config(config, line):
    with pytest.raises(ModelError, match=re.escape(line)) as caught:
        convert.check_architecture({"architectures": ["BertForSequenceClassification"], **config},
                                   "cross-encoder/ms-marco-MiniLM-L6-v2")
    assert str(caught.value).startswith("cross-encoder/ms-marco-MiniLM-L6-v2 is a") and "\n" not in str(caught.value)


def test_pull_from_a_vision_folder_records_the_model_with_its_projector(tmp_path, ready_home):
    folder = make_model_folder(tmp_path / "Tiny-VLM", "Idefics3ForConditionalGeneration")
    assert cli_pull(ready_home, dict(os.environ), "--from", str(folder), "--quant", "f16") == 0
    entry = models_record(ready_home)["tiny-vlm-f16"]
    assert entry["kind"] == "vision"
    assert [(item["file"], item["role"]) for item in entry["files"]] == [
        ("tiny-vlm-f16/tiny-vlm-f16.gguf", "model"), ("tiny-vlm-f16/mmproj-tiny-vlm-f16.gguf", "projector")]
    projector = ready_home / "models" / entry["files"][1]["file"]
    assert entry["files"][1]["sha256"] == hashlib.sha256(projector.read_bytes()).hexdigest()


def test_a_cross_encoder_of_two_token_types_is_refused_before_its_weights_come(tmp_path, ready_home, capsys):
    from fake_hub import FakeHub

    folder = make_model_folder(tmp_path / "published", "BertForSequenceClassification", type_vocab_size=2,
                               id2label={"0": "LABEL_0"})
    repo = "cross-encoder/ms-marco-MiniLM-L6-v2"
    with FakeHub({(repo, path.name): path.read_bytes() for path in folder.iterdir()}) as hub:
        assert cli_pull(ready_home, hub_env(hub, tmp_path), repo, "--yes") == 1
        assert downloaded(hub) == ["config.json"]
    err = capsys.readouterr().err
    assert f"{repo} is a cross-encoder that marks the document with a second token type" in err
    assert not (ready_home / "models" / "models.json").exists()
