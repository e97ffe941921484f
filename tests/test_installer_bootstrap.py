"""The home directory bootstrap, the interpreter check, base tools and the component manifest."""

from __future__ import annotations

import errno
import json
import os
import platform
import shlex
import stat
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest
from blocking import deadline, held_by_child

from vorn_builder import __version__, bootstrap, installer, toolchain
from vorn_builder import home as home_module

FIRST = datetime(2025, 1, 2, 3, 4, 5, tzinfo=timezone.utc)
LATER = datetime(2025, 6, 7, 8, 9, 10, tzinfo=timezone.utc)


@pytest.fixture
def vorn_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """VORN_HOME pointing at a folder that does not exist yet, two levels down."""
    home = tmp_path / "nested" / "vorn"
    monkeypatch.setenv("VORN_HOME", str(home))
    # These tests are about the record; the components' own installers have theirs.
    monkeypatch.setattr(toolchain, "COMPONENT_MODULES", {})
    return home


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def manifest(home: Path) -> dict:
    return json.loads((home / installer.MANIFEST_NAME).read_text())


@pytest.fixture
def no_chmod_by_name(monkeypatch: pytest.MonkeyPatch) -> None:
    """Fails any change of mode by path name: a name can be swapped for a link."""

    def refuse(*args: object, **kwargs: object) -> None:
        raise AssertionError(f"mode changed by name: {args}")

    monkeypatch.setattr(os, "chmod", refuse)
    monkeypatch.setattr(os, "lchmod", refuse, raising=False)


class TestBootstrap:
    @pytest.mark.parametrize("umask", [0o000, 0o022, 0o077, 0o277], ids=lambda m: f"umask-{m:03o}")
    def test_creates_private_home_and_folders_under_vorn_home(
        self, vorn_home: Path, umask: int, no_chmod_by_name: None
    ) -> None:
        # A permissive umask must not widen the new folders, a strict one must not
        # leave them unusable; neither may be fixed up by name afterwards.
        old_umask = os.umask(umask)
        try:
            returned = bootstrap.run_bootstrap()
        finally:
            os.umask(old_umask)
        assert isinstance(returned, Path) and returned == vorn_home
        assert sorted(p.name for p in vorn_home.iterdir()) == sorted(home_module.SUBDIRS)
        assert {mode_of(p) for p in [vorn_home, *vorn_home.iterdir()]} == {0o700}

    def test_is_idempotent_and_keeps_existing_permissions(self, vorn_home: Path) -> None:
        bootstrap.run_bootstrap()
        (vorn_home / "models" / "tiny.gguf").write_text("weights")
        (vorn_home / "models").chmod(0o755)
        (vorn_home / "logs").rmdir()
        assert bootstrap.run_bootstrap() == vorn_home
        assert (vorn_home / "models" / "tiny.gguf").read_text() == "weights"
        assert mode_of(vorn_home / "models") == 0o755
        assert mode_of(vorn_home / "logs") == 0o700

    def test_home_taken_by_a_file_fails(self, vorn_home: Path) -> None:
        vorn_home.parent.mkdir(parents=True)
        vorn_home.write_text("not a folder")
        with pytest.raises(FileExistsError):
            bootstrap.run_bootstrap()

    @pytest.mark.parametrize(
        ("env", "expected"),
        [
            pytest.param({}, "{home}/.vorn", id="default"),
            pytest.param({"VORN_HOME": ""}, "{home}/.vorn", id="empty-means-default"),
            pytest.param({"VORN_HOME": "~/models-home"}, "{home}/models-home", id="tilde"),
            pytest.param({"VORN_HOME": "rel/dir"}, "{cwd}/rel/dir", id="relative-made-absolute"),
        ],
    )
    def test_home_dir(
        self, monkeypatch: pytest.MonkeyPatch, tmp_path: Path, env: dict[str, str], expected: str
    ) -> None:
        monkeypatch.setenv("HOME", str(tmp_path / "user"))
        monkeypatch.chdir(tmp_path)
        assert home_module.home_dir(env) == Path(expected.format(home=tmp_path / "user", cwd=tmp_path))


@pytest.mark.parametrize(
    ("version", "ok"),
    [((2, 7, 18), False), ((3, 8, 19), False), ((3, 9, 0), True), ((3, 12, 1), True), ((4, 0), True)],
    ids=str,
)
def test_check_python_version(version: tuple[int, ...], ok: bool) -> None:
    assert installer.check_python_version(version) is ok


