"""Console output of vorn_builder: progress lines, errors and the hardware reports.

Plain text, coloured only when the stream is a terminal and neither
``NO_COLOR`` is set nor ``TERM`` is "dumb". Every function takes an optional
``file``; by default output goes to the current ``sys.stdout`` (errors and
warnings to ``sys.stderr``), looked up at each call so redirection works. Every
stream gets what its encoding can hold: a character it lacks (a GPU name with an
undecodable byte on a cp1252 or latin-1 stream) is written as "?", never raised.
"""

from __future__ import annotations

import math
import os
import sys
import time
from collections.abc import Callable, Mapping, Sequence

from . import __version__
from .fit import (
    FITS_GPU,
    FITS_NONE,
    FITS_PARTLY,
    FITS_RAM,
    FITS_WORKERS,
    RUNTIME_OVERHEAD_GB,
    SYSTEM_RESERVE_GB,
    Recommendation,
    compatibility_table,
    recommend,
)
from .home import command_for, home_dir
from .toolchain.models import catalogue

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, TextIO

    from .home_state import HomeStatus
else:
    pass

_STYLES = {"bold": "1", "dim": "2", "red": "31", "green": "32", "yellow": "33", "cyan": "36"}


def colour_enabled(stream: TextIO, env: Mapping[str, str] | None = None) -> bool:
    """Whether output to ``stream`` may carry colour codes."""
    env = os.environ if env is None else env
    if "NO_COLOR" in env or env.get("TERM") == "dumb":
        return False
    isatty = getattr(stream, "isatty", None)
    return bool(isatty and isatty())


def _paint(text: str, style: str, stream: TextIO) -> str:
    if not colour_enabled(stream):
        return text
    codes = ";".join(_STYLES[s] for s in style.split())
    return f"\033[{codes}m{text}\033[0m"


