"""Time of one write_default_config call on a small and on a 1 MB existing
config.json, next to a plain Python function doing the same durable write
(guarded read, temporary file, json.dump with indent 4, fsync, os.replace,
directory fsync).

    .venv/bin/python -P benchmarks/bench_config_writer.py [directory]

The directory (default: a new one under the system's temporary directory)
decides the file system, and with it most of the cost of the fsync calls."""

from __future__ import annotations

import json
import os
import pathlib
import statistics
import sys
import tempfile
import time
from typing import Callable

from vorn_builder import autoset


def plain_write(vorn_dir: pathlib.Path, mode: str = "engine") -> None:
    config_dir = vorn_dir / "config"
    config_dir.mkdir(parents=True, exist_ok=True)
    config_file = config_dir / "config.json"
    config: object = {}
    if config_file.exists():
        try:
            with open(config_file, "r") as f:
                config = json.load(f)
        except Exception:
            pass
    config["default_mode"] = mode  # type: ignore[index]
    fd, temporary = tempfile.mkstemp(dir=config_dir, prefix=".config.json.", suffix=".tmp")
    try:
        with open(fd, "w") as f:
            json.dump(config, f, indent=4)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, config_file)
    except BaseException:
        os.unlink(temporary)
        raise
    dir_fd = os.open(config_dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def big_config(size: int) -> dict[str, str]:
    config: dict[str, str] = {}
    total = 0
    while total < size:
        key = f"setting_{len(config):06d}"
        value = "v" * 100
        config[key] = value
        total += len(key) + len(value) + 12  # quotes, ": ", ",", newline, indent
    return config


def measure(write: Callable[[pathlib.Path], None], home: pathlib.Path, repeat: int) -> list[float]:
    for _ in range(3):
        write(home)
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        write(home)
        times.append(time.perf_counter() - start)
    return times


def main() -> None:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp())
    cases = [("small", {"theme": "dark", "port": 8080}, 400), ("1 MB", big_config(1 << 20), 40)]
    writers = [("write_default_config", autoset.write_default_config), ("plain Python", plain_write)]
    print(f"{'file':6} {'function':22} {'median ms':>10} {'min ms':>8} {'size':>9}")
    for label, content, repeat in cases:
        for name, write in writers:
            home = root / f"{label.replace(' ', '')}-{name.split()[0]}" / ".vorn"
            (home / "config").mkdir(parents=True, exist_ok=True)
            (home / "config" / "config.json").write_text(json.dumps(content, indent=4))
            times = measure(write, home, repeat)
            size = (home / "config" / "config.json").stat().st_size
            print(f"{label:6} {name:22} {statistics.median(times) * 1e3:10.3f} "
                  f"{min(times) * 1e3:8.3f} {size:9d}")


if __name__ == "__main__":
    main()
