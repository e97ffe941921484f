"""The air-gapped kit: component "air", ``vorn-builder kit DIR`` and ``autoset --from-kit DIR``.

A kit is a folder that sets up a machine without network:

- ``wheels/``: a wheel of this package and of everything it needs in its own
  environment, the engine's wheel (built for the backend the user names, else the
  home's installed engine) and a wheel of every other package of the engine's
  environment;
- ``engine/``: the engine's programs (its server and RPC worker) and their libraries;
- ``models/``: the default model's files (a split model's parts, a projector), when the home has them;
- ``install.sh``: what sets the machine up from the kit: it finds a Python of the kit's
  version (``$PYTHON``, else ``pythonX.Y`` on PATH, else pyenv's), makes a venv, installs
  this package from the wheels and runs ``autoset --from-kit`` with it;
- ``kit.json``: what the kit is for (Python, platform, backend, components) and the
  size and sha256 of every file.

The wheels of installed packages are packed again from their installed files, checked
against each installation's own record, so a kit needs neither an index nor a
compiler. Installing from a kit checks every file first and installs only from the
kit (``--no-index --find-links``), from copies of its own that are checked again.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import importlib.metadata as metadata
import io
import json
import os
import re
import shutil
import sys
import sysconfig
import zipfile
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path, PurePosixPath
from typing import Any

from .. import __version__, durable, hardware, reporter
from ..records import NamedTuple
from ..home import chosen_home, ensure_home, ensure_private_dir
from ..manifest import installed_components
from ..process import ToolchainError, run_program
from .engine import build as engine_module
from .engine import plan as engine_plan
from .engine import cache, cuda_toolkit

MANIFEST_NAME = "kit.json"
# A kit's manifest lists a few hundred files: anything far larger is not one.
MANIFEST_LIMIT = 16 * 1024 * 1024
KIT_FORMAT = 1
WHEELS = "wheels"
MODELS = "models"
ENGINE = "engine"
FOLDERS = (WHEELS, MODELS, ENGINE)
OWN_DISTRIBUTION = "vorn_builder"
# Extras of this package that a working installation has no use for.
UNPACKED_EXTRAS = frozenset({"test"})
# A new environment brings its own pip; these only come along when installed beside us.
BASE_TOOLS = ("setuptools", "wheel")
# Backends a kit's engine can be built for, and the switch that selects each. A kit made
# for a named backend is for another machine, whose processor is unknown: its CPU code
# is built for the architecture's baseline rather than tuned to this processor.
BACKEND_ARGS: dict[str, tuple[str, ...]] = {
    "cpu": ("-DGGML_NATIVE=OFF",),
    "cuda": ("-DGGML_CUDA=on", "-DGGML_NATIVE=OFF"),
    "hip": ("-DGGML_HIP=on", "-DGGML_NATIVE=OFF"),
    "vulkan": ("-DGGML_VULKAN=on", "-DGGML_NATIVE=OFF"),
    "metal": (),
}
# Components that a kit installs; "air" itself would only make another kit.
KIT_COMPONENTS = ("engine", "gui", "cli", "backend")
# Installation files that pip writes for itself and regenerates on every install.
INSTALLER_FILES = frozenset({"RECORD", "INSTALLER", "REQUESTED", "direct_url.json"})
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
LOG_NAME = "kit.log"
INSTALL_SCRIPT = "install.sh"
# {python} is the kit's Python version, {packages} what pip installs from the wheels.
INSTALL_SCRIPT_TEXT = """#!/usr/bin/env bash
# Sets this machine up from the kit beside this script, without network:
#   bash install.sh [VENV] [autoset options, for example --home DIR]
# VENV (default ~/vorn-venv) is made with CPython {python}: $PYTHON if set, else python{python}
# on PATH, else the {python} that pyenv holds.
set -euo pipefail
kit=$(cd "$(dirname "$0")" && pwd)
venv=${{1:-$HOME/vorn-venv}}
[ $# -gt 0 ] && shift
is_wanted() {{ "$1" -c 'import sys; sys.exit(sys.version_info[:2] != ({major}, {minor}))' >/dev/null 2>&1; }}
python=
if [ -n "${{PYTHON:-}}" ]; then
    is_wanted "$PYTHON" || {{ echo "PYTHON=$PYTHON is not CPython {python}" >&2; exit 1; }}
    python=$PYTHON
elif command -v python{python} >/dev/null 2>&1 && is_wanted python{python}; then
    python=python{python}
elif command -v pyenv >/dev/null 2>&1; then
    for candidate in "$(pyenv root)"/versions/{python}*/bin/python{python}; do
        if [ -x "$candidate" ] && is_wanted "$candidate"; then python=$candidate; break; fi
    done
fi
[ -n "$python" ] || {{ echo "CPython {python} not found: set PYTHON, put python{python} on PATH or install it with pyenv" >&2; exit 1; }}
echo "==> Making $venv with $python"
"$python" -m venv "$venv"
echo "==> Installing vorn_builder from $kit/wheels"
"$venv/bin/pip" install --no-index --find-links "$kit/wheels" {packages}
"$venv/bin/vorn-builder" autoset --from-kit "$kit" "$@"
"""
PULL_TIMEOUT = 3600.0
# Where a pass from a kit keeps its own checked copy of the kit's wheels and engine.
PRIVATE_COPY = Path("cache") / "kit"
_NOT_GIVEN: Any = object()


class KitError(ToolchainError):
    """A kit could not be made, or a kit is not fit to install from."""


@dataclass(frozen=True)
class PackedWheel:
    name: str
    data: bytes


# --- files and checksums ----------------------------------------------------------------


file_sha256 = cache.file_sha256


def read_manifest(kit_dir: Path) -> dict[str, Any]:
    """The kit's ``kit.json``; KitError when it is missing or not a kit's manifest."""
    path = kit_dir / MANIFEST_NAME
    try:
        manifest = json.loads(durable.read_regular(path, MANIFEST_LIMIT).decode("utf-8"))
    except FileNotFoundError:
        raise KitError(f"{kit_dir} is not a kit: it has no {MANIFEST_NAME}") from None
    except (OSError, ValueError) as exc:
        raise KitError(f"{path} cannot be read: {exc}") from None
    if not (
        isinstance(manifest, dict)
        and manifest.get("format") == KIT_FORMAT
        and isinstance(manifest.get("files"), dict)
    ):
        raise KitError(f"{path} is not a kit manifest of format {KIT_FORMAT}")
    return manifest


def verify_kit(kit_dir: Path) -> dict[str, Any]:
    """Check every file of the kit against its manifest; return the manifest.

    Raises KitError naming the first file that is missing, differs, or lies in the
    kit's folders without being listed (pip would take it as well as the listed ones).
    """
    manifest = read_manifest(kit_dir)
    files: dict[str, Any] = manifest["files"]
    for relative, entry in sorted(files.items()):
        path = _inside(kit_dir, relative)
        if not path.is_file():
            raise KitError(f"the kit's file {relative} is missing from {kit_dir}")
        if not isinstance(entry, dict) or path.stat().st_size != entry.get("size"):
            raise KitError(f"the kit's file {relative} does not match its checksum (its size differs)")
        if file_sha256(path) != entry.get("sha256"):
            raise KitError(f"the kit's file {relative} does not match its checksum")
    for folder in FOLDERS:
        for path in sorted((kit_dir / folder).glob("*")):
            relative = f"{folder}/{path.name}"
            if relative not in files:
                raise KitError(f"{relative} in {kit_dir} is not in the kit's manifest")
    for field, relative, folder in used_files(manifest):
        if not isinstance(relative, str) or relative not in files or PurePosixPath(relative).parts[:1] != (folder,):
            raise KitError(
                f"the kit's {field} names {relative!r}, which is not one of its checked files in {folder}/"
            )
    return manifest


def used_files(manifest: Mapping[str, Any]) -> list[tuple[str, Any, str]]:
    """(field, path, folder it must lie in) of every file that installing from the kit uses."""
    used = []
    engine_facts = manifest.get("engine")
    if engine_facts is not None:
        if not isinstance(engine_facts, dict):
            raise KitError("the kit's engine field is not a record")
        used.append(("engine.wheel", engine_facts.get("wheel"), WHEELS))
        programs = engine_facts.get("programs")
        if not isinstance(programs, list):
            raise KitError("the kit's engine.programs is not a list of files")
        used += [("engine.programs", relative, ENGINE) for relative in programs]
    model = manifest.get("model")
    if model is not None:
        if not isinstance(model, dict):
            raise KitError("the kit's model field is not a record")
        used.append(("model.file", model.get("file"), MODELS))
        more = model.get("files", [])
        if not isinstance(more, list):
            raise KitError("the kit's model.files is not a list of files")
        used += [("model.files", relative, MODELS) for relative in more]
        if model.get("projector") is not None:
            used.append(("model.projector", model.get("projector"), MODELS))
    return used


def _inside(kit_dir: Path, relative: str) -> Path:
    parts = PurePosixPath(relative).parts
    if parts == (INSTALL_SCRIPT,):
        return kit_dir / INSTALL_SCRIPT
    if len(parts) != 2 or parts[0] not in FOLDERS or parts[1] in ("", ".", ".."):
        raise KitError(f"the kit's manifest names a file outside the kit: {relative}")
    return kit_dir / parts[0] / parts[1]


# --- wheels packed from installed packages --------------------------------------------------


def _record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return f"sha256={digest.decode()}"


def _wheel_tag(wheel_text: str) -> str:
    tags = [line.split(":", 1)[1].strip() for line in wheel_text.splitlines() if line.startswith("Tag:")]
    if not tags:
        raise ValueError("no Tag line")
    parts = [tag.split("-") for tag in tags]
    # A wheel's file name lists a tag set as the product of its dotted parts.
    return "-".join(".".join(dict.fromkeys(part[i] for part in parts)) for i in range(3))


def pack_installed(dist: metadata.Distribution) -> PackedWheel:
    """A wheel of installed distribution ``dist``, made from its installed files.

    Every file is checked against the installation's record first; scripts and
    byte-code are left out, as pip makes them again when it installs the wheel.
    """
    name = dist.metadata["Name"]
    direct_url = dist.read_text("direct_url.json")
    if direct_url and json.loads(direct_url).get("dir_info", {}).get("editable"):
        raise KitError(
            f"{name} is installed in editable mode, so its files are not in the environment:"
            " install it normally (for this package: scripts/setup-venv.sh) to make a kit"
        )
    files = dist.files
    wheel_text = dist.read_text("WHEEL")
    if files is None or wheel_text is None:
        raise KitError(f"{name} {dist.version} has no installation record to pack a wheel from")
    try:
        tag = _wheel_tag(wheel_text)
    except ValueError:
        raise KitError(f"the WHEEL file of {name} {dist.version} names no tag") from None
    dist_info = next(
        (f.parts[0] for f in files if f.parts and f.parts[0].endswith(".dist-info")), None
    )
    if dist_info is None:
        raise KitError(f"{name} {dist.version} has no .dist-info folder in its record")
    buffer = io.BytesIO()
    record: list[str] = []
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for file in sorted(files, key=str):
            parts = file.parts
            if (
                not parts
                or parts[0] == ".."
                or "__pycache__" in parts
                or str(file).endswith(".pyc")
                or (parts[0] == dist_info and len(parts) == 2 and parts[1] in INSTALLER_FILES)
            ):
                continue
            path = Path(str(file.locate()))
            try:
                data = path.read_bytes()
            except OSError as exc:
                raise KitError(f"cannot read {path} of {name}: {exc.strerror}") from None
            if file.hash is not None and _record_hash(data) != f"{file.hash.mode}={file.hash.value}":
                raise KitError(
                    f"{path} differs from what {name} {dist.version} installed: reinstall {name}"
                )
            info = zipfile.ZipInfo(str(file), date_time=ZIP_TIME)
            info.external_attr = (0o755 if os.access(path, os.X_OK) else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
            record.append(f"{file},{_record_hash(data)},{len(data)}")
        record_name = f"{dist_info}/RECORD"
        record.append(f"{record_name},,")
        info = zipfile.ZipInfo(record_name, date_time=ZIP_TIME)
        info.external_attr = 0o644 << 16
        archive.writestr(info, "\n".join(record) + "\n", zipfile.ZIP_DEFLATED)
    file_name = f"{_escape_name(name)}-{dist.version.replace('-', '_')}-{tag}.whl"
    return PackedWheel(file_name, buffer.getvalue())


def _escape_name(name: str) -> str:
    return re.sub(r"[-_.]+", "_", name).lower()


def _normalise(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _requirement(text: str) -> tuple[str, set[str], str]:
    """The name, extras and marker of a requirement line of a package's metadata."""
    head, _, marker = text.partition(";")
    match = re.match(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[([^\]]*)\])?", head)
    if match is None:
        raise ValueError(text)
    extras = {e.strip() for e in (match[2] or "").split(",") if e.strip()}
    return _normalise(match[1]), extras, marker.strip()


