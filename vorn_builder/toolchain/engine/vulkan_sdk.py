"""What a Vulkan build of the engine needs from the machine, looked for before anything
compiles.

- The pieces: the shader compiler ``glslc``, the Vulkan headers (``vulkan/vulkan.hpp``
  beside ``vulkan_core.h``), the SPIR-V headers' CMake package (the engine's CMake
  requires the package itself, not just ``spirv.hpp``) and the Vulkan loader's
  development library ``libvulkan.so``. Each missing one is named in one line with the
  Debian/Ubuntu and the Fedora package that brings it.
- The headers' age: the engine's source uses ``VK_EXT_layer_settings``, declared from
  Vulkan-Headers 1.3.272 on. Against older headers (Debian 12 ships 1.3.239) the
  pinned release is built from an unpacked copy with the package's guard applied
  (``patches/``); headers older than any the guarded source is known to build
  with, or another source than the pinned release, stop the build with what to install.
"""

from __future__ import annotations

import re
import shutil
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path

from ... import durable

Which = Callable[[str], "str | None"]

LAYER_SETTINGS_VERSION = 272
# The oldest headers the guarded source was built against (Debian 12's). Older ones,
# such as Ubuntu 22.04's 1.3.204, lack driver ids the source names.
GUARDED_MIN_VERSION = 239
# The package's guards, by engine release: applied only to that release.
COMPAT_PATCHES = {"0.3.38": ("llama-cpp-python-0.3.38-vulkan-layer-settings.patch",)}
HEADER_READ_LIMIT = 64 << 20
HEADER_VERSION = re.compile(rb"^#define\s+VK_HEADER_VERSION\s+(\d+)\s*$", re.M)
LAYER_SETTINGS = re.compile(rb"^#define\s+VK_EXT_layer_settings\s+1\b", re.M)
NEWER_HEADERS = (
    f"Vulkan headers 1.3.{LAYER_SETTINGS_VERSION} or newer (a newer distribution release, or"
    " LunarG's Vulkan SDK with VULKAN_SDK set to its folder)"
)

# The Debian/Ubuntu and the Fedora package of each piece.
PACKAGES = {
    "glslc": ("glslc", "glslc"),
    "headers": ("libvulkan-dev", "vulkan-headers"),
    "spirv": ("spirv-headers", "spirv-headers-devel"),
    "loader": ("libvulkan-dev", "vulkan-loader-devel"),
}
WHAT = {
    "glslc": "no glslc, the shader compiler, on PATH or in $VULKAN_SDK/bin",
    "headers": "no Vulkan headers (vulkan/vulkan.hpp and vulkan/vulkan_core.h)",
    "spirv": "no SPIR-V headers as a CMake package (SPIRV-HeadersConfig.cmake)",
    "loader": "no Vulkan loader to link with (libvulkan.so)",
}
SPIRV_CONFIGS = ("SPIRV-HeadersConfig.cmake", "spirv-headers-config.cmake")
SPIRV_FOLDERS = ("share/cmake/SPIRV-Headers", "lib/cmake/SPIRV-Headers", "lib64/cmake/SPIRV-Headers",
                 "lib/*/cmake/SPIRV-Headers", "share/SPIRV-Headers/cmake")
LOADER_NAMES = ("libvulkan.so", "libvulkan.dylib")
LOADER_FOLDERS = ("lib", "lib64", "lib/*-linux-*")


@dataclass(frozen=True)
class VulkanSDK:
    """The pieces of a Vulkan build found on this machine."""

    glslc: str | None = None
    # The folder holding vulkan/vulkan.hpp and vulkan/vulkan_core.h.
    headers: str | None = None
    header_version: int | None = None
    layer_settings: bool = False
    spirv_headers: str | None = None
    loader: str | None = None

    def missing(self) -> list[str]:
        """One line for each missing piece, naming the packages that bring it."""
        found = {"glslc": self.glslc, "headers": self.headers, "spirv": self.spirv_headers, "loader": self.loader}
        return [_missing_line(piece) for piece, path in found.items() if not path]


@dataclass(frozen=True)
class HeaderPlan:
    """What the headers' age means for the build: patches to apply, or why it cannot go on."""

    patches: tuple[str, ...] = ()
    problem: str | None = None
    # Said before the build when the headers are old and the guard is applied.
    notice: str | None = None


