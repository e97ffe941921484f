"""What the reporter prints, and when it may colour it."""

from __future__ import annotations

import io
import json
from pathlib import Path
from typing import Any

import pytest

from vorn_builder import reporter

LARGE, MEDIUM, SMALL = (name for name, _, _ in reporter.MODEL_TIERS)
ESCAPE = "\033["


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


@pytest.mark.parametrize(
    ("hw", "fits"),
    [
        pytest.param(report(vram_gb=24.0, ram_gb=64.0), [reporter.FITS_GPU] * 3, id="big-gpu"),
        pytest.param(report(vram_gb=4.0, ram_gb=16.0),
                     [reporter.FITS_RAM, reporter.FITS_GPU, reporter.FITS_GPU], id="4gb-gpu"),
        pytest.param(report(ram_gb=16.0), [reporter.FITS_RAM] * 3, id="no-gpu"),
        pytest.param(report(ram_gb=4.0), [reporter.FITS_NONE, reporter.FITS_NONE, reporter.FITS_RAM],
                     id="no-gpu-4gb"),
        # Memory of a GPU that detection did not count is not offered.
        pytest.param(report(vram_gb=24.0, ram_gb=4.0, detected=False),
                     [reporter.FITS_NONE, reporter.FITS_NONE, reporter.FITS_RAM], id="gpu-not-counted"),
    ],
)
def test_compatibility_table(hw: dict[str, Any], fits: list[str]) -> None:
    out = io.StringIO()
    reporter.print_compatibility_report(hw, file=out)
    lines = tier_lines(out.getvalue())
    assert [lines[name].split("  ")[-1].strip() for name in (LARGE, MEDIUM, SMALL)] == fits
    assert "Estimates" in out.getvalue()


def test_tier_memory_estimates_grow_with_size() -> None:
    needs = [reporter.model_memory_gb(billions) for _, _, billions in reporter.MODEL_TIERS]
    assert needs == sorted(needs, reverse=True)
    # A 4-bit 8B model needs roughly 5 to 6 GB, a 1.5B one around 2.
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


def test_summary_names_mode_runtime_config_and_components(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    home = tmp_path / "vorn"
    home.mkdir()
    (home / "components.json").write_text(json.dumps({"components": {"gui": {}, "engine": {}}}))
    monkeypatch.setenv("VORN_HOME", str(home))
    out = io.StringIO()
    reporter.print_autoset_summary("engine", "llama.cpp", file=out)
    text = out.getvalue()
    assert "Mode        engine" in text and "Runtime     llama.cpp" in text
    assert str(home / "config" / "config.json") in text
    assert "engine, gui" in text
    assert "llama-server" in text


def test_summary_for_ollama_without_components(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    monkeypatch.setenv("VORN_HOME", str(tmp_path / "fresh"))
    out = io.StringIO()
    reporter.print_autoset_summary("engine", "ollama", file=out)
    text = out.getvalue()
    assert "none requested" in text and "ollama pull" in text and "llama-server" not in text
