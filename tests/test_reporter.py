"""What the reporter prints, and when it may colour it."""

from __future__ import annotations

import contextlib
import io
import os
import re
import shlex
from pathlib import Path
from typing import Any

import http_fakes
import pytest
from home_states import make_home_state
from serving import closed_port  # noqa: F401

from vorn_builder import autoset, fit, hardware, reporter
from vorn_builder import home as home_module
from vorn_builder.__main__ import build_parser
from vorn_builder.toolchain.models import catalogue

LARGE, MEDIUM, SMALL = (tier.tier for tier in catalogue.load_catalogue())
ESCAPE = "\033["


@pytest.fixture(autouse=True)
def forget_recommendation(monkeypatch: pytest.MonkeyPatch) -> None:
    """Each test starts as a fresh process would: no compatibility report printed yet."""
    monkeypatch.setattr(reporter, "_last_recommendation", None)


def report(vram_gb: float = 0.0, ram_gb: float = 16.0, detected: bool | None = None) -> dict[str, Any]:
    detected = vram_gb > 0 if detected is None else detected
    device = {"name": "NVIDIA GeForce RTX 4090", "vendor": "NVIDIA", "vram_gb": vram_gb,
              "kind": "discrete", "source": "nvidia-smi"}
    return {
        "os": {"system": "Linux", "machine": "x86_64", "release": "6.8.0", "distribution": "Ubuntu 24.04",
               "wsl": True, "container": None},
        "cpu": {"model": "Ryzen 7 7840U", "logical_cores": 16},
        "ram": {"total_gb": ram_gb, "available_gb": ram_gb / 2, "source": "/proc/meminfo"},
        "gpu": {"detected": detected, "vram_gb": vram_gb, "name": device["name"] if detected else None,
                "devices": [device] if detected else []},
        "notes": ["nvidia-smi not found on PATH"] if not detected else [],
    }


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def tier_lines(text: str) -> dict[str, str]:
    return {name: line for line in text.splitlines() for name in (LARGE, MEDIUM, SMALL) if name in line}


def test_hardware_report_with_gpu() -> None:
    out = io.StringIO()
    reporter.print_hardware_report(report(vram_gb=24.0, ram_gb=64.0), file=out)
    text = out.getvalue()
    assert "Ubuntu 24.04" in text and "under WSL" in text
    assert "Ryzen 7 7840U, 16 logical cores" in text
    assert "64 GB total, 32 GB available" in text
    assert "24 GB usable on NVIDIA GeForce RTX 4090" in text
    assert "discrete, 24 GB, from nvidia-smi" in text


def test_hardware_report_without_gpu_shows_notes() -> None:
    out = io.StringIO()
    reporter.print_hardware_report(report(ram_gb=8.0), file=out)
    text = out.getvalue()
    assert "no usable GPU" in text
    assert "note: nvidia-smi not found on PATH" in text


def test_hardware_report_accepts_the_minimal_report() -> None:
    # Only the entries the auto-setup run itself relies on.
    out = io.StringIO()
    reporter.print_hardware_report({"gpu": {"detected": False, "vram_gb": 0}, "ram": {"total_gb": 8}}, file=out)
    assert "8 GB total" in out.getvalue()


PARTLY_70 = f"{fit.FITS_PARTLY} (~70% on GPU)"


@pytest.mark.parametrize(
    ("hw", "fits"),
    [
        pytest.param(report(vram_gb=24.0, ram_gb=64.0), [fit.FITS_GPU] * 3, id="big-gpu"),
        # 4 GB hold about 70% of the 7-8B tier's ~5.6 GB; the runtime runs the rest on the CPU.
        pytest.param(report(vram_gb=4.0, ram_gb=16.0), [PARTLY_70, fit.FITS_GPU, fit.FITS_GPU],
                     id="4gb-gpu"),
        pytest.param(report(ram_gb=16.0), [fit.FITS_RAM] * 3, id="no-gpu"),
        pytest.param(report(ram_gb=4.0), [fit.FITS_NONE, fit.FITS_NONE, fit.FITS_RAM],
                     id="no-gpu-4gb"),
        # Too little of both for the big tier, even split between them.
        pytest.param(report(vram_gb=2.0, ram_gb=5.0), [fit.FITS_NONE, f"{fit.FITS_PARTLY} (~60% on GPU)",
                                                      fit.FITS_GPU], id="2gb-gpu-5gb-ram"),
        # Memory of a GPU that detection did not count is not offered.
        pytest.param(report(vram_gb=24.0, ram_gb=4.0, detected=False),
                     [fit.FITS_NONE, fit.FITS_NONE, fit.FITS_RAM], id="gpu-not-counted"),
    ],
)
def test_compatibility_table_verdicts(hw: dict[str, Any], fits: list[str]) -> None:
    rows = fit.compatibility_table(hw)
    assert [row.tier for row in rows] == [LARGE, MEDIUM, SMALL]
    assert [row.verdict_text for row in rows] == fits
    out = io.StringIO()
    reporter.print_compatibility_report(hw, file=out)
    lines = tier_lines(out.getvalue())
    assert all(fit in lines[row.tier] for row, fit in zip(rows, fits))


