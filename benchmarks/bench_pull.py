"""`vorn-builder pull` against huggingface_hub's hf_hub_download alone, on one file
served by the local fake hub (tests/fake_hub.py), and the bytes a resumed download
fetches twice.

    .venv/bin/python -P benchmarks/bench_pull.py [--megabytes N] [--rounds N] [--check]

Each round downloads the same GGUF file once with hf_hub_download (into a fresh
local_dir), once with the pull of a catalogue name and once with the pull of the
repository by name, ``OWNER/REPO:QUANT`` (into a fresh home each: the pull of the
repository lists its files, asks the metadata of the chosen one, downloads, checks the
sha256, reads the GGUF header, records), the order turning each round; the hardware is
detected once beforehand. The table gives the best time of each, the throughput ratio
of the catalogue pull to hf_hub_download (target: >= 0.9), and the time of the
repository's pull against hf_hub_download of the same file (target: <= 1.05). Then a
pull whose connection the server cuts halfway shows how many bytes were sent twice
(target: at most one download chunk).

`--check` exits with status 1 when a target is missed; the figures depend on the
machine's load, so it is for a quiet machine, not for CI.

    .venv/bin/python -P benchmarks/bench_pull.py --convert HOME [--repo OWNER/REPO] [--rounds N]

gives instead the whole `pull` of a safetensors repository of the model hub (listing,
download, architecture check, conversion to f16, record) into HOME, a home with the
engine, against what a user would run by hand on the same files: snapshot_download of
the same patterns and the converter of the same tree in the same environment (target:
<= 1.1x). A first pull, not timed, sets up the converter's environment.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import pathlib
import shutil
import sys
import tempfile
import time

os.environ.setdefault("HF_HUB_DISABLE_PROGRESS_BARS", "1")

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fake_hub import FakeHub  # noqa: E402

REPO = "bench/model-GGUF"
FILE = "bench.gguf"
# The same bytes under a name that gives the quantisation, for the pull by repository.
QUANT_FILE = "bench-Q4_K_M.gguf"


def make_model(path: pathlib.Path, megabytes: int) -> bytes:
    import gguf
    import numpy as np

    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_context_length(256)
    width = 256
    rows = megabytes * 1024 * 1024 // (4 * width)
    writer.add_tensor("token_embd.weight", np.random.default_rng(0).random((rows, width), dtype=np.float32))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path.read_bytes()


def catalogue():
    from vorn_builder.toolchain.models.catalogue import CatalogueModel, CatalogueTier

    model = CatalogueModel(
        name="bench", title="Bench", tier="bench", billions=0.0, repo=REPO, file=FILE,
        quant="F32", size_bytes=None, sha256=None, ollama="bench:1",
    )
    return (CatalogueTier(tier="bench", size="-", models=(model,)),)


def time_hf_hub_download(hub: FakeHub, scratch: pathlib.Path) -> float:
    from huggingface_hub import hf_hub_download

    target = scratch / "hf"
    started = time.perf_counter()
    hf_hub_download(REPO, FILE, local_dir=target, endpoint=hub.url, cache_dir=scratch / "hf-cache")
    elapsed = time.perf_counter() - started
    shutil.rmtree(target)
    return elapsed


def time_pull(hub: FakeHub, scratch: pathlib.Path) -> float:
    from vorn_builder.toolchain.models import commands as models_commands

    home = scratch / "home"
    env = {"HF_ENDPOINT": hub.url}
    with contextlib.redirect_stdout(io.StringIO()):
        started = time.perf_counter()
        models_commands.pull_model(home, "bench", runtime="llama.cpp", catalogue=catalogue(), env=env)
        elapsed = time.perf_counter() - started
    shutil.rmtree(home)
    return elapsed


def time_repository_pull(hub: FakeHub, scratch: pathlib.Path, hw: dict) -> float:
    from vorn_builder.toolchain.models import commands as models_commands

    home = scratch / "home-repo"
    env = {"HF_ENDPOINT": hub.url}
    with contextlib.redirect_stdout(io.StringIO()):
        started = time.perf_counter()
        models_commands.pull_model(home, f"{REPO}:Q4_K_M", runtime="llama.cpp", env=env,
                                   detect=lambda env=None: hw, assume_yes=True)
        elapsed = time.perf_counter() - started
    shutil.rmtree(home)
    return elapsed


def resumed_extra_bytes(hub: FakeHub, scratch: pathlib.Path, size: int) -> tuple[int, int]:
    """Bytes sent beyond the file's size when the connection is cut halfway, and the chunk."""
    import huggingface_hub.constants

    from vorn_builder.toolchain.models import commands as models_commands

    hub.requests.clear()
    hub.serving.cut_after = size // 2 + 12345
    home = scratch / "cut"
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        models_commands.pull_model(home, "bench", runtime="llama.cpp", catalogue=catalogue(), env={"HF_ENDPOINT": hub.url})
    shutil.rmtree(home)
    return hub.sent() - size, huggingface_hub.constants.DOWNLOAD_CHUNK_SIZE


