"""The engine component: build flags per machine, the wheel cache, and installs through
pip against a small stand-in of the engine's source (see standin_engine.py)."""

from __future__ import annotations

import json
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
from standin_engine import make_standin_source

from vorn_builder import installer
from vorn_builder.process import ProgramError
from vorn_builder.toolchain.engine import build as engine
from vorn_builder.toolchain.engine import plan as planning
from vorn_builder.toolchain.engine import cache as engine_cache
from vorn_builder.toolchain.engine.build import EngineError
from vorn_builder.toolchain.engine.plan import BASE_CMAKE_ARGS, BuildPlan, Toolkits
from vorn_builder.toolchain.engine.cuda_toolkit import CudaToolkit
from vorn_builder.toolchain.engine.vulkan_sdk import VulkanSDK


def report(*devices: dict[str, Any], detected: bool | None = None, cpu: str = "Test CPU") -> dict[str, Any]:
    usable = [d for d in devices if d.get("kind", "discrete") != "integrated"]
    return {
        "cpu": {"model": cpu, "logical_cores": 2},
        "gpu": {"detected": bool(usable) if detected is None else detected, "vram_gb": 8.0 if usable else 0.0,
                "devices": [{"kind": "discrete", "vram_gb": 8.0, **d} for d in devices]},
    }


NVIDIA_86 = {"name": "RTX 3090", "vendor": "NVIDIA", "compute_capability": "8.6"}
NVIDIA_89 = {"name": "RTX 4090", "vendor": "NVIDIA", "compute_capability": "8.9"}
AMD = {"name": "Radeon RX 7900", "vendor": "AMD"}
CUDA = Toolkits(cuda=CudaToolkit(root="/usr/local/cuda", nvcc="/usr/local/cuda/bin/nvcc", version="12.4",
                                  libraries="/usr/local/cuda/lib64"))


def system_cuda(archs: str) -> list[str]:
    """The arguments of a CUDA build with the complete toolkit of CUDA above."""
    return ["-DGGML_CUDA=on", f"-DCMAKE_CUDA_ARCHITECTURES={archs}", "-DGGML_CUDA_NO_VMM=ON",
            "-DCUDAToolkit_ROOT=/usr/local/cuda", "-DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc",
            "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-rpath-link,/usr/local/cuda/lib64",
            "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-rpath-link,/usr/local/cuda/lib64"]


VULKAN = Toolkits(vulkan=VulkanSDK(
    glslc="/usr/bin/glslc", headers="/usr/include", header_version=275, layer_settings=True,
    spirv_headers="/usr/share/cmake/SPIRV-Headers/SPIRV-HeadersConfig.cmake", loader="/usr/lib/libvulkan.so",
))
ROCM = Toolkits(rocm="/opt/rocm", rocm_targets=("gfx1030",), hip_compiler="/opt/rocm/llvm/bin/clang")