HARDWARE = {
    "24gb-gpu": report(vram_gb=24.0, ram_gb=16.0),
    "12gb-gpu": report(vram_gb=12.0, ram_gb=64.0),
    "6gb-gpu-64gb": report(vram_gb=6.0, ram_gb=64.0),
    "3gb-gpu": report(vram_gb=3.0, ram_gb=32.0),
    "no-gpu-23.5gb": report(ram_gb=23.5),
    "no-gpu-32gb": report(ram_gb=32.0),
    "no-gpu-8gb": report(ram_gb=8.0),
    "no-gpu-2gb": report(ram_gb=2.0),
}


@pytest.mark.parametrize("hw", HARDWARE.values(), ids=HARDWARE.keys())
def test_table_marks_the_tier_the_pass_recommends(hw: dict[str, Any]) -> None:
    tier, runtime = autoset.recommend_model(hw), autoset.determine_default_runtime(hw)
    recommended = fit.recommend(hw)
    assert (recommended.tier, recommended.runtime) == (tier, runtime)
    assert recommended.model == catalogue.tier_for(tier).default
    out = io.StringIO()
    reporter.print_compatibility_report(hw, file=out)
    text = out.getvalue()
    marked = [line for line in text.splitlines() if line.startswith("  >")]
    assert len(marked) == 1 and tier in marked[0] and "(recommended)" in marked[0]
    model = recommended.model
    # Whatever the hardware's runtime: `pull` fetches it for what the home runs.
    assert f"Fetch it with: vorn-builder pull {model.name}" in text
    assert "ollama" not in text
    assert model.title in text and model.repo in text


@pytest.mark.parametrize("hw", HARDWARE.values(), ids=HARDWARE.keys())
def test_larger_tiers_that_fit_say_why_they_are_not_recommended(hw: dict[str, Any]) -> None:
    rows = fit.compatibility_table(hw)
    chosen = next(n for n, row in enumerate(rows) if row.recommended)
    for position, row in enumerate(rows):
        passed_over = position < chosen and row.verdict != fit.FITS_NONE
        assert (row.why_not is not None) == passed_over, row
        if passed_over:
            assert "favours speed" in row.why_not and row.tier in row.why_not
    out = io.StringIO()
    reporter.print_compatibility_report(hw, file=out)
    assert sum("favours speed" in line for line in out.getvalue().splitlines()) == sum(
        row.why_not is not None for row in rows
    )


def test_nothing_fits_warns(capsys: pytest.CaptureFixture[str]) -> None:
    reporter.print_compatibility_report(report(ram_gb=2.0))
    out, err = capsys.readouterr()
    assert "warning: no model tier fits this machine" in err
    assert all(fit.FITS_NONE in line for line in tier_lines(out).values())


def test_no_warning_when_a_tier_fits(capsys: pytest.CaptureFixture[str]) -> None:
    reporter.print_compatibility_report(report(ram_gb=4.0))
    assert "warning" not in capsys.readouterr().err


# The rule's boundaries, both sides of each threshold, including floats and a detected 0.
RULE_CASES = [
    (detected, vram, ram)
    for detected in (True, False)
    for vram in (0, 0.0, 3.9, 4, 7.5, 8, 15.9, 16, 24)
    for ram in (4, 15, 16, 31.9, 32, 128)
]


@pytest.mark.parametrize(("detected", "vram", "ram"), RULE_CASES)
def test_plain_rule_agrees_with_the_compiled_module(detected: bool, vram: float, ram: float) -> None:
    hw = {"gpu": {"detected": detected, "vram_gb": vram}, "ram": {"total_gb": ram}}
    assert fit.plain_recommend_model(hw) == autoset.recommend_model(hw)
    assert fit.plain_default_runtime(hw) == autoset.determine_default_runtime(hw)


