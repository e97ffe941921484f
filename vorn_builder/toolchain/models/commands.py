"""The models: fetch, import, record and list them.

- ``vorn-builder pull [NAME]`` fetches a catalogue model (by default the default model of
  the tier recommended for this machine), or with ``OWNER/REPO[:QUANT]`` (or an address
  of the hub) a GGUF model of any repository of the hub, the quantisation chosen by the
  fit when none is named (``pull REPO --list`` shows them). With ``--runtime ollama``, or
  in a home without the engine while an ollama server answers, that server pulls the
  model; otherwise its GGUF files come
  from the model hub into a folder of its own in ``<home>/models/``. The download keeps
  its partial files under ``<home>/models/.partial/`` so that running the command again
  resumes it, and each file's sha256 must equal the catalogue's digest (or the digest
  the hub publishes for it) before the model is recorded.
- ``vorn-builder pull --from FILE.gguf`` imports a local GGUF file (every part of a
  split one) after reading its metadata: a copy of its own (a clone where the file
  system offers one) in the model's folder.
- ``vorn-builder models`` lists what is installed; ``models --default NAME`` picks the
  default. The first model installed becomes the default.

The record is ``<home>/models/models.json``: ``{"format": 1, "default": NAME or null,
"models": {NAME: entry}}``, written only under its lock. huggingface_hub, gguf and ollama
come from the package's ``models`` extra and load only inside the functions needing them.
"""

from __future__ import annotations

import argparse
import json
import os
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path

