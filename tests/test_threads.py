"""Threads: eight threads calling the choice functions and write_default_config
at once, each on its own home and all on one shared home, with the interpreter
switching threads as often as it can. No crash, every result right, and the
shared config.json whole and valid after every write: each write replaces the
file in one rename, so a reader never sees a partial file and no write loses
the settings that every file holds."""

from __future__ import annotations

import json
import sys
import threading
import time

import pytest
from call_paths import LARGE, MEDIUM, SMALL, scratch_dir  # noqa: F401 - fixture

THREADS = 8
SECONDS = 1.5

REPORTS = [
    # (report, recommend_model, determine_default_runtime)
    ({"gpu": {"detected": True, "vram_gb": 24}, "ram": {"total_gb": 8}}, LARGE, "llama.cpp"),
    ({"gpu": {"detected": True, "vram_gb": 8.5}, "ram": {"total_gb": 4}}, MEDIUM, "llama.cpp"),
    ({"gpu": {"detected": False}, "ram": {"total_gb": 31.9}}, MEDIUM, "ollama"),
    ({"gpu": {"detected": True, "vram_gb": 3.9}, "ram": {"total_gb": 64}}, SMALL, "ollama"),
    ({"gpu": {"detected": False}, "ram": {"total_gb": 10**30}}, LARGE, "ollama"),
]
SETTINGS = {"models": ["a", "b"], "port": 8080}


@pytest.fixture
def busy_switching():
    """Threads switch every microsecond instead of every 5 ms."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(targets: list, seconds: float = SECONDS) -> list:
    """Runs each target(deadline) on its own thread; returns what they raised."""
    errors: list = []
    start = threading.Barrier(len(targets))

    def guarded(target):
        try:
            start.wait()
            target(time.monotonic() + seconds)
        except BaseException as exc:  # noqa: BLE001 - reported by the test
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(seconds + 60)
        assert not thread.is_alive(), "a thread did not finish"
    return errors


def choose_once(autoset) -> None:
    """Both choices for every report, and a KeyError path."""
    for hw, tier, runtime in REPORTS:
        assert autoset.recommend_model(hw) == tier
        assert autoset.determine_default_runtime(hw=hw) == runtime
    with pytest.raises(KeyError, match="ram"):
        autoset.recommend_model({"gpu": {"detected": False}})


def choosing(autoset, counts: list):
    def work(deadline):
        rounds = 0
        while time.monotonic() < deadline:
            choose_once(autoset)
            rounds += 1
        counts.append(rounds)

    return work


def leftovers(config_dir) -> list:
    return sorted(p.name for p in config_dir.iterdir() if p.name != "config.json")


def test_each_thread_on_its_own_home(autoset, scratch_dir, busy_switching):
    counts: list = []

    def worker(number):
        home = scratch_dir / f"home{number}" / ".vorn"
        mode = f"mode-{number}"

        def work(deadline):
            writes = 0
            while time.monotonic() < deadline:
                autoset.write_default_config(home, mode)
                held = json.loads((home / "config" / "config.json").read_text())
                assert held == {"default_mode": mode}
                choose_once(autoset)
                writes += 1
            counts.append(writes)

        return work

    errors = run_threads([worker(n) for n in range(THREADS - 2)]
                         + [choosing(autoset, counts), choosing(autoset, counts)])
    assert errors == []
    assert all(count > 0 for count in counts)
    for number in range(THREADS - 2):
        config_dir = scratch_dir / f"home{number}" / ".vorn" / "config"
        assert leftovers(config_dir) == []


def test_all_threads_on_one_home(autoset, scratch_dir, busy_switching):
    home = scratch_dir / "shared" / ".vorn"
    config_file = home / "config" / "config.json"
    config_file.parent.mkdir(parents=True)
    config_file.write_text(json.dumps({**SETTINGS, "default_mode": "start"}, indent=4))
    modes = {f"mode-{n}" for n in range(THREADS - 1)} | {"start"}
    reads: list = []
    writes: list = []

    def writer(mode):
        def work(deadline):
            done = 0
            while time.monotonic() < deadline:
                autoset.write_default_config(home, mode)
                held = json.loads(config_file.read_text())
                assert held["default_mode"] in modes
                choose_once(autoset)
                done += 1
            writes.append(done)

        return work

    def reader(deadline):
        while time.monotonic() < deadline:
            held = json.loads(config_file.read_text())
            # Every file is one whole write: the other settings always survive.
            assert {key: held[key] for key in SETTINGS} == SETTINGS
            assert list(held) == [*SETTINGS, "default_mode"]
            assert held["default_mode"] in modes
            reads.append(held["default_mode"])

    errors = run_threads([writer(mode) for mode in sorted(modes - {"start"})] + [reader])
    assert errors == []
    assert sum(writes) >= THREADS - 1 and all(writes)
    assert len(set(reads)) > 1, "the reader never saw a write land"
    assert leftovers(config_file.parent) == []
    final = json.loads(config_file.read_text())
    assert final == {**SETTINGS, "default_mode": final["default_mode"]}
