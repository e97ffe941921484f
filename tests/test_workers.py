"""Worker machines: the address rules, the protocol's hello, `serve --rpc` against the fake
llama-server and stand-in workers (tests/standin_worker.py) that die, abort or freeze,
the supervision that restarts the server on the workers left, `hardware --rpc`, and the
`worker` command."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest
from serving import ServeHome, closed_port, process_ended, serve_home  # noqa: F401

from vorn_builder.__main__ import main
from vorn_builder.toolchain.engine import installed as engine
from vorn_builder.toolchain.serving import command as server
from vorn_builder.toolchain.serving import worker

STANDIN = Path(__file__).with_name("standin_worker.py")


@dataclass
class Standin:
    process: subprocess.Popen[bytes]
    port_file: Path

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port_file.read_text()}"

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(5)

    def freeze(self) -> None:
        self.process.send_signal(signal.SIGSTOP)

    def abort(self) -> None:
        """Every connection it holds ends without an answer, at the next command."""
        Path(f"{self.port_file}.abort").touch()


@pytest.fixture
def standins(tmp_path: Path) -> Iterator[list[Standin]]:
    """Three stand-in workers on loopback; all of them stopped at the end."""
    started = []
    for number in range(3):
        port_file = tmp_path / f"worker-{number}.port"
        process = subprocess.Popen([sys.executable, str(STANDIN), str(port_file)])
        started.append(Standin(process, port_file))
    try:
        for standin in started:
            deadline = time.monotonic() + 10
            while not standin.port_file.exists():
                assert time.monotonic() < deadline, "a stand-in worker did not start"
                time.sleep(0.02)
        yield started
    finally:
        for standin in started:
            standin.process.send_signal(signal.SIGCONT)
            standin.process.kill()
            standin.process.wait()


# --- the rules ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "parsed"),
    [
        ("10.0.0.2:50052", [("10.0.0.2", 50052)]),
        ("box.lan:1, 10.0.0.3:2,box.lan:1", [("box.lan", 1), ("10.0.0.3", 2)]),
        ("box.lan", "HOST:PORT"),
        (":50052", "HOST:PORT"),
        ("box:0", "from 1 to 65535"),
        ("box:65536", "from 1 to 65535"),
        ("box:http", "from 1 to 65535"),
        ("[::1]:50052", "no IPv6 address"),
        ("fe80::1:50052", "no IPv6 address"),
    ],
    ids=["one", "several-repeated", "no-port", "no-host", "port-zero", "port-too-high", "port-not-a-number",
         "ipv6-bracketed", "ipv6-bare"],
)
def test_worker_addresses(text, parsed):
    if isinstance(parsed, str):
        with pytest.raises(worker.WorkerError, match=parsed):
            worker.parse_workers(text)
    else:
        assert [(a.host, a.port) for a in worker.parse_workers(text)] == parsed


@pytest.mark.parametrize(
    ("host", "trusted", "bound"),
    [
        ("127.0.0.1", False, "127.0.0.1"),
        ("127.0.0.2", False, "127.0.0.2"),
        ("localhost", False, "127.0.0.1"),
        ("0.0.0.0", False, "refusing to listen on 0.0.0.0"),
        ("192.168.1.7", False, "refusing to listen on 192.168.1.7"),
        ("192.168.1.7", True, "192.168.1.7"),
        ("0.0.0.0", True, "0.0.0.0"),
        ("box.lan", True, "an IPv4 address"),
        ("::1", False, "an IPv4 address"),
    ],
    ids=["loopback", "other-loopback", "localhost", "any-address", "lan-address", "lan-trusted", "any-trusted",
         "a-name", "ipv6"],
)
def test_where_a_worker_may_listen(host, trusted, bound):
    if "." in bound and " " not in bound:
        assert worker.check_bind_host(host, trusted) == bound
    else:
        with pytest.raises(worker.WorkerError, match=bound):
            worker.check_bind_host(host, trusted)


# --- the hello and the watching ---------------------------------------------------------


def test_hello_reports_memory_and_names_each_silence(standins, closed_port):
    live = worker.parse_address(standins[0].address)
    # A worker that serves another client accepts the connection and never answers.
    held = worker.parse_address(standins[1].address)
    holder = socket.create_connection((held.host, held.port))
    holder.sendall(bytes([worker.CMD_HELLO]) + (24).to_bytes(8, "little") + bytes(24))
    holder.recv(36)
    standins[2].freeze()
    frozen = worker.parse_address(standins[2].address)
    gone = worker.WorkerAddress("127.0.0.1", closed_port)
    try:
        started = time.monotonic()
        answering, lost = worker.probe_workers([live, held, frozen, gone], timeout=0.5)
        assert time.monotonic() - started < 3  # asked together, not one after the other
    finally:
        holder.close()
    assert [(i.address, i.version, i.devices) for i in answering] == [(live, "10.0.2", ((4 * 1024**3, 8 * 1024**3),))]
    reasons = dict(lost)
    assert set(reasons) == {held, frozen, gone}
    assert "no answer within 0.5 s" in reasons[held] and "no answer within 0.5 s" in reasons[frozen]
    assert "connection refused" in reasons[gone]


def _lying_worker(behaviour: str) -> tuple[socket.socket, threading.Thread]:
    """A worker on a free loopback port that answers the hello, then lies as told."""
    listener = socket.create_server(("127.0.0.1", 0))

    def answer(conn: socket.socket, data: bytes) -> None:
        framed = len(data).to_bytes(8, "little") + data
        if behaviour == "drips":
            for byte in framed:
                time.sleep(0.05)
                conn.sendall(bytes([byte]))
        else:
            conn.sendall(framed)

    def serve() -> None:
        with contextlib.suppress(OSError):
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                while True:
                    head = conn.recv(9, socket.MSG_WAITALL)
                    if len(head) < 9:
                        return
                    command, size = head[0], int.from_bytes(head[1:], "little")
                    conn.recv(size, socket.MSG_WAITALL) if size else b""
                    if command == worker.CMD_HELLO:
                        answer(conn, bytes([10, 0, 2, 0]) + bytes(24))
                    elif command == worker.CMD_DEVICE_COUNT:
                        answer(conn, (2**32 - 1 if behaviour == "many-devices" else 1).to_bytes(4, "little"))
                    elif command == worker.CMD_GET_DEVICE_MEMORY:
                        free, total = (2**63, 2**40) if behaviour == "more-free-than-total" else (2**30, 2**31)
                        answer(conn, free.to_bytes(8, "little") + total.to_bytes(8, "little"))

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener, thread


@pytest.mark.parametrize(
    ("behaviour", "said"),
    [
        pytest.param("many-devices", "reports 4294967295 devices", id="many-devices"),
        pytest.param("more-free-than-total", "bytes free of 1099511627776 on device 0", id="impossible-memory"),
        pytest.param("drips", "no answer within 1 s", id="drips-its-bytes"),
    ],
)
def test_a_lying_worker_is_named_and_left_out_within_the_deadline(behaviour, said):
    listener, thread = _lying_worker(behaviour)
    address = worker.WorkerAddress("127.0.0.1", listener.getsockname()[1])
    try:
        started = time.monotonic()
        answering, lost = worker.probe_workers([address], timeout=1.0)
        assert time.monotonic() - started < 2.5
    finally:
        listener.close()
        thread.join(5)
    assert answering == [] and len(lost) == 1
    assert lost[0][0] == address and said in lost[0][1]


def test_a_dead_worker_shows_in_its_client_connection(standins):
    address = worker.parse_address(standins[0].address)
    other = worker.parse_address(standins[1].address)
    watched = worker.resolve_for_watching([address, other])
    connections = [socket.create_connection((a.host, a.port)) for a in (address, other)]
    try:
        assert worker.closed_workers(os.getpid(), watched) == []
        standins[1].freeze()  # frozen is not dead: its end stays open
        standins[0].kill()
        deadline = time.monotonic() + 5
        while not worker.closed_workers(os.getpid(), watched):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert worker.closed_workers(os.getpid(), watched) == [address]
    finally:
        for connection in connections:
            connection.close()


# --- serve --rpc ---------------------------------------------------------------------------


def ask(url: str, question: str, timeout: float = 10) -> str:
    body = json.dumps({"model": "tiny", "messages": [{"role": "user", "content": question}]}).encode()
    request = urllib.request.Request(f"{url}/chat/completions", body, {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as response:
        return json.loads(response.read())["choices"][0]["message"]["content"]


def rpc_of(start: dict) -> list[str]:
    argv = start["argv"]
    return argv[argv.index("--rpc") + 1].split(",") if "--rpc" in argv else []


def test_serve_spreads_the_model_over_the_workers_that_answer(serve_home: ServeHome, standins, closed_port, capsys):
    given = [standins[0].address, f"127.0.0.1:{closed_port}", standins[1].address]
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--flash-attn", "off", "--rpc", ",".join(given))) == 0
    captured = capsys.readouterr()
    record = serve_home.record()
    in_use = [standins[0].address, standins[1].address]
    assert record["workers"] == in_use
    [start] = serve_home.starts()
    argv = start["argv"]
    assert rpc_of(start) == in_use
    assert argv[argv.index("-fa") + 1] == "off" and argv[argv.index("-ngl") + 1] == "auto"
    assert f"worker 127.0.0.1:{closed_port} is left out: nothing listens there" in captured.err
    assert f"worker {standins[0].address}: 4.0 GB free of 8.0 GB" in captured.out
    assert (f"Layers: 3 of 3 layers offloaded; weights: 0.03 MiB on this machine's memory,"
            f" 0.05 MiB on {standins[0].address}, 0.05 MiB on {standins[1].address}") in captured.out
    # The plan counts the workers' memory beside the machine's.
    assert record["settings"]["tiny"]["flash_attn"] == "off"
    assert ask(record["url"], "hi") == "answer 1 to: hi"


@pytest.fixture
def threaded_worker(tmp_path: Path) -> Iterator[str]:
    """A stand-in worker on loopback started as the worker command starts the engine's,
    with 2 threads; its address."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    process = subprocess.Popen([sys.executable, str(STANDIN), "-H", "127.0.0.1", "-p", str(port), "-t", "2"])
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                worker.hello(worker.WorkerAddress("127.0.0.1", port), timeout=1.0)
                break
            except worker.NoAnswer:
                assert time.monotonic() < deadline, "the stand-in worker did not start"
                time.sleep(0.05)
        yield f"127.0.0.1:{port}"
    finally:
        process.kill()
        process.wait()


