"""Crafted GGUF files: every count and length a header declares is checked against the
bytes that remain before it is read, so a small file claiming huge arrays, strings or
tensor tables is refused at once instead of spinning and eating the memory."""

from __future__ import annotations

import struct
from pathlib import Path

import pytest
from blocking import deadline
from tiny_gguf import make_tiny_llama

from vorn_builder.__main__ import build_parser
from vorn_builder.toolchain.models import commands as models_commands, gguf_reader, record as models_record

gguf = pytest.importorskip("gguf")

UINT8, UINT32, STRING, ARRAY = 0, 4, 8, 9
F32 = 0
CRAFTED_SIZE = 100


def header(*, tensors: int = 0, keys: int = 0, version: int = 3) -> bytes:
    return b"GGUF" + struct.pack("<IQQ", version, tensors, keys)


def key(name: bytes, kind: int) -> bytes:
    return struct.pack("<Q", len(name)) + name + struct.pack("<I", kind)


def tensor(name: bytes, dims: list[int], kind: int = F32, offset: int = 0) -> bytes:
    shape = struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
    return struct.pack("<Q", len(name)) + name + shape + struct.pack("<IQ", kind, offset)


def nested_arrays(depth: int) -> bytes:
    """An array holding an array holding ... ``depth`` arrays deep."""
    return struct.pack("<IQ", ARRAY, 1) * depth


CRAFTED = {
    "array-of-2^60-bytes": (
        header(keys=1) + key(b"a", ARRAY) + struct.pack("<IQ", UINT8, 2**60),
        f"an array of {2**60} entries needs at least {2**60} bytes",
    ),
    "array-of-2^60-strings": (
        header(keys=1) + key(b"a", ARRAY) + struct.pack("<IQ", STRING, 2**60),
        f"an array of {2**60} entries needs at least {8 * 2**60} bytes",
    ),
    "array-of-2^60-arrays": (
        header(keys=1) + key(b"a", ARRAY) + struct.pack("<IQ", ARRAY, 2**60),
        f"an array of {2**60} entries needs",
    ),
    "string-of-2^40-bytes": (
        header(keys=1) + key(b"general.name", STRING) + struct.pack("<Q", 2**40),
        f"a string of {2**40} bytes needs",
    ),
    "key-of-2^40-bytes": (header(keys=1) + struct.pack("<Q", 2**40), f"a key of {2**40} bytes, longer than"),
    "2^50-tensors": (header(tensors=2**50), f"it declares {2**50} tensors"),
    "2^60-keys": (header(keys=2**60), f"it declares {2**60} metadata keys"),
    "more-keys-than-bytes": (header(keys=1000), "a header of 1000 keys and 0 tensors needs"),
    "unknown-value-type": (header(keys=1) + key(b"a", 13) + b"\0" * 8, "a value of unknown type 13"),
    "arrays-nested-too-deep": (
        header(keys=1) + key(b"a", ARRAY) + nested_arrays(gguf_reader.GGUF_MAX_NESTING + 1),
        f"nests arrays more than {gguf_reader.GGUF_MAX_NESTING} deep",
    ),
    "tensor-of-2^31-dimensions": (
        header(tensors=1) + struct.pack("<Q", 1) + b"t" + struct.pack("<I", 2**31),
        f"a tensor of {2**31} dimensions",
    ),
    "tensor-of-unknown-type": (header(tensors=1) + tensor(b"t", [4], kind=9999), "a tensor of unknown type 9999"),
    "tensor-data-past-the-end": (header(tensors=1) + tensor(b"t", [2**40]), "its tensors need"),
    "tensor-offset-past-the-end": (header(tensors=1) + tensor(b"t", [1], offset=2**62), "its tensors need"),
    "version-1": (header(version=1), "its version 1 is not one this reader knows"),
}


@pytest.mark.parametrize(("content", "reason"), CRAFTED.values(), ids=CRAFTED.keys())
def test_crafted_header_is_refused_at_once(tmp_path: Path, content: bytes, reason: str) -> None:
    assert len(content) <= CRAFTED_SIZE
    path = tmp_path / "crafted.gguf"
    path.write_bytes(content.ljust(CRAFTED_SIZE, b"\0"))
    with deadline(10), pytest.raises(models_record.ModelError) as refused:
        gguf_reader.read_gguf_facts(path)
    assert str(refused.value).startswith(f"{path} is not a valid GGUF file: ")
    assert reason in str(refused.value)


def test_pull_from_refuses_a_crafted_file_and_imports_nothing(home: Path, tmp_path: Path, capsys) -> None:
    source = tmp_path / "huge-array.gguf"
    source.write_bytes(CRAFTED["array-of-2^60-bytes"][0].ljust(CRAFTED_SIZE, b"\0"))
    args = build_parser().parse_args(["pull", "--from", str(source), "--home", str(home)])
    with deadline(10):
        assert models_commands.run_pull_command(args, env={}) == 1
    assert "is not a valid GGUF file" in capsys.readouterr().err
    assert not (home / "models" / "huge-array.gguf").exists()


def test_reading_has_a_time_bound(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    path = make_tiny_llama(tmp_path / "tiny.gguf")
    monkeypatch.setattr(gguf_reader, "GGUF_SECONDS", 0.0)
    with pytest.raises(models_record.ModelError, match="is not a valid GGUF file: its header took over 0 s to read"):
        gguf_reader.read_gguf_facts(path)


def write_shaped(path: Path, endian: str, head_count_kv: int | list[int]) -> Path:
    """A small model file with every shape fact and a quantised tensor, in either byte order."""
    import numpy as np

    order = gguf.GGUFEndian.BIG if endian == "big" else gguf.GGUFEndian.LITTLE
    writer = gguf.GGUFWriter(str(path), "llama", endianess=order)
    writer.add_name("shaped")
    writer.add_context_length(512)
    writer.add_block_count(3)
    writer.add_embedding_length(64)
    writer.add_head_count(4)
    writer.add_head_count_kv(head_count_kv)
    writer.add_key_length(16)
    writer.add_value_length(16)
    writer.add_token_list(["a", "b", "c"])
    writer.add_tensor("norm.weight", np.ones((4, 8), dtype=np.float32))
    q8_0 = gguf.GGMLQuantizationType.Q8_0
    block, block_bytes = gguf.GGML_QUANT_SIZES[q8_0]
    quantised = np.zeros((2, 2 * block_bytes), dtype=np.uint8)  # two rows of two blocks
    writer.add_tensor("blk.0.attn_q.weight", quantised, raw_dtype=q8_0)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path


@pytest.mark.parametrize(
    ("endian", "head_count_kv", "expected_kv"),
    [("little", 2, 2), ("big", 2, 2), ("little", [2, 2, 1], None)],
    ids=["little-endian", "big-endian", "per-layer-kv-heads"],
)
def test_valid_file_gives_its_facts_as_the_gguf_package_reads_them(
    tmp_path: Path, endian: str, head_count_kv: int | list[int], expected_kv: int | None
) -> None:
    path = write_shaped(tmp_path / "shaped.gguf", endian, head_count_kv)
    facts = gguf_reader.read_gguf_facts(path)

    reference = gguf.GGUFReader(path, "r")
    assert facts.parameters == sum(int(t.n_elements) for t in reference.tensors) == 32 + 2 * 64
    assert (facts.architecture, facts.name, facts.quantisation) == ("llama", "shaped", "Q8_0")
    shape = (facts.context_length, facts.block_count, facts.embedding_length, facts.head_count,
             facts.head_count_kv, facts.key_length, facts.value_length)
    assert shape == (512, 3, 64, 4, expected_kv, 16, 16)