def _missing_line(piece: str) -> str:
    debian, fedora = PACKAGES[piece]
    return f"{WHAT[piece]}: install {debian} (Debian and Ubuntu) or {fedora} (Fedora)"


def detect_sdk(
    env: Mapping[str, str], root: Path = Path("/"), which: Which = shutil.which, cmake_args: Sequence[str] = ()
) -> VulkanSDK:
    """Look for the pieces under ``$VULKAN_SDK``, the prefixes named in ``CMAKE_PREFIX_PATH``
    (the environment's, or the ``-D`` one in ``cmake_args``), then ``root``'s ``/usr`` and ``/usr/local``."""
    prefixes = _prefixes(env, root, cmake_args)
    sdk_bin = Path(env["VULKAN_SDK"]) / "bin" / "glslc" if env.get("VULKAN_SDK") else None
    glslc = which("glslc") or (str(sdk_bin) if sdk_bin is not None and sdk_bin.exists() else None)
    headers = next((p / "include" for p in prefixes
                    if (p / "include/vulkan/vulkan.hpp").is_file() and (p / "include/vulkan/vulkan_core.h").is_file()),
                   None)
    version, layer_settings = read_header_facts(headers / "vulkan" / "vulkan_core.h") if headers else (None, False)
    return VulkanSDK(
        glslc=glslc,
        headers=str(headers) if headers else None,
        header_version=version,
        layer_settings=layer_settings,
        spirv_headers=_first_file(prefixes, SPIRV_FOLDERS, SPIRV_CONFIGS),
        loader=_first_file(prefixes, LOADER_FOLDERS, LOADER_NAMES),
    )


def _prefixes(env: Mapping[str, str], root: Path, cmake_args: Sequence[str]) -> list[Path]:
    named: list[str] = []
    if env.get("VULKAN_SDK"):
        named.append(env["VULKAN_SDK"])
    for arg in cmake_args:
        match = re.fullmatch(r"-DCMAKE_PREFIX_PATH(?::\w+)?=(.+)", arg)
        if match:
            named.extend(match[1].split(";"))
    named.extend(p for p in env.get("CMAKE_PREFIX_PATH", "").split(":") if p)
    return [Path(p) for p in named] + [root / "usr", root / "usr" / "local"]


def _first_file(prefixes: Sequence[Path], folders: Sequence[str], names: Sequence[str]) -> str | None:
    for prefix in prefixes:
        for folder in folders:
            for candidate in sorted(prefix.glob(folder)):
                for name in names:
                    if (candidate / name).is_file():
                        return str(candidate / name)
    return None


def read_header_facts(core_header: Path) -> tuple[int | None, bool]:
    """``VK_HEADER_VERSION`` of ``vulkan_core.h``, and whether it declares ``VK_EXT_layer_settings``."""
    try:
        text = durable.read_regular(core_header, limit=HEADER_READ_LIMIT)
    except OSError:
        return None, False
    version = HEADER_VERSION.search(text)
    number = int(version[1]) if version else None
    declared = LAYER_SETTINGS.search(text) is not None
    return number, declared and (number is None or number >= LAYER_SETTINGS_VERSION)


def plan_headers(sdk: VulkanSDK, release: str | None) -> HeaderPlan:
    """What the headers found mean for building ``release`` (None: a source other than the pinned release)."""
    if sdk.headers is None or sdk.layer_settings:
        return HeaderPlan()
    shown = f"1.3.{sdk.header_version}" if sdk.header_version is not None else "of unknown version"
    lacking = (f"the Vulkan headers in {sdk.headers} ({shown}) lack VK_EXT_layer_settings,"
               f" which the engine's Vulkan code uses (declared from 1.3.{LAYER_SETTINGS_VERSION} on)")
    patches = COMPAT_PATCHES.get(release or "", ())
    if not patches:
        return HeaderPlan(problem=f"{lacking}; the package's guard fits only the releases it was made for"
                                  f" ({', '.join(sorted(COMPAT_PATCHES))}): install {NEWER_HEADERS}")
    if sdk.header_version is None or sdk.header_version < GUARDED_MIN_VERSION:
        return HeaderPlan(problem=f"{lacking}, and are older than 1.3.{GUARDED_MIN_VERSION}, the oldest the"
                                  f" engine builds against even with the package's guard: install {NEWER_HEADERS}")
    return HeaderPlan(patches=patches, notice=f"{lacking}: building from the engine's source with the"
                                              f" package's guard ({', '.join(patches)})")
