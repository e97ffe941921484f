"""The GGUF reader: the facts of a model file's header, read within bounds."""

from __future__ import annotations

import math
import os
import struct
import time
from collections.abc import Mapping
from pathlib import Path

from ... import durable, reporter
from .record import GgufFacts, ModelError, require

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, NamedTuple, TypeVar

    T = TypeVar("T")
else:
    from ...records import NamedTuple

GGUF_MAGIC = b"GGUF"
GGUF_VERSIONS = (2, 3)
# Bounds of the header walk: far above a real model's (a 256k-token vocabulary takes some
# ten MB of metadata, a large model a few thousand tensors), far below what a crafted
# file may declare. Within them the walk holds only the few values it keeps.
GGUF_HEADER_LIMIT = 512 * 1024 * 1024
GGUF_SECONDS = 30.0
GGUF_MAX_KEYS = 1 << 16
GGUF_MAX_TENSORS = 1 << 20
GGUF_MAX_DIMS = 4
GGUF_MAX_NESTING = 4
GGUF_KEY_LIMIT = 65535
GGUF_KEPT_STRING_LIMIT = 4096
GGUF_DEFAULT_ALIGNMENT = 32
# The fewest bytes a key-value pair, a tensor description and an array element take.
_GGUF_MIN_PAIR = 8 + 4 + 1
_GGUF_MIN_TENSOR = 8 + 4 + 4 + 8
_GGUF_MIN_STRING = 8
_GGUF_MIN_ARRAY = 4 + 8
# The value types of the format and their struct codes (STRING = 8 and ARRAY = 9 apart).
_GGUF_STRING, _GGUF_ARRAY = 8, 9
_GGUF_SCALARS = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}
# The shape facts, under "<architecture>." in the file.
_GGUF_SHAPE_KEYS = {
    "context_length": "context_length",
    "block_count": "block_count",
    "embedding_length": "embedding_length",
    "attention.head_count": "head_count",
    "attention.head_count_kv": "head_count_kv",
    "attention.key_length": "key_length",
    "attention.value_length": "value_length",
}
# What the model is for (kinds.py), under "<architecture>.": the pooling of its tokens'
# states, and its classifier's labels, of which only the count is kept.
_GGUF_KIND_KEYS = {"pooling_type": "pooling_type", "classifier.output_labels": "classifier_labels"}
_GGUF_LABELS_KEY = "classifier.output_labels"
_GGUF_GENERAL_KEYS = (
    "general.architecture", "general.name", "general.file_type", "general.alignment", "general.type",
    "tokenizer.ggml.token_type_count",
)
_GGUF_KEPT_VALUES = 256


class _NotGguf(Exception):
    """Why a file is not a valid GGUF file."""


