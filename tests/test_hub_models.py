"""Models by name: any GGUF repository of the hub (`pull OWNER/REPO[:QUANT]`), models of
several files (split parts, a projector), and the one naming rule with the names the
engine serves, against the fake hub on 127.0.0.1."""

from __future__ import annotations

import hashlib
import json
from pathlib import Path

import pytest

from fake_hub import COMMIT, FakeHub, FakeOllama
from tiny_gguf import make_kind_gguf, make_tiny_llama, parameter_count
from vorn_builder.__main__ import build_parser
from vorn_builder.toolchain.models import (
    commands as models_commands,
    hub_pull,
    local as models_local,
    names,
    ollama as models_ollama,
    record as models_record,
    store as models_store,
)
from vorn_builder.toolchain.serving import command as server, llama_server

pytest.importorskip("huggingface_hub")

GIB = 1024**3
REPO = "owner/Tiny-Model-GGUF"
Q4, Q8 = "Tiny-Model-Q4_K_M.gguf", "Tiny-Model-Q8_0.gguf"
F16 = ("F16/Tiny-Model-F16-00001-of-00002.gguf", "F16/Tiny-Model-F16-00002-of-00002.gguf")
PROJECTOR = "mmproj-model-f16.gguf"


@pytest.fixture(scope="module")
def repo_files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, bytes]:
    folder = tmp_path_factory.mktemp("repo")

    def tiny(seed: int, padding: int = 0) -> bytes:
        return make_tiny_llama(folder / f"{seed}.gguf", seed=seed).read_bytes() + b"\0" * padding

    # Q8_0 is the larger of the two single files; the F16 model comes in two parts.
    return {Q4: tiny(1), Q8: tiny(2, 64 * 1024), F16[0]: tiny(3), F16[1]: tiny(4), PROJECTOR: tiny(5),
            "README.md": b"# Tiny\n"}


@pytest.fixture
def hub(repo_files: dict[str, bytes]):
    with FakeHub({(REPO, name): content for name, content in repo_files.items()}) as server_:
        yield server_


