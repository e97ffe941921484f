"""The real server with the real engine of VORN_REAL_HOME and the tiny model: a streamed
chat completion through the openai client, `chat --prompt`, the API key, `stop`, what the
front keeps from the engine (its own paths and headers, unbounded probabilities), and the
private key of the engine's servers."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

REAL_HOME = os.environ.get("VORN_REAL_HOME")
pytestmark = pytest.mark.skipif(not REAL_HOME, reason="VORN_REAL_HOME is not set (the real-engine stage sets it)")

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from engine_probe import busy_slots  # noqa: E402
from tiny_gguf import make_tiny_llama  # noqa: E402
from command_line import run_cli  # noqa: E402


cli = run_cli


def status_of(url: str, headers: dict[str, str] | None = None, method: str = "GET", body: object = None) -> int:
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as exc:
        return exc.code


@pytest.fixture(scope="module")
def real_home() -> Path:
    from vorn_builder import installer

    home = Path(REAL_HOME or "")
    # The stage installs the engine; the server packages come with the backend.
    installer.install_component("backend", home)
    return home


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return make_tiny_llama(tmp_path_factory.mktemp("model") / "tiny.gguf")


@pytest.fixture
def served(real_home: Path, tiny_model: Path, request: pytest.FixtureRequest):
    extra = getattr(request, "param", [])
    done = cli(real_home, "serve", "--detach", "--port", "0", "--model", str(tiny_model), *extra)
    assert done.returncode == 0, done.stderr
    record = json.loads((real_home / "serve.json").read_text())
    assert record["url"] in done.stdout
    yield record
    stopped = cli(real_home, "stop")
    assert stopped.returncode == 0, stopped.stderr
    assert f"Stopped the server at {record['url']}" in stopped.stdout
    with pytest.raises(OSError):
        urllib.request.urlopen(f"{record['url']}/models", timeout=5)


def test_streamed_chat_completion_through_the_openai_client(served):
    import openai

    client = openai.OpenAI(base_url=served["url"], api_key="unused")
    assert [m.id for m in client.models.list().data] == ["tiny"]
    stream = client.chat.completions.create(
        model="tiny", messages=[{"role": "user", "content": "Say something."}], max_tokens=12, stream=True
    )
    chunks = list(stream)
    assert len(chunks) >= 3  # the role, the generated pieces, the finish
    assert chunks[-1].choices[0].finish_reason in ("length", "stop")
    assert all(chunk.object == "chat.completion.chunk" for chunk in chunks)


def test_chat_prompt_prints_the_answer_alone(real_home: Path, served):
    done = cli(real_home, "chat", "--prompt", "Hello?", "--max-tokens", "8")
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("\n") and "==>" not in done.stdout
    assert "error" not in done.stderr


def test_chat_prompt_starts_and_stops_a_session_server(real_home: Path, tiny_model: Path):
    done = cli(real_home, "chat", "--prompt", "Hello?", "--max-tokens", "8", "--model", str(tiny_model))
    assert done.returncode == 0, done.stderr
    assert "Starting a server for this session" in done.stderr
    assert not (real_home / "serve.json").exists()


@pytest.mark.parametrize("served", [["--api-key", "real-key-123"]], indirect=True)
def test_api_key_and_loopback_guard(served):
    import openai

    url = f"{served['url']}/models"
    assert status_of(url) == 401
    assert status_of(url, {"Authorization": "Bearer real-key-123"}) == 200
    # A page on another origin gets no cross-origin permission, and a rebound
    # DNS name is refused on a loopback server.
    preflight = urllib.request.Request(
        f"{served['url']}/chat/completions",
        method="OPTIONS",
        headers={"Origin": "http://elsewhere.example", "Access-Control-Request-Method": "POST"},
    )
    try:
        with urllib.request.urlopen(preflight, timeout=10) as response:
            allowed = response.headers.get("Access-Control-Allow-Origin")
    except urllib.error.HTTPError as exc:
        allowed = exc.headers.get("Access-Control-Allow-Origin")
    assert allowed is None
    assert status_of(url, {"Authorization": "Bearer real-key-123", "Host": "rebound.example"}) == 421
    client = openai.OpenAI(base_url=served["url"], api_key="real-key-123")
    reply = client.chat.completions.create(
        model="tiny", messages=[{"role": "user", "content": "hi"}], max_tokens=4
    )
    assert reply.choices[0].finish_reason in ("length", "stop")
    with pytest.raises(openai.AuthenticationError):
        openai.OpenAI(base_url=served["url"], api_key="wrong").models.list()


def test_four_concurrent_streams_all_end_with_tokens(served):
    import concurrent.futures

    import openai

    client = openai.OpenAI(base_url=served["url"], api_key="unused")

    def ask(index: int) -> tuple[int, str | None]:
        stream = client.chat.completions.create(
            model="tiny", messages=[{"role": "user", "content": f"Story number {index}."}], max_tokens=24,
            stream=True, temperature=0, extra_body={"ignore_eos": True},
        )
        pieces, finish = 0, None
        for chunk in stream:
            if chunk.choices and chunk.choices[0].delta.content:
                pieces += 1
            if chunk.choices and chunk.choices[0].finish_reason:
                finish = chunk.choices[0].finish_reason
        return pieces, finish

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(ask, range(4)))
    # Every user gets a whole answer: none is closed empty when another arrives.
    assert all(pieces > 0 and finish == "length" for pieces, finish in results), results


def _stream_and_hang_up(url: str, body: dict[str, object], headers: bytes) -> None:
    """Starts a streamed chat completion, takes its first event, and hangs up."""
    host, port = url.removeprefix("http://").split("/")[0].rsplit(":", 1)
    data = json.dumps(body).encode()
    with socket.create_connection((host, int(port)), timeout=120) as sock:
        sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                     b"%sContent-Length: %d\r\n\r\n%s" % (host.encode(), headers, len(data), data))
        received = b""
        while b"data:" not in received:
            chunk = sock.recv(65536)
            assert chunk, received
            received += chunk


@pytest.mark.parametrize("served", [["--parallel", "1"]], indirect=True)
def test_the_engines_own_paths_stay_behind_and_a_hang_up_ends_the_work(served):
    import openai

    url = served["url"].removesuffix("/v1")
    for method, path in (("GET", "/v1/stream?conv_id=c1"), ("DELETE", "/v1/stream?conv_id=c1"),
                         ("POST", "/v1/streams/lookup"), ("GET", "/slots"), ("GET", "/props"),
                         ("POST", "/models/load"), ("POST", "/models/unload")):
        assert status_of(f"{url}{path}", method=method, body={} if method == "POST" else None) == 404, path
    # Tied to a conversation, the engine would go on generating after the hang-up.
    body = {"model": "tiny", "messages": [{"role": "user", "content": "Tell a long story."}], "stream": True,
            "max_tokens": 200, "ignore_eos": True}
    for _ in range(3):
        _stream_and_hang_up(url, body, b"X-Conversation-Id: conversation-1\r\n")
    deadline = time.monotonic() + 20
    while busy_slots(served["pid"]):
        assert time.monotonic() < deadline, "the engine kept working for a client that hung up"
        time.sleep(0.05)
    client = openai.OpenAI(base_url=served["url"], api_key="unused", timeout=120)
    reply = client.chat.completions.create(model="tiny", messages=[{"role": "user", "content": "hi"}], max_tokens=3)
    assert reply.choices[0].finish_reason in ("length", "stop")


def test_probabilities_are_bounded_as_the_api_bounds_them(served):
    import openai

    url = served["url"]
    assert status_of(f"{url}/completions", method="POST", body={"prompt": "hi", "n_predict": 40, "n_probs": 49152}) == 400
    assert status_of(f"{url}/chat/completions", method="POST",
                     body={"messages": [{"role": "user", "content": "hi"}], "logprobs": True, "top_logprobs": 21}) == 400
    # At the bound the engine answers them all.
    client = openai.OpenAI(base_url=url, api_key="unused", timeout=120)
    # The random model writes byte tokens, and the engine leaves out the probabilities of
    # an answer that ends inside a character: asked a few times, most answers carry them.
    counted = []
    for _ in range(8):
        reply = client.chat.completions.create(model="tiny", messages=[{"role": "user", "content": "hi"}],
                                               max_tokens=2, logprobs=True, top_logprobs=20)
        if reply.choices[0].logprobs is not None:
            counted += [len(token.top_logprobs) for token in reply.choices[0].logprobs.content]
    assert counted and set(counted) == {20}


def _model_servers(router_pid: int) -> list[tuple[int, int]]:
    """(pid, port) of each model server a router started."""
    found = []
    for task in Path(f"/proc/{router_pid}/task").iterdir():
        for pid in (task / "children").read_text().split():
            args = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            if b"--port" in args:
                found.append((int(pid), int(args[args.index(b"--port") + 1])))
    return found


@pytest.fixture
def two_models(real_home: Path, tmp_path: Path):
    """Two more models imported into the real home; its model record is put back after."""
    from vorn_builder.toolchain.models import record as models_record

    record = models_record.models_dir(real_home) / models_record.RECORD_NAME
    before = record.read_bytes() if record.exists() else None
    kept = set(models_record.models_dir(real_home).iterdir()) if models_record.models_dir(real_home).exists() else set()
    names = []
    for seed, name in ((1, "tiny-one"), (2, "tiny-two")):
        done = cli(real_home, "pull", "--from", str(make_tiny_llama(tmp_path / f"{name}.gguf", seed=seed)))
        assert done.returncode == 0, done.stderr
        names.append(name)
    yield names
    for path in set(models_record.models_dir(real_home).iterdir()) - kept:
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        elif path.is_file():
            path.unlink()
    if before is None:
        record.unlink(missing_ok=True)
    else:
        record.write_bytes(before)


def test_one_server_answers_every_installed_model_in_turn(real_home: Path, two_models: list[str]):
    import openai

    done = cli(real_home, "serve", "--detach", "--port", "0")
    assert done.returncode == 0, done.stderr
    try:
        record = json.loads((real_home / "serve.json").read_text())
        client = openai.OpenAI(base_url=record["url"], api_key="unused")
        listed = [m.id for m in client.models.list().data]
        assert set(two_models) <= set(listed)
        for name in (*two_models, *two_models):
            reply = client.chat.completions.create(
                model=name, messages=[{"role": "user", "content": "hi"}], max_tokens=4, temperature=0
            )
            assert reply.choices[0].finish_reason in ("length", "stop")
        # Each model's server listens on a loopback port that every local user reaches:
        # it answers only with the private key the router's environment gave it.
        [router] = [int(pid) for task in Path(f"/proc/{record['pid']}/task").iterdir()
                    for pid in (task / "children").read_text().split()]
        servers = _model_servers(router)
        assert servers, "the router started no model server"
        for pid, port in servers:
            environ = dict(item.split(b"=", 1) for item in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
                           if b"=" in item)
            key = environ[b"LLAMA_API_KEY"].decode()
            assert not any(key.encode() in arg for arg in Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0"))
            for path in ("/slots", "/v1/models"):
                assert status_of(f"http://127.0.0.1:{port}{path}") == 401
            chat = {"messages": [{"role": "user", "content": "hi"}], "max_tokens": 2}
            assert status_of(f"http://127.0.0.1:{port}/v1/chat/completions", method="POST", body=chat) == 401
            assert status_of(f"http://127.0.0.1:{port}/slots", {"Authorization": f"Bearer {key}"}) == 200
    finally:
        assert cli(real_home, "stop").returncode == 0


def test_a_frozen_model_server_of_the_router_is_restarted(real_home: Path, two_models: list[str]):
    import openai

    done = cli(real_home, "serve", "--detach", "--port", "0")
    assert done.returncode == 0, done.stderr
    try:
        record = json.loads((real_home / "serve.json").read_text())
        client = openai.OpenAI(base_url=record["url"], api_key="unused", timeout=120)
        frozen_name = two_models[1]
        client.chat.completions.create(model=frozen_name, messages=[{"role": "user", "content": "hi"}], max_tokens=2)
        [router] = [int(pid) for task in Path(f"/proc/{record['pid']}/task").iterdir()
                    for pid in (task / "children").read_text().split()]
        [(frozen, _)] = [(pid, port) for pid, port in _model_servers(router)
                         if f"--alias\0{frozen_name}\0".encode() in Path(f"/proc/{pid}/cmdline").read_bytes()]
        os.kill(frozen, signal.SIGSTOP)
        log = Path(record["log_file"])
        said = f"the server of model {frozen_name} did not answer a probe"
        deadline = time.monotonic() + 240
        while "llama-server ready again" not in log.read_text(errors="replace"):
            assert time.monotonic() < deadline, "the frozen model's server was never noticed"
            time.sleep(1)
        assert said in log.read_text(errors="replace")
        reply = client.chat.completions.create(model=frozen_name, messages=[{"role": "user", "content": "hi"}],
                                               max_tokens=2)
        assert reply.choices[0].finish_reason in ("length", "stop")
    finally:
        assert cli(real_home, "stop").returncode == 0

