"""Stand-ins for the conversion's pieces, which the fast suite cannot run for real (the
converter imports torch, the quantiser is the engine's).

- ``write_safetensors(path, tensors)``: a safetensors file of numpy arrays.
- ``make_model_folder(folder, architecture)``: a tiny model folder of one architecture.
- ``make_source_archive(path)``: a source distribution shaped like the engine's, whose
  converter (a ``main()`` under the script guard, as the real one) writes the tests'
  tiny GGUF model; it prints what the real one prints
  (tensor lines, a ``Writing:`` bar) and fails as the real one does for an architecture
  named ``Unknown...`` ("Model X is not supported").
- ``make_engine_python(path)``: an "engine Python" whose ``llama_cpp`` quantises by
  copying, printing the quantiser's ``[ i/ n]`` lines.
"""

from __future__ import annotations

import io
import json
import os
import struct
import sys
import tarfile
import textwrap
from pathlib import Path

HERE = Path(__file__).parent
BERT_POOLER_PATCH = "llama-cpp-python-0.3.38-convert-bert-pooler.patch"
TOP = "llama_cpp_python-0.3.38"

CONVERTER = textwrap.dedent(
    """
    import argparse, json, os, pathlib, sys, time
    sys.path.insert(0, {tests!r})
    from tiny_gguf import make_tiny_llama

    # STANDIN_CONVERTER_MARKS=DIR: the stand-in leaves DIR/loaded once its module level has
    # run and DIR/converting once main() runs; an architecture named Slow... then converts
    # for a minute.
    MARKS = os.environ.get("STANDIN_CONVERTER_MARKS")
    if MARKS:
        (pathlib.Path(MARKS) / "loaded").write_text("")


    def main():
        if MARKS:
            (pathlib.Path(MARKS) / "converting").write_text("")
        parser = argparse.ArgumentParser()
        parser.add_argument("model")
        parser.add_argument("--outtype")
        parser.add_argument("--outfile")
        parser.add_argument("--model-name")
        parser.add_argument("--mmproj", action="store_true")
        args = parser.parse_args()
        folder = pathlib.Path(args.model)
        config = json.loads((folder / "config.json").read_text())
        arch = config["architectures"][0]
        if arch.startswith("Slow"):
            time.sleep(60)
        if arch.startswith("Unknown"):
            print(f"ERROR:hf-to-gguf:Model {{arch}} is not supported", flush=True)
            sys.exit(1)
        if not (folder / "tokenizer.json").exists():
            print("Traceback (most recent call last):", flush=True)
            print(f"FileNotFoundError: [Errno 2] No such file or directory: '{{folder}}/tokenizer.json'", flush=True)
            sys.exit(1)
        patched = (pathlib.Path(__file__).parent / "conversion" / "gpt2.py").read_text()
        if arch == "GPT2LMHeadModel" and "yield from super().modify_tensors(data_torch, name, bid)\\n            return" in patched:
            print("ValueError: Can not map tensor 'h.0.attn.bias'", flush=True)
            sys.exit(1)
        print("INFO:hf-to-gguf:token_embd.weight,  torch.float32 --> F16, shape = {{4, 4}}", flush=True)
        print("Writing:  50%|#####     | 1/2\\rWriting: 100%|##########| 2/2", flush=True)
        pathlib.Path(args.outfile + ".args").write_text(json.dumps(sys.argv[1:]))
        from tiny_gguf import make_kind_gguf
        bert = (pathlib.Path(__file__).parent / "conversion" / "bert.py").read_text()
        if args.mmproj:
            make_kind_gguf(pathlib.Path(args.outfile), "clip", file_type="mmproj")
        elif arch == "BertModel":
            make_kind_gguf(pathlib.Path(args.outfile), "bert", pooling=1, token_types=config.get("type_vocab_size"))
        elif arch == "BertForSequenceClassification":
            # The stand-in's own check: without the pooler patch the classifier lacks its first layer.
            if 'if name == "embeddings.position_ids":' not in bert:
                print("stand-in: the pooler was dropped", flush=True)
                sys.exit(1)
            make_kind_gguf(pathlib.Path(args.outfile), "bert", labels=["LABEL_0"], token_types=config.get("type_vocab_size"))
        else:
            make_tiny_llama(pathlib.Path(args.outfile))


    if __name__ == "__main__":
        main()
    """
)


def fitting_file(patch: str, path: str) -> str:
    """A file that the package's ``patch`` fits at ``path``: its hunks' old lines at their
    places, filler between them (the converter's own file is not shipped with the tests)."""
    from vorn_builder.toolchain.engine import patching

    lines: list[str] = []
    for item in patching.parse_patch(patching.patch_text(patch)):
        if item.path != path:
            continue
        for hunk in item.hunks:
            lines += [f"# line {number}" for number in range(len(lines) + 1, hunk.start)]
            lines += hunk.old
    return "\n".join(lines) + "\n"