class _GgufWalk:
    """Reads a GGUF header front to back, checking every length against the bytes that
    remain, the header bound and the deadline before it reads."""

    def __init__(self, handle: IO[bytes], size: int, deadline: float):
        self.handle = handle
        self.size = size
        self.at = 0
        self.deadline = deadline
        self.order = "<"
        self.layouts: dict[str, struct.Struct] = {}

    def set_order(self, order: str) -> None:
        self.order = order
        self.layouts.clear()

    def need(self, count: int, what: str) -> None:
        left = self.size - self.at
        if count > left:
            raise _NotGguf(f"{what} needs at least {count} bytes; only {left} remain in the file")
        if self.at + count > GGUF_HEADER_LIMIT:
            raise _NotGguf(f"its header runs past {reporter.format_bytes(GGUF_HEADER_LIMIT)}")

    def take(self, count: int, what: str) -> bytes:
        self.need(count, what)
        data = self.handle.read(count)
        if len(data) != count:
            raise _NotGguf("it ends early (was it cut short while it was read?)")
        self.at += count
        return data

    def skip(self, count: int, what: str) -> None:
        self.need(count, what)
        self.handle.seek(count, os.SEEK_CUR)
        self.at += count

    def number(self, code: str, what: str) -> Any:
        layout = self.layouts.get(code)
        if layout is None:
            layout = self.layouts[code] = struct.Struct(self.order + code)
        return layout.unpack(self.take(layout.size, what))[0]

    def string(self, keep: bool) -> str | None:
        """A string, returned when ``keep`` and it is short, else skipped."""
        length = self.number("Q", "a string's length")
        if length > self.size - self.at or self.at + length > GGUF_HEADER_LIMIT:
            self.need(length, f"a string of {length} bytes")
        if keep and length <= GGUF_KEPT_STRING_LIMIT:
            return self.take(length, "a string").decode("utf-8", errors="replace")
        self.handle.seek(length, os.SEEK_CUR)
        self.at += length
        return None

    def on_time(self) -> None:
        if time.monotonic() >= self.deadline:
            raise _NotGguf(f"its header took over {GGUF_SECONDS:g} s to read")

    def value(self, kind: int, keep: bool, depth: int = 0, length_of_array: bool = False) -> Any:
        """One value of type ``kind``: returned when ``keep`` and it is a scalar or a
        short string, else skipped; an array is skipped, and with ``length_of_array``
        its length is returned (as ``ArrayLength``, never taken for a number)."""
        if kind in _GGUF_SCALARS:
            return self.number(_GGUF_SCALARS[kind], "a value")
        if kind == _GGUF_STRING:
            return self.string(keep)
        if kind != _GGUF_ARRAY:
            raise _NotGguf(f"it holds a value of unknown type {kind}")
        if depth >= GGUF_MAX_NESTING:
            raise _NotGguf(f"it nests arrays more than {GGUF_MAX_NESTING} deep")
        item = self.number("I", "an array's type")
        count = self.number("Q", "an array's length")
        what = f"an array of {count} entries"
        if item in _GGUF_SCALARS:
            self.skip(count * struct.calcsize(_GGUF_SCALARS[item]), what)
        elif item == _GGUF_STRING:
            self.need(count * _GGUF_MIN_STRING, what)
            for index in range(count):
                if index % 4096 == 0:
                    self.on_time()
                self.string(False)
        elif item == _GGUF_ARRAY:
            self.need(count * _GGUF_MIN_ARRAY, what)
            for index in range(count):
                if index % 4096 == 0:
                    self.on_time()
                self.value(item, False, depth + 1)
        else:
            raise _NotGguf(f"it holds an array of unknown type {item}")
        return ArrayLength(count) if length_of_array else None


class ArrayLength(NamedTuple):
    """The length of an array of the header, whose entries were skipped."""

    entries: int


def read_gguf_facts(path: Path) -> GgufFacts:
    """Architecture, parameter count, quantisation, context length and shape of a GGUF file.

    Only the header is read, from one descriptor of a regular file (never a FIFO or a
    device), each count and length checked against what remains of the file before it
    is read, within a size and a time bound; a file that breaks one is refused as not a
    valid GGUF file, at once, whatever it declares.
    """
    try:
        handle = durable.open_regular(path, None)
    except FileNotFoundError:
        raise ModelError(f"{path} does not exist") from None
    except OSError as exc:
        raise ModelError(f"cannot read {path}: {exc.strerror or exc}") from None
    with handle:
        size = os.fstat(handle.fileno()).st_size
        if handle.read(len(GGUF_MAGIC)) != GGUF_MAGIC:
            raise ModelError(f"{path} is not a GGUF file: it does not begin with the four letters"
                             f" {GGUF_MAGIC.decode()} that every GGUF file begins with")
        gguf = require("gguf")
        walk = _GgufWalk(handle, size, time.monotonic() + GGUF_SECONDS)
        walk.at = len(GGUF_MAGIC)
        try:
            kept, counts = _walk_gguf(walk, gguf)
        except _NotGguf as exc:
            raise ModelError(f"{path} is not a valid GGUF file: {exc}") from None
        except OSError as exc:
            raise ModelError(f"cannot read {path}: {exc.strerror or exc}") from None
    architecture = kept.get("general.architecture")
    architecture = architecture if isinstance(architecture, str) else None
    name = kept.get("general.name")
    shape = {
        field: _count_fact(kept.get(f"{architecture}.{key}")) if architecture else None
        for key, field in _GGUF_SHAPE_KEYS.items()
    }
    labels = kept.get(f"{architecture}.{_GGUF_LABELS_KEY}")
    held = kept.get("general.type")
    return GgufFacts(
        architecture=architecture,
        parameters=sum(counts.values()),
        quantisation=_quantisation(gguf, kept.get("general.file_type"), counts),
        name=name if isinstance(name, str) else None,
        **shape,
        pooling_type=_count_fact(kept.get(f"{architecture}.pooling_type")) if architecture else None,
        classifier_labels=labels.entries if isinstance(labels, ArrayLength) and architecture else None,
        token_types=_count_fact(kept.get("tokenizer.ggml.token_type_count")),
        gguf_type=held if isinstance(held, str) else None,
    )


