"""A model pulled from a repository of the hub by name: the choice of its files by the
fit, the question before a large download, the files fetched into the model's folder
and the record made once every one of them is whole and checked."""

from __future__ import annotations

import shutil
from collections.abc import Callable, Mapping
from pathlib import Path

from ... import reporter
from ...home import command_for, ensure_home
from .hub import HubFile, HubUnreachable, fetch_file, hub_endpoint, unreachable_hints
from .names import check_name, hub_model_name
from .record import MODEL_ROLE, PART_ROLE, PROJECTOR_ROLE, ModelError, ModelFile, models_dir
from .repository import HubName, Listing, Variant, file_infos, list_repository, pick_projector, total_bytes
from .store import PullResult, gguf_entry, installed_models, record_model, still_installed

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NamedTuple
else:
    from ...records import NamedTuple

# Above this much to fetch, a pull on a terminal asks first ("a few GB").
ASK_ABOVE_BYTES = 4 * 10**9
GIB = 1024**3


class Planned(NamedTuple):
    """The files a pull of a repository takes, with their metadata."""

    variant: Variant
    projector: str | None
    infos: dict[str, HubFile]

    @property
    def files(self) -> tuple[str, ...]:
        return self.variant.files + ((self.projector,) if self.projector else ())

    @property
    def size(self) -> int | None:
        return total_bytes(self.files, self.infos)


def fit_of(size: int, hw: Mapping[str, Any]) -> tuple[str, float]:
    """Where a model of ``size`` bytes runs on this machine, by the catalogue's arithmetic,
    and the memory it needs with a 4k context, in GB."""
    from ...fit import RUNTIME_OVERHEAD_GB, check_fit

    need = size / GIB + RUNTIME_OVERHEAD_GB
    return check_fit(hw, need)[0], need


def fits(verdict: str) -> bool:
    from ...fit import FITS_GPU, FITS_PARTLY, FITS_RAM

    return verdict in (FITS_GPU, FITS_PARTLY, FITS_RAM)


def _gb(value: float) -> str:
    return f"{value:.1f} GB"


def _repo_ref(name: HubName, variant: Variant | None = None) -> str:
    return f"{name.repo}:{variant.label}" if variant is not None else name.repo


def next_steps(home: Path | None) -> list[str]:
    """What to do when the hub refuses a repository."""
    return [
        f"import a GGUF file you have: {command_for(home, 'pull', '--from', 'FILE.gguf')}",
        f"see what a repository offers: {command_for(home, 'pull', 'OWNER/REPO', '--list')}",
        f"or name another model: another repository, or a catalogue name (`{command_for(None, 'hardware')}`"
        " recommends one)",
    ]


def listed(name: HubName, env: Mapping[str, str], home: Path | None) -> Listing:
    """The repository's listing, or the hub's refusal with what to do next."""
    try:
        return list_repository(name, env)
    except HubUnreachable as exc:
        raise ModelError(str(exc), unreachable_hints([], home) if home is not None else []) from None
    except ModelError as exc:
        raise ModelError(str(exc), [*exc.hints, *next_steps(home)]) from None


def no_gguf_error(listing: Listing) -> ModelError:
    """The repository offers no GGUF file: say what it holds instead."""
    if listing.incomplete:
        return ModelError(f"{listing.repo} holds split GGUF models with parts missing: {', '.join(listing.incomplete)}")
    if any(path.lower().endswith(".safetensors") for path in listing.others):
        return ModelError(f"{listing.repo} holds no GGUF file, and its safetensors cannot be converted as named",
                          ["name the repository alone (OWNER/REPO[:QUANT]) to convert its safetensors"])
    return ModelError(f"{listing.repo} holds no GGUF file ({len(listing.others)} other files)")


