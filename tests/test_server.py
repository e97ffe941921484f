"""`serve` and `stop` against a fake llama-server: readiness, the record of a running server,
stopping it safely, API keys, refused hosts, the one-line errors, the router over every
installed model, and the supervision that restarts a crashed or hung server."""

from __future__ import annotations

import asyncio
import configparser
import errno
import json
import os
import signal
import socket
import subprocess
import sys
import time
import types
import urllib.error
import urllib.request
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
from serving import (  # noqa: F401
    ServeHome,
    closed_port,
    fake_ollama,
    process_ended,
    serve_home,
    when_recorded,
)

from vorn_builder import durable
from vorn_builder.__main__ import main
from vorn_builder.process import ProgramResult, ToolchainError
from vorn_builder.toolchain import runtime
from vorn_builder.toolchain.engine import build as engine
from vorn_builder.toolchain.models import gguf_reader, local as models_local, record as models_record, store as models_store
from vorn_builder.toolchain.serving import command as server
from vorn_builder.toolchain.serving import record as serve_record
from vorn_builder.toolchain.serving import supervise
from vorn_builder.toolchain.serving import engine_process, front, llama_server
from vorn_builder.toolchain.serving.front import Front, FrontSettings
from vorn_builder.toolchain.serving.llama_server import ServedModel


def get_status(url: str, key: str | None = None) -> int:
    request = urllib.request.Request(url)
    if key is not None:
        request.add_header("Authorization", f"Bearer {key}")
    try:
        with urllib.request.urlopen(request, timeout=5) as response:
            return response.status
    except urllib.error.HTTPError as exc:
        return exc.code