def requirement_closure(
    top: str, extras: Iterable[str], find: Any = metadata.distribution
) -> list[metadata.Distribution]:
    """``top`` and every installed distribution it needs with ``extras``, depth first.

    A requirement that only an extra not asked for needs is left out; a requirement
    whose package is not installed is left out too (its marker did not hold when the
    environment was made), except that a missing package needed unconditionally stops.
    """
    found: dict[str, metadata.Distribution] = {}
    wanted: list[tuple[str, set[str], bool]] = [(_normalise(top), set(extras), True)]
    while wanted:
        name, asked, needed = wanted.pop()
        try:
            dist = find(name)
        except metadata.PackageNotFoundError:
            if needed:
                raise KitError(f"{name} is needed but not installed: reinstall {top}") from None
            continue
        key = _normalise(dist.metadata["Name"])
        if key in found and not asked:
            continue
        found.setdefault(key, dist)
        for line in dist.requires or []:
            dep, dep_extras, marker = _requirement(line)
            extras_named = set(re.findall(r"""extra\s*==\s*["']([^"']+)["']""", marker))
            if extras_named and not (extras_named & asked):
                continue
            if dep in found:
                continue
            # Only an unconditional requirement must be there; a marker may exclude it.
            wanted.append((dep, dep_extras, not marker))
    return list(found.values())


