"""Command line of vorn_builder: ``vorn-builder`` or ``python -m vorn_builder``.

    vorn-builder autoset [--all] [--engine] [--gui] [--cli] [--backend] [--air]
                         [--home DIR] [--ram GB] [--vram GB] [--from-kit DIR]
    vorn-builder kit DIR [--backend cpu|cuda|hip|vulkan|metal] [--home DIR]
    vorn-builder hardware [--json] [--ram GB] [--vram GB]
    vorn-builder pull [NAME | --from FILE.gguf] [--runtime NAME] [--home DIR]
    vorn-builder models [--default NAME] [--json] [--home DIR]
    vorn-builder serve [--model NAME] [--host H] [--port P] [--api-key KEY] [--detach] [--gui]
                       [--ctx N] [--gpu-layers N] [--threads N] [--parallel N] [--home DIR]
    vorn-builder stop [--home DIR]
    vorn-builder chat [--model NAME] [--prompt TEXT] [--max-tokens N] [--home DIR]
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import os
import sys
import traceback
from collections.abc import Callable, MutableMapping, Sequence
from pathlib import Path

from . import __version__, bootstrap, config_backups, failures, hardware, installer, reporter

COMPONENT_FLAGS = ("engine", "gui", "cli", "backend", "air")
# Option -> the variable it sets for the hardware probe.
HARDWARE_OVERRIDES = (("ram", "--ram", "VORN_RAM_GB"), ("vram", "--vram", "VORN_VRAM_GB"))
# The name the compiled module gives the configuration writer in tracebacks.
CONFIG_WRITER_FRAME = "vorn_builder.autoset.write_default_config"
# Where `serve` listens unless told otherwise.
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000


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


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vorn-builder",
        description="Install and configure a toolchain for running language models locally.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    autoset = commands.add_parser(
        "autoset",
        help="detect the hardware, set up the home directory and install components",
        description="One automatic set-up pass: detect the hardware, recommend a model size,"
        " bootstrap the home directory, install the requested components and write the"
        " default configuration.",
    )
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
    autoset.set_defaults(handler=run_autoset_command)

    _add_hardware_command(commands)
    _add_pull_command(commands)
    _add_models_command(commands)
    _add_serve_command(commands)
    _add_stop_command(commands)
    _add_chat_command(commands)
    _add_gui_option(commands.choices["serve"])
    _add_from_kit_option(commands.choices["autoset"])
    _add_kit_command(commands)
    return parser


def _add_hardware_command(commands: argparse._SubParsersAction) -> None:
    hw = commands.add_parser(
        "hardware",
        help="show what this machine can run",
        description="Detect the hardware and show which model tiers fit, which one a set-up pass"
        " recommends and how to fetch its model. Writes nothing; --ram and --vram preview"
        " another machine.",
    )
    hw.add_argument(
        "--json", action="store_true",
        help="print the hardware report as JSON, with the recommendation, the runtime and the table",
    )
    hw.add_argument("--ram", metavar="GB", type=_gigabytes, help="preview a machine with this much system memory")
    hw.add_argument(
        "--vram", metavar="GB", type=_gigabytes, help="preview a machine with this much graphics memory (0: no GPU)"
    )
    hw.set_defaults(handler=run_hardware_command)


def _add_pull_command(commands: argparse._SubParsersAction) -> None:
    pull = commands.add_parser(
        "pull",
        help="fetch a model of the catalogue, or import a local GGUF file",
        description="Fetch a model of the catalogue into the home's models folder (by default the"
        " one recommended for this machine), checking its sha256; with ollama as the runtime and"
        " an ollama server answering, that server pulls it. Running it again after an interrupted"
        " download resumes it.",
    )
    pull.add_argument("name", nargs="?", metavar="NAME", help="catalogue name of the model")
    pull.add_argument("--from", dest="source", metavar="FILE", help="import this GGUF file instead")
    pull.add_argument(
        "--runtime", choices=("llama.cpp", "ollama"), help="fetch for this runtime instead of the one chosen for this machine"
    )
    _add_home_option(pull)
    pull.set_defaults(handler=_toolchain_handler("models", "run_pull_command"))


def _add_models_command(commands: argparse._SubParsersAction) -> None:
    models = commands.add_parser("models", help="list the installed models and which is the default")
    models.add_argument("--default", metavar="NAME", help="make the installed model NAME the default")
    models.add_argument("--json", action="store_true", help="print the record as JSON")
    _add_home_option(models)
    models.set_defaults(handler=_toolchain_handler("models", "run_models_command"))


def _add_gui_option(serve: argparse.ArgumentParser) -> None:
    serve.add_argument("--gui", action="store_true", help="also serve the chat page at / on the same address")


def _add_from_kit_option(autoset: argparse.ArgumentParser) -> None:
    autoset.add_argument(
        "--from-kit",
        metavar="DIR",
        help="install from the kit in DIR only, with no network (its files are checked first)",
    )


def _add_kit_command(commands: argparse._SubParsersAction) -> None:
    kit = commands.add_parser(
        "kit",
        help="gather what it takes to set up a machine without network",
        description="Gather into DIR the wheels of this package and of every installed component,"
        " the default model and a manifest with the sha256 of every file; `vorn-builder autoset"
        " --from-kit DIR` installs from it on a machine without network.",
    )
    kit.add_argument("dir", metavar="DIR", help="folder of the kit (made if missing)")
    kit.add_argument(
        "--backend",
        choices=("cpu", "cuda", "hip", "metal", "vulkan"),
        help="build the engine for this backend, for another machine (default: this machine's own build)",
    )
    _add_home_option(kit)
    kit.set_defaults(handler=_toolchain_handler("kit", "run_kit_command"))


def _apply_hardware_options(args: argparse.Namespace, env: MutableMapping[str, str]) -> None:
    """Set the memory overrides given as options, so that the probe's note names the option."""
    for attribute, option, variable in HARDWARE_OVERRIDES:
        value = getattr(args, attribute)
        if value is None:
            env.pop(variable + hardware.OPTION_SUFFIX, None)
        else:
            env[variable] = f"{value:g}"
            env[variable + hardware.OPTION_SUFFIX] = option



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


