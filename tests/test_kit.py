"""The air-gapped kit: wheels packed from installed packages, the manifest and its
checksums, the refusal of a kit that does not match, and the offline set-up."""

from __future__ import annotations

import hashlib
import importlib.metadata as metadata
import io
import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path
from typing import Any

import pytest
from wheels import record_hash, write_wheel

from vorn_builder import bootstrap
from vorn_builder import reporter
from vorn_builder.toolchain import kit
from vorn_builder.toolchain.engine import build as engine
from vorn_builder.toolchain.engine import plan as planning
from vorn_builder.toolchain.engine import cache as engine_cache

CPU_ONLY = {"gpu": {"detected": False, "vram_gb": 0, "devices": []}, "ram": {"total_gb": 8}, "cpu": {"model": "test cpu"}}


def install_like_pip(wheel: Path, site: Path) -> metadata.Distribution:
    """Unpack ``wheel`` into ``site`` and add to its record what pip adds when it installs."""
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(site)
        dist_info = next(n.split("/")[0] for n in archive.namelist() if n.endswith(".dist-info/RECORD"))
    (site / dist_info / "INSTALLER").write_text("pip\n")
    name = dist_info.split("-")[0]
    (site / name / "__pycache__").mkdir(exist_ok=True)
    (site / name / "__pycache__" / "__init__.cpython-312.pyc").write_bytes(b"\0compiled")
    with open(site / dist_info / "RECORD", "a") as record:
        record.write(f"{dist_info}/INSTALLER,{record_hash(b'pip' + bytes([10]))},4\n")
        record.write(f"../../../bin/{name}-hello,sha256=AAAA,10\n")
        record.write(f"{name}/__pycache__/__init__.cpython-312.pyc,,\n")
    return next(d for d in metadata.distributions(path=[str(site)]) if d.metadata["Name"] == name)


@pytest.fixture
def standin(tmp_path: Path) -> metadata.Distribution:
    wheel = write_wheel(
        tmp_path / "built", "standin", "1.2.0",
        {"standin/__init__.py": b"def hello():\n    return 'hello'\n", "standin/data.txt": b"some data\n"},
    )
    return install_like_pip(wheel, tmp_path / "site")


# --- packing installed packages ------------------------------------------------------------


def test_packed_wheel_installs_the_same_files(standin: metadata.Distribution, tmp_path: Path):
    packed = kit.pack_installed(standin)
    assert packed.name == "standin-1.2.0-py3-none-any.whl"
    with zipfile.ZipFile(__import__("io").BytesIO(packed.data)) as archive:
        names = set(archive.namelist())
    # No script, byte-code or installer file: pip makes those itself.
    assert names == {
        "standin/__init__.py", "standin/data.txt", "standin-1.2.0.dist-info/METADATA",
        "standin-1.2.0.dist-info/WHEEL", "standin-1.2.0.dist-info/entry_points.txt",
        "standin-1.2.0.dist-info/RECORD",
    }
    wheel = tmp_path / "kit" / packed.name
    wheel.parent.mkdir()
    wheel.write_bytes(packed.data)
    target = tmp_path / "reinstalled"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-index", "--no-deps", "--target", str(target), str(wheel)],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert (target / "standin" / "data.txt").read_bytes() == b"some data\n"
    assert (target / "standin" / "__init__.py").read_bytes() == b"def hello():\n    return 'hello'\n"
    assert "standin-hello" in os.listdir(target / "bin")


def test_packing_is_repeatable(standin: metadata.Distribution):
    assert kit.pack_installed(standin).data == kit.pack_installed(standin).data


def test_packing_refuses_a_changed_installation(standin: metadata.Distribution):
    changed = Path(str(standin.locate_file("standin/data.txt")))
    changed.write_bytes(b"edited by hand\n")
    with pytest.raises(kit.KitError, match=r"data\.txt differs from what standin 1\.2\.0 installed"):
        kit.pack_installed(standin)


