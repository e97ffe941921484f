"""Command line of vorn_builder: ``vorn-builder`` or ``python -m vorn_builder``.

    vorn-builder autoset [--all] [--engine] [--gui] [--cli] [--backend] [--air]
                         [--rebuild] [--home DIR] [--ram GB] [--vram GB] [--from-kit DIR]
    vorn-builder kit DIR [--backend cpu|cuda|hip|vulkan|metal] [--home DIR]
    vorn-builder hardware [--json] [--ram GB] [--vram GB] [--rpc H:P,...]
    vorn-builder pull [NAME | OWNER/REPO[:QUANT] | --from FILE.gguf] [--name NAME] [--file FILE]
                      [--revision REV] [--list] [--yes] [--runtime NAME] [--home DIR]
    vorn-builder models [--default NAME] [--rm NAME] [--json] [--home DIR]
    vorn-builder rm NAME [--default OTHER] [--home DIR]
    vorn-builder status [--json] [--home DIR]
    vorn-builder logs [build|server] [-f] [-n N] [--home DIR]
    vorn-builder serve [--model NAME] [--host H] [--port P] [--api-key KEY] [--detach] [--gui]
                       [--ctx N] [--gpu-layers N] [--threads N] [--parallel N]
                       [--flash-attn on|off|auto] [--rpc H:P,...] [--queue-timeout S] [--queue-max N]
                       [--runtime llama.cpp|ollama] [--verbose] [--home DIR]
    vorn-builder stop [--home DIR]
    vorn-builder worker [--host H] [--port P] [--threads N] [--trusted-network] [--home DIR]
    vorn-builder chat [--model NAME] [--prompt TEXT] [--max-tokens N] [--system TEXT] [--temperature T]
                      [--runtime llama.cpp|ollama] [--home DIR]
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Callable, Sequence

from . import __version__

# Only parsing and dispatch live here: each handler's module is imported when its
# command runs, so that `--help` and the light commands start at once.
COMPONENT_FLAGS = ("engine", "gui", "cli", "backend", "air")
# Where `serve` listens unless told otherwise.
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
# The engine's own default port for a worker.
DEFAULT_WORKER_PORT = 50052
# The longest answer the terminal chat asks for, unless told otherwise: a few pages of
# text, and an end to a small model that repeats itself.
CHAT_MAX_TOKENS = 2048
RUNTIMES = ("llama.cpp", "ollama")


def _gigabytes(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expected a number of gigabytes, got {text!r}")
    return value


def _folder(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("expected a folder, got an empty text")
    return text


def _terminal_columns() -> int:
    """The terminal's width as shutil.get_terminal_size() gives it: COLUMNS, else the
    standard output's terminal, else 80."""
    try:
        columns = int(os.environ.get("COLUMNS", ""))
    except ValueError:
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


class _HelpFormatter(argparse.HelpFormatter):
    # argparse makes a formatter for every argument it adds, and its own default
    # width imports shutil, which costs more than the parsing.
    def __init__(self, prog: str) -> None:
        super().__init__(prog, width=_terminal_columns() - 2)


class _Parser(argparse.ArgumentParser):
    """An ArgumentParser with the formatter above; the subcommands' parsers are of this
    class too."""

    # A subcommand's parser: an argument it does not know is its error, told with its
    # usage (argparse leaves it to the top parser, whose usage names no option).
    strict = False

    def parse_known_args(self, args=None, namespace=None):  # type: ignore[no-untyped-def]
        parsed, extras = super().parse_known_args(args, namespace)
        if self.strict and extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}")
        return parsed, extras

    def __init__(self, *args: object, **kwargs: object) -> None:
        kwargs.setdefault("formatter_class", _HelpFormatter)
        super().__init__(*args, **kwargs)  # type: ignore[arg-type]

    def _check_value(self, action: argparse.Action, value: object) -> None:
        # A mistyped command or choice names the nearest one.
        choices = action.choices
        if choices is not None and isinstance(value, str) and value not in choices:
            import difflib

            close = difflib.get_close_matches(value, [str(c) for c in choices], n=1)
            if close:
                listed = ", ".join(repr(c) for c in choices)
                raise argparse.ArgumentError(
                    action, f"invalid choice: {value!r}; did you mean {close[0]!r}? (choose from {listed})"
                )
        super()._check_value(action, value)


class _CommandParser(_Parser):
    strict = True


