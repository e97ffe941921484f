"""Time of one run_autoset pass with no-op collaborators, next to a plain Python
function making the same calls in the same order (globals looked up at each
use, the recommendation line as an f-string, the "all"-then-name queries).

    .venv/bin/python -P benchmarks/bench_run_autoset.py

Both use the module's own recommend_model and determine_default_runtime; the
configuration writer is a no-op in both, so no file is touched."""

from __future__ import annotations

import statistics
import sys
import time
from types import SimpleNamespace
from typing import Any, Callable

from vorn_builder import autoset

PLAIN_SOURCE = '''
def run_autoset(components):
    reporter.print_header()
    reporter.print_step("Detecting Hardware...")
    hw = hardware.detect_all()
    reporter.print_hardware_report(hw)
    recommended = recommend_model(hw)
    reporter.print_step(f"Based on hardware, recommended model: {recommended}")
    reporter.print_step("Evaluating Compatibility...")
    reporter.print_compatibility_report(hw)
    reporter.print_step("Validating Python Environment...")
    if not installer.check_python_version():
        reporter.print_error("Python >= 3.9 required.")
        return False
    reporter.print_step("Ensuring core Python build tools...")
    installer.ensure_base_tools()
    reporter.print_step("Bootstrapping ~/.vorn directory structure...")
    vorn_dir = bootstrap.run_bootstrap()
    reporter.print_step("Installing requested components...")
    comps_to_install = ["engine", "gui", "cli", "backend", "air"]
    for comp in comps_to_install:
        if components.get("all") or components.get(comp):
            installer.install_component(comp)
    reporter.print_step("Determining optimal runtime...")
    runtime = determine_default_runtime(hw)
    reporter.print_step("Writing configuration...")
    mode = "engine"
    write_default_config(vorn_dir, mode)
    reporter.print_autoset_summary(mode, runtime)
    return True
'''


def nothing(*args: Any) -> None:
    return None


def collaborators(hw: dict) -> dict[str, Any]:
    return {
        "reporter": SimpleNamespace(
            print_header=nothing, print_step=nothing, print_error=nothing,
            print_hardware_report=nothing, print_compatibility_report=nothing,
            print_autoset_summary=nothing),
        "hardware": SimpleNamespace(detect_all=lambda: hw),
        "installer": SimpleNamespace(check_python_version=lambda: True,
                                     ensure_base_tools=nothing, install_component=nothing),
        "bootstrap": SimpleNamespace(run_bootstrap=lambda: "/nonexistent/.vorn"),
        "write_default_config": nothing,
    }


def per_call(run: Callable[[Any], bool], components: Any, calls: int = 20_000,
             repeats: int = 15) -> list[float]:
    """Nanoseconds per call, one figure per repeat."""
    figures = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        for _ in range(calls):
            run(components)
        figures.append((time.perf_counter_ns() - start) / calls)
    return figures


def main() -> None:
    hw = {"gpu": {"detected": True, "vram_gb": 24}, "ram": {"total_gb": 8}}
    fakes = collaborators(hw)
    for name, value in fakes.items():
        setattr(autoset, name, value)
    plain_globals: dict[str, Any] = dict(fakes, recommend_model=autoset.recommend_model,
                                         determine_default_runtime=autoset.determine_default_runtime)
    exec(PLAIN_SOURCE, plain_globals)
    plain = plain_globals["run_autoset"]

    print(f"Python {sys.version.split()[0]}; ns per run (min / median of 15 x 20000)")
    for label, components in (("all requested", {"all": True}), ("gui and air", {"gui": True, "air": True})):
        assert autoset.run_autoset(components) is True and plain(components) is True
        per_call(autoset.run_autoset, components, repeats=3)  # warm-up
        per_call(plain, components, repeats=3)
        for name, run in (("run_autoset", autoset.run_autoset), ("plain Python", plain)):
            figures = per_call(run, components)
            print(f"  {label:14} {name:12} {min(figures):8.0f} {statistics.median(figures):8.0f}")


if __name__ == "__main__":
    main()
