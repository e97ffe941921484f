"""Chat in the terminal: component "cli" and `vorn-builder chat`.

The chat streams its answers from the home's running server, or from one started
for the session and stopped at its end. It talks to the server with the standard
library's http.client and reads the server-sent events itself: the package needs
no client library of its own, and a chat runs with nothing installed but the engine.
The stream is read line by line up to a bound, so a server sending an endless line
cannot take the memory; an answer whose stream ends without ``[DONE]`` is reported
as cut short. On a terminal the model's text is shown with its control characters
escaped, so an answer cannot retitle, clear or write the clipboard of the terminal.

Every question carries a bound on its answer (``--max-tokens``, a few thousand tokens by
default): a small model that repeats itself ends there, with a note saying so. A line
starting with "/" is a command of the chat (/help lists them), never sent to the model;
"//" sends a message that starts with "/".
"""

from __future__ import annotations

import argparse
import contextlib
import http.client
import io
import json
import os
import sys
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any, TextIO
from urllib.parse import urlsplit

from .. import durable, reporter
from ..home import home_from
from .serving import command as server

EXIT_COMMANDS = ("/exit", "/quit")
# The chat's own commands, as /help and `chat --help` list them.
CHAT_COMMANDS = (
    ("/help", "this list"),
    ("/clear", "start a new conversation (the system prompt stays)"),
    ("/system TEXT", "open the conversation with TEXT as the system prompt from now on (/system alone shows it)"),
    ("/model NAME", "chat with NAME, another model the server serves (/model alone lists them)"),
    ("/exit", "end the chat (also /quit, or Ctrl-D)"),
)
# A line that starts with this is sent to the model without its first "/".
ESCAPE = "//"
# What a piece of an answer ends with when the bound on its length ended it.
LENGTH_FINISH = "length"
REQUEST_TIMEOUT = 600.0
# One event of a streamed answer holds a few words; a line or event far longer is
# not one the server means to send.
STREAM_LINE_LIMIT = 4 * 1024 * 1024


class ChatError(Exception):
    """The server could not be asked or did not answer properly."""


def install(home: Path) -> dict[str, Any]:
    """The chat talks to the server, which the installer puts in place first."""
    return {"command": "vorn-builder chat"}


def client_api_key(home: Path, environ: Mapping[str, str]) -> str | None:
    """The key a client sends: $VORN_API_KEY, else the one stored in the home.

    The stored key is read only from a private regular file (never a FIFO, which would
    wait for a writer, nor a link). A key that cannot go in an HTTP header (other than
    printable ASCII) is refused here, before any server is asked.
    """
    variable = server.API_KEY_VARIABLE
    key = environ.get(variable)
    where = f"${variable}"
    if not key:
        path = home / server.API_KEY_FILE
        try:
            key = durable.read_secret(path)
        except OSError as exc:
            raise ChatError(f"cannot read the API key file {path}: {exc.strerror or exc}") from None
        where = str(path)
    if key is not None and not (key.isascii() and key.isprintable()):
        raise ChatError(
            f"the API key in {where} cannot be sent: an HTTP header carries only printable ASCII characters"
        )
    return key


def parse_events(stream: io.BufferedIOBase, limit: int = STREAM_LINE_LIMIT) -> Iterator[dict[str, Any]]:
    """The JSON payloads of a stream of server-sent events, up to ``[DONE]``.

    An event's ``data:`` lines are joined with newlines and end at a blank line;
    comments (``:`` lines, the server's pings) and other fields are skipped. A line or
    event longer than ``limit`` bytes, or a stream that ends before ``[DONE]``, raises
    ChatError after the events before it.
    """
    data: list[str] = []
    held = 0
    while raw := stream.readline(limit + 1):
        held += len(raw)
        if held > limit:
            raise ChatError(
                f"the server sent an event of over {reporter.format_bytes(limit)}; the answer was cut short there"
            )
        line = raw.decode("utf-8").rstrip("\r\n")
        if line.startswith("data:"):
            value = line[5:]
            data.append(value[1:] if value.startswith(" ") else value)
            continue
        if not data:
            held = 0
        if line or not data:
            continue
        payload = "\n".join(data)
        data, held = [], 0
        if payload == "[DONE]":
            return
        yield json.loads(payload)
    if data:
        if "\n".join(data) == "[DONE]":
            return
        yield json.loads("\n".join(data))
    raise ChatError("the answer was cut short: the server's stream ended before its end mark ([DONE])")


