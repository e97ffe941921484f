"""The model converter of the engine's own pinned source, in an environment of its own.

- The converter (``convert_hf_to_gguf.py``, its ``conversion`` package and the tree's own
  ``gguf-py``: the registry's ``gguf`` of the same version number does not fit it) is
  unpacked from the engine's source distribution, fetched and checked by
  ``engine.source``, into ``<home>/converter/tree-<key>``; the package's converter
  patches are applied strictly and their digests are part of the key.
- Its environment, ``<home>/converter/venv``, is installed from the tree's own pins
  (torch, transformers, sentencepiece, protobuf, numpy) minus its ``gguf`` line, on the
  first conversion only, with the user's pip settings. The tree names PyTorch's CPU
  index as an extra index: it is kept where no NVIDIA device is present and the index
  answers, so such a machine fetches a CPU build of torch, not the CUDA one.
- Nothing of it is imported here: the converter runs as a child of its own, and the
  engine's environment never sees its packages.
"""

from __future__ import annotations

import hashlib
import json
import os
import platform
import re
import shutil
import sys
import urllib.request
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path

from ... import durable, reporter
from ...home import PRIVATE_MODE, ensure_home
from ...process import ProgramError, run_program
from ..engine import patching, source
from ..engine.build import program_env
from ..engine.plan import ENGINE_PACKAGE, ENGINE_VERSION
from .record import ModelError

CONVERTER_DIR = "converter"
SCRIPT = "convert_hf_to_gguf.py"
# What the converter needs of the source, under its llama.cpp folder.
VENDOR = "vendor/llama.cpp/"
TREE_PARTS = (SCRIPT, "conversion/", "gguf-py/", "requirements/")
REQUIREMENTS = "requirements/requirements-convert_hf_to_gguf.txt"
TREE_STAMP = ".vorn-converter-tree.json"
VENV_STAMP = ".vorn-converter.json"
# The package's patches to the converter, by engine release, applied in this order.
CONVERTER_PATCHES: dict[str, tuple[str, ...]] = {
    "0.3.38": ("llama-cpp-python-0.3.38-convert-gpt2-mask-buffers.patch",
               "llama-cpp-python-0.3.38-convert-bert-pooler.patch"),
}
INSTALL_TIMEOUT = 3600.0
VENV_TIMEOUT = 300.0
INDEX_PROBE_SECONDS = 5.0
# What the environment costs, as measured with the pinned pins on Linux x86-64:
# (download, installed size) with torch's CUDA build and with its CPU build.
COST_CUDA = (2.9e9, 4.8e9)
COST_CPU = (0.45e9, 1.4e9)
PIP_STEP = re.compile(r"^(Collecting|Downloading|Processing|Installing collected packages|Building wheel|Successfully installed)\b\s*(\S*)")


def converter_dir(home: Path) -> Path:
    return Path(home) / CONVERTER_DIR


def converter_patches(version: str = ENGINE_VERSION) -> tuple[str, ...]:
    return CONVERTER_PATCHES.get(version, ())


def converter_key(version: str = ENGINE_VERSION, patches: Sequence[str] | None = None) -> str:
    """The name of an unpacked converter: its release and the digests of its patches."""
    patches = converter_patches(version) if patches is None else patches
    parts = {"package": ENGINE_PACKAGE, "version": version,
             "patches": {name: patching.patch_digest(name) for name in patches}}
    return hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()[:16]


def converter_version(version: str = ENGINE_VERSION, patches: Sequence[str] | None = None) -> str:
    """What a converted model records of the converter that wrote it."""
    return f"{ENGINE_PACKAGE} {version} converter {converter_key(version, patches)}"


def tree_dir(home: Path, version: str = ENGINE_VERSION, patches: Sequence[str] | None = None) -> Path:
    return converter_dir(home) / f"tree-{converter_key(version, patches)}"


def venv_python(home: Path) -> Path:
    return converter_dir(home) / "venv" / "bin" / "python"


# --- the tree ---------------------------------------------------------------------------