class _Fitted:
    """A text stream that replaces what its encoding cannot hold instead of raising."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream

    def write(self, text: str) -> int:
        try:
            return self.stream.write(text)
        except UnicodeEncodeError:
            # A text stream encodes the whole text before it writes any of it.
            encoding = getattr(self.stream, "encoding", None) or "utf-8"
            return self.stream.write(text.encode(encoding, "replace").decode(encoding))

    def flush(self) -> None:
        self.stream.flush()

    def isatty(self) -> bool:
        isatty = getattr(self.stream, "isatty", None)
        return bool(isatty and isatty())


def _fitted(stream: TextIO) -> TextIO:
    return stream if isinstance(stream, _Fitted) else _Fitted(stream)  # type: ignore[return-value]


def _out(file: TextIO | None) -> TextIO:
    return _fitted(sys.stdout if file is None else file)


def _err(file: TextIO | None) -> TextIO:
    return _fitted(sys.stderr if file is None else file)


# C0 and C1 controls and DEL; newline and tab are the only ones text may carry to a terminal.
_CONTROLS = {
    code: f"\\x{code:02x}" for code in (*range(0x20), 0x7F, *range(0x80, 0xA0)) if code not in (0x09, 0x0A)
}


def terminal_text(text: str) -> str:
    """``text`` (from a model or another program) safe to write to a terminal: control
    characters other than newline and tab (escape sequences that would set the title,
    write the clipboard or clear the screen) are shown escaped, as ``\\x1b``."""
    return text.replace("\r\n", "\n").translate(_CONTROLS)


def print_text(text: str, *, file: TextIO | None = None) -> None:
    """Text another program wrote (a log), as it is; on a terminal with its control
    characters escaped (see :func:`terminal_text`)."""
    stream = _out(file)
    stream.write(terminal_text(text) if is_live(stream) else text)
    stream.flush()


def print_header(*, file: TextIO | None = None) -> None:
    stream = _out(file)
    title = f"vorn-builder {__version__}: local model toolchain set-up"
    print(_paint(title, "bold", stream), file=stream)
    print("=" * len(title), file=stream)


def print_step(text: str, *, file: TextIO | None = None) -> None:
    stream = _out(file)
    print(f"{_paint('==>', 'bold cyan', stream)} {text}", file=stream)


def print_error(text: str, *, file: TextIO | None = None) -> None:
    stream = _err(file)
    print(f"{_paint('error:', 'bold red', stream)} {text}", file=stream)


def print_warning(text: str, *, file: TextIO | None = None) -> None:
    stream = _err(file)
    print(f"{_paint('warning:', 'bold yellow', stream)} {text}", file=stream)


def print_hint(text: str, *, file: TextIO | None = None) -> None:
    """What to do about the error or warning just shown."""
    print(f"  {text}", file=_err(file))


def print_detail(text: str, *, file: TextIO | None = None) -> None:
    """An indented line under the current step."""
    print(f"    {text}", file=_out(file))


def is_live(file: TextIO | None = None) -> bool:
    """Whether progress on ``file`` (default stdout) may redraw one line in place."""
    isatty = getattr(_out(file), "isatty", None)
    return bool(isatty and isatty())


def format_bytes(count: float) -> str:
    """A byte count for people: 532 B, 14.2 MB, 4.68 GB (powers of 1000, as downloads show)."""
    for unit in ("B", "KB", "MB", "GB"):
        if abs(count) < 1000 or unit == "GB":
            return f"{count:.0f} {unit}" if unit == "B" else f"{count:.3g} {unit}"
        count /= 1000
    raise AssertionError("unreachable")


def print_transfer(
    label: str,
    done: int,
    total: int | None,
    rate: float | None = None,
    *,
    final: bool = False,
    file: TextIO | None = None,
) -> None:
    """One progress line of a transfer: bytes done of total, percentage and rate
    (bytes per second).

    On a terminal the line is redrawn in place and ended by the ``final`` call; on
    other streams every call prints a plain line, so callers space their calls out.
    """
    stream = _out(file)
    facts = [f"{100 * done / total:.0f}%"] if total else []
    if rate:
        facts.append(f"{format_bytes(rate)}/s")
    text = f"{label}: {format_bytes(done)}" + (f" of {format_bytes(total)}" if total else "")
    if facts:
        text += f" ({', '.join(facts)})"
    if is_live(stream):
        stream.write(f"\r    {text}\033[K" + ("\n" if final else ""))
        stream.flush()
    else:
        print(f"    {text}", file=stream)


def print_model_list(
    models: Sequence[Mapping[str, Any]], default: str | None, *, file: TextIO | None = None
) -> None:
    """The installed models, one line each, the default marked with "*"."""
    stream = _out(file)
    if not models:
        print("  no models installed yet", file=stream)
        return
    width = max(len(str(m["name"])) for m in models)
    for model in models:
        mark = "*" if model["name"] == default else " "
        facts = []
        if model.get("runtime") == "ollama":
            facts.append(f"ollama {model.get('ollama')}")
        else:
            facts.append(format_bytes(model.get("size_bytes") or 0))
            if model.get("quantisation"):
                facts.append(str(model["quantisation"]))
            if model.get("architecture"):
                facts.append(str(model["architecture"]))
            if model.get("parameters"):
                facts.append(f"{_parameters(model['parameters'])} parameters")
            if model.get("context_length"):
                facts.append(f"context {model['context_length']}")
            served = model.get("served_as")
            if served and served != model["name"]:
                # A name from before the naming rule, which the engine could not keep as written.
                facts.append(f"served as {served}")
        if model.get("kind"):
            facts.append(f"{model['kind']} model")
        line = f"  {mark} {model['name']:<{width}}  {', '.join(facts)}"
        if model["name"] == default:
            line += _paint("  (default)", "green", stream)
        print(line, file=stream)


def _parameters(count: int) -> str:
    if count >= 1e9:
        return f"{count / 1e9:.3g}B"
    if count >= 1e6:
        return f"{count / 1e6:.3g}M"
    return f"{count / 1e3:.3g}K"


def format_elapsed(seconds: float) -> str:
    """``42s``, ``3m07s``, ``1h02m``."""
    whole = int(seconds)
    if whole < 60:
        return f"{whole}s"
    if whole < 3600:
        return f"{whole // 60}m{whole % 60:02d}s"
    return f"{whole // 3600}h{whole % 3600 // 60:02d}m"


class ProgressLine:
    """The phase and elapsed time of one long step, indented under the current step.

    On a terminal one line is redrawn in place; otherwise a plain line is printed when
    the phase changes and every ``plain_interval`` seconds of one phase, so a log of
    the run shows that it is alive without a line per update. Within :meth:`ticking`
    the line is shown again on time even when no update comes.
    """

    LIVE_REDRAW_SECONDS = 0.2

    def __init__(
        self,
        title: str,
        *,
        file: TextIO | None = None,
        clock: Callable[[], float] = time.monotonic,
        plain_interval: float = 60.0,
    ) -> None:
        import threading

        self.title = title
        self._stream = _out(file)
        self._clock = clock
        self._live = bool(getattr(self._stream, "isatty", None) and self._stream.isatty())
        self._plain_interval = plain_interval
        self._started = clock()
        self._phase: str | None = None
        self._detail = ""
        self._shown_at = -math.inf
        self._drawn = False
        # Updates come from the step's own thread and from the ticking one.
        self._lock = threading.Lock()

    @property
    def elapsed(self) -> float:
        return self._clock() - self._started

    def update(self, phase: str, detail: str = "") -> None:
        with self._lock:
            now = self._clock()
            changed = phase != self._phase
            self._phase, self._detail = phase, detail
            interval = self.LIVE_REDRAW_SECONDS if self._live else self._plain_interval
            if not changed and now - self._shown_at < interval:
                return
            self._shown_at = now
            text = f"{self.title}: {phase}" + (f" {detail}" if detail else "") + f" ({format_elapsed(now - self._started)})"
            if self._live:
                self._stream.write(f"\r\033[K    {text}")
                self._stream.flush()
                self._drawn = True
            else:
                print(f"    {text}", file=self._stream, flush=True)

    def tick(self) -> None:
        """Show the line again if its interval has passed since it was last shown."""
        if self._phase is not None:
            self.update(self._phase, self._detail)

    def ticking(self, every: float = 1.0) -> Any:
        """A context in which a thread calls :meth:`tick` every ``every`` seconds: a step
        that prints nothing for a while (one long compile) still shows on time."""
        import contextlib
        import threading

        @contextlib.contextmanager
        def run() -> Any:
            stop = threading.Event()

            def loop() -> None:
                while not stop.wait(every):
                    self.tick()

            thread = threading.Thread(target=loop, name="progress", daemon=True)
            thread.start()
            try:
                yield self
            finally:
                stop.set()
                thread.join()

        return run()

    def finish(self, text: str) -> None:
        """End the line with ``text`` and the total time."""
        with self._lock:
            line = f"    {self.title}: {text} ({format_elapsed(self.elapsed)})"
            if self._live and self._drawn:
                self._stream.write("\r\033[K")
            print(line, file=self._stream, flush=True)
            self._drawn = False


def print_hardware_report(hw: Mapping[str, Any], *, file: TextIO | None = None) -> None:
    """The detected system, CPU, memory and graphics devices, then the notes."""
    stream = _out(file)
    rows = [
        ("System", _system_line(hw.get("os", {}))),
        ("CPU", _cpu_line(hw.get("cpu", {}))),
        ("Memory", _memory_line(hw["ram"])),
        ("Graphics", _gpu_line(hw["gpu"])),
    ]
    for label, value in rows:
        if value:
            print(f"  {_paint(f'{label:<9}', 'bold', stream)} {value}", file=stream)
    for device in hw["gpu"].get("devices", []):
        print(f"  {'':<9} - {_device_line(device)}", file=stream)
    for note in hw.get("notes", []):
        print(f"  {_paint('note:', 'dim', stream)} {note}", file=stream)


def _system_line(info: Mapping[str, Any]) -> str:
    if not info:
        return ""
    parts = [str(info.get("distribution") or info.get("system") or "unknown system")]
    if info.get("release") and info.get("system") == "Linux":
        parts.append(f"kernel {info['release']}")
    if info.get("machine"):
        parts.append(str(info["machine"]))
    if info.get("wsl"):
        parts.append("under WSL")
    if info.get("container"):
        parts.append(f"in a {info['container']} container")
    return ", ".join(parts)


def _cpu_line(cpu: Mapping[str, Any]) -> str:
    if not cpu:
        return ""
    cores = cpu.get("logical_cores")
    return f"{cpu.get('model', 'unknown')}" + (f", {cores} logical cores" if cores else "")


def _memory_line(ram: Mapping[str, Any]) -> str:
    line = f"{_num(ram['total_gb'])} GB total"
    if ram.get("available_gb") is not None:
        line += f", {_num(ram['available_gb'])} GB available"
    return line


def _gpu_line(gpu: Mapping[str, Any]) -> str:
    if not gpu["detected"]:
        return "no usable GPU: models run on the CPU from system memory"
    name = gpu.get("name")
    return f"{_num(gpu['vram_gb'])} GB usable" + (f" on {name}" if name else "")


def _device_line(device: Mapping[str, Any]) -> str:
    kind = device.get("kind", "")
    if kind == "integrated":
        memory = "shares system memory"
        if device.get("shared_gb"):
            memory += f" (up to {_num(device['shared_gb'])} GB)"
    elif kind == "unified":
        memory = f"{_num(device.get('vram_gb', 0))} GB of unified memory"
    elif kind == "cpu":
        memory = "runs on the CPU from system memory"
    else:
        memory = f"{_num(device.get('vram_gb', 0))} GB"
    line = f"{device.get('name', 'unknown device')}: {kind}, {memory}, from {device.get('source', '?')}"
    if device.get("usable", True) is False and kind != "integrated":
        line += f"; not counted: {device.get('note') or 'not usable from this process'}"
    elif device.get("note"):
        line += f"; {device['note']}"
    return line


# The recommendation of the last compatibility report printed in this process, for
# the summary at the end of the same pass (which gets no hardware report).
_last_recommendation: Recommendation | None = None


def fetch_command(model: catalogue.CatalogueModel) -> str:
    """The command that fetches ``model``: `pull`, which fetches it for the runtime of the
    home it runs in, whatever the hardware's choice."""
    return command_for(home_dir(), "pull", model.name)