def build_parser(argv: Sequence[str] | None = None) -> argparse.ArgumentParser:
    """The command line's parser. Given the arguments it is to parse, it holds only what
    they need: the command they name with its options, or else every command's name and
    summary (for the help, and for a mistyped command's nearest match)."""
    parser = _Parser(
        prog="vorn-builder",
        description="Install and configure a toolchain for running language models locally.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_CommandParser)
    named = argv[0] if argv else None
    if argv is not None and named in COMMANDS:
        wanted = {named: True}
    else:
        wanted = {name: argv is None for name in COMMANDS}
    for name, with_options in wanted.items():
        summary, description, add_options = COMMANDS[name]
        command = commands.add_parser(name, help=summary, description=description)
        if with_options:
            add_options(command)
    return parser


def _add_autoset_options(autoset: argparse.ArgumentParser) -> None:
    picked = autoset.add_argument_group("components")
    picked.add_argument("--all", action="store_true", help="install every component")
    for name in COMPONENT_FLAGS:
        picked.add_argument(f"--{name}", action="store_true", help=f"install the {name} component")
    autoset.add_argument(
        "--home", metavar="DIR", type=_folder, help="home directory to set up (default: $VORN_HOME or ~/.vorn)"
    )
    autoset.add_argument(
        "--ram", metavar="GB", type=_gigabytes, help="use this much system memory instead of the detected figure"
    )
    autoset.add_argument(
        "--vram", metavar="GB", type=_gigabytes, help="use this much graphics memory instead of the detected figure (0: no GPU)"
    )
    autoset.add_argument(
        "--rebuild", action="store_true",
        help="build the engine again even when a sound build is cached, for example after installing a GPU"
        " toolkit (implies --engine)",
    )
    autoset.add_argument(
        "--from-kit",
        metavar="DIR",
        help="install from the kit in DIR only, with no network (its files are checked first)",
    )
    autoset.set_defaults(handler=_package_handler("commands", "run_autoset_command"))


def _add_hardware_options(hw: argparse.ArgumentParser) -> None:
    hw.add_argument(
        "--json", action="store_true",
        help="print the hardware report as JSON, with the recommendation, the runtime and the table",
    )
    hw.add_argument("--ram", metavar="GB", type=_gigabytes, help="preview a machine with this much system memory")
    hw.add_argument(
        "--vram", metavar="GB", type=_gigabytes, help="preview a machine with this much graphics memory (0: no GPU)"
    )
    hw.add_argument(
        "--rpc", metavar="H:P,...", help="count the memory of these workers (`vorn-builder worker`) in the table"
    )
    hw.set_defaults(handler=_package_handler("commands", "run_hardware_command"))


def _add_pull_options(pull: argparse.ArgumentParser) -> None:
    pull.add_argument(
        "name", nargs="?", metavar="NAME",
        help="a catalogue name, or a repository of the hub: OWNER/REPO[:QUANT], or its address",
    )
    pull.add_argument(
        "--from", dest="source", metavar="PATH",
        help="import this GGUF file instead, or convert this folder of safetensors (config.json, weights, tokenizer)",
    )
    pull.add_argument(
        "--quant", metavar="TYPE",
        help="the quantisation: as :QUANT for a GGUF repository; for safetensors, converted here, the output type"
        " (f16, bf16, q8_0, or the engine's Q4_K_M, Q5_K_M, Q6_K, ...; default: chosen by the fit)",
    )
    pull.add_argument(
        "--keep-source", action="store_true",
        help="keep a converted repository's safetensors (under the home's sources/) instead of removing them",
    )
    pull.add_argument(
        "--name", dest="as_name", metavar="NAME",
        help="install the model as NAME (ASCII letters, digits, '.', '_', '-'; default: from the repository or file)",
    )
    pull.add_argument("--file", metavar="FILE", help="the repository's GGUF file to fetch, in place of :QUANT")
    pull.add_argument("--revision", metavar="REV", help="the repository's branch, tag or commit (default: main)")
    pull.add_argument(
        "--list", action="store_true",
        help="list the repository's GGUF files by quantisation, with sizes and what fits this machine; fetch nothing",
    )
    pull.add_argument("-y", "--yes", action="store_true", help="fetch a large model without asking first")
    pull.add_argument("--projector", metavar="FILE", help="with --from: the vision model's projector (mmproj) file")
    # Given by a kit's install for each file it checked: the copy must be the file it checked.
    pull.add_argument("--expect-sha256", action="append", metavar="NAME=HEX", help=argparse.SUPPRESS)
    pull.add_argument(
        "--runtime", choices=RUNTIMES,
        help="fetch for this runtime (default: the engine when it is installed, else an ollama server that answers)",
    )
    _add_home_option(pull)
    pull.set_defaults(handler=_toolchain_handler("models.commands", "run_pull_command"))


def _add_models_options(models: argparse.ArgumentParser) -> None:
    models.add_argument("--default", metavar="NAME", help="make the installed model NAME the default")
    models.add_argument("--json", action="store_true", help="print the record as JSON")
    models.add_argument(
        "--rm", metavar="NAME",
        help="remove the installed model NAME and the home's file of it (the default only with --default OTHER)",
    )
    _add_home_option(models)
    models.set_defaults(handler=_toolchain_handler("models.commands", "run_models_command"))


def _add_rm_options(rm: argparse.ArgumentParser) -> None:
    rm.add_argument("name", metavar="NAME", help="installed model to remove")
    rm.add_argument("--default", metavar="OTHER", help="make OTHER the default model in its place")
    _add_home_option(rm)
    rm.set_defaults(handler=_toolchain_handler("models.commands", "run_rm_command"))


def _add_status_options(status: argparse.ArgumentParser) -> None:
    status.add_argument("--json", action="store_true", help="print the status as JSON, for scripts")
    _add_home_option(status)
    status.set_defaults(handler=_toolchain_handler("status", "run_status_command"))


def _add_logs_options(logs: argparse.ArgumentParser) -> None:
    logs.add_argument("which", nargs="?", choices=("build", "server"), help="which log (default: the one written last)")
    logs.add_argument("-f", "--follow", action="store_true", help="keep printing what is added, until Ctrl-C")
    logs.add_argument(
        "-n", "--lines", metavar="N", type=_whole_number(0, None, "a whole number of lines"), default=40,
        help="lines from the end to show first (default: %(default)s)",
    )
    _add_home_option(logs)
    logs.set_defaults(handler=_toolchain_handler("logs", "run_logs_command"))


def _add_kit_options(kit: argparse.ArgumentParser) -> None:
    kit.add_argument("dir", metavar="DIR", help="folder of the kit (made if missing)")
    kit.add_argument(
        "--backend",
        choices=("cpu", "cuda", "hip", "metal", "vulkan"),
        help="build the engine for this backend, for another machine (default: this machine's own build)",
    )
    _add_home_option(kit)
    kit.set_defaults(handler=_toolchain_handler("kit", "run_kit_command"))


def _whole_number(low: int, high: int | None, expected: str) -> Callable[[str], int]:
    """An argparse type: a whole number from ``low`` to ``high`` (no bound when None)."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"expected {expected}, got {text!r}")
        return value

    return parse


_port = _whole_number(0, 65535, "a port number from 0 to 65535")
_positive = _whole_number(1, None, "a positive whole number")


def _package_handler(module: str, function: str) -> Callable[[argparse.Namespace], int]:
    """The handler ``function`` of this package's module ``module``, imported when the
    command runs: a command pays only for its own imports, and `--help` works even
    where a handler's module cannot be imported."""

    def run(args: argparse.Namespace) -> int:
        # __import__ rather than importlib, which a command would import for this alone.
        name = f"{__package__}.{module}"
        __import__(name)
        return int(getattr(sys.modules[name], function)(args))

    return run


def _toolchain_handler(module: str, function: str) -> Callable[[argparse.Namespace], int]:
    """The handler ``function`` of toolchain module ``module``, imported when the command runs."""
    return _package_handler(f"toolchain.{module}", function)


def _add_home_option(command: argparse.ArgumentParser) -> None:
    command.add_argument("--home", metavar="DIR", type=_folder, help="home directory (default: $VORN_HOME or ~/.vorn)")


def _refuse_unusable_home(args: argparse.Namespace) -> bool:
    """For a command taking --home: say so and return True when its home (the option,
    else VORN_HOME, else ~/.vorn) is something other than a folder."""
    if "home" not in vars(args):
        return False
    from .home import chosen_home, home_problem

    problem = home_problem(chosen_home(args.home))
    if problem is None:
        return False
    from . import reporter

    reporter.print_error(problem)
    reporter.print_hint("move it away, or name another folder with --home (or VORN_HOME), then run again")
    return True


def _add_serve_options(serve: argparse.ArgumentParser) -> None:
    serve.add_argument(
        "--model", metavar="NAME", help="serve only this installed model or GGUF file (default: every installed model)"
    )
    serve.add_argument("--host", default=DEFAULT_HOST, help="address to listen on (default: %(default)s)")
    serve.add_argument(
        "--port", type=_port, default=DEFAULT_PORT, help="port to listen on, 0 for a free one (default: %(default)s)"
    )
    serve.add_argument(
        "--api-key",
        metavar="KEY",
        help="key every request must carry; other users can read it on the command line, so prefer"
        " $VORN_API_KEY or <home>/config/api_key (the default)",
    )
    serve.add_argument("--ctx", metavar="N", type=_positive, help="context tokens, shared by the slots (default: the model's, as memory allows)")
    serve.add_argument("--parallel", metavar="N", type=_positive, help="requests decoded at once (default: as many 4k users as memory holds)")
    serve.add_argument(
        "--threads", metavar="N", type=_positive,
        help="CPU threads for prompts and generation, kept whatever the load (default: the idle cores but one,"
        " at least half of them, chosen again when the machine's load changes; a router's models share them)",
    )
    serve.add_argument(
        "--queue-timeout", metavar="S", type=_whole_number(1, None, "a whole number of seconds"),
        help="refuse (503) a request that would wait longer than this for a slot (default: 60)",
    )
    serve.add_argument(
        "--queue-max", metavar="N", type=_positive, help="the most requests that may wait for a slot (default: 200)"
    )
    serve.add_argument(
        "--gpu-layers", metavar="N", type=_whole_number(0, None, "a whole number of layers"),
        help="layers kept in GPU memory (default: as many as fit)",
    )
    serve.add_argument(
        "--verbose", action="store_true",
        help="the engine's server logs every step into server.log (which device each layer went to, each request)",
    )
    serve.add_argument(
        "--flash-attn", choices=("on", "off", "auto"), help="the engine's flash attention (default: auto)"
    )
    serve.add_argument(
        "--rpc", metavar="H:P,...",
        help="spread the model's layers over these workers (`vorn-builder worker` on each); needs --model"
        " when more than one model is installed",
    )
    serve.add_argument("--detach", action="store_true", help="run in the background; end it with `vorn-builder stop`")
    serve.add_argument("--gui", action="store_true", help="also serve the chat page at / on the same address")
    serve.add_argument(
        "--runtime", choices=RUNTIMES,
        help="ollama: name the API of the ollama server that answers instead of starting one (default: the engine"
        " when it is installed, else an ollama server that answers)",
    )
    _add_home_option(serve)
    serve.set_defaults(handler=_toolchain_handler("serving.command", "run_serve_command"))


def _add_stop_options(stop: argparse.ArgumentParser) -> None:
    _add_home_option(stop)
    stop.set_defaults(handler=_toolchain_handler("serving.command", "run_stop_command"))


def _temperature(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 <= value <= 2:
        raise argparse.ArgumentTypeError(f"expected a temperature from 0 to 2, got {text!r}")
    return value


def _add_chat_options(chat_command: argparse.ArgumentParser) -> None:
    chat_command.add_argument("--model", metavar="NAME", help="installed model to chat with")
    chat_command.add_argument("--prompt", metavar="TEXT", help="answer TEXT once, printing only the answer")
    chat_command.add_argument(
        "--max-tokens", metavar="N", type=_positive, default=CHAT_MAX_TOKENS,
        help="end each answer after at most N tokens, with a note saying so (default: %(default)s)",
    )
    chat_command.add_argument("--system", metavar="TEXT", help="a system prompt that opens the conversation")
    chat_command.add_argument(
        "--temperature", metavar="T", type=_temperature, help="sampling temperature, 0 (greedy) to 2"
    )
    chat_command.add_argument(
        "--runtime", choices=RUNTIMES,
        help="ollama: chat with the ollama server that answers, --model naming its model (default: the engine"
        " when it is installed, else an ollama server that answers)",
    )
    _add_home_option(chat_command)
    chat_command.set_defaults(handler=_toolchain_handler("chat", "run_chat_command"))


def _add_worker_options(worker: argparse.ArgumentParser) -> None:
    worker.add_argument("--host", default=DEFAULT_HOST, help="IPv4 address to listen on (default: %(default)s)")
    worker.add_argument(
        "--port", type=_port, default=DEFAULT_WORKER_PORT, help="port to listen on, 0 for a free one (default: %(default)s)"
    )
    worker.add_argument("--threads", metavar="N", type=_positive, help="CPU threads (default: as serve chooses its own: the idle cores, one kept from 4 cores on)")
    worker.add_argument(
        "--trusted-network", action="store_true",
        help="allow an address other than loopback: everyone who reaches it can use this machine",
    )
    _add_home_option(worker)
    worker.set_defaults(handler=_toolchain_handler("serving.worker", "run_worker_command"))


# Every command: its summary in the list of commands, its description, what adds its options.
COMMANDS: dict[str, tuple[str, str | None, Callable[[argparse.ArgumentParser], None]]] = {
    "autoset": (
        "detect the hardware, set up the home directory and install components",
        "One automatic set-up pass: detect the hardware, recommend a model size, bootstrap the home "
        "directory, install the requested components and write the default configuration.",
        _add_autoset_options,
    ),
    "hardware": (
        "show what this machine can run",
        "Detect the hardware and show which model tiers fit, which one a set-up pass recommends and how "
        "to fetch its model. Writes nothing; --ram and --vram preview another machine.",
        _add_hardware_options,
    ),
    "pull": (
        "fetch a model of the catalogue or of the hub, or import a local GGUF file",
        "Fetch a model of the catalogue (by default the one recommended for this machine) or the GGUF"
        " model of a repository of the hub (OWNER/REPO, with :QUANT or --file for a quantisation; without,"
        " the largest that fits this machine) into the home's models folder, checking the sha256 of each"
        " file. With ollama as the runtime and an ollama server answering, that server pulls it: a"
        " repository of the hub as ollama names one, the hub's short address, then OWNER/REPO:QUANT."
        " Running it again after an interrupted download resumes it.",
        _add_pull_options,
    ),
    "models": (
        "list the installed models and which is the default",
        None,
        _add_models_options,
    ),
    "serve": (
        "run the local OpenAI-compatible server",
        "Serve models over an OpenAI-compatible API (under /v1) with the engine's own server. Without "
        "--model every installed model is served, each loaded when a request names it. Listens on "
        "127.0.0.1 unless told otherwise; any other address needs an API key ($VORN_API_KEY or "
        "<home>/config/api_key).",
        _add_serve_options,
    ),
    "stop": (
        "end the server started with `serve --detach`",
        None,
        _add_stop_options,
    ),
    "chat": (
        "chat with a model in the terminal",
        "Chat with the running server, or with one started for the session. /exit or end of input ends "
        "the chat; Ctrl-C stops an answer. In the chat: /help lists the commands, /clear starts a new "
        "conversation, /system TEXT sets the system prompt, /model NAME chats with another model the server "
        "serves; an unknown /word is answered by the chat, and a line starting with // sends a message that "
        "starts with /.",
        _add_chat_options,
    ),
    "worker": (
        "lend this machine to a server on another one (the engine's RPC worker)",
        "Run the engine's ggml-rpc-server, which holds and computes the layers that `vorn-builder serve "
        "--rpc H:P` gives it. Its protocol has no password and no encryption: anyone who reaches the port"
        " gets the use of this machine, so it listens on 127.0.0.1 unless --trusted-network is given.",
        _add_worker_options,
    ),
    "kit": (
        "gather what it takes to set up a machine without network",
        "Gather into DIR the wheels of this package and of every installed component, the default model "
        "and a manifest with the sha256 of every file; `vorn-builder autoset --from-kit DIR` installs "
        "from it on a machine without network.",
        _add_kit_options,
    ),
    "rm": (
        "remove an installed model",
        "Remove the installed model NAME: its record and the home's own file of it (a file you imported "
        "stays where you keep it; a model ollama keeps is only forgotten here). The default model is "
        "removed only when it is the last one, or with --default naming the one that takes its place.",
        _add_rm_options,
    ),
    "status": (
        "show the engine, the models and the running server of the home",
        "Show the home's engine (version, backend, GPU offload), its models and the default, and each "
        "running server (URL, model, pid, uptime).",
        _add_status_options,
    ),
    "logs": (
        "show the last engine build's log or the server's log",
        "Show the end of the last engine build's log (build) or of the server's log (server); without a "
        "choice, of the one written last.",
        _add_logs_options,
    ),
}


def main(argv: Sequence[str] | None = None) -> int:
    # A device name or a path with odd bytes must not crash a report on an
    # ASCII-only terminal.
    reconfigure = getattr(sys.stdout, "reconfigure", None)
    if reconfigure is not None:
        reconfigure(errors="replace")
    args = build_parser(sys.argv[1:] if argv is None else argv).parse_args(argv)
    try:
        if _refuse_unusable_home(args):
            return 1
        return int(args.handler(args))
    except KeyboardInterrupt:
        from . import reporter

        reporter.print_error("interrupted")
        return 130
    except Exception as exc:
        if os.environ.get("VORN_DEBUG"):
            raise
        from .commands import report_failure

        report_failure(exc)
        return 1


if __name__ == "__main__":
    sys.exit(main())
