"""What a model is for: its kind read from the GGUF header at import, recorded and shown,
the default that `chat` talks to, the models the engine cannot serve rightly refused
with their line, and `chat` refusing a model that does not chat."""

from __future__ import annotations

import configparser
import json
from pathlib import Path

import pytest
from serving import ServeHome, closed_port, serve_home  # noqa: F401
from tiny_gguf import make_kind_gguf, make_tiny_llama

from vorn_builder import reporter
from vorn_builder.__main__ import build_parser, main
from vorn_builder.toolchain.serving import engine_process, llama_server
from vorn_builder.toolchain import chat
from vorn_builder.toolchain.models import commands as models_commands, gguf_reader, kinds, store
from vorn_builder.toolchain.models.record import InstalledModel

RANK, MEAN, CLS, LAST = 4, 1, 2, 3


def run_models(home: Path, *argv: str) -> int:
    command = argv[0]
    args = build_parser().parse_args([command, "--home", str(home), *argv[1:]])
    run = models_commands.run_pull_command if command == "pull" else models_commands.run_models_command
    return run(args, env={})


def record(home: Path) -> dict:
    return json.loads((home / "models" / "models.json").read_text())


KIND_CASES = {
    # name: (architecture, header facts, kind or the start of the refusal)
    "llama-chat": ("llama", {}, "chat"),
    "bert-mean-pooling": ("bert", {"pooling": MEAN, "token_types": 2}, "embedding"),
    "bert-without-pooling": ("bert", {}, "embedding"),
    "nomic-first-token": ("nomic-bert", {"pooling": CLS}, "embedding"),
    "decoder-last-token": ("qwen3", {"pooling": LAST}, "embedding"),
    "decoder-rank-pooling": ("qwen3", {"pooling": RANK, "labels": ["yes", "no"]}, "reranking"),
    "bert-cross-encoder-one-type": ("bert", {"labels": ["LABEL_0"], "token_types": 1}, "reranking"),
    "bert-cross-encoder-two-types": ("bert", {"labels": ["LABEL_0"], "token_types": 2}, "is a cross-encoder"),
    "text-classifier": ("bert", {"labels": ["NEGATIVE", "POSITIVE"]}, "is a text classifier (2 labels)"),
    "vision-projector": ("clip", {"file_type": "mmproj"}, "is a vision projector, not a model"),
}


@pytest.mark.parametrize(("architecture", "facts", "expected"), KIND_CASES.values(), ids=KIND_CASES.keys())
def test_pull_from_records_the_kind_or_refuses_with_its_line(home, tmp_path, capsys, architecture, facts, expected):
    source = make_kind_gguf(tmp_path / "model.gguf", architecture, **facts)
    status = run_models(home, "pull", "--from", str(source))
    out, err = capsys.readouterr()
    if expected in kinds.KINDS:
        assert status == 0, err
        assert record(home)["models"]["model"]["kind"] == expected
        assert run_models(home, "models") == 0
        assert f"{expected} model" in capsys.readouterr().out
    else:
        # Refused before anything is copied or recorded, in one line.
        assert status == 1 and f"{source} {expected}" in err and len(err.strip().splitlines()) == 1
        assert not (home / "models" / "model.gguf").exists()
        assert not (home / "models" / "models.json").exists()


def test_the_reader_keeps_the_count_of_an_array_only_where_it_is_asked(tmp_path):
    # An array where a number belongs (a per-layer list, a crafted file) never reads as one.
    import gguf

    path = tmp_path / "arrays.gguf"
    writer = gguf.GGUFWriter(str(path), "bert")
    writer.add_array("bert.pooling_type", [1, 2])
    writer.add_array("bert.block_count", [3, 3, 3])
    writer.add_array("tokenizer.ggml.token_type_count", [2])
    writer.add_classifier_output_labels(["a", "b", "c"])
    writer.add_string("general.type", "model")
    import numpy as np

    writer.add_tensor("token_embd.weight", np.zeros((2, 4), dtype=np.float32))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    facts = gguf_reader.read_gguf_facts(path)
    assert (facts.pooling_type, facts.block_count, facts.token_types) == (None, None, None)
    assert (facts.classifier_labels, facts.gguf_type) == (3, "model")


@pytest.mark.parametrize(
    ("installed", "default"),
    [
        (["embedding", "chat"], "chat-1"),
        (["chat", "embedding", "chat"], "chat-0"),
        (["reranking", "embedding"], "reranking-0"),
        (["embedding", "vision"], "vision-1"),
    ],
    ids=["a-chat-model-takes-over", "the-first-chat-model-stays", "no-chat-model-the-first", "vision-chats"],
)
def test_the_default_is_the_first_chat_model(home, installed, default):
    install(home, installed)
    assert record(home)["default"] == default