def print_compatibility_report(hw: Mapping[str, Any], *, file: TextIO | None = None, workers_gb: float = 0.0) -> None:
    """A table of the model tiers, what each needs at 4-bit, where it fits, and the pick."""
    global _last_recommendation
    stream = _out(file)
    recommended = recommend(hw)
    _last_recommendation = recommended
    rows = compatibility_table(hw, recommended, workers_gb)
    colours = {FITS_GPU: "green", FITS_PARTLY: "yellow", FITS_RAM: "yellow", FITS_WORKERS: "yellow", FITS_NONE: "red"}
    width = max(len(row.tier) for row in rows)
    print(f"     {'Model tier':<{width}}  {'Size':<6}  {'Q4 needs':<8}  On this machine", file=stream)
    for row in rows:
        mark = _paint(">", "bold", stream) if row.recommended else " "
        need_text = f"~{_num(row.need_gb)} GB"
        verdict = _paint(row.verdict_text, colours[row.verdict], stream)
        tail = "  (recommended)" if row.recommended else ""
        print(f"  {mark}  {row.tier:<{width}}  {row.size:<6}  {need_text:<8}  {verdict}{tail}", file=stream)
        print(f"       {_paint(', '.join(m.name for m in row.models), 'dim', stream)}", file=stream)
    print(
        f"  Estimates: the 4-bit file plus about {RUNTIME_OVERHEAD_GB:g} GB for a 4k context and the"
        f" runtime's buffers;\n  running from system memory leaves {SYSTEM_RESERVE_GB:g} GB to everything else.",
        file=stream,
    )
    if workers_gb > 0:
        print(f"  The workers add {_num(round(workers_gb, 1))} GB free, counted beside this machine's memory.", file=stream)
    model = recommended.model
    print(f"  Recommended: {model.title} ({model.quant}{_size_text(model)}) from {model.repo}", file=stream)
    print(f"  Fetch it with: {fetch_command(model)}", file=stream)
    for row in rows:
        if row.why_not:
            print(f"  {_paint('note:', 'dim', stream)} {row.why_not}", file=stream)
    if all(row.verdict == FITS_NONE for row in rows):
        smallest = min(row.need_gb for row in rows)
        print_warning(
            f"no model tier fits this machine: even the smallest needs about {_num(smallest)} GB and"
            f" {_num(hw['ram']['total_gb'])} GB of system memory leaves less after"
            f" {SYSTEM_RESERVE_GB:g} GB for everything else; models may fail to load or swap heavily",
            file=file,
        )


