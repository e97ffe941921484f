"""A small stand-in for the engine's source distribution, built by pip like the real one.

``make_standin_source(folder)`` writes a project named llama_cpp_python whose build
backend sits in the tree and needs nothing from an index, so ``pip wheel`` builds it
offline through the same command line as the real engine. Like the real build it
reads ``CMAKE_ARGS`` and prints configure and ``[n/m]`` compile lines; the module it
packages, ``llama_cpp``, has ``__version__`` and ``llama_supports_gpu_offload()``
(true when a GPU backend was switched on in ``CMAKE_ARGS``), and keeps the arguments
it was built with as ``CMAKE_ARGS``.

Switches in ``CMAKE_ARGS`` for tests: ``-DSTANDIN_FAIL=ON`` makes the build fail after
some output, ``-DSTANDIN_NO_OFFLOAD=ON`` builds a GPU build without offload.
``STANDIN_BUILDS=<file>`` in the environment appends one line per build to that file;
``STANDIN_VULKAN_COPY=<file>`` copies the tree's ``ggml-vulkan.cpp``, when it has one,
to that file, so a test sees the source the build was given.

Given a ``build-dir`` config setting, as the real build is, it leaves there what the
real build's CMake tree holds: ``bin/llama-server`` and ``bin/ggml-rpc-server`` (small
shell programs that answer ``--version``) and a shared library beside them.
"""

from __future__ import annotations

import textwrap
from pathlib import Path

STANDIN_VERSION = "0.3.38"

BACKEND = textwrap.dedent(
    '''
    import base64, hashlib, io, os, re, sys, zipfile

    NAME = "llama_cpp_python"
    VERSION = {version!r}
    GPU = re.compile(r"-DGGML_(CUDA|HIP|VULKAN|METAL)=on", re.IGNORECASE)
    VULKAN_FILE = "vendor/llama.cpp/ggml/src/ggml-vulkan/ggml-vulkan.cpp"


    def get_requires_for_build_wheel(config_settings=None):
        return []


    def make_programs(bin_dir, args):
        os.makedirs(bin_dir, exist_ok=True)
        gpu = bool(GPU.search(args)) and "-DSTANDIN_NO_OFFLOAD=ON" not in args
        device = "StandinGPU0: a stand-in device (1024 MiB, 1024 MiB free)" if gpu else "(none)"
        programs = {{
            "llama-server": 'case "$1" in --version) echo "version: 1 (standin)";;'
            f' --list-devices) echo "Available devices:"; echo "  {{device}}";; esac\\n',
            "ggml-rpc-server": 'echo "standin rpc server"\\n',
        }}
        for name, body in programs.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as out:
                out.write("#!/bin/sh\\n" + body)
            os.chmod(path, 0o755)
        with open(os.path.join(bin_dir, "libllama.so.1.0.0"), "w") as out:
            out.write("standin library for " + args)
        for link in ("libllama.so.1", "libllama.so"):
            if not os.path.lexists(os.path.join(bin_dir, link)):
                os.symlink("libllama.so.1.0.0", os.path.join(bin_dir, link))


    def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
        dist = f"{{NAME}}-{{VERSION}}.dist-info"
        os.makedirs(os.path.join(metadata_directory, dist))
        with open(os.path.join(metadata_directory, dist, "METADATA"), "w") as out:
            out.write(f"Metadata-Version: 2.1\\nName: {{NAME}}\\nVersion: {{VERSION}}\\n")
        return dist


    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        args = os.environ.get("CMAKE_ARGS", "")
        builds = os.environ.get("STANDIN_BUILDS")
        if builds:
            with open(builds, "a") as out:
                out.write(args + "\\n")
        vulkan_copy = os.environ.get("STANDIN_VULKAN_COPY")
        if vulkan_copy and os.path.exists(VULKAN_FILE):
            with open(VULKAN_FILE) as source, open(vulkan_copy, "w") as out:
                out.write(source.read())
        print("-- The C compiler identification is GNU", flush=True)
        print("-- Configuring done", flush=True)
        for n in range(1, 4):
            print(f"[{{n}}/3] compiling unit {{n}}", flush=True)
        if "-DSTANDIN_FAIL=ON" in args:
            print("unit.c:1: error: the compiler gave up here", flush=True)
            raise SystemExit("ninja: build stopped: subcommand failed.")
        offload = bool(GPU.search(args)) and "-DSTANDIN_NO_OFFLOAD=ON" not in args
        build_dir = (config_settings or {{}}).get("build-dir")
        if build_dir:
            make_programs(os.path.join(build_dir, "bin"), args)
        module = (
            f"__version__ = {{VERSION!r}}\\n"
            f"CMAKE_ARGS = {{args!r}}\\n"
            f"def llama_supports_gpu_offload():\\n    return {{offload!r}}\\n"
        )
        dist = f"{{NAME}}-{{VERSION}}.dist-info"
        files = {{
            "llama_cpp/__init__.py": module,
            # What the backend's check imports; the server packages are stand-ins too.
            "llama_cpp/server/__init__.py": "",
            "llama_cpp/server/app.py": "",
            f"{{dist}}/METADATA": f"Metadata-Version: 2.1\\nName: {{NAME}}\\nVersion: {{VERSION}}\\n",
            f"{{dist}}/WHEEL": "Wheel-Version: 1.0\\nGenerator: standin\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n",
        }}
        record = []
        for name, text in files.items():
            digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
            record.append(f"{{name}},sha256={{digest}},{{len(text.encode())}}")
        record.append(f"{{dist}}/RECORD,,")
        files[f"{{dist}}/RECORD"] = "\\n".join(record) + "\\n"
        wheel_name = f"{{NAME}}-{{VERSION}}-py3-none-any.whl"
        with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w") as wheel:
            for name, text in files.items():
                wheel.writestr(name, text)
        print("*** Making wheel...", flush=True)
        return wheel_name
    '''
)


def make_standin_source(folder: Path, version: str = STANDIN_VERSION) -> Path:
    """Write the stand-in project into ``folder`` and return it."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "pyproject.toml").write_text(
        '[build-system]\nrequires = []\nbuild-backend = "standin_backend"\nbackend-path = ["."]\n\n'
        f'[project]\nname = "llama_cpp_python"\nversion = "{version}"\n'
    )
    (folder / "standin_backend.py").write_text(BACKEND.format(version=version))
    return folder
