"""The engine's wheel cache at work: a first install (which builds), a second pass with
nothing changed, and an install into a second home from the cached wheel.

    .venv/bin/python -P benchmarks/bench_engine.py [--real] [--cpu N] [--check]

Both later steps are quoted as a ratio of the first install's time; the targets are
<= 0.02 for the second pass and <= 0.1 for the second home. Every run uses a fresh
wheel cache and fresh homes in a temporary folder, so the first install really builds.

    .venv/bin/python -P benchmarks/bench_engine.py --against-binding-only [--rounds N] [--cpu N]

times the engine's whole build (the binding, llama-server and ggml-rpc-server from one
CMake tree) against building the binding alone with the options of the previous
release (``-DLLAVA_BUILD=OFF``, every default target), from the same source, taking
turns; the target is a ratio <= 1.3.

Without ``--real`` the engine is the small stand-in of the tests (tests/standin_engine.py):
a quick check of the machinery, whose first "build" takes a second or two, so its
ratios say little. ``--real`` builds llama-cpp-python from source for this machine
(minutes; its dependencies come from the package index). ``--cpu N`` keeps the whole
run, build included, on the first N processors, as on a small CI machine. ``--check``
exits with status 1 when a target is missed; the figures depend on the machine's load.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from vorn_builder.toolchain.engine import build as engine
from vorn_builder.toolchain.engine import plan as planning

TARGETS = {"second pass": 0.02, "second home": 0.1}
BUILD_TARGET = 1.3
# What the previous release built: the binding alone.
BINDING_ONLY_ARGS = "-DLLAVA_BUILD=OFF"


def timed(home: Path, env: dict[str, str], verbose: bool) -> float:
    started = time.perf_counter()
    sink = contextlib.nullcontext() if verbose else contextlib.redirect_stdout(io.StringIO())
    with sink:
        engine.install(home, env=env)
    return time.perf_counter() - started


def time_builds(rounds: int) -> int:
    """The whole build against the binding alone, taking turns, each from scratch."""
    import statistics
    import subprocess

    env = engine.program_env({k: v for k, v in os.environ.items() if k not in ("CMAKE_ARGS", planning.SOURCE_ENV)})
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = str(len(os.sched_getaffinity(0)))
    source = planning.engine_source(env)
    plan = planning.BuildPlan("cpu", planning.BASE_CMAKE_ARGS)
    whole, alone = [], []
    with tempfile.TemporaryDirectory(prefix="vorn-bench-build.") as scratch_name:
        scratch = Path(scratch_name)
        python = engine.ensure_venv(scratch / "home", env, scratch / "venv.log")
        # The source is fetched once, so neither build pays for the download.
        subprocess.run([python, "-m", "pip", "download", "--no-deps", "--no-binary", planning.ENGINE_PACKAGE,
                        "-d", scratch / "source", source], env=env, check=True, capture_output=True)
        (archive,) = (scratch / "source").iterdir()
        for turn in range(rounds):
            out = scratch / f"whole-{turn}"
            started = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                engine.build_wheel(plan, str(archive), python=python, out_dir=out, build_dir=out / "cmake",
                                   env=env, log_file=scratch / "whole.log")
            whole.append(time.perf_counter() - started)
            started = time.perf_counter()
            subprocess.run([python, "-m", "pip", "wheel", "--no-deps", "--no-cache-dir", "--no-binary",
                            planning.ENGINE_PACKAGE, "--wheel-dir", scratch / f"alone-{turn}", archive],
                           env={**env, "CMAKE_ARGS": BINDING_ONLY_ARGS}, check=True, capture_output=True)
            alone.append(time.perf_counter() - started)
            print(f"  round {turn + 1}: whole build {whole[-1]:.1f} s, binding alone {alone[-1]:.1f} s", flush=True)
    ratio = statistics.median(w / a for w, a in zip(whole, alone))
    ok = ratio <= BUILD_TARGET
    print(f"on {len(os.sched_getaffinity(0))} processors: whole build / binding alone = {ratio:.2f}"
          f"  target <= {BUILD_TARGET:g}  {'met' if ok else 'MISSED'}")
    return 0 if ok else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--real", action="store_true", help="build the real engine instead of the stand-in")
    parser.add_argument("--cpu", type=int, metavar="N", help="run on the first N processors only")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--verbose", action="store_true", help="show the installer's output")
    parser.add_argument("--against-binding-only", action="store_true",
                        help="time the whole engine build against building the binding alone")
    parser.add_argument("--rounds", type=int, default=1, help="turns of each build (--against-binding-only)")
    args = parser.parse_args()
    if args.cpu:
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: args.cpu]))
    if args.against_binding_only:
        status = time_builds(args.rounds)
        return status if args.check else 0

    with tempfile.TemporaryDirectory(prefix="vorn-bench-engine.") as scratch_name:
        scratch = Path(scratch_name)
        env = {k: v for k, v in os.environ.items() if k not in ("CMAKE_ARGS", planning.SOURCE_ENV)}
        env["XDG_CACHE_HOME"] = str(scratch / "cache")
        if not args.real:
            from standin_engine import make_standin_source

            env[planning.SOURCE_ENV] = str(make_standin_source(scratch / "standin"))
        first = timed(scratch / "one", env, args.verbose)
        times = {
            "second pass": timed(scratch / "one", env, args.verbose),
            "second home": timed(scratch / "two", env, args.verbose),
        }

    engine_name = "real engine" if args.real else "stand-in engine"
    cores = len(os.sched_getaffinity(0))
    print(f"{engine_name} on {cores} processors: first install (with the build) {first:.1f} s")
    missed = False
    for step, seconds in times.items():
        ratio = seconds / first
        ok = ratio <= TARGETS[step]
        missed |= not ok
        print(f"  {step:<12} {seconds:7.2f} s  ratio {ratio:.4f}  target <= {TARGETS[step]:g}"
              f"  {'met' if ok else 'MISSED'}")
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
