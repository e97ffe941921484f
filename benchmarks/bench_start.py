"""Start time of the command line: the whole run of `vorn-builder --help`, `models`,
`status` (when the command exists; also on a set-up home, with the engine and two
models) and `hardware`, each as a ratio to a bare `python -c pass` of the same
interpreter, measured in one run.

Every round runs each case once, in an order rotated from round to round, so that
the cases of a round share the machine's state of that moment; a case's ratio is
the median over the rounds of its time divided by the bare run of the same round.
`hardware` may also spend its probes' own time: that is measured in every round by
a process that imports the hardware module and then times one `detect_all()`
call, and is added to the case's limit (as a ratio to the same bare run).
The commands run with an empty home in a scratch folder, no PYTHON* variables
and the installed package (the console script next to the interpreter).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
VENV_PYTHON = ROOT / ".venv" / "bin" / "python"
PYTHON = str(VENV_PYTHON) if VENV_PYTHON.exists() else sys.executable
# Largest allowed ratio of a command's run to the bare interpreter's.
RATIO_LIMIT = 2.5
FLOOR = "stdlib floor"

PROBE_CODE = """
import time
from vorn_builder import hardware
start = time.perf_counter_ns()
hardware.detect_all()
print(time.perf_counter_ns() - start)
"""
HAS_STATUS_CODE = """
from vorn_builder.__main__ import build_parser
commands = next(a for a in build_parser()._actions if a.dest == "command")
print("status" in commands.choices)
"""


def command_line() -> list[str]:
    """How the user runs the tool: the console script installed beside the interpreter."""
    script = pathlib.Path(PYTHON).with_name("vorn-builder")
    return [str(script)] if script.exists() else [PYTHON, "-m", "vorn_builder"]


def clean_env(scratch: pathlib.Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VORN_"))}
    env.update(HOME=str(scratch), XDG_CACHE_HOME=str(scratch / "cache"),
               VORN_HOME=str(scratch / ".vorn"))
    return env


def cases(env: dict[str, str]) -> dict[str, list[str]]:
    tool = command_line()
    found = [
        ("bare", [PYTHON, "-c", "pass"]),
        # Not a command: what the standard library a command cannot do without costs alone.
        (FLOOR, [PYTHON, "-c", "import argparse, json, pathlib"]),
        ("--help", [*tool, "--help"]),
        ("models", [*tool, "models"]),
    ]
    has_status = subprocess.run([PYTHON, "-P", "-c", HAS_STATUS_CODE], env=env, check=True,
                                capture_output=True, text=True).stdout.strip() == "True"
    if has_status:
        found.append(("status", [*tool, "status"]))
        found.append(("status, set up", [*tool, "status", "--home", str(set_up_home(env))]))
    found.append(("hardware", [*tool, "hardware"]))
    return dict(found)


def set_up_home(env: dict[str, str]) -> pathlib.Path:
    """A home as a user has it after the set-up: the engine installed, two models."""
    home = pathlib.Path(env["HOME"]) / "set-up"
    code = ("import sys; sys.path.insert(0, sys.argv[2]); from home_states import make_home_state;"
            " from pathlib import Path; make_home_state(Path(sys.argv[1]), engine_installed=True,"
            " components=['backend', 'cli'], model_names=['first', 'second'])")
    subprocess.run([PYTHON, "-P", "-c", code, str(home), str(ROOT / "tests")], env=env, check=True)
    return home


def run_once(argv: list[str], env: dict[str, str], cwd: pathlib.Path) -> float:
    start = time.perf_counter_ns()
    done = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter_ns() - start
    if done.returncode != 0:
        raise RuntimeError(f"{argv} failed: {done.stderr.decode(errors='replace')}")
    return elapsed / 1e6


def probe_time(env: dict[str, str], cwd: pathlib.Path) -> float:
    done = subprocess.run([PYTHON, "-P", "-c", PROBE_CODE], env=env, cwd=cwd, check=True,
                          capture_output=True, text=True)
    return int(done.stdout.strip()) / 1e6


def measure(rounds: int) -> dict[str, dict[str, list[float]]]:
    with tempfile.TemporaryDirectory(prefix="vorn-bench-start-") as folder:
        scratch = pathlib.Path(folder)
        env = clean_env(scratch)
        found = cases(env)
        names = list(found)
        times: dict[str, list[float]] = {name: [] for name in names}
        probes: list[float] = []
        for argv in found.values():  # leaves the byte code cached, as an installed package has it
            run_once(argv, env, scratch)
        for number in range(rounds):
            shift = number % len(names)
            for name in names[shift:] + names[:shift]:
                times[name].append(run_once(found[name], env, scratch))
            probes.append(probe_time(env, scratch))
        ratios = {name: [t / bare for t, bare in zip(times[name], times["bare"])]
                  for name in names if name != "bare"}
        probe_ratios = [p / bare for p, bare in zip(probes, times["bare"])]
    return {"times": times, "ratios": ratios, "probes": {"ms": probes, "ratios": probe_ratios}}


def report(measured: dict) -> bool:
    times, ratios, probes = measured["times"], measured["ratios"], measured["probes"]
    median = statistics.median
    rounds = len(times["bare"])
    probe_allowance = median(probes["ratios"])
    lines = [
        f"vorn-builder start time against `python -c pass`, median of {rounds} rounds",
        "",
        f"{'case':16} {'ms':>8} {'ratio':>7} {'quartiles':>12} {'limit':>7}  result",
        f"{'bare':16} {median(times['bare']):8.1f}",
    ]
    all_met = True
    for name, values in ratios.items():
        limit = RATIO_LIMIT + (probe_allowance if name == "hardware" else 0.0)
        ratio = median(values)
        low, _, high = statistics.quantiles(values, n=4) if rounds > 1 else (ratio,) * 3
        if name == FLOOR:
            lines.append(f"{name:16} {median(times[name]):8.1f} {ratio:7.2f}  (argparse, json and pathlib imported)")
            continue
        met = ratio <= limit
        all_met &= met
        lines.append(f"{name:16} {median(times[name]):8.1f} {ratio:7.2f} "
                     f"{f'{low:.2f}-{high:.2f}':>12} {limit:7.2f}  {'ok' if met else 'MISSED'}")
    lines += [
        "",
        f"hardware's probes: {median(probes['ms']):.1f} ms ({probe_allowance:.2f}x the bare run),"
        " one detect_all() after the hardware module was imported, added to its limit.",
        "ratio: the median over the rounds of the case's time over the bare run of the round.",
    ]
    print("\n".join(lines))
    return all_met


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=21, help="rounds of every case (21)")
    parser.add_argument("--check", action="store_true",
                        help="exit with status 1 when a case misses its limit")
    args = parser.parse_args(argv)
    all_met = report(measure(args.rounds))
    return 1 if args.check and not all_met else 0


if __name__ == "__main__":
    sys.exit(main())
