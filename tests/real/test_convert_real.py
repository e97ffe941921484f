"""A safetensors repository of the real hub pulled by name, converted with the engine's
own converter and served: at f16 its greedy answers equal the original model's, run by
transformers in the converter's environment; the default pull answers and ends cleanly.
Runs in the real stage (VORN_REAL_HOME, the hub client's HF_HUB_* settings passed on)."""

from __future__ import annotations

import functools
import json
import os
import subprocess
import urllib.request
from pathlib import Path

import pytest
from command_line import run_cli

REAL_HOME = os.environ.get("VORN_REAL_HOME")
pytestmark = pytest.mark.skipif(not REAL_HOME, reason="VORN_REAL_HOME is not set (the real-engine stage sets it)")

REPO = "HuggingFaceTB/SmolLM2-135M-Instruct"
PROMPTS = ["What is the capital of France?", "Name three colours.", "Write a haiku about the sea.",
           "What is 2 plus 2?"]
MAX_TOKENS = 24

# The original model, greedy, in fp32, through its own chat template.
REFERENCE = """
import json, sys
import torch
from transformers import AutoModelForCausalLM, AutoTokenizer
folder, limit, prompts = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
torch.set_num_threads(2)
tokenizer = AutoTokenizer.from_pretrained(folder)
model = AutoModelForCausalLM.from_pretrained(folder, torch_dtype=torch.float32).eval()
answers = []
for prompt in prompts:
    ids = tokenizer.apply_chat_template([{"role": "user", "content": prompt}], add_generation_prompt=True,
                                        return_tensors="pt")
    with torch.no_grad():
        out = model.generate(ids, max_new_tokens=limit, do_sample=False)
    answers.append(tokenizer.decode(out[0][ids.shape[1]:], skip_special_tokens=True))
print(json.dumps(answers))
"""


cli = functools.partial(run_cli, timeout=1800)


def chat(url: str, model: str, prompt: str, max_tokens: int) -> dict:
    body = json.dumps({"model": model, "messages": [{"role": "user", "content": prompt}],
                       "max_tokens": max_tokens, "temperature": 0}).encode()
    request = urllib.request.Request(f"{url}/chat/completions", body, {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=300) as response:
        return json.load(response)["choices"][0]


def served(home: Path, name: str):
    done = cli(home, "serve", "--detach", "--port", "0", "--model", name, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads((home / "serve.json").read_text())["url"]


@pytest.fixture(scope="module")
def home() -> Path:
    from vorn_builder import installer

    home = Path(REAL_HOME or "")
    installer.install_component("backend", home)
    return home


def test_the_default_pull_serves_an_answer_that_ends_cleanly(home: Path) -> None:
    pulled = cli(home, "pull", REPO, "--yes")
    assert pulled.returncode == 0, pulled.stdout + pulled.stderr
    assert "output type f16: a small model" in pulled.stdout
    from vorn_builder.toolchain.models import converted, record, store

    entry = next(m for m in store.installed_models(home) if m.name == "smollm2-135m-instruct-f16")
    assert entry.repo == REPO and len(entry.revision or "") == 40
    assert not (converted.sources_dir(home) / entry.name).exists()
    assert not list((record.models_dir(home) / ".partial").glob("convert-*"))
    url = served(home, entry.name)
    try:
        answer = chat(url, entry.name, "What is the capital of France? Answer in one sentence.", 200)
    finally:
        cli(home, "stop")
    assert answer["finish_reason"] == "stop"
    text = answer["message"]["content"]
    assert "Paris" in text and "<|im_end|>" not in text and "<|im_start|>" not in text


def test_the_f16_conversion_answers_as_the_original_model(home: Path) -> None:
    # Named apart from the default pull's model, so this pull converts again and keeps its source.
    pulled = cli(home, "pull", REPO, "--quant", "f16", "--keep-source", "--yes", "--name", "smollm2-reference")
    assert pulled.returncode == 0, pulled.stdout + pulled.stderr
    assert "has safetensors and no GGUF files" in pulled.stdout and "bits per weight" in pulled.stdout
    from vorn_builder.toolchain.models import converted, converter, store

    entry = next(m for m in store.installed_models(home) if m.name == "smollm2-reference")
    assert entry.title == "SmolLM2-135M-Instruct" and entry.quantisation == "F16"
    assert entry.conversion["outtype"] == "f16" and "model.safetensors" in entry.conversion["sources"]
    source = converted.sources_dir(home) / entry.name
    reference = subprocess.run(
        [str(converter.venv_python(home)), "-c", REFERENCE, str(source), str(MAX_TOKENS), json.dumps(PROMPTS)],
        capture_output=True, text=True, timeout=900,
    )
    assert reference.returncode == 0, reference.stderr[-3000:]
    expected = json.loads(reference.stdout.strip().splitlines()[-1])
    url = served(home, entry.name)
    try:
        answers = [chat(url, entry.name, prompt, MAX_TOKENS)["message"]["content"] for prompt in PROMPTS]
    finally:
        cli(home, "stop")
    assert answers == expected