def environment_distributions(site_packages: Path) -> list[metadata.Distribution]:
    """Every distribution installed in ``site_packages``, except pip and the base tools."""
    skipped = {"pip", *BASE_TOOLS}
    seen: dict[str, metadata.Distribution] = {}
    for dist in metadata.distributions(path=[str(site_packages)]):
        key = _normalise(dist.metadata["Name"])
        if key not in skipped:
            seen.setdefault(key, dist)
    return [seen[key] for key in sorted(seen)]


def site_packages_of(venv: Path) -> Path:
    found = sorted(venv.glob("lib/python*/site-packages"))
    if len(found) != 1:
        raise KitError(f"cannot find the site-packages folder of {venv}")
    return found[0]


# --- making a kit ------------------------------------------------------------------------


def kit_target() -> dict[str, str]:
    """What a kit's wheels are made for: this interpreter and platform."""
    return {
        "python": f"{sys.implementation.cache_tag}",
        "abi": str(sysconfig.get_config_var("SOABI")),
        "platform": sysconfig.get_platform(),
    }


def own_distributions() -> list[metadata.Distribution]:
    """This package with what it needs for every extra but the tests', and the base tools."""
    own = metadata.distribution(OWN_DISTRIBUTION)
    extras = set(own.metadata.get_all("Provides-Extra") or []) - UNPACKED_EXTRAS
    dists = requirement_closure(OWN_DISTRIBUTION, extras)
    names = {_normalise(d.metadata["Name"]) for d in dists}
    for tool in BASE_TOOLS:
        try:
            dist = metadata.distribution(tool)
        except metadata.PackageNotFoundError:
            continue
        if _normalise(dist.metadata["Name"]) not in names:
            dists.append(dist)
    return dists