def _walk_gguf(walk: _GgufWalk, gguf: Any) -> tuple[dict[str, Any], dict[str, int]]:
    """The kept metadata values and the parameter count of each tensor type."""
    version = walk.number("I", "the version")
    swapped = int.from_bytes(version.to_bytes(4, "little"), "big")
    if version & 0xFFFF == 0 and swapped in GGUF_VERSIONS:
        walk.set_order(">")  # written on a big-endian machine
        version = swapped
    if version not in GGUF_VERSIONS:
        raise _NotGguf(f"its version {version} is not one this reader knows ({', '.join(map(str, GGUF_VERSIONS))})")
    tensor_count = walk.number("Q", "the tensor count")
    pair_count = walk.number("Q", "the metadata count")
    if tensor_count > GGUF_MAX_TENSORS:
        raise _NotGguf(f"it declares {tensor_count} tensors, more than {GGUF_MAX_TENSORS}")
    if pair_count > GGUF_MAX_KEYS:
        raise _NotGguf(f"it declares {pair_count} metadata keys, more than {GGUF_MAX_KEYS}")
    header = pair_count * _GGUF_MIN_PAIR + tensor_count * _GGUF_MIN_TENSOR
    walk.need(header, f"a header of {pair_count} keys and {tensor_count} tensors")

    kept: dict[str, Any] = {}
    for _ in range(pair_count):
        walk.on_time()
        length = walk.number("Q", "a key's length")
        if length > GGUF_KEY_LIMIT:
            raise _NotGguf(f"it holds a key of {length} bytes, longer than {GGUF_KEY_LIMIT}")
        key = walk.take(length, f"a key of {length} bytes").decode("utf-8", errors="replace")
        kind = walk.number("I", "a value's type")
        under_architecture = key.partition(".")[2]
        wanted = len(kept) < _GGUF_KEPT_VALUES and (
            key in _GGUF_GENERAL_KEYS or under_architecture in _GGUF_SHAPE_KEYS or under_architecture in _GGUF_KIND_KEYS
        )
        value = walk.value(kind, wanted, length_of_array=wanted and under_architecture == _GGUF_LABELS_KEY)
        if wanted and value is not None:
            kept[key] = value

    counts: dict[str, int] = {}
    data_end = 0
    for _ in range(tensor_count):
        walk.on_time()
        length = walk.number("Q", "a tensor name's length")
        if length > GGUF_KEY_LIMIT:
            raise _NotGguf(f"it holds a tensor name of {length} bytes, longer than {GGUF_KEY_LIMIT}")
        walk.skip(length, f"a tensor name of {length} bytes")
        dims = walk.number("I", "a tensor's dimension count")
        if dims > GGUF_MAX_DIMS:
            raise _NotGguf(f"it holds a tensor of {dims} dimensions, more than {GGUF_MAX_DIMS}")
        elements = math.prod(walk.number("Q", "a tensor's dimension") for _ in range(dims))
        code = walk.number("I", "a tensor's type")
        offset = walk.number("Q", "a tensor's offset")
        try:
            kind = gguf.GGMLQuantizationType(code)
            block, block_bytes = gguf.GGML_QUANT_SIZES[kind]
        except (ValueError, KeyError):
            raise _NotGguf(f"it holds a tensor of unknown type {code}") from None
        if elements % block:
            raise _NotGguf(f"it holds a tensor of {elements} values, not whole blocks of {block} for {kind.name}")
        data_end = max(data_end, offset + elements // block * block_bytes)
        counts[kind.name] = counts.get(kind.name, 0) + elements

    alignment = _count_fact(kept.get("general.alignment")) or GGUF_DEFAULT_ALIGNMENT
    if alignment & (alignment - 1):
        raise _NotGguf(f"its alignment {alignment} is not a power of two")
    data_start = -(-walk.at // alignment) * alignment
    if data_start + data_end > walk.size:
        raise _NotGguf(
            f"its tensors need {data_start + data_end} bytes, and the file has {walk.size} (is it cut short?)"
        )
    return kept, counts


def _count_fact(value: Any) -> int | None:
    """A metadata value that is a count (a whole number, not a flag); else None."""
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None


def _quantisation(gguf: Any, file_type: Any, counts: Mapping[str, int]) -> str | None:
    if file_type is not None:
        try:
            label = gguf.LlamaFileType(int(file_type)).name
        except ValueError:
            label = None
        if label and label != "GUESSED":
            return label.removeprefix("MOSTLY_").removeprefix("ALL_")
    # No file type: name the type holding most of the weights.
    return max(counts, key=counts.__getitem__) if counts else None


# How an import put the file into the models, for the line that says so.
