"""The command line end to end: in subprocesses of the installed package, and through main() where a fault is injected."""

from __future__ import annotations

import errno
import json
import os
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest
from blocking import deadline, held_by_child, make_char_device
from home_states import make_home_state
from standin_engine import make_standin_source

import vorn_builder
from vorn_builder import home as home_module
from vorn_builder import __main__ as cli_main
from vorn_builder import config_backups, installer, toolchain

SCRIPT = Path(sys.executable).parent / "vorn-builder"
STEPS = [
    "Detecting Hardware...",
    "Based on hardware, recommended model: ",
    "Evaluating Compatibility...",
    "Validating Python Environment...",
    "Ensuring core Python build tools...",
    "Bootstrapping ~/.vorn directory structure...",
    "Installing requested components...",
    "Determining optimal runtime...",
    "Writing configuration...",
]


@pytest.fixture
def cli(tmp_path: Path):
    """Runs the command line with HOME in a temporary folder and no hardware overrides inherited."""
    user = tmp_path / "user"
    user.mkdir()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "VORN_")) and k not in ("NO_COLOR", "XDG_CACHE_HOME", "CMAKE_ARGS")}
    env["HOME"] = str(user)
    # The engine is built from a small stand-in: the real build takes minutes.
    env["VORN_ENGINE_SOURCE"] = str(make_standin_source(tmp_path / "engine-source"))
    env["PIP_NO_INDEX"] = "1"

    def run(*args: str, entry: str = "module", **extra_env: str) -> subprocess.CompletedProcess[str]:
        homes = [args[n + 1] for n, arg in enumerate(args[:-1]) if arg == "--home"] + [extra_env.get("VORN_HOME")]
        for home in filter(None, homes):
            _stand_in_server(Path(tmp_path, home))
        command = [str(SCRIPT)] if entry == "script" else [sys.executable, "-P", "-m", "vorn_builder"]
        return subprocess.run(
            [*command, *args], cwd=tmp_path, env={**env, **extra_env},
            capture_output=True, text=True, timeout=120,
        )

    return run


def _stand_in_server(home: Path) -> None:
    """The stand-in engine source builds no llama-server: a stub stands in its place, which
    the backend component checks for."""
    binary = home / "engine" / "bin" / "llama-server"
    try:
        binary.parent.mkdir(parents=True, exist_ok=True)
        binary.write_text("#!/bin/sh\nexit 0\n")
        binary.chmod(0o755)
    except OSError:
        pass  # a home that cannot be made is what such a test is about


def step_lines(stdout: str) -> list[str]:
    return [line.removeprefix("==> ") for line in stdout.splitlines() if line.startswith("==> ")]


@pytest.mark.parametrize(
    ("args", "env", "model", "runtime"),
    [
        pytest.param(["--ram", "8", "--vram", "0"], {}, "Qwen2.5-1.5B or Llama-3.2-1B", "ollama", id="flags-no-gpu"),
        pytest.param([], {"VORN_RAM_GB": "16", "VORN_VRAM_GB": "24"}, "Qwen2.5-Coder-7B or Llama3.2-8B",
                     "llama.cpp", id="env-24gb-gpu"),
    ],
)
def test_autoset_all_end_to_end(
    cli, tmp_path: Path, args: list[str], env: dict[str, str], model: str, runtime: str
) -> None:
    home = tmp_path / "vorn-home"
    done = cli("autoset", "--all", "--home", str(home), *args, **env)
    assert done.returncode == 0, done.stderr
    steps = step_lines(done.stdout)
    assert [s for s in steps if s in STEPS or s.startswith(STEPS[1])] == [*STEPS[:1], STEPS[1] + model, *STEPS[2:]]
    # The engine runs the models, whatever this hardware's runtime, which the row names once.
    row = next(line for line in done.stdout.splitlines() if line.startswith("  Runtime"))
    assert row.startswith("  Runtime     llama.cpp (the engine installed here) runs the models")
    assert ("as chosen for this hardware" if runtime == "llama.cpp" else f"{runtime} is the choice for this hardware") in row
    assert (home / "config" / "config.json").read_text() == '{\n    "default_mode": "engine"\n}'
    recorded = json.loads((home / "components.json").read_text())["components"]
    # The page and the terminal chat need the server, so it is installed and recorded before them.
    assert list(recorded) == ["engine", "backend", "gui", "cli", "air"]
    assert not (tmp_path / "user" / ".vorn").exists()


