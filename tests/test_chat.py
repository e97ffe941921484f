"""`chat`: the event stream read piece by piece, the conversation's history, the
session's own server, `--prompt` for scripts, and Ctrl-C stopping only an answer."""

from __future__ import annotations

import contextlib
import io
import json
import os
import pty
import re
import select
import subprocess
import sys
import time
from pathlib import Path

import pytest
from blocking import deadline
from fake_openai import FakeOpenAI
from serving import ServeHome, closed_port, process_ended, serve_home  # noqa: F401

from vorn_builder.toolchain.serving import record as serve_record
from vorn_builder.__main__ import main
from vorn_builder.toolchain import chat
from vorn_builder.toolchain.serving import command as server

DONE = b"data: [DONE]\n\n"
CUT_SHORT = "the answer was cut short: the server's stream ended before"
TOO_LONG = "the server sent an event of over 64 B"


@pytest.mark.parametrize(
    ("stream", "events", "error"),
    [
        (b'data: {"a": 1}\n\ndata: {"a": 2}\n\n' + DONE, [{"a": 1}, {"a": 2}], None),
        (b'data: {"a": 1}\r\n\r\ndata: [DONE]\r\n\r\ndata: {"a": 2}\r\n\r\n', [{"a": 1}], None),
        (b': ping\n\nevent: x\nid: 3\ndata: {"a": 1}\n\n' + DONE, [{"a": 1}], None),
        (b'data: {"a":\ndata: 1}\n\n' + DONE, [{"a": 1}], None),
        (b'data:{"a": 1}\n\n' + DONE, [{"a": 1}], None),
        (b'data: {"a": 1}\n\ndata: [DONE]', [{"a": 1}], None),
        (b'data: {"a": 1}\n', [{"a": 1}], CUT_SHORT),
        (b"\n\n: only comments\n\n", [], CUT_SHORT),
        (b'data: {"a": 1}\n\ndata: "' + b"x" * 100 + b'"\n\n' + DONE, [{"a": 1}], TOO_LONG),
        (b'data: {"a": 1}\n\n' + b"data: 1\n" * 20 + b"\n" + DONE, [{"a": 1}], TOO_LONG),
        (b": a comment line under the bound\n" * 20 + b'data: {"a": 1}\n\n' + DONE, [{"a": 1}], None),
    ],
    ids=["two-events", "stops-at-done-crlf", "comments-and-other-fields", "multi-line-data", "no-space",
         "done-unterminated", "ends-without-done", "only-comments", "line-over-the-bound",
         "event-of-many-lines-over-the-bound", "many-short-comments"],
)
def test_parse_events(stream, events, error):
    seen: list[dict] = []
    with contextlib.ExitStack() as stack:
        if error is not None:
            stack.enter_context(pytest.raises(chat.ChatError, match=re.escape(error)))
        for event in chat.parse_events(io.BytesIO(stream), limit=64):
            seen.append(event)
    assert seen == events


def test_stream_chat_passes_the_answer_piece_by_piece():
    pieces: list[str] = []
    with FakeOpenAI(model="m") as fake:
        chat.stream_chat(fake.url, None, "m", [{"role": "user", "content": "hi there"}], pieces.append)
        method, path, body = fake.requests[-1]
    assert pieces == ["answer", " 1", " to:", " hi", " there"]
    assert (method, path, body["stream"], body["model"]) == ("POST", "/v1/chat/completions", True, "m")


@pytest.mark.parametrize(
    ("server_key", "client_key", "message"),
    [("k", None, "needs an API key"), ("k", "wrong", "needs an API key"), (None, None, None), ("k", "k", None)],
    ids=["no-key", "wrong-key", "open-server", "right-key"],
)
def test_stream_chat_api_key(server_key, client_key, message):
    with FakeOpenAI(api_key=server_key) as fake:
        messages = [{"role": "user", "content": "q"}]
        if message is None:
            pieces: list[str] = []
            chat.stream_chat(fake.url, client_key, "m", messages, pieces.append)
            assert "".join(pieces) == "answer 1 to: q"
        else:
            with pytest.raises(chat.ChatError, match=message):
                chat.stream_chat(fake.url, client_key, "m", messages, lambda text: None)