def test_catalogue_carries_the_tier_texts_and_checkable_files() -> None:
    tiers = catalogue.load_catalogue()
    # The tier texts are exactly those the compiled module answers.
    assert {t.tier for t in tiers} == {autoset.recommend_model(report(vram_gb=v)) for v in (24.0, 8.0, 2.0)}
    names = [m.name for t in tiers for m in t.models]
    assert len(names) == len(set(names))
    for tier in tiers:
        for model in tier.models:
            assert re.fullmatch(r"[\w.-]+/[\w.-]+-GGUF", model.repo), model
            assert model.file.endswith(".gguf") and model.quant.lower() in model.file.lower(), model
            assert model.sha256 is None or re.fullmatch(r"[0-9a-f]{64}", model.sha256), model
            assert model.size_bytes is None or model.size_bytes > 100 * 1024**2, model
            assert re.fullmatch(r"[\w.-]+:[\w.-]+", model.ollama), model
    # There is no 8B model in the Llama 3.2 family: the tier's 8B model is Llama 3.1.
    assert catalogue.find_model("llama-3.1-8b-instruct").tier == LARGE
    assert "3.1" in catalogue.find_model("llama-3.1-8b-instruct").repo


def test_model_needs_grow_with_tier_size() -> None:
    needs = [row.need_gb for row in fit.compatibility_table(report(ram_gb=16.0))]
    assert needs == sorted(needs, reverse=True)
    # A 4-bit 8B model with a 4k context needs roughly 5 to 6.5 GB, a 1.5B one around 2.
    assert 5.0 <= needs[0] <= 6.5 and 1.5 <= needs[2] <= 2.5


def test_error_and_warning_go_to_stderr(capsys: pytest.CaptureFixture[str]) -> None:
    reporter.print_step("Working...")
    reporter.print_error("Python >= 3.9 required.")
    reporter.print_warning("wheel missing")
    out, err = capsys.readouterr()
    assert out == "==> Working...\n"
    assert err == "error: Python >= 3.9 required.\nwarning: wheel missing\n"


@pytest.mark.parametrize(
    ("stream_type", "env", "coloured"),
    [
        pytest.param(Terminal, {}, True, id="terminal"),
        pytest.param(Terminal, {"NO_COLOR": "1"}, False, id="terminal-NO_COLOR"),
        pytest.param(Terminal, {"NO_COLOR": ""}, False, id="terminal-empty-NO_COLOR"),
        pytest.param(Terminal, {"TERM": "dumb"}, False, id="dumb-terminal"),
        pytest.param(io.StringIO, {}, False, id="pipe"),
    ],
)
def test_colour_only_on_a_terminal_without_no_color(
    monkeypatch: pytest.MonkeyPatch, stream_type: type, env: dict[str, str], coloured: bool
) -> None:
    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("TERM", "xterm-256color")
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    out = stream_type()
    reporter.print_header(file=out)
    reporter.print_step("Detecting Hardware...", file=out)
    reporter.print_error("bad", file=out)
    reporter.print_hardware_report(report(vram_gb=24.0), file=out)
    reporter.print_compatibility_report(report(ram_gb=2.0), file=out)
    assert (ESCAPE in out.getvalue()) is coloured
    if not coloured:
        assert "==> Detecting Hardware..." in out.getvalue()


def summary_of(home: Path, runtime: str = "ollama", ram_gb: float = 8.0) -> dict[str, Any]:
    """The summary of a pass on ``home`` (the home in force): its rows and the commands
    of its next steps, each split into its words as a shell would."""
    reporter.print_compatibility_report(report(ram_gb=ram_gb), file=io.StringIO())
    out = io.StringIO()
    reporter.print_autoset_summary("engine", runtime, file=out)
    text = out.getvalue()
    rows = dict(re.findall(r"^  (\w+) +(.*)$", text.split("Next:")[0], re.M))
    steps = re.findall(r"^  - (.*)$", text, re.M)
    commands = [shlex.split(step[step.index("vorn-builder "):])[1:] for step in steps if "vorn-builder " in step]
    return {"rows": rows, "steps": steps, "commands": commands}


def without_home(argv: list[str]) -> list[str]:
    return argv[: argv.index("--home")] if "--home" in argv else argv


@pytest.fixture
def pass_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """The home of a pass, in force through VORN_HOME, with no ollama on PATH and the hub not told to stay offline."""
    home = tmp_path / "vorn"
    monkeypatch.setenv("VORN_HOME", str(home))
    monkeypatch.setattr(home_module, "_shell_home", None)
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    monkeypatch.delenv("HF_HUB_OFFLINE", raising=False)
    return home


