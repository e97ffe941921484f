"""The runner of external programs and the progress line of long steps."""

from __future__ import annotations

import io
import os
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from vorn_builder import reporter
from vorn_builder.process import TAIL_LINES, ProgramError, program_name, run_program, wait_noticing_signals


def python(code: str) -> list[str]:
    return [sys.executable, "-c", code]


def test_output_goes_to_the_log_and_the_callback_with_only_the_given_environment(tmp_path: Path) -> None:
    log = tmp_path / "logs" / "step.log"
    seen: list[str] = []
    code = ("import os, sys; print('out', os.environ.get('ONLY'), 'HOME' in os.environ);"
            " print('err', file=sys.stderr)")
    result = run_program(python(code), env={"ONLY": "given"}, timeout=30, log_file=log, progress=seen.append)
    assert result.returncode == 0
    assert sorted(seen) == ["err", "out given False"] and sorted(result.output.splitlines()) == sorted(seen)
    run_program(python("print('second')"), env={}, timeout=30, log_file=log, cwd=tmp_path)
    text = log.read_text()
    assert text.startswith(f"$ {sys.executable} -c ")
    assert "out given False" in text and text.endswith("second\n[exit status 0]\n")
    assert stat.S_IMODE(log.stat().st_mode) == 0o600


def test_a_failure_names_the_program_its_status_its_log_and_shows_the_last_lines(tmp_path: Path) -> None:
    log = tmp_path / "fail.log"
    code = "import sys\nfor n in range(40): print(f'line {n}')\nsys.exit(3)"
    with pytest.raises(ProgramError) as caught:
        run_program(python(code), env={}, timeout=30, log_file=log)
    error = caught.value
    assert (error.program, error.returncode, error.log_file) == (Path(sys.executable).name, 3, log)
    assert error.tail == [f"line {n}" for n in range(40 - TAIL_LINES, 40)]
    message = str(error)
    assert f"failed with exit status 3 (full log: {log})" in message
    assert "  line 39" in message and "line 0\n" not in message
    assert "line 0\n" in log.read_text()


def test_a_program_that_cannot_start_is_a_program_error(tmp_path: Path) -> None:
    log = tmp_path / "missing.log"
    with pytest.raises(ProgramError, match=r"no-such-program could not start: No such file") as caught:
        run_program([tmp_path / "no-such-program", "--help"], env={}, timeout=30, log_file=log)
    assert caught.value.returncode is None
    assert "could not start" in log.read_text()


