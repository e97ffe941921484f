"""`pull` of a model published as safetensors: a hub repository without GGUF files, or a
local folder (``pull --from FOLDER``), converted here (``convert``) and recorded.

From the hub only the weights, config and tokenizer files are fetched (``SOURCE_PATTERNS``)
into ``<home>/models/.partial/``, each checked against the digest the hub gives; the
architecture is checked on the config alone, before the weights come. The snapshot is
removed once the model is recorded, unless ``--keep-source`` keeps it under
``<home>/sources/``. The record holds the repository and its revision (or the folder),
the digests of the files converted, the converter's version and the output type.
"""

from __future__ import annotations

import shutil
from collections.abc import Callable, Mapping
from pathlib import Path

from ... import reporter
from ...home import ensure_home
from . import convert
from .names import check_name, hub_model_name
from .record import PROJECTOR_ROLE, ModelError, ModelFile, models_dir
from .store import PullResult, gguf_entry, installed_models, record_model, sha256_of

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .repository import HubName, Listing

SOURCES_DIR = "sources"
PARTIAL_DIR = ".partial"
# Bytes per weight of the dtype a config names, to tell the size of a model from its files.
CONFIG_DTYPE_BYTES = {"float32": 4, "float16": 2, "bfloat16": 2, "float64": 8}


def sources_dir(home: Path) -> Path:
    return Path(home) / SOURCES_DIR


def is_model_folder(path: Path) -> bool:
    return path.is_dir() and (path / "config.json").is_file()


def source_digests(folder: Path, known: Mapping[str, str] | None = None) -> dict[str, str]:
    """The sha256 of each file the conversion read, by its path in the folder (``known``:
    those already checked as they were fetched, which are not read again)."""
    known = known or {}
    digests = {}
    for path in sorted(folder.rglob("*")):
        relative = path.relative_to(folder).as_posix()
        if path.is_file() and not relative.startswith(".") and _wanted(relative):
            digests[relative] = known.get(relative) or sha256_of(path)
    return digests


def _wanted(relative: str) -> bool:
    from fnmatch import fnmatch

    return any(fnmatch(relative, pattern) for pattern in convert.SOURCE_PATTERNS)


def _conversion(converted: convert.Converted, digests: Mapping[str, str]) -> dict[str, Any]:
    return {"converter": converted.converter, "outtype": converted.outtype,
            "architecture": converted.facts.architecture, "kind": converted.facts.kind, "sources": dict(digests)}


def _record(home: Path, installed: str, converted: convert.Converted, digests: Mapping[str, str], *,
            source: str, title: str, repo: str | None = None, revision: str | None = None) -> Any:
    from .gguf_reader import read_gguf_facts

    path = converted.path
    facts = read_gguf_facts(path)
    digest = sha256_of(path)
    bits = convert.bits_per_weight(path.stat().st_size, facts.parameters)
    reporter.print_detail(f"wrote {path.name}: {converted.outtype}, {bits:.1f} bits per weight")
    relative = path.relative_to(models_dir(home)).as_posix()
    files = [ModelFile(relative, digest, path.stat().st_size)]
    if converted.projector is not None:
        # A vision model's projector, from the converter's second run, is one of its files.
        projector = converted.projector
        files.append(ModelFile(projector.relative_to(models_dir(home)).as_posix(), sha256_of(projector),
                               projector.stat().st_size, PROJECTOR_ROLE))
    entry = gguf_entry(installed, source, path, digest, facts, home=home, files=files, title=title, repo=repo,
                       revision=revision, conversion=_conversion(converted, digests))
    return entry


def _ask(question: str, *, assume_yes: bool, ask: Callable[[str], str] | None) -> bool:
    reporter.print_detail(question)
    if assume_yes or ask is None:
        return True
    return ask("    go on? [y/N] ").strip().lower() in ("y", "yes")


def _already(home: Path, installed: str, repo: str, revision: str | None, outtype: str) -> Any:
    """The installed model of that name when it is this conversion of this revision, still whole."""
    from .store import still_installed

    existing = next((m for m in installed_models(home) if m.name == installed), None)
    if existing is None or not still_installed(existing, home):
        return None
    conversion = getattr(existing, "conversion", None) or {}
    same = (existing.repo, existing.revision, conversion.get("outtype")) == (repo, revision, outtype)
    return existing if same else None


