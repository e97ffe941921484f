"""The Vulkan build's checks before compiling: the pieces it needs, the headers' age, the
package's guard for old headers, and the patched source reaching the build."""

from __future__ import annotations

import hashlib
import json
import os
import tarfile
from dataclasses import replace
from pathlib import Path

import pytest
from standin_engine import make_standin_source

from vorn_builder.toolchain.engine import build as engine
from vorn_builder.toolchain.engine import plan as planning
from vorn_builder.toolchain.engine import patching, vulkan_sdk
from vorn_builder.toolchain.engine.build import EngineError
from vorn_builder.toolchain.engine.plan import BASE_CMAKE_ARGS, Toolkits
from vorn_builder.toolchain.engine.vulkan_sdk import VulkanSDK

GUARD = vulkan_sdk.COMPAT_PATCHES[planning.ENGINE_VERSION][0]
VULKAN_FILE = "vendor/llama.cpp/ggml/src/ggml-vulkan/ggml-vulkan.cpp"
NVIDIA = {"cpu": {"model": "Test CPU"}, "gpu": {"detected": True, "vram_gb": 8.0, "devices": [
    {"name": "RTX 3090", "vendor": "NVIDIA", "kind": "discrete", "vram_gb": 8.0}]}}


def core_header(version: int, layer_settings: bool) -> str:
    text = f"#define VK_HEADER_VERSION_COMPLETE VK_MAKE_API_VERSION(0, 1, 3, VK_HEADER_VERSION)\n" \
           f"#define VK_HEADER_VERSION {version}\n"
    if layer_settings:
        text += "// VK_EXT_layer_settings is a preprocessor guard. Do not pass it to API calls.\n" \
                "#define VK_EXT_layer_settings 1\n"
    return text


def write(root: Path, files: dict[str, str]) -> Path:
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def headers(version: int, layer_settings: bool, prefix: str = "usr/include") -> dict[str, str]:
    return {f"{prefix}/vulkan/vulkan_core.h": core_header(version, layer_settings),
            f"{prefix}/vulkan/vulkan.hpp": "#include <vulkan/vulkan_core.h>\n"}


SPIRV = {"usr/share/cmake/SPIRV-Headers/SPIRV-HeadersConfig.cmake": ""}
LOADER = {"usr/lib/x86_64-linux-gnu/libvulkan.so": ""}
COMPLETE = {**headers(275, True), **SPIRV, **LOADER}


def with_glslc(name: str) -> str | None:
    return "/usr/bin/glslc" if name == "glslc" else None


def no_programs(name: str) -> None:
    return None