def test_autoset_twice_and_with_chosen_components(cli, tmp_path: Path) -> None:
    home = tmp_path / "h"
    first = cli("autoset", "--gui", "--air", "--home", str(home), "--ram", "4")
    assert first.returncode == 0, first.stderr
    again = cli("autoset", "--gui", "--home", str(home), "--ram", "4")
    assert again.returncode == 0, again.stderr
    assert "gui: already recorded" in again.stdout
    # The page brought the server it talks to, and the server the engine it runs in.
    assert list(json.loads((home / "components.json").read_text())["components"]) == ["engine", "backend", "gui", "air"]


def test_autoset_without_flags_uses_vorn_home_and_installs_nothing(cli, tmp_path: Path) -> None:
    home = tmp_path / "from-env"
    done = cli("autoset", VORN_HOME=str(home), VORN_VRAM_GB="0")
    assert done.returncode == 0, done.stderr
    assert json.loads((home / "config" / "config.json").read_text()) == {"default_mode": "engine"}
    assert not (home / "components.json").exists()


def test_autoset_with_an_unusable_home_exits_1_with_a_message(cli, tmp_path: Path) -> None:
    taken = tmp_path / "taken"
    taken.write_text("a file, not a folder")
    done = cli("autoset", "--all", "--home", str(taken))
    assert done.returncode == 1
    assert "error:" in done.stderr and str(taken) in done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("entry", ["module", "script"])
def test_hardware_json(cli, entry: str) -> None:
    done = cli("hardware", "--json", entry=entry, VORN_RAM_GB="12", VORN_VRAM_GB="6")
    assert done.returncode == 0, done.stderr
    hw = json.loads(done.stdout)
    assert hw["gpu"]["detected"] is True and hw["gpu"]["vram_gb"] == 6.0
    assert hw["ram"]["total_gb"] == 12.0
    assert {"os", "cpu", "notes"} <= hw.keys() and "devices" in hw["gpu"]


def test_hardware_text_report(cli) -> None:
    done = cli("hardware", VORN_VRAM_GB="0")
    assert done.returncode == 0, done.stderr
    assert "Memory" in done.stdout and "Qwen2.5-Coder-7B or Llama3.2-8B" in done.stdout
    assert "\033[" not in done.stdout