def install(home: Path, kinds_installed: list[str]) -> None:
    """Records a model of each kind, named KIND-NUMBER, in this order."""
    for number, kind in enumerate(kinds_installed):
        store.record_model(home, InstalledModel(name=f"{kind}-{number}", runtime="llama.cpp", source="test", kind=kind))


def test_a_record_of_the_earlier_release_lists_without_a_kind(home, tmp_path, capsys):
    source = make_tiny_llama(tmp_path / "old.gguf")
    assert run_models(home, "pull", "--from", str(source)) == 0
    data = record(home)
    del data["models"]["old"]["kind"]
    (home / "models" / "models.json").write_text(json.dumps(data))
    capsys.readouterr()
    assert run_models(home, "models") == 0
    line = next(line for line in capsys.readouterr().out.splitlines() if "old" in line)
    assert "* old" in line and not any(f"{kind} model" in line for kind in kinds.KINDS)


# --- chat ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("kinds_installed", "named", "refused"),
    [
        (["embedding", "chat"], "embedding-0", "embedding-0 is an embedding model, for embeddings"),
        (["reranking"], None, "reranking-0 is a reranking model, for reranking"),
        (["chat", "embedding"], None, None),
        (["vision"], "vision-0", None),
    ],
    ids=["named-embedding", "default-reranker", "default-chat", "vision"],
)
def test_chat_refuses_a_model_that_does_not_chat(home, kinds_installed, named, refused):
    install(home, kinds_installed)
    if refused is None:
        chat.check_chat_model(home, named)
        return
    with pytest.raises(chat.ChatError) as caught:
        chat.check_chat_model(home, named)
    line = str(caught.value)
    assert line.startswith(refused) and "--model" in line and "\n" not in line
    chatting = [f"{kind}-{n}" for n, kind in enumerate(kinds_installed) if kind in kinds.CHAT_KINDS]
    assert (f"chat models installed: {', '.join(chatting)}" if chatting else "no chat model is installed") in line


def test_chat_command_says_the_line_and_starts_no_server(home, tmp_path, capsys, monkeypatch):
    source = make_kind_gguf(tmp_path / "minilm.gguf", "bert", pooling=MEAN)
    assert run_models(home, "pull", "--from", str(source)) == 0
    monkeypatch.setattr(chat.server, "session_server", lambda *a, **k: pytest.fail("a server was started"))
    args = build_parser().parse_args(["chat", "--home", str(home), "--prompt", "hi"])
    capsys.readouterr()
    assert chat.run_chat_command(args) == 1
    assert "minilm is an embedding model" in capsys.readouterr().err


def test_the_listing_shows_each_kind(capsys):
    reporter.print_model_list(
        [{"name": "a", "size_bytes": 10, "kind": "embedding"}, {"name": "b", "size_bytes": 10, "kind": "chat"}], "b"
    )
    out = capsys.readouterr().out.splitlines()
    assert "embedding model" in out[0] and "chat model" in out[1]


# --- serving by kind -------------------------------------------------------------------------


