"""Tests against a home where the real engine was installed (scripts/real-stage.sh).

They run only when ``VORN_REAL_HOME`` names that home (or, for a module that sets
``HOME_ENV``, the variable it names); otherwise they are skipped, so the ordinary
suite never builds or needs the real engine.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from vorn_builder.toolchain.engine import build as engine

REAL_HOME_ENV = "VORN_REAL_HOME"
HERE = Path(__file__).parent


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    for item in items:
        if HERE not in Path(str(item.path)).parents:
            continue
        # A module built against a home of its own names the variable that gives it.
        variable = getattr(getattr(item, "module", None), "HOME_ENV", REAL_HOME_ENV)
        if not os.environ.get(variable):
            item.add_marker(pytest.mark.skip(reason=f"{variable} is not set: no home with the real engine"))


@pytest.fixture(scope="session")
def real_home() -> Path:
    """The home the real stage installed the engine into."""
    return Path(os.environ[REAL_HOME_ENV])


@pytest.fixture(scope="session")
def real_python(real_home: Path) -> Path:
    """The Python of the home's engine environment."""
    python = engine.engine_python(real_home)
    assert python.exists(), f"no engine environment in {real_home}"
    return python