@pytest.mark.parametrize(
    ("files", "env", "which", "missing"),
    [
        pytest.param(COMPLETE, {}, with_glslc, [], id="all-there"),
        pytest.param({}, {}, no_programs,
                     [("glslc", "glslc"), ("libvulkan-dev", "vulkan-headers"),
                      ("spirv-headers", "spirv-headers-devel"), ("libvulkan-dev", "vulkan-loader-devel")],
                     id="nothing"),
        pytest.param({**COMPLETE, "usr/share/cmake/SPIRV-Headers/SPIRV-HeadersConfig.cmake": None}, {}, with_glslc,
                     [("spirv-headers", "spirv-headers-devel")], id="no-spirv"),
        # CMake asks for the package: the bare header is not enough.
        pytest.param({**headers(275, True), **LOADER, "usr/include/spirv/unified1/spirv.hpp": ""}, {}, with_glslc,
                     [("spirv-headers", "spirv-headers-devel")], id="spirv-header-without-cmake-package"),
        pytest.param({**headers(275, True), **SPIRV}, {}, with_glslc,
                     [("libvulkan-dev", "vulkan-loader-devel")], id="no-loader"),
        pytest.param({**SPIRV, **LOADER, "usr/include/vulkan/vulkan_core.h": core_header(275, True)}, {}, with_glslc,
                     [("libvulkan-dev", "vulkan-headers")], id="c-headers-without-vulkan-hpp"),
        pytest.param(COMPLETE, {}, no_programs, [("glslc", "glslc")], id="no-glslc"),
        pytest.param({**headers(275, True, "sdk/include"), "sdk/bin/glslc": "",
                      "sdk/lib/cmake/SPIRV-Headers/SPIRV-HeadersConfig.cmake": "", "sdk/lib/libvulkan.so": ""},
                     {"VULKAN_SDK": "{root}/sdk"}, no_programs, [], id="lunarg-sdk"),
        pytest.param({**headers(275, True), **LOADER, "opt/spirv/lib64/cmake/SPIRV-Headers/SPIRV-HeadersConfig.cmake": ""},
                     {"CMAKE_PREFIX_PATH": "{root}/opt/spirv"}, with_glslc, [], id="spirv-on-cmake-prefix-path"),
        pytest.param({**headers(275, True), **SPIRV, "usr/lib64/libvulkan.so": ""}, {}, with_glslc, [],
                     id="fedora-lib64-loader"),
    ],
)
def test_each_missing_piece_is_one_line_naming_both_packages(
    tmp_path: Path, files: dict[str, str | None], env: dict[str, str], which, missing: list[tuple[str, str]]
) -> None:
    write(tmp_path, {k: v for k, v in files.items() if v is not None})
    env = {k: v.format(root=tmp_path) for k, v in env.items()}
    lines = vulkan_sdk.detect_sdk(env, tmp_path, which).missing()
    assert len(lines) == len(missing)
    for line, (debian, fedora) in zip(lines, missing):
        assert f"install {debian} (Debian and Ubuntu) or {fedora} (Fedora)" in line


@pytest.mark.parametrize(
    ("version", "declared", "release", "patches", "problem"),
    [
        pytest.param(275, True, "0.3.38", (), None, id="new-headers"),
        pytest.param(239, False, "0.3.38", (GUARD,), None, id="debian-12-guarded"),
        pytest.param(239, False, None, (), "fits only the releases", id="debian-12-other-source"),
        pytest.param(204, False, "0.3.38", (), "older than 1.3.239", id="ubuntu-22.04-too-old"),
        # A version below the one that declares the extension counts as old whatever it says.
        pytest.param(250, True, "0.3.38", (GUARD,), None, id="symbol-but-old-version"),
    ],
)
def test_the_headers_age_decides_the_guard(
    tmp_path: Path, version: int, declared: bool, release: str | None, patches: tuple[str, ...], problem: str | None
) -> None:
    write(tmp_path, {**COMPLETE, **headers(version, declared)})
    sdk = vulkan_sdk.detect_sdk({}, tmp_path, with_glslc)
    assert (sdk.header_version, sdk.headers) == (version, str(tmp_path / "usr" / "include"))
    plan = vulkan_sdk.plan_headers(sdk, release)
    assert plan.patches == patches
    if problem is None:
        assert plan.problem is None
    else:
        assert problem in plan.problem and "LunarG's Vulkan SDK" in plan.problem
    assert (plan.notice is not None) == bool(patches)


def sdk(version: int = 275, **missing: None) -> VulkanSDK:
    found = VulkanSDK(glslc="/usr/bin/glslc", headers="/usr/include", header_version=version,
                      layer_settings=version >= vulkan_sdk.LAYER_SETTINGS_VERSION,
                      spirv_headers="/usr/share/cmake/SPIRV-Headers/SPIRV-HeadersConfig.cmake",
                      loader="/usr/lib/x86_64-linux-gnu/libvulkan.so")
    return replace(found, **missing)