SMALL_MODEL = catalogue.tier_for(SMALL).default.name
AFTER = [["status"], ["hardware"]]


ENGINE_RUNS = "llama.cpp (the engine installed here) runs the models"


@pytest.mark.parametrize(
    ("state", "env", "runs", "commands"),
    [
        pytest.param({}, {}, "nothing in this home runs models yet; ollama is the choice for this hardware",
                     [["autoset", "--engine", "--backend", "--cli", "--gui"]], id="nothing-yet"),
        pytest.param({}, {"ollama": True}, "ollama (the server at {ollama}) runs the models, as chosen for this hardware",
                     [["autoset", "--engine", "--backend", "--cli", "--gui"], ["pull", SMALL_MODEL, "--runtime", "ollama"]],
                     id="nothing-but-ollama"),
        pytest.param({"engine_installed": True}, {}, ENGINE_RUNS,
                     [["pull", SMALL_MODEL], ["pull", "--from", "FILE.gguf"]], id="engine-without-model"),
        pytest.param({"engine_installed": True}, {"HF_HUB_OFFLINE": "1"}, ENGINE_RUNS,
                     [["pull", "--from", "FILE.gguf"], ["pull", SMALL_MODEL]], id="engine-without-model-offline"),
        pytest.param({"engine_installed": True, "model_names": ["mine"]}, {}, ENGINE_RUNS,
                     [["autoset", "--backend", "--cli", "--gui"]], id="engine-and-model-without-server"),
        pytest.param({"engine_installed": True, "components": ["backend", "cli"], "model_names": ["mine"]}, {},
                     ENGINE_RUNS, [["chat"], ["serve"]], id="engine-model-and-server"),
        pytest.param({"engine_installed": True, "components": ["backend", "cli", "gui"], "model_names": ["mine", "b"]},
                     {"ollama": True}, ENGINE_RUNS, [["chat"], ["serve", "--gui"]], id="everything-beside-ollama"),
    ],
)
def test_the_next_steps_follow_from_the_home(
    pass_home: Path, monkeypatch: pytest.MonkeyPatch, closed_port: int,
    state: dict[str, Any], env: dict[str, Any], runs: str, commands: list[list[str]],
) -> None:
    make_home_state(pass_home, **state)
    monkeypatch.setenv("OLLAMA_HOST", f"127.0.0.1:{closed_port}")
    with contextlib.ExitStack() as stack:
        if env.pop("ollama", False):
            ollama = stack.enter_context(http_fakes.Server(OllamaVersion))
            monkeypatch.setenv("OLLAMA_HOST", f"127.0.0.1:{ollama.port}")
            runs = runs.format(ollama=ollama.url)
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        # A CPU-only machine, for which the pass chooses ollama.
        summary = summary_of(pass_home, runtime="ollama")
    assert summary["commands"] == commands + AFTER
    # One line: what runs this home's models, and the pass's choice for the hardware.
    row = summary["rows"]["Runtime"]
    assert row.startswith(runs) and row.count("chosen for this hardware") + row.count("choice for this hardware") == 1
    if runs == ENGINE_RUNS:
        assert not any("ollama" in step for step in summary["steps"])


class OllamaVersion(http_fakes.Handler):
    def do_GET(self) -> None:
        self.send_json(200, {"version": "0.0-fake"} if self.path == "/api/version" else {})


@pytest.mark.parametrize("given", ["vorn-home", "home-option"])
def test_every_printed_command_acts_on_the_home_of_the_pass(
    pass_home: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, given: str
) -> None:
    """Pasted into the user's shell, each command of the summary finds the home the pass set up."""
    shell = dict(os.environ)
    home = pass_home
    if given == "home-option":
        # `autoset --home DIR` with the shell's own VORN_HOME naming another home.
        home = tmp_path / "my home's models"
        home_module.use_home(str(home))
    for state in ({}, {"engine_installed": True}, {"engine_installed": True, "model_names": ["m"], "components": ["backend"]}):
        make_home_state(home, **state)
        for argv in summary_of(home)["commands"]:
            args = build_parser().parse_args(argv)
            if "home" in vars(args):
                assert home_module.chosen_home(args.home, shell) == home, argv
                assert (args.home is None) is (given == "vorn-home"), argv


