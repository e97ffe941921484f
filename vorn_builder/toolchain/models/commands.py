"""The models: fetch, import, record and list them.

- ``vorn-builder pull [NAME]`` fetches a catalogue model (by default the default model of
  the tier recommended for this machine). When the runtime is ollama and an ollama server
  answers, the server pulls the model's ollama tag; otherwise the model's GGUF build comes
  from the model hub into ``<home>/models/``. The download keeps its partial file under
  ``<home>/models/.partial/`` so that running the command again resumes it, and the file's
  sha256 must equal the catalogue's digest (or, where the catalogue pins none, the digest
  the hub publishes for it) before the model is recorded.
- ``vorn-builder pull --from FILE.gguf`` imports a local GGUF file after reading its
  metadata: a copy of its own (a clone where the file system offers one), named to end
  in ".gguf".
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
from ...home import chosen_home
from .catalogue import CatalogueModel, CatalogueTier, load_catalogue
from .record import (
    OLLAMA_DOWNLOAD,
    OLLAMA_RUNTIME,
    InstalledModel,
    ModelError,
    default_model_name,
    models_dir,
)
from .store import gguf_entry, installed_models, record_model, remove_model, set_default

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NamedTuple, TypeVar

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


class PullResult(NamedTuple):
    model: InstalledModel
    became_default: bool
    fetched: bool


def pull_model(
    home: Path,
    name: str | None = None,
    *,
    runtime: str | None = None,
    catalogue: Sequence[CatalogueTier] | None = None,
    env: Mapping[str, str] | None = None,
    detect: Callable[..., dict[str, Any]] | None = None,
) -> PullResult:
    """Install the catalogue model ``name`` (default: the one recommended for this
    machine) for ``runtime`` (default: the one chosen for this machine)."""
    env = os.environ if env is None else env
    catalogue = load_catalogue() if catalogue is None else catalogue
    if detect is None:
        from ... import hardware

        detect = hardware.detect_all
    hw = detect(env=env) if name is None or runtime is None else None
    model = choose_model(name, hw, catalogue)
    if runtime is None:
        from ... import autoset

        runtime = autoset.determine_default_runtime(hw)
    reporter.print_step(f"Pulling {model.title} ({model.name}) for {runtime}...")
    if runtime == OLLAMA_RUNTIME:
        from . import ollama

        host = ollama.ollama_host(env)
        if ollama.ollama_answers(host):
            ollama.pull_with_ollama(model, host)
            # Named by its tag: the GGUF build of the same model keeps its own entry.
            entry = InstalledModel(
                name=model.ollama, runtime=OLLAMA_RUNTIME, source="ollama", title=model.title, ollama=model.ollama
            )
            return PullResult(entry, record_model(home, entry), True)
        reporter.print_warning(
            f"no ollama server answers at {host}: install ollama ({OLLAMA_DOWNLOAD}), start it and"
            f" run this again to pull {model.ollama}; meanwhile the engine runs the GGUF build, fetched now"
        )
    existing = next((m for m in installed_models(home) if m.name == model.name and m.file), None)
    if existing is not None and _still_installed(existing, model, home):
        return PullResult(existing, record_model(home, existing), False)
    from . import hub

    reporter.print_detail(f"from {hub.hub_endpoint(env) or 'the model hub'}: {model.repo}/{model.file}")
    fetched = hub.fetch_from_hub(model, home, env)
    entry = gguf_entry(
        model.name, "hub", fetched.path, fetched.sha256, fetched.facts,
        title=model.title, repo=model.repo, revision=fetched.commit, ollama=model.ollama,
    )
    return PullResult(entry, record_model(home, entry), True)


def _still_installed(entry: InstalledModel, model: CatalogueModel, home: Path) -> bool:
    path = entry.path(home)
    if path is None or not path.is_file() or path.name != model.file:
        return False
    if model.sha256 is not None and entry.sha256 != model.sha256.lower():
        return False
    return entry.size_bytes == path.stat().st_size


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
) -> int:
    env = os.environ if env is None else env
    home = _home(args, env)

    def run() -> int:
        if args.source is not None:
            if args.name is not None:
                raise ModelError("give a model NAME or --from FILE, not both")
            reporter.print_step(f"Importing {args.source}...")
            from . import local

            model, became_default, how = local.import_gguf(home, Path(args.source))
            reporter.print_detail(local.IMPORTED[how].format(path=model.path(home)))
            _print_installed(model, became_default)
            return 0
        result = pull_model(home, args.name, runtime=args.runtime, catalogue=catalogue, env=env, detect=detect)
        if not result.fetched:
            reporter.print_detail(f"already installed: {result.model.path(home)}")
        _print_installed(result.model, result.became_default)
        return 0

    return _report_errors(run)


def _print_installed(model: InstalledModel, became_default: bool) -> None:
    where = f"ollama tag {model.ollama}" if model.runtime == OLLAMA_RUNTIME else model.file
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
        if args.json:
            print(json.dumps({"default": default, "models": [m._asdict() for m in models]}, indent=2))
            return 0
        reporter.print_step(f"Installed models in {models_dir(home)}")
        reporter.print_model_list([m._asdict() for m in models], default)
        if not models:
            reporter.print_detail(f"fetch the recommended one with: {reporter.command_for(home, 'pull')}")
        return 0

    return _report_errors(run)


def run_rm_command(args: argparse.Namespace, *, env: Mapping[str, str] | None = None) -> int:
    home = _home(args, os.environ if env is None else env)
    return _report_errors(lambda: _remove(home, args.name, args.default))


def _remove(home: Path, name: str, new_default: str | None) -> int:
    removed = remove_model(home, name, new_default)
    reporter.print_step(f"Removed {name}")
    model = removed.model
    if model.runtime == OLLAMA_RUNTIME:
        reporter.print_detail(
            f"removed from this home's record only: ollama keeps {model.ollama}; `ollama rm {model.ollama}` removes it there"
        )
    elif removed.deleted is not None:
        freed = f", {reporter.format_bytes(removed.freed)} freed" if removed.freed else ""
        reporter.print_detail(f"deleted {removed.deleted}{freed}")
    elif removed.kept_because is not None:
        reporter.print_detail(f"no file deleted: {removed.kept_because}")
    if removed.default is not None:
        reporter.print_detail(f"the default model is {removed.default}")
    else:
        reporter.print_detail(f"no models are left: fetch one with: {reporter.command_for(home, 'pull')}")
    return 0