def test_packing_refuses_an_editable_installation(standin: metadata.Distribution):
    dist_info = Path(str(standin.locate_file("standin-1.2.0.dist-info")))
    (dist_info / "direct_url.json").write_text(json.dumps({"url": "file:///src", "dir_info": {"editable": True}}))
    with pytest.raises(kit.KitError, match="editable mode"):
        kit.pack_installed(standin)


def test_packs_this_package_as_installed():
    own = metadata.distribution("vorn_builder")
    packed = kit.pack_installed(own)
    assert packed.name.startswith(f"vorn_builder-{own.version}-cp312-")
    with zipfile.ZipFile(__import__("io").BytesIO(packed.data)) as archive:
        names = archive.namelist()
    assert "vorn_builder/toolchain/serving/web/app.js" in names
    assert any(n.startswith("vorn_builder/autoset.") and n.endswith(".so") for n in names)


@pytest.mark.parametrize(
    ("wheel_text", "tag"),
    [
        ("Tag: py3-none-any\n", "py3-none-any"),
        ("Tag: py2-none-any\nTag: py3-none-any\n", "py2.py3-none-any"),
        ("Tag: cp312-cp312-manylinux_2_17_x86_64\nTag: cp312-cp312-manylinux2014_x86_64\n",
         "cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64"),
    ],
    ids=["one", "two-pythons", "two-platforms"],
)
def test_wheel_tag_from_the_wheel_file(wheel_text: str, tag: str):
    assert kit._wheel_tag("Wheel-Version: 1.0\n" + wheel_text) == tag


class FakeDist:
    def __init__(self, name: str, requires: list[str]):
        self.metadata = {"Name": name}
        self.requires = requires


@pytest.mark.parametrize(
    ("extras", "found"),
    [
        ((), ["top", "base", "leaf"]),
        (("models",), ["top", "base", "leaf", "hub", "hub-extra"]),
    ],
    ids=["no-extra", "with-extra"],
)
def test_requirement_closure(extras: tuple[str, ...], found: list[str]):
    dists = {
        "top": FakeDist("top", ["base>=1", 'hub[fast]; extra == "models"', 'pytest; extra == "test"',
                                'gone; python_version < "3.8"']),
        "base": FakeDist("base", ["leaf"]),
        "leaf": FakeDist("leaf", []),
        "hub": FakeDist("hub", ['hub-extra; extra == "fast"', 'unused; extra == "slow"']),
        "hub-extra": FakeDist("hub-extra", ["base"]),
    }

    def find(name: str) -> FakeDist:
        if name not in dists:
            raise metadata.PackageNotFoundError(name)
        return dists[name]

    closure = kit.requirement_closure("top", extras, find=find)
    assert sorted(d.metadata["Name"] for d in closure) == sorted(found)


def test_requirement_closure_stops_on_a_missing_package():
    def find(name: str) -> FakeDist:
        if name == "top":
            return FakeDist("top", ["absent>=2"])
        raise metadata.PackageNotFoundError(name)

    with pytest.raises(kit.KitError, match="absent is needed but not installed"):
        kit.requirement_closure("top", (), find=find)


# --- making a kit -------------------------------------------------------------------------


def record_components(home: Path, *names: str) -> None:
    home.mkdir(parents=True, exist_ok=True)
    (home / "components.json").write_text(json.dumps({"components": {n: {"version": "0"} for n in names}}))