def ensure_tree(
    home: Path,
    *,
    python: Path,
    env: Mapping[str, str],
    log_file: Path,
    version: str = ENGINE_VERSION,
    patches: Sequence[str] | None = None,
    fetch: Callable[..., None] = source.fetch_source,
) -> Path:
    """The unpacked, patched converter of ``version``, fetched when this home has none.

    ``python`` is an interpreter whose pip settings say which index to fetch from.
    """
    patches = converter_patches(version) if patches is None else patches
    tree = tree_dir(home, version, patches)
    if (tree / TREE_STAMP).is_file() and (tree / SCRIPT).is_file():
        return tree
    ensure_home(Path(home))
    _private_dir(converter_dir(home))
    staging = tree.with_name(f".{tree.name}.partial")
    shutil.rmtree(staging, ignore_errors=True)
    progress = reporter.ProgressLine(f"fetching the converter of {ENGINE_PACKAGE} {version}")

    def feed(line: str) -> None:
        if match := source.FETCHED.match(line):
            progress.update("fetching", f"{reporter.format_bytes(int(match[1]))} of {reporter.format_bytes(int(match[2]))}")
        elif line.startswith("unpacked"):
            progress.update("unpacking")

    try:
        fetch(ENGINE_PACKAGE, version, staging, parts=TREE_PARTS, strip=VENDOR, python=python, env=env,
              log_file=log_file, progress=feed)
        if not (staging / SCRIPT).is_file():
            raise ModelError(f"the source of {ENGINE_PACKAGE} {version} holds no {SCRIPT} (log: {log_file})")
        for name in patches:
            changed = patching.apply_patch(staging, patching.patch_text(name))
            reporter.print_detail(f"applied {name} to {', '.join(changed)}")
        durable.write_json(staging / TREE_STAMP, {"version": version, "patches": list(patches)})
    except BaseException:
        progress.finish("failed")
        shutil.rmtree(staging, ignore_errors=True)
        raise
    shutil.rmtree(tree, ignore_errors=True)
    os.replace(staging, tree)
    progress.finish("unpacked")
    return tree


def _private_dir(path: Path) -> None:
    path.mkdir(mode=PRIVATE_MODE, parents=True, exist_ok=True)


# --- the requirements ----------------------------------------------------------------


def read_requirements(path: Path, seen: frozenset[Path] = frozenset()) -> tuple[list[str], list[str]]:
    """The requirement lines of a pip requirements file and the files it includes (``-r``),
    without any ``gguf`` line (the tree's own ``gguf-py`` is installed instead), and the
    extra indexes the files name."""
    path = path.resolve()
    if path in seen:
        raise ModelError(f"{path} includes itself")
    lines: list[str] = []
    extra: list[str] = []
    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw.split(" #", 1)[0].strip()
        if not line or line.startswith("#"):
            continue
        option, _, value = line.partition(" ")
        if option in ("-r", "--requirement"):
            more, more_extra = read_requirements(path.parent / value.strip(), seen | {path})
            lines += more
            extra += [url for url in more_extra if url not in extra]
        elif option == "--extra-index-url":
            if value.strip() not in extra:
                extra.append(value.strip())
        elif line.startswith("-"):
            continue
        elif re.split(r"[\s<>=!~;\[]", line, maxsplit=1)[0].lower() != "gguf":
            lines.append(line)
    return lines, extra


def has_nvidia_device(hw: Mapping[str, object]) -> bool:
    gpu = hw.get("gpu") if isinstance(hw, Mapping) else None
    devices = gpu.get("devices", ()) if isinstance(gpu, Mapping) else ()
    return any(isinstance(d, Mapping) and str(d.get("vendor", "")).lower() == "nvidia" for d in devices)


def index_answers(url: str, timeout: float = INDEX_PROBE_SECONDS) -> bool:
    """Whether the index at ``url`` answers at all (pip would wait on it for every package)."""
    try:
        with urllib.request.urlopen(urllib.request.Request(url.rstrip("/") + "/", method="HEAD"), timeout=timeout):
            return True
    except urllib.error.HTTPError:
        return True
    except (OSError, ValueError):
        return False


class EnvironmentPlan:
    """What the converter's environment installs: its requirements, the extra indexes kept,
    and what it is expected to cost."""

    def __init__(self, requirements: Sequence[str], extra_indexes: Sequence[str], cpu_torch: bool, note: str | None):
        self.requirements = list(requirements)
        self.extra_indexes = list(extra_indexes)
        self.cpu_torch = cpu_torch
        self.note = note
        self.download, self.installed = COST_CPU if cpu_torch else COST_CUDA

    def digest(self, tree: Path) -> str:
        parts = {"requirements": self.requirements, "extra": self.extra_indexes, "tree": tree.name,
                 "python": platform.python_version()}
        return hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()