def test_a_workers_threads_are_read_when_it_runs_here(threaded_worker: str, closed_port: int):
    assert worker.local_worker_threads(worker.parse_address(threaded_worker)) == 2
    # Nothing listens there; an address of another machine (TEST-NET) is never looked for.
    assert worker.local_worker_threads(worker.WorkerAddress("127.0.0.1", closed_port)) is None
    assert worker.local_worker_threads(worker.WorkerAddress("192.0.2.7", 50052)) is None


@pytest.mark.parametrize(
    ("argv", "threads"),
    [(["ggml-rpc-server", "-H", "h", "-t", "6"], 6), (["ggml-rpc-server", "--threads", "3"], 3),
     (["ggml-rpc-server", "-p", "1"], 15)],
    ids=["short", "long", "engine-default"],
)
def test_threads_of_a_worker_command_line(argv, threads):
    assert worker.threads_of_argv(argv, default=15) == threads


def test_serve_counts_a_local_workers_threads_out_of_its_own(serve_home: ServeHome, threaded_worker: str, capsys):
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--rpc", threaded_worker)) == 0
    out = capsys.readouterr().out
    usable = len(os.sched_getaffinity(0))
    taken = serve_home.record()["settings"]["tiny"]["threads"]
    assert taken == max(1, min(taken, usable - 2))
    assert f"the worker {threaded_worker} (2) runs on this machine: this server takes {taken} of its {usable} cores" in out
    argv = serve_home.starts()[0]["argv"]
    assert argv[argv.index("-t") + 1] == str(taken)
    main(serve_home.cli("stop"))


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["--rpc", "box"], "a worker is given as HOST:PORT, got 'box'"),
        (["--rpc", "127.0.0.1:1"], None),
    ],
    ids=["bad-address", "every-installed-model"],
)
def test_serve_rpc_refusals(serve_home: ServeHome, capsys, extra, message):
    serve_home.add_model("other", seed=1)
    message = message or "--rpc serves one model: name it with --model"
    assert main(serve_home.cli("serve", "--port", "0", *extra)) == 1
    err = capsys.readouterr().err
    assert len([line for line in err.splitlines() if line.strip()]) == 1 and message in err
    assert serve_home.starts() == []