def pull_folder(
    home: Path,
    folder: Path,
    hw: Mapping[str, Any],
    env: Mapping[str, str],
    *,
    as_name: str | None = None,
    quant: str | None = None,
    assume_yes: bool = False,
    ask: Callable[[str], str] | None = None,
) -> PullResult:
    """Convert the safetensors model in ``folder`` and install it."""

    folder = folder.expanduser().resolve()
    reporter.print_step(f"Converting {folder}...")
    facts = convert.inspect_folder(folder)
    outtype, why = _outtype(quant, facts.parameters, hw)
    installed = check_name(as_name) if as_name is not None else hub_model_name(folder.name, outtype)
    reporter.print_detail(f"installing as {installed}" + ("" if as_name else " (--name NAME sets another name)"))
    target = models_dir(home) / installed / f"{installed}.gguf"
    converted = _convert(home, folder, target, folder.name, outtype, why, facts, hw, env,
                         assume_yes=assume_yes, ask=ask, disk_factor=convert.DISK_FACTOR_FOLDER)
    entry = _record(home, installed, converted, source_digests(folder), source="folder", title=folder.name)
    return PullResult(entry, record_model(home, entry), True)


def _outtype(quant: str | None, parameters: int, hw: Mapping[str, Any]) -> tuple[str, str | None]:
    if quant is not None:
        return convert.output_type(quant), None
    return convert.choose_output_type(parameters, hw)


def _convert(home: Path, folder: Path, target: Path, model_name: str, outtype: str, why: str | None,
             facts: convert.SourceFacts, hw: Mapping[str, Any], env: Mapping[str, str], *, assume_yes: bool,
             ask: Callable[[str], str] | None, disk_factor: int, prepared: convert.Prepared | None = None,
             early: convert.EarlyConversion | None = None) -> convert.Converted:
    ensure_home(Path(home))
    done = convert.convert_folder(
        home, folder, target, model_name=model_name, quant=outtype, hw=hw, env=env, facts=facts, why=why,
        disk_factor=disk_factor, confirm=lambda question: _ask(question, assume_yes=assume_yes, ask=ask),
        prepared=prepared, early=early,
    )
    return done