@pytest.mark.parametrize(
    ("args", "tier", "runtime", "fetch", "verdicts"),
    [
        pytest.param(["--ram", "64", "--vram", "24"], "Qwen2.5-Coder-7B or Llama3.2-8B", "llama.cpp",
                     "vorn-builder pull qwen2.5-coder-7b-instruct", ["fits in GPU memory"] * 3, id="24gb-gpu"),
        pytest.param(["--ram", "16", "--vram", "0"], "Qwen2.5-Coder-3B or Gemma3-4B", "ollama",
                     "vorn-builder pull qwen2.5-coder-3b-instruct", ["system memory only"] * 3, id="no-gpu"),
        pytest.param(["--ram", "32", "--vram", "6"], "Qwen2.5-1.5B or Llama-3.2-1B", "llama.cpp",
                     "vorn-builder pull qwen2.5-1.5b-instruct",
                     ["fits in GPU memory"] * 3, id="6gb-gpu-gets-the-small-tier"),
    ],
)
def test_hardware_previews_another_machine(
    cli, tmp_path: Path, args: list[str], tier: str, runtime: str, fetch: str, verdicts: list[str]
) -> None:
    done = cli("hardware", "--json", *args)
    assert done.returncode == 0, done.stderr
    preview = json.loads(done.stdout)
    assert preview["recommendation"]["tier"] == tier and preview["recommendation"]["fetch"] == fetch
    assert preview["runtime"] == runtime
    assert [row["verdict"] for row in preview["table"]] == verdicts
    assert [row["tier"] for row in preview["table"] if row["recommended"]] == [tier]
    text = cli("hardware", *args)
    assert text.returncode == 0, text.stderr
    assert f"==> Based on hardware, recommended model: {tier}" in text.stdout
    assert f"Fetch it with: {fetch}" in text.stdout
    # A preview writes nothing: no home directory appears.
    assert not (tmp_path / "user" / ".vorn").exists()


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["autoset", "--bogus"], "unrecognized arguments: --bogus", id="unknown-flag"),
        pytest.param(["autoset", "--ram", "lots"], "argument --ram: expected a number of gigabytes", id="bad-ram"),
        pytest.param(["autoset", "--vram", "-1"], "argument --vram: expected a number of gigabytes", id="negative-vram"),
        pytest.param(["autoset", "--home"], "argument --home: expected one argument", id="home-without-dir"),
        pytest.param(["autoset", "--home", ""], "argument --home: expected a folder", id="empty-home"),
        pytest.param(["hardware", "--all"], "unrecognized arguments: --all", id="flag-of-other-command"),
        pytest.param(["pull", "--from", "F", "--bogus", "X"], "unrecognized arguments: --bogus", id="pull-unknown-option"),
        pytest.param(["hardware", "--vram", "lots"], "argument --vram: expected a number of gigabytes",
                     id="hardware-bad-vram"),
        pytest.param([], "the following arguments are required: COMMAND", id="no-command"),
        pytest.param(["install"], "invalid choice: 'install'", id="unknown-command"),
    ],
)
def test_bad_arguments_exit_2(cli, args: list[str], message: str) -> None:
    done = cli(*args)
    assert done.returncode == 2
    assert message in done.stderr and "usage: vorn-builder" in done.stderr
    # The usage of the command that was given, with its options, as for its other errors.
    if args and args[0] in cli_main.COMMANDS:
        assert f"usage: vorn-builder {args[0]} [-h]" in done.stderr