def ask(url: str, model: str, question: str) -> str:
    body = json.dumps({"model": model, "messages": [{"role": "user", "content": question}]}).encode()
    request = urllib.request.Request(f"{url}/chat/completions", body, {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())["choices"][0]["message"]["content"]


def error_lines(text: str) -> list[str]:
    return [line for line in text.splitlines() if line.strip()]


def wait_until(condition, timeout: float = 20.0, what: str = "the condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"{what} did not come within {timeout} s")


def children_of(pid: int) -> list[int]:
    """The live children of ``pid``, whichever of its threads started them."""
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += [int(p) for p in (task / "children").read_text().split()]
        except OSError:
            continue
    return sorted(found)


@pytest.fixture
def listening_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(1)
        yield sock.getsockname()[1]


# --- the life of a server ------------------------------------------------------------


@pytest.mark.parametrize(("options", "verbose"), [([], False), (["--verbose"], True)], ids=["quiet", "verbose"])
def test_verbose_asks_the_engine_for_its_debug_log(serve_home: ServeHome, options: list[str], verbose: bool):
    assert main(serve_home.cli("serve", "--detach", "--port", "0", *options)) == 0
    try:
        [start] = serve_home.starts()
        argv = start["argv"]
        assert ("-lv" in argv and argv[argv.index("-lv") + 1] == "4") is verbose
    finally:
        assert main(serve_home.cli("stop")) == 0


def test_detached_server_lifecycle(serve_home: ServeHome, capsys):
    # The fake takes a moment to "load": serve must not come back before it answers.
    serve_home.fake_server(load_seconds=0.3)
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--threads", "3", "--ctx", "512")) == 0
    record = serve_home.record()
    assert get_status(f"{record['url']}/models") == 200
    out = capsys.readouterr().out
    assert record["url"] in out and record["url"].startswith("http://127.0.0.1:")
    assert "tiny: context 512 tokens" in out and "3 threads (prompt 3; set with --threads)" in out
    assert (record["model"], record["models"]) == ("tiny", ["tiny"])
    assert record["settings"]["tiny"]["threads"] == 3
    assert Path(record["log_file"]).parent == serve_home.home / "logs"
    # The serve process supervises llama-server, which got the settings and a Unix socket.
    [start] = serve_home.starts()
    argv = start["argv"]
    assert argv[argv.index("-t") + 1] == argv[argv.index("-tb") + 1] == "3"
    assert argv[argv.index("-c") + 1] == "512" and "--kv-unified" in argv and "--jinja" in argv
    socket_path = Path(argv[argv.index("--host") + 1])
    assert socket_path.suffix == ".sock" and (socket_path.parent.stat().st_mode & 0o077) == 0
    assert children_of(int(record["pid"])) == [start["pid"]]
    assert "serving tiny on" in Path(record["log_file"]).read_text()

    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 1
    assert f"already runs for {serve_home.home} at {record['url']}" in capsys.readouterr().err

    assert main(serve_home.cli("stop")) == 0
    assert f"Stopped the server at {record['url']}" in capsys.readouterr().out
    assert process_ended(int(record["pid"])) and process_ended(start["pid"])
    assert not socket_path.parent.exists()
    assert not (serve_home.home / serve_record.STATE_NAME).exists()
    assert main(serve_home.cli("stop")) == 0
    assert "No server runs" in capsys.readouterr().out


def test_stop_ends_a_server_that_is_still_starting(serve_home: ServeHome, capsys):
    serve_home.fake_server(load_seconds=30)
    starting = subprocess.Popen(
        [sys.executable, "-P", "-m", "vorn_builder", *serve_home.cli("serve", "--detach", "--port", "0")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
    )
    try:
        wait_until(lambda: (serve_home.home / serve_record.STATE_NAME).exists() and serve_home.starts(),
                   what="the record of the starting server")
        assert serve_home.record()["starting"] is True
        pid = int(serve_home.record()["pid"])
        assert main(serve_home.cli("stop")) == 0
        assert "Stopped the server at" in capsys.readouterr().out
        out, err = starting.communicate(timeout=20)
    finally:
        if starting.poll() is None:
            starting.kill()
    assert starting.returncode == 1 and "the server was stopped before it was ready" in err
    assert process_ended(pid) and process_ended(serve_home.starts()[0]["pid"])
    assert not (serve_home.home / serve_record.STATE_NAME).exists()
    assert "stopped before it was ready" in (serve_home.home / "logs" / supervise.LOG_NAME).read_text()


def test_stop_kills_a_server_that_ignores_sigterm(serve_home: ServeHome, monkeypatch):
    serve_home.fake_server(ignore_term=1)
    monkeypatch.setattr(server, "STOP_TIMEOUT", 0.5)
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    pid = int(serve_home.record()["pid"])
    [start] = serve_home.starts()
    assert main(serve_home.cli("stop")) == 0
    assert process_ended(pid) and process_ended(start["pid"])


@pytest.mark.parametrize("ignores_term", [False, True], ids=["ends-with-it", "ignores-the-signal"])
def test_a_serve_process_killed_outright_leaves_no_engine_running(serve_home: ServeHome, ignores_term: bool):
    serve_home.fake_server(ignore_term=1) if ignores_term else serve_home.fake_server()
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    pid = int(serve_home.record()["pid"])
    [first] = serve_home.starts()
    private = Path(first["argv"][first["argv"].index("--host") + 1]).parent
    os.kill(pid, signal.SIGKILL)
    assert process_ended(pid)
    # The engine's server is told by the kernel; one that ignores that is ended by the next serve.
    assert process_ended(first["pid"]) is not ignores_term
    assert private.exists()
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    try:
        assert process_ended(first["pid"]) and not private.exists()
        assert not (serve_home.home / supervise.RUN_DIR / f"serve-{pid}.json").exists()
        log = (serve_home.home / "logs" / supervise.LOG_NAME).read_text()
        assert (f"ending the llama-server of serve process {pid}" in log) is ignores_term
        # The new server's own note stays while it runs.
        assert (serve_home.home / supervise.RUN_DIR / f"serve-{serve_home.record()['pid']}.json").exists()
    finally:
        assert main(serve_home.cli("stop")) == 0


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "ctrl-c"])
def test_foreground_server_stops_cleanly_on_a_signal(serve_home: ServeHome, signum, capsys, sigint_raises):
    pids = []

    def send() -> None:
        pids.append(int(serve_home.record()["pid"]))
        os.kill(os.getpid(), signum)

    thread = when_recorded(serve_home.home, send)
    assert main(serve_home.cli("serve", "--port", "0")) == 0
    thread.join(5)
    assert pids and process_ended(pids[0])
    assert process_ended(serve_home.starts()[0]["pid"])
    assert "Server stopped." in capsys.readouterr().out
    assert not (serve_home.home / serve_record.STATE_NAME).exists()


# The serve process's own: the event loop, TLS and digests (each of which maps OpenSSL's
# libcrypto), HTTP clients, the front and the watch. The command that starts it and
# waits needs none of them.
SERVE_PROCESS_MODULES = ("asyncio", "ssl", "_ssl", "_hashlib", "hashlib", "hmac", "secrets", "http.client", "email",
                         "concurrent.futures", "logging", "vorn_builder.toolchain.serving.front",
                         "vorn_builder.toolchain.serving.supervise", "vorn_builder.toolchain.serving.engine_process")
FOREGROUND_SERVE = """
import os, signal, sys, threading, time
from pathlib import Path
from vorn_builder.__main__ import main
from vorn_builder.toolchain.serving import record

def when_ready() -> None:
    while (found := record.read_record(record_home)) is None or found.starting:
        time.sleep(0.05)
    with open(sys.argv[1], "w") as out:
        out.write(" ".join(sys.modules))
    os.kill(os.getpid(), signal.SIGTERM)

record_home = Path(sys.argv[sys.argv.index("--home") + 1])
threading.Thread(target=when_ready, daemon=True).start()
sys.exit(main(sys.argv[2:]))
"""


def test_the_foreground_command_loads_nothing_of_the_serve_process(serve_home: ServeHome, tmp_path: Path):
    # Imported as a user imports it: its record holds the header's facts, so that the
    # plan needs no GGUF library either.
    source = tmp_path / "imported.gguf"
    source.write_bytes(serve_home.model.read_bytes())
    models_local.import_gguf(serve_home.home, source)
    listed = tmp_path / "modules"
    done = subprocess.run([sys.executable, "-P", "-c", FOREGROUND_SERVE, str(listed),
                           *serve_home.cli("serve", "--port", "0", "--model", "imported")],
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0 and "Server stopped." in done.stdout, done.stderr
    loaded = set(listed.read_text().split())
    # It did start the serve process, which loads them all.
    assert "vorn_builder.toolchain.serving.command" in loaded and serve_home.starts()
    assert loaded & {*SERVE_PROCESS_MODULES, "gguf", "numpy"} == set()


# OpenSSL's libraries, as the interpreter's TLS and digest modules map them.
OPENSSL_MAPS = ("libssl", "libcrypto", "/_ssl.", "/_hashlib.")


@pytest.mark.parametrize(("key", "mapped"), [(None, False), ("sesame", True)], ids=["no-key", "a-key"])
def test_the_serve_process_maps_openssl_only_to_compare_a_key(serve_home: ServeHome, monkeypatch, key, mapped):
    """It speaks no TLS; the key's comparison in constant time is OpenSSL's."""
    if key is not None:
        monkeypatch.setenv("VORN_API_KEY", key)
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    try:
        record = serve_home.record()
        status = get_status(f"{record['url']}/models", key)
        maps = Path(f"/proc/{record['pid']}/maps").read_text()
    finally:
        assert main(serve_home.cli("stop")) == 0
    assert status == 200
    assert any(name in line for line in maps.splitlines() for name in OPENSSL_MAPS) is mapped


def test_foreground_server_ended_by_stop_elsewhere(serve_home: ServeHome, capsys):
    stopped = []
    thread = when_recorded(serve_home.home, lambda: stopped.append(server.stop_server(serve_home.home)))
    assert main(serve_home.cli("serve", "--port", "0")) == 0
    thread.join(10)
    assert stopped and stopped[0] is not None
    assert "Server stopped." in capsys.readouterr().out


# --- stop signals only our own process -------------------------------------------------


@pytest.fixture
def other_program(request):
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", *getattr(request, "param", [])])
    yield process
    process.kill()
    process.wait()


def _record_of(pid: int, **more: object) -> dict[str, object]:
    return {"pid": pid, "host": "127.0.0.1", "port": 45678, "url": "http://127.0.0.1:45678/v1",
            "model": "tiny", "log_file": "x", "started_at": "", **more}


@pytest.mark.parametrize(
    ("other_program", "fields"),
    [
        ([], {}),
        (["-m", server.SUPERVISOR_MODULE, "--home", "/another/home"], {}),
        (["/bin/sleep"], {"launcher": "/bin/sleep"}),
    ],
    indirect=["other_program"],
    ids=["foreign-pid", "serve-process-of-another-home", "record-naming-another-launcher"],
)
def test_stop_never_signals_a_process_that_is_not_ours(serve_home: ServeHome, other_program, fields, capsys):
    (serve_home.home / serve_record.STATE_NAME).write_text(json.dumps(_record_of(other_program.pid, **fields)))
    assert main(serve_home.cli("stop")) == 0
    assert "No server runs" in capsys.readouterr().out
    assert other_program.poll() is None
    assert not (serve_home.home / serve_record.STATE_NAME).exists()


@pytest.mark.parametrize("other_program", [[str(serve_record.OLD_LAUNCHER), "--port", "45678"]], indirect=True)
def test_stop_ends_a_server_of_the_earlier_release(serve_home: ServeHome, other_program, capsys):
    record = _record_of(other_program.pid, launcher=str(serve_record.OLD_LAUNCHER))
    (serve_home.home / serve_record.STATE_NAME).write_text(json.dumps(record))
    assert main(serve_home.cli("stop")) == 0
    assert "Stopped the server at http://127.0.0.1:45678/v1" in capsys.readouterr().out
    assert other_program.wait(5) == -signal.SIGTERM


def _proc_entry(root: Path, pid: int, state: str, args: list[str]) -> None:
    entry = root / str(pid)
    entry.mkdir(parents=True)
    (entry / "stat").write_text(f"{pid} (python (x)) {state} 1 2 3\n")
    (entry / "cmdline").write_bytes(b"\0".join(a.encode() for a in args) + b"\0")


SUPERVISOR = ["python", "-P", "-m", server.SUPERVISOR_MODULE]


@pytest.mark.parametrize(
    ("state", "args", "launcher", "ours"),
    [
        ("S", [*SUPERVISOR, "--home", "HOME", "--port", "8000"], None, True),
        ("S", [*SUPERVISOR, "--home", "HOME/../x", "--port", "8000"], None, False),
        ("S", [*SUPERVISOR, "--home", "/elsewhere"], None, False),
        ("S", ["python", "other.py", "--home", "HOME"], None, False),
        ("S", [*SUPERVISOR, "--home"], None, False),
        ("Z", [*SUPERVISOR, "--home", "HOME"], None, False),
        (None, [], None, False),
        ("S", ["python", "OLD", "--model", "m", "--port", "8000"], "OLD", True),
        ("S", ["python", "OLD", "--port", "8001"], "OLD", False),
        ("S", ["/usr/bin/vim", "--port", "8000"], "/usr/bin/vim", False),
    ],
    ids=["serve-process", "other-spelling-of-home", "other-home", "other-program", "cut-short", "zombie", "gone",
         "old-launcher", "old-launcher-other-port", "old-record-naming-any-program"],
)
def test_is_our_server(tmp_path, state, args, launcher, ours):
    home = tmp_path / "home"

    def real(text: str) -> str:
        return text.replace("HOME", str(home)).replace("OLD", str(serve_record.OLD_LAUNCHER))

    if state is not None:
        _proc_entry(tmp_path / "proc", 4242, state, [real(a) for a in args])
    record = server.ServerRecord(4242, "127.0.0.1", 8000, "u", "m", "l", "", ["m"], {}, launcher=launcher and real(launcher))
    assert server.is_our_server(record, home, proc_root=tmp_path / "proc") is ours


# --- the API key -------------------------------------------------------------------------


def test_api_key_is_required_and_never_shown(serve_home: ServeHome, tmp_path: Path):
    key = "k-" + "s3cret" * 4
    env = {**os.environ, "NO_COLOR": "1"}
    cli = subprocess.Popen(
        [sys.executable, "-P", "-m", "vorn_builder", *serve_home.cli("serve", "--port", "0", "--api-key", key)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
    )
    try:
        wait_until(lambda: (r := serve_record.read_record(serve_home.home)) is not None and not r.starting, what="the record")
        record = serve_home.record()
        url = f"{record['url']}/models"
        assert get_status(url) == 401
        assert get_status(url, "wrong") == 401
        assert get_status(url, key) == 200
        [start] = serve_home.starts()
        shown = {
            "record": json.dumps(record),
            "command's cmdline": Path(f"/proc/{cli.pid}/cmdline").read_bytes().decode(),
            "serve process's cmdline": Path(f"/proc/{record['pid']}/cmdline").read_bytes().decode(),
            "serve process's environ": Path(f"/proc/{record['pid']}/environ").read_bytes().decode(),
            "llama-server's argv": " ".join(start["argv"]),
            "llama-server's environ": Path(f"/proc/{start['pid']}/environ").read_bytes().decode(),
            "llama-server's environment": json.dumps(start["env"]),
        }
        cli.send_signal(signal.SIGTERM)
        out, err = cli.communicate(timeout=20)
    finally:
        if cli.poll() is None:
            cli.kill()
            cli.wait()
    assert cli.returncode == 0, err
    assert "other users of this machine can read it" in err.decode()
    shown |= {"output": out.decode() + err.decode(), "log": Path(str(record["log_file"])).read_text()}
    assert [name for name, text in shown.items() if key in text] == []


@pytest.mark.parametrize("where", ["environment", "key-file"])
def test_stored_or_environment_key_is_used(serve_home: ServeHome, monkeypatch, capsys, where):
    if where == "environment":
        monkeypatch.setenv("VORN_API_KEY", "stored-key")
    else:
        key_file = serve_home.home / "config" / "api_key"
        key_file.parent.mkdir(exist_ok=True)
        key_file.write_text("stored-key\n")
        key_file.chmod(0o600)
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--host", "0.0.0.0")) == 0
    url = f"{serve_home.record()['url']}/models"
    assert (get_status(url), get_status(url, "stored-key")) == (401, 200)
    assert "other users" not in capsys.readouterr().err


# --- choosing the models -------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "chosen"),
    [(None, "tiny"), ("other", "other"), ("PATH", "loose")],
    ids=["the-default", "by-name", "gguf-path"],
)
def test_model_resolution(serve_home: ServeHome, tmp_path: Path, name, chosen):
    other = serve_home.add_model("other", seed=1)
    loose = tmp_path / "loose.gguf"
    loose.write_bytes(other.read_bytes())
    choice = server.resolve_model(serve_home.home, str(loose) if name == "PATH" else name)
    assert (choice.name, choice.path) == (chosen, {"tiny": serve_home.model, "other": other, "loose": loose}[chosen])
    assert (choice.installed and choice.installed.name) == (None if name == "PATH" else chosen)


def _touched(path: Path) -> None:
    stat = path.stat()
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))