def engine_build(home: Path, backend: str, env: Mapping[str, str], hw: Mapping[str, Any]) -> cache.CachedBuild:
    """The engine built for ``backend``, for another machine (built when the cache lacks it)."""
    plan = engine_plan.BuildPlan(backend, (*engine_plan.BASE_CMAKE_ARGS, *BACKEND_ARGS[backend]))
    source = engine_plan.engine_source(env)
    key = engine_plan.config_key(plan, source, hw)
    log_file = home / "logs" / f"kit-engine-{datetime.now(timezone.utc):%Y%m%dT%H%M%S}.log"
    cache_root = cache.usable_cache_root(cache.wheel_cache_root(env), home)
    build, built = engine_module.ensure_build(
        plan, source, key, python=engine_module.engine_python(home), cache_root=cache_root,
        env=engine_module.program_env(env), log_file=log_file,
    )
    if built:
        reporter.print_detail(f"built the engine for {plan.backend}: {build.wheel.name}")
    return build


def installed_engine(home: Path) -> tuple[metadata.Distribution, list[Path], str]:
    """The home's installed engine: its distribution, its programs (checked against the
    digests recorded when they were installed) and its backend."""
    state = engine_module.read_state(home)
    if not engine_module.programs_match(home, state):
        raise KitError(
            f"the engine's programs in {engine_module.programs_dir(home)} are missing or differ from"
            f" what was installed: run `{reporter.command_for(home, 'autoset', '--engine')}` again"
        )
    name = _normalise(engine_plan.ENGINE_PACKAGE)
    for dist in environment_distributions(site_packages_of(engine_module.venv_dir(home))):
        if _normalise(dist.metadata["Name"]) == name:
            programs = [engine_module.programs_dir(home) / relative for relative in sorted(state["programs"])]
            return dist, programs, str(state.get("backend", "cpu"))
    raise KitError(
        f"the engine is not installed in {engine_module.venv_dir(home)}:"
        f" run `{reporter.command_for(home, 'autoset', '--engine')}`"
    )


