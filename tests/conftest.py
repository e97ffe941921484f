"""Shared fixtures: the module with its namespace restored after each test,
recording fakes for its collaborators, a fresh home directory, and throwaway
packages for load tests in fresh interpreters."""

from __future__ import annotations

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

import vorn_builder.autoset as autoset_module

TESTS_DIR = pathlib.Path(__file__).parent
# Plain-Python helpers kept beside the tests (for example the pure reference model).
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

EXTENSION_FILE = pathlib.Path(autoset_module.__file__)

# The venv under test on PATH, as it is for a user who activated it: the commands the
# package prints then name the program by its name (a test that sets PATH sees them
# name its path instead).
_VENV_BIN = os.path.dirname(sys.executable)
if os.environ.get("PATH", "").split(os.pathsep)[0] != _VENV_BIN:
    os.environ["PATH"] = os.pathsep.join([_VENV_BIN, *filter(None, [os.environ.get("PATH")])])


@pytest.fixture(autouse=True)
def restore_namespace():
    """Tests rebind the module's attributes; the one module object is shared."""
    saved = dict(vars(autoset_module))
    yield
    namespace = vars(autoset_module)
    namespace.clear()
    namespace.update(saved)


@pytest.fixture
def sigint_raises():
    """Ctrl-C as a terminal delivers it, here and in the programs a test starts: a suite
    started in the background of a shell without job control inherits SIGINT ignored,
    which Python keeps and every program started inherits."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def autoset():
    return autoset_module


@pytest.fixture
def home(tmp_path: pathlib.Path) -> pathlib.Path:
    """A home directory that does not exist yet."""
    return tmp_path / "home" / ".vorn"


class Recorder:
    """A stand-in collaborator module: every attribute is a function that appends
    (module, operation, args) to a shared log and returns a configured result
    (a value, or a callable given the args, or an exception instance to raise)."""

    def __init__(self, name: str, log: list, results: dict[str, Any] | None = None):
        self._name = name
        self._log = log
        self.results = dict(results or {})

    def __getattr__(self, operation: str) -> Callable[..., Any]:
        if operation.startswith("__"):
            raise AttributeError(operation)

        def call(*args: Any, **kwargs: Any) -> Any:
            assert not kwargs, f"{self._name}.{operation} called with keywords {kwargs}"
            self._log.append((self._name, operation, args))
            result = self.results.get(operation)
            if isinstance(result, BaseException):
                raise result
            if callable(result):
                return result(*args)
            return result

        return call


@dataclass
class Fakes:
    log: list = field(default_factory=list)
    reporter: Recorder = None  # type: ignore[assignment]
    hardware: Recorder = None  # type: ignore[assignment]
    installer: Recorder = None  # type: ignore[assignment]
    bootstrap: Recorder = None  # type: ignore[assignment]

    def calls(self, module: str | None = None) -> list:
        return [c for c in self.log if module is None or c[0] == module]


def gpu_report(vram_gb: Any = 24, ram_gb: Any = 32, detected: Any = True) -> dict:
    gpu: dict[str, Any] = {"detected": detected}
    if vram_gb is not None:
        gpu["vram_gb"] = vram_gb
    return {"gpu": gpu, "ram": {"total_gb": ram_gb}}


@pytest.fixture
def fakes(autoset, tmp_path) -> Fakes:
    """Recording collaborators bound onto the module, sharing one call log. By
    default a full run succeeds: a 24 GB GPU, a suitable interpreter, and a home
    directory under tmp_path."""
    f = Fakes()
    f.reporter = Recorder("reporter", f.log)
    f.hardware = Recorder("hardware", f.log, {"detect_all": gpu_report(24, 8)})
    f.installer = Recorder("installer", f.log, {"check_python_version": True})
    f.bootstrap = Recorder("bootstrap", f.log, {"run_bootstrap": tmp_path / "vorn_home"})
    for name in ("reporter", "hardware", "installer", "bootstrap"):
        setattr(autoset, name, getattr(f, name))
    return f


@dataclass
class Package:
    """A throwaway copy of the package in a temporary directory."""

    root: pathlib.Path
    name: str

    def run(self, code: str, timeout: float = 60,
            env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
        """Runs `code` in a fresh interpreter that imports only this copy, with
        `env` added to the environment."""
        return self.run_program([sys.executable, "-P", "-c", textwrap.dedent(code)], timeout, env)

    def run_program(self, argv: list[str], timeout: float = 60,
                    env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
        """Runs `argv` from the copy's root with only the copy on the Python path."""
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        full_env["PYTHONPATH"] = str(self.root)
        full_env.update(env or {})
        return subprocess.run(
            argv,
            cwd=self.root,
            env=full_env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )


@pytest.fixture
def make_package(tmp_path) -> Callable[..., Package]:
    """make_package(siblings={"hardware": "source", ...}, name="vorn_builder")
    copies the built extension into a new package directory beside sibling
    modules written from the given sources (a missing entry gets an empty
    module; None leaves the sibling out)."""

    counter = 0

    def make(siblings: dict[str, str | None] | None = None, name: str = "vorn_builder",
             init: str = "") -> Package:
        nonlocal counter
        counter += 1
        root = tmp_path / f"pkg{counter}"
        package_dir = root / name
        package_dir.mkdir(parents=True)
        (package_dir / "__init__.py").write_text(init)
        shutil.copy2(EXTENSION_FILE, package_dir / EXTENSION_FILE.name)
        sources = {"hardware": "", "bootstrap": "", "installer": "", "reporter": ""}
        sources.update(siblings or {})
        for sibling, source in sources.items():
            if source is not None:
                (package_dir / f"{sibling}.py").write_text(textwrap.dedent(source))
        return Package(root, name)

    return make