def test_hardware_works_without_the_compiled_module(tmp_path: Path) -> None:
    # A copy of the package without its compiled module, as when the extension failed to build.
    package = tmp_path / "pkg" / "vorn_builder"
    shutil.copytree(Path(vorn_builder.__file__).parent, package,
                    ignore=shutil.ignore_patterns("autoset*.so", "autoset*.pyd", "__pycache__"))
    assert not list(package.glob("autoset*.so"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VORN_"))}
    env["PYTHONPATH"] = str(package.parent)

    def run(*args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, "-P", "-m", "vorn_builder", *args], cwd=tmp_path,
                              env=env, capture_output=True, text=True, timeout=120)

    hw = run("hardware", "--json", "--ram", "64", "--vram", "0")
    assert hw.returncode == 0, hw.stderr
    preview = json.loads(hw.stdout)
    assert {"detected", "vram_gb"} <= preview["gpu"].keys()
    # The plain-Python rule stands in for the compiled one and reaches the same choice.
    assert preview["recommendation"]["tier"] == "Qwen2.5-Coder-7B or Llama3.2-8B"
    assert preview["runtime"] == "ollama"
    autoset = run("autoset", "--all", "--home", str(tmp_path / "h"))
    assert autoset.returncode == 1
    assert "vorn_builder.autoset" in autoset.stderr and "Traceback" not in autoset.stderr
    assert not (tmp_path / "h").exists()


def make_fifo(path: Path) -> None:
    os.mkfifo(path)


def in_home(relative: str, make: Callable[[Path], None]) -> Callable[[Path], Path]:
    """Sets up a home whose file ``relative`` is made by ``make``; returns the file."""

    def arrange(home: Path) -> Path:
        path = home / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        make(path)
        return path

    return arrange


def holding(text: str) -> Callable[[Path], None]:
    return lambda path: path.write_text(text)


def file_in_the_way(home: Path) -> Path:
    home.parent.mkdir(parents=True, exist_ok=True)
    home.parent.joinpath("taken").write_text("a file, not a folder")
    return home.parent / "taken"


@pytest.mark.parametrize(
    ("arrange", "home_name", "said"),
    [
        pytest.param(in_home("config/config.json", holding("[1, 2]")), "h", "holds a JSON array, not an object",
                     id="config-array"),
        pytest.param(in_home("config/config.json", holding("null")), "h", "holds null, not an object",
                     id="config-null"),
        pytest.param(in_home("config/config.json", holding('"engine"')), "h", "holds a JSON string, not an object",
                     id="config-string"),
        pytest.param(in_home("config/config.json", make_fifo), "h", "not a regular file but a FIFO",
                     id="config-fifo"),
        pytest.param(in_home("config/config.json", make_char_device), "h",
                     "not a regular file but a character device", id="config-device"),
        pytest.param(in_home("config/config.json", lambda p: (make_char_device(p.with_name("dev")),
                                                              p.symlink_to("dev"))), "h",
                     "not a regular file but a character device", id="config-link-to-a-device"),
        pytest.param(in_home("components.json", make_fifo), "h", "not a regular file but a FIFO",
                     id="manifest-fifo"),
        pytest.param(in_home("components.json", lambda p: p.mkdir()), "h", "not a regular file but a folder",
                     id="manifest-folder"),
        pytest.param(in_home("config", holding("not a folder")), "h", "a part of this path is a file",
                     id="config-folder-is-a-file"),
        pytest.param(file_in_the_way, "taken/h", "is not a folder: a part of that path is a file", id="home-below-a-file"),
        pytest.param(file_in_the_way, "taken", "is not a folder (it is a regular file)", id="home-is-a-file"),
    ],
)
def test_a_broken_home_ends_in_two_lines_naming_the_file(
    cli, tmp_path: Path, arrange: Callable[[Path], Path], home_name: str, said: str
) -> None:
    home = tmp_path / home_name
    named = arrange(tmp_path / "h")
    before = named.read_bytes() if named.is_file() and not named.is_symlink() else None
    with deadline(60):
        done = cli("autoset", "--all", "--home", str(home), "--vram", "0")
    assert done.returncode == 1, done.stdout
    problem = [line for line in done.stderr.splitlines() if not line.startswith("warning:")]
    assert len(problem) == 2, done.stderr
    assert problem[0].startswith(f"error: {named}") and said in problem[0]
    assert "then run again" in problem[1]
    assert "Traceback" not in done.stderr and ".tmp" not in done.stderr
    if before is not None:
        assert named.read_bytes() == before


DEEP = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize(
    ("relative", "content", "kept_as", "said"),
    [
        pytest.param("config/config.json", '{"a": ' + DEEP + "}", "config/config.json.bak",
                     "could not be read as settings", id="config-nested-past-the-recursion-limit"),
        pytest.param("config/config.json", "\udcff", "config/config.json.bak", "could not be read as settings",
                     id="config-not-utf8"),
        pytest.param("components.json", DEEP, "components.json.damaged", "nests too deeply", id="manifest-nested"),
        pytest.param("components.json", '["engine"]', "components.json.damaged", "does not hold a component",
                     id="manifest-array"),
    ],
)
def test_a_damaged_file_is_kept_aside_and_the_pass_goes_on(
    cli, tmp_path: Path, relative: str, content: str, kept_as: str, said: str
) -> None:
    home = tmp_path / "h"
    damaged = home / relative
    damaged.parent.mkdir(parents=True)
    data = content.encode("utf-8", "surrogateescape")
    damaged.write_bytes(data)
    done = cli("autoset", "--cli", "--home", str(home), "--vram", "0")
    assert done.returncode == 0, done.stderr
    assert (home / kept_as).read_bytes() == data
    warnings = [line for line in done.stderr.splitlines() if line.startswith("warning:")]
    assert len(warnings) == 1 and said in warnings[0] and str(home / kept_as) in warnings[0]
    assert "Traceback" not in done.stderr
    # The chat brings the server it talks to, and the server the engine.
    assert list(json.loads((home / "components.json").read_text())["components"]) == ["engine", "backend", "cli"]


@pytest.fixture
def run_main(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]):
    """Runs ``main`` in this process on a fresh home; returns (status, stdout, stderr)."""
    home = tmp_path / "vorn"
    for variable in ("VORN_RAM_GB", "VORN_VRAM_GB", "VORN_RAM_GB_OPTION", "VORN_VRAM_GB_OPTION", "VORN_DEBUG"):
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setenv("VORN_HOME", str(home))
    # A --home given to a run replaces VORN_HOME and remembers the shell's home.
    monkeypatch.setattr(home_module, "_shell_home", None)
    # These runs are about the home's own files: components are only recorded.
    monkeypatch.setattr(toolchain, "COMPONENT_MODULES", {})

    def run(*args: str) -> tuple[int, str, str]:
        status = cli_main.main(["autoset", *args, "--vram", "0"])
        out, err = capsys.readouterr()
        return status, out, err

    run.home = home  # type: ignore[attr-defined]
    return run


