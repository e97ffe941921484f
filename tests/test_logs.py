"""`vorn-builder logs`: which log is shown, its last lines, and following what is added."""

from __future__ import annotations

import io
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from blocking import deadline

from vorn_builder.toolchain import logs


def lines_of(count: int, width: int = 10) -> bytes:
    return b"".join(b"%0*d\n" % (width, n) for n in range(count))


@pytest.mark.parametrize(
    ("content", "wanted"),
    [
        pytest.param(b"", 5, id="empty"),
        pytest.param(lines_of(3), 5, id="fewer-than-wanted"),
        pytest.param(lines_of(3), 3, id="exactly-wanted"),
        pytest.param(lines_of(10), 4, id="more-than-wanted"),
        pytest.param(lines_of(10)[:-1], 4, id="last-line-unended"),
        pytest.param(lines_of(10), 0, id="none-wanted"),
        pytest.param(b"\n\n\n", 2, id="empty-lines"),
        pytest.param(lines_of(20_000), 15_000, id="across-blocks"),
        pytest.param(b"x" * (3 * logs.BLOCK) + b"\nend\n", 2, id="a-line-longer-than-a-block"),
    ],
)
def test_tail_gives_the_last_lines(content: bytes, wanted: int) -> None:
    handle = io.BytesIO(content)
    expected = b"".join(content.splitlines(keepends=True)[-wanted:]) if wanted else b""
    assert logs.tail(handle, wanted) == expected
    assert handle.tell() == len(content)


@pytest.fixture
def home(tmp_path: Path) -> Path:
    (tmp_path / "home" / "logs").mkdir(parents=True)
    return tmp_path / "home"


def write_log(path: Path, text: str, age: float) -> Path:
    path.write_text(text)
    moment = time.time() - age
    os.utime(path, (moment, moment))
    return path


@pytest.mark.parametrize(
    ("which", "server_age", "chosen"),
    [
        pytest.param("build", 0, "engine-build-20250102T030405.log", id="build-is-the-last-build"),
        pytest.param("server", 100, "server.log", id="server"),
        pytest.param(None, 100, "engine-build-20250102T030405.log", id="default-build-written-last"),
        pytest.param(None, 0, "server.log", id="default-server-written-last"),
    ],
)
def test_the_log_chosen(home: Path, which: str | None, server_age: float, chosen: str) -> None:
    write_log(home / "logs" / "engine-build-20250102T030405.log", "new build\n", 10)
    write_log(home / "logs" / "engine-build-20241231T000000.log", "old build\n", 5)
    write_log(home / "logs" / "server.log", "server\n", server_age)
    assert logs.choose_log(home, which) == home / "logs" / chosen


@pytest.mark.parametrize("which", ["build", "server", None])
def test_a_missing_log_says_what_makes_one(home: Path, which: str | None) -> None:
    with pytest.raises(logs.LogError, match="autoset --engine|serve"):
        logs.choose_log(home, which)


def test_follow_prints_what_is_added_through_truncation_and_replacement(home: Path) -> None:
    path = home / "logs" / "server.log"
    path.write_bytes(b"old\n")
    handle = open(path, "rb")
    handle.seek(0, os.SEEK_END)
    shown: list[bytes] = []
    stop = threading.Event()
    follower = threading.Thread(
        target=logs.follow, args=(path, handle, shown.append), kwargs={"keep_going": lambda: not stop.is_set(), "poll": 0.01}
    )
    follower.start()

    def wait_for(text: bytes) -> None:
        with deadline(20):
            while not b"".join(shown).endswith(text):
                time.sleep(0.01)

    try:
        with open(path, "ab") as log:
            log.write(b"added\n")
        wait_for(b"added\n")
        with open(path, "wb") as log:  # truncated, as a server started anew may do
            log.write(b"fresh\n")
        wait_for(b"fresh\n")
        replacement = path.with_name("server.log.new")
        replacement.write_bytes(b"replaced\n")
        os.replace(replacement, path)
        wait_for(b"replaced\n")
    finally:
        stop.set()
        follower.join(10)
    assert b"".join(shown) == b"added\nfresh\nreplaced\n"


@pytest.mark.parametrize(
    ("argv", "status", "out"),
    [
        pytest.param(["logs", "server", "-n", "2"], 0, "0000000008\n0000000009\n", id="server-tail"),
        pytest.param(["logs", "build"], 1, "", id="no-build-log"),
    ],
)
def test_logs_command(home: Path, argv: list[str], status: int, out: str) -> None:
    (home / "logs" / "server.log").write_bytes(lines_of(10))
    done = subprocess.run([sys.executable, "-P", "-m", "vorn_builder", *argv, "--home", str(home)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stderr
    assert done.stdout.split("\n", 1)[1] == out if status == 0 else "autoset --engine" in done.stderr