@pytest.mark.parametrize(
    ("hw", "toolkits", "env", "system", "backend", "args", "missing"),
    [
        pytest.param(report(), CUDA, {}, "Linux", "cpu", [], [], id="no-gpu-cpu-even-with-nvcc"),
        pytest.param(report(NVIDIA_89, NVIDIA_86), CUDA, {}, "Linux", "cuda",
                     system_cuda("86;89"), [], id="nvidia-two-caps"),
        pytest.param(report({"vendor": "NVIDIA", "compute_capability": "12.0"}), CUDA, {}, "Linux", "cuda",
                     system_cuda("120"), [], id="nvidia-cap-12.0"),
        pytest.param(report(NVIDIA_86, {"vendor": "NVIDIA"}), CUDA, {}, "Linux", "cuda",
                     system_cuda("native"), [], id="nvidia-cap-unknown"),
        pytest.param(report(NVIDIA_86), Toolkits(), {}, "Linux", "cpu", [],
                     ["CUDA toolkit", "nvcc", "nvidia-cuda-toolkit", "install glslc", "spirv-headers-devel"],
                     id="nvidia-without-toolkit"),
        pytest.param(report(NVIDIA_86), VULKAN, {}, "Linux", "vulkan", ["-DGGML_VULKAN=on"],
                     ["CUDA toolkit"], id="nvidia-without-cuda-but-vulkan"),
        pytest.param(report({**AMD, "gfx_target": "gfx1100"}), ROCM, {}, "Linux", "hip",
                     ["-DGGML_HIP=on", "-DGPU_TARGETS=gfx1100"], [], id="amd-target-from-report"),
        pytest.param(report(AMD), ROCM, {}, "Linux", "hip", ["-DGGML_HIP=on", "-DGPU_TARGETS=gfx1030"], [],
                     id="amd-target-from-rocminfo"),
        pytest.param(report(AMD), Toolkits(), {}, "Linux", "cpu", [], ["ROCm", "amdgpu-install"],
                     id="amd-without-rocm"),
        pytest.param(report(NVIDIA_86, detected=False), CUDA, {}, "Linux", "cpu", [], [], id="gpu-turned-off"),
        pytest.param(report({"name": "Intel graphics", "vendor": "Intel", "kind": "integrated"}), VULKAN, {},
                     "Linux", "cpu", [], [], id="integrated-only"),
        pytest.param(report(detected=True), Toolkits(), {}, "Linux", "cpu", [],
                     ["no NVIDIA or AMD device"], id="vram-override-without-device"),
        pytest.param(report(), Toolkits(), {}, "Darwin", "metal", [], [], id="apple-silicon"),
        pytest.param(report(), Toolkits(), {"CMAKE_ARGS": "-DGGML_CUDA=on -DCMAKE_CUDA_ARCHITECTURES=75"}, "Linux",
                     "cuda", ["-DGGML_CUDA=on", "-DCMAKE_CUDA_ARCHITECTURES=75"], [], id="user-cmake-args-win"),
        pytest.param(report(NVIDIA_86), CUDA, {"CMAKE_ARGS": "-DGGML_NATIVE=OFF"}, "Linux", "cpu",
                     ["-DGGML_NATIVE=OFF"], [], id="user-cpu-build-on-gpu-machine"),
        pytest.param(report(), Toolkits(), {"CMAKE_ARGS": "-DGGML_METAL=off"}, "Darwin", "cpu",
                     ["-DGGML_METAL=off"], [], id="user-metal-off"),
    ],
)
def test_build_flags_follow_the_machine(
    hw: dict, toolkits: Toolkits, env: dict, system: str, backend: str, args: list[str], missing: list[str]
) -> None:
    machine = "arm64" if system == "Darwin" else "x86_64"
    plan = planning.plan_build(hw, toolkits, env, system=system, machine=machine)
    assert plan.backend == backend
    assert plan.cmake_args == (*BASE_CMAKE_ARGS, *args)
    assert plan.from_user == ("CMAKE_ARGS" in env)
    said = " ".join(plan.missing)
    for text in missing:
        assert text in said
    if not missing:
        assert plan.missing == ()
    if backend == "cuda" and not plan.from_user:
        assert plan.build_env == {"CUDACXX": CUDA.cuda.nvcc}