def test_a_program_out_of_time_is_ended_with_everything_it_started(tmp_path: Path) -> None:
    pid_file = tmp_path / "grandchild.pid"
    code = ("import subprocess, sys, time\n"
            "child = subprocess.Popen(['sleep', '60'])\n"
            f"open({str(pid_file)!r}, 'w').write(str(child.pid))\n"
            "print('started', flush=True)\n"
            "time.sleep(60)\n")
    started = time.monotonic()
    with pytest.raises(ProgramError, match=r"ran out of time after 1 s") as caught:
        run_program(python(code), env=dict(os.environ), timeout=1, log_file=tmp_path / "slow.log")
    assert time.monotonic() - started < 30
    assert caught.value.tail == ["started"]
    grandchild = int(pid_file.read_text())
    for _ in range(100):
        try:
            os.kill(grandchild, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the program's child outlived the timeout")


@pytest.mark.parametrize(
    ("argv", "name"),
    [
        pytest.param(["/venv/bin/python", "-m", "pip", "wheel", "x"], "pip", id="python-module"),
        pytest.param(["/usr/bin/cmake", "--build", "."], "cmake", id="path"),
        pytest.param(["python", "-m"], "python", id="module-flag-without-name"),
    ],
)
def test_program_names(argv: list[str], name: str) -> None:
    assert program_name(argv) == name


class Clock:
    def __init__(self) -> None:
        self.now = 100.0

    def __call__(self) -> float:
        return self.now


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_plain_progress_prints_each_phase_and_a_line_a_minute() -> None:
    clock, out = Clock(), io.StringIO()
    progress = reporter.ProgressLine("building", file=out, clock=clock, plain_interval=60)
    progress.update("configuring")
    clock.now += 5
    progress.update("compiling", "1/151")
    clock.now += 30
    progress.update("compiling", "40/151")  # within the minute: not shown
    clock.now += 31
    progress.update("compiling", "90/151")
    clock.now += 700
    progress.finish("built")
    assert out.getvalue().splitlines() == [
        "    building: configuring (0s)",
        "    building: compiling 1/151 (5s)",
        "    building: compiling 90/151 (1m06s)",
        "    building: built (12m46s)",
    ]


def test_a_step_that_prints_nothing_still_shows_its_line_on_time() -> None:
    """A long compile of one unit writes no line for a while: the tick shows the count again."""
    clock, out = Clock(), io.StringIO()
    progress = reporter.ProgressLine("building", file=out, clock=clock, plain_interval=15)
    progress.update("compiling", "85/151")
    clock.now += 10
    progress.tick()  # within the interval: nothing
    clock.now += 6
    progress.tick()
    progress.tick()  # shown just now
    assert out.getvalue().splitlines() == [
        "    building: compiling 85/151 (0s)",
        "    building: compiling 85/151 (16s)",
    ]
    with progress.ticking(every=0.01):
        clock.now += 15
        deadline = time.monotonic() + 5
        while out.getvalue().count("\n") < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
    assert out.getvalue().splitlines()[-1] == "    building: compiling 85/151 (31s)"


def test_live_progress_redraws_one_line_and_ends_it() -> None:
    clock, out = Clock(), Terminal()
    progress = reporter.ProgressLine("building", file=out, clock=clock)
    progress.update("compiling", "1/3")
    clock.now += 0.05
    progress.update("compiling", "2/3")  # too soon to redraw
    clock.now += 1
    progress.update("compiling", "3/3")
    progress.finish("built")
    assert out.getvalue() == (
        "\r\033[K    building: compiling 1/3 (0s)"
        "\r\033[K    building: compiling 3/3 (1s)"
        "\r\033[K    building: built (1s)\n"
    )


@pytest.mark.parametrize(
    ("seconds", "text"),
    [(0, "0s"), (59.9, "59s"), (60, "1m00s"), (754, "12m34s"), (3725, "1h02m")],
    ids=["zero", "under-a-minute", "a-minute", "minutes", "hours"],
)
def test_elapsed_time_format(seconds: float, text: str) -> None:
    assert reporter.format_elapsed(seconds) == text


# Runs a program that starts a grandchild, then waits; prints both pids.
ORPHAN_PARENT = """
import os, sys
from pathlib import Path
from vorn_builder.process import run_program
code = "import subprocess, sys, time; c = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(300)']);" \\
       " print(c.pid, flush=True); time.sleep(300)"
run_program([sys.executable, "-c", code], env=dict(os.environ), timeout=600, log_file=Path(sys.argv[1]),
            progress=lambda line: print("grandchild", line, flush=True))
"""


def _alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except OSError:
        return False
    return state != "Z"


def test_a_killed_run_leaves_no_program_running(tmp_path: Path) -> None:
    import signal
    import subprocess

    parent = subprocess.Popen([sys.executable, "-P", "-c", ORPHAN_PARENT, str(tmp_path / "build.log")],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert parent.stdout is not None
        line = parent.stdout.readline()
        assert line.startswith("grandchild "), line
        grandchild = int(line.split()[1])
        assert _alive(grandchild)
        parent.send_signal(signal.SIGKILL)
        parent.wait()
        deadline = time.monotonic() + 30
        while _alive(grandchild) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not _alive(grandchild)
    finally:
        parent.kill()
        parent.wait()


def test_a_wait_for_a_child_notices_a_signal_that_another_thread_received(sigint_raises: None) -> None:
    """Ctrl-C goes to the whole process and the kernel may hand it to any thread: the
    main thread, blocked in its wait for the child, must still see it."""
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(5)"])

    def interrupt_from_here() -> None:
        time.sleep(0.3)
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)

    try:
        with pytest.raises(KeyboardInterrupt):
            threading.Thread(target=interrupt_from_here).start()
            wait_noticing_signals(child)
        assert child.poll() is None, "noticed while the child still ran"
    finally:
        child.kill()
        child.wait()