def test_stream_chat_names_a_server_that_does_not_answer(closed_port):
    url = f"http://127.0.0.1:{closed_port}/v1"
    with pytest.raises(chat.ChatError, match=f"the server at {url} does not answer"):
        chat.stream_chat(url, None, "m", [], lambda text: None)


class TerminalOut(io.StringIO):
    def isatty(self) -> bool:
        return True


HOSTILE = "".join((
    "ok\x1b]52;c;ZWNobyBwd25lZA==\x07",  # OSC 52: write the clipboard
    "\x1b]0;owned\x1b\\",  # set the window title
    "\x1b[2J\x1b[H",  # clear the screen
    "\x9b31m",  # CSI as one C1 character
    "\rline\tend\x7f\n",
))


def stream_of(*pieces: str, done: bool = True) -> bytes:
    events = [json.dumps({"choices": [{"index": 0, "delta": {"content": piece}}]}) for piece in pieces]
    return b"".join(b"data: " + e.encode() + b"\n\n" for e in events) + (DONE if done else b"")


@pytest.mark.parametrize(
    ("out", "shown"),
    [
        (TerminalOut(), r"ok\x1b]52;c;ZWNobyBwd25lZA==\x07\x1b]0;owned\x1b\\x1b[2J\x1b[H\x9b31m\x0dline" + "\tend" + r"\x7f" + "\n"),
        (io.StringIO(), HOSTILE),
    ],
    ids=["terminal-sees-escapes-shown", "pipe-gets-the-text-as-sent"],
)
def test_control_characters_reach_no_terminal(out, shown):
    messages = [{"role": "user", "content": "q"}]
    with FakeOpenAI(stream_body=stream_of(HOSTILE[:10], HOSTILE[10:])) as fake:
        answer = chat.ask(fake.url, None, "m", messages, out)
    assert out.getvalue() == shown
    assert answer == HOSTILE and messages[-1]["content"] == HOSTILE  # the history keeps what was said


def test_an_endless_line_is_refused_at_the_bound():
    line = b"data: " + b"x" * (chat.STREAM_LINE_LIMIT + 1024)
    with FakeOpenAI(stream_body=stream_of("before", done=False) + line) as fake, pytest.raises(chat.ChatError) as raised:
        chat.ask(fake.url, None, "m", [{"role": "user", "content": "q"}], io.StringIO())
    assert f"an event of over {chat.reporter.format_bytes(chat.STREAM_LINE_LIMIT)}" in str(raised.value)


def test_chat_loop_keeps_the_history_and_ends_on_exit():
    lines = iter(["first question", "", "second one", "/exit", "never asked"])
    out = io.StringIO()
    with FakeOpenAI() as fake:
        chat.run_chat_loop(fake.url, None, "m", lambda prompt: next(lines), out)
        posted = [body for method, _, body in fake.requests if method == "POST"]
    assert out.getvalue().splitlines() == ["answer 1 to: first question", "answer 2 to: second one"]
    assert [m["content"] for m in posted[1]["messages"]] == [
        "first question",
        "answer 1 to: first question",
        "second one",
    ]
    assert len(posted) == 2


@pytest.mark.parametrize(
    ("system", "temperature", "max_tokens", "sent"),
    [
        (None, None, None, {}),
        ("Answer in French.", 0.0, 3, {"temperature": 0.0, "max_tokens": 3}),
    ],
    ids=["none", "all"],
)
def test_chat_settings_go_with_every_question(system, temperature, max_tokens, sent):
    lines = iter(["first", "second", "/exit"])
    with FakeOpenAI() as fake:
        chat.run_chat_loop(fake.url, None, "m", lambda prompt: next(lines), io.StringIO(), max_tokens, temperature, system)
        posted = [body for method, _, body in fake.requests if method == "POST"]
    assert len(posted) == 2
    for body in posted:
        assert {k: v for k, v in body.items() if k not in ("model", "messages", "stream")} == sent
        # The system prompt opens every request's conversation, once.
        roles = [m["role"] for m in body["messages"]]
        assert roles.count("system") == (1 if system else 0) and (roles[0] == "system") is bool(system)