def test_checking_this_interpreter_says_which_it_is(capsys: pytest.CaptureFixture[str]) -> None:
    assert installer.check_python_version() is True
    out = capsys.readouterr().out
    assert f"{platform.python_implementation()} {platform.python_version()} at {sys.executable}" in out


class TestBaseTools:
    def finder(self, present: set[str]):
        return lambda name: object() if name in present else None

    def test_all_present_are_named_with_their_versions(self, capsys: pytest.CaptureFixture[str]) -> None:
        restored: list[str] = []

        def restore() -> bool:
            restored.append("pip")
            return True

        assert installer.ensure_base_tools(self.finder({"pip", "setuptools", "wheel"}), restore) == []
        assert restored == []
        out, err = capsys.readouterr()
        assert err == ""
        from importlib.metadata import version

        assert out.strip() == f"found pip {version('pip')}, setuptools {version('setuptools')}, wheel {version('wheel')}"

    def test_missing_pip_is_restored_offline(self, capsys: pytest.CaptureFixture[str]) -> None:
        present = {"setuptools", "wheel"}

        def restore() -> bool:
            present.add("pip")
            return True

        assert installer.ensure_base_tools(self.finder(present), restore) == []
        out = capsys.readouterr().out
        assert "ensurepip" in out and "found pip" in out

    def test_what_stays_missing_is_reported_with_its_install_command(
        self, capsys: pytest.CaptureFixture[str]
    ) -> None:
        missing = installer.ensure_base_tools(self.finder(set()), lambda: False)
        assert missing == ["pip", "setuptools", "wheel"]
        out, err = capsys.readouterr()
        assert "found" not in out
        assert "-m ensurepip --upgrade" in err
        assert "-m pip install setuptools wheel" in err

    @pytest.mark.parametrize(
        ("offline", "held", "command"),
        [
            pytest.param(False, ["setuptools", "wheel"], "-m pip install setuptools wheel", id="online"),
            pytest.param(True, ["setuptools", "wheel"], "-m pip install --no-index --find-links WHEELS setuptools wheel",
                         id="kit-holds-both"),
            pytest.param(True, ["wheel"], None, id="kit-holds-one"),
            pytest.param(True, [], None, id="kit-holds-neither"),
        ],
    )
    def test_a_pass_limited_to_local_wheels_suggests_only_what_can_run(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str],
        offline: bool, held: list[str], command: str | None,
    ) -> None:
        wheels = tmp_path / "kit-wheels"
        wheels.mkdir()
        for tool in held:
            (wheels / f"{tool}-1.0-py3-none-any.whl").write_bytes(b"")
        monkeypatch.setenv("PIP_FIND_LINKS", str(wheels))
        monkeypatch.setenv("PIP_NO_INDEX", "1" if offline else "")
        assert installer.ensure_base_tools(self.finder({"pip"}), lambda: False) == ["setuptools", "wheel"]
        err = capsys.readouterr().err
        if command is None:
            assert "pip install" not in err
        else:
            assert command.replace("WHEELS", shlex.quote(str(wheels))) in err


