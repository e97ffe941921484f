"""A stand-in for the engine's llama-server, run in its place by the serving tests.

It takes llama-server's options (``--host X.sock -m FILE --alias NAME -c N -np N -t N
-tb N --jinja -fa auto ...`` and the router's ``--models-preset FILE --models-max N``),
listens on the Unix socket, and answers ``/health``, ``/slots``, ``/v1/models``,
``/v1/completions`` and ``/v1/chat/completions`` (streamed or not), and for a model
served with ``--embeddings`` or ``--reranking`` (a router's preset: ``embeddings = true``,
``reranking = true``) ``/v1/embeddings`` or ``/v1/rerank`` instead, as the engine: such a
model answers no completion (500), another model no embedding or ranking (501). Its answer to a
question shows what it was asked: ``answer N to: QUESTION``, N counting the user
messages, each word a token; ``max_tokens`` cuts the answer short.

A model file that does not start with ``GGUF`` fails to load, with llama-server's own
words. Each start appends its argv and environment to the JSON list in the file
``$FAKE_LLAMA_RECORD`` (set by the wrapper script installed as the binary, since the
serve process passes the server a bare environment). Its behaviour is set by the test
in a JSON file beside the record, ``<record>.env``, read at each start:

- ``FAKE_LLAMA_LOAD_SECONDS``: wait this long before listening;
- ``FAKE_LLAMA_EXIT``: exit with this status instead of listening;
- ``FAKE_LLAMA_CRASHES`` (N) and ``FAKE_LLAMA_CRASH_AFTER`` (seconds): the first N
  starts exit with status 134 that long after they listen;
- ``FAKE_LLAMA_HANGS`` (N) and ``FAKE_LLAMA_HANG_AFTER`` (seconds): the first N starts
  stop answering through the task queue (``/slots`` and generations) after that long,
  while ``/health`` still answers, as a server whose engine froze (with
  ``FAKE_LLAMA_HANG_MODEL``, in a router only the server of that model);
- ``FAKE_LLAMA_TOKEN_DELAY``: seconds between tokens (a whole answer ends with the
  engine's line on its decode time);
- ``FAKE_LLAMA_CUT_SHORT``: streamed answers end without ``[DONE]``;
- ``FAKE_LLAMA_IGNORE_TERM``: keep running on SIGTERM;
- ``FAKE_LLAMA_DYING_SECONDS``: when a lost worker crashes it, stop answering at once
  but end only this many seconds later.

With ``LLAMA_API_KEY`` in its environment it answers 401 to any request but ``/health``
that does not carry that key, as the engine does.

With ``--rpc H:P,...`` it attaches to each worker that answers the protocol's hello
(tests/standin_worker.py), skipping the others as the engine does, says where the
layers went as the engine does, and asks every worker one command for each token
it writes: a worker that went away aborts it with the engine's words (status 134), a
frozen one stops its generation while ``/slots`` still answers, showing a working
slot whose count of tokens stands still.
"""

from __future__ import annotations

import configparser
import contextlib
import itertools
import json
import os
import resource
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import http_fakes
from standin_worker import read

RECORD_VARIABLE = "FAKE_LLAMA_RECORD"


def answer_for(messages: list[dict[str, Any]]) -> str:
    questions = [m.get("content", "") for m in messages if m.get("role") == "user"]
    return f"answer {len(questions)} to: {questions[-1] if questions else ''}"


def pieces_of(text: str) -> list[str]:
    words = text.split(" ")
    return [word if i == 0 else f" {word}" for i, word in enumerate(words)]


def parse_options(argv: list[str]) -> dict[str, Any]:
    """llama-server's options as a dict: flags True, the rest their value."""
    flags = {"--jinja", "--kv-unified", "--no-webui", "--offline", "--embeddings", "--reranking"}
    options: dict[str, Any] = {}
    position = 0
    while position < len(argv):
        name = argv[position]
        if name in flags:
            options[name] = True
            position += 1
        else:
            options[name] = argv[position + 1]
            position += 2
    return options