def fill_the_disk_under(home: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    real_write = os.write

    def write(fd: int, data: bytes) -> int:
        if os.readlink(f"/proc/self/fd/{fd}").startswith(str(home)):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_write(fd, data)

    monkeypatch.setattr(os, "write", write)


def refuse_config_writes(home: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # As the configuration writer reports a folder it may not write into.
    from vorn_builder import autoset

    def write_default_config(vorn_dir: Path, mode: str = "engine") -> None:
        raise PermissionError(errno.EACCES, "Permission denied", str(vorn_dir / "config" / ".config.json.1f2e3d.tmp"))

    monkeypatch.setattr(autoset, "write_default_config", write_default_config)


@pytest.mark.parametrize(
    ("fault", "named", "said", "advice"),
    [
        pytest.param(fill_the_disk_under, "components.json", "no space left on the device", "free some space",
                     id="disk-full-writing-the-record"),
        pytest.param(refuse_config_writes, "config/config.json", "permission denied", "writable by you",
                     id="config-folder-not-writable"),
    ],
)
def test_write_failures_name_the_file_never_its_temporary(
    run_main, monkeypatch: pytest.MonkeyPatch, fault, named: str, said: str, advice: str
) -> None:
    fault(run_main.home, monkeypatch)
    status, out, err = run_main("--engine")
    assert status == 1
    assert err.splitlines()[-2:] == [
        f"error: {run_main.home / named}: {said}",
        next(line for line in err.splitlines() if advice in line),
    ]
    assert ".tmp" not in err


def test_a_second_pass_waits_then_gives_up_clearly(run_main, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(installer, "PASS_LOCK_TIMEOUT", 0.3)
    home = run_main.home
    with held_by_child(home / installer.PASS_LOCK_NAME), deadline(30):
        status, out, err = run_main("--all")
    assert status == 1
    assert f"warning: another vorn-builder pass is running on {home}; waiting for it to finish (up to 0.3 s)" in err
    assert err.splitlines()[-2:] == [
        f"error: {home / installer.PASS_LOCK_NAME}: another vorn-builder process has held the lock for over 0.3 s",
        "  wait for the other vorn-builder process to finish (or stop it), then run again",
    ]
    assert not (home / installer.MANIFEST_NAME).exists()


def test_an_unexpected_failure_is_two_lines_unless_debugging(run_main, monkeypatch: pytest.MonkeyPatch) -> None:
    from vorn_builder import autoset

    def broken_probe(components: object) -> bool:
        raise RuntimeError("probe fell over")

    monkeypatch.setattr(autoset, "run_autoset", broken_probe)
    status, out, err = run_main()
    assert status == 1
    assert err.splitlines() == [
        "error: unexpected RuntimeError: probe fell over",
        "  this is a fault in vorn-builder; set VORN_DEBUG=1 to see where it happened",
    ]
    monkeypatch.setenv("VORN_DEBUG", "1")
    with pytest.raises(RuntimeError, match="probe fell over"):
        run_main()


def test_the_command_line_says_where_an_unreadable_config_was_kept(cli, tmp_path: Path) -> None:
    home = tmp_path / "h"
    config = home / "config" / "config.json"
    config.parent.mkdir(parents=True)
    # An older backup of the user's own is neither touched nor reported.
    (config.parent / "config.json.bak").write_text("an older copy")
    reported = []
    for content in ["{broken", '{"default_mode": "engine"}', "{broken again"]:
        config.write_text(content)
        done = cli("autoset", "--home", str(home), "--vram", "0")
        assert done.returncode == 0, done.stderr
        reported.append([line for line in done.stderr.splitlines() if "kept as" in line])
    assert reported == [
        [f"warning: {config} could not be read as settings and was replaced; the old file is kept as {config}.bak.1"],
        [],
        [f"warning: {config} could not be read as settings and was replaced; the old file is kept as {config}.bak.2"],
    ]
    assert (config.parent / "config.json.bak").read_text() == "an older copy"
    assert (config.parent / "config.json.bak.2").read_text() == "{broken again"


@pytest.mark.parametrize(
    ("old", "existing", "new_backup", "kept"),
    [
        pytest.param("{broken", {}, "config.json.bak", ["config.json.bak"], id="new-backup"),
        pytest.param("{broken", {"config.json.bak": "{broken"}, None, ["config.json.bak"],
                     id="no-second-copy-of-a-kept-file"),
        pytest.param("{broken", {"config.json.bak": "{broken", "config.json.bak.1": "{broken"}, None,
                     ["config.json.bak.1"], id="the-newest-identical-copy"),
        pytest.param('{"default_mode": "x"}', {"config.json.bak": '{"default_mode": "x"}'}, None, [],
                     id="readable-file-updated"),
        pytest.param('{"default_mode": "engine"}', {"config.json.bak": "{old"}, None, [], id="nothing-replaced"),
    ],
)
def test_which_backup_a_pass_kept(
    tmp_path: Path, old: str, existing: dict[str, str], new_backup: str | None, kept: list[str]
) -> None:
    config = tmp_path / "config.json"
    config.write_text(old)
    for name, content in existing.items():
        (tmp_path / name).write_text(content)
    before = config_backups.snapshot(config)
    # What the configuration writer does in the pass.
    if new_backup is not None:
        (tmp_path / new_backup).write_text(old)
    if "broken" in old or "x" in old:
        config.write_text('{"default_mode": "engine"}')
    assert config_backups.kept_since(config, before) == [tmp_path / name for name in kept]


@pytest.mark.parametrize(
    ("args", "env", "note"),
    [
        pytest.param(["--ram", "8"], {}, "note: --ram 8 replaces the detected", id="option"),
        pytest.param(["--vram", "6"], {"VORN_VRAM_GB": "12"}, "note: --vram 6 replaces the detected graphics",
                     id="option-over-variable"),
        pytest.param([], {"VORN_RAM_GB": "8"}, "note: VORN_RAM_GB=8 replaces the detected", id="variable"),
        pytest.param([], {"VORN_RAM_GB": "8", "VORN_RAM_GB_OPTION": "--ram"}, "note: VORN_RAM_GB=8 replaces the",
                     id="variable-with-a-stale-option-label"),
    ],
)
def test_the_override_note_names_what_the_user_gave(cli, tmp_path: Path, args: list[str], env: dict[str, str],
                                                    note: str) -> None:
    done = cli("autoset", "--home", str(tmp_path / "h"), *args, **env)
    assert done.returncode == 0, done.stderr
    notes = [line.strip() for line in done.stdout.splitlines() if "replaces the detected" in line]
    assert len(notes) == 1 and notes[0].startswith(note), done.stdout


def test_hardware_prints_odd_device_names_to_an_ascii_stdout(cli, tmp_path: Path) -> None:
    fake_bin = tmp_path / "bin"
    fake_bin.mkdir()
    smi = fake_bin / "nvidia-smi"
    smi.write_bytes(b"#!/bin/sh\nprintf 'GeForce \\377\\303\\251 Ti, 8192\\n'\n")
    smi.chmod(0o755)
    path = f"{fake_bin}{os.pathsep}{os.environ.get('PATH', os.defpath)}"
    text = cli("hardware", PATH=path, PYTHONIOENCODING="ascii")
    assert text.returncode == 0, text.stderr
    assert "GeForce ?? Ti: discrete, 8 GB" in text.stdout
    as_json = cli("hardware", "--json", PATH=path, PYTHONIOENCODING="ascii")
    assert as_json.returncode == 0, as_json.stderr
    assert json.loads(as_json.stdout)["gpu"]["name"] == "GeForce \ufffd\u00e9 Ti"


# --- the home every command is given ----------------------------------------------------------

COMMANDS_WITH_HOME = [
    ["autoset"], ["models"], ["models", "--rm", "m"], ["rm", "m"], ["pull", "--from", "m.gguf"], ["serve"],
    ["stop"], ["chat", "--prompt", "hi"], ["status"], ["logs"], ["kit", "the-kit"],
]


@pytest.mark.parametrize("argv", COMMANDS_WITH_HOME, ids=" ".join)
@pytest.mark.parametrize("how", ["option", "vorn-home"])
def test_a_home_that_is_no_folder_is_refused_alike_by_every_command(cli, tmp_path: Path, argv: list[str], how: str) -> None:
    taken = tmp_path / "taken"
    taken.write_text("a file the user keeps")
    done = cli(*argv, "--home", str(taken)) if how == "option" else cli(*argv, VORN_HOME=str(taken))
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[0] == f"error: {taken} is not a folder (it is a regular file)"
    assert taken.read_text() == "a file the user keeps"
    assert done.stdout == ""


@pytest.mark.parametrize("argv", COMMANDS_WITH_HOME, ids=" ".join)
def test_an_empty_home_is_refused_as_a_bad_argument(cli, argv: list[str]) -> None:
    done = cli(*argv, "--home", "")
    assert done.returncode == 2
    assert "argument --home: expected a folder" in done.stderr


@pytest.mark.parametrize(
    ("argv", "nearest"),
    [(["modles"], "models"), (["stauts"], "status"), (["log"], "logs"), (["pull", "--runtime", "olama"], "ollama")],
    ids=["models", "status", "logs", "a-choice"],
)
def test_a_mistyped_command_names_the_nearest(cli, argv: list[str], nearest: str) -> None:
    done = cli(*argv)
    assert done.returncode == 2
    assert f"did you mean {nearest!r}?" in done.stderr


@pytest.mark.parametrize(
    "argv",
    [
        ["autoset", "--all", "--home", "h", "--ram", "8", "--from-kit", "k"],
        ["hardware", "--json", "--rpc", "10.0.0.2:50052"],
        ["pull", "name", "--runtime", "ollama"],
        ["models", "--rm", "m", "--default", "d"],
        ["serve", "--gui", "--port", "0", "--ctx", "512", "--flash-attn", "on", "--detach"],
        ["stop", "--home", "h"],
        ["chat", "--prompt", "hi", "--temperature", "0.5", "--max-tokens", "3"],
        ["worker", "--port", "0", "--trusted-network"],
        ["kit", "dir", "--backend", "vulkan"],
        ["rm", "m", "--default", "d"],
        ["status", "--json"],
        ["logs", "server", "-f", "-n", "3"],
    ],
    ids=lambda argv: argv[0],
)
def test_the_parser_made_for_a_command_reads_it_as_the_whole_parser(argv: list[str]) -> None:
    def read(args: object) -> tuple[dict[str, object], list[object]]:
        found = dict(vars(args))
        handler = found.pop("handler")
        # A handler is a closure over the module and the function it imports when it runs.
        return found, [cell.cell_contents for cell in handler.__closure__]

    assert read(cli_main.build_parser(argv).parse_args(argv)) == read(cli_main.build_parser().parse_args(argv))


@pytest.mark.parametrize("argv", [["--help"], ["modles"], ["--version"], []], ids=" ".join)
def test_a_parser_for_no_known_command_lists_every_command(argv: list[str]) -> None:
    commands = next(action for action in cli_main.build_parser(argv)._actions if action.dest == "command")
    assert list(commands.choices) == list(cli_main.COMMANDS)


# Modules that cost a light command much of its start, and that none of them needs.
HEAVY_MODULES = ("typing", "dataclasses", "inspect", "traceback", "importlib.metadata", "importlib.resources",
                 "zipfile", "email", "asyncio", "socket", "gguf", "huggingface_hub")
LOADED_AFTER = """
import io, sys
from contextlib import redirect_stdout
from vorn_builder.__main__ import main
with redirect_stdout(io.StringIO()):
    try:
        main(sys.argv[1:])
    except SystemExit:
        pass
print(" ".join(sys.modules))
"""


# What only builds or serves: a command that looks at a home with an engine needs none of it.
SERVING_MODULES = ("vorn_builder.toolchain.engine.build", "vorn_builder.toolchain.engine.plan",
                   "vorn_builder.toolchain.serving.command",
                   "vorn_builder.toolchain.serving.supervise", "vorn_builder.installer", "vorn_builder.autoset")


@pytest.mark.parametrize(
    ("argv", "engine_installed", "also_unloaded"),
    [
        (["--help"], False, ("pathlib", "json", "vorn_builder.bootstrap")),
        (["models"], False, ("vorn_builder.installer", "vorn_builder.autoset")),
        (["status"], False, ("vorn_builder.installer", "vorn_builder.autoset")),
        (["status"], True, SERVING_MODULES),
        (["models"], True, SERVING_MODULES),
        (["hardware"], False, ()),
    ],
    ids=["--help", "models", "status", "status-with-engine", "models-with-engine", "hardware"],
)
def test_a_light_command_loads_only_what_it_needs(tmp_path: Path, argv: list[str], engine_installed: bool,
                                                  also_unloaded: tuple[str, ...]) -> None:
    if engine_installed:
        make_home_state(tmp_path / "home", engine_installed=True, model_names=["a"])
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VORN_"))}
    done = subprocess.run([sys.executable, "-P", "-c", LOADED_AFTER, *argv],
                          env={**env, "VORN_HOME": str(tmp_path / "home"), "HOME": str(tmp_path)},
                          capture_output=True, text=True, timeout=60, check=True)
    loaded = set(done.stdout.split())
    assert loaded & {*HEAVY_MODULES, *also_unloaded} == set()


def test_the_bootstrap_step_names_the_home_set_up(run_main, tmp_path: Path) -> None:
    home = tmp_path / "elsewhere"
    status, out, _ = run_main("--home", str(home))
    assert status == 0
    lines = out.splitlines()
    below = lines[lines.index("==> Bootstrapping ~/.vorn directory structure...") + 1]
    assert below.strip().endswith(str(home))


def test_rebuild_asks_the_engines_install_to_build_again(run_main, monkeypatch: pytest.MonkeyPatch) -> None:
    from vorn_builder.toolchain.engine import build as engine

    monkeypatch.setenv(engine.REBUILD_ENV, "")  # restored after the run sets it
    asked: list[tuple[str, str | None]] = []
    monkeypatch.setattr(toolchain, "install", lambda name, home: asked.append((name, os.environ.get(engine.REBUILD_ENV))) or {})
    status, _, _ = run_main("--rebuild")
    assert status == 0
    assert asked == [("engine", "1")]
    assert installer.installed_components(run_main.home) == ["engine"]


def test_rebuild_from_a_kit_is_refused(run_main, tmp_path: Path) -> None:
    status, _, err = run_main("--rebuild", "--from-kit", str(tmp_path))
    assert status == 2 and "--rebuild" in err