def _toolchain_handler(module: str, function: str) -> Callable[[argparse.Namespace], int]:
    """The handler ``function`` of toolchain module ``module``, imported when the command runs:
    `hardware` and `--help` then work even where the toolchain cannot be imported."""

    def run(args: argparse.Namespace) -> int:
        handler = getattr(importlib.import_module(f"{__package__}.toolchain.{module}"), function)
        return int(handler(args))

    return run


def _add_home_option(command: argparse.ArgumentParser) -> None:
    command.add_argument("--home", metavar="DIR", help="home directory (default: $VORN_HOME or ~/.vorn)")


def _add_serve_command(commands: argparse._SubParsersAction) -> None:
    serve = commands.add_parser(
        "serve",
        help="run the local OpenAI-compatible server",
        description="Serve models over an OpenAI-compatible API (under /v1) with the engine's own"
        " server. Without --model every installed model is served, each loaded when a request"
        " names it. Listens on 127.0.0.1 unless told otherwise; any other address needs an API"
        " key ($VORN_API_KEY or <home>/config/api_key).",
    )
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
    serve.add_argument("--threads", metavar="N", type=_positive, help="CPU threads for prompts and generation (default: the idle cores)")
    serve.add_argument(
        "--gpu-layers", metavar="N", type=_whole_number(0, None, "a whole number of layers"),
        help="layers kept in GPU memory (default: as many as fit)",
    )
    serve.add_argument("--detach", action="store_true", help="run in the background; end it with `vorn-builder stop`")
    _add_home_option(serve)
    serve.set_defaults(handler=_toolchain_handler("server", "run_serve_command"))


def _add_stop_command(commands: argparse._SubParsersAction) -> None:
    stop = commands.add_parser("stop", help="end the server started with `serve --detach`")
    _add_home_option(stop)
    stop.set_defaults(handler=_toolchain_handler("server", "run_stop_command"))


def _add_chat_command(commands: argparse._SubParsersAction) -> None:
    chat_command = commands.add_parser(
        "chat",
        help="chat with a model in the terminal",
        description="Chat with the running server, or with one started for the session."
        " /exit or end of input ends the chat; Ctrl-C stops an answer.",
    )
    chat_command.add_argument("--model", metavar="NAME", help="installed model to chat with")
    chat_command.add_argument("--prompt", metavar="TEXT", help="answer TEXT once, printing only the answer")
    chat_command.add_argument(
        "--max-tokens", metavar="N", type=_positive, help="end each answer after at most N tokens"
    )
    _add_home_option(chat_command)
    chat_command.set_defaults(handler=_toolchain_handler("chat", "run_chat_command"))