class Handler(http_fakes.Handler):
    server: FakeServer
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:
        sys.stdout.write("fake-llama: " + format % args + "\n")
        sys.stdout.flush()

    def _engine(self, model: str | None = None) -> None:
        """Wait here while the engine (or in a router, the server of ``model``) is frozen."""
        while self.server.frozen(model):
            time.sleep(0.5)

    def _refused(self) -> bool:
        """Whether the request lacks the key the server was started with (as the engine,
        which asks none for ``/health``)."""
        key = os.environ.get("LLAMA_API_KEY")
        if key is None or self.path == "/health" or self.headers.get("Authorization") == f"Bearer {key}":
            return False
        self.read_body()
        self.send_json(401, {"error": {"message": "Invalid API Key", "type": "authentication_error"}})
        return True

    def do_GET(self) -> None:
        if self._refused():
            return
        path, _, query = self.path.partition("?")
        if path == "/health":
            self.send_json(200, {"status": "ok"})
        elif path == "/slots":
            self._engine(urllib.parse.parse_qs(query).get("model", [None])[0])
            if self.server.router and "model=" not in query:
                self.send_json(400, {"error": {"message": "model name is missing from the request"}})
            else:
                self.send_json(200, self.server.slots())
        elif path == "/v1/models":
            data = [{"id": name, "object": "model", "owned_by": "llamacpp"} for name in self.server.models]
            self.send_json(200, {"object": "list", "data": data})
        elif path == "/models" and self.server.router:
            # The router reads its preset again when asked to reload.
            if "reload=1" in query and self.server.preset is not None:
                preset = configparser.ConfigParser()
                preset.read(self.server.preset)
                self.server.models = preset.sections()
                print(f"fake-llama: reloaded the list: {', '.join(self.server.models)}", flush=True)
            self.send_json(200, {"data": [{"id": name} for name in self.server.models]})
        else:
            self.send_json(404, {"error": {"message": "File Not Found"}})

    def do_POST(self) -> None:
        if self._refused():
            return
        if self.path == "/models/unload" and self.server.router:
            model = self.read_json().get("model")
            print(f"fake-llama: unloaded {model}", flush=True)
            self.send_json(200 if model in self.server.models else 400, {"success": model in self.server.models})
            return
        body = self.read_json()
        model = body.get("model")
        if self.server.router and model not in self.server.models:
            message = "model name is missing from the request" if not model else "model not found"
            self.send_json(400, {"error": {"message": message}})
            return
        self._engine(model)
        name = model or self.server.models[0]
        kind = self.server.kinds.get(name, "chat")
        for path, served in (("/v1/embeddings", "embedding"), ("/v1/rerank", "reranking")):
            if self.path == path and kind != served:
                self.send_json(501, {"error": {"message": f"This server does not support {served}."}})
                return
        if kind != "chat" and self.path in ("/v1/completions", "/v1/chat/completions"):
            self.send_json(500, {"error": {"message": "the current context does not support logits computation."}})
            return
        if self.path == "/v1/embeddings":
            inputs = body.get("input")
            inputs = inputs if isinstance(inputs, list) else [inputs]
            data = [{"index": n, "object": "embedding", "embedding": [float(len(str(text))), 1.0]} for n, text in enumerate(inputs)]
            self.send_json(200, {"model": name, "object": "list", "data": data})
            return
        if self.path == "/v1/rerank":
            query = str(body.get("query"))
            results = [{"index": n, "relevance_score": float(query in str(doc))} for n, doc in enumerate(body.get("documents", []))]
            self.send_json(200, {"model": name, "object": "list", "results": results})
            return
        if self.path == "/v1/completions":
            with self.server.working() as task:
                self.server.step(task)
            self.send_json(200, {"model": name, "choices": [{"index": 0, "text": "x", "finish_reason": "length"}]})
            return
        if self.path != "/v1/chat/completions":
            self.send_json(404, {"error": {"message": "File Not Found"}})
            return
        text = answer_for(body.get("messages", []))
        if self.server.router:
            text = f"{name} says {text}"
        # The request's bound, else the server's own (-n), as the engine takes them.
        bound = body.get("max_tokens") or (self.server.answer_tokens if self.server.answer_tokens > 0 else None)
        pieces = pieces_of(text)
        finish = "length" if bound is not None and len(pieces) > bound else "stop"
        pieces = pieces[:bound]
        if not body.get("stream"):
            started = time.monotonic()
            with self.server.working() as task:
                for _ in pieces:
                    time.sleep(self.server.token_delay)
                    self.server.step(task)
            timing(task, started, len(pieces))
            message = {"role": "assistant", "content": "".join(pieces)}
            self.send_json(200, {"model": name, "choices": [{"index": 0, "message": message, "finish_reason": finish}]})
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            self._event({"choices": [{"index": 0, "delta": {"role": "assistant"}}]})
            with self.server.working() as task:
                for piece in pieces:
                    time.sleep(self.server.token_delay)
                    self.server.step(task)
                    self._event({"choices": [{"index": 0, "delta": {"content": piece}}]})
            if not self.server.cut_short:
                self._event({"choices": [{"index": 0, "delta": {}, "finish_reason": finish}]})
                self.write_chunk(b"data: [DONE]\n\n")
            self.write_chunk(b"")
        except (BrokenPipeError, ConnectionResetError):
            sys.stdout.write("fake-llama: the client went away\n")
            sys.stdout.flush()
        self.close_connection = True

    def _event(self, data: Any) -> None:
        self.write_chunk(b"data: " + json.dumps(data).encode() + b"\n\n")