@pytest.mark.parametrize(
    ("lines", "served", "sent", "said"),
    [
        (["/help"], (), [], [name.split()[0] for name, _ in chat.CHAT_COMMANDS] + ["//"]),
        (["one", "/clear", "two"], (), [["one"], ["two"]], ["A new conversation."]),
        (["one", "/system Be brief.", "two"], (), [["one"], ["S:Be brief.", "one", "answer 1 to: one", "two"]],
         ["The system prompt is set"]),
        (["/system"], (), [], ["The system prompt: none. /system TEXT sets it."]),
        (["/frobnicate now"], (), [], ["/frobnicate is not a command of the chat: /help lists them"]),
        (["//etc is a folder"], (), [["/etc is a folder"]], []),
        (["/model other", "hi"], ("m", "other"), [["other:hi"]], ["Now chatting with other"]),
        (["/model"], ("m", "other"), [], ["The server serves: m (now), other."]),
        (["/model other", "hi"], ("m",), [["m:hi"]], ["This server serves only m. To chat with other: HINT other"]),
    ],
    ids=["help", "clear", "system", "system-shown", "unknown-word", "escaped-slash", "model-switch", "model-list",
         "model-not-served"],
)
def test_the_chats_commands_are_the_chats_own(lines, served, sent, said):
    """A line starting with / is never sent to the model, but // sends one that starts with /."""
    out = io.StringIO()
    feed = iter([*lines, "/exit"])
    with FakeOpenAI() as fake:
        chat.run_chat_loop(fake.url, None, "m", lambda prompt: next(feed), out, served=served,
                           switch_hint=lambda name: f"HINT {name}")
        posted = [body for method, _, body in fake.requests if method == "POST"]

    def shown(body: dict) -> list[str]:
        return [f"S:{m['content']}" if m["role"] == "system" else m["content"] for m in body["messages"]]

    if served and sent:
        assert [f"{body['model']}:{shown(body)[-1]}" for body in posted] == [conversation[-1] for conversation in sent]
    else:
        assert [shown(body) for body in posted] == sent
    for text in said:
        assert text in out.getvalue()


@pytest.mark.parametrize("to_the_side", [False, True], ids=["note-in-the-answer", "note-beside-the-answer"])
def test_an_answer_the_bound_cut_ends_with_a_note(to_the_side):
    out, notes = io.StringIO(), io.StringIO()
    with FakeOpenAI() as fake:
        whole = chat.ask(fake.url, None, "m", [{"role": "user", "content": "a b c d"}], out, max_tokens=10,
                         notes=notes if to_the_side else None)
        cut = chat.ask(fake.url, None, "m", [{"role": "user", "content": "a b c d"}], out, max_tokens=2,
                       notes=notes if to_the_side else None)
    assert (whole, cut) == ("answer 1 to: a b c d", "answer 1")
    if to_the_side:
        assert (out.getvalue(), notes.getvalue()) == ("answer 1 to: a b c danswer 1", "[cut at 2 tokens]\n")
    else:
        assert out.getvalue() == "answer 1 to: a b c danswer 1\n[cut at 2 tokens]"


@pytest.mark.parametrize("value", ["-0.1", "2.5", "warm"], ids=["negative", "too-high", "not-a-number"])
def test_a_temperature_out_of_range_is_refused(value, capsys):
    with pytest.raises(SystemExit) as caught:
        main(["chat", "--temperature", value])
    assert caught.value.code == 2
    assert "expected a temperature from 0 to 2" in capsys.readouterr().err


def test_chat_loop_drops_an_unanswered_question(closed_port, capsys):
    lines = iter(["q"])

    def read_line(prompt: str) -> str:
        try:
            return next(lines)
        except StopIteration:
            raise EOFError from None

    chat.run_chat_loop(f"http://127.0.0.1:{closed_port}/v1", None, "m", read_line, io.StringIO())
    assert "does not answer" in capsys.readouterr().err


@pytest.fixture
def detached(serve_home: ServeHome):
    """A detached fake server of the home (slow enough to interrupt), stopped after the test."""
    serve_home.fake_server(token_delay=0.3)
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    yield serve_home
    main(serve_home.cli("stop"))