def _record_edited(**fields: object):
    def edit(path: Path) -> None:
        record_file = next(p / models_record.RECORD_NAME for p in path.parents if (p / models_record.RECORD_NAME).exists())
        record = json.loads(record_file.read_text())
        record["models"]["imported"].update(fields)
        record_file.write_text(json.dumps(record))

    return edit


@pytest.mark.parametrize(
    ("change", "reads_the_file"),
    [
        (lambda path: None, False),
        (_touched, True),
        (lambda path: path.write_bytes(path.read_bytes() + b"\0"), True),
        (_record_edited(shape=None, mtime_ns=None), True),  # recorded by an earlier release
        (_record_edited(shape=[1, 2]), True),
    ],
    ids=["as-installed", "file-touched", "file-grown", "no-recorded-shape", "shape-not-an-object"],
)
def test_serve_plans_from_the_record_while_the_file_is_the_one_read(serve_home: ServeHome, tmp_path: Path,
                                                                    monkeypatch: pytest.MonkeyPatch, change,
                                                                    reads_the_file: bool) -> None:
    source = tmp_path / "imported.gguf"
    source.write_bytes(serve_home.model.read_bytes())
    models_local.import_gguf(serve_home.home, source)
    choice = server.resolve_model(serve_home.home, "imported")
    change(choice.path)
    header = gguf_reader.read_gguf_facts(choice.path)
    read: list[Path] = []
    monkeypatch.setattr(gguf_reader, "read_gguf_facts", lambda path: read.append(path) or header)
    choice = server.resolve_model(serve_home.home, "imported")

    facts = server.model_facts(choice)

    assert read == ([choice.path] if reads_the_file else [])
    assert server.needs_header([choice]) is reads_the_file
    assert facts._replace(name=None) == header._replace(name=None)