def timing(task: int, started: float, tokens: int) -> None:
    """The engine's line on the decode of an answer that ended."""
    ms = (time.monotonic() - started) * 1000
    print(f"slot print_timing: id  0 | task {task} |        eval time = {ms:10.2f} ms / {tokens:5d} tokens", flush=True)


class FakeServer(http_fakes.Server):
    def __init__(self, path: str, models: list[str], router: bool, parallel: int, token_delay: float) -> None:
        super().__init__(Handler, http_fakes.unix_socket(path))
        self.models = models
        self.router = router
        self.parallel = parallel
        self.token_delay = token_delay
        # The bound on an answer whose request names none (-n; -1: none).
        self.answer_tokens = -1
        # A router's preset file, read again on GET /models?reload=1.
        self.preset: str | None = None
        self.cut_short = False
        self.freeze_at: float | None = None
        # In a router, the one model whose server freezes (None: all of them).
        self.hang_model: str | None = None
        # Seconds between the crash's message (its socket gone) and the end of the process.
        self.dying = 0.0
        self.workers: list[socket.socket] = []
        # Tokens written so far by each generation under way.
        self.decoded: dict[int, int] = {}
        self.tasks = itertools.count()
        self.engine_lock = threading.Lock()
        # What each model is served as, where not chat: "embedding" or "reranking".
        self.kinds: dict[str, str] = {}

    def frozen(self, model: str | None = None) -> bool:
        if self.hang_model is not None and model != self.hang_model:
            return False
        return self.freeze_at is not None and time.monotonic() >= self.freeze_at

    def slots(self) -> list[dict[str, Any]]:
        working = sorted(self.decoded.items())
        slots = []
        for n in range(self.parallel):
            if n < len(working):
                task, decoded = working[n]
                slots.append({"id": n, "is_processing": True, "id_task": task, "n_prompt_tokens_processed": 4,
                              "next_token": [{"has_next_token": True, "n_decoded": decoded}]})
            else:
                slots.append({"id": n, "is_processing": False})
        return slots

    @contextlib.contextmanager
    def working(self) -> Iterator[int]:
        task = next(self.tasks)
        self.decoded[task] = 0
        try:
            yield task
        finally:
            del self.decoded[task]

    def step(self, task: int) -> None:
        """One token: every worker computes its share, as the engine's decode asks it to."""
        with self.engine_lock:
            for sock in self.workers:
                try:
                    sock.sendall(struct.pack("<BQI", CMD_GET_ALIGNMENT, 4, 0))
                    if len(read(sock, 16)) != 16:
                        raise OSError("short answer")
                except (OSError, EOFError):
                    print("ggml-rpc.cpp:699: Remote RPC server crashed or returned malformed response", flush=True)
                    if self.dying:
                        # As a crash that writes its core may: nothing answers, yet the process stays a while.
                        self.socket.close()
                        time.sleep(self.dying)
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                    os.abort()
            self.decoded[task] += 1


CMD_GET_ALIGNMENT = 1
CMD_HELLO = 14