CONVERT_REPO = "HuggingFaceTB/SmolLM2-135M-Instruct"


def time_converted_pull(home: pathlib.Path, repo: str, name: str) -> float:
    import subprocess

    started = time.perf_counter()
    subprocess.run([sys.executable, "-P", "-m", "vorn_builder", "pull", repo, "--quant", "f16", "--yes",
                    "--name", name, "--home", str(home)], check=True, stdout=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL)
    elapsed = time.perf_counter() - started
    subprocess.run([sys.executable, "-P", "-m", "vorn_builder", "rm", name, "--home", str(home)], check=True,
                   stdout=subprocess.DEVNULL)
    return elapsed


def time_by_hand(home: pathlib.Path, repo: str, scratch: pathlib.Path) -> float:
    import subprocess

    from huggingface_hub import snapshot_download

    from vorn_builder.toolchain.models import convert, converter

    tree = converter.tree_dir(home)
    folder = scratch / "by-hand"
    started = time.perf_counter()
    snapshot_download(repo, allow_patterns=list(convert.SOURCE_PATTERNS), local_dir=folder)
    subprocess.run([str(converter.venv_python(home)), str(tree / converter.SCRIPT), str(folder), "--outtype", "f16",
                    "--outfile", str(scratch / "by-hand.gguf")], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - started
    shutil.rmtree(folder)
    (scratch / "by-hand.gguf").unlink()
    return elapsed


def bench_convert(home: pathlib.Path, repo: str, rounds: int, check: bool) -> int:
    time_converted_pull(home, repo, "bench-convert-warm-up")
    times: dict[str, list[float]] = {"by hand": [], "pull": []}
    with tempfile.TemporaryDirectory(prefix="bench-convert-") as name:
        for round_number in range(rounds):
            order = [("by hand", lambda: time_by_hand(home, repo, pathlib.Path(name))),
                     ("pull", lambda: time_converted_pull(home, repo, "bench-convert"))]
            if round_number % 2:
                order.reverse()
            for label, measure in order:
                times[label].append(measure())
    best = {label: min(values) for label, values in times.items()}
    ratio = best["pull"] / best["by hand"]
    print(f"{repo} to f16, best of {rounds} rounds")
    for label, seconds in best.items():
        print(f"  {label:<10} {seconds:7.2f} s")
    print(f"  pull / by hand: {ratio:.3f} (target <= 1.1)")
    return 1 if check and ratio > 1.1 else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--convert", metavar="HOME", type=pathlib.Path,
                        help="time a safetensors repository's pull into HOME against the converter by hand")
    parser.add_argument("--repo", default=CONVERT_REPO)
    args = parser.parse_args()
    if args.convert is not None:
        return bench_convert(args.convert, args.repo, args.rounds, args.check)

    with tempfile.TemporaryDirectory(prefix="bench-pull-") as name:
        scratch = pathlib.Path(name)
        content = make_model(scratch / "source.gguf", args.megabytes)
        from vorn_builder import hardware

        hw = hardware.detect_all()
        with FakeHub({(REPO, FILE): content, (REPO, QUANT_FILE): content}) as hub:
            times: dict[str, list[float]] = {"hf_hub_download": [], "pull": [], "pull OWNER/REPO:QUANT": []}
            order = [("hf_hub_download", time_hf_hub_download), ("pull", time_pull),
                     ("pull OWNER/REPO:QUANT", lambda hub, scratch: time_repository_pull(hub, scratch, hw))]
            for round_number in range(args.rounds):
                turned = order[round_number % 3:] + order[: round_number % 3]
                for label, measure in turned:
                    times[label].append(measure(hub, scratch))
            extra, chunk = resumed_extra_bytes(hub, scratch, len(content))

    size_mb = len(content) / 1e6
    best = {label: min(values) for label, values in times.items()}
    ratio = best["hf_hub_download"] / best["pull"]
    print(f"file: {size_mb:.0f} MB, best of {args.rounds} rounds")
    for label, seconds in best.items():
        print(f"  {label:<22} {seconds:7.3f} s  {size_mb / seconds:8.0f} MB/s")
    print(f"  throughput pull / hf_hub_download: {ratio:.3f} (target >= 0.9)")
    repository = best["pull OWNER/REPO:QUANT"] / best["hf_hub_download"]
    print(f"  time pull OWNER/REPO:QUANT / hf_hub_download: {repository:.3f} (target <= 1.05)")
    print(f"  resumed after a cut: {extra} bytes sent twice, {extra / chunk:.2f} of a {chunk}-byte chunk (target <= 1)")
    missed = ratio < 0.9 or repository > 1.05 or extra > chunk
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