@pytest.mark.parametrize(
    ("hw", "vulkan", "env", "backend", "patches", "blocked"),
    [
        pytest.param(NVIDIA, sdk(), {}, "vulkan", (), [], id="detected-new-headers"),
        pytest.param(NVIDIA, sdk(239), {}, "vulkan", (GUARD,), [], id="detected-old-headers-guarded"),
        pytest.param(NVIDIA, sdk(loader=None), {}, "cpu", (), [], id="detected-without-loader-falls-back"),
        pytest.param({"gpu": {}}, sdk(spirv_headers=None), {"CMAKE_ARGS": "-DGGML_VULKAN=on"}, "vulkan", (),
                     ["spirv-headers-devel"], id="user-without-spirv-stops"),
        pytest.param({"gpu": {}}, sdk(239), {"CMAKE_ARGS": "-DGGML_VULKAN=ON"}, "vulkan", (GUARD,), [],
                     id="user-old-headers-guarded"),
        pytest.param({"gpu": {}}, sdk(239), {"CMAKE_ARGS": "-DGGML_VULKAN=on", planning.SOURCE_ENV: "/src/llama"},
                     "vulkan", (), ["fits only the releases"], id="user-old-headers-other-source-stops"),
        pytest.param({"gpu": {}}, sdk(204, glslc=None), {"CMAKE_ARGS": "-DGGML_VULKAN=on"}, "vulkan", (),
                     ["install glslc", "older than 1.3.239"], id="user-every-problem-at-once"),
        pytest.param({"gpu": {}}, sdk(glslc=None), {"CMAKE_ARGS": "-DGGML_NATIVE=OFF"}, "cpu", (), [],
                     id="user-cpu-build-needs-no-vulkan"),
    ],
)
def test_the_plan_checks_the_vulkan_pieces_for_detection_and_for_cmake_args(
    hw: dict, vulkan: VulkanSDK, env: dict[str, str], backend: str, patches: tuple[str, ...], blocked: list[str]
) -> None:
    plan = planning.plan_build(hw, Toolkits(vulkan=vulkan), env, system="Linux", machine="x86_64")
    assert (plan.backend, plan.patches) == (backend, patches)
    assert len(plan.blockers) == len(blocked)
    for line, text in zip(plan.blockers, blocked):
        assert text in line
    if backend == "cpu" and not plan.from_user:
        assert any("vulkan-loader-devel" in line for line in plan.missing)


def test_the_guard_takes_part_in_the_configuration_key() -> None:
    plain = planning.plan_build(NVIDIA, Toolkits(vulkan=sdk()), {})
    guarded = planning.plan_build(NVIDIA, Toolkits(vulkan=sdk(239)), {})
    assert plain.cmake_args == guarded.cmake_args
    source = planning.engine_source({})
    assert planning.config_key(plain, source, NVIDIA) != planning.config_key(guarded, source, NVIDIA)


def original_for(patch: str, filler: int = 40) -> list[str]:
    """A file whose lines are what each hunk of ``patch`` expects, at the places it names."""
    (file,) = patching.parse_patch(patch)
    end = max(h.start + len(h.old) for h in file.hunks) + filler
    lines = [f"// line {n}" for n in range(1, end)]
    for hunk in file.hunks:
        lines[hunk.start - 1:hunk.start - 1 + len(hunk.old)] = hunk.old
    return lines


def test_the_guard_applies_exactly_and_refuses_another_source(tmp_path: Path) -> None:
    text = patching.patch_text(GUARD)
    original = "\n".join(original_for(text)) + "\n"
    tree = write(tmp_path / "tree", {VULKAN_FILE: original})
    assert patching.apply_patch(tree, text) == [VULKAN_FILE]
    patched = (tree / VULKAN_FILE).read_text()
    assert "#if defined(VK_EXT_layer_settings)" in patched and patched.count("\n") == original.count("\n") + 4
    guarded = patched.split("#if defined(VK_EXT_layer_settings)\n")[1].split("#endif\n")[0]
    assert "LayerSettingEXT" in guarded.split("#else")[0] and "LayerSetting" not in guarded.split("#else")[1]

    # Applied a second time, or to a file one line off, it fits nowhere and changes nothing.
    with pytest.raises(patching.PatchError, match="does not fit"):
        patching.apply_patch(tree, text)
    assert (tree / VULKAN_FILE).read_text() == patched
    shifted = write(tmp_path / "shifted", {VULKAN_FILE: "// one more line\n" + original})
    with pytest.raises(patching.PatchError, match="does not fit"):
        patching.apply_patch(shifted, text)
    assert (shifted / VULKAN_FILE).read_text() == "// one more line\n" + original


