"""`vorn-builder status`: the engine, the models and the running server of a home, as
the records and the process table give them."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from blocking import deadline
from home_states import make_home_state

from vorn_builder import home_state
from vorn_builder.__main__ import build_parser, main
from vorn_builder.toolchain import status
from vorn_builder.toolchain.engine import installed as installed_engine
from vorn_builder.toolchain.serving import command as server
from vorn_builder.toolchain.serving import record as serve_record

STARTED = datetime(2025, 1, 2, 3, 4, 5, tzinfo=timezone.utc)


def status_json(home: Path, capsys: pytest.CaptureFixture[str]) -> dict:
    assert status.run_status_command(build_parser().parse_args(["status", "--json", "--home", str(home)])) == 0
    return json.loads(capsys.readouterr().out)


@pytest.mark.parametrize(
    ("state", "engine", "default", "names"),
    [
        pytest.param({}, None, None, [], id="empty-home"),
        pytest.param({"model_names": ["a"]}, None, "a", ["a"], id="models-without-engine"),
        pytest.param({"engine_installed": True, "model_names": ["a", "b"]},
                     {"version": "0.3.38", "backend": "cpu", "gpu_offload": False, "server_program": True,
                      "no_device": ""},
                     "a", ["a", "b"], id="engine-and-models"),
        pytest.param({"components": ["engine"]}, None, None, [], id="engine-recorded-but-missing"),
    ],
)
def test_status_reports_the_engine_and_the_models(tmp_path, capsys, state, engine, default, names):
    home = make_home_state(tmp_path / "home", **state)
    shown = status_json(home, capsys)
    assert shown["home"] == str(home)
    assert shown["engine"] == engine
    assert shown["default"] == default and [m["name"] for m in shown["models"]] == names
    assert shown["servers"] == []


@pytest.fixture
def server_process(tmp_path: Path):
    """A process whose command line is that of the package's serve process for the home."""
    home = tmp_path / "home"
    process = subprocess.Popen(
        [sys.executable, "-c", "import time; time.sleep(120)", "-m", server.SUPERVISOR_MODULE, "--home", str(home)]
    )
    try:
        yield process
    finally:
        process.kill()
        process.wait()


def write_server_record(home: Path, pid: int, page: bool | None = None) -> None:
    record = server.ServerRecord(
        pid=pid, host="127.0.0.1", port=4321, url="http://127.0.0.1:4321/v1", model="a",
        log_file=str(home / "logs" / "server.log"), started_at=STARTED.isoformat(), models=["a", "b"],
        settings={"a": {"ctx": 4096}}, workers=["10.0.0.2:50052"], page=page,
    )
    serve_record.state_file(home).write_text(json.dumps(record._asdict()))


def test_a_cuda_build_without_a_device_shows_why(tmp_path, capsys):
    why = "no NVIDIA driver: libcuda.so.1 is not installed"
    home = make_home_state(tmp_path / "home", engine_installed=True,
                           engine_facts={"backend": "cuda", "no_device": why})
    assert status_json(home, capsys)["engine"]["no_device"] == why
    assert status.run_status_command(build_parser().parse_args(["status", "--home", str(home)])) == 0
    shown = " ".join(capsys.readouterr().out.split())
    assert f"built for cuda, no usable device ({why})" in shown


def test_a_running_server_is_shown_with_its_uptime(tmp_path, server_process):
    home = make_home_state(tmp_path / "home", engine_installed=True, model_names=["a"])
    write_server_record(home, server_process.pid)
    (running,) = home_state.read_status(home, now=STARTED + timedelta(minutes=3, seconds=7)).servers
    assert (running.url, running.models, running.pid, running.uptime_seconds, running.settings, running.workers) == (
        "http://127.0.0.1:4321/v1", ["a", "b"], server_process.pid, 187.0, {"a": {"ctx": 4096}}, ["10.0.0.2:50052"],
    )


@pytest.mark.parametrize(
    ("page", "shown"),
    [(True, "chat page: http://127.0.0.1:4321/"), (False, "chat page: off; `vorn-builder stop --home {home}`,"
      " then `vorn-builder serve --gui --detach --home {home}` serves it"), (None, None)],
    ids=["page-on", "page-off", "record-that-does-not-say"],
)
def test_status_says_whether_the_server_serves_the_page(tmp_path, server_process, capsys, page, shown):
    home = make_home_state(tmp_path / "home", engine_installed=True, model_names=["a"])
    write_server_record(home, server_process.pid, page=page)
    assert main(["status", "--home", str(home)]) == 0
    lines = [line.strip() for line in capsys.readouterr().out.splitlines()]
    said = [line for line in lines if line.startswith("chat page:")]
    assert said == ([] if shown is None else [shown.format(home=home)])


def test_a_server_that_ended_is_not_shown_and_its_record_goes(tmp_path, capsys):
    home = make_home_state(tmp_path / "home", engine_installed=True, model_names=["a"])
    ended = subprocess.Popen([sys.executable, "-c", "pass"])
    ended.wait()
    write_server_record(home, ended.pid)
    assert status_json(home, capsys)["servers"] == []
    assert not serve_record.state_file(home).exists()


@pytest.mark.parametrize(
    ("text", "seconds"),
    [("2025-01-02T03:04:05+00:00", 60.0), ("2025-01-02T03:04:05", 60.0), ("", None), ("yesterday", None),
     ("2025-01-02T03:05:05+00:00", 0.0), ("2025-01-02T04:05:05+00:00", 0.0)],
    ids=["utc", "naive-as-utc", "missing", "not-a-time", "now", "clock-behind"],
)
def test_uptime(text, seconds):
    assert home_state.uptime(text, STARTED + timedelta(minutes=1)) == seconds


def test_an_engine_state_that_is_a_fifo_reads_as_no_engine_at_once(tmp_path, capsys):
    home = make_home_state(tmp_path / "home", engine_installed=True, model_names=["a"])
    state = installed_engine.venv_dir(home) / installed_engine.STATE_NAME
    state.unlink()
    os.mkfifo(state)
    with deadline(10):
        shown = status_json(home, capsys)
    assert (shown["engine"], shown["default"]) == (None, "a")


def test_status_of_a_home_without_engine_loads_neither_engine_nor_server(tmp_path):
    home = make_home_state(tmp_path / "home", model_names=["a"])
    code = (
        "import sys\nfrom vorn_builder.__main__ import main\n"
        f"main(['status', '--home', {str(home)!r}])\n"
        "print(sorted(m for m in ('vorn_builder.toolchain.engine.build', 'vorn_builder.toolchain.serving.command',"
        " 'vorn_builder.hardware') if m in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.splitlines()[-1] == "[]"