def test_toolkits_are_found_where_they_are_installed(tmp_path: Path) -> None:
    nvcc = tmp_path / "cuda-12" / "bin" / "nvcc"
    rocm = tmp_path / "opt" / "rocm"
    headers = tmp_path / "usr" / "include"
    for path in (nvcc, rocm / "bin" / "rocminfo", rocm / "llvm" / "bin" / "clang",
                 headers / "vulkan" / "vulkan.hpp", headers / "vulkan" / "vulkan_core.h"):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    (headers / "vulkan" / "vulkan_core.h").write_text("#define VK_HEADER_VERSION 239\n")
    ran: list[list[str]] = []

    def run(argv, timeout):
        ran.append(list(argv))
        return "  Name:  gfx1100\n  Name:  gfx000\n  Name:  gfx1030\n  Name:  gfx1100\n"

    found = planning.detect_toolkits(
        report(AMD), {"CUDA_HOME": str(tmp_path / "cuda-12")}, root=tmp_path,
        which=lambda name: "/usr/bin/glslc" if name == "glslc" else None, run=run,
    )
    # An nvcc alone is a toolkit that lacks the rest (tests/test_cuda_build.py has more).
    assert found.cuda is not None and (found.cuda.nvcc, found.cuda.complete) == (str(nvcc), False)
    assert found == Toolkits(
        cuda=found.cuda, rocm=str(rocm), rocm_targets=("gfx1030", "gfx1100"),
        hip_compiler=str(rocm / "llvm" / "bin" / "clang"),
        vulkan=VulkanSDK(glslc="/usr/bin/glslc", headers=str(headers), header_version=239),
    )
    assert ran == [[str(rocm / "bin" / "rocminfo")]]
    # Nothing installed: nothing found, and no probe is run for hardware that is absent.
    assert planning.detect_toolkits(report(), {}, root=tmp_path / "empty", which=lambda name: None,
                                  run=run) == Toolkits()
    assert len(ran) == 1


@pytest.mark.parametrize(
    "change",
    [
        pytest.param({"cmake_args": (*BASE_CMAKE_ARGS, "-DGGML_VULKAN=on")}, id="cmake-args"),
        pytest.param({"backend": "vulkan"}, id="backend"),
        pytest.param({"build_env": {"CUDACXX": "/opt/cuda-13/bin/nvcc"}}, id="toolkit"),
        pytest.param({"source": "llama-cpp-python==0.3.39"}, id="engine-version"),
        pytest.param({"cpu": "Other CPU"}, id="processor"),
    ],
)
def test_every_difference_between_builds_changes_the_configuration_key(change: dict[str, Any]) -> None:
    base = {"backend": "cpu", "cmake_args": BASE_CMAKE_ARGS, "build_env": {}}
    source, cpu = "llama-cpp-python==0.3.38", "Test CPU"

    def key(backend, cmake_args, build_env, source=source, cpu=cpu) -> str:
        return planning.config_key(BuildPlan(backend, cmake_args, build_env), source, report(cpu=cpu))

    first = key(**base)
    assert first == key(**base) and first.startswith("cpu-")
    assert key(**{**base, **change}) != first


def test_a_local_source_tree_is_keyed_by_its_content(tmp_path: Path) -> None:
    source = make_standin_source(tmp_path / "src")
    plan = BuildPlan("cpu", BASE_CMAKE_ARGS)
    first = planning.config_key(plan, str(source), report())
    (source / "extra.c").write_text("int x;\n")
    assert planning.config_key(plan, str(source), report()) != first


@pytest.mark.parametrize(
    ("env", "expected"),
    [
        pytest.param({"XDG_CACHE_HOME": "/xdg"}, Path("/xdg/vorn/wheels"), id="xdg"),
        pytest.param({"XDG_CACHE_HOME": "relative"}, Path.home() / ".cache/vorn/wheels", id="relative-xdg-ignored"),
        pytest.param({}, Path.home() / ".cache/vorn/wheels", id="default"),
    ],
)
def test_wheel_cache_location(env: dict[str, str], expected: Path) -> None:
    assert engine_cache.wheel_cache_root(env) == expected


@pytest.mark.parametrize(
    ("lines", "phases"),
    [
        pytest.param(["Collecting llama-cpp-python==0.3.38", "  Downloading llama_cpp_python-0.3.38.tar.gz",
                      "  Installing build dependencies: started"],
                     [("fetching the source", ""), ("fetching the source", ""), ("installing build tools", "")],
                     id="fetch"),
        pytest.param(["  -- Configuring done (2.1s)", "  [1/151] /usr/bin/cc -c ggml.c", "  -- not a phase change",
                      "  [151/151] Linking CXX shared library", "  *** Making wheel...", "  -- Installing: libllama.so",
                      "  [1/2] a later count"],
                     [("configuring", ""), ("compiling", "1/151"), ("compiling", "1/151"), ("compiling", "151/151"),
                      ("packaging", ""), ("packaging", ""), ("packaging", "")], id="compile-then-package"),
    ],
)
def test_build_output_is_read_as_phases(lines: list[str], phases: list[tuple[str, str]]) -> None:
    seen: list[tuple[str, str]] = []

    class Recorder:
        def update(self, phase: str, detail: str = "") -> None:
            seen.append((phase, detail))

    reader = engine.BuildPhases()
    for line in lines:
        reader.feed(line, Recorder())  # type: ignore[arg-type]
    assert seen == phases