def pick_variant(listing: Listing, name: HubName, home: Path | None = None) -> Variant | None:
    """The choice ``name`` makes by its file or quantisation; None when it leaves it to the fit."""
    if name.file is not None:
        variant = listing.holding(name.file)
        if variant is None:
            files = ", ".join(f for v in listing.variants for f in v.files[:1])
            raise ModelError(f"{listing.repo} holds no GGUF model file {name.file}; its files: {files}")
        return variant
    if name.quant is not None:
        variant = listing.find(name.quant)
        if variant is None:
            offered = ", ".join(v.label for v in listing.variants)
            raise ModelError(f"{listing.repo} has no quantisation {name.quant}; it has: {offered}",
                             [f"see their sizes and fit: {command_for(home, 'pull', listing.repo, '--list')}"])
        return variant
    return None


def plan_pull(
    listing: Listing, name: HubName, hw: Mapping[str, Any], env: Mapping[str, str], home: Path | None = None
) -> tuple[Planned, str]:
    """The files to fetch and why: the named quantisation, or else the largest that fits."""
    projector = pick_projector(listing.projectors)
    extra = [projector] if projector else []
    variant = pick_variant(listing, name, home)
    if variant is not None:
        planned = Planned(variant, projector, file_infos(name, [*variant.files, *extra], env))
        size = planned.size
        if size is not None:
            verdict, need = fit_of(size, hw)
            if not fits(verdict):
                raise ModelError(
                    f"{_repo_ref(name, variant)} ({reporter.format_bytes(size)}) needs about {_gb(need)} with a 4k"
                    f" context: {verdict} on this machine",
                    _smaller_hints(listing, name, variant, size, hw, env, home),
                )
            return planned, f"{variant.label} as named ({verdict})"
        return planned, f"{variant.label} as named"
    infos = file_infos(name, [f for v in listing.variants for f in v.files] + extra, env)
    sized = [(v, total_bytes([*v.files, *extra], infos)) for v in listing.variants]
    known = [(v, size) for v, size in sized if size is not None]
    if not known:
        if len(listing.variants) == 1:
            return Planned(listing.variants[0], projector, infos), "the repository's only model"
        raise ModelError(f"the hub gives no sizes for the files of {listing.repo}: name the quantisation",
                         [f"its quantisations: {', '.join(v.label for v in listing.variants)}"])
    verdicts = {v: fit_of(size, hw) for v, size in known}
    fitting = [(v, size) for v, size in known if fits(verdicts[v][0])]
    if not fitting:
        smallest, size = min(known, key=lambda pair: pair[1])
        raise ModelError(
            f"no quantisation of {listing.repo} fits this machine: the smallest, {smallest.label}"
            f" ({reporter.format_bytes(size)}), needs about {_gb(verdicts[smallest][1])} with a 4k context",
            [f"`{command_for(None, 'hardware')}` shows what this machine runs; a smaller model fits it"],
        )
    variant, size = max(fitting, key=lambda pair: pair[1])
    verdict, need = verdicts[variant]
    reason = (
        f"{variant.label} ({reporter.format_bytes(size)}, about {_gb(need)} with a 4k context: {verdict}),"
        f" the largest of its {len(known)} quantisations that fits this machine"
    )
    return Planned(variant, projector, infos), reason


def _smaller_hints(
    listing: Listing, name: HubName, chosen: Variant, size: int, hw: Mapping[str, Any], env: Mapping[str, str],
    home: Path | None,
) -> list[str]:
    others = [v for v in listing.variants if v != chosen]
    try:
        infos = file_infos(name, [f for v in others for f in v.files], env)
    except ModelError:
        return []
    smaller = sorted(
        ((v, s) for v in others if (s := total_bytes(v.files, infos)) is not None and s < size
         and fits(fit_of(s, hw)[0])),
        key=lambda pair: -pair[1],
    )
    if not smaller:
        return [f"none of its smaller quantisations fits either; `{command_for(None, 'hardware')}` shows what this"
                " machine runs"]
    listed = ", ".join(f"{v.label} ({reporter.format_bytes(s)})" for v, s in smaller)
    return [f"smaller quantisations that fit: {listed}",
            f"pull one with: {command_for(home, 'pull', f'{listing.repo}:{smaller[0][0].label}')}"]