def pull_converted(
    home: Path,
    name: HubName,
    listing: Listing,
    hw: Mapping[str, Any],
    env: Mapping[str, str],
    *,
    as_name: str | None = None,
    keep_source: bool = False,
    assume_yes: bool = False,
    ask: Callable[[str], str] | None = None,
    ask_above: int | None = None,
) -> PullResult:
    """Fetch the safetensors model of the hub's repository ``name``, convert and install it."""
    from .hub import fetch_file, hub_endpoint
    from .repository import file_infos

    weights = [path for path in listing.others if path.endswith(".safetensors")]
    reporter.print_detail(f"{name.repo} has safetensors and no GGUF files: it is converted here")
    infos = file_infos(name, weights, env)
    commit = next((info.commit for info in infos.values() if info.commit), None) or name.revision
    size = sum(info.size or 0 for info in infos.values())
    work = models_dir(home) / PARTIAL_DIR / f"convert-{name.repo.replace('/', '--')}"
    ensure_home(Path(home))
    work.mkdir(parents=True, exist_ok=True)
    small = [path for path in listing.others if _wanted(path) and path not in infos]
    if "config.json" not in small:
        raise ModelError(f"{name.repo} has no config.json beside its safetensors: it cannot be converted")
    download = _downloader(name.repo, commit, work, env)
    download(["config.json"])
    try:
        config = convert.read_config(work)
        architecture, _ = convert.check_architecture(config, name.repo)
    except ModelError:
        shutil.rmtree(work, ignore_errors=True)
        raise
    estimate = size // CONFIG_DTYPE_BYTES.get(str(config.get("torch_dtype") or config.get("dtype")), 2)
    outtype, why = _outtype(name.quant, estimate, hw)
    if why:
        reporter.print_detail(f"output type {outtype}: {why}")
    installed = check_name(as_name) if as_name is not None else hub_model_name(name.repo, outtype)
    reporter.print_detail(f"installing as {installed}" + ("" if as_name else " (--name NAME sets another name)"))
    existing = _already(home, installed, repo=name.repo, revision=commit, outtype=outtype)
    if existing is not None:
        shutil.rmtree(work, ignore_errors=True)
        return PullResult(existing, record_model(home, existing), False)
    free = shutil.disk_usage(models_dir(home)).free
    need = size * convert.DISK_FACTOR_HUB
    reporter.print_detail(
        f"to fetch: {reporter.format_bytes(size)} in {len(weights)} weight files with the config and tokenizer;"
        f" converting needs about {reporter.format_bytes(need)}; {reporter.format_bytes(free)} free in {models_dir(home)}"
    )
    if need > free:
        raise ModelError(f"not enough space: converting {name.repo} needs about {reporter.format_bytes(need)},"
                         f" {reporter.format_bytes(free)} are free in {models_dir(home)}")
    if ask_above is not None and size >= ask_above and not assume_yes and ask is not None:
        if ask(f"    fetch {reporter.format_bytes(size)}? [y/N] ").strip().lower() not in ("y", "yes"):
            raise ModelError("nothing was fetched", ["add --yes to fetch it without the question"])
    prepared = convert.prepare_converter(home, hw, env,
                                         confirm=lambda question: _ask(question, assume_yes=assume_yes, ask=ask))
    target = models_dir(home) / installed / f"{installed}.gguf"
    model_name = name.repo.rsplit("/", 1)[-1]
    early = None
    if size <= convert.EARLY_START_LIMIT:
        early = convert.start_early(prepared, work, target, outtype, model_name=model_name, architecture=architecture,
                                    env=env, gate=work.with_name(f"{work.name}.gate"))
    try:
        reporter.print_detail(f"from {hub_endpoint(env) or 'the model hub'}: {name.repo}")
        download([path for path in small if path != "config.json"])
        checked: dict[str, str] = {}
        for path, info in infos.items():
            # The weights come resumable and checked against the digest the hub gives.
            if info.sha256 is None:
                raise ModelError(f"the hub gives no sha256 for {path} of {name.repo}; it cannot be verified")
            checked[path] = fetch_file(info, work / path, info.sha256, "hub", home, env, label=path,
                                       read_facts=False).sha256
        digests = source_digests(work, checked)
        facts = convert.inspect_folder(work, name.repo)
        converted = _convert(home, work, target, model_name, outtype, None, facts, hw, env, assume_yes=assume_yes,
                             ask=ask, disk_factor=convert.DISK_FACTOR_FOLDER, prepared=prepared, early=early)
    finally:
        if early is not None:
            early.cancel()
    entry = _record(home, installed, converted, digests, source="hub", title=name.repo.rsplit("/", 1)[-1],
                    repo=name.repo, revision=commit)
    became_default = record_model(home, entry)
    if keep_source:
        kept = sources_dir(home) / installed
        shutil.rmtree(kept, ignore_errors=True)
        kept.parent.mkdir(parents=True, exist_ok=True)
        shutil.rmtree(work / ".cache", ignore_errors=True)
        work.replace(kept)
        reporter.print_detail(f"the safetensors are kept in {kept}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return PullResult(entry, became_default, True)


def _downloader(repo: str, revision: str | None, work: Path, env: Mapping[str, str]) -> Callable[[list[str]], None]:
    """Fetches small files of the repository (config, tokenizer) into ``work`` by the hub client."""
    from .hub import hub_endpoint, hub_error
    from .record import require

    hub = require("huggingface_hub")
    token = env.get("HF_TOKEN") or None

    def download(paths: list[str]) -> None:
        for path in paths:
            try:
                hub.hf_hub_download(repo, path, revision=revision, local_dir=work, endpoint=hub_endpoint(env),
                                    token=token or False)
            except (OSError, hub.errors.HTTPError) as exc:
                raise hub_error(exc, hub, env, repo=repo, what=path,
                                url=f"{hub_endpoint(env) or hub.constants.ENDPOINT}/{repo}", revision=revision) from None

    return download
