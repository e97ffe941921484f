"""Homes in the states a user meets: with or without the engine, its server and the
chat page, and with or without models; made from the records alone, in a moment."""

from __future__ import annotations

import json
from collections.abc import Sequence
from pathlib import Path

from vorn_builder.toolchain.engine import build as engine
from vorn_builder.toolchain.models import record as models_record, store as models_store


def make_home_state(
    home: Path, *, engine_installed: bool = False, components: Sequence[str] = (), model_names: Sequence[str] = (),
    engine_facts: dict | None = None,
) -> Path:
    """``home`` with the given components recorded (the engine among them when it is
    installed), an engine's state and programs in place when ``engine_installed``, and
    models recorded under ``model_names`` (the first the default); ``engine_facts``
    change the engine's recorded facts."""
    home.mkdir(parents=True, exist_ok=True)
    names = list(components)
    if engine_installed and "engine" not in names:
        names.insert(0, "engine")
    (home / "components.json").write_text(json.dumps({"components": {name: {} for name in names}}))
    if engine_installed:
        python = engine.engine_python(home)
        python.parent.mkdir(parents=True, exist_ok=True)
        python.write_text("")
        engine.programs_dir(home).mkdir(parents=True, exist_ok=True)
        engine.server_binary(home).write_text("")
        state = {"engine_version": "0.3.38", "backend": "cpu", "gpu_offload": False, "config_key": "key", "programs": {},
                 **(engine_facts or {})}
        (engine.venv_dir(home) / engine.STATE_NAME).write_text(json.dumps(state))
    for name in model_names:
        models_store.record_model(home, models_record.InstalledModel(name=name, runtime="llama.cpp", source="file", file=f"{name}.gguf"))
    return home