def print_listing(listing: Listing, hw: Mapping[str, Any], env: Mapping[str, str], *, home: Path | None = None) -> None:
    """The repository's GGUF files by quantisation, largest first, with sizes and fit."""
    name = HubName(listing.repo, revision=listing.revision)
    projector = pick_projector(listing.projectors)
    extra = [projector] if projector else []
    infos = file_infos(name, [f for v in listing.variants for f in v.files] + extra, env)
    reporter.print_step(f"GGUF files of {listing.repo} ({listing.revision or 'main'})")
    if not listing.variants:
        if any(path.lower().endswith(".safetensors") for path in listing.others) and not listing.incomplete:
            reporter.print_detail(
                f"no GGUF files: its weights are safetensors, which `pull {listing.repo}` converts here"
                " (--quant f16, bf16, q8_0, or a quantisation of the engine such as Q4_K_M)"
            )
            return
        raise no_gguf_error(listing)
    rows = []
    for variant in listing.variants:
        size = total_bytes(variant.files, infos)
        parts = f" ({len(variant.files)} parts)" if len(variant.files) > 1 else ""
        if size is None:
            rows.append((-1, variant.label + parts, "?", "?", "size unknown"))
            continue
        verdict, need = fit_of(size + (total_bytes(extra, infos) or 0), hw)
        rows.append((size, variant.label + parts, reporter.format_bytes(size), f"~{_gb(need)}", verdict))
    rows.sort(key=lambda row: -row[0])
    width = max(len("Quantisation"), *(len(row[1]) for row in rows))
    reporter.print_detail(f"{'Quantisation':<{width}}  {'Size':<9}  {'Needs':<8}  On this machine")
    for _, label, size_text, need_text, verdict in rows:
        reporter.print_detail(f"{label:<{width}}  {size_text:<9}  {need_text:<8}  {verdict}")
    if projector:
        size = infos[projector].size
        reporter.print_detail(
            f"projector {projector}" + (f" ({reporter.format_bytes(size)})" if size else "")
            + ", fetched with each of them"
        )
    for missing in listing.incomplete:
        reporter.print_detail(f"not offered: {missing}")
    reporter.print_detail(
        "estimates: the files plus about 1 GB for a 4k context and the runtime's buffers;"
        f" pull one with: {command_for(home, 'pull', f'{listing.repo}:QUANT')}"
    )


def installed_file_name(path: str) -> str:
    """The name a repository's file gets in the model's folder: its own, without the
    repository's folders; ModelError when it could not be a file name here."""
    base = path.rsplit("/", 1)[-1]
    if not sanitized_file(base):
        raise ModelError(f"the repository names a file {path!r}, which cannot be a file name of the models")
    return base


def sanitized_file(base: str) -> bool:
    import re

    return re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._+-]{0,199}", base) is not None and base.lower().endswith(".gguf")


def confirm_size(home: Path, planned: Planned, *, assume_yes: bool, ask: Callable[[str], str] | None) -> None:
    """Say what is to be fetched and the space free for it; refuse what does not fit on
    the disk, and ask on a terminal before a large download (``assume_yes`` does not)."""
    from .hub import partial_bytes

    folder = models_dir(home)
    ensure_home(Path(home))
    size = planned.size
    free = shutil.disk_usage(folder).free
    count = len(planned.files)
    files = "1 file" if count == 1 else f"{count} files"
    if size is None:
        reporter.print_detail(f"to fetch: {files} of a size the hub does not give; {reporter.format_bytes(free)} free in {folder}")
        return
    kept = partial_bytes([installed_file_name(f) for f in planned.files], home)
    reporter.print_detail(
        f"to fetch: {reporter.format_bytes(size)} in {files}"
        + (f" ({reporter.format_bytes(kept)} of it kept from an earlier pull)" if kept else "")
        + f"; {reporter.format_bytes(free)} free in {folder}"
    )
    if size - kept > free:
        raise ModelError(f"not enough space: the model needs {reporter.format_bytes(size - kept)} more,"
                         f" {reporter.format_bytes(free)} are free in {folder}")
    if size >= ASK_ABOVE_BYTES and not assume_yes and ask is not None:
        answer = ask(f"    fetch {reporter.format_bytes(size)}? [y/N] ")
        if answer.strip().lower() not in ("y", "yes"):
            raise ModelError("nothing was fetched", ["add --yes to fetch it without the question"])