@pytest.fixture
def env(hub: FakeHub, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> dict[str, str]:
    monkeypatch.delenv("HF_TOKEN", raising=False)
    return {"HF_ENDPOINT": hub.url, "HF_HOME": str(tmp_path / "hf"), "OLLAMA_HOST": "127.0.0.1:9"}


def report(ram: float = 64, vram: float | None = None) -> dict:
    gpu = {"detected": vram is not None, "vram_gb": vram or 0, "devices": []}
    return {"gpu": gpu, "ram": {"total_gb": ram}, "notes": []}


def pull(home: Path, env: dict, *argv: str, hw: dict | None = None, ask=None) -> int:
    args = build_parser().parse_args(["pull", "--home", str(home), *argv])
    machine = hw or report()
    return models_commands.run_pull_command(args, env=env, detect=lambda env=None: machine, ask=ask)


def record(home: Path) -> dict:
    path = home / "models" / "models.json"
    return json.loads(path.read_text()) if path.exists() else {"default": None, "models": {}}


def digest(content: bytes) -> str:
    return hashlib.sha256(content).hexdigest()


def fetched(hub: FakeHub) -> list[str]:
    """The files downloaded, by name."""
    return [r.path.rsplit("/", 1)[-1] for r in hub.gets() if "/resolve/" in r.path]


# --- names of a repository ---------------------------------------------------------------


@pytest.mark.parametrize(
    "argv",
    [
        [f"{REPO}:Q4_K_M"],
        [f"{REPO}:q4_k_m"],
        ["{url}/" + REPO + ":Q4_K_M"],
        ["{short}/" + REPO + ":Q4_K_M"],
        ["{url}/" + REPO + "/blob/main/" + Q4],
        [REPO, "--file", Q4],
    ],
    ids=["owner-repo-quant", "quant-in-lower-case", "address", "short-address", "address-of-the-file", "--file"],
)
def test_every_way_of_naming_a_repository_pulls_the_same_model(home, env, hub, repo_files, argv, capsys):
    short = models_ollama.hub_tag(REPO, None).split("/")[0]
    argv = [word.format(url=hub.url, short=short) for word in argv]

    assert pull(home, env, *argv) == 0

    entry = record(home)["models"]["tiny-model-q4_k_m"]
    assert (entry["file"], entry["repo"], entry["revision"], entry["source"]) == (
        f"tiny-model-q4_k_m/{Q4}", REPO, COMMIT, "hub")
    assert entry["files"] == [{"file": f"tiny-model-q4_k_m/{Q4}", "sha256": digest(repo_files[Q4]),
                               "size_bytes": len(repo_files[Q4]), "role": "model"},
                              {"file": f"tiny-model-q4_k_m/{PROJECTOR}", "sha256": digest(repo_files[PROJECTOR]),
                               "size_bytes": len(repo_files[PROJECTOR]), "role": "projector"}]
    assert (home / "models" / entry["file"]).read_bytes() == repo_files[Q4]
    assert sorted(fetched(hub)) == sorted([Q4, PROJECTOR])
    out = capsys.readouterr().out
    assert "installing as tiny-model-q4_k_m" in out and "Q4_K_M as named" in out


def test_a_repeated_pull_fetches_nothing_and_a_revision_is_asked_of_the_hub(home, env, hub):
    assert pull(home, env, f"{REPO}:Q4_K_M", "--revision", "v1.0") == 0
    assert all("/tree/v1.0" in r.path or "/resolve/v1.0/" in r.path for r in hub.requests)
    done = len(fetched(hub))
    assert pull(home, env, f"{REPO}:Q4_K_M", "--revision", "v1.0") == 0
    assert len(fetched(hub)) == done


def test_a_name_taken_by_a_model_from_elsewhere_is_not_replaced(home, env, hub, tmp_path, capsys):
    models_local.import_gguf(home, make_tiny_llama(tmp_path / "x.gguf"), name="tiny-model-q4_k_m")
    assert pull(home, env, f"{REPO}:Q4_K_M") == 1
    assert "a model called tiny-model-q4_k_m is installed already, from file" in capsys.readouterr().err
    assert record(home)["models"]["tiny-model-q4_k_m"]["source"] == "file" and fetched(hub) == []
    assert pull(home, env, f"{REPO}:Q4_K_M", "--name", "tiny-hub") == 0


def test_without_a_quantisation_the_largest_that_fits_is_taken_and_said(home, env, hub, repo_files, capsys):
    # Two 1 GiB parts: the F16 model needs about 3 GB, more than 4 GB of memory leaves.
    hub.serving.announced = {Path(part).name: GIB for part in F16}

    assert pull(home, env, REPO, hw=report(ram=4)) == 0

    assert list(record(home)["models"]) == ["tiny-model-q8_0"]
    assert sorted(fetched(hub)) == sorted([Q8, PROJECTOR])
    out = capsys.readouterr().out
    assert "chose Q8_0" in out and "the largest of its 3 quantisations that fits this machine" in out
    assert "system memory only" in out


def test_list_shows_the_quantisations_with_sizes_and_fit_and_fetches_nothing(home, env, hub, capsys):
    hub.serving.announced = {Path(part).name: GIB for part in F16}

    assert pull(home, env, REPO, "--list", hw=report(ram=4)) == 0

    out = capsys.readouterr().out
    rows = {line.split()[0]: line for line in out.splitlines() if line.strip().startswith(("F16", "Q4_K_M", "Q8_0"))}
    assert "(2 parts)" in rows["F16"] and "2.15 GB" in rows["F16"] and "does not fit" in rows["F16"]
    assert "system memory only" in rows["Q8_0"] and "system memory only" in rows["Q4_K_M"]
    assert list(rows) == ["F16", "Q8_0", "Q4_K_M"]  # largest first
    assert f"projector {PROJECTOR}" in out
    assert fetched(hub) == [] and record(home)["models"] == {}


def test_a_split_model_is_fetched_whole_served_from_its_first_part_and_removed_whole(home, env, hub, repo_files):
    assert pull(home, env, f"{REPO}:F16") == 0

    model = models_store.installed_models(home)[0]
    folder = home / "models" / "tiny-model-f16"
    assert [(f.file, f.role) for f in model.model_files()] == [
        ("tiny-model-f16/Tiny-Model-F16-00001-of-00002.gguf", "model"),
        ("tiny-model-f16/Tiny-Model-F16-00002-of-00002.gguf", "part"),
        (f"tiny-model-f16/{PROJECTOR}", "projector")]
    assert model.parameters == 2 * parameter_count()
    assert model.projector(home) == folder / PROJECTOR
    assert server.resolve_model(home, None).path == folder / "Tiny-Model-F16-00001-of-00002.gguf"

    (folder / "Tiny-Model-F16-00002-of-00002.gguf").unlink()
    with pytest.raises(server.ServeError, match="a file of model 'tiny-model-f16' is missing"):
        server.resolve_model(home, None)
    removed = models_store.remove_model(home, "tiny-model-f16")
    assert len(removed.deleted) == 2 and not folder.exists()


def test_a_pull_stopped_between_files_records_nothing_and_resumes(home, env, hub, repo_files, capsys):
    hub.serving.refused_files = {PROJECTOR}
    assert pull(home, env, f"{REPO}:Q4_K_M") == 1
    assert "HTTP 403" in capsys.readouterr().err
    assert record(home)["models"] == {}

    hub.serving.refused_files = set()
    done = len(fetched(hub))
    assert pull(home, env, f"{REPO}:Q4_K_M") == 0
    # The model's file came whole the first time: only the projector is fetched again.
    assert fetched(hub)[done:] == [PROJECTOR]
    assert len(record(home)["models"]["tiny-model-q4_k_m"]["files"]) == 2


@pytest.mark.parametrize("answer", ["n", "", "yes"], ids=["no", "enter", "yes"])
def test_a_large_download_asks_first(home, env, hub, monkeypatch, answer, capsys):
    monkeypatch.setattr(hub_pull, "ASK_ABOVE_BYTES", 1)
    asked = []
    status = pull(home, env, f"{REPO}:Q4_K_M", ask=lambda prompt: asked.append(prompt) or answer)

    assert len(asked) == 1 and "fetch" in asked[0] and "KB" in asked[0]
    assert "to fetch:" in capsys.readouterr().out and "free in" not in asked[0]
    if answer == "yes":
        assert status == 0 and sorted(fetched(hub)) == sorted([Q4, PROJECTOR])
    else:
        assert status == 1 and fetched(hub) == [] and record(home)["models"] == {}


def test_yes_skips_the_question(home, env, hub, monkeypatch):
    monkeypatch.setattr(hub_pull, "ASK_ABOVE_BYTES", 1)

    def never(prompt: str) -> str:
        raise AssertionError("asked")

    assert pull(home, env, f"{REPO}:Q4_K_M", "--yes", ask=never) == 0


# --- what the hub refuses ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("refusal", "token", "expected", "blames_the_token"),
    [
        ((401, None, None), None, "was not found, or it is private or gated: set HF_TOKEN if you have access", True),
        ((404, "RepoNotFound", None), "hf_secret", "was not found, or the token in HF_TOKEN may not read it", True),
        ((403, "GatedRepo", None), "hf_secret", "is gated: accept its terms at {url}/" + REPO, False),
        ((403, None, "Container policy allows only some models"), None,
         "refused the file list of " + REPO + " (HTTP 403: Container policy allows only some models)", False),
    ],
    ids=["401-without-token", "404-with-token", "gated-with-token", "403-of-a-mirror"],
)
def test_refusals_say_what_they_mean_and_what_to_do(home, env, hub, refusal, token, expected, blames_the_token,
                                                     capsys):
    hub.serving.refusals[REPO] = refusal
    if token:
        env = {**env, "HF_TOKEN": token}

    assert pull(home, env, f"{REPO}:Q4_K_M") == 1

    err = capsys.readouterr().err
    error = next(line for line in err.splitlines() if line.startswith("error:"))
    assert expected.format(url=hub.url) in error
    assert ("set HF_TOKEN" in error) is (blames_the_token and token is None)
    assert f"vorn-builder pull --from FILE.gguf --home {home}" in err and "--list" in err
    assert token is None or token not in err
    assert record(home)["models"] == {}