def post(url: str, body: dict) -> tuple[int, dict]:
    import urllib.error
    import urllib.request

    request = urllib.request.Request(url, json.dumps(body).encode(), {"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as exc:
        return exc.code, json.loads(exc.read() or b"{}")


def listed_kinds(url: str) -> dict[str, str | None]:
    import urllib.request

    with urllib.request.urlopen(f"{url}/models", timeout=10) as response:
        return {entry["id"]: entry.get("kind") for entry in json.loads(response.read())["data"]}


def test_one_embedding_model_is_served_and_warmed_as_one(serve_home: ServeHome, capsys):
    serve_home.add_model("minilm", kind="embedding", default=True)
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--model", "minilm")) == 0
    try:
        # Ready only after a first embedding: the fake, as the engine, answers no completion.
        assert "minilm (embedding model): context" in capsys.readouterr().out
        url = serve_home.record()["url"]
        [start] = serve_home.starts()
        assert "--embeddings" in start["argv"] and "--reranking" not in start["argv"]
        status, answer = post(f"{url}/embeddings", {"model": "minilm", "input": ["a", "bcd"]})
        assert status == 200 and [item["embedding"][0] for item in answer["data"]] == [1.0, 3.0]
        assert listed_kinds(url) == {"minilm": "embedding"}
    finally:
        assert main(serve_home.cli("stop")) == 0


def test_a_router_serves_each_kind_with_its_options(serve_home: ServeHome):
    serve_home.add_model("minilm", kind="embedding", seed=1)
    serve_home.add_model("ranker", kind="reranking", seed=2)
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    try:
        record = serve_home.record()
        assert record["model"] == "tiny"  # the chat model first, loaded and warmed at start
        [start] = serve_home.starts()
        preset = configparser.ConfigParser()
        preset.read(start["argv"][start["argv"].index("--models-preset") + 1])
        assert {name: (section.get("embeddings"), section.get("reranking")) for name, section in preset.items()
                if name != "DEFAULT"} == {"tiny": (None, None), "minilm": ("true", None), "ranker": (None, "true")}
        url = record["url"]
        assert post(f"{url}/embeddings", {"model": "minilm", "input": "x"})[0] == 200
        status, ranked = post(f"{url}/rerank", {"model": "ranker", "query": "cat", "documents": ["dog", "a cat"]})
        assert status == 200 and [r["relevance_score"] for r in ranked["results"]] == [0.0, 1.0]
        assert post(f"{url}/chat/completions", {"model": "minilm", "messages": [{"role": "user", "content": "x"}]})[0] == 500
        assert listed_kinds(url) == {"tiny": "chat", "minilm": "embedding", "ranker": "reranking"}
    finally:
        assert main(serve_home.cli("stop")) == 0


@pytest.mark.parametrize(
    ("kind", "projector", "argv_part", "preset_lines"),
    [
        ("chat", None, [], []),
        ("embedding", None, ["--embeddings"], ["embeddings = true"]),
        ("reranking", None, ["--reranking"], ["reranking = true"]),
        ("vision", "/m/mmproj-x.gguf", ["--mmproj", "/m/mmproj-x.gguf"], ["mmproj = /m/mmproj-x.gguf"]),
    ],
    ids=["chat", "embedding", "reranking", "vision"],
)
def test_the_options_of_each_kind(kind, projector, argv_part, preset_lines):
    plan = llama_server.ServerPlan(ctx=512, parallel=1, threads=1, threads_batch=1, gpu_layers="0")
    model = llama_server.ServedModel("m", Path("/m/m.gguf"), plan, kind, None if projector is None else Path(projector))
    argv = llama_server.server_argv(Path("/bin/llama-server"), Path("/s/llama.sock"), model)
    kind_options = [a for a in argv if a in ("--embeddings", "--reranking", "--mmproj", str(projector))]
    assert kind_options == argv_part
    section = llama_server.router_preset([model]).splitlines()
    assert [line for line in section if line.split(" =")[0] in ("embeddings", "reranking", "mmproj")] == preset_lines
    # The kinds are the record's own names for them.
    assert set(llama_server.KIND_OPTIONS) | set(engine_process.WARM_UPS) <= set(kinds.KINDS)


def test_serve_refuses_a_file_it_cannot_serve_rightly(serve_home: ServeHome, tmp_path: Path, capsys):
    ranker = make_kind_gguf(tmp_path / "ms-marco.gguf", "bert", labels=["LABEL_0"], token_types=2)
    assert main(serve_home.cli("serve", "--port", "0", "--model", str(ranker))) == 1
    err = capsys.readouterr().err
    assert "ms-marco is a cross-encoder" in err and len(err.strip().splitlines()) == 1
    assert serve_home.starts() == []


def test_the_chat_does_not_switch_to_a_model_that_does_not_chat(home):
    import io

    install(home, ["chat", "embedding"])
    session = chat.ChatSession("chat-0", None, ["chat-0", "embedding-1"], refusal=chat.chat_refusal(home))
    out = io.StringIO()
    session.command("/model embedding-1", out)
    assert session.model == "chat-0" and "embedding-1 is an embedding model" in out.getvalue()


def test_a_vision_model_is_served_with_its_projector(serve_home: ServeHome, tmp_path: Path, capsys):
    model = make_tiny_llama(tmp_path / "smolvlm.gguf")
    projector = make_kind_gguf(tmp_path / "mmproj-smolvlm.gguf", "clip", file_type="mmproj")
    assert run_models(serve_home.home, "pull", "--from", str(model), "--projector", str(projector)) == 0
    assert record(serve_home.home)["models"]["smolvlm"]["kind"] == "vision"
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--model", "smolvlm")) == 0
    try:
        [start] = serve_home.starts()
        argv = start["argv"]
        assert Path(argv[argv.index("--mmproj") + 1]).read_bytes() == projector.read_bytes()
        url = serve_home.record()["url"]
        assert listed_kinds(url) == {"smolvlm": "vision"}
        image = {"type": "image_url", "image_url": {"url": "data:image/png;base64," + "A" * (9 << 20)}}
        asked = {"model": "smolvlm", "messages": [{"role": "user", "content": [image]}]}
        assert post(f"{url}/chat/completions", asked)[0] == 200  # over 8 MiB: it carries an image
        image["image_url"]["url"] = "https://example.com/cat.png"
        status, refused = post(f"{url}/chat/completions", asked)
        assert status == 400 and "data: URL" in refused["error"]["message"]
    finally:
        assert main(serve_home.cli("stop")) == 0


def test_a_projector_must_be_one(home, tmp_path, capsys):
    model = make_tiny_llama(tmp_path / "m.gguf")
    assert run_models(home, "pull", "--from", str(model), "--projector", str(make_tiny_llama(tmp_path / "p.gguf"))) == 1
    assert "is not a vision projector" in capsys.readouterr().err
    assert not (home / "models" / "models.json").exists()