GPT2 = textwrap.dedent(
    """\
    from __future__ import annotations

    from typing import Iterable, TYPE_CHECKING

    import torch

    if TYPE_CHECKING:
        from torch import Tensor

    from .base import ModelBase, TextModel, gguf, logger


    @ModelBase.register("GPT2LMHeadModel")
    @ModelBase.example("openai-community/gpt2")
    class GPT2Model(TextModel):
        model_arch = gguf.MODEL_ARCH.GPT2

        def set_gguf_parameters(self):
            self.gguf_writer.add_block_count(self.block_count)
            self.gguf_writer.add_context_length(self.hparams["n_ctx"])
            self.gguf_writer.add_embedding_length(self.hparams["n_embd"])
            self.gguf_writer.add_feed_forward_length(4 * self.hparams["n_embd"])
            self.gguf_writer.add_head_count(self.hparams["n_head"])
            self.gguf_writer.add_layer_norm_eps(self.hparams["layer_norm_epsilon"])
            self.gguf_writer.add_file_type(self.ftype)

        def modify_tensors(self, data_torch: Tensor, name: str, bid: int | None) -> Iterable[tuple[str, Tensor]]:
            # we don't need these
            if name.endswith((".attn.bias", ".attn.masked_bias")):
                yield from super().modify_tensors(data_torch, name, bid)
                return

            if name.endswith((".c_attn.weight", ".c_proj.weight", ".c_fc.weight", ".c_proj.weight")):
                data_torch = data_torch.transpose(1, 0)
    """
)

REQUIREMENTS = {
    "requirements/requirements-convert_hf_to_gguf.txt": "-r ./requirements-convert_legacy_llama.txt\n"
    "--extra-index-url http://127.0.0.1:9/whl/cpu\n\ntorch==2.11.0; python_version < \"3.15\"\n",
    "requirements/requirements-convert_legacy_llama.txt": "numpy~=2.2.6\nsentencepiece>=0.1.98,<0.3.0\n\n"
    "transformers==4.57.6\n\ngguf>=0.1.0\nprotobuf>=4.21.0,<5.0.0\n",
}


def write_safetensors(path: Path, tensors: dict[str, object]) -> Path:
    import numpy as np

    header: dict[str, object] = {"__metadata__": {"format": "pt"}}
    blobs = []
    offset = 0
    for name, array in tensors.items():
        data = np.ascontiguousarray(array, dtype=np.float16).tobytes()
        header[name] = {"dtype": "F16", "shape": list(np.shape(array)), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    encoded = json.dumps(header).encode()
    path.write_bytes(struct.pack("<Q", len(encoded)) + encoded + b"".join(blobs))
    return path


def make_model_folder(folder: Path, architecture: str = "LlamaForCausalLM", **config: object) -> Path:
    import numpy as np

    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.json").write_text(json.dumps({"architectures": [architecture], **config}))
    (folder / "tokenizer.json").write_text("{}")
    rng = np.random.default_rng(0)
    write_safetensors(folder / "model.safetensors", {"embed.weight": rng.standard_normal((64, 16)),
                                                     "norm.weight": np.ones(16)})
    return folder


def source_files() -> dict[str, str]:
    vendor = f"{TOP}/vendor/llama.cpp"
    files = {f"{TOP}/pyproject.toml": "[project]\nname = 'llama_cpp_python'\n",
             f"{vendor}/convert_hf_to_gguf.py": CONVERTER.format(tests=str(HERE)),
             f"{vendor}/convert_hf_to_gguf_update.py": "raise SystemExit('not this one')\n",
             f"{vendor}/conversion/__init__.py": "",
             f"{vendor}/conversion/gpt2.py": GPT2,
             f"{vendor}/conversion/bert.py": fitting_file(BERT_POOLER_PATCH, "conversion/bert.py"),
             f"{vendor}/gguf-py/pyproject.toml": "[project]\nname = 'gguf'\n",
             f"{vendor}/src/llama.cpp": "// the engine itself, which the converter does not need\n" * 100}
    files.update({f"{vendor}/{name}": text for name, text in REQUIREMENTS.items()})
    return files


def make_source_archive(path: Path, files: dict[str, str] | None = None) -> Path:
    with tarfile.open(path, "w:gz") as tar:
        for name, text in (source_files() if files is None else files).items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return path


LLAMA_CPP = textwrap.dedent(
    """
    import ctypes, shutil
    LLAMA_FTYPE_MOSTLY_Q4_K_M = 15
    LLAMA_FTYPE_MOSTLY_Q6_K = 18
    class Params(ctypes.Structure):
        _fields_ = [("nthread", ctypes.c_int), ("ftype", ctypes.c_int)]
    def llama_model_quantize_default_params():
        return Params()
    def llama_model_quantize(source, target, params):
        for index in (1, 2):
            print(f"[{index:4d}/   2] blk.0.weight - type = f16, converting to q4_K", flush=True)
        shutil.copyfile(source.decode(), target.decode())
        with open(target.decode() + ".ftype", "w") as note:
            note.write(str(params._obj.ftype))
        return 0
    """
)


def make_engine_python(path: Path) -> Path:
    """``path`` (``<home>/venv/bin/python``): this interpreter with a stand-in ``llama_cpp``."""
    site = path.parent.parent / "standin-site"
    site.mkdir(parents=True, exist_ok=True)
    (site / "llama_cpp.py").write_text(LLAMA_CPP)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\nPYTHONPATH={site} exec {sys.executable} \"$@\"\n")
    os.chmod(path, 0o755)
    return path