def run_autoset_command(args: argparse.Namespace) -> int:
    # The overrides go through the environment because the extension's run
    # reaches the home directory and the hardware probe only through the
    # sibling modules, which read them from there.
    if args.home is not None:
        os.environ["VORN_HOME"] = args.home
    _apply_hardware_options(args, os.environ)
    try:
        # Imported here so that `hardware` works even when the compiled module is missing.
        from . import autoset
        from .toolchain.process import ToolchainError

        run_autoset = autoset.run_autoset
    except (ImportError, AttributeError) as exc:
        # AttributeError: run from a source tree, where `autoset` is the folder of
        # the C++ sources rather than the built module.
        reporter.print_error(f"the compiled module vorn_builder.autoset is not usable: {exc}")
        reporter.print_error("install the package, for example with scripts/setup-venv.sh")
        return 1
    from .toolchain.process import ToolchainError

    flags = {"all": args.all, **{name: getattr(args, name) for name in COMPONENT_FLAGS}}
    home = bootstrap.home_dir()
    config_file = home / "config" / "config.json"
    try:
        if args.from_kit is not None:
            from .toolchain import kit

            # Every file of the kit is checked before anything is installed, or the home made.
            for name in kit.prepare_install(Path(args.from_kit), home):
                flags[name] = True
        # Checked first: a FIFO or a device in place of a file must not stall the pass.
        installer.check_home_files(home)
        with installer.pass_lock(home):
            before = config_backups.snapshot(config_file)
            try:
                done = run_autoset(flags)
            finally:
                for kept in config_backups.kept_since(config_file, before):
                    reporter.print_warning(
                        f"{config_file} could not be read as settings and was replaced; the old file is kept as {kept}"
                    )
    except ToolchainError as exc:
        # A failed build or install: the error names the program, its status and its log.
        reporter.print_error(str(exc))
        return 1
    except OSError as exc:
        # A home directory that cannot be written, a full disk: say what and where.
        _print_failure(failures.explain_os_error(exc, _failing_file(exc, home, config_file)))
        return 1
    except TypeError as exc:
        if not _raised_in(exc, CONFIG_WRITER_FRAME):
            raise
        # The writer's item assignment fails on a file whose top value is no object.
        _print_failure(failures.explain_bad_config(config_file))
        return 1
    return 0 if done else 1


def _raised_in(exc: BaseException, function: str) -> bool:
    return any(frame.f_code.co_name == function for frame, _ in traceback.walk_tb(exc.__traceback__))


def _failing_file(exc: OSError, home: Path, config_file: Path) -> Path:
    # An error without a file name: name the file being written when it is known.
    return config_file if _raised_in(exc, CONFIG_WRITER_FRAME) else home


def _print_failure(lines: list[str]) -> None:
    reporter.print_error(lines[0])
    for line in lines[1:]:
        reporter.print_hint(line)


def run_hardware_command(args: argparse.Namespace) -> int:
    # The preview goes through the same overrides as VORN_RAM_GB and VORN_VRAM_GB,
    # handed to detection only: this process's environment stays as it was.
    env = dict(os.environ)
    _apply_hardware_options(args, env)
    hw = hardware.detect_all(env=env)
    try:
        # Loaded so that the recommendation is the compiled module's own.
        from . import autoset  # noqa: F401
    except ImportError:
        pass
    recommended = reporter.recommend(hw)
    if args.json:
        table = reporter.compatibility_table(hw, recommended)
        model = recommended.model
        print(json.dumps({
            **hw,
            "recommendation": {
                "tier": recommended.tier,
                "model": model.name,
                "title": model.title,
                "repo": model.repo,
                "file": model.file,
                "ollama": model.ollama,
                "fetch": reporter.fetch_command(model, recommended.runtime),
            },
            "runtime": recommended.runtime,
            "table": [row.as_json() for row in table],
        }, indent=2))
    else:
        reporter.print_hardware_report(hw)
        reporter.print_step(f"Based on hardware, recommended model: {recommended.tier}")
        reporter.print_compatibility_report(hw)
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    # A device name or a path with odd bytes must not crash a report on an
    # ASCII-only terminal.
    reconfigure = getattr(sys.stdout, "reconfigure", None)
    if reconfigure is not None:
        reconfigure(errors="replace")
    args = build_parser().parse_args(argv)
    try:
        return int(args.handler(args))
    except KeyboardInterrupt:
        reporter.print_error("interrupted")
        return 130
    except Exception as exc:
        if os.environ.get("VORN_DEBUG"):
            raise
        _print_failure(
            failures.explain_os_error(exc) if isinstance(exc, OSError) else failures.explain_unexpected(exc)
        )
        return 1


if __name__ == "__main__":
    sys.exit(main())
