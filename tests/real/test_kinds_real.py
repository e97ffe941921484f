"""Models of each kind pulled by name from the real hub, converted, served and checked
against an independent reference: an embedding model's vectors against its ONNX copy run
by onnxruntime, a BERT cross-encoder refused with its line, a vision model's answer about
an image the test makes against the original model run by transformers, and one router
serving a chat and an embedding model at once. Runs in the real stage (VORN_REAL_HOME,
the hub client's HF_HUB_* settings passed on; onnxruntime and tokenizers installed by
scripts/real-stage.sh)."""

from __future__ import annotations

import functools
import base64
import json
import os
import struct
import subprocess
import urllib.request
import zlib
from pathlib import Path

import pytest
from command_line import run_cli

REAL_HOME = os.environ.get("VORN_REAL_HOME")
pytestmark = pytest.mark.skipif(not REAL_HOME, reason="VORN_REAL_HOME is not set (the real-engine stage sets it)")

EMBEDDING_REPO = "sentence-transformers/all-MiniLM-L6-v2"
ONNX_REPO = "Xenova/all-MiniLM-L6-v2"
RERANKER_REPO = "cross-encoder/ms-marco-MiniLM-L6-v2"
VISION_REPO = "HuggingFaceTB/SmolVLM-256M-Instruct"
SENTENCES = ["The cat sat on the mat.", "A quick brown fox jumps over the lazy dog.",
             "Where is the nearest train station?", "Paris is the capital of France.",
             "¿Dónde está la biblioteca?", "Numbers: 3.14159 and 42!"]
COLOURS = {"red": (220, 20, 20), "blue": (20, 40, 220)}
QUESTION = "What is the main colour of this image? Answer in one word."

# The original vision model, greedy, in fp32, through its own processor and chat template
# (one view of the image: the engine's tiles of it take minutes in transformers on 2 cores).
VISION_REFERENCE = """
import io, json, sys
import torch
from PIL import Image
from transformers import AutoModelForVision2Seq, AutoProcessor
folder, question, images = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
torch.set_num_threads(2)
processor = AutoProcessor.from_pretrained(folder, do_image_splitting=False)
model = AutoModelForVision2Seq.from_pretrained(folder, torch_dtype=torch.float32).eval()
prompt = processor.apply_chat_template(
    [{"role": "user", "content": [{"type": "image"}, {"type": "text", "text": question}]}], add_generation_prompt=True)
answers = []
for path in images:
    inputs = processor(text=prompt, images=[Image.open(path).convert("RGB")], return_tensors="pt")
    with torch.no_grad():
        out = model.generate(**inputs, max_new_tokens=8, do_sample=False)
    answers.append(processor.batch_decode(out[:, inputs["input_ids"].shape[1]:], skip_special_tokens=True)[0])
print(json.dumps(answers))
"""


cli = functools.partial(run_cli, timeout=1800)