@pytest.mark.parametrize("name", ["b/../outside.c", "/etc/passwd"], ids=["dot-dot", "absolute"])
def test_a_patch_may_not_name_a_file_outside_its_tree(tmp_path: Path, name: str) -> None:
    text = f"--- a/x\n+++ {name}\n@@ -1 +1 @@\n-old\n+new\n"
    with pytest.raises(patching.PatchError, match="outside its tree"):
        patching.apply_patch(tmp_path, text)


@pytest.fixture
def release_index(tmp_path: Path) -> Path:
    """A simple package index (a folder, as pip reads one) that lists the pinned release:
    the stand-in's source archive, holding the unguarded lines of ggml-vulkan.cpp, with
    its sha256."""
    project = make_standin_source(tmp_path / "sdist" / f"llama_cpp_python-{planning.ENGINE_VERSION}")
    original = original_for(patching.patch_text(GUARD))
    write(project, {VULKAN_FILE: "\n".join(original) + "\n", "PKG-INFO": "Metadata-Version: 2.1\n"})
    files = tmp_path / "files"
    files.mkdir()
    archive_path = files / f"llama_cpp_python-{planning.ENGINE_VERSION}.tar.gz"
    with tarfile.open(archive_path, "w:gz") as archive:
        archive.add(project, arcname=project.name)
    digest = hashlib.sha256(archive_path.read_bytes()).hexdigest()
    page = tmp_path / "index" / "llama-cpp-python"
    page.mkdir(parents=True)
    (page / "index.html").write_text(f'<a href="{archive_path.as_uri()}#sha256={digest}">{archive_path.name}</a>')
    return tmp_path / "index"


def test_old_headers_build_the_release_from_its_guarded_source(
    tmp_path: Path, release_index: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VORN_", "CMAKE_", "PIP_"))}
    env.update({"XDG_CACHE_HOME": str(tmp_path / "cache"), "PIP_CONFIG_FILE": os.devnull,
                "PIP_INDEX_URL": release_index.as_uri(),
                "CMAKE_ARGS": "-DGGML_VULKAN=on", "STANDIN_VULKAN_COPY": str(tmp_path / "built.cpp")})
    facts = engine.install(tmp_path / "home", hw={"gpu": {}}, toolkits=Toolkits(vulkan=sdk(239)), env=env)
    assert (facts["backend"], facts["gpu_offload"]) == ("vulkan", True)
    assert "#if defined(VK_EXT_layer_settings)" in (tmp_path / "built.cpp").read_text()
    out = capsys.readouterr().out
    assert "lack VK_EXT_layer_settings" in out and f"applied {GUARD}" in out
    state = json.loads((tmp_path / "home" / "venv" / engine.STATE_NAME).read_text())
    assert state["cmake_args"] == [*BASE_CMAKE_ARGS, "-DGGML_VULKAN=on"]
    entry = tmp_path / "cache" / "vorn" / "wheels" / facts["config_key"]
    # Neither the fetched archive nor the unpacked tree is kept with the build.
    assert sorted(p.name for p in entry.iterdir()) == ["digests.json", "engine",
                                                       f"llama_cpp_python-{planning.ENGINE_VERSION}-py3-none-any.whl"]


def test_a_vulkan_build_asked_for_without_its_pieces_stops_before_building(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    env = {"XDG_CACHE_HOME": str(tmp_path / "cache"), "CMAKE_ARGS": "-DGGML_VULKAN=on", "PATH": os.environ["PATH"]}
    with pytest.raises(EngineError, match="install what is named above"):
        engine.install(tmp_path / "home", hw={"gpu": {}}, toolkits=Toolkits(vulkan=sdk(glslc=None, loader=None)),
                       env=env)
    err = capsys.readouterr().err
    assert "install glslc (Debian and Ubuntu)" in err and "vulkan-loader-devel (Fedora)" in err
    assert not (tmp_path / "home" / "venv").exists() and not (tmp_path / "home" / "logs").exists()