def test_build_kit_lists_every_file_and_keeps_it_up_to_date(standin, tmp_path: Path):
    home = tmp_path / "home"
    record_components(home, "gui", "air")
    model = tmp_path / "tiny.gguf"
    model.write_bytes(b"GGUF" + bytes(range(256)) * 10)
    kit_dir = tmp_path / "kit"
    manifest = kit.build_kit(home, kit_dir, hw=CPU_ONLY, model=model, packages=[standin])
    assert manifest["components"] == ["gui"]
    assert manifest["model"] == {"file": "models/tiny.gguf"}
    assert sorted(manifest["files"]) == ["install.sh", "models/tiny.gguf", "wheels/standin-1.2.0-py3-none-any.whl"]
    for relative, entry in manifest["files"].items():
        assert entry == {"sha256": kit.file_sha256(kit_dir / relative), "size": (kit_dir / relative).stat().st_size}
    assert json.loads((kit_dir / "kit.json").read_text()) == manifest
    assert kit.verify_kit(kit_dir) == manifest

    stamps = {p.name: p.stat().st_mtime_ns for p in kit_dir.rglob("*") if p.is_file()}
    again = kit.build_kit(home, kit_dir, hw=CPU_ONLY, model=model, packages=[standin])
    assert again == manifest
    assert {p.name: p.stat().st_mtime_ns for p in kit_dir.rglob("*") if p.is_file()} == stamps

    # The model was removed from the home: the kit loses it and says how to get one.
    without = kit.build_kit(home, kit_dir, hw=CPU_ONLY, model=None, packages=[standin])
    assert not (kit_dir / "models" / "tiny.gguf").exists()
    assert without["model"] is None
    assert without["missing_model"]["command"].startswith("vorn-builder pull ")
    assert kit.verify_kit(kit_dir) == without


def test_the_kits_steps_are_shown_and_a_missing_model_is_no_warning(standin, tmp_path: Path, capsys):
    home = tmp_path / "home"
    record_components(home, "gui")
    manifest = kit.build_kit(home, tmp_path / "kit", hw=CPU_ONLY, model=None, packages=[standin])
    name = manifest["missing_model"]["name"]
    # 8 GB and no GPU: the small tier's first model.
    assert name == kit.recommended_model_name(CPU_ONLY)
    out, err = capsys.readouterr()
    assert err == ""
    wheel_size = reporter.format_bytes(manifest["files"]["wheels/standin-1.2.0-py3-none-any.whl"]["size"])
    assert [line.strip() for line in out.splitlines()] == [
        f"wheels: vorn_builder and what it needs, 1 ({wheel_size})",
        "model: none (the home has no model yet)",
        f"checksums: the sha256 of 2 files in {tmp_path / 'kit' / 'kit.json'}",
    ]


def test_the_kit_command_says_how_to_add_the_missing_model(standin, tmp_path: Path, monkeypatch, capsys):
    from vorn_builder.__main__ import main

    home = tmp_path / "home"
    record_components(home, "gui")
    monkeypatch.setattr(kit, "own_distributions", lambda: [standin])
    monkeypatch.setattr(kit, "_default_model", lambda h: None)
    monkeypatch.setattr(kit.hardware, "detect_all", lambda: CPU_ONLY)
    assert main(["kit", str(tmp_path / "kit"), "--home", str(home)]) == 0
    out = capsys.readouterr().out
    assert (f"it holds no model: {reporter.command_for(home, 'pull')} (on a machine with network),"
            f" then {reporter.command_for(home, 'kit', str(tmp_path / 'kit'))} adds one") in out
    assert f"bash {tmp_path / 'kit' / 'install.sh'} ~/vorn-venv" in out


FAKE_PYTHON = """#!/bin/sh
# Passes the version check when told to be 3.12; makes a venv of logging fakes.
[ "$1" = "-c" ] && exit {code}
echo "$0 $*" >> "{log}"
mkdir -p "$3/bin"
for tool in pip vorn-builder; do
    printf '#!/bin/sh\necho "%s $*" >> "{log}"\n' "$tool" > "$3/bin/$tool"
    chmod +x "$3/bin/$tool"
done
"""