def _size_text(model: catalogue.CatalogueModel) -> str:
    return f", {_num(round(model.size_bytes / 1024**3, 1))} GB" if model.size_bytes else ""


def remembered_recommendation() -> Recommendation:
    """The recommendation of this process's last compatibility report, else one from a fresh detection."""
    if _last_recommendation is not None:
        return _last_recommendation
    from . import hardware

    return recommend(hardware.detect_all())


def print_autoset_summary(mode: str, runtime: str, *, file: TextIO | None = None) -> None:
    """The closing summary: mode, the runtime chosen for the hardware and the one that runs
    this home's models, where the configuration lives, and what to do next in this home,
    as it is now."""
    from . import home_state as status_module
    from .toolchain import runtime as runtimes

    stream = _out(file)
    home = home_dir()
    config_file = home / "config" / "config.json"
    status = status_module.read_status(home)
    for problem in status.problems:
        print_warning(problem)
    # ollama is asked only where no engine runs the models.
    ollama_url = None
    if status.engine is None:
        url = runtimes.ollama_url(os.environ)
        ollama_url = url if runtimes.ollama_answering(url) else None
    print(_paint("Set-up complete.", "bold green", stream), file=stream)
    rows = [
        ("Mode", mode),
        ("Runtime", _runtime_text(runtime, status_module.home_runs(status, ollama_url), ollama_url)),
        ("Components", ", ".join(status.components) if status.components else "none requested"),
        ("Home", str(home)),
        ("Config", str(config_file)),
    ]
    kit = status_module.kit_line(status)
    if kit is not None:
        rows.append(("Kit", kit))
    for label, value in rows:
        print(f"  {label:<11} {value}", file=stream)
    steps = status_module.next_steps(
        status, runtime, remembered_recommendation().model,
        hub_offline=status_module.hub_offline(os.environ), ollama_url=ollama_url,
    )
    print("Next:", file=stream)
    for step in steps:
        print(f"  - {step}", file=stream)