def terminal_question() -> Callable[[str], str] | None:
    """A question on the terminal, when both ends of the command are one; else None."""
    import sys

    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        return None

    def ask(prompt: str) -> str:
        try:
            return input(prompt)
        except EOFError:
            return ""

    return ask


def pull_repository(
    home: Path,
    name: HubName,
    hw: Mapping[str, Any],
    env: Mapping[str, str],
    *,
    as_name: str | None = None,
    assume_yes: bool = False,
    ask: Callable[[str], str] | None = None,
    keep_source: bool = False,
) -> PullResult:
    """Install the model of the hub's repository ``name`` for the engine: its GGUF files, or
    where it has none its safetensors, converted here (``converted``)."""
    reporter.print_step(f"Pulling {name.repo}" + (f" at {name.revision}" if name.revision else "") + "...")
    listing = listed(name, env, home)
    safetensors = any(path.lower().endswith(".safetensors") for path in listing.others)
    if not listing.variants and safetensors and not listing.incomplete and name.file is None:
        from .converted import pull_converted

        return pull_converted(home, name, listing, hw, env, as_name=as_name, keep_source=keep_source,
                              assume_yes=assume_yes, ask=ask, ask_above=ASK_ABOVE_BYTES)
    if not listing.variants:
        raise no_gguf_error(listing)
    if safetensors:
        reporter.print_detail(f"{name.repo} has GGUF files and safetensors: its GGUF files are used, nothing is converted")
    planned, reason = plan_pull(listing, name, hw, env, home)
    variant = planned.variant
    installed = check_name(as_name) if as_name is not None else hub_model_name(
        name.repo, variant.quant or (variant.label if len(listing.variants) > 1 else None)
    )
    reporter.print_detail(f"chose {reason}")
    reporter.print_detail(f"installing as {installed}" + ("" if as_name else " (--name NAME sets another name)"))
    existing = next((m for m in installed_models(home) if m.name == installed), None)
    if existing is not None and existing.repo != name.repo:
        source = f"from {existing.repo}" if existing.repo else f"from {existing.source}"
        raise ModelError(f"a model called {installed} is installed already, {source}",
                         [f"install this one under another name: {command_for(home, 'pull', name.repo, '--name', 'NAME')}"])
    wanted = {installed_file_name(f): planned.infos[f].sha256 for f in planned.files}
    if existing is not None and existing.repo == name.repo and still_installed(existing, home) and {
        Path(f.file).name: f.sha256 for f in existing.model_files()
    } == wanted:
        return PullResult(existing, record_model(home, existing), False)
    confirm_size(home, planned, assume_yes=assume_yes, ask=ask)
    reporter.print_detail(f"from {hub_endpoint(env) or 'the model hub'}: {name.repo}")
    folder = models_dir(home) / installed
    fetched = []
    for path in planned.files:
        info = planned.infos[path]
        if info.sha256 is None:
            raise ModelError(f"the hub gives no sha256 for {path} of {name.repo}; it cannot be verified")
        fetched.append(fetch_file(info, folder / installed_file_name(path), info.sha256, "hub", home, env, label=installed))
    roles = [MODEL_ROLE] + [PART_ROLE] * (len(variant.files) - 1) + ([PROJECTOR_ROLE] if planned.projector else [])
    first = fetched[0]
    facts = first.facts
    assert facts is not None
    parameters = sum(f.facts.parameters for f, role in zip(fetched, roles) if role != PROJECTOR_ROLE and f.facts)
    facts = facts._replace(parameters=parameters)
    files = [ModelFile(f"{installed}/{f.path.name}", f.sha256, f.path.stat().st_size, role)
             for f, role in zip(fetched, roles)]
    entry = gguf_entry(
        installed, "hub", first.path, first.sha256, facts, home=home, files=files,
        title=facts.name or name.repo.rsplit("/", 1)[-1], repo=name.repo, revision=first.commit,
    )
    return PullResult(entry, record_model(home, entry), True)