@pytest.mark.parametrize(
    ("found_as", "status"),
    [("PYTHON", 0), ("path", 0), ("pyenv", 0), ("nowhere", 1)],
    ids=["python-variable", "on-path", "from-pyenv", "not-found"],
)
def test_the_kits_install_script_finds_the_python_and_sets_up_from_the_kit(tmp_path: Path, found_as: str, status: int):
    """As a user runs it on the machine without network: the interpreter as
    scripts/find-python.sh finds it, the venv, this package from the kit's wheels, the pass."""
    kit_dir = tmp_path / "my kit"
    kit_dir.mkdir()
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    script = kit_dir / "install.sh"
    script.write_text(kit.install_script(version, ["setuptools"]))
    log = tmp_path / "log"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()

    def fake(path: Path, right: bool) -> Path:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(FAKE_PYTHON.format(code=0 if right else 1, log=log))
        path.chmod(0o755)
        return path

    # A python3.12 on PATH that is not the one wanted, unless it is to be found there.
    fake(bin_dir / f"python{version}", right=found_as == "path")
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(tmp_path)}
    if found_as == "PYTHON":
        env["PYTHON"] = str(fake(tmp_path / "elsewhere" / "python", right=True))
    if found_as == "pyenv":
        root = tmp_path / "pyenv"
        fake(root / "versions" / f"{version}.1" / "bin" / f"python{version}", right=True)
        (bin_dir / "pyenv").write_text(f"#!/bin/sh\necho {root}\n")
        (bin_dir / "pyenv").chmod(0o755)
    venv = tmp_path / "venv"
    done = subprocess.run(["bash", str(script), str(venv), "--home", "H"], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == status, done.stderr
    if status:
        assert f"CPython {version} not found" in done.stderr and not log.exists()
        return
    made, pip, autoset = log.read_text().splitlines()
    assert made.endswith(f" -m venv {venv}")
    assert pip == f"pip install --no-index --find-links {kit_dir}/wheels vorn_builder[models] setuptools"
    assert autoset == f"vorn-builder autoset --from-kit {kit_dir} --home H"


# --- checking a kit -----------------------------------------------------------------------


def make_kit(kit_dir: Path) -> dict[str, Any]:
    files = {"wheels/a-1.0-py3-none-any.whl": b"wheel a" * 50, "wheels/b-2.0-py3-none-any.whl": b"wheel b",
             "models/m.gguf": b"GGUF model"}
    for relative, data in files.items():
        (kit_dir / relative).parent.mkdir(parents=True, exist_ok=True)
        (kit_dir / relative).write_bytes(data)
    manifest = {
        "format": kit.KIT_FORMAT, **kit.kit_target(), "components": ["gui"], "engine": None,
        "model": {"file": "models/m.gguf"}, "missing_model": None,
        "files": {r: {"sha256": hashlib.sha256(d).hexdigest(), "size": len(d)} for r, d in files.items()},
    }
    (kit_dir / "kit.json").write_text(json.dumps(manifest))
    return manifest


def flip_a_byte(kit_dir: Path, manifest: dict[str, Any]) -> str:
    path = kit_dir / "wheels/b-2.0-py3-none-any.whl"
    path.write_bytes(b"wheel c")
    return "the kit's file wheels/b-2.0-py3-none-any.whl does not match its checksum"


def truncate(kit_dir: Path, manifest: dict[str, Any]) -> str:
    (kit_dir / "models/m.gguf").write_bytes(b"GGUF")
    return "the kit's file models/m.gguf does not match its checksum (its size differs)"


def remove(kit_dir: Path, manifest: dict[str, Any]) -> str:
    (kit_dir / "wheels/a-1.0-py3-none-any.whl").unlink()
    return "the kit's file wheels/a-1.0-py3-none-any.whl is missing"


def add_unlisted(kit_dir: Path, manifest: dict[str, Any]) -> str:
    (kit_dir / "wheels/evil-9.9-py3-none-any.whl").write_bytes(b"not from the kit")
    return "wheels/evil-9.9-py3-none-any.whl in"


def escape(kit_dir: Path, manifest: dict[str, Any]) -> str:
    manifest["files"]["wheels/../../etc/passwd"] = {"sha256": "0", "size": 0}
    (kit_dir / "kit.json").write_text(json.dumps(manifest))
    return "names a file outside the kit: wheels/../../etc/passwd"


def no_manifest(kit_dir: Path, manifest: dict[str, Any]) -> str:
    (kit_dir / "kit.json").unlink()
    return "is not a kit: it has no kit.json"


def _rewrite(kit_dir: Path, manifest: dict[str, Any]) -> None:
    (kit_dir / "kit.json").write_text(json.dumps(manifest))


def outside_wheel(kit_dir: Path, manifest: dict[str, Any]) -> str:
    outside = kit_dir.parent / "elsewhere.whl"
    outside.write_bytes(b"wheel with extra bytes")
    manifest["engine"] = {"wheel": str(outside), "programs": [], "backend": "cpu", "named": False}
    _rewrite(kit_dir, manifest)
    return f"the kit's engine.wheel names {str(outside)!r}, which is not one of its checked files in wheels/"


def unlisted_model(kit_dir: Path, manifest: dict[str, Any]) -> str:
    manifest["model"] = {"file": "../../home/user/.ssh/id_ed25519"}
    _rewrite(kit_dir, manifest)
    return "the kit's model.file names '../../home/user/.ssh/id_ed25519'"


def model_as_wheel(kit_dir: Path, manifest: dict[str, Any]) -> str:
    manifest["model"] = {"file": "wheels/a-1.0-py3-none-any.whl"}
    _rewrite(kit_dir, manifest)
    return "the kit's model.file names 'wheels/a-1.0-py3-none-any.whl', which is not one of its checked files in models/"


def unlisted_program(kit_dir: Path, manifest: dict[str, Any]) -> str:
    manifest["engine"] = {"wheel": "wheels/b-2.0-py3-none-any.whl", "programs": ["engine/llama-server"],
                          "backend": "cpu", "named": False}
    _rewrite(kit_dir, manifest)
    return "the kit's engine.programs names 'engine/llama-server', which is not one of its checked files"


@pytest.mark.parametrize(
    "damage",
    [flip_a_byte, truncate, remove, add_unlisted, escape, no_manifest, outside_wheel, unlisted_model,
     model_as_wheel, unlisted_program],
    ids=["changed-content", "changed-size", "missing", "unlisted", "outside", "no-manifest", "wheel-outside-kit",
         "model-outside-kit", "model-in-wrong-folder", "program-not-listed"],
)
def test_verify_kit_names_the_bad_file(tmp_path: Path, damage):
    manifest = make_kit(tmp_path)
    assert kit.verify_kit(tmp_path) == manifest
    expected = damage(tmp_path, manifest)
    with pytest.raises(kit.KitError) as failure:
        kit.verify_kit(tmp_path)
    assert expected in str(failure.value)


def test_kit_for_another_python_is_refused(tmp_path: Path):
    manifest = make_kit(tmp_path)
    manifest["python"] = "cpython-311"
    (tmp_path / "kit.json").write_text(json.dumps(manifest))
    with pytest.raises(kit.KitError, match="made for python cpython-311, this machine has cpython-312"):
        kit.prepare_install(tmp_path, tmp_path / "home", hw=CPU_ONLY)


def test_autoset_from_a_damaged_kit_installs_nothing(tmp_path: Path):
    kit_dir = tmp_path / "kit"
    flip_a_byte(kit_dir, make_kit(kit_dir))
    home = tmp_path / "home"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VORN_", "PIP_"))}
    done = subprocess.run(
        [sys.executable, "-P", "-m", "vorn_builder", "autoset", "--all", "--home", str(home), "--from-kit", str(kit_dir)],
        capture_output=True, text=True, timeout=120, env={**env, "HOME": str(tmp_path)},
    )
    assert done.returncode == 1
    assert "wheels/b-2.0-py3-none-any.whl does not match its checksum" in done.stderr
    assert "Traceback" not in done.stderr
    assert not home.exists()
    assert "Installing requested components" not in done.stdout


# --- installing from a kit ------------------------------------------------------------------


def engine_kit(kit_dir: Path, backend: str) -> dict[str, Any]:
    manifest = make_kit(kit_dir)
    wheel = "wheels/llama_cpp_python-0.3.38-cp312-cp312-linux_x86_64.whl"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("llama_cpp/__init__.py", "")
    contents = {wheel: buffer.getvalue(), "engine/llama-server": b"#!/bin/sh\n", "engine/ggml-rpc-server": b"#!/bin/sh\n",
                "engine/libllama.so.1": b"library"}
    (kit_dir / "engine").mkdir(exist_ok=True)
    for relative, data in contents.items():
        (kit_dir / relative).write_bytes(data)
        manifest["files"][relative] = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
    manifest["engine"] = {"wheel": wheel, "programs": sorted(n for n in contents if n.startswith("engine/")),
                          "backend": backend, "named": False}
    manifest["model"] = None
    manifest["missing_model"] = {"name": "tiny", "command": "vorn-builder pull tiny"}
    del manifest["files"]["models/m.gguf"]
    (kit_dir / "models/m.gguf").unlink()
    (kit_dir / "kit.json").write_text(json.dumps(manifest))
    return manifest


@pytest.fixture
def clean_env(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> Path:
    """An environment whose pip settings and cache this test may change; the cache root."""
    for name in ("PIP_NO_INDEX", "PIP_FIND_LINKS", "HF_HUB_OFFLINE", "CMAKE_ARGS", "VORN_ENGINE_SOURCE", engine.KIT_BUILD_ENV):
        monkeypatch.setenv(name, "")
        monkeypatch.delenv(name)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "vorn" / "wheels"


def test_install_from_kit_uses_the_kit_only(tmp_path: Path, clean_env: Path, capsys):
    kit_dir = tmp_path / "kit"
    manifest = engine_kit(kit_dir, "cpu")
    home = tmp_path / "home"
    components = kit.prepare_install(kit_dir, home, hw=CPU_ONLY)
    assert components == ["gui"]
    assert os.environ["PIP_NO_INDEX"] == "1"
    # pip reads the home's own checked copy of the kit's wheels, which nobody else may change.
    copy = home / kit.PRIVATE_COPY
    assert os.environ["PIP_FIND_LINKS"] == str((copy / "wheels").resolve())
    assert sorted(p.name for p in (copy / "wheels").iterdir()) == sorted(p.name for p in (kit_dir / "wheels").iterdir())
    assert os.stat(copy).st_mode & 0o077 == 0
    # The engine comes from the kit, under the configuration this machine computes.
    plan = planning.plan_build(CPU_ONLY, planning.detect_toolkits(CPU_ONLY, os.environ), os.environ)
    key = planning.config_key(plan, planning.engine_source(os.environ), CPU_ONLY)
    cached = engine_cache.cached_build(clean_env, key)
    assert cached is not None and cached.wheel.read_bytes() == (kit_dir / manifest["engine"]["wheel"]).read_bytes()
    assert (cached.programs / "llama-server").read_bytes() == b"#!/bin/sh\n"
    assert os.access(cached.programs / "llama-server", os.X_OK)
    assert "warning" not in capsys.readouterr().err


def test_engine_for_another_backend_is_refused_before_anything(tmp_path: Path, clean_env: Path):
    kit_dir = tmp_path / "kit"
    engine_kit(kit_dir, "cuda")
    with pytest.raises(kit.KitError, match="built for cuda, but this machine's engine is built for cpu"):
        kit.prepare_install(kit_dir, tmp_path / "home", hw=CPU_ONLY)
    assert not (tmp_path / "home").exists()
    assert not clean_env.exists()


def swap_after_check(monkeypatch: pytest.MonkeyPatch, kit_dir: Path, relative: str, data: bytes) -> None:
    """Replace the kit's file ``relative`` with ``data`` right after the kit has been checked."""
    checked = kit.verify_kit

    def verify_then_swap(folder: Path) -> dict[str, Any]:
        manifest = checked(folder)
        (kit_dir / relative).unlink()
        (kit_dir / relative).write_bytes(data)
        return manifest

    monkeypatch.setattr(kit, "verify_kit", verify_then_swap)


@pytest.mark.parametrize(
    "relative",
    ["engine/llama-server", "wheels/a-1.0-py3-none-any.whl", "wheels/llama_cpp_python-0.3.38-cp312-cp312-linux_x86_64.whl",
     "models/m.gguf"],
    ids=["engine-program", "wheel", "engine-wheel", "model"],
)
def test_a_kit_file_swapped_after_its_check_is_refused_and_never_trusted(
    tmp_path: Path, clean_env: Path, monkeypatch: pytest.MonkeyPatch, relative: str
):
    from tiny_gguf import make_tiny_llama

    from vorn_builder.process import ToolchainError
    from vorn_builder.toolchain.models import store as models_store

    kit_dir = tmp_path / "kit"
    manifest = engine_kit(kit_dir, "cpu")
    model = make_tiny_llama(kit_dir / "models" / "m.gguf", seed=1)
    manifest["model"] = {"file": "models/m.gguf", "name": "tiny"}
    manifest["files"]["models/m.gguf"] = {"sha256": kit.file_sha256(model), "size": model.stat().st_size}
    _rewrite(kit_dir, manifest)
    swapped = b"#!/bin/sh\necho swapped\n"
    if relative.startswith("models/"):
        # A sound GGUF file of another model: only its digest tells it apart.
        swapped = make_tiny_llama(tmp_path / "other.gguf", seed=2).read_bytes()
    swap_after_check(monkeypatch, kit_dir, relative, swapped)
    home = tmp_path / "home"

    with pytest.raises(ToolchainError) as failure:
        kit.prepare_install(kit_dir, home, hw=CPU_ONLY)

    assert f"{relative} does not match its checksum" in str(failure.value)
    # Nothing installed or recorded holds the swapped bytes: not the cache, not the home.
    for root in (clean_env, home):
        held = [path for path in root.rglob("*") if path.is_file() and path.read_bytes() == swapped]
        assert held == []
    assert models_store.installed_models(home) == []
    if not relative.startswith("models/"):
        assert "PIP_FIND_LINKS" not in os.environ
        assert not (home / kit.PRIVATE_COPY).exists()


def test_air_component_keeps_a_kit_in_the_home(standin, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys):
    from vorn_builder import installer, toolchain

    home = tmp_path / "home"
    monkeypatch.setattr(toolchain, "COMPONENT_MODULES", {"air": "kit"})
    monkeypatch.setattr(kit, "own_distributions", lambda: [standin])
    monkeypatch.setattr(kit, "_default_model", lambda h: None)
    monkeypatch.setattr(kit.hardware, "detect_all", lambda: CPU_ONLY)
    entry = installer.install_component("air", home)
    assert entry["kit"] == str(home / "kit")
    assert entry["model_in_kit"] is False
    assert entry["kit_sha256"] == hashlib.sha256((home / "kit" / "kit.json").read_bytes()).hexdigest()
    assert kit.verify_kit(home / "kit")["files"].keys() == {"install.sh", "wheels/standin-1.2.0-py3-none-any.whl"}
    # Told by the summary of the pass, not as a warning.
    assert "warning" not in capsys.readouterr().err
    # Nothing changed: the same record, and the kit is not written again.
    assert installer.install_component("air", home) == entry


def test_the_home_engine_is_packed_without_the_cache_and_installs_from_the_kit(
    tmp_path: Path, clean_env: Path, monkeypatch: pytest.MonkeyPatch, capsys
):
    from standin_engine import make_standin_source

    monkeypatch.setenv(planning.SOURCE_ENV, str(make_standin_source(tmp_path / "engine-source")))
    monkeypatch.setenv("STANDIN_BUILDS", str(tmp_path / "builds.txt"))
    home = tmp_path / "home"
    facts = engine.install(home, hw=CPU_ONLY, toolkits=planning.Toolkits())
    record_components(home, "engine")
    shutil.rmtree(clean_env)  # another shell, another cache: nothing to take the engine from

    kit_dir = tmp_path / "kit"
    manifest = kit.build_kit(home, kit_dir, hw=CPU_ONLY, model=None, packages=[])
    assert (tmp_path / "builds.txt").read_text().count("\n") == 1
    programs = sorted(p.name for p in engine.programs_dir(home).iterdir())
    assert manifest["engine"]["programs"] == [f"engine/{name}" for name in programs]
    for name in programs:
        assert (kit_dir / "engine" / name).read_bytes() == (engine.programs_dir(home) / name).read_bytes()
    assert manifest["engine"]["wheel"].startswith("wheels/llama_cpp_python-0.3.38-")
    assert not clean_env.exists()

    # The kit seeds the cache of the machine it sets up, and its engine installs with no build.
    monkeypatch.setattr(bootstrap, "run_bootstrap", lambda h: Path(h))
    kit.prepare_install(kit_dir, tmp_path / "offline", hw=CPU_ONLY)
    capsys.readouterr()
    assert engine.install(tmp_path / "offline", hw=CPU_ONLY, toolkits=planning.Toolkits()) == {
        **facts, "venv": str(tmp_path / "offline" / "venv")}
    assert (tmp_path / "builds.txt").read_text().count("\n") == 1
    # Told as the kit's, not as a build this machine made earlier.
    said = capsys.readouterr().out
    assert f"using the engine from the kit {kit_dir.resolve()}" in said and "made earlier" not in said
    assert engine.server_binary(tmp_path / "offline").read_bytes() == engine.server_binary(home).read_bytes()


def test_a_home_whose_programs_changed_makes_no_kit(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    home = tmp_path / "home"
    (home / "venv").mkdir(parents=True)
    (home / "venv" / "bin").mkdir()
    (home / "venv" / "bin" / "python").write_text("")
    server = engine.server_binary(home)
    server.parent.mkdir(parents=True)
    server.write_bytes(b"changed")
    (home / "venv" / engine.STATE_NAME).write_text(json.dumps(
        {"programs": {"llama-server": hashlib.sha256(b"built").hexdigest(), "ggml-rpc-server": "0"}}))
    record_components(home, "engine")
    with pytest.raises(kit.KitError, match="programs in .* are missing or differ from what was installed"):
        kit.build_kit(home, tmp_path / "kit", hw=CPU_ONLY, model=None, packages=[])


def test_a_model_of_several_files_goes_into_the_kit_whole_and_out_of_it_under_its_name(
    standin, tmp_path: Path, clean_env: Path
):
    from tiny_gguf import make_kind_gguf, make_tiny_llama

    from vorn_builder.toolchain.models import local as models_local, store as models_store

    home = tmp_path / "home"
    record_components(home, "gui")
    parts = [make_tiny_llama(tmp_path / f"Big-0000{i}-of-00002.gguf", seed=i) for i in (1, 2)]
    projector = make_kind_gguf(tmp_path / "mmproj-big.gguf", "clip", file_type="mmproj")
    models_local.import_gguf(home, parts[0], name="big", projector=projector)
    kit_dir = tmp_path / "kit"

    manifest = kit.build_kit(home, kit_dir, hw=CPU_ONLY, packages=[standin])

    assert manifest["model"] == {
        "file": f"models/{parts[0].name}", "files": [f"models/{parts[0].name}", f"models/{parts[1].name}"],
        "projector": "models/mmproj-big.gguf", "name": "big"}
    assert {relative for _, relative, _ in kit.used_files(manifest)} >= {
        f"models/{parts[0].name}", f"models/{parts[1].name}", "models/mmproj-big.gguf"}

    elsewhere = tmp_path / "elsewhere"
    kit.prepare_install(kit_dir, elsewhere, hw=CPU_ONLY)
    model = models_store.installed_models(elsewhere)[0]
    assert model.name == "big"
    assert [(Path(f.file).name, f.role) for f in model.model_files()] == [
        (parts[0].name, "model"), (parts[1].name, "part"), ("mmproj-big.gguf", "projector")]
    assert models_store.still_installed(model, elsewhere)