# --- installs through pip -----------------------------------------------------------

CPU_MACHINE = report()


@pytest.fixture
def engine_env(tmp_path: Path) -> dict[str, str]:
    """The environment of an install: a fresh wheel cache, the stand-in as the engine's
    source, and a file that counts its builds."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VORN_", "CMAKE_", "PIP_"))}
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    env[planning.SOURCE_ENV] = str(make_standin_source(tmp_path / "engine-source"))
    env["STANDIN_BUILDS"] = str(tmp_path / "builds.txt")
    return env


@pytest.fixture(scope="session")
def venv_template(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """An engine environment made once by the installer, for homes that start with one."""
    home = tmp_path_factory.mktemp("template") / "home"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    engine.ensure_venv(home, env, home / "logs" / "venv.log")
    return home / "venv"


@pytest.fixture
def make_home(tmp_path: Path, venv_template: Path):
    """Homes holding a copy of the template environment: making one costs seconds, and the
    first-install test covers that."""

    def make(name: str) -> Path:
        home = tmp_path / name
        shutil.copytree(venv_template, home / "venv", symlinks=True)
        return home

    return make


@pytest.mark.parametrize(
    ("edit", "remade"),
    [
        pytest.param(None, False, id="same-python-kept"),
        pytest.param(("version", "3.11.9"), True, id="other-python-remade"),
    ],
)
def test_the_environment_is_kept_for_the_same_python_only(make_home, edit, remade: bool) -> None:
    home = make_home("home")
    marker = home / "venv" / "marker"
    marker.write_text("")
    if edit is not None:
        config = home / "venv" / "pyvenv.cfg"
        lines = [f"{edit[0]} = {edit[1]}" if line.startswith(f"{edit[0]} ") else line
                 for line in config.read_text().splitlines()]
        config.write_text("\n".join(lines) + "\n")
    log = home / "logs" / "venv.log"
    python = engine.ensure_venv(home, dict(os.environ), log)
    assert python == engine.engine_python(home) and python.exists()
    assert marker.exists() is not remade
    assert log.exists() is remade


def builds(env: dict[str, str]) -> list[str]:
    path = Path(env["STANDIN_BUILDS"])
    return path.read_text().splitlines() if path.exists() else []


def install(home: Path, env: dict[str, str], hw: dict = CPU_MACHINE, toolkits: Toolkits = Toolkits()) -> dict:
    return engine.install(home, hw=hw, toolkits=toolkits, env=env)


def installed_cmake_args(home: Path) -> str:
    done = subprocess.run([engine.engine_python(home), "-c", "import llama_cpp; print(llama_cpp.CMAKE_ARGS)"],
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


def test_first_install_builds_once_and_a_second_pass_only_checks(
    tmp_path: Path, engine_env: dict[str, str], capsys: pytest.CaptureFixture[str]
) -> None:
    home = tmp_path / "home"
    facts = install(home, engine_env)
    key = facts["config_key"]
    assert facts == {"engine_version": "0.3.38", "backend": "cpu", "venv": str(home / "venv"),
                     "gpu_offload": False, "config_key": key}
    assert builds(engine_env) == [" ".join(BASE_CMAKE_ARGS)]
    assert installed_cmake_args(home) == " ".join(BASE_CMAKE_ARGS)
    cache = tmp_path / "cache" / "vorn" / "wheels"
    wheel = "llama_cpp_python-0.3.38-py3-none-any.whl"
    assert sorted(p.name for p in (cache / key).iterdir()) == ["digests.json", "engine", wheel]
    # The programs are the build's own, with the library they load under its soname only.
    assert sorted(p.name for p in (cache / key / "engine").iterdir()) == ["ggml-rpc-server", "libllama.so.1", "llama-server"]
    assert engine.installed_wheel(home) == cache / key / wheel
    assert sorted(p.name for p in cache.iterdir() if not p.name.endswith(".lock")) == [key]  # no staging left
    out = capsys.readouterr().out
    assert "building the engine (cpu): compiling 1/3" in out and "building the engine (cpu): built" in out
    (log,) = (home / "logs").glob("engine-build-*.log")
    assert str(log) in out
    text = log.read_text()
    assert "pip wheel --no-deps --no-cache-dir --no-binary llama-cpp-python" in text
    assert "[3/3] compiling unit 3" in text and "vorn-engine:" in text
    state = json.loads((home / "venv" / engine.STATE_NAME).read_text())
    assert state["config_key"] == key and state["cmake_args"] == list(BASE_CMAKE_ARGS)
    programs = engine.programs_dir(home)
    assert state["programs"] == {p.name: engine_cache.file_sha256(p) for p in programs.iterdir()}
    assert state["programs"] == {n[len("engine/"):]: d for n, d in engine_cache.cached_build(cache, key).digests.items()
                                 if n.startswith("engine/")}
    assert engine.server_binary(home).parent == programs and os.access(engine.server_binary(home), os.X_OK)

    assert install(home, engine_env) == facts
    assert len(builds(engine_env)) == 1
    assert "already in place" in capsys.readouterr().out

    # The engine removed behind the record's back: installed again, from the cache.
    for package in (home / "venv").glob("lib/python*/site-packages/llama_cpp"):
        shutil.rmtree(package)
    assert install(home, engine_env) == facts
    assert len(builds(engine_env)) == 1
    assert "using the build made earlier" in capsys.readouterr().out
    assert installed_cmake_args(home) == " ".join(BASE_CMAKE_ARGS)


def test_other_homes_share_the_wheel_and_a_changed_configuration_rebuilds(
    tmp_path: Path, engine_env: dict[str, str], make_home
) -> None:
    first = install(make_home("one"), engine_env)
    second = install(make_home("two"), engine_env)
    assert second["config_key"] == first["config_key"] and second["venv"] == str(tmp_path / "two" / "venv")
    assert len(builds(engine_env)) == 1

    # A Vulkan SDK installed since: the same home gets a new build, over the old one.
    vulkan = install(tmp_path / "one", engine_env, hw=report(AMD), toolkits=VULKAN)
    assert vulkan["config_key"] != first["config_key"]
    assert (vulkan["backend"], vulkan["gpu_offload"]) == ("vulkan", True)
    assert builds(engine_env)[1:] == [" ".join((*BASE_CMAKE_ARGS, "-DGGML_VULKAN=on"))]
    assert installed_cmake_args(tmp_path / "one").endswith("-DGGML_VULKAN=on")
    assert installed_cmake_args(tmp_path / "two") == " ".join(BASE_CMAKE_ARGS)

    # The user's CMAKE_ARGS wins over what the machine would get.
    custom = install(tmp_path / "two", {**engine_env, "CMAKE_ARGS": "-DGGML_NATIVE=OFF"},
                     hw=report(NVIDIA_86), toolkits=CUDA)
    assert custom["backend"] == "cpu" and len(builds(engine_env)) == 3
    assert installed_cmake_args(tmp_path / "two") == " ".join((*BASE_CMAKE_ARGS, "-DGGML_NATIVE=OFF"))


def test_a_rebuild_builds_a_sound_cached_configuration_again(
    tmp_path: Path, engine_env: dict[str, str], make_home
) -> None:
    home = make_home("home")
    first = install(home, engine_env)
    cache = tmp_path / "cache" / "vorn" / "wheels" / first["config_key"]
    built_before = (cache / "digests.json").stat().st_mtime_ns

    again = install(home, {**engine_env, engine.REBUILD_ENV: "1"})
    assert again == first and len(builds(engine_env)) == 2
    assert (cache / "digests.json").stat().st_mtime_ns != built_before
    assert engine.programs_match(home, engine.read_state(home))
    # Without the request, the new build is the one found.
    assert install(home, engine_env) == first and len(builds(engine_env)) == 2


def test_a_failed_build_shows_its_last_lines_and_leaves_nothing_behind(
    tmp_path: Path, engine_env: dict[str, str], make_home, capsys: pytest.CaptureFixture[str]
) -> None:
    home = make_home("home")
    env = {**engine_env, "CMAKE_ARGS": "-DSTANDIN_FAIL=ON"}
    with pytest.raises(ProgramError) as caught:
        install(home, env)
    error = caught.value
    (log,) = (home / "logs").glob("engine-build-*.log")
    assert (error.program, error.returncode, error.log_file) == ("pip", 1, log)
    assert "failed with exit status 1" in str(error) and str(log) in str(error)
    assert any("the compiler gave up here" in line for line in error.tail)
    assert "building the engine (cpu): failed" in capsys.readouterr().out
    cache = tmp_path / "cache" / "vorn" / "wheels"
    assert [p for p in cache.iterdir() if not p.name.endswith(".lock")] == []
    assert not (home / "venv" / engine.STATE_NAME).exists()
    # Mended, the next run builds and installs.
    assert install(home, engine_env)["engine_version"] == "0.3.38"


def test_a_gpu_build_without_offload_fails_and_is_not_kept(
    tmp_path: Path, engine_env: dict[str, str], make_home
) -> None:
    home = make_home("home")
    cpu = install(home, engine_env)
    env = {**engine_env, "CMAKE_ARGS": "-DGGML_HIP=on -DSTANDIN_NO_OFFLOAD=ON"}
    with pytest.raises(EngineError, match=r"built for hip but finds no device to offload to \(llama-server --list-devices lists none\)"):
        install(home, env)
    cache = tmp_path / "cache" / "vorn" / "wheels"
    assert [p.name for p in cache.iterdir() if not p.name.endswith(".lock")] == [cpu["config_key"]]
    # The environment now holds the failed build: no record may claim the earlier one.
    assert not (home / "venv" / engine.STATE_NAME).exists()
    # The next run tries again rather than trusting the earlier build.
    with pytest.raises(EngineError):
        install(home, env)
    assert len(builds(engine_env)) == 3
    # Back to the CPU configuration: its cached wheel goes in again.
    assert install(home, engine_env) == cpu and len(builds(engine_env)) == 3
    assert installed_cmake_args(home) == " ".join(BASE_CMAKE_ARGS)


def test_a_cuda_build_without_a_device_is_kept_and_says_why(
    tmp_path: Path, engine_env: dict[str, str], make_home, capsys: pytest.CaptureFixture[str]
) -> None:
    # A machine without the driver, or a container started without the GPU: the build is
    # sound and waits for the device, which a later run finds.
    home = make_home("home")
    env = {**engine_env, "CMAKE_ARGS": "-DGGML_CUDA=on -DSTANDIN_NO_OFFLOAD=ON"}
    facts = install(home, env)
    state = engine.read_state(home)
    assert (facts["backend"], facts["gpu_offload"]) == ("cuda", False)
    assert facts["no_device"] and state["no_device"] == facts["no_device"]
    said = capsys.readouterr()
    out = said.out + said.err
    assert f"the engine is built for CUDA but has no usable device: {facts['no_device']}" in " ".join(out.split())
    cache = tmp_path / "cache" / "vorn" / "wheels"
    assert [p.name for p in cache.iterdir() if not p.name.endswith(".lock")] == [facts["config_key"]]
    # A second pass only checks, and keeps saying why.
    assert install(home, env) == facts and len(builds(engine_env)) == 1


def test_the_component_records_the_engine_facts(
    tmp_path: Path, engine_env: dict[str, str], make_home, monkeypatch: pytest.MonkeyPatch
) -> None:
    for name in ("XDG_CACHE_HOME", planning.SOURCE_ENV, "STANDIN_BUILDS"):
        monkeypatch.setenv(name, engine_env[name])
    monkeypatch.delenv("CMAKE_ARGS", raising=False)
    monkeypatch.setattr(engine.hardware, "detect_all", lambda: CPU_MACHINE)
    monkeypatch.setattr(engine, "detect_toolkits", lambda hw, env: Toolkits())
    home = make_home("home")
    entry = installer.install_component("engine", home=home)
    recorded = json.loads((home / installer.MANIFEST_NAME).read_text())["components"]["engine"]
    assert recorded == entry
    assert {k: recorded[k] for k in ("engine_version", "backend", "venv", "gpu_offload")} == {
        "engine_version": "0.3.38", "backend": "cpu", "venv": str(home / "venv"), "gpu_offload": False}


def test_autoset_with_a_failing_build_exits_1_with_the_reason(
    tmp_path: Path, engine_env: dict[str, str], make_home
) -> None:
    home = make_home("home")
    env = {**engine_env, "HOME": str(tmp_path), "CMAKE_ARGS": "-DSTANDIN_FAIL=ON"}
    done = subprocess.run([sys.executable, "-P", "-m", "vorn_builder", "autoset", "--engine", "--home", str(home),
                           "--vram", "0"], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 1
    assert "error: pip failed with exit status 1" in done.stderr
    assert "the compiler gave up here" in done.stderr and "engine-build-" in done.stderr
    assert "Traceback" not in done.stderr
    assert not (home / installer.MANIFEST_NAME).exists()


# --- the cache is trusted only while it is private and every file matches ----------------


def _damage_wheel(entry: Path) -> None:
    (wheel,) = entry.glob("*.whl")
    wheel.write_bytes(wheel.read_bytes()[:40])


def _damage_program(entry: Path) -> None:
    with open(entry / "engine" / "llama-server", "a") as out:
        out.write("echo planted\n")


def _plant_file(entry: Path) -> None:
    (entry / "engine" / "libplanted.so.1").write_bytes(b"planted")


def _forget_digests(entry: Path) -> None:
    (entry / "digests.json").unlink()


@pytest.mark.parametrize(
    ("damage", "reason"),
    [
        pytest.param(_damage_wheel, "does not match the digest", id="truncated-wheel"),
        pytest.param(_damage_program, "engine/llama-server does not match the digest", id="changed-program"),
        pytest.param(_plant_file, "holds files that were not built with it (engine/libplanted.so.1)", id="planted-file"),
        pytest.param(_forget_digests, "no recorded digests (made by an earlier release)", id="earlier-release"),
    ],
)
def test_a_cache_entry_that_fails_its_digests_is_removed_and_rebuilt(
    tmp_path: Path, engine_env: dict[str, str], make_home, capsys: pytest.CaptureFixture[str], damage, reason: str
) -> None:
    key = install(make_home("one"), engine_env)["config_key"]
    entry = tmp_path / "cache" / "vorn" / "wheels" / key
    damage(entry)
    capsys.readouterr()
    home = make_home("two")
    assert install(home, engine_env)["config_key"] == key
    assert len(builds(engine_env)) == 2
    err = capsys.readouterr().err
    assert f"the cached engine build {entry} is not used" in err and reason in err
    assert engine_cache.cached_build(entry.parent, key) is not None
    assert "planted" not in engine.server_binary(home).read_text()


def test_a_cache_folder_others_may_write_is_not_used(
    tmp_path: Path, engine_env: dict[str, str], make_home, capsys: pytest.CaptureFixture[str]
) -> None:
    cache = tmp_path / "cache" / "vorn" / "wheels"
    cache.mkdir(parents=True)
    cache.chmod(0o777)
    home = make_home("home")
    key = install(home, engine_env)["config_key"]
    err = capsys.readouterr().err
    assert f"not using the wheel cache {cache}: others may write to it (mode 0777)" in err
    private = home / "cache" / "wheels"
    assert engine_cache.cached_build(private, key) is not None
    assert stat.S_IMODE(private.stat().st_mode) == 0o700
    assert [p for p in cache.iterdir() if not p.name.endswith(".lock")] == []


def _owned_by_another_user(path: Path) -> None:
    if os.getuid() != 0:
        pytest.skip("giving a folder to another user needs root")
    os.chown(path, 12345, 12345)


def _group_writable(path: Path) -> None:
    path.chmod(0o775)


def _a_link(path: Path) -> None:
    path.rmdir()
    (path.parent / "elsewhere").mkdir(mode=0o700)
    path.symlink_to(path.parent / "elsewhere")


@pytest.mark.parametrize(
    ("make", "problem"),
    [
        pytest.param(_owned_by_another_user, "it belongs to another user (uid 12345)", id="other-owner"),
        pytest.param(_group_writable, "others may write to it (mode 0775)", id="group-writable"),
        pytest.param(_a_link, "it is not a folder", id="symlink"),
        pytest.param(lambda path: None, None, id="private"),
    ],
)
def test_which_folders_count_as_private(tmp_path: Path, make, problem: str | None) -> None:
    folder = tmp_path / "wheels"
    folder.mkdir(mode=0o700)
    make(folder)
    assert engine_cache.private_dir_problem(folder) == problem


def test_a_missing_system_library_is_named_with_its_package(tmp_path: Path) -> None:
    server = engine.server_binary(tmp_path)
    server.parent.mkdir(parents=True)
    server.write_text("#!/bin/sh\necho './llama-server: error while loading shared libraries: libgomp.so.1:"
                      " cannot open shared object file: No such file or directory' >&2\nexit 127\n")
    server.chmod(0o755)
    with pytest.raises(EngineError, match=r"the system library libgomp\.so\.1 is missing: install libgomp1"
                                          r" \(Debian and Ubuntu\) or libgomp \(Fedora\)"):
        engine.check_programs(tmp_path, dict(os.environ), tmp_path / "check.log")


def test_a_cache_setting_that_cannot_be_used_is_named(
    tmp_path: Path, engine_env: dict[str, str], make_home, capsys: pytest.CaptureFixture[str]
) -> None:
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    home = make_home("home")
    key = install(home, {**engine_env, "XDG_CACHE_HOME": str(blocker)})["config_key"]
    err = capsys.readouterr().err
    assert f"not using the wheel cache {blocker}/vorn/wheels: it cannot be made" in err
    assert "$XDG_CACHE_HOME" in err and "--home" not in err
    assert engine_cache.cached_build(home / "cache" / "wheels", key) is not None


@pytest.mark.parametrize(
    ("listing", "devices"),
    [
        pytest.param("load_backend: loaded RPC backend\nAvailable devices:\n  (none)\n", [], id="cpu-build-with-rpc"),
        pytest.param("Available devices:\n  Vulkan0: llvmpipe (LLVM 15.0.6, 256 bits) (2048 MiB, 2048 MiB free)\n",
                     ["Vulkan0: llvmpipe (LLVM 15.0.6, 256 bits) (2048 MiB, 2048 MiB free)"], id="software-vulkan"),
        pytest.param("Available devices:\n  CUDA0: NVIDIA RTX 4090 (24 GiB)\n  CUDA1: NVIDIA RTX 4090 (24 GiB)\n",
                     ["CUDA0: NVIDIA RTX 4090 (24 GiB)", "CUDA1: NVIDIA RTX 4090 (24 GiB)"], id="two-cards"),
        pytest.param("error: unknown argument\n", [], id="no-listing"),
    ],
)
def test_offload_devices_are_read_from_the_servers_listing(listing: str, devices: list[str]) -> None:
    # The binding claims offload whenever its RPC backend is built in: the listing decides.
    assert engine.offload_devices(listing) == devices