def test_a_recorded_shape_edited_by_hand_puts_no_text_into_the_plan(serve_home: ServeHome, tmp_path: Path) -> None:
    source = tmp_path / "imported.gguf"
    source.write_bytes(serve_home.model.read_bytes())
    models_local.import_gguf(serve_home.home, source)
    _record_edited(shape={"block_count": "2", "head_count": -4, "embedding_length": True})(
        models_record.models_dir(serve_home.home) / "imported.gguf")
    facts = server.model_facts(server.resolve_model(serve_home.home, "imported"))
    assert (facts.block_count, facts.head_count, facts.embedding_length) == (None, None, None)


@pytest.mark.parametrize(
    ("name", "says", "never"),
    [
        pytest.param("qwen2.5-1.5b-instruct", "fetch it with `vorn-builder pull qwen2.5-1.5b-instruct --home ", None,
                     id="catalogue-name"),
        pytest.param("nosuch", "'nosuch' is not in the catalogue either, which offers: qwen2.5-coder-7b-instruct",
                     "pull nosuch", id="unknown-name"),
    ],
)
def test_an_unknown_model_suggests_pull_only_for_a_catalogue_name(serve_home: ServeHome, name, says, never):
    with pytest.raises(server.ServeError) as caught:
        server.resolve_model(serve_home.home, name)
    message = str(caught.value)
    assert f"no model {name!r} is installed in {serve_home.home} (installed: tiny)" in message
    assert says in message
    assert never is None or never not in message


def test_a_model_kept_by_ollama_is_not_offered(serve_home: ServeHome):
    models_store.record_model(serve_home.home, models_record.InstalledModel(name="qwen-ollama", runtime="ollama", source="ollama"))
    with pytest.raises(server.ServeError, match="model 'qwen-ollama' lives in ollama and has no GGUF file"):
        server.resolve_model(serve_home.home, "qwen-ollama")
    assert [c.name for c in server.resolve_models(serve_home.home, None)] == ["tiny"]


def _no_model(setup: ServeHome) -> None:
    (models_record.models_dir(setup.home) / models_record.RECORD_NAME).unlink()


def _model_file_gone(setup: ServeHome) -> None:
    setup.model.unlink()


def _no_server_binary(setup: ServeHome) -> None:
    setup.binary.unlink()


def _open_key_file(setup: ServeHome) -> None:
    key_file = setup.home / "config" / "api_key"
    key_file.parent.mkdir(exist_ok=True)
    key_file.write_text("k")
    key_file.chmod(0o644)


def _key_file_is_a_fifo(setup: ServeHome) -> None:
    key_file = setup.home / "config" / "api_key"
    key_file.parent.mkdir(exist_ok=True)
    os.mkfifo(key_file, 0o600)


def _model_fails(setup: ServeHome) -> None:
    setup.model.write_bytes(b"not a model at all")


def _crashes(setup: ServeHome) -> None:
    setup.fake_server(exit=9)


@pytest.mark.parametrize(
    ("prepare", "extra", "message"),
    [
        (_no_model, [], "no model is installed in {home}: fetch one with `vorn-builder pull --home {home}`"),
        (None, ["--model", "big"], "no model 'big' is installed in {home} (installed: tiny)"),
        (_model_file_gone, [], "a file of model 'tiny' is missing"),
        (_no_server_binary, [], "the engine's llama-server is not installed in {home}: run `vorn-builder autoset --engine --backend --home {home}`"),
        (None, ["--host", "0.0.0.0"], "refusing to listen on 0.0.0.0 without an API key"),
        (None, ["--host", "192.168.1.7"], "refusing to listen on 192.168.1.7 without an API key"),
        (_open_key_file, [], "other users may read it: make it private with `chmod 600"),
        (_key_file_is_a_fifo, [], "not a regular file but a FIFO"),
        (_model_fails, [], "the model tiny did not load (see {home}/logs/server.log)"),
        (_crashes, [], "llama-server ended with status 9 before it was ready"),
    ],
    ids=[
        "no-model",
        "unknown-model",
        "model-file-gone",
        "no-server-binary",
        "any-address-no-key",
        "lan-address-no-key",
        "key-file-readable-by-others",
        "key-file-is-a-fifo",
        "model-does-not-load",
        "server-crashes-at-start",
    ],
)
def test_refusals_are_one_line_and_status_1(serve_home: ServeHome, capsys, prepare, extra, message):
    if prepare is not None:
        prepare(serve_home)
    assert main(serve_home.cli("serve", "--port", "0", *extra)) == 1
    err = capsys.readouterr().err
    assert error_lines(err) == [error_lines(err)[0]]
    assert message.format(home=serve_home.home) in err
    assert not (serve_home.home / serve_record.STATE_NAME).exists()