def test_an_unknown_quantisation_lists_the_repositorys(home, env, hub, capsys):
    assert pull(home, env, f"{REPO}:Q3_K_S") == 1
    error = capsys.readouterr().err
    assert f"{REPO} has no quantisation Q3_K_S; it has: Q4_K_M, Q8_0, F16" in error
    assert fetched(hub) == []


def test_too_large_for_this_machine_names_the_fit_and_the_smaller_quantisations(home, env, hub, capsys):
    hub.serving.announced = {Q8: 3 * GIB, **{Path(part).name: GIB for part in F16}}
    assert pull(home, env, f"{REPO}:Q8_0", hw=report(ram=4)) == 1
    err = capsys.readouterr().err
    assert "needs about 4.0 GB with a 4k context: does not fit on this machine" in err
    assert "smaller quantisations that fit: Q4_K_M" in err and f"pull {REPO}:Q4_K_M" in err
    assert fetched(hub) == []


def test_a_repository_without_gguf_files_says_what_it_holds(home, env, hub, capsys):
    hub.files[("owner/plain", "model.safetensors")] = b"\0" * 64
    assert pull(home, env, "owner/plain") == 1
    assert "has no config.json beside its safetensors: it cannot be converted" in capsys.readouterr().err


# --- ollama --------------------------------------------------------------------------------