def test_summary_without_a_report_detects_afresh(pass_home: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    make_home_state(pass_home, engine_installed=True)
    asked: list[bool] = []
    monkeypatch.setattr(hardware, "detect_all", lambda: asked.append(True) or report(vram_gb=12.0, ram_gb=32.0))
    out = io.StringIO()
    reporter.print_autoset_summary("engine", "llama.cpp", file=out)
    assert asked == [True]
    assert "vorn-builder pull qwen2.5-coder-3b-instruct" in out.getvalue()


def test_devices_that_do_not_count_say_why() -> None:
    hw = report(ram_gb=32.0)
    hw["gpu"]["devices"] = [
        {"name": "Tesla K80", "vendor": "NVIDIA", "vram_gb": 11.2, "kind": "discrete", "source": "NVML",
         "usable": False, "note": "compute capability 3.7 is below 5.0"},
        {"name": "Apple M2 GPU", "vendor": "Apple", "vram_gb": 10.7, "kind": "unified", "source": "estimate",
         "usable": True},
    ]
    out = io.StringIO()
    reporter.print_hardware_report(hw, file=out)
    text = out.getvalue()
    assert "Tesla K80: discrete, 11.2 GB, from NVML; not counted: compute capability 3.7 is below 5.0" in text
    assert "Apple M2 GPU: unified, 10.7 GB of unified memory, from estimate" in text


def legacy_report() -> dict[str, Any]:
    """A report whose GPU name holds an undecodable byte (kept as a surrogate) and characters
    a cp1252 or latin-1 stream lacks."""
    hw = report(vram_gb=8.0)
    name = "Radeon\udcff 780M — 显卡 ™"
    hw["gpu"]["name"] = name
    hw["gpu"]["devices"][0]["name"] = name
    hw["notes"] = ["lspci said: «ок»"]
    return hw


def write_everything(file: Any = None) -> None:
    reporter.print_step("Détection → done", file=file)
    reporter.print_hardware_report(legacy_report(), file=file)
    reporter.print_detail("ümlaut ✓", file=file)
    reporter.print_error("failed ✗", file=file)
    reporter.print_transfer("model ✓.gguf", 10, 100, final=True, file=file)
    line = reporter.ProgressLine("build ✓", file=file)
    line.update("compiling ✓")
    line.finish("done ✓")


@pytest.mark.parametrize("encoding", ["cp1252", "latin-1", "ascii", "utf-8"])
@pytest.mark.parametrize("how", ["passed", "stdout"])
def test_every_stream_gets_what_its_encoding_holds(
    monkeypatch: pytest.MonkeyPatch, encoding: str, how: str
) -> None:
    raw = io.BytesIO()
    stream = io.TextIOWrapper(raw, encoding=encoding, errors="strict", newline="\n")
    if how == "stdout":
        monkeypatch.setattr("sys.stdout", stream)
        monkeypatch.setattr("sys.stderr", stream)
        write_everything()
    else:
        write_everything(stream)
    stream.flush()
    text = raw.getvalue().decode(encoding)
    device = next(line for line in text.splitlines() if " 780M" in line and " - " in line)
    # What the encoding holds is kept; the rest, the undecodable byte included, is "?".
    expected = "Radeon? 780M — 显卡 ™" if encoding == "utf-8" else "Radeon? 780M " + "".join(
        ch if ch.encode(encoding, "ignore") else "?" for ch in "— 显卡 ™"
    )
    assert expected in device
    assert "failed" in text and "build" in text and "10 B of 100 B" in text


@pytest.mark.parametrize(
    ("on_path", "script", "words"),
    [
        (["venv"], True, ["vorn-builder"]),
        ([], True, ["{venv}/vorn-builder"]),
        (["other", "venv"], True, ["{venv}/vorn-builder"]),
        (["venv"], False, ["{venv}/python", "-m", "vorn_builder"]),
    ],
    ids=["active-venv", "venv-not-on-path", "another-program-first", "no-script"],
)
def test_a_printed_command_names_the_program_that_runs_when_pasted(tmp_path: Path, on_path, script, words):
    """After `autoset --from-kit` into a venv that is not active, `vorn-builder chat` would not be found."""
    folders = {"venv": tmp_path / "venv" / "bin", "other": tmp_path / "other"}
    for name, folder in folders.items():
        folder.mkdir(parents=True)
        if name == "other" or script:
            (folder / "vorn-builder").write_text("#!/bin/sh\n")
            (folder / "vorn-builder").chmod(0o755)
    env = {"PATH": os.pathsep.join(str(folders[name]) for name in on_path)}
    found = home_module.program_words(env, executable=str(folders["venv"] / "python"))
    assert found == [word.format(venv=folders["venv"]) for word in words]