def test_port_in_use(serve_home: ServeHome, listening_port, capsys):
    assert main(serve_home.cli("serve", "--port", str(listening_port))) == 1
    err = capsys.readouterr().err
    assert error_lines(err) == [f"error: port {listening_port} on 127.0.0.1 is in use: choose another with --port"]


def test_the_port_chosen_is_held_until_the_serve_process_listens_on_it(serve_home: ServeHome, monkeypatch):
    # With --port 0 a port found free and let go would be free for anyone until the serve
    # process binds it again: the serve process gets the very socket that was bound.
    handed = []
    real_launch = server.launch

    def recording_launch(home, settings, host, sock, *args, **kwargs):
        handed.append(sock.getsockname()[1])
        # Still bound up to the start: no other program can take it meanwhile.
        with socket.socket() as other, pytest.raises(OSError) as taken:
            other.bind(("127.0.0.1", handed[-1]))
        assert taken.value.errno == errno.EADDRINUSE
        return real_launch(home, settings, host, sock, *args, **kwargs)

    monkeypatch.setattr(server, "launch", recording_launch)
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    try:
        record = serve_home.record()
        assert handed == [record["port"]]
        assert get_status(f"{record['url']}/models") == 200
    finally:
        assert main(serve_home.cli("stop")) == 0


@pytest.mark.parametrize(
    ("engine_here", "argv", "status", "redirected"),
    [
        (True, [], 0, False),
        (True, ["--runtime", "ollama"], 0, True),
        (False, [], 0, True),
        (False, ["--runtime", "llama.cpp"], 1, False),
    ],
    ids=["engine-beside-ollama", "ollama-asked", "no-engine", "engine-asked-without-it"],
)
def test_ollama_serves_only_when_asked_or_when_no_engine_is_there(
    serve_home: ServeHome, fake_ollama, monkeypatch, capsys, engine_here, argv, status, redirected
):
    # A machine without a GPU, for which the set-up pass chooses ollama: the home decides.
    monkeypatch.setenv("VORN_VRAM_GB", "0")
    if not engine_here:
        serve_home.binary.unlink()
    assert main(serve_home.cli("serve", "--detach", "--port", "0", *argv)) == status
    out, err = capsys.readouterr()
    assert (f"{fake_ollama}/v1" in out) is redirected
    assert (serve_home.home / serve_record.STATE_NAME).exists() is (status == 0 and not redirected)
    if status:
        assert "the engine's llama-server is not installed" in err
    main(serve_home.cli("stop"))


def test_ollama_asked_for_and_not_answering_is_one_line(serve_home: ServeHome, capsys):
    assert main(serve_home.cli("serve", "--runtime", "ollama")) == 1
    err = capsys.readouterr().err
    assert error_lines(err) == [
        f"error: no ollama server answers at {runtime.ollama_url(os.environ)}: start it (`ollama serve`),"
        f" or serve with the engine: `vorn-builder serve --home {serve_home.home}`"
    ]
    assert serve_home.starts() == []


# --- every installed model ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("removed", "argv", "left"),
    [("other", [], ["tiny", "third"]), ("tiny", ["--default", "third"], ["third", "other"])],
    ids=["another-model", "the-default"],
)
def test_rm_of_a_model_the_router_serves_takes_it_out_first(serve_home: ServeHome, capsys, removed, argv, left):
    """Never a listed model without its file: the router unloads it and reads its new list,
    serve.json lists what it serves, and only then is the file deleted."""
    other = serve_home.add_model("other", seed=1)
    serve_home.add_model("third", seed=2)
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    url = serve_home.record()["url"]
    assert ask(url, removed, "hi").endswith("answer 1 to: hi")
    capsys.readouterr()
    assert main(serve_home.cli("rm", removed, *argv)) == 0
    out = capsys.readouterr().out
    assert f"the running server no longer serves it; it serves {', '.join(sorted(left, key=left.index))}" in out
    record = serve_home.record()
    assert (record["model"], sorted(record["models"])) == (left[0], sorted(left))
    assert removed not in record["settings"]
    listed = json.loads(urllib.request.urlopen(f"{url}/models", timeout=10).read())
    assert sorted(m["id"] for m in listed["data"]) == sorted(left)
    gone = other if removed == "other" else serve_home.model
    assert not gone.exists()
    # The server goes on with the others, and a restart would start with the new list.
    assert ask(url, left[-1], "hi").endswith("answer 1 to: hi")
    assert len(serve_home.starts()) == 1
    main(serve_home.cli("stop"))


def test_rm_of_the_model_a_single_server_serves_is_refused(serve_home: ServeHome, capsys):
    serve_home.add_model("other", seed=1)
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--model", "other")) == 0
    record = serve_home.record()
    capsys.readouterr()
    assert main(serve_home.cli("rm", "other")) == 1
    err = capsys.readouterr().err
    assert err.splitlines()[0] == (
        f"error: other cannot be removed while it is served: other is what the server at {record['url']}"
        f" (pid {record['pid']}) serves"
    )
    assert f"stop the server first: vorn-builder stop --home {serve_home.home}, then run this again" in err
    assert (serve_home.home / "models" / "other.gguf").exists()
    assert "other" in json.loads((serve_home.home / "models" / "models.json").read_text())["models"]
    main(serve_home.cli("stop"))


