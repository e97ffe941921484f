"""Leak checks over every path of the four functions: repeated calls leave no
allocated blocks, no traced memory and no references behind.

A leaked reference on any path (an argument, a looked-up global, a temporary
result, an exception's parts) grows with the number of calls, so many calls
each make one missing decref show far above the fixed slack."""

from __future__ import annotations

import gc
import sys
import tracemalloc

import pytest
from call_paths import PATHS, call_once, check_outcome, scratch_dir  # noqa: F401 - fixture

# Repeats per path: a leak of one object per call shows as that many blocks.
LIGHT_REPEATS = 2000
HEAVY_REPEATS = 300
WARMUP = 30
# Fixed slack, the same whatever the number of calls: free lists, a dict that
# grew once, the interpreter's caches settling.
BLOCK_SLACK = 20
BYTE_SLACK = 2048
# A cache of the interpreter's that fills during the first round stops
# growing; a leak never does. A path passes when one round stays within the slack.
ROUNDS = 3


def settle() -> None:
    gc.collect()
    # The interpreter's type attribute cache keeps a reference to each name it
    # was last asked for, and the I/O layer asks with new name objects: emptied
    # before both counts, it adds nothing to either.
    sys._clear_type_cache()


def measure(built, repeats: int) -> tuple[int, int]:
    """Growth of allocated blocks and traced bytes over `repeats` calls."""
    tracemalloc.start()
    try:
        settle()
        blocks = sys.getallocatedblocks()
        traced = tracemalloc.get_traced_memory()[0]
        for _ in range(repeats):
            built.reset()
            check_outcome(built, call_once(built))
        settle()
        return sys.getallocatedblocks() - blocks, tracemalloc.get_traced_memory()[0] - traced
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("name", sorted(PATHS))
def test_repeated_calls_keep_nothing(name, autoset, scratch_dir):
    built = PATHS[name](autoset, scratch_dir)
    # Warm-up fills what is made once and kept: the shared traceback frames of
    # the module, method caches, cached path strings.
    for _ in range(WARMUP):
        built.reset()
        check_outcome(built, call_once(built))
    gc.collect()
    refcounts = [sys.getrefcount(obj) for obj in built.watched]

    repeats = HEAVY_REPEATS if built.heavy else LIGHT_REPEATS
    growth = []
    for _ in range(ROUNDS):
        blocks, traced = measure(built, repeats)
        growth.append((blocks, traced))
        if blocks <= BLOCK_SLACK and traced <= BYTE_SLACK:
            break
    else:
        pytest.fail(f"every round of {repeats} calls grew (blocks, traced bytes): {growth}")

    assert [sys.getrefcount(obj) for obj in built.watched] == refcounts


def test_a_leaked_reference_is_seen(autoset, scratch_dir, monkeypatch):
    """The measurement catches a path that keeps one object per call."""
    kept = []
    built = PATHS["recommend_model-small"](autoset, scratch_dir)
    real_call = built.call

    def leaky_call():
        result = real_call()
        kept.append(object())
        return result

    monkeypatch.setattr(built, "call", leaky_call)
    for _ in range(ROUNDS):
        blocks, traced = measure(built, 500)
        assert traced > BYTE_SLACK
        if sys.getallocatedblocks():  # counted only by the interpreter's own allocator
            assert blocks > BLOCK_SLACK