def post(url: str, body: dict) -> dict:
    request = urllib.request.Request(url, json.dumps(body).encode(), {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=600) as response:
        return json.load(response)


def pulled(home: Path, repo: str, *extra: str):
    done = cli(home, "pull", repo, "--yes", *extra)
    assert done.returncode == 0, done.stdout + done.stderr
    from vorn_builder.toolchain.models import store

    return next(m for m in reversed(store.installed_models(home)) if m.repo == repo)


def serve(home: Path, *extra: str) -> dict:
    done = cli(home, "serve", "--detach", "--port", "0", *extra, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads((home / "serve.json").read_text())


def png(colour: tuple[int, int, int], size: int = 64) -> bytes:
    """A PNG of one colour, written by hand (no image library in the test's environment)."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + bytes(colour) * size for _ in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


@pytest.fixture(scope="module")
def home() -> Path:
    from vorn_builder import installer

    home = Path(REAL_HOME or "")
    installer.install_component("backend", home)
    return home


def onnx_vectors(sentences: list[str]) -> tuple[list[list[int]], list[list[float]]]:
    """Token ids and mean-pooled, normalised vectors of the embedding model's ONNX copy."""
    import huggingface_hub
    import numpy as np
    import onnxruntime
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(huggingface_hub.hf_hub_download(ONNX_REPO, "tokenizer.json"))
    # One sentence at a time and unpadded: padding tokens would enter the mean.
    tokenizer.no_padding()
    session = onnxruntime.InferenceSession(huggingface_hub.hf_hub_download(ONNX_REPO, "onnx/model.onnx"),
                                           providers=["CPUExecutionProvider"])
    names = {item.name for item in session.get_inputs()}
    ids, vectors = [], []
    for sentence in sentences:
        encoded = tokenizer.encode(sentence)
        tokens = np.array([encoded.ids], dtype=np.int64)
        feed = {"input_ids": tokens, "attention_mask": np.ones_like(tokens), "token_type_ids": np.zeros_like(tokens)}
        states = session.run(None, {k: v for k, v in feed.items() if k in names})[0][0]
        mean = states.mean(axis=0)
        ids.append(encoded.ids)
        vectors.append((mean / np.linalg.norm(mean)).tolist())
    return ids, vectors


def test_an_embedding_model_gives_the_vectors_of_its_onnx_copy(home: Path) -> None:
    import numpy as np

    model = pulled(home, EMBEDDING_REPO)
    assert model.kind == "embedding"
    listed = cli(home, "models")
    assert f"{model.name}" in listed.stdout and "embedding model" in listed.stdout
    record = serve(home, "--model", model.name)
    try:
        answer = post(f"{record['url']}/embeddings", {"model": model.name, "input": SENTENCES})
        # The front passes no tokenizer endpoint: each sentence alone tells its token count.
        counts = [post(f"{record['url']}/embeddings", {"model": model.name, "input": s})["usage"]["prompt_tokens"]
                  for s in SENTENCES]
    finally:
        cli(home, "stop")
    got = [item["embedding"] for item in sorted(answer["data"], key=lambda item: item["index"])]
    expected_ids, expected = onnx_vectors(SENTENCES)
    cosines = [float(np.dot(a, b) / np.linalg.norm(a)) for a, b in zip(got, expected)]
    print(f"cosines against the ONNX copy: {[round(c, 7) for c in cosines]}")
    assert min(cosines) >= 0.99
    assert counts == [len(ids) for ids in expected_ids]


def test_a_cross_encoder_of_two_token_types_is_refused_with_its_line(home: Path) -> None:
    done = cli(home, "pull", RERANKER_REPO, "--yes")
    assert done.returncode == 1
    assert f"{RERANKER_REPO} is a cross-encoder that marks the document with a second token type" in done.stderr
    from vorn_builder.toolchain.models import store

    assert not any(m.repo == RERANKER_REPO for m in store.installed_models(home))


def test_a_vision_model_names_the_colour_as_the_original_does(home: Path, tmp_path: Path) -> None:
    model = pulled(home, VISION_REPO, "--keep-source")
    assert model.kind == "vision" and model.projector(home) is not None
    images = {}
    for name, colour in COLOURS.items():
        images[name] = tmp_path / f"{name}.png"
        images[name].write_bytes(png(colour))
    record = serve(home, "--model", model.name)
    try:
        answers = {}
        for name, path in images.items():
            url = "data:image/png;base64," + base64.b64encode(path.read_bytes()).decode()
            asked = {"model": model.name, "max_tokens": 8, "temperature": 0, "messages": [{"role": "user", "content": [
                {"type": "image_url", "image_url": {"url": url}}, {"type": "text", "text": QUESTION}]}]}
            answers[name] = post(f"{record['url']}/chat/completions", asked)["choices"][0]["message"]["content"]
    finally:
        cli(home, "stop")
    from vorn_builder.toolchain.models import converted, converter

    python = converter.venv_python(home)
    # The reference's processor reads images with Pillow, which the converter does not need.
    subprocess.run([str(python), "-m", "pip", "install", "-q", "pillow"], check=True, timeout=600,
                   capture_output=True)
    reference = subprocess.run(
        [str(python), "-c", VISION_REFERENCE, str(converted.sources_dir(home) / model.name), QUESTION,
         json.dumps([str(path) for path in images.values()])],
        capture_output=True, text=True, timeout=900,
    )
    assert reference.returncode == 0, reference.stderr[-3000:]
    expected = dict(zip(images, json.loads(reference.stdout.strip().splitlines()[-1])))
    print(f"engine: {answers}; original: {expected}")
    for name in images:
        assert name in answers[name].lower() and name in expected[name].lower()


def test_one_router_serves_a_chat_and_an_embedding_model_at_once(home: Path) -> None:
    from vorn_builder.toolchain.models import store

    installed = store.installed_models(home)
    embedding = next(m for m in installed if m.kind == "embedding")
    chatting = next(m for m in installed if m.name == store.default_model(home).name)
    assert chatting.kind in ("chat", "vision")
    record = serve(home)
    try:
        assert len(record["models"]) > 1
        vectors = post(f"{record['url']}/embeddings", {"model": embedding.name, "input": "Hello"})
        answer = post(f"{record['url']}/chat/completions", {
            "model": chatting.name, "max_tokens": 8, "messages": [{"role": "user", "content": "Say hello."}]})
        with urllib.request.urlopen(f"{record['url']}/models", timeout=60) as response:
            kinds = {entry["id"]: entry.get("kind") for entry in json.load(response)["data"]}
    finally:
        cli(home, "stop")
    assert len(vectors["data"][0]["embedding"]) == 384
    assert answer["choices"][0]["message"]["content"].strip()
    assert kinds[embedding.name] == "embedding" and kinds[chatting.name] == chatting.kind