def test_without_a_model_every_installed_one_is_served_on_demand(serve_home: ServeHome, capsys):
    serve_home.add_model("other", seed=1)
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    record = serve_home.record()
    assert (record["model"], record["models"]) == ("tiny", ["tiny", "other"])
    assert "at most 2 loaded at once; tiny by default" in capsys.readouterr().out
    [start] = serve_home.starts()
    argv = start["argv"]
    assert argv[argv.index("--models-max") + 1] == "2" and "-m" not in argv and "-c" not in argv
    # The two models that may be loaded at once share the threads, each with its own in the list.
    preset = configparser.ConfigParser()
    preset.read(argv[argv.index("--models-preset") + 1])
    threads = [record["settings"][m]["threads"] for m in ("tiny", "other")]
    assert [int(preset[m]["threads"]) for m in ("tiny", "other")] == threads
    assert "-t" not in argv and 2 * threads[0] <= max(2, len(llama_server.usable_cores()))
    assert start["env"]["LLAMA_CACHE"] != os.environ.get("LLAMA_CACHE")
    assert os.listdir(start["env"]["LLAMA_CACHE"]) == []
    assert ask(record["url"], "other", "hi") == "other says answer 1 to: hi"
    # chat names the model it wants from the running server, rather than starting another.
    done = subprocess.run(
        [sys.executable, "-P", "-m", "vorn_builder", *serve_home.cli("chat", "--model", "other", "--prompt", "x")],
        capture_output=True, text=True, timeout=60,
    )
    assert (done.returncode, done.stdout) == (0, "other says answer 1 to: x\n")
    assert len(serve_home.starts()) == 1


def test_the_engine_answers_only_requests_with_its_private_key(serve_home: ServeHome):
    keys = []
    for _ in range(2):
        assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
        try:
            start = serve_home.starts()[-1]
            key = start["env"][llama_server.ENGINE_KEY_VARIABLE]
            assert len(key) >= 32 and not any(key in arg for arg in start["argv"])
            socket_path = Path(start["argv"][start["argv"].index("--host") + 1])
            # What another local user reaching the engine would get, and the front's own way in.
            assert engine_process.request(socket_path, "GET", "/v1/models")[0] == 401
            assert engine_process.request(socket_path, "GET", "/v1/models", key=key)[0] == 200
            assert ask(serve_home.record()["url"], "tiny", "hi") == "answer 1 to: hi"
            keys.append(key)
        finally:
            assert main(serve_home.cli("stop")) == 0
    assert keys[0] != keys[1]


# --- supervision -----------------------------------------------------------------------