def recommended_model_name(hw: Mapping[str, Any]) -> str:
    from .. import autoset
    from .models.catalogue import tier_for

    return tier_for(autoset.recommend_model(hw)).models[0].name


class KitModel(NamedTuple):
    """The files of the model a kit carries, the one the engine loads first."""

    files: tuple[Path, ...]
    projector: Path | None = None
    name: str | None = None


def _default_model(home: Path) -> KitModel | None:
    """The home's default model, when it has its files."""
    from .models import store as models
    from .models.names import name_problem

    model = models.default_model(home)
    path = models.default_model_path(home)
    if model is None or path is None or not models.still_installed(model, home):
        return None
    projector = model.projector(home)
    files = tuple(p for p in model.file_paths(home) if p is not None and p != projector)
    # A name from before the naming rule is not given on: the import names it by the rule.
    return KitModel(files, projector, model.name if name_problem(model.name) is None else None)


def build_kit(
    home: Path,
    kit_dir: Path,
    *,
    backend: str | None = None,
    env: Mapping[str, str] | None = None,
    hw: Mapping[str, Any] | None = None,
    model: Path | KitModel | None = _NOT_GIVEN,
    packages: list[metadata.Distribution] | None = None,
) -> dict[str, Any]:
    """Gather the kit of ``home``'s installed components into ``kit_dir``; its manifest.

    Files already in the kit with the same content are kept as they are, files the
    new kit no longer holds are removed, and ``kit.json`` is written last.
    """
    home = Path(home)
    env = dict(os.environ) if env is None else env
    hw = hardware.detect_all() if hw is None else hw
    components = [c for c in installed_components(home) if c in KIT_COMPONENTS]
    for folder in FOLDERS:
        (kit_dir / folder).mkdir(parents=True, exist_ok=True)
    previous = _previous_files(kit_dir)
    files: dict[str, dict[str, Any]] = {}

    def keep(relative: str, data: bytes) -> None:
        entry = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
        if previous.get(relative) != entry or not (kit_dir / relative).is_file():
            durable.write_bytes(kit_dir / relative, data, mode=0o644)
        files[relative] = entry

    def size_of(prefix: str) -> int:
        return sum(entry["size"] for name, entry in files.items() if name.startswith(prefix))

    for dist in own_distributions() if packages is None else packages:
        packed = pack_installed(dist)
        keep(f"{WHEELS}/{packed.name}", packed.data)
    reporter.print_detail(
        f"wheels: vorn_builder and what it needs, {len(files)} ({reporter.format_bytes(size_of(WHEELS))})"
    )

    engine_facts: dict[str, Any] | None = None
    if "engine" in components:
        python = engine_module.engine_python(home)
        if not python.exists():
            raise KitError(
                f"the engine is recorded in {home} but {python} is missing:"
                f" run `{reporter.command_for(home, 'autoset', '--engine')}` first"
            )
        engine_name = _normalise(engine_plan.ENGINE_PACKAGE)
        if backend is None:
            # This machine's own build, packed from the home as installed: no cache, no compiler.
            dist, program_files, built_for = installed_engine(home)
            packed = pack_installed(dist)
            wheel_relative = f"{WHEELS}/{packed.name}"
            keep(wheel_relative, packed.data)
        else:
            build = engine_build(home, backend, env, hw)
            wheel_relative = f"{WHEELS}/{build.wheel.name}"
            _copy_in(build.wheel, kit_dir / wheel_relative, previous.get(wheel_relative))
            files[wheel_relative] = {"sha256": file_sha256(kit_dir / wheel_relative),
                                     "size": (kit_dir / wheel_relative).stat().st_size}
            program_files, built_for = sorted(build.programs.iterdir()), backend
        programs = []
        for path in program_files:
            relative = f"{ENGINE}/{path.name}"
            _copy_in(path, kit_dir / relative, previous.get(relative))
            files[relative] = {"sha256": file_sha256(kit_dir / relative), "size": (kit_dir / relative).stat().st_size}
            programs.append(relative)
        engine_facts = {"wheel": wheel_relative, "programs": programs, "backend": built_for, "named": backend is not None}
        reporter.print_detail(
            f"engine for {built_for}: {Path(wheel_relative).name} ({reporter.format_bytes(files[wheel_relative]['size'])})"
            f" and {len(programs)} programs and libraries ({reporter.format_bytes(size_of(ENGINE + '/'))})"
        )
        before = len(files)
        for dist in environment_distributions(site_packages_of(engine_module.venv_dir(home))):
            if _normalise(dist.metadata["Name"]) != engine_name:
                packed = pack_installed(dist)
                keep(f"{WHEELS}/{packed.name}", packed.data)
        reporter.print_detail(f"wheels of the engine's environment: {len(files) - before}")

    carried = _default_model(home) if model is _NOT_GIVEN else model
    if isinstance(carried, (str, os.PathLike)):
        carried = KitModel((Path(carried),)) if Path(carried).is_file() else None
    model_entry: dict[str, Any] | None = None
    missing_model: dict[str, str] | None = None
    if carried is not None:
        held = []
        for path in (*carried.files, *([carried.projector] if carried.projector else [])):
            relative = f"{MODELS}/{path.name}"
            if _copy_in(path, kit_dir / relative, previous.get(relative)):
                files[relative] = {"sha256": file_sha256(kit_dir / relative), "size": (kit_dir / relative).stat().st_size}
            else:
                files[relative] = previous[relative]
            held.append(relative)
        model_entry = {"file": held[0]}
        if len(held) > 1:
            model_entry["files"] = held[: len(carried.files)]
        if carried.projector is not None:
            model_entry["projector"] = held[-1]
        if carried.name is not None:
            model_entry["name"] = carried.name
        size = sum(files[relative]["size"] for relative in held)
        reporter.print_detail(f"model: {', '.join(Path(r).name for r in held)} ({reporter.format_bytes(size)})")
    else:
        # Told by the caller: the summary of a pass, or the `kit` command's last lines.
        name = recommended_model_name(hw)
        missing_model = {"name": name, "command": f"vorn-builder pull {name}"}
        reporter.print_detail("model: none (the home has no model yet)")

    script = install_script(f"{sys.version_info[0]}.{sys.version_info[1]}", held_tools_of(files)).encode()
    keep(INSTALL_SCRIPT, script)
    os.chmod(kit_dir / INSTALL_SCRIPT, 0o755)

    for relative in sorted(set(previous) - set(files)):
        (kit_dir / relative).unlink(missing_ok=True)
    manifest = {
        "format": KIT_FORMAT,
        "made_by": f"vorn_builder {__version__}",
        "made_at": datetime.now(timezone.utc).isoformat(timespec="seconds"),
        **kit_target(),
        "components": components,
        "engine": engine_facts,
        "model": model_entry,
        "missing_model": missing_model,
        "files": dict(sorted(files.items())),
    }
    old = read_manifest(kit_dir) if previous else {}
    if {k: v for k, v in old.items() if k != "made_at"} == {k: v for k, v in manifest.items() if k != "made_at"}:
        manifest["made_at"] = old["made_at"]
    else:
        durable.write_json(kit_dir / MANIFEST_NAME, manifest, mode=0o644)
    reporter.print_detail(f"checksums: the sha256 of {len(files)} files in {kit_dir / MANIFEST_NAME}")
    return manifest


