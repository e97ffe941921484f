"""Workers with the real engine of VORN_REAL_HOME on loopback ports: the tiny model split
over two of them answers as this machine alone does, and a worker killed (SIGKILL) or
frozen (SIGSTOP) mid-answer costs a restart, after which the next request succeeds.
The time from each fault to ready again is printed (run with -s to see it)."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tiny_gguf import make_tiny_llama  # noqa: E402
from workers_stage import complete, fault_mid_answer, scratch_home, served, workers  # noqa: E402


@pytest.fixture
def home(real_home: Path, tmp_path: Path) -> Path:
    return scratch_home(real_home, tmp_path)


def test_split_over_two_workers_survives_a_kill_and_a_freeze(home: Path, tmp_path: Path):
    model = make_tiny_llama(tmp_path / "tiny.gguf")
    with served(home, model) as alone:
        status, answer = complete(alone)
        assert status == 200
    local_text = answer["choices"][0]["text"]

    with workers(home, 2) as (first, second), served(home, model, "--rpc", f"{first.address},{second.address}") as record:
        assert record["workers"] == [first.address, second.address]
        assert f"on {first.address}" in record["output"] and f"on {second.address}" in record["output"]
        status, answer = complete(record)
        assert status == 200 and answer["choices"][0]["text"] == local_text

        killed = fault_mid_answer(record, second, "kill")
        status, answer = complete(record)
        assert status == 200 and answer["choices"][0]["text"] == local_text
        log = Path(record["log_file"]).read_text()
        assert "llama-server ready again" in log and f"worker {second.address} left out" in log

        frozen = fault_mid_answer(record, first, "freeze")
        status, answer = complete(record)
        assert status == 200 and answer["choices"][0]["text"] == local_text
        log = Path(record["log_file"]).read_text()
        assert "made no progress" in log and "on this machine alone" in log

    print(f"\nworker killed mid-answer: ready again after {killed:.2f} s")
    print(f"worker frozen mid-answer: ready again after {frozen:.2f} s")
