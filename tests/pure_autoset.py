"""Plain-Python reference model of ``vorn_builder.autoset``.

It follows the extension's rules operation for operation (the order of item
lookups, comparisons, truth tests, global lookups and collaborator calls), so
that the hostile-input property tests can compare the two, and the benchmark
can measure the extension against what the same rules cost as ordinary Python.
Its binding errors are the interpreter's own, not the extension's texts.

Load it under a new name per test (``importlib.util.spec_from_file_location``)
to get a module object whose globals can be rebound freely. Inside a package it
imports its siblings relatively, as the extension does; on its own it takes
them from the installed ``vorn_builder``.
"""

import errno as _errno
import itertools as _itertools
import os as _os
import stat as _stat
import time as _time

import json

if __package__:
    from . import hardware, bootstrap, installer, reporter
else:
    from vorn_builder import hardware, bootstrap, installer, reporter

_temporary_counter = _itertools.count(1)


def _resolve_target(path):
    """The file a write to `path` replaces: symbolic links followed to the end."""
    for _ in range(40):
        try:
            info = _os.lstat(path)
        except OSError:
            return path
        if not _stat.S_ISLNK(info.st_mode):
            return path
        link = _os.readlink(path)
        slash = path.rfind(b"/")
        path = link if link.startswith(b"/") else path[: slash + 1] + link
    raise OSError(_errno.ELOOP, _os.strerror(_errno.ELOOP), path)


def _directory_of(path):
    slash = path.rfind(b"/")
    if slash < 0:
        return b"."
    return path[: slash or 1]


def _create_temporary(directory):
    """A new empty file beside the target: (path, descriptor)."""
    flags = _os.O_WRONLY | _os.O_CREAT | _os.O_EXCL | _os.O_CLOEXEC
    for _ in range(100):
        salt = (_os.getpid() * 2654435761) ^ int(_time.time()) ^ next(_temporary_counter)
        path = b"%s/.config.json.%x.tmp" % (directory, salt & 0xFFFFFFFF)
        try:
            return path, _os.open(path, flags, 0o666)
        except FileExistsError:
            continue
    raise FileExistsError(_errno.EEXIST, _os.strerror(_errno.EEXIST), directory)


def _copy_file(source, destination):
    with open(source, "rb") as inp:
        fd = _os.open(destination, _os.O_WRONLY | _os.O_CREAT | _os.O_EXCL | _os.O_CLOEXEC, 0o600)
        try:
            while chunk := inp.read(16384):
                _os.write(fd, chunk)
            _os.fsync(fd)
        except OSError:
            _os.close(fd)
            _os.unlink(destination)
            raise
        _os.close(fd)


def _keep_backup(config_dir, target):
    """Keeps the bytes of an unreadable file as config.json.bak[.N]; best effort."""
    for number in range(1000):
        backup = b"%s/config.json.bak" % config_dir
        if number:
            backup += b".%d" % number
        try:
            _os.link(target, backup)
            return
        except FileExistsError:
            continue
        except OSError:
            pass
        try:
            _copy_file(target, backup)
            return
        except FileExistsError:
            continue
        except OSError:
            return


def write_default_config(vorn_dir, mode="engine"):
    config_dir = vorn_dir / "config"
    config_dir.mkdir(parents=True, exist_ok=True)
    config_file = config_dir / "config.json"

    config = {}
    loaded = False
    if config_file.exists():
        try:
            with open(config_file, "r") as f:
                config = json.load(f)
                loaded = True
        except Exception:
            pass

    config["default_mode"] = mode

    # Durable replacement: a temporary file beside the target, flushed to disk,
    # given the old permission bits, then renamed over it.
    target = _resolve_target(_os.fsencode(config_file))
    target_dir = _directory_of(target)
    config_dir_path = _os.fsencode(config_dir)
    try:
        old = _os.stat(target)
    except OSError:
        old = None
    regular = old is not None and _stat.S_ISREG(old.st_mode)
    temporary, fd = _create_temporary(target_dir)
    try:
        with open(_os.fsdecode(temporary), "w") as f:
            json.dump(config, f, indent=4)
        if regular:
            _os.fchmod(fd, old.st_mode & 0o7777)
        _os.fsync(fd)
        if regular and old.st_size > 0 and not loaded:
            _keep_backup(config_dir_path, target)
        _os.rename(temporary, target)
    except BaseException:
        _os.close(fd)
        _os.unlink(temporary)
        raise
    _os.close(fd)
    try:
        dir_fd = _os.open(target_dir, _os.O_RDONLY | _os.O_DIRECTORY | _os.O_CLOEXEC)
    except OSError:
        return None
    try:
        _os.fsync(dir_fd)
    except OSError:
        pass
    _os.close(dir_fd)
    return None


def determine_default_runtime(hw):
    if hw["gpu"]["detected"] and hw["gpu"]["vram_gb"] >= 4:
        return "llama.cpp"
    return "ollama"


def recommend_model(hw):
    ram = hw["ram"]["total_gb"]
    if hw["gpu"]["detected"]:
        vram = hw["gpu"]["vram_gb"]
    else:
        vram = 0
    # "No graphics memory" is `vram == 0`: for an exact int that is its zero
    # test, for an exact float the same as `== 0.0` (minus zero equal, NaN not),
    # and any other value gets the generic equality with the int 0.
    if vram >= 16 or (ram >= 32 and vram == 0):
        return "Qwen2.5-Coder-7B or Llama3.2-8B"
    if vram >= 8 or (ram >= 16 and vram == 0):
        return "Qwen2.5-Coder-3B or Gemma3-4B"
    return "Qwen2.5-1.5B or Llama-3.2-1B"


def run_autoset(components):
    reporter.print_header()

    reporter.print_step("Detecting Hardware...")
    hw = hardware.detect_all()
    reporter.print_hardware_report(hw)

    recommended = recommend_model(hw)
    reporter.print_step(f"Based on hardware, recommended model: {recommended}")

    reporter.print_step("Evaluating Compatibility...")
    reporter.print_compatibility_report(hw)

    reporter.print_step("Validating Python Environment...")
    if not installer.check_python_version():
        reporter.print_error("Python >= 3.9 required.")
        return False

    reporter.print_step("Ensuring core Python build tools...")
    installer.ensure_base_tools()

    reporter.print_step("Bootstrapping ~/.vorn directory structure...")
    vorn_dir = bootstrap.run_bootstrap()

    reporter.print_step("Installing requested components...")
    comps_to_install = ["engine", "gui", "cli", "backend", "air"]
    for comp in comps_to_install:
        if components.get("all") or components.get(comp):
            installer.install_component(comp)

    reporter.print_step("Determining optimal runtime...")
    runtime = determine_default_runtime(hw)

    reporter.print_step("Writing configuration...")
    mode = "engine"
    write_default_config(vorn_dir, mode)

    reporter.print_autoset_summary(mode, runtime)
    return True
