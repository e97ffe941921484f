"""Workers on loopback: what a lost worker costs, and what spreading the layers costs.

    .venv/bin/python -P benchmarks/bench_workers.py --home DIR [--runs N] [--tokens N] [--check]

DIR is a home with the engine installed (the real stage's); it is only read: the runs
use a scratch home that borrows its engine.

- from a worker's SIGKILL mid-answer to the next successful answer, median of --runs
  (goal <= 10 s, the model's load included);
- from a worker's freeze (SIGSTOP) mid-answer to the next successful answer, median
  (goal <= 15 s, the load included);
- decode tokens/s with 1 and 2 loopback workers against this machine alone, as ratios,
  on a random-weight llama of 8 layers in Q4_0 (tests/tiny_gguf.py's recipe). On one
  machine they show the transfer cost, not a speed-up.

`--check` exits with status 1 when a goal is missed.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from tiny_gguf import LlamaShape, make_llama, make_tiny_llama  # noqa: E402
from workers_stage import complete, fault_mid_answer, scratch_home, served, workers  # noqa: E402

KILL_GOAL = 10.0
FREEZE_GOAL = 15.0
SPEED_MODEL = LlamaShape(layers=8, embedding=1024, heads=16, kv_heads=4, feed_forward=2816, context_length=2048)


def fault_times(home: Path, model: Path, runs: int) -> tuple[list[float], list[float]]:
    killed, frozen = [], []
    for _ in range(runs):
        with workers(home, 2) as (first, second), served(home, model, "--rpc", f"{first.address},{second.address}") as record:
            killed.append(fault_mid_answer(record, second, "kill"))
        with workers(home, 2) as (first, second), served(home, model, "--rpc", f"{first.address},{second.address}") as record:
            frozen.append(fault_mid_answer(record, second, "freeze"))
    return killed, frozen


def decode_speed(record: dict, tokens: int, rounds: int = 3) -> float:
    complete(record, tokens=8)  # the first answer pays for warming the caches
    speeds = []
    for _ in range(rounds):
        status, answer = complete(record, tokens=tokens, timeout=300)
        assert status == 200, answer
        speeds.append(float(answer["timings"]["predicted_per_second"]))
    return statistics.median(speeds)


def speeds(home: Path, model: Path, tokens: int) -> dict[int, float]:
    found = {}
    # The same threads everywhere: the server's own, and each worker's.
    with served(home, model, "--threads", "4") as record:
        found[0] = decode_speed(record, tokens)
    for count in (1, 2):
        with workers(home, count, threads=4) as started:
            with served(home, model, "--rpc", ",".join(w.address for w in started), "--threads", "4") as record:
                assert record["workers"] == [w.address for w in started]
                found[count] = decode_speed(record, tokens)
    return found


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--home", required=True, type=Path)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--tokens", type=int, default=128)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="bench-workers-") as scratch:
        where = Path(scratch)
        home = scratch_home(args.home, where)
        tiny = make_tiny_llama(where / "tiny.gguf")
        killed, frozen = fault_times(home, tiny, args.runs)
        bigger = make_llama(where / "speed.gguf", SPEED_MODEL, quantised=True)
        measured = speeds(home, bigger, args.tokens)
    kill_median, freeze_median = statistics.median(killed), statistics.median(frozen)
    print(f"worker killed mid-answer -> next answer: median {kill_median:.2f} s"
          f" (runs {', '.join(f'{t:.2f}' for t in killed)}; goal <= {KILL_GOAL:g} s)")
    print(f"worker frozen mid-answer -> next answer: median {freeze_median:.2f} s"
          f" (runs {', '.join(f'{t:.2f}' for t in frozen)}; goal <= {FREEZE_GOAL:g} s)")
    print(f"decode tokens/s: this machine alone {measured[0]:.1f}, 1 worker {measured[1]:.1f}"
          f" (x{measured[1] / measured[0]:.2f}), 2 workers {measured[2]:.1f} (x{measured[2] / measured[0]:.2f})")
    missed = kill_median > KILL_GOAL or freeze_median > FREEZE_GOAL
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