def stream_chat(
    url: str,
    api_key: str | None,
    model: str,
    messages: list[dict[str, str]],
    on_text: Callable[[str], None],
    timeout: float = REQUEST_TIMEOUT,
    max_tokens: int | None = None,
    temperature: float | None = None,
) -> str | None:
    """Ask the server at ``url`` (``http://host:port/v1``) and pass each piece of the answer
    to ``on_text``; why the answer ended, as the server says (``"length"`` when the bound on
    its tokens ended it), or None when it did not say.

    A KeyboardInterrupt while the answer streams closes the connection, which
    makes the server stop generating, and propagates to the caller.
    """
    parts = urlsplit(url)
    if parts.scheme != "http" or parts.hostname is None:
        raise ChatError(f"cannot chat with {url}: only http:// servers are supported")
    request: dict[str, Any] = {"model": model, "messages": messages, "stream": True}
    if max_tokens is not None:
        request["max_tokens"] = max_tokens
    if temperature is not None:
        request["temperature"] = temperature
    body = json.dumps(request).encode()
    headers = {"Content-Type": "application/json", "Accept": "text/event-stream"}
    if api_key is not None:
        headers["Authorization"] = f"Bearer {api_key}"
    connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=timeout)
    try:
        try:
            connection.request("POST", f"{parts.path.rstrip('/')}/chat/completions", body, headers)
            response = connection.getresponse()
        except OSError as exc:
            raise ChatError(f"the server at {url} does not answer: {exc}") from None
        if response.status == 401:
            raise ChatError(
                f"the server at {url} needs an API key: set VORN_API_KEY or store it in <home>/config/api_key"
            )
        if response.status != 200:
            detail = response.read(2000).decode("utf-8", errors="replace").strip()
            raise ChatError(f"the server at {url} answered {response.status}: {detail}")
        finish: str | None = None
        try:
            for event in parse_events(response):
                if "error" in event:
                    raise ChatError(f"the server failed while answering: {event['error']}")
                for choice in event.get("choices") or ():
                    text = (choice.get("delta") or {}).get("content")
                    if text:
                        on_text(text)
                    if choice.get("finish_reason"):
                        finish = str(choice["finish_reason"])
        except (OSError, http.client.HTTPException) as exc:
            raise ChatError(f"the connection to {url} broke while answering: {exc}") from None
        except ValueError as exc:
            raise ChatError(f"the server at {url} sent an answer that is not JSON: {exc}") from None
        return finish
    finally:
        connection.close()


def cut_note(max_tokens: int | None) -> str:
    """The note that ends an answer which the bound on its length cut."""
    return f"[cut at {max_tokens} tokens]" if max_tokens else "[cut at the server's bound on an answer]"


def ask(
    url: str,
    api_key: str | None,
    model: str,
    messages: list[dict[str, str]],
    out: TextIO,
    max_tokens: int | None = None,
    temperature: float | None = None,
    notes: TextIO | None = None,
    end: str = "",
) -> str:
    """Stream one answer to ``out`` as it comes, then ``end``; the answer so far, even when
    interrupted. An answer that the bound on its length cut is followed by a note saying
    so: on a line of its own in ``out``, or after ``end`` on ``notes`` when it is given."""
    pieces: list[str] = []
    isatty = getattr(out, "isatty", None)
    on_terminal = bool(isatty and isatty())

    def show(text: str) -> None:
        pieces.append(text)
        out.write(reporter.terminal_text(text) if on_terminal else text)
        out.flush()

    try:
        finish = stream_chat(url, api_key, model, messages, show, max_tokens=max_tokens, temperature=temperature)
    except ChatError:
        if pieces:
            out.write("\n")  # the error goes on a line of its own, after what came
        raise
    finally:
        messages.append({"role": "assistant", "content": "".join(pieces)})
    cut = finish == LENGTH_FINISH
    if cut and notes is None:
        out.write(f"\n{cut_note(max_tokens)}")
    out.write(end)
    out.flush()
    if cut and notes is not None:
        notes.write(f"{cut_note(max_tokens)}\n")
        notes.flush()
    return "".join(pieces)