def _runtime_text(runtime: str, runs: str | None, ollama_url: str | None) -> str:
    """What runs this home's models, and the pass's choice for this hardware, in one line."""
    said = {"llama.cpp": "llama.cpp (the engine installed here)", "ollama": f"ollama (the server at {ollama_url})"}
    if runs is None:
        return f"nothing in this home runs models yet; {runtime} is the choice for this hardware"
    if runs == runtime:
        return f"{said[runs]} runs the models, as chosen for this hardware"
    text = f"{said[runs]} runs the models; {runtime} is the choice for this hardware"
    return text + (", used only when asked (--runtime ollama)" if runtime == "ollama" else "")


def print_status(status: HomeStatus, *, file: TextIO | None = None) -> None:
    """What ``status`` says of its home: the engine, the models and the default, and the
    running servers."""
    stream = _out(file)
    home = status.home

    def row(label: str, value: str) -> None:
        print(f"  {_paint(f'{label:<11}', 'bold', stream)} {value}".rstrip(), file=stream)

    print_step(f"Status of {home}", file=stream)
    engine = status.engine
    if engine is not None:
        offload = "with GPU offload" if engine.gpu_offload else "CPU only"
        if engine.no_device:
            offload = f"no usable device ({engine.no_device})"
        text = f"llama-cpp-python {engine.version}, built for {engine.backend}, {offload}"
        if not engine.server_program:
            text += f"; its server program is missing: {command_for(home, 'autoset', '--engine', '--rebuild')}"
    elif "engine" in status.components:
        text = f"recorded but not in place: {command_for(home, 'autoset', '--engine')}"
    else:
        text = f"not installed: {command_for(home, 'autoset', '--engine', '--backend', '--cli', '--gui')}"
    row("Engine", text)
    row("Components", ", ".join(status.components) if status.components else "none")
    row("Models", "" if status.models else f"none yet: {command_for(home, 'pull')}")
    if status.models:
        print_model_list([m._asdict() for m in status.models], status.default, file=stream)
    if not status.servers:
        row("Server", f"none running: {command_for(home, 'serve', '--detach')}")
    for running in status.servers:
        up = "" if running.uptime_seconds is None else f", up {format_elapsed(running.uptime_seconds)}"
        row("Server", f"{running.url} serving {', '.join(running.models)} (pid {running.pid}{up})")
        if running.workers:
            row("", f"workers: {', '.join(running.workers)}")
        if running.page:
            row("", f"chat page: {running.url.removesuffix('/v1')}/")
        elif running.page is False:
            row("", f"chat page: off; `{command_for(home, 'stop')}`, then `{command_for(home, 'serve', '--gui', '--detach')}`"
                    " serves it")
        row("", f"log: {running.log_file}")


def _num(value: Any) -> str:
    # 16.0 reads as 16, 15.5 stays 15.5; values from a fake report may not be floats.
    return f"{value:g}" if isinstance(value, (int, float)) else str(value)
