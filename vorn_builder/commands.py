"""The handlers of the `autoset` and `hardware` commands and the report of a failed command.

The command line imports this module only when one of them runs, so that the other
commands do not pay for the installer and the hardware probes at start.
"""

from __future__ import annotations

import argparse
import json
import os
from collections.abc import MutableMapping
from pathlib import Path

from . import failures, fit, hardware, installer, reporter
from .home import home_dir, use_home
from .manifest import COMPONENTS

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# Option -> the variable it sets for the hardware probe.
HARDWARE_OVERRIDES = (("ram", "--ram", "VORN_RAM_GB"), ("vram", "--vram", "VORN_VRAM_GB"))
# The name the compiled module gives the configuration writer in tracebacks.
CONFIG_WRITER_FRAME = "vorn_builder.autoset.write_default_config"


def _apply_hardware_options(args: argparse.Namespace, env: MutableMapping[str, str]) -> None:
    """Set the memory overrides given as options, so that the probe's note names the option."""
    for attribute, option, variable in HARDWARE_OVERRIDES:
        value = getattr(args, attribute)
        if value is None:
            env.pop(variable + hardware.OPTION_SUFFIX, None)
        else:
            env[variable] = f"{value:g}"
            env[variable + hardware.OPTION_SUFFIX] = option


def run_autoset_command(args: argparse.Namespace) -> int:
    # The overrides go through the environment because the extension's run
    # reaches the home directory and the hardware probe only through the
    # sibling modules, which read them from there.
    if args.rebuild and args.from_kit is not None:
        reporter.print_error("--rebuild builds the engine from its source, which a kit does not hold")
        reporter.print_hint("install from the kit without --rebuild; rebuild later on a machine with network")
        return 2
    if args.home is not None:
        use_home(args.home)
    _apply_hardware_options(args, os.environ)
    try:
        # Imported here so that `hardware` works even when the compiled module is missing.
        from . import autoset
        from .process import ToolchainError

        run_autoset = autoset.run_autoset
    except (ImportError, AttributeError) as exc:
        # AttributeError: run from a source tree, where `autoset` is the folder of
        # the C++ sources rather than the built module.
        reporter.print_error(f"the compiled module vorn_builder.autoset is not usable: {exc}")
        reporter.print_error("install the package, for example with scripts/setup-venv.sh")
        return 1
    from .process import ToolchainError

    flags = {"all": args.all, **{name: getattr(args, name) for name in COMPONENTS}}
    if args.rebuild:
        # The engine's install is called by the compiled module, so the request goes
        # through the environment, as the home does.
        from .toolchain.engine.build import REBUILD_ENV

        flags["engine"] = True
        os.environ[REBUILD_ENV] = "1"
    home = home_dir()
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
            from . import config_backups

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
        print_failure(failures.explain_os_error(exc, _failing_file(exc, home, config_file)))
        return 1
    except TypeError as exc:
        if not _raised_in(exc, CONFIG_WRITER_FRAME):
            raise
        # The writer's item assignment fails on a file whose top value is no object.
        print_failure(failures.explain_bad_config(config_file))
        return 1
    return 0 if done else 1


def _raised_in(exc: BaseException, function: str) -> bool:
    entry = exc.__traceback__
    while entry is not None:
        if entry.tb_frame.f_code.co_name == function:
            return True
        entry = entry.tb_next
    return False


def _failing_file(exc: OSError, home: Path, config_file: Path) -> Path:
    # An error without a file name: name the file being written when it is known.
    return config_file if _raised_in(exc, CONFIG_WRITER_FRAME) else home


def print_failure(lines: list[str]) -> None:
    reporter.print_error(lines[0])
    for line in lines[1:]:
        reporter.print_hint(line)


def run_hardware_command(args: argparse.Namespace) -> int:
    # The preview goes through the same overrides as VORN_RAM_GB and VORN_VRAM_GB,
    # handed to detection only: this process's environment stays as it was.
    env = dict(os.environ)
    _apply_hardware_options(args, env)
    hw = hardware.detect_all(env=env)
    workers_gb, workers = _worker_memory(getattr(args, "rpc", None))
    if workers_gb is None:
        return 1
    try:
        # Loaded so that the recommendation is the compiled module's own.
        from . import autoset  # noqa: F401
    except ImportError:
        pass
    recommended = fit.recommend(hw)
    if args.json:
        table = fit.compatibility_table(hw, recommended, workers_gb)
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
                "fetch": reporter.fetch_command(model),
            },
            "runtime": recommended.runtime,
            "table": [row.as_json() for row in table],
            **({"workers": workers} if workers else {}),
        }, indent=2))
    else:
        reporter.print_hardware_report(hw)
        for line in workers:
            if line.get("error"):
                reporter.print_warning(f"worker {line['address']} is not counted: {line['error']}")
            else:
                reporter.print_detail(
                    f"Worker {line['address']}: {line['free_gb']:g} GB free of {line['total_gb']:g} GB"
                )
        reporter.print_step(f"Based on hardware, recommended model: {recommended.tier}")
        reporter.print_compatibility_report(hw, workers_gb=workers_gb)
    return 0


def _worker_memory(text: str | None) -> tuple[float | None, list[dict[str, Any]]]:
    """The free memory the workers of ``--rpc`` report (GB), and a line of facts per worker;
    None when the option cannot be read (the error is told)."""
    if text is None:
        return 0.0, []
    from .toolchain.serving import worker

    try:
        addresses = worker.parse_workers(text)
    except worker.WorkerError as exc:
        reporter.print_error(str(exc))
        return None, []
    answering, lost = worker.probe_workers(addresses)
    facts: list[dict[str, Any]] = [
        {"address": str(info.address), "version": info.version,
         "free_gb": round(info.free_bytes / 1024**3, 1), "total_gb": round(info.total_bytes / 1024**3, 1)}
        for info in answering
    ]
    facts += [{"address": str(address), "error": reason} for address, reason in lost]
    return sum(info.free_bytes for info in answering) / 1024**3, facts


def report_failure(exc: Exception) -> None:
    """Explain an exception that no handler expected, as the command's last words."""
    print_failure(failures.explain_os_error(exc) if isinstance(exc, OSError) else failures.explain_unexpected(exc))