def test_with_ollama_as_the_runtime_a_hub_name_goes_to_ollama(home, env, hub):
    with FakeOllama() as ollama:
        assert pull(home, {**env, "OLLAMA_HOST": ollama.url}, f"{REPO}:Q4_K_M", "--runtime", "ollama") == 0
    tag = models_ollama.hub_tag(REPO, "Q4_K_M")
    assert ollama.pulled == [tag] and tag.endswith(f"/{REPO}:Q4_K_M")
    assert hub.requests == []
    entry = record(home)["models"]["owner-tiny-model-gguf-q4_k_m"]
    assert (entry["runtime"], entry["ollama"]) == ("ollama", tag)


# --- the naming rule -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("repo", "quant", "expected"),
    [
        ("bartowski/Llama-3.2-1B-Instruct-GGUF", "Q4_K_M", "llama-3.2-1b-instruct-q4_k_m"),
        ("Qwen/Qwen2.5-Coder-3B-Instruct-GGUF", None, "qwen2.5-coder-3b-instruct"),
        ("someone/model_gguf", "IQ4_XS", "model-iq4_xs"),
        ("someone/weird name+chars", "Q8_0", "weird-name-chars-q8_0"),
        ("someone/GGUF", None, "gguf"),
    ],
)
def test_a_hub_models_name_follows_the_rule(repo, quant, expected):
    assert names.hub_model_name(repo, quant) == expected
    assert names.name_problem(expected) is None


@pytest.mark.parametrize(
    ("name", "refused"),
    [
        ("llama-3.2-1b-instruct-q4_k_m", False), ("My_Model.v2", False), ("*", True), ("tiny:q4_1", True),
        ("../x", True), (".hidden", True), ("a b", True), ("x.gguf", True), ("models.json", True), ("a" * 101, True),
    ],
)
def test_new_names_outside_the_alphabet_are_refused(name, refused):
    assert (names.name_problem(name) is not None) is refused


def test_pull_and_import_refuse_a_name_outside_the_rule_and_record_nothing(home, env, hub, tmp_path, capsys):
    source = make_tiny_llama(tmp_path / "m.gguf")
    assert pull(home, env, "--from", str(source), "--name", "tiny:q4_1") == 1
    assert pull(home, env, f"{REPO}:Q4_K_M", "--name", "*") == 1
    err = capsys.readouterr().err
    assert "'tiny:q4_1' is not a model name" in err and "'*' is not a model name" in err
    assert record(home)["models"] == {} and fetched(hub) == []
    assert pull(home, env, "--from", str(source), "--name", "mine") == 0
    assert list(record(home)["models"]) == ["mine"]