@pytest.fixture
def watched(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(server, "PROBE_INTERVAL", 0.2)
    monkeypatch.setattr(server, "PROBE_TIMEOUT", 0.5)
    monkeypatch.setattr(server, "RESTARTS", 2)


@pytest.mark.parametrize(
    ("behaviour", "reason"),
    [
        ({"crashes": 1, "crash_after": 0.3}, "llama-server ended with status 134; restarting it (1 of 2"),
        ({"hangs": 1, "hang_after": 0.3}, "llama-server did not answer a probe within 0.5 s; restarting it (1 of 2"),
    ],
    ids=["crashed", "hung"],
)
def test_a_lost_server_is_restarted_and_serves_again(serve_home: ServeHome, watched, behaviour, reason):
    serve_home.fake_server(**behaviour)
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    record = serve_home.record()
    wait_until(lambda: len(serve_home.starts()) == 2, what="the second start")
    log = Path(record["log_file"])
    wait_until(lambda: "llama-server ready again" in log.read_text(), what="the server ready again")
    assert reason in log.read_text()
    assert ask(record["url"], "tiny", "still there?") == "answer 1 to: still there?"
    first, second = serve_home.starts()
    assert process_ended(first["pid"]) and children_of(int(record["pid"])) == [second["pid"]]
    assert first["argv"] == second["argv"]


def test_a_frozen_model_server_of_a_router_is_noticed_and_restarted(serve_home: ServeHome, watched):
    serve_home.add_model("other", seed=1)
    serve_home.fake_server(hangs=1, hang_after=0.5, hang_model="other")
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    try:
        record = serve_home.record()
        assert ask(record["url"], "other", "hi") == "other says answer 1 to: hi"
        wait_until(lambda: len(serve_home.starts()) == 2, what="the second start")
        log = Path(record["log_file"])
        wait_until(lambda: "llama-server ready again" in log.read_text(), what="the server ready again")
        assert "the server of model other did not answer a probe within 0.5 s; restarting it" in log.read_text()
        assert ask(record["url"], "other", "again") == "other says answer 1 to: again"
        assert ask(record["url"], "tiny", "and you") == "tiny says answer 1 to: and you"
    finally:
        assert main(serve_home.cli("stop")) == 0


def test_a_server_that_keeps_crashing_is_given_up(serve_home: ServeHome, watched, capsys):
    serve_home.fake_server(crashes=10, crash_after=0.2)
    assert main(serve_home.cli("serve", "--port", "0")) == 1
    err = capsys.readouterr().err
    assert error_lines(err) == [f"error: llama-server kept failing and was given up (see {serve_home.home}/logs/server.log)"]
    log = (serve_home.home / "logs" / "server.log").read_text()
    assert "giving up: llama-server failed 3 times within 300 s" in log
    assert len(serve_home.starts()) == 3
    assert all(process_ended(start["pid"]) for start in serve_home.starts())
    assert not (serve_home.home / serve_record.STATE_NAME).exists()


@pytest.fixture
def supervised(serve_home: ServeHome, tmp_path: Path) -> Iterator[Callable[..., supervise.Supervisor]]:
    """A supervisor made in this process over the fake llama-server of one model at 8
    threads, with the thread choices given; its server always stopped."""
    made: list[supervise.Supervisor] = []

    def make(choices: Callable[[], llama_server.ThreadChoice]) -> supervise.Supervisor:
        plan = llama_server.ServerPlan(1024, 1, 8, 8, "0", threads_reason="8 of 8 cores idle over 1 s")
        settings = supervise.ServeSettings([ServedModel("tiny", serve_home.model, plan)], retune_threads=True,
                                           stop_grace=3.0)
        private = tmp_path / "private"
        private.mkdir(mode=0o700)
        log = supervise.RotatingLog(tmp_path / "server.log")
        spec = supervise.make_spec(settings, serve_home.home, private, os.environ)
        child = supervise.ready_child(spec, serve_home.home, log, 30.0)
        made.append(supervise.Supervisor(spec, settings, serve_home.home, log, child, private, choices))
        return made[-1]

    yield make
    for supervisor in made:
        supervise.end_child(supervisor.child, 3.0)
        supervisor.log.close()


def test_the_threads_are_chosen_again_between_requests_once_the_load_lasts(serve_home: ServeHome, supervised):
    asked: list[int] = []

    def busier() -> llama_server.ThreadChoice:
        asked.append(1)
        return llama_server.ThreadChoice(4, "1 of 8 cores idle over 1 s: half the cores")

    supervisor = supervised(busier)
    # The record of this serve process, as `serve` writes it, and `status` reads it.
    recorded = serve_record.ServerRecord(
        os.getpid(), "127.0.0.1", 1, "http://127.0.0.1:1/v1", "tiny", "x", "", ["tiny"],
        {"tiny": supervisor.settings.models[0].plan.settings()})
    serve_record.write_record(serve_home.home, recorded)
    watching = Front(FrontSettings(upstream=str(supervisor.spec.socket_path), api_key=None, loopback_only=True))
    # A request under way makes the cores busy itself: no count is taken then.
    watching._active.add(front.Ticket(10))
    asyncio.run(supervisor.check_threads(watching))
    assert asked == [] and len(serve_home.starts()) == 1
    watching._active.clear()
    for _ in range(supervise.THREAD_STRIKES):
        asyncio.run(supervisor.check_threads(watching))
    first, second = serve_home.starts()
    assert second["argv"][second["argv"].index("-t") + 1:][:3] == ["4", "-tb", "4"]
    assert process_ended(first["pid"]) and not watching._held
    log = (supervisor.log.path).read_text()
    assert ("the machine's load changed (1 of 8 cores idle over 1 s: half the cores); restarting llama-server"
            " with 4 threads in place of 8") in log
    assert "llama-server ready again with 4 threads" in log
    settings = serve_record.read_record(serve_home.home).settings["tiny"]
    assert (settings["threads"], settings["threads_batch"]) == (4, 4), "the record tells the threads in force"
    # The new server answers, and its answers tell the engine's speed.
    question = {"messages": [{"role": "user", "content": "one two three four five six seven eight"}]}
    assert engine_process.request(supervisor.spec.socket_path, "POST", "/v1/chat/completions", question)[0] == 200
    wait_until(lambda: supervisor.child.decode_rate() is not None, what="the decode speed")

    async def watch_until_told() -> None:
        watching_task = asyncio.create_task(supervisor.watch(watching))
        async with asyncio.timeout(5):
            while watching.decode_rate is None:
                await asyncio.sleep(0.01)
        supervisor.stopping.set()
        await watching_task

    # The front reckons its queue from that speed.
    asyncio.run(watch_until_told())
    assert watching.decode_rate == supervisor.child.decode_rate()
    supervisor.stopping.clear()
    # A count like the new one is no reason for another restart.
    for _ in range(supervise.THREAD_STRIKES):
        asyncio.run(supervisor.check_threads(watching))
    assert len(serve_home.starts()) == 2


def test_threads_set_by_the_user_are_kept_and_a_routers_are_shared(serve_home: ServeHome, capsys):
    serve_home.add_model("other", seed=1)
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--threads", "6")) == 0
    out = capsys.readouterr().out
    assert "6 threads (prompt 6; set with --threads)" in out
    [start] = serve_home.starts()
    preset = configparser.ConfigParser()
    preset.read(start["argv"][start["argv"].index("--models-preset") + 1])
    assert [preset[m]["threads"] for m in ("tiny", "other")] == ["6", "6"]
    assert main(serve_home.cli("stop")) == 0


def test_server_log_is_rotated(tmp_path: Path):
    log = supervise.RotatingLog(tmp_path / "server.log", max_bytes=1000, keep=2)
    for number in range(100):
        log.line(f"line {number:03d} " + "x" * 40)
    log.close()
    kept = sorted(p.name for p in tmp_path.iterdir())
    assert kept == ["server.log", "server.log.1", "server.log.2"]
    assert all(p.stat().st_size <= 1000 and p.stat().st_mode & 0o077 == 0 for p in tmp_path.iterdir())
    assert "line 099" in (tmp_path / "server.log").read_text()


@pytest.fixture
def full_log(tmp_path: Path) -> Path:
    """A log path on a file system that is full: a link to /dev/full, until replaced."""
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    path = tmp_path / "server.log"
    path.symlink_to("/dev/full")
    return path


def _space_returns(path: Path) -> None:
    path.unlink()
    path.touch(mode=0o600)


def test_a_log_that_cannot_be_written_drops_lines_and_says_so_once(full_log: Path):
    log = supervise.RotatingLog(full_log, max_bytes=10_000)
    for number in range(5):
        log.line(f"lost {number}")
    assert log.dropped == 5
    _space_returns(full_log)
    log.line("kept 1")
    log.line("kept 2")
    log.close()
    lines = full_log.read_text().splitlines()
    assert len(lines) == 3 and "5 lines of this log were lost" in lines[0] and "No space left" in lines[0]
    assert lines[1].endswith("kept 1") and lines[2].endswith("kept 2")


def test_the_engine_output_is_copied_on_while_the_log_is_full(full_log: Path):
    log = supervise.RotatingLog(full_log)
    # Far more than a pipe holds: a copy that stopped would block the writer.
    writer = subprocess.Popen([sys.executable, "-c", "import sys\nfor _ in range(20000): print('x' * 99)"],
                              stdout=subprocess.PIPE)
    assert writer.stdout is not None
    copier = supervise.threading.Thread(target=supervise.engine_process.copy_output, args=(writer.stdout, log.write))
    copier.start()
    try:
        assert writer.wait(timeout=20) == 0
    finally:
        writer.kill()
        copier.join(20)
    assert not copier.is_alive() and log.dropped == 20000


def test_serve_answers_while_its_log_is_full_and_tells_of_it_after(serve_home: ServeHome):
    logs = serve_home.home / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    (logs / supervise.LOG_NAME).symlink_to("/dev/full")
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    try:
        url = serve_home.record()["url"]
        for number in range(20):
            assert ask(url, "tiny", f"question {number}") == f"answer 1 to: question {number}"
        _space_returns(logs / supervise.LOG_NAME)
        ask(url, "tiny", "once more")
        wait_until(lambda: "lines of this log were lost" in (logs / supervise.LOG_NAME).read_text(),
                   what="the line about the lost lines")
    finally:
        assert main(serve_home.cli("stop")) == 0


def test_a_failed_watch_ends_the_serve_process_with_a_line(tmp_path: Path):
    class Broken:
        spec = types.SimpleNamespace(socket_path=tmp_path / "llama.sock", api_key=None)
        settings = supervise.ServeSettings(models=[])
        log = supervise.RotatingLog(tmp_path / "server.log")
        exit_status = 0

        def __init__(self) -> None:
            self.stopping = asyncio.Event()

        async def watch(self, front: object) -> None:
            raise RuntimeError("the watch broke")

    sock = supervise.bind_socket("127.0.0.1", 0)
    sock.listen()
    sock.setblocking(False)
    broken = Broken()
    asyncio.run(asyncio.wait_for(supervise.run_front(broken, sock, None, "127.0.0.1", None), 10))
    broken.log.close()
    assert broken.exit_status == supervise.EXIT_FAILED
    assert "the watch over llama-server failed, so the server ends: RuntimeError('the watch broke')" in (
        tmp_path / "server.log").read_text()


# --- the backend component -------------------------------------------------------------


class RecordingRunner:
    def __init__(self) -> None:
        self.calls: list[list[str]] = []

    def __call__(self, argv, *, env, timeout, log_file, **kwargs):
        self.calls.append([str(a) for a in argv])
        assert Path(log_file).parent.name == "logs" and timeout > 0 and "PATH" in env
        return ProgramResult(0, "Successfully uninstalled ...\n")


def _old_release_venv(home: Path, names: list[str]) -> None:
    site = engine.venv_dir(home) / "lib" / "python3.12" / "site-packages"
    for name in names:
        (site / f"{name}-1.0.dist-info").mkdir(parents=True)
    python = engine.engine_python(home)
    python.parent.mkdir(parents=True, exist_ok=True)
    python.write_text("#!/bin/sh\n")


@pytest.mark.parametrize(
    ("installed", "removed"),
    [
        ([], None),
        (["llama_cpp_python", "numpy"], None),
        (["uvicorn", "fastapi", "pydantic_settings", "sse_starlette", "starlette_context", "PyYAML", "numpy"],
         list(server.OLD_SERVER_PACKAGES)),
        (["uvicorn", "sse_starlette"], ["uvicorn", "sse-starlette"]),
    ],
    ids=["no-environment-packages", "engine-only", "earlier-release", "partly-removed"],
)
def test_backend_install_checks_the_server_and_removes_the_old_one(serve_home: ServeHome, installed, removed):
    _old_release_venv(serve_home.home, installed)
    runner = RecordingRunner()
    facts = server.install(serve_home.home, run_program=runner)
    assert facts == {"server": "llama-server", "binary": str(serve_home.binary)}
    python = str(engine.engine_python(serve_home.home))
    assert runner.calls == ([] if removed is None else [[python, "-m", "pip", "uninstall", "-y", *removed]])


def test_backend_install_installs_the_engine_first(serve_home: ServeHome, monkeypatch):
    serve_home.binary.unlink()
    installed: list[Path] = []

    def engine_install(home: Path) -> dict:
        installed.append(home)
        serve_home.fake_server()
        return {}

    monkeypatch.setattr(engine, "install", engine_install)
    server.install(serve_home.home, run_program=RecordingRunner())
    assert installed == [serve_home.home]


def test_backend_install_fails_when_the_engine_brings_no_server(serve_home: ServeHome, monkeypatch):
    serve_home.binary.unlink()
    monkeypatch.setattr(engine, "install", lambda home: {})
    with pytest.raises(ToolchainError, match="llama-server is missing from .* after installing the engine"):
        server.install(serve_home.home, run_program=RecordingRunner())


# --- small parts -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "argv",
    [
        ["serve", "--port", "65536"],
        ["serve", "--port", "-1"],
        ["serve", "--port", "http"],
        ["serve", "--threads", "0"],
        ["serve", "--ctx", "0"],
        ["serve", "--parallel", "0"],
        ["serve", "--gpu-layers", "-1"],
        ["chat", "--max-tokens", "0"],
        ["chat", "--max-tokens", "many"],
    ],
    ids=["port-too-high", "port-negative", "port-not-a-number", "no-threads", "no-context", "no-slots",
         "negative-layers", "no-tokens", "tokens-not-a-number"],
)
def test_bad_numbers_are_usage_errors(argv, capsys):
    with pytest.raises(SystemExit) as exited:
        main(argv)
    assert exited.value.code == 2
    assert "expected" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("host", "key", "allowed"),
    [
        ("127.0.0.1", None, True),
        ("127.3.4.5", None, True),
        ("localhost", None, True),
        ("::1", None, True),
        ("0.0.0.0", None, False),
        ("::", None, False),
        ("10.0.0.2", None, False),
        ("my-host.example", None, False),
        ("0.0.0.0", "key", True),
    ],
)
def test_check_host(host, key, allowed):
    if allowed:
        server.check_host(host, key)
    else:
        with pytest.raises(server.ServeError, match="without an API key"):
            server.check_host(host, key)


@pytest.mark.parametrize(
    ("host", "url"),
    [
        ("127.0.0.1", "http://127.0.0.1:8000/v1"),
        ("0.0.0.0", "http://127.0.0.1:8000/v1"),
        ("::", "http://[::1]:8000/v1"),
        ("::1", "http://[::1]:8000/v1"),
        ("box.lan", "http://box.lan:8000/v1"),
    ],
)
def test_base_url(host, url):
    assert server.base_url(host, 8000) == url


@pytest.mark.parametrize(
    ("value", "url"),
    [
        (None, "http://127.0.0.1:11434"),
        ("0.0.0.0", "http://127.0.0.1:11434"),
        ("0.0.0.0:9999", "http://127.0.0.1:9999"),
        ("https://ollama.lan:443", "https://ollama.lan:443"),
        ("http://10.1.1.1:11434/", "http://10.1.1.1:11434"),
    ],
)
def test_ollama_url(value, url):
    assert runtime.ollama_url({} if value is None else {"OLLAMA_HOST": value}) == url


def test_a_damaged_record_is_no_server(serve_home: ServeHome):
    durable.write_text(serve_home.home / serve_record.STATE_NAME, "{not json")
    assert server.running_server(serve_home.home) is None