def install_script(python: str, tools: Iterable[str]) -> str:
    """The kit's ``install.sh`` for a machine with CPython ``python`` ("3.12")."""
    import shlex

    major, minor = python.split(".")[:2]
    packages = shlex.join([f"{OWN_DISTRIBUTION}[models]", *tools])
    return INSTALL_SCRIPT_TEXT.format(python=python, major=major, minor=minor, packages=packages)


def _previous_files(kit_dir: Path) -> dict[str, Any]:
    try:
        return dict(read_manifest(kit_dir)["files"])
    except KitError:
        return {}


def _copy_in(source: Path, target: Path, previous: Any) -> bool:
    """Copy ``source`` into the kit unless the same file is there already; True when copied."""
    stat = source.stat()
    if isinstance(previous, dict) and target.is_file():
        there = target.stat()
        if there.st_size == stat.st_size == previous.get("size") and there.st_mtime_ns == stat.st_mtime_ns:
            return False
    # A link where the file systems allow: a model is large and the kit only reads it.
    durable.copy_file(source, target, hard_link=True, mode=0o644)
    os.utime(target, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    return True


# --- installing from a kit ------------------------------------------------------------------


def check_target(manifest: Mapping[str, Any]) -> None:
    here = kit_target()
    for key in ("python", "abi", "platform"):
        if manifest.get(key) != here[key]:
            raise KitError(
                f"the kit is made for {key} {manifest.get(key)}, this machine has {here[key]}:"
                " make the kit with the same Python on the same kind of machine"
            )


def offline_environment(copy_dir: Path) -> dict[str, str]:
    """What pip and the model hub's client need to install from the kit's checked copy alone."""
    return {
        "PIP_NO_INDEX": "1",
        "PIP_FIND_LINKS": str(copy_dir.resolve() / WHEELS),
        "HF_HUB_OFFLINE": "1",
    }


def engine_key(manifest: Mapping[str, Any], env: Mapping[str, str], hw: Mapping[str, Any], home: Path) -> str:
    """This machine's configuration key for the kit's engine, as ``home``'s install
    counts it; KitError when the kit's engine is built for another backend than this
    machine needs."""
    facts = manifest["engine"]
    plan = engine_plan.plan_build(hw, engine_plan.detect_toolkits(hw, env), env,
                                    cuda_packages=cuda_toolkit.packages_toolkit(home))
    if plan.backend != facts["backend"]:
        raise KitError(
            f"the kit's engine is built for {facts['backend']}, but this machine's engine is built"
            f" for {plan.backend}: make the kit with `vorn-builder kit DIR --backend {plan.backend}`"
        )
    return engine_plan.config_key(plan, engine_plan.engine_source(env), hw)


def copy_checked(kit_dir: Path, manifest: Mapping[str, Any], home: Path) -> Path:
    """Copy the kit's wheels and engine into a private folder of ``home``, each copy
    checked against the manifest; the folder, laid out as the kit.

    A file checked in the kit can be swapped before pip or the cache reads it; the
    copies are this user's own, so what is checked is what is installed.
    """
    copy_dir = Path(home) / PRIVATE_COPY
    _remove_tree(copy_dir)
    ensure_private_dir(copy_dir)
    try:
        for relative, entry in sorted(manifest["files"].items()):
            if PurePosixPath(relative).parts[0] not in (WHEELS, ENGINE):
                continue
            copy = copy_dir / relative
            copy.parent.mkdir(mode=0o700, exist_ok=True)
            try:
                durable.copy_file(_inside(kit_dir, relative), copy, mode=0o644)
            except OSError as exc:
                raise KitError(f"the kit's file {relative} cannot be copied: {exc.strerror or exc}") from None
            if file_sha256(copy) != entry.get("sha256"):
                raise KitError(f"the kit's file {relative} does not match its checksum (it changed after it was checked)")
    except BaseException:
        _remove_tree(copy_dir)
        raise
    return copy_dir


def _remove_tree(path: Path) -> None:
    if path.is_symlink() or path.is_file():
        path.unlink()
    elif path.exists():
        shutil.rmtree(path)


def seed_engine(
    copy_dir: Path, manifest: Mapping[str, Any], key: str, home: Path, env: Mapping[str, str]
) -> cache.CachedBuild:
    """Put the kit's engine, from its checked copy ``copy_dir``, into the wheel cache as
    the build of ``key``, so that the engine is installed from it instead of being built."""
    facts = manifest["engine"]
    cache_root = cache.usable_cache_root(cache.wheel_cache_root(env), home)
    programs = [_inside(copy_dir, relative) for relative in facts["programs"]]
    return cache.store_build(cache_root, key, _inside(copy_dir, facts["wheel"]), programs)


def prepare_install(kit_dir: Path, home: Path, *, hw: Mapping[str, Any] | None = None) -> list[str]:
    """Check the kit, then set this process up to install from it alone.

    Every file is checked before anything is installed. Afterwards pip (here and in
    the programs started from here) finds packages in the home's checked copy of the
    kit's wheels only, the engine's wheel is in the wheel cache (from that copy too),
    and the kit's model is imported into ``home``, its copies checked by the import.
    Returns the components to install.
    """
    kit_dir = Path(kit_dir)
    reporter.print_step(f"Checking the kit {kit_dir}...")
    manifest = verify_kit(kit_dir)
    check_target(manifest)
    reporter.print_detail(f"{len(manifest['files'])} files match their checksums")
    components = [c for c in manifest.get("components", []) if c in KIT_COMPONENTS]
    key = None
    if manifest.get("engine"):
        key = engine_key(manifest, os.environ, hardware.detect_all() if hw is None else hw, home)
    home = ensure_home(home)
    copy_dir = copy_checked(kit_dir, manifest, home)
    os.environ.update(offline_environment(copy_dir))
    if key is not None:
        build = seed_engine(copy_dir, manifest, key, home, os.environ)
        reporter.print_detail(f"engine: {build.wheel.name} from the kit")
        # So that the engine's install says where its build came from.
        os.environ[engine_module.KIT_BUILD_ENV] = f"{kit_dir.resolve()}{os.pathsep}{build.folder}"
    model = manifest.get("model")
    if model:
        file = _inside(kit_dir, model["file"])
        reporter.print_detail(f"importing the model {file.name}")
        more: list[str | Path] = []
        if isinstance(model.get("name"), str):
            more += ["--name", model["name"]]
        if model.get("projector") is not None:
            more += ["--projector", _inside(kit_dir, model["projector"])]
        # The import checks its own copies: the kit's files may be swapped since they were checked.
        for relative in (model["file"], *model.get("files", []), *([model["projector"]] if model.get("projector") else [])):
            more += ["--expect-sha256", f"{PurePosixPath(relative).name}={manifest['files'][relative]['sha256']}"]
        run_program(
            [sys.executable, "-P", "-m", OWN_DISTRIBUTION, "pull", "--from", file, *more, "--home", home],
            env=dict(os.environ), timeout=PULL_TIMEOUT, log_file=home / "logs" / LOG_NAME,
        )
    else:
        reporter.print_detail(
            f"the kit holds no model: {reporter.command_for(home, 'pull', '--from', 'FILE.gguf')} imports a GGUF file you have"
        )
    return components


# --- the component and the command ------------------------------------------------------------


def default_kit_dir(home: Path) -> Path:
    return Path(home) / "kit"


def install(home: Path) -> dict[str, Any]:
    """Keep an up-to-date kit of ``home`` in ``<home>/kit``."""
    kit_dir = default_kit_dir(home)
    manifest = build_kit(home, kit_dir)
    reporter.print_detail(f"kit: {kit_dir} ({_summary(manifest)})")
    return {
        "kit": str(kit_dir),
        "kit_sha256": hashlib.sha256((kit_dir / MANIFEST_NAME).read_bytes()).hexdigest(),
        "model_in_kit": manifest["model"] is not None,
    }


def _summary(manifest: Mapping[str, Any]) -> str:
    wheels = sum(1 for name in manifest["files"] if name.startswith(f"{WHEELS}/"))
    size = sum(entry["size"] for entry in manifest["files"].values())
    engine_facts = manifest.get("engine")
    parts = [f"{wheels} wheels"]
    if engine_facts:
        parts.append(f"engine for {engine_facts['backend']}")
    parts.append("a model" if manifest.get("model") else "no model")
    return ", ".join(parts) + f", {size / 1e6:.1f} MB"


def run_kit_command(args: argparse.Namespace) -> int:
    home = chosen_home(args.home)
    kit_dir = Path(args.dir)
    try:
        if not (home / "components.json").is_file():
            raise KitError(f"nothing is installed in {home}: run `{reporter.command_for(home, 'autoset', '--engine', '--backend', '--cli', '--gui')}` first")
        reporter.print_step(f"Gathering the kit of {home} into {kit_dir}...")
        manifest = build_kit(home, kit_dir, backend=args.backend)
    except (ToolchainError, OSError) as exc:
        reporter.print_error(str(exc))
        return 1
    reporter.print_step(f"Kit ready: {_summary(manifest)}")
    if not manifest.get("model"):
        again = reporter.command_for(home, "kit", str(kit_dir), *(["--backend", args.backend] if args.backend else []))
        reporter.print_detail(
            f"it holds no model: {reporter.command_for(home, 'pull')} (on a machine with network), then {again} adds one"
        )
    reporter.print_detail(
        f"on the machine without network (the kit copied there): {offline_install_command(kit_dir)}"
        " (the venv, then the set-up from the kit)"
    )
    return 0


def held_tools(manifest: Mapping[str, Any]) -> list[str]:
    """The base tools whose wheels the kit holds."""
    return held_tools_of(manifest["files"])


def held_tools_of(files: Iterable[str]) -> list[str]:
    names = {_normalise(Path(relative).name.split("-", 1)[0]) for relative in files
             if relative.startswith(f"{WHEELS}/") and relative.endswith(".whl")}
    return [tool for tool in BASE_TOOLS if _normalise(tool) in names]


def offline_install_command(kit_dir: Path) -> str:
    """The command that sets a machine without network up from the kit: its install.sh,
    which finds the Python, makes the venv, installs this package and runs the pass."""
    import shlex

    return f"bash {shlex.quote(str(kit_dir / INSTALL_SCRIPT))} ~/vorn-venv"