class ChatSession:
    """What the chat's commands change: the model asked, the system prompt and the
    conversation; and what they tell about the server."""

    def __init__(
        self,
        model: str,
        system: str | None,
        served: Sequence[str] | None = (),
        switch_hint: Callable[[str], str] | None = None,
        refusal: Callable[[str], str | None] | None = None,
    ) -> None:
        self.model = model
        # Why a model the server serves does not chat (an embedding model, a reranker).
        self.refusal = refusal
        self.system = system
        # The models the server serves (one alone for a server of a single model); None
        # for a server that loads whichever model a request names.
        self.served = None if served is None else list(served) or [model]
        # How to chat with a model NAME that the server does not serve.
        self.switch_hint = switch_hint
        self.messages: list[dict[str, str]] = opening(system)

    def clear(self) -> None:
        self.messages = opening(self.system)

    def command(self, line: str, out: TextIO) -> None:
        """Carry out the chat's command ``line`` (which starts with "/"), telling ``out``."""
        word, _, rest = line.partition(" ")
        rest = rest.strip()
        if word == "/help":
            width = max(len(name) for name, _ in CHAT_COMMANDS)
            for name, what in CHAT_COMMANDS:
                out.write(f"  {name:<{width}}  {what}\n")
            out.write(f"  A line starting with {ESCAPE} sends a message that starts with /.\n")
        elif word == "/clear":
            self.clear()
            out.write("A new conversation.\n")
        elif word == "/system":
            if not rest:
                shown = repr(self.system) if self.system else "none"
                out.write(f"The system prompt: {shown}. /system TEXT sets it.\n")
                return
            self.system = rest
            self.messages = [m for m in self.messages if m["role"] != "system"]
            self.messages.insert(0, {"role": "system", "content": rest})
            out.write("The system prompt is set; it opens the conversation from now on.\n")
        elif word == "/model":
            self._switch(rest, out)
        else:
            out.write(
                f"{word} is not a command of the chat: /help lists them; start with {ESCAPE} to send"
                " a message that starts with /.\n"
            )

    def _switch(self, name: str, out: TextIO) -> None:
        if self.served is None:
            if name:
                self.model = name
                out.write(f"Now chatting with {name}; the conversation goes on.\n")
            else:
                out.write(f"Chatting with {self.model}; /model NAME names another model the server holds.\n")
            return
        if not name:
            listed = ", ".join(f"{m} (now)" if m == self.model else m for m in self.served)
            out.write(f"The server serves: {listed}.\n")
            return
        if name == self.model:
            out.write(f"Already chatting with {name}.\n")
        elif name in self.served and self.refusal is not None and (line := self.refusal(name)) is not None:
            out.write(f"{line}.\n")
        elif name in self.served:
            self.model = name
            out.write(f"Now chatting with {name}; the conversation goes on.\n")
        else:
            serves = (
                f"This server serves only {self.served[0]}" if len(self.served) == 1
                else f"This server serves {', '.join(self.served)}, not {name}"
            )
            out.write(f"{serves}." + (f" To chat with {name}: {self.switch_hint(name)}" if self.switch_hint else "") + "\n")


def run_chat_loop(
    url: str,
    api_key: str | None,
    model: str,
    read_line: Callable[[str], str],
    out: TextIO,
    max_tokens: int | None = None,
    temperature: float | None = None,
    system: str | None = None,
    served: Sequence[str] | None = (),
    switch_hint: Callable[[str], str] | None = None,
    refusal: Callable[[str], str | None] | None = None,
) -> None:
    """The interactive chat: one question per line, until /exit or end of input; a
    ``system`` text opens the conversation and goes with every question. A line that
    starts with "/" is one of the chat's commands (``CHAT_COMMANDS``); ``served`` are the
    models the server serves, and ``switch_hint`` says how to chat with another one."""
    session = ChatSession(model, system, served, switch_hint, refusal)
    while True:
        try:
            line = read_line("> ")
        except EOFError:
            out.write("\n")
            return
        except KeyboardInterrupt:
            out.write("\n")  # as in a shell: Ctrl-C at the prompt gives a new prompt
            continue
        question = line.strip()
        if question in EXIT_COMMANDS:
            return
        if not question:
            continue
        if question.startswith(ESCAPE):
            question = question[1:]
        elif question.startswith("/"):
            session.command(question, out)
            out.flush()
            continue
        messages = session.messages
        messages.append({"role": "user", "content": question})
        try:
            ask(url, api_key, session.model, messages, out, max_tokens, temperature)
            out.write("\n")
        except KeyboardInterrupt:
            out.write("\n[stopped]\n")
        except ChatError as exc:
            # The question stays unanswered: take it back so that it can be asked again.
            del messages[-2:]
            reporter.print_error(str(exc))
        out.flush()