def attach_workers(addresses: str) -> list[tuple[str, socket.socket]]:
    """A connection to each worker that answers the hello; the others are skipped."""
    attached = []
    for address in addresses.split(","):
        host, _, port = address.partition(":")
        try:
            sock = socket.create_connection((host, int(port)), timeout=2.0)
            sock.sendall(struct.pack("<BQ", CMD_HELLO, 24) + bytes(24))
            read(sock, 8 + 28)
            sock.settimeout(None)
        except (OSError, EOFError):
            print(f"failed to connect to RPC server at {address}, skipping", flush=True)
            continue
        attached.append((address, sock))
    return attached


def record_start(argv: list[str]) -> int:
    """Append this start to the record; how many starts it holds now."""
    path = os.environ.get(RECORD_VARIABLE)
    if not path:
        return 1
    record = Path(path)
    starts = json.loads(record.read_text()) if record.exists() else []
    starts.append({"argv": argv, "env": dict(os.environ), "pid": os.getpid()})
    record.write_text(json.dumps(starts))
    return len(starts)


def behaviour() -> dict[str, str]:
    path = os.environ.get(RECORD_VARIABLE)
    settings = Path(f"{path}.env") if path else None
    return json.loads(settings.read_text()) if settings is not None and settings.exists() else {}


def main(argv: list[str]) -> int:
    options = parse_options(argv)
    setting = behaviour()
    start = record_start(argv)
    host = options["--host"]
    if "--models-preset" in options:
        preset = configparser.ConfigParser()
        preset.read(options["--models-preset"])
        models = preset.sections()
        files = [preset[name]["model"] for name in models]
        kinds = {name: kind for name in models for option, kind in (("embeddings", "embedding"), ("reranking", "reranking"))
                 if preset[name].get(option) == "true"}
        parallel = max(int(preset[name].get("parallel", 1)) for name in models)
        router = True
    else:
        models = [options.get("--alias") or Path(options["-m"]).stem]
        files = [options["-m"]]
        kinds = {models[0]: kind for option, kind in (("--embeddings", "embedding"), ("--reranking", "reranking"))
                 if option in options}
        parallel = int(options.get("-np", 1))
        router = False
    for file in files[:1]:
        try:
            with open(file, "rb") as handle:
                good = handle.read(4) == b"GGUF"
        except OSError:
            good = False
        if not good:
            print(f"E srv    load_model: failed to load model, '{file}'", flush=True)
            print("E srv  server_run_i: exiting due to model loading error", flush=True)
            return 1
    time.sleep(float(setting.get("FAKE_LLAMA_LOAD_SECONDS", 0)))
    if "FAKE_LLAMA_EXIT" in setting:
        print(f"fake-llama: exiting with {setting['FAKE_LLAMA_EXIT']}", flush=True)
        return int(setting["FAKE_LLAMA_EXIT"])
    if setting.get("FAKE_LLAMA_IGNORE_TERM"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = FakeServer(host, models, router, parallel, float(setting.get("FAKE_LLAMA_TOKEN_DELAY", 0)))
    server.kinds = kinds
    if "--rpc" in options:
        attached = attach_workers(options["--rpc"])
        server.workers = [sock for _, sock in attached]
        print(f"load_tensors: offloaded {3 if attached else 0}/3 layers to GPU", flush=True)
        print("load_tensors:   CPU_Mapped model buffer size =     0.03 MiB", flush=True)
        for number, (address, _) in enumerate(attached):
            print(f"load_tensors: RPC{number}[{address}] model buffer size =     0.05 MiB", flush=True)
    server.cut_short = bool(setting.get("FAKE_LLAMA_CUT_SHORT"))
    server.answer_tokens = int(options.get("-n", -1))
    server.preset = options.get("--models-preset")
    server.dying = float(setting.get("FAKE_LLAMA_DYING_SECONDS", 0))
    server.hang_model = setting.get("FAKE_LLAMA_HANG_MODEL")
    if start <= int(setting.get("FAKE_LLAMA_HANGS", 0)):
        server.freeze_at = time.monotonic() + float(setting.get("FAKE_LLAMA_HANG_AFTER", 0))
    if start <= int(setting.get("FAKE_LLAMA_CRASHES", 0)):
        delay = float(setting.get("FAKE_LLAMA_CRASH_AFTER", 0))
        threading.Timer(delay, lambda: os._exit(134)).start()
    print(
        f"fake-llama: serving {', '.join(models)} on {host} with {options.get('-t')} threads"
        f" and {parallel} slots (start {start})",
        flush=True,
    )
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