def run_cli(setup: ServeHome, *args: str, stdin: str = "") -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "NO_COLOR": "1"}
    return subprocess.run(
        [sys.executable, "-P", "-m", "vorn_builder", *setup.cli(*args)],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )


@pytest.mark.parametrize(
    ("extra", "answer"), [([], "answer 1 to: what now?\n"), (["--max-tokens", "2"], "answer 1\n")], ids=["whole", "max-tokens"]
)
def test_prompt_prints_only_the_answer(detached: ServeHome, extra, answer):
    done = run_cli(detached, "chat", "--prompt", "what now?", *extra)
    assert (done.returncode, done.stdout) == (0, answer)
    # An answer the bound cut says so beside the answer, which stays alone on stdout.
    assert ("[cut at 2 tokens]" in done.stderr) is bool(extra)


def test_chat_reads_questions_from_stdin_until_end_of_input(detached: ServeHome):
    done = run_cli(detached, "chat", stdin="one\ntwo\n")
    assert done.returncode == 0
    assert "answer 1 to: one" in done.stdout and "answer 2 to: two" in done.stdout


def test_chat_starts_a_server_for_the_session_and_stops_it(serve_home: ServeHome, monkeypatch, capsys):
    launched: list[server.Launched] = []
    real_launch = server.launch

    def recording_launch(*args, **kwargs):
        launched.append(real_launch(*args, **kwargs))
        return launched[-1]

    monkeypatch.setattr(server, "launch", recording_launch)
    assert main(serve_home.cli("chat", "--prompt", "hello")) == 0
    captured = capsys.readouterr()
    assert captured.out == "answer 1 to: hello\n"
    assert "Starting a server for this session with tiny" in captured.err
    assert len(launched) == 1 and launched[0].process.poll() is not None
    assert not (serve_home.home / serve_record.STATE_NAME).exists()


@pytest.mark.parametrize(
    ("argv", "default_tag", "status", "asked"),
    [
        (["--runtime", "ollama", "--model", "qwen:1b"], None, 0, "qwen:1b"),
        (["--runtime", "ollama"], "tinyllm:small", 0, "tinyllm:small"),
        (["--runtime", "ollama"], None, 1, None),
    ],
    ids=["model-named", "default-models-tag", "no-model-to-ask"],
)
def test_chat_with_ollama_when_asked(serve_home: ServeHome, monkeypatch, capsys, argv, default_tag, status, asked):
    """ollama's OpenAI-compatible API, though the home has an engine: no server is started."""
    if default_tag is not None:
        serve_home.add_model("tagged", default=True, ollama=default_tag)
    with FakeOpenAI() as ollama:
        monkeypatch.setenv("OLLAMA_HOST", f"127.0.0.1:{ollama.port}")
        assert main(serve_home.cli("chat", *argv, "--prompt", "hi")) == status
        posted = [body for method, _, body in ollama.requests if method == "POST"]
    out, err = capsys.readouterr()
    assert serve_home.starts() == []
    if asked is None:
        assert "name the ollama model to chat with: --model NAME" in err and posted == []
    else:
        assert out == "answer 1 to: hi\n" and [body["model"] for body in posted] == [asked]


def test_chat_without_a_model_is_one_line(serve_home: ServeHome, capsys):
    (serve_home.home / "models" / "models.json").unlink()
    assert main(serve_home.cli("chat", "--prompt", "x")) == 1
    err = capsys.readouterr().err
    assert err.strip().splitlines() == [f"error: no model is installed in {serve_home.home}: fetch one with `vorn-builder pull --home {serve_home.home}`"]


def test_chat_with_a_keyed_server_needs_the_key(serve_home: ServeHome, monkeypatch, capsys):
    assert main(serve_home.cli("serve", "--detach", "--port", "0", "--api-key", "abc")) == 0
    capsys.readouterr()
    # Told, rather than starting a second server beside the one that wants a key.
    assert main(serve_home.cli("chat", "--prompt", "x")) == 1
    assert "needs an API key: set VORN_API_KEY" in capsys.readouterr().err
    monkeypatch.setenv("VORN_API_KEY", "abc")
    assert main(serve_home.cli("chat", "--prompt", "x")) == 0
    assert capsys.readouterr().out == "answer 1 to: x\n"
    main(serve_home.cli("stop"))


