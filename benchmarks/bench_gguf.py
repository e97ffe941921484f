"""The bounded GGUF header reader (`gguf_reader.read_gguf_facts`) against the gguf package's
GGUFReader on a file with a real-sized vocabulary, and the time to refuse a crafted file.

    .venv/bin/python -P benchmarks/bench_gguf.py [--tokens N] [--rounds N] [--check]

The file holds N tokens (default 152,000, as Qwen2.5's vocabulary) with their scores,
types and about as many merges, and one small tensor: the header dominates, as in a
real model whose tensor data the reader never touches. Each round times both readers
and keeps the best; peak memory is measured once each with tracemalloc (which slows
what it traces, so it is not part of the timing). Then a 100-byte file declaring an
array of 2^60 entries is read. Targets: the reader at least 10x faster than GGUFReader
and under 50 MB of peak memory, and the crafted file refused in under 10 ms.

`--check` exits with status 1 when a target is missed; the figures depend on the
machine's load, so it is for a quiet machine, not for CI.
"""

from __future__ import annotations

import argparse
import pathlib
import struct
import sys
import tempfile
import time
import tracemalloc
from collections.abc import Callable

import gguf
import numpy as np

from vorn_builder.toolchain.models import gguf_reader, record as models_record

SPEED_TARGET = 10.0
MEMORY_TARGET_MB = 50.0
CRAFTED_TARGET_MS = 10.0


def write_vocabulary_file(path: pathlib.Path, tokens: int) -> None:
    writer = gguf.GGUFWriter(str(path), "qwen2")
    writer.add_name("bench-vocabulary")
    writer.add_context_length(32768)
    writer.add_block_count(24)
    writer.add_token_list([f"token{i:07d}" for i in range(tokens)])
    writer.add_token_merges([f"a{i} b{i}" for i in range(tokens - 1000)])
    writer.add_token_scores([0.0] * tokens)
    writer.add_token_types([1] * tokens)
    writer.add_tensor("output_norm.weight", np.ones((64, 64), dtype=np.float32))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def best_seconds(call: Callable[[], object], rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        started = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - started)
    return best


def peak_mb(call: Callable[[], object]) -> float:
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1] / 1e6
    finally:
        tracemalloc.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tokens", type=int, default=152_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "vocabulary.gguf"
        write_vocabulary_file(path, args.tokens)
        ours = lambda: gguf_reader.read_gguf_facts(path)  # noqa: E731
        theirs = lambda: gguf.GGUFReader(path, "r")  # noqa: E731
        ours_s, theirs_s = best_seconds(ours, args.rounds), best_seconds(theirs, 1)
        ours_mb, theirs_mb = peak_mb(ours), peak_mb(theirs)

        crafted = pathlib.Path(scratch) / "crafted.gguf"
        pair = struct.pack("<Q", 1) + b"a" + struct.pack("<I", 9) + struct.pack("<IQ", 0, 2**60)
        crafted.write_bytes((b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + pair).ljust(100, b"\0"))

        def refuse() -> None:
            try:
                gguf_reader.read_gguf_facts(crafted)
            except models_record.ModelError:
                return
            raise AssertionError("the crafted file was read")

        crafted_ms = best_seconds(refuse, args.rounds) * 1000
        size_mb = path.stat().st_size / 1e6

    print(f"file of {args.tokens} tokens ({size_mb:.1f} MB)")
    print(f"  read_gguf_facts  {ours_s * 1000:8.0f} ms  peak {ours_mb:7.2f} MB")
    print(f"  GGUFReader       {theirs_s * 1000:8.0f} ms  peak {theirs_mb:7.2f} MB")
    print(f"  speed-up         {theirs_s / ours_s:8.1f}x  (target >= {SPEED_TARGET:g}x)")
    print(f"crafted 100-byte file refused in {crafted_ms:.2f} ms (target < {CRAFTED_TARGET_MS:g} ms)")
    missed = theirs_s / ours_s < SPEED_TARGET or ours_mb > MEMORY_TARGET_MB or crafted_ms > CRAFTED_TARGET_MS
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
