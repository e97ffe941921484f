"""Chat in the terminal: component "cli" and `vorn-builder chat`.

The chat streams its answers from the home's running server, or from one started
for the session and stopped at its end. It talks to the server with the standard
library's http.client and reads the server-sent events itself: the package needs
no client library of its own, and a chat runs with nothing installed but the engine.
The stream is read line by line up to a bound, so a server sending an endless line
cannot take the memory; an answer whose stream ends without ``[DONE]`` is reported
as cut short. On a terminal the model's text is shown with its control characters
escaped, so an answer cannot retitle, clear or write the clipboard of the terminal.
"""

from __future__ import annotations

import argparse
import contextlib
import http.client
import io
import json
import os
import sys
from collections.abc import Callable, Iterator, Mapping
from pathlib import Path
from typing import Any, TextIO
from urllib.parse import urlsplit

from .. import durable, reporter
from ..home import home_from
from .serving import command as server

EXIT_COMMANDS = ("/exit", "/quit")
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
) -> None:
    """Ask the server at ``url`` (``http://host:port/v1``) and pass each piece of the answer to ``on_text``.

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
        try:
            for event in parse_events(response):
                if "error" in event:
                    raise ChatError(f"the server failed while answering: {event['error']}")
                for choice in event.get("choices") or ():
                    text = (choice.get("delta") or {}).get("content")
                    if text:
                        on_text(text)
        except (OSError, http.client.HTTPException) as exc:
            raise ChatError(f"the connection to {url} broke while answering: {exc}") from None
        except ValueError as exc:
            raise ChatError(f"the server at {url} sent an answer that is not JSON: {exc}") from None
    finally:
        connection.close()


def ask(
    url: str,
    api_key: str | None,
    model: str,
    messages: list[dict[str, str]],
    out: TextIO,
    max_tokens: int | None = None,
    temperature: float | None = None,
) -> str:
    """Stream one answer to ``out`` as it comes; the answer so far, even when interrupted."""
    pieces: list[str] = []
    isatty = getattr(out, "isatty", None)
    on_terminal = bool(isatty and isatty())

    def show(text: str) -> None:
        pieces.append(text)
        out.write(reporter.terminal_text(text) if on_terminal else text)
        out.flush()

    try:
        stream_chat(url, api_key, model, messages, show, max_tokens=max_tokens, temperature=temperature)
    except ChatError:
        if pieces:
            out.write("\n")  # the error goes on a line of its own, after what came
        raise
    finally:
        messages.append({"role": "assistant", "content": "".join(pieces)})
    return "".join(pieces)


def run_chat_loop(
    url: str,
    api_key: str | None,
    model: str,
    read_line: Callable[[str], str],
    out: TextIO,
    max_tokens: int | None = None,
    temperature: float | None = None,
    system: str | None = None,
) -> None:
    """The interactive chat: one question per line, until /exit or end of input; a
    ``system`` text opens the conversation and goes with every question."""
    messages: list[dict[str, str]] = opening(system)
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
        messages.append({"role": "user", "content": question})
        try:
            ask(url, api_key, model, messages, out, max_tokens, temperature)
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


def run_chat_command(args: argparse.Namespace) -> int:
    home = home_from(args)
    try:
        api_key = client_api_key(home, os.environ)
        with server.session_server(home, args.model, api_key) as record:
            model = record.model_for(server.served_name(home, args.model))
            if args.prompt is not None:
                question = [*opening(args.system), {"role": "user", "content": args.prompt}]
                ask(record.url, api_key, model, question, sys.stdout, args.max_tokens, args.temperature)
                sys.stdout.write("\n")
                return 0
            if sys.stdin.isatty():
                # Line editing and recall of earlier questions at the prompt.
                with contextlib.suppress(ImportError):
                    import readline  # noqa: F401
            reporter.print_step(f"Chatting with {model} at {record.url}")
            reporter.print_detail("/exit or Ctrl-D ends the chat; Ctrl-C stops an answer.")
            run_chat_loop(record.url, api_key, model, input, sys.stdout, args.max_tokens, args.temperature, args.system)
            return 0
    except (server.ServeError, ChatError) as exc:
        reporter.print_error(str(exc))
        return 1