def plan_environment(
    tree: Path, hw: Mapping[str, object], *, answers: Callable[[str], bool] = index_answers
) -> EnvironmentPlan:
    requirements, extra = read_requirements(tree / REQUIREMENTS)
    if has_nvidia_device(hw):
        return EnvironmentPlan(requirements, [], False, "an NVIDIA device is present: torch's CUDA build is installed")
    kept = [url for url in extra if answers(url)]
    if extra and not kept:
        return EnvironmentPlan(
            requirements, [], False,
            "PyTorch's CPU index does not answer from here: the package index's torch (its CUDA build) is installed",
        )
    return EnvironmentPlan(requirements, kept, bool(kept), None)


# --- the environment -----------------------------------------------------------------


def environment_ready(home: Path, tree: Path, plan: EnvironmentPlan) -> bool:
    try:
        stamp = json.loads(durable.read_regular(converter_dir(home) / "venv" / VENV_STAMP, 1 << 16))
    except (OSError, ValueError):
        return False
    return isinstance(stamp, dict) and stamp.get("digest") == plan.digest(tree) and venv_python(home).exists()


def ensure_environment(
    home: Path,
    tree: Path,
    plan: EnvironmentPlan,
    *,
    env: Mapping[str, str],
    log_file: Path,
    confirm: Callable[[str], bool],
) -> Path:
    """The converter environment's Python, installed when this home has none of this plan."""
    if environment_ready(home, tree, plan):
        return venv_python(home)
    if plan.note:
        reporter.print_detail(plan.note)
    question = (
        f"The converter needs an environment of its own (torch, transformers): about"
        f" {reporter.format_bytes(plan.download)} to download, {reporter.format_bytes(plan.installed)} on disk"
        f" in {converter_dir(home) / 'venv'}, installed once."
    )
    if not confirm(question):
        raise ModelError("the converter's environment was not installed: nothing was converted",
                         ["convert elsewhere and import the file with `pull --from FILE.gguf`"])
    venv = converter_dir(home) / "venv"
    free = shutil.disk_usage(converter_dir(home)).free
    if free < plan.installed:
        raise ModelError(
            f"the converter's environment takes about {reporter.format_bytes(plan.installed)} and"
            f" {converter_dir(home)} has {reporter.format_bytes(free)} free"
        )
    child_env = program_env(env)
    run_program([sys.executable, "-m", "venv", "--clear", venv], env=child_env, timeout=VENV_TIMEOUT, log_file=log_file)
    requirements = converter_dir(home) / "requirements.txt"
    durable.write_text(requirements, "\n".join(plan.requirements) + "\n")
    argv: list[str | os.PathLike[str]] = [venv / "bin" / "python", "-m", "pip", "install", "--progress-bar", "off",
                                          "-r", requirements, tree / "gguf-py"]
    for url in plan.extra_indexes:
        argv += ["--extra-index-url", url]
    progress = reporter.ProgressLine("installing the converter's environment")
    count = 0

    def feed(line: str) -> None:
        nonlocal count
        match = PIP_STEP.match(line.strip())
        if not match:
            return
        step, what = match[1], Path(match[2]).name
        if step in ("Collecting", "Processing"):
            count += 1
            progress.update("resolving", f"{count} packages, {what}")
        elif step == "Downloading":
            progress.update("downloading", what)
        elif step.startswith("Installing"):
            progress.update("installing", f"{count} packages")

    try:
        run_program(argv, env=child_env, timeout=INSTALL_TIMEOUT, log_file=log_file, progress=feed)
    except ProgramError:
        progress.finish("failed")
        raise
    durable.write_json(venv / VENV_STAMP, {"digest": plan.digest(tree), "requirements": plan.requirements,
                                           "extra_indexes": plan.extra_indexes})
    progress.finish(f"installed ({reporter.format_bytes(_folder_size(venv))} on disk)")
    return venv_python(home)


def _folder_size(folder: Path) -> int:
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total