def opening(system: str | None) -> list[dict[str, str]]:
    """The conversation before its first question."""
    return [{"role": "system", "content": system}] if system else []


def chat_refusal(home: Path) -> Callable[[str], str | None]:
    """The line that refuses a chat with a model by the name the server serves it by;
    None for a chat model, or one this home does not know."""
    from .models import kinds
    from .models.names import served_names
    from .models.record import read_models

    installed = read_models(home).models
    names = served_names(installed)
    by_served = {names.get(m.name, m.name): m for m in installed}

    def refusal(name: str) -> str | None:
        model = by_served.get(name)
        return None if model is None else kinds.not_for_chat(name, model.kind)

    return refusal


def check_chat_model(home: Path, name: str | None) -> None:
    """ChatError with a line that says what the model is for, when the model a chat would
    talk to (``name``, else the running server's default or the home's) does not chat."""
    from .models import kinds
    from .models.record import read_models
    from .serving.record import running_server

    running = running_server(home)
    if running is not None and running.serves(name):
        name = running.model_for(name)
    installed = read_models(home)
    name = name or installed.default
    model = next((m for m in installed.models if m.name == name), None)
    line = None if model is None else kinds.not_for_chat(model.name, model.kind)
    if line is not None:
        chatting = [m.name for m in installed.models if kinds.chats(m.kind)]
        hint = f"chat models installed: {', '.join(chatting)}" if chatting else "no chat model is installed"
        raise ChatError(f"{line} ({hint})")


def run_chat_command(args: argparse.Namespace) -> int:
    home = home_from(args)
    try:
        ollama = server.ollama_in_charge(home, getattr(args, "runtime", None), os.environ)
        if ollama is not None:
            # Any model it holds: it loads the one a request names.
            return _chat(args, f"{ollama}/v1", None, ollama_model(home, args.model), None, None)
        api_key = client_api_key(home, os.environ)
        check_chat_model(home, args.model)
        running = server.running_server(home)
        with server.session_server(home, args.model, api_key) as record:
            ours = running is None or running.pid != record.pid
            return _chat(args, record.url, api_key, record.model_for(server.served_name(home, args.model)),
                         record.models, switch_hint(home, started_for_the_chat=ours))
    except (server.ServeError, ChatError) as exc:
        reporter.print_error(str(exc))
        return 1


def _chat(
    args: argparse.Namespace, url: str, api_key: str | None, model: str, served: Sequence[str] | None,
    hint: Callable[[str], str] | None,
) -> int:
    max_tokens = getattr(args, "max_tokens", None)
    if args.prompt is not None:
        question = [*opening(args.system), {"role": "user", "content": args.prompt}]
        # Standard output holds the answer alone, for scripts; the note goes beside it.
        ask(url, api_key, model, question, sys.stdout, max_tokens, args.temperature, notes=sys.stderr, end="\n")
        return 0
    if sys.stdin.isatty():
        # Line editing and recall of earlier questions at the prompt.
        with contextlib.suppress(ImportError):
            import readline  # noqa: F401
    reporter.print_step(f"Chatting with {model} at {url}")
    reporter.print_detail("/help lists the chat's commands; /exit or Ctrl-D ends the chat; Ctrl-C stops an answer.")
    run_chat_loop(url, api_key, model, input, sys.stdout, max_tokens, args.temperature, args.system,
                  served=served, switch_hint=hint, refusal=chat_refusal(home_from(args)))
    return 0


def switch_hint(home: Path, started_for_the_chat: bool) -> Callable[[str], str]:
    """How to chat with a model the server does not serve."""

    def hint(name: str) -> str:
        chat_with = reporter.command_for(home, "chat", "--model", name)
        if started_for_the_chat:
            return f"end this chat (/exit), then `{chat_with}`"
        return (
            f"stop the home's server (`{reporter.command_for(home, 'stop')}`), then `{chat_with}`;"
            f" or `{reporter.command_for(home, 'serve', '--detach')}` serves every installed model"
        )

    return hint


def ollama_model(home: Path, name: str | None) -> str:
    """The ollama model to chat with: ``name``, else the ollama tag of the home's default model."""
    if name is not None:
        return name
    default = server.default_model(home)
    tag = None if default is None else default.ollama
    if not tag:
        raise ChatError("name the ollama model to chat with: --model NAME (a model that `ollama list` shows)")
    return tag