@pytest.fixture
def quick_watch(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(server, "WORKER_PROBE_INTERVAL", 0.2)
    monkeypatch.setattr(server, "WORKER_PROBE_TIMEOUT", 1.0)
    monkeypatch.setattr(server, "WORKER_HELLO_TIMEOUT", 0.5)


def stream_until_cut(url: str, started: threading.Event, outcome: list[str]) -> None:
    """A streamed answer: ``started`` once its first word came; ``outcome`` says how it ended."""
    body = json.dumps({"model": "tiny", "stream": True,
                       "messages": [{"role": "user", "content": "tell " + "me more " * 30}]}).encode()
    request = urllib.request.Request(f"{url}/chat/completions", body, {"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            for line in response:
                if b'"content"' in line:
                    started.set()
                if b"[DONE]" in line:
                    outcome.append("finished")
                    return
        outcome.append("cut short")
    except urllib.error.HTTPError as exc:
        outcome.append(f"status {exc.code}")
    except OSError as exc:
        outcome.append(f"broken: {exc}")
    finally:
        started.set()


@pytest.mark.parametrize(
    ("fault", "mid_answer", "dying", "reason"),
    [
        ("kill", False, 0, "worker {lost} was lost (it closed its connection)"),
        ("kill", True, 0, "was lost (it closed its connection)|because a worker stopped answering"),
        ("abort", True, 0, "because a worker stopped answering (Remote RPC server crashed)"),
        # The probes fail while the crashed server is still ending: its crash is still what is told.
        ("abort", True, 0.5, "because a worker stopped answering (Remote RPC server crashed)"),
        ("freeze", True, 0, "work made no progress for 1 s (a frozen worker, or the engine itself)"),
    ],
    ids=["killed-while-idle", "killed-mid-answer", "connection-dropped-mid-answer",
         "connection-dropped-and-slow-to-end", "frozen-mid-answer"],
)
def test_a_lost_worker_costs_a_restart_on_the_others(serve_home: ServeHome, standins, quick_watch,
                                                     fault, mid_answer, dying, reason):
    serve_home.fake_server(token_delay=0.1, dying_seconds=dying)
    first, second = standins[0], standins[1]
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--rpc", f"{first.address},{second.address}")) == 0
    record = serve_home.record()
    log = Path(record["log_file"])
    outcome: list[str] = []
    streaming = None
    if mid_answer:
        started = threading.Event()
        streaming = threading.Thread(target=stream_until_cut, args=(record["url"], started, outcome), daemon=True)
        streaming.start()
        assert started.wait(10)
    getattr(second, fault)()
    wait_for = time.monotonic() + 20
    while "llama-server ready again" not in log.read_text():
        assert time.monotonic() < wait_for, log.read_text()[-2000:]
        time.sleep(0.05)
    text = log.read_text()
    assert any(r.format(lost=second.address) in text for r in reason.split("|")), text[-2000:]
    assert f"worker {second.address} left out" in text
    assert f"llama-server ready again (pid {serve_home.starts()[1]['pid']}) with workers {first.address}" in text
    if streaming is not None:
        streaming.join(15)
        assert outcome and outcome[0] != "finished"
    assert ask(record["url"], "still there?") == "answer 1 to: still there?"
    before, after = serve_home.starts()
    assert (rpc_of(before), rpc_of(after)) == ([first.address, second.address], [first.address])
    assert process_ended(before["pid"])


def test_with_every_worker_lost_this_machine_serves_alone(serve_home: ServeHome, standins, quick_watch):
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--rpc", standins[0].address)) == 0
    record = serve_home.record()
    standins[0].kill()
    log = Path(record["log_file"])
    deadline = time.monotonic() + 20
    while "llama-server ready again" not in log.read_text():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert "on this machine alone" in log.read_text()
    assert ask(record["url"], "alone?") == "answer 1 to: alone?"
    assert rpc_of(serve_home.starts()[-1]) == []


# --- hardware --rpc -----------------------------------------------------------------------


def test_hardware_counts_the_workers_memory(tmp_path: Path, capsys, monkeypatch):
    port_file = tmp_path / "big.port"
    process = subprocess.Popen([sys.executable, str(STANDIN), str(port_file), str(40 * 1024**3)])
    try:
        while not port_file.exists():
            time.sleep(0.02)
        address = f"127.0.0.1:{port_file.read_text()}"
        monkeypatch.setenv("VORN_VRAM_GB", "0")
        verdicts = {}
        for extra in ([], ["--rpc", address]):
            assert main(["hardware", "--json", "--ram", "6", *extra]) == 0
            report = json.loads(capsys.readouterr().out)
            verdicts[bool(extra)] = [row["verdict"] for row in report["table"]]
        assert report["workers"] == [{"address": address, "version": "10.0.2", "free_gb": 40.0, "total_gb": 80.0}]
        assert main(["hardware", "--ram", "6", "--rpc", address]) == 0
        text = capsys.readouterr().out
    finally:
        process.kill()
        process.wait()
    assert "does not fit" in verdicts[False] and "fits across the workers" not in verdicts[False]
    assert [v for v in verdicts[True] if v == "does not fit"] == []
    changed = [(a, b) for a, b in zip(verdicts[False], verdicts[True]) if a != b]
    assert changed and all(after == "fits across the workers" for _, after in changed)
    assert f"Worker {address}: 40 GB free of 80 GB" in text and "The workers add 40 GB free" in text


# --- the worker command ----------------------------------------------------------------------


@pytest.fixture
def worker_home(tmp_path: Path) -> Path:
    """A home whose engine's worker is the stand-in."""
    home = tmp_path / "home"
    binary = engine.rpc_binary(home)
    binary.parent.mkdir(parents=True)
    binary.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{STANDIN}" "$@"\n')
    binary.chmod(0o755)
    return home


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "ctrl-c"])
def test_worker_command_serves_until_stopped(worker_home: Path, signum, sigint_raises):
    command = subprocess.Popen(
        [sys.executable, "-P", "-m", "vorn_builder", "worker", "--port", "0", "--threads", "2", "--home", str(worker_home)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "NO_COLOR": "1"}, text=True,
    )
    try:
        assert command.stdout is not None
        line = command.stdout.readline()
        assert line.startswith("==> Worker ready on 127.0.0.1:"), line + command.stderr.read()
        port = int(line.split("127.0.0.1:")[1].split()[0])
        assert command.stdout.readline().strip() == "threads: set with --threads"
        assert f"vorn-builder serve --model NAME --rpc 127.0.0.1:{port}" in command.stdout.readline()
        info = worker.hello(worker.WorkerAddress("127.0.0.1", port))
        assert info.version == "10.0.2"
        [child] = [int(p) for p in Path(f"/proc/{command.pid}/task/{command.pid}/children").read_text().split()]
        args = Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")
        assert args[-7:-1] == [b"-H", b"127.0.0.1", b"-p", str(port).encode(), b"-t", b"2"]
        command.send_signal(signum)
        out, err = command.communicate(timeout=20)
    finally:
        if command.poll() is None:
            command.kill()
            command.wait()
    assert command.returncode == 0, err
    assert "Worker stopped." in out
    assert process_ended(child)
    assert (worker_home / "logs" / f"worker-{port}.log").exists()


@pytest.mark.parametrize(
    ("extra", "status", "said"),
    [
        (["--host", "0.0.0.0"], 1, "refusing to listen on 0.0.0.0"),
        (["--host", "0.0.0.0", "--trusted-network"], 0, "anyone who can reach 0.0.0.0:"),
    ],
    ids=["refused", "trusted-network-warned"],
)
def test_worker_command_beyond_loopback(worker_home: Path, extra, status, said):
    command = subprocess.Popen(
        [sys.executable, "-P", "-m", "vorn_builder", "worker", "--port", "0", *extra, "--home", str(worker_home)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "NO_COLOR": "1"}, text=True,
    )
    try:
        if status == 0:
            assert command.stdout is not None
            assert "Worker ready on 0.0.0.0:" in command.stdout.readline()
            command.send_signal(signal.SIGTERM)
        out, err = command.communicate(timeout=20)
    finally:
        if command.poll() is None:
            command.kill()
            command.wait()
    assert command.returncode == status
    assert said in err


def test_worker_command_without_the_engine(tmp_path: Path, capsys):
    assert main(["worker", "--port", "0", "--home", str(tmp_path / "empty")]) == 1
    assert "the engine's ggml-rpc-server is not installed" in capsys.readouterr().err


def test_record_keeps_the_workers():
    data = {"pid": 1, "host": "127.0.0.1", "port": 8000, "url": "u", "model": "m", "log_file": "l",
            "workers": ["10.0.0.2:50052"]}
    assert server.ServerRecord.from_json(data).workers == ["10.0.0.2:50052"]
    assert server.ServerRecord.from_json({k: v for k, v in data.items() if k != "workers"}).workers == []


REAL_LINES = [
    b"0.00.034.711 I load_tensors: offloaded 3/3 layers to GPU\n",
    b"0.00.034.719 I load_tensors:   CPU_Mapped model buffer size =     0.03 MiB\n",
    b"0.00.034.721 I load_tensors: RPC0[127.0.0.1:51801] model buffer size =     0.07 MiB\n",
    b"0.00.034.722 I load_tensors: RPC0[127.0.0.1:51802] model buffer size =     0.03 MiB\n",
    b"0.00.038.025 I llama_kv_cache: RPC0[127.0.0.1:51801] KV buffer size =     0.03 MiB\n",
]


@pytest.mark.parametrize(
    ("lines", "text"),
    [
        (REAL_LINES, "3 of 3 layers offloaded; weights: 0.03 MiB on this machine's memory,"
                     " 0.07 MiB on 127.0.0.1:51801, 0.03 MiB on 127.0.0.1:51802"),
        ([b"I load_tensors: offloaded 10/33 layers to GPU\n", b"I load_tensors: CUDA0 model buffer size = 512.00 MiB\n"],
         "10 of 33 layers offloaded; weights: 512 MiB on this machine's CUDA0"),
        ([b"I srv  server_run_i: model loaded\n"], None),
    ],
    ids=["two-workers", "local-gpu", "nothing-said"],
)
def test_where_the_layers_went(lines, text):
    from vorn_builder.toolchain.serving import llama_server

    kept = [line for line in lines if llama_server.is_placement_line(line)]
    assert llama_server.placement_text(kept) == text


def test_workers_take_the_layers(tmp_path: Path):
    from vorn_builder.toolchain.serving import llama_server

    facts = None
    alone = llama_server.plan_server(facts, 10**6, llama_server.Resources(8 * 1024**3, 4, 4))
    spread = llama_server.plan_server(facts, 10**6, llama_server.Resources(8 * 1024**3, 4, 4, workers=2))
    assert (alone.gpu_layers, spread.gpu_layers) == ("0", "auto")
    model = llama_server.ServedModel("tiny", tmp_path / "t.gguf", spread)
    argv = llama_server.server_argv(tmp_path / "llama-server", tmp_path / "s.sock", model, ["a:1", "b:2"])
    assert argv[-4:] == ["--rpc", "a:1,b:2", "-lv", "4"]
    assert "--rpc" not in llama_server.server_argv(tmp_path / "llama-server", tmp_path / "s.sock", model)