def test_an_answer_cut_short_says_so_and_exits_1(serve_home: ServeHome, capsys):
    serve_home.fake_server(cut_short=1)
    assert main(serve_home.cli("chat", "--prompt", "hello")) == 1
    captured = capsys.readouterr()
    assert captured.out == "answer 1 to: hello\n"  # what came, ended by a newline
    assert CUT_SHORT in captured.err


def test_a_key_that_cannot_be_sent_is_named_as_such(serve_home: ServeHome, monkeypatch, capsys):
    monkeypatch.setenv("VORN_API_KEY", "clé")
    assert main(serve_home.cli("chat", "--prompt", "x")) == 1
    err = capsys.readouterr().err
    assert "the API key in $VORN_API_KEY cannot be sent" in err and "does not answer" not in err


def private_key(path: Path, text: bytes = b"stored-key\n", mode: int = 0o600) -> None:
    path.write_bytes(text)
    path.chmod(mode)


@pytest.mark.parametrize(
    ("make", "environ", "key", "error"),
    [
        (None, {}, None, None),
        (private_key, {}, "stored-key", None),
        (private_key, {"VORN_API_KEY": "from-env"}, "from-env", None),
        (lambda p: os.mkfifo(p, 0o600), {}, None, "not a regular file but a FIFO"),
        (lambda p: (private_key(p.with_name("real")), p.symlink_to("real")), {}, None, "a symbolic link"),
        (lambda p: private_key(p, mode=0o644), {}, None, "other users may read it"),
        (lambda p: private_key(p, b"\xff\xfe"), {}, None, "not UTF-8 text"),
        (lambda p: private_key(p, "kéy".encode()), {}, None, "cannot be sent"),
        (lambda p: private_key(p, b"x" * (128 * 1024)), {}, None, "larger than"),
    ],
    ids=["no-key", "stored", "environment-first", "fifo", "link", "readable-by-others", "not-utf-8",
         "not-ascii", "huge"],
)
def test_stored_key_is_read_only_from_a_private_regular_file(tmp_path, make, environ, key, error):
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    if make is not None:
        make(home / server.API_KEY_FILE)
    with deadline(10):
        if error is None:
            assert chat.client_api_key(home, environ) == key
        else:
            with pytest.raises(chat.ChatError, match=re.escape(error)):
                chat.client_api_key(home, environ)


class Terminal:
    """A program on a pseudo-terminal of its own (so that Ctrl-C there signals it), read as it writes."""

    def __init__(self, argv: list[str]) -> None:
        env = {**os.environ, "NO_COLOR": "1"}
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.seen = ""
        self.status: int | None = None

    def expect(self, text: str, timeout: float = 20.0) -> None:
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            assert left > 0, f"{text!r} not seen in {self.seen!r}"
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    self.seen += os.read(self.fd, 4096).decode(errors="replace")
                except OSError:
                    break
        assert text in self.seen, f"{text!r} not seen in {self.seen!r}"

    def send(self, text: str) -> None:
        os.write(self.fd, text.encode())

    def wait(self, timeout: float = 20.0) -> int | None:
        deadline = time.monotonic() + timeout
        while self.status is None and time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
            else:
                time.sleep(0.05)
        return self.status

    def close(self) -> None:
        if self.wait(0) is None:
            os.kill(self.pid, 9)
            self.wait()
        os.close(self.fd)


def test_ctrl_c_stops_the_answer_and_keeps_the_chat(detached: ServeHome, sigint_raises):
    terminal = Terminal([sys.executable, "-P", "-m", "vorn_builder", *detached.cli("chat")])
    try:
        terminal.expect("\n> ")
        terminal.send("a long question here\n")
        terminal.expect("answer 1")
        terminal.send("\x03")
        terminal.expect("[stopped]\r\n> ")
        terminal.send("next\n")
        # The stopped answer stays in the history: this is the second question.
        terminal.expect("answer 2 to: next")
        terminal.send("/exit\n")
        assert terminal.wait() == 0
    finally:
        terminal.close()
    assert "answer 1 to: a long question here" not in terminal.seen
    assert server.running_server(detached.home) is not None