class TestManifest:
    def test_records_components_in_order_with_version_and_time(self, vorn_home: Path) -> None:
        for name in ("gui", "engine"):
            installer.install_component(name, now=FIRST)
        assert manifest(vorn_home) == {
            "components": {
                "gui": {"version": __version__, "installed_at": "2025-01-02T03:04:05+00:00"},
                "engine": {"version": __version__, "installed_at": "2025-01-02T03:04:05+00:00"},
            }
        }
        assert installer.installed_components() == ["engine", "gui"]

    def test_repeating_a_component_changes_nothing(self, vorn_home: Path) -> None:
        for name in installer.COMPONENTS:
            installer.install_component(name, now=FIRST)
        before = (vorn_home / installer.MANIFEST_NAME).read_bytes()
        for name in installer.COMPONENTS:
            installer.install_component(name, now=LATER)
        assert (vorn_home / installer.MANIFEST_NAME).read_bytes() == before
        # Only the manifest and its lock: no temporary files left beside it.
        assert sorted(p.name for p in vorn_home.iterdir()) == sorted(
            [*home_module.SUBDIRS, installer.MANIFEST_NAME, installer.MANIFEST_LOCK_NAME]
        )

    def test_a_new_package_version_updates_the_entry(self, vorn_home: Path) -> None:
        vorn_home.mkdir(parents=True)
        old = {"components": {"cli": {"version": "0.0.1", "installed_at": "2024-01-01T00:00:00+00:00"}},
               "note": "kept"}
        (vorn_home / installer.MANIFEST_NAME).write_text(json.dumps(old))
        installer.install_component("cli", now=LATER)
        assert manifest(vorn_home) == {
            "components": {"cli": {"version": __version__, "installed_at": "2025-06-07T08:09:10+00:00"}},
            "note": "kept",
        }

    @pytest.mark.parametrize("name", ["", "Engine", "all", "engine ", "models"])
    def test_unknown_component_is_a_value_error_and_writes_nothing(self, vorn_home: Path, name: str) -> None:
        with pytest.raises(ValueError, match="unknown component"):
            installer.install_component(name)
        assert not vorn_home.exists()

    @pytest.mark.parametrize(
        "damaged",
        [
            pytest.param(b"{not json", id="malformed"),
            pytest.param(b"[1, 2]", id="array"),
            pytest.param(b'{"components": ["engine"]}', id="components-not-an-object"),
            pytest.param(b"\xff\xfe{}", id="not-utf8"),
            pytest.param(b"[" * 200_000 + b"]" * 200_000, id="nested-past-the-recursion-limit"),
        ],
    )
    def test_damaged_manifest_is_kept_aside(
        self, vorn_home: Path, capsys: pytest.CaptureFixture[str], damaged: bytes
    ) -> None:
        vorn_home.mkdir(parents=True)
        (vorn_home / installer.MANIFEST_NAME).write_bytes(damaged)
        installer.install_component("air", now=FIRST)
        assert list(manifest(vorn_home)["components"]) == ["air"]
        assert (vorn_home / "components.json.damaged").read_bytes() == damaged
        assert "components.json.damaged" in capsys.readouterr().err

    def test_a_second_damaged_manifest_never_replaces_the_first_copy(
        self, vorn_home: Path, capsys: pytest.CaptureFixture[str]
    ) -> None:
        vorn_home.mkdir(parents=True)
        for number, damaged in enumerate(["{first", "{second", "{third"]):
            (vorn_home / installer.MANIFEST_NAME).write_text(damaged)
            installer.install_component("cli", now=FIRST)
        assert (vorn_home / "components.json.damaged").read_text() == "{first"
        assert (vorn_home / "components.json.damaged.1").read_text() == "{second"
        assert (vorn_home / "components.json.damaged.2").read_text() == "{third"
        assert "components.json.damaged.2" in capsys.readouterr().err

    @pytest.mark.parametrize("kind", ["fifo", "folder"])
    def test_a_manifest_that_is_no_regular_file_fails_at_once_naming_it(
        self, vorn_home: Path, kind: str
    ) -> None:
        vorn_home.mkdir(parents=True)
        path = vorn_home / installer.MANIFEST_NAME
        os.mkfifo(path) if kind == "fifo" else path.mkdir()
        # A blocking read of a FIFO would wait for a writer for ever: fail the test instead.
        with deadline(10), pytest.raises(OSError, match="not a regular file") as raised:
            installer.install_component("gui", now=FIRST)
        assert raised.value.filename == str(path)
        assert installer.installed_components() == []
        assert stat.S_ISFIFO(path.lstat().st_mode) if kind == "fifo" else path.is_dir()

    def test_failed_write_leaves_the_old_manifest_whole(
        self, vorn_home: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        installer.install_component("engine", now=FIRST)
        before = (vorn_home / installer.MANIFEST_NAME).read_bytes()

        def disk_full(fd: int, data: bytes) -> int:
            raise OSError(errno.ENOSPC, "No space left on device")

        monkeypatch.setattr(os, "write", disk_full)
        with pytest.raises(OSError, match="No space left") as raised:
            installer.install_component("gui", now=FIRST)
        monkeypatch.undo()
        # The error names the manifest, not the temporary file that could not be filled.
        assert raised.value.errno == errno.ENOSPC
        assert raised.value.filename == str(vorn_home / installer.MANIFEST_NAME)
        assert (vorn_home / installer.MANIFEST_NAME).read_bytes() == before
        assert sorted(p.name for p in vorn_home.iterdir() if p.name != installer.MANIFEST_LOCK_NAME) == sorted(
            [*home_module.SUBDIRS, installer.MANIFEST_NAME]
        )

    def test_explicit_home_wins_over_vorn_home(self, vorn_home: Path, tmp_path: Path) -> None:
        other = tmp_path / "other"
        installer.install_component("backend", home=other, now=FIRST)
        assert installer.installed_components(other) == ["backend"]
        assert not vorn_home.exists()


def test_the_reporter_shows_the_record_without_loading_the_installer(tmp_path: Path) -> None:
    home = tmp_path / "vorn"
    home.mkdir()
    (home / installer.MANIFEST_NAME).write_text(json.dumps({"components": {"air": {}, "engine": {}}}))
    script = textwrap.dedent(
        """
        import sys
        from vorn_builder import reporter
        reporter.print_autoset_summary("engine", "ollama")
        print("installer loaded:", "vorn_builder.installer" in sys.modules)
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    done = subprocess.run([sys.executable, "-P", "-c", script], env={**env, "VORN_HOME": str(home)},
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "Components  engine, air" in done.stdout
    assert "installer loaded: False" in done.stdout


# Installs its component ROUNDS times, each time with a new fact, so every round
# rewrites the manifest; all workers start together.
WORKER = textwrap.dedent(
    """
    import sys, time, types
    from pathlib import Path
    from vorn_builder import installer, toolchain

    name, home, start_at, rounds = sys.argv[1], Path(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    fake = types.ModuleType("vorn_builder.toolchain.counting")
    fake.round = 0
    fake.install = lambda home: {"round": fake.round}
    sys.modules[fake.__name__] = fake
    toolchain.COMPONENT_MODULES.clear()
    toolchain.COMPONENT_MODULES[name] = "counting"
    while time.time() < start_at:
        time.sleep(0.001)
    for fake.round in range(rounds):
        installer.install_component(name, home)
    """
)


class TestConcurrentPasses:
    def test_concurrent_installs_of_different_components_lose_nothing(self, tmp_path: Path) -> None:
        home, rounds = tmp_path / "shared", 40
        start_at = str(time.time() + 1.5)
        workers = [
            subprocess.Popen([sys.executable, "-P", "-c", WORKER, name, str(home), start_at, str(rounds)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            for name in installer.COMPONENTS
        ]
        errors = [worker.communicate(timeout=120)[1] for worker in workers]
        assert [worker.returncode for worker in workers] == [0] * len(workers), errors
        recorded = manifest(home)["components"]
        assert {name: entry["round"] for name, entry in recorded.items()} == {
            name: rounds - 1 for name in installer.COMPONENTS
        }

    def test_an_update_waits_for_the_lock_with_a_message(
        self, vorn_home: Path, capsys: pytest.CaptureFixture[str]
    ) -> None:
        bootstrap.run_bootstrap()
        with held_by_child(vorn_home / installer.MANIFEST_LOCK_NAME, seconds=1.0):
            installer.install_component("engine", now=FIRST)
        assert installer.installed_components() == ["engine"]
        out = capsys.readouterr().out
        assert f"waiting for another process to finish updating {vorn_home / installer.MANIFEST_NAME}" in out

    def test_an_update_gives_up_after_the_timeout_naming_the_lock(
        self, vorn_home: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        bootstrap.run_bootstrap()
        monkeypatch.setattr(installer, "MANIFEST_LOCK_TIMEOUT", 0.3)
        with held_by_child(vorn_home / installer.MANIFEST_LOCK_NAME), deadline(10):
            with pytest.raises(TimeoutError) as raised:
                installer.install_component("engine", now=FIRST)
        assert raised.value.filename == str(vorn_home / installer.MANIFEST_LOCK_NAME)
        assert not (vorn_home / installer.MANIFEST_NAME).exists()

    def test_a_second_pass_waits_for_the_first_and_says_so(
        self, vorn_home: Path, capsys: pytest.CaptureFixture[str]
    ) -> None:
        with held_by_child(vorn_home / installer.PASS_LOCK_NAME, seconds=1.0):
            with installer.pass_lock(vorn_home, timeout=30) as home:
                assert home == vorn_home
        err = capsys.readouterr().err
        assert f"another vorn-builder pass is running on {vorn_home}; waiting" in err