from ... import reporter
from ...home import chosen_home, command_for
from .catalogue import CatalogueModel, CatalogueTier, load_catalogue
from .names import check_name, is_hub_name, sanitized, served_names
from .record import (
    ENGINE_RUNTIME,
    OLLAMA_DOWNLOAD,
    OLLAMA_RUNTIME,
    InstalledModel,
    ModelError,
    default_model_name,
    models_dir,
)
from .store import (
    PullResult,
    gguf_entry,
    installed_models,
    record_model,
    remove_model,
    set_default,
    still_installed,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NamedTuple, TypeVar

    from .repository import HubName

    T = TypeVar("T")
else:
    from ...records import NamedTuple

# --- Choosing a model --------------------------------------------------------------------


def catalogue_models(catalogue: Sequence[CatalogueTier]) -> list[CatalogueModel]:
    return [model for tier in catalogue for model in tier.models]


def choose_model(
    name: str | None, hw: Mapping[str, Any] | None, catalogue: Sequence[CatalogueTier]
) -> CatalogueModel:
    """The catalogue model called ``name``, or the default model of the recommended tier."""
    if name is not None:
        known = catalogue_models(catalogue)
        for model in known:
            if model.name == name:
                return model
        raise ModelError(f"unknown model {name!r}; known models: {', '.join(m.name for m in known)}")
    from ... import autoset

    tier_text = autoset.recommend_model(hw)
    for tier in catalogue:
        if tier.tier == tier_text:
            return tier.default
    raise ModelError(f"the catalogue has no models for the recommended tier {tier_text!r}")


# --- pull --------------------------------------------------------------------------------


def pull_model(
    home: Path,
    name: str | None = None,
    *,
    runtime: str | None = None,
    catalogue: Sequence[CatalogueTier] | None = None,
    env: Mapping[str, str] | None = None,
    detect: Callable[..., dict[str, Any]] | None = None,
    as_name: str | None = None,
    file: str | None = None,
    revision: str | None = None,
    assume_yes: bool = False,
    ask: Callable[[str], str] | None = None,
    quant: str | None = None,
    keep_source: bool = False,
) -> PullResult:
    """Install the model ``name`` (a catalogue name, or a repository of the hub; default:
    the catalogue model recommended for this machine) for ``runtime`` (default: as
    :func:`pull_runtime` finds it for the home), as ``as_name`` when given."""
    env = os.environ if env is None else env
    catalogue = load_catalogue() if catalogue is None else catalogue
    if as_name is not None:
        check_name(as_name)
    if detect is None:
        from ... import hardware

        detect = hardware.detect_all
    if name is not None and (is_hub_name(name) or file is not None or revision is not None):
        from .repository import parse_hub_name

        hub_name = parse_hub_name(name, env, file=file, revision=revision)
        if quant is not None:
            if hub_name.quant is not None and hub_name.quant.upper() != quant.upper():
                raise ModelError(f"{name} names {hub_name.quant} and --quant names {quant}: give one of them")
            hub_name = hub_name._replace(quant=quant.upper())
        return _pull_hub_name(home, hub_name, runtime, env, detect, as_name=as_name, assume_yes=assume_yes,
                              ask=ask, keep_source=keep_source)
    if quant is not None:
        raise ModelError("--quant goes with a repository of the hub or --from FOLDER, not a catalogue name",
                         ["each catalogue name is one quantisation already"])
    hw = detect(env=env) if name is None else None
    model = choose_model(name, hw, catalogue)
    runtime = pull_runtime(home, runtime, env, model.ollama, command_for(home, "pull", model.name))
    if runtime == OLLAMA_RUNTIME:
        from . import ollama

        host = ollama.ollama_host(env)
        reporter.print_step(f"Pulling {model.title} ({model.ollama}) with the ollama server at {host}...")
        ollama.pull_with_ollama(model.ollama, host)
        # Named by its tag, by the rule: the GGUF build of the same model keeps its own entry.
        entry = InstalledModel(
            name=as_name or sanitized(model.ollama), runtime=OLLAMA_RUNTIME, source="ollama",
            title=model.title, ollama=model.ollama,
        )
        return PullResult(entry, record_model(home, entry), True)
    reporter.print_step(f"Pulling {model.title} ({model.name})...")
    installed = as_name or model.name
    existing = next((m for m in installed_models(home) if m.name == installed and m.file), None)
    if existing is not None and _still_installed(existing, model, home):
        return PullResult(existing, record_model(home, existing), False)
    from . import hub

    reporter.print_detail(f"from {hub.hub_endpoint(env) or 'the model hub'}: {model.repo}/{model.file}")
    fetched = hub.fetch_from_hub(model, home, env, folder=installed)
    assert fetched.facts is not None
    entry = gguf_entry(
        installed, "hub", fetched.path, fetched.sha256, fetched.facts, home=home,
        title=model.title, repo=model.repo, revision=fetched.commit, ollama=model.ollama,
    )
    return PullResult(entry, record_model(home, entry), True)


def _pull_hub_name(
    home: Path, name: HubName, runtime: str | None, env: Mapping[str, str], detect: Callable[..., dict[str, Any]],
    *, as_name: str | None, assume_yes: bool, ask: Callable[[str], str] | None, keep_source: bool = False,
) -> PullResult:
    """A repository of the hub: through ollama's own pull of it when ollama is the runtime
    (:func:`pull_runtime`), else its GGUF files for the engine."""
    from . import ollama
    from .hub_pull import pull_repository
    from .repository import quant_of

    hw = detect(env=env)
    runtime = pull_runtime(home, runtime, env, name.repo, command_for(home, "pull", name.repo, "--runtime", ENGINE_RUNTIME))
    if runtime == OLLAMA_RUNTIME:
        host = ollama.ollama_host(env)
        if name.revision is not None:
            reporter.print_warning("ollama pulls a repository's main branch only: the engine fetches the revision named")
        else:
            quant = name.quant or (quant_of(name.file) if name.file else None)
            tag = ollama.hub_tag(name.repo, quant)
            reporter.print_step(f"Pulling {tag} with ollama at {host}...")
            ollama.pull_with_ollama(tag, host)
            entry = InstalledModel(
                name=as_name or sanitized(f"{name.repo}-{quant}" if quant else name.repo), runtime=OLLAMA_RUNTIME,
                source="ollama", title=name.repo.rsplit("/", 1)[-1], repo=name.repo, ollama=tag,
            )
            return PullResult(entry, record_model(home, entry), True)
    return pull_repository(home, name, hw, env, as_name=as_name, assume_yes=assume_yes, ask=ask,
                           keep_source=keep_source)


def pull_runtime(home: Path, asked: str | None, env: Mapping[str, str], what: str, for_engine: str) -> str:
    """The runtime a pull fetches ``what`` for: ``asked``, else the engine when the home has
    it, else an ollama server that answers, else the engine (its GGUF files, which it runs
    once installed). ollama asked for while none answers is an error; ``for_engine`` is the
    command that fetches the files for the engine instead."""
    from .. import runtime as runtimes

    if asked == ENGINE_RUNTIME:
        return ENGINE_RUNTIME
    url = runtimes.ollama_url(env)
    if asked is None and runtimes.has_engine(home):
        return ENGINE_RUNTIME
    answering = runtimes.ollama_answering(url)
    if asked == OLLAMA_RUNTIME and not answering:
        raise ModelError(
            f"no ollama server answers at {url} to pull {what}",
            [f"install ollama ({OLLAMA_DOWNLOAD}) and start it (`ollama serve`), then run this again;"
             f" or fetch the GGUF files for the engine: {for_engine}"],
        )
    return OLLAMA_RUNTIME if answering else ENGINE_RUNTIME


def _still_installed(entry: InstalledModel, model: CatalogueModel, home: Path) -> bool:
    path = entry.path(home)
    if path is None or path.name != model.file:
        return False
    if model.sha256 is not None and entry.sha256 != model.sha256.lower():
        return False
    return still_installed(entry, home)


# --- Commands ----------------------------------------------------------------------------


def _home(args: argparse.Namespace, env: Mapping[str, str]) -> Path:
    return chosen_home(args.home, env)


def _report_errors(run: Callable[[], int]) -> int:
    try:
        return run()
    except ModelError as exc:
        reporter.print_error(str(exc))
        for hint in exc.hints:
            reporter.print_hint(hint)
    except TimeoutError as exc:
        reporter.print_error(f"{exc.strerror}: {exc.filename}")
    except OSError as exc:
        reporter.print_error(f"{exc.strerror or exc}" + (f": {exc.filename}" if exc.filename else ""))
    return 1


def run_pull_command(
    args: argparse.Namespace,
    *,
    catalogue: Sequence[CatalogueTier] | None = None,
    env: Mapping[str, str] | None = None,
    detect: Callable[..., dict[str, Any]] | None = None,
    ask: Callable[[str], str] | None = None,
) -> int:
    env = os.environ if env is None else env
    home = _home(args, env)

    def run() -> int:
        if args.source is not None:
            if args.name is not None:
                raise ModelError("give a model NAME or --from FILE, not both")
            if args.list or args.file is not None or args.revision is not None:
                raise ModelError("--list, --file and --revision name a repository of the hub, not --from FILE")
            if Path(args.source).expanduser().is_dir():
                if args.projector is not None:
                    raise ModelError("--projector goes with --from FILE.gguf, not a folder to convert")
                from . import converted

                found = detect or _detect()
                result = converted.pull_folder(
                    home, Path(args.source), found(env=env), env, as_name=args.as_name, quant=args.quant,
                    assume_yes=args.yes, ask=_terminal_question() if ask is None else ask,
                )
                _print_installed(result.model, result.became_default)
                return 0
            if args.quant is not None:
                raise ModelError("--quant goes with a folder of safetensors or a repository, not a GGUF file")
            reporter.print_step(f"Importing {args.source}...")
            from . import local

            projector = Path(args.projector) if args.projector is not None else None
            expected = _expected_digests(getattr(args, "expect_sha256", None))
            model, became_default, how = local.import_gguf(
                home, Path(args.source), name=args.as_name, projector=projector, expected=expected)
            reporter.print_detail(local.IMPORTED[how].format(path=model.path(home)))
            _print_installed(model, became_default)
            return 0
        if args.projector is not None:
            raise ModelError("--projector goes with --from FILE; a repository's projector comes with its model")
        if args.list:
            if args.name is None or not is_hub_name(args.name):
                raise ModelError("--list shows a repository of the hub: name it as OWNER/REPO")
            from .hub_pull import listed, print_listing
            from .repository import parse_hub_name

            hub_name = parse_hub_name(args.name, env, file=args.file, revision=args.revision)
            found = detect or _detect()
            print_listing(listed(hub_name, env, home), found(env=env), env, home=home)
            return 0
        result = pull_model(
            home, args.name, runtime=args.runtime, catalogue=catalogue, env=env, detect=detect,
            as_name=args.as_name, file=args.file, revision=args.revision, assume_yes=args.yes,
            ask=_terminal_question() if ask is None else ask, quant=args.quant, keep_source=args.keep_source,
        )
        if not result.fetched:
            reporter.print_detail(f"already installed: {result.model.path(home)}")
        _print_installed(result.model, result.became_default)
        return 0

    return _report_errors(run)


def _expected_digests(given: Sequence[str] | None) -> dict[str, str] | None:
    """``--expect-sha256 NAME=HEX`` options as a file name -> sha256 mapping."""
    if not given:
        return None
    pairs = [item.rpartition("=") for item in given]
    if any(not name or not digest for name, _, digest in pairs):
        raise ModelError("--expect-sha256 takes a file's name and its sha256 as NAME=HEX")
    return {name: digest.lower() for name, _, digest in pairs}


def _terminal_question() -> Callable[[str], str] | None:
    from .hub_pull import terminal_question

    return terminal_question()


def _detect() -> Callable[..., dict[str, Any]]:
    from ... import hardware

    return hardware.detect_all


def _print_installed(model: InstalledModel, became_default: bool) -> None:
    if model.runtime == OLLAMA_RUNTIME:
        where = f"ollama tag {model.ollama}"
    else:
        files = model.model_files()
        where = str(model.file) + (f" and {len(files) - 1} more files" if len(files) > 2 else
                                   f" and {files[1].file}" if len(files) == 2 else "")
    reporter.print_detail(f"installed {model.name} ({where})" + ("; it is the default model" if became_default else ""))


def run_models_command(args: argparse.Namespace, *, env: Mapping[str, str] | None = None) -> int:
    env = os.environ if env is None else env
    home = _home(args, env)

    def run() -> int:
        if args.rm is not None:
            return _remove(home, args.rm, args.default)
        if args.default is not None:
            set_default(home, args.default)
            reporter.print_step(f"The default model is now {args.default}")
            return 0
        models = installed_models(home)
        default = default_model_name(home)
        served = served_names(models)
        if args.json:
            listed = [{**m._asdict(), "served_as": served.get(m.name)} for m in models]
            print(json.dumps({"default": default, "models": listed}, indent=2))
            return 0
        reporter.print_step(f"Installed models in {models_dir(home)}")
        reporter.print_model_list(
            [{**m._asdict(), "size_bytes": m.total_bytes(), "served_as": served.get(m.name)} for m in models], default
        )
        if not models:
            reporter.print_detail(f"fetch the recommended one with: {reporter.command_for(home, 'pull')}")
        return 0

    return _report_errors(run)


def run_rm_command(args: argparse.Namespace, *, env: Mapping[str, str] | None = None) -> int:
    home = _home(args, os.environ if env is None else env)
    return _report_errors(lambda: _remove(home, args.name, args.default))


def _remove(home: Path, name: str, new_default: str | None) -> int:
    served: list[str] = []

    def unserve(model: InstalledModel, default: str | None) -> None:
        # Never a listed model without its file: the server lets it go first.
        from ..serving import record as serve_record

        if model.runtime == OLLAMA_RUNTIME:
            return
        try:
            kept = serve_record.unserve(home, name, default)
        except serve_record.UnserveError as exc:
            raise ModelError(
                f"{name} cannot be removed while it is served: {exc}",
                [f"stop the server first: {command_for(home, 'stop')}, then run this again"],
            ) from None
        if kept is not None:
            served.extend(kept.models)

    removed = remove_model(home, name, new_default, before=unserve)
    reporter.print_step(f"Removed {name}")
    if served:
        reporter.print_detail(f"the running server no longer serves it; it serves {', '.join(served)}")
    model = removed.model
    if model.runtime == OLLAMA_RUNTIME:
        reporter.print_detail(
            f"removed from this home's record only: ollama keeps {model.ollama}; `ollama rm {model.ollama}` removes it there"
        )
    else:
        if removed.deleted:
            freed = f", {reporter.format_bytes(removed.freed)} freed" if removed.freed else ""
            deleted = ", ".join(str(path) for path in removed.deleted)
            reporter.print_detail(f"deleted {deleted}{freed}")
        if removed.kept_because is not None:
            reporter.print_detail(("kept: " if removed.deleted else "no file deleted: ") + removed.kept_because)
    if removed.default is not None:
        reporter.print_detail(f"the default model is {removed.default}")
    else:
        reporter.print_detail(f"no models are left: fetch one with: {reporter.command_for(home, 'pull')}")
    return 0