def test_router_names_keep_safe_names_and_map_the_others_distinctly():
    mapped = names.router_names(["*", "tiny:q4_1", "tiny-q4_1", "qwen2.5-coder:3b", "a:x-y", "ok"])
    assert mapped == {"*": "model", "tiny:q4_1": "tiny-q4_1-2", "tiny-q4_1": "tiny-q4_1",
                      "qwen2.5-coder:3b": "qwen2.5-coder-3b", "a:x-y": "a-x-y", "ok": "ok"}
    assert all(names.is_safe_name(name) for name in mapped.values())


def test_names_installed_before_the_rule_load_list_serve_and_remove(home, tmp_path, capsys):
    """Records of the earlier release: one file directly in the models folder, names the
    engine would rewrite; each is served under a router name, which `models` shows."""
    folder = home / "models"
    folder.mkdir(parents=True)
    for name, file in (("tiny:q4_1", "tiny.gguf"), ("*", "star.gguf")):
        path = make_tiny_llama(folder / file)
        models_store.record_model(home, models_record.InstalledModel(
            name=name, runtime="llama.cpp", source="file", file=file, size_bytes=path.stat().st_size,
            sha256=digest(path.read_bytes())))

    chosen = server.resolve_models(home, None)
    assert [(c.name, c.path.name) for c in chosen] == [("tiny-q4_1", "tiny.gguf"), ("model", "star.gguf")]
    assert server.resolve_model(home, "*").name == "model"
    assert server.served_name(home, "tiny:q4_1") == "tiny-q4_1"
    plan = llama_server.plan_server(None, 1000, llama_server.Resources(8 * GIB, 4, 4), llama_server.Overrides())
    preset = llama_server.router_preset([llama_server.ServedModel(c.name, c.path, plan) for c in chosen])
    assert "[tiny-q4_1]" in preset and "[model]" in preset and "[*]" not in preset

    assert models_commands.run_models_command(build_parser().parse_args(["models", "--home", str(home)]), env={}) == 0
    assert "served as tiny-q4_1" in capsys.readouterr().out
    assert models_store.remove_model(home, "*", "tiny:q4_1").deleted == (folder / "star.gguf",)
    assert not (folder / "star.gguf").exists()


@pytest.mark.parametrize("name", ["*", "tiny:q4_1", "a b", "", "[x]"])
def test_the_router_preset_refuses_a_name_it_cannot_write_as_it_is(tmp_path, name):
    plan = llama_server.plan_server(None, 1000, llama_server.Resources(8 * GIB, 4, 4), llama_server.Overrides())
    with pytest.raises(ValueError, match="cannot name a model"):
        llama_server.router_preset([llama_server.ServedModel(name, tmp_path / "m.gguf", plan)])


# --- several files from a folder ---------------------------------------------------------------


def test_import_of_a_split_model_takes_every_part_and_its_projector(home, env, tmp_path):
    parts = [make_tiny_llama(tmp_path / f"Big-Q4_K_M-0000{i}-of-00002.gguf", seed=i) for i in (1, 2)]
    projector = make_kind_gguf(tmp_path / "mmproj-big.gguf", "clip", file_type="mmproj")

    assert pull(home, env, "--from", str(parts[0]), "--projector", str(projector)) == 0

    model = models_store.installed_models(home)[0]
    assert model.name == "big-q4_k_m"
    assert [(Path(f.file).name, f.role) for f in model.model_files()] == [
        (parts[0].name, "model"), (parts[1].name, "part"), ("mmproj-big.gguf", "projector")]
    assert models_store.still_installed(model, home)


@pytest.mark.parametrize(
    ("given", "expected"),
    [("second", "is a later part of a split model: import its first part"), ("first", "is missing; nothing was imported")],
)
def test_import_of_a_split_model_refuses_a_later_part_or_a_missing_one(home, env, tmp_path, given, expected, capsys):
    first = make_tiny_llama(tmp_path / "Big-00001-of-00003.gguf")
    second = make_tiny_llama(tmp_path / "Big-00002-of-00003.gguf")
    assert pull(home, env, "--from", str(second if given == "second" else first)) == 1
    assert expected in capsys.readouterr().err
    assert record(home)["models"] == {}
