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
import fcntl as _fcntl
import itertools as _itertools
import json
import os as _os
import stat as _stat

if __package__:
    from . import bootstrap, hardware, installer, reporter
else:
    from vorn_builder import bootstrap, hardware, installer, reporter

_MAX_CONFIG_BYTES = 16 << 20
_MAX_LINKS = 40
_SPECIAL_KINDS = {
    _stat.S_IFIFO: "Not a regular file (a FIFO)",
    _stat.S_IFSOCK: "Not a regular file (a socket)",
    _stat.S_IFCHR: "Not a regular file (a device)",
    _stat.S_IFBLK: "Not a regular file (a device)",
}


def _os_error(err, message, filename, filename2=None):
    return OSError(err, message or _os.strerror(err), filename, None, filename2)


def _find_target(config_file):
    """(config name, final target, its directory, its name, reached by a link):
    links of the running user only, to that user's own regular file or
    directory; FIFOs, sockets and devices refused."""
    path = _os.fsencode(config_file)
    config_name = _os.fsdecode(path)
    user = _os.geteuid()
    via_link = False
    kind = None
    for depth in _itertools.count():
        try:
            info = _os.lstat(path)
        except FileNotFoundError:
            break
        except OSError as exc:
            raise _os_error(exc.errno, None, config_name) from None
        if not _stat.S_ISLNK(info.st_mode):
            kind = _stat.S_IFMT(info.st_mode)
            break
        if info.st_uid != user:
            raise _os_error(_errno.EACCES, "Refusing to follow a link that another user owns",
                            config_name)
        if depth == _MAX_LINKS:
            raise _os_error(_errno.ELOOP, None, config_name)
        via_link = True
        link = _os.readlink(path)
        path = link if link.startswith(b"/") else path[: path.rfind(b"/") + 1] + link
    slash = path.rfind(b"/")
    directory = b"." if slash < 0 else path[: slash or 1]
    name2 = _os.fsdecode(path) if via_link else None
    if kind in _SPECIAL_KINDS:
        raise _os_error(_errno.EINVAL, _SPECIAL_KINDS[kind], config_name, name2)
    if via_link:
        try:
            owner = _os.stat(path if kind is not None else directory).st_uid
        except OSError as exc:
            raise _os_error(exc.errno, None, config_name, name2) from None
        if owner != user:
            raise _os_error(_errno.EACCES,
                            "Refusing to follow a link to another user's file" if kind is not None
                            else "Refusing to follow a link into another user's directory",
                            config_name, name2)
    return config_name, path, directory, path[slash + 1:], name2


class _Refused(Exception):
    pass


def _open_for_reading(path, config_name, name2):
    try:
        fd = _os.open(path, _os.O_RDONLY | _os.O_NONBLOCK | _os.O_NOCTTY | _os.O_NOFOLLOW
                      | _os.O_CLOEXEC)
    except OSError as exc:
        raise _os_error(exc.errno, None, config_name, name2) from None
    info = _os.fstat(fd)
    kind = _stat.S_IFMT(info.st_mode)
    if kind in _SPECIAL_KINDS:
        _os.close(fd)
        raise _Refused(_os_error(_errno.EINVAL, _SPECIAL_KINDS[kind], config_name, name2))
    if kind == _stat.S_IFREG and info.st_size > _MAX_CONFIG_BYTES:
        _os.close(fd)
        raise _os_error(_errno.EFBIG, None, config_name, name2)
    return fd


def _opener(fd):
    return lambda path, flags: _fcntl.fcntl(fd, _fcntl.F_DUPFD_CLOEXEC, 0)


def _remove_stale_temporaries(dir_fd, name):
    prefix, suffix = b"." + name + b".", b".tmp"
    for entry in _os.listdir(dir_fd):
        entry = _os.fsencode(entry)
        if not (entry.startswith(prefix) and entry.endswith(suffix)
                and len(entry) > len(prefix) + len(suffix)):
            continue
        try:
            stale = _os.open(entry, _os.O_RDONLY | _os.O_NONBLOCK | _os.O_NOFOLLOW
                             | _os.O_CLOEXEC, dir_fd=dir_fd)
        except OSError:
            continue
        try:
            _fcntl.flock(stale, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
            _os.unlink(entry, dir_fd=dir_fd)
        except OSError:
            pass
        finally:
            _os.close(stale)


def _create_temporary(dir_fd, name, existing, old):
    """(temporary name, descriptor), or None to write in place."""
    for _ in range(100):
        temp_name = b".%s.%s.tmp" % (name, _os.urandom(6).hex().encode())
        try:
            fd = _os.open(temp_name, _os.O_RDWR | _os.O_CREAT | _os.O_EXCL | _os.O_NOFOLLOW
                          | _os.O_CLOEXEC, 0o600 if existing is not None else 0o666,
                          dir_fd=dir_fd)
        except FileExistsError:
            continue
        except (PermissionError, OSError) as exc:
            if exc.errno in (_errno.EACCES, _errno.EPERM, _errno.EROFS) and existing is not None:
                return None
            raise
        _fcntl.flock(fd, _fcntl.LOCK_EX)
        mine = _os.fstat(fd)
        try:
            named = _os.stat(temp_name, dir_fd=dir_fd, follow_symlinks=False)
        except OSError:
            named = None
        if named is None or (named.st_dev, named.st_ino) != (mine.st_dev, mine.st_ino):
            _os.close(fd)
            continue
        if existing is None:
            return temp_name, fd
        try:
            if (mine.st_uid, mine.st_gid) != (old.st_uid, old.st_gid):
                try:
                    _os.fchown(fd, old.st_uid, old.st_gid)
                except OSError:
                    _os.unlink(temp_name, dir_fd=dir_fd)
                    _os.close(fd)
                    return None
            _os.fchmod(fd, old.st_mode & 0o7777)
        except BaseException:
            _os.unlink(temp_name, dir_fd=dir_fd)
            _os.close(fd)
            raise
        return temp_name, fd
    raise FileExistsError(_errno.EEXIST, _os.strerror(_errno.EEXIST))


def _same_content(a, b, size):
    at = 0
    while at < size:
        part = min(16384, size - at)
        left, right = _os.pread(a, part, at), _os.pread(b, part, at)
        if len(left) != part or left != right:
            return False
        at += part
    return True


def _reopen_for_reading(dir_fd, name, info):
    fd = _os.open(name, _os.O_RDONLY | _os.O_NONBLOCK | _os.O_NOCTTY | _os.O_NOFOLLOW
                  | _os.O_CLOEXEC, dir_fd=dir_fd)
    now = _os.fstat(fd)
    if (now.st_dev, now.st_ino) != (info.st_dev, info.st_ino):
        _os.close(fd)
        raise OSError(_errno.ESTALE, _os.strerror(_errno.ESTALE))
    return fd


def _copy_file(source_fd, backup_dir_fd, backup):
    out = _os.open(backup, _os.O_WRONLY | _os.O_CREAT | _os.O_EXCL | _os.O_NOFOLLOW
                   | _os.O_CLOEXEC, 0o600, dir_fd=backup_dir_fd)
    try:
        at = 0
        while chunk := _os.pread(source_fd, 16384, at):
            at += len(chunk)
            view = memoryview(chunk)
            while view:
                view = view[_os.write(out, view):]
        _os.fsync(out)
    except BaseException:
        _os.close(out)
        _os.unlink(backup, dir_fd=backup_dir_fd)
        raise
    _os.close(out)


def _keep_backup(info, dir_fd, name, backup_dir_fd, copy_only):
    """Keeps the bytes of an unreadable file as config.json.bak[.N], unless the
    newest backup holds them already."""
    newest = None
    for number in range(1000):
        backup = "config.json.bak" + (f".{number}" if number else "")
        try:
            _os.stat(backup, dir_fd=backup_dir_fd, follow_symlinks=False)
            newest = backup
            continue
        except FileNotFoundError:
            pass
        source = None
        try:
            if newest is not None:
                kept = _os.stat(newest, dir_fd=backup_dir_fd, follow_symlinks=False)
                if _stat.S_ISREG(kept.st_mode) and kept.st_size == info.st_size:
                    if (kept.st_dev, kept.st_ino) == (info.st_dev, info.st_ino):
                        return
                    try:
                        source = _reopen_for_reading(dir_fd, name, info)
                        kept_fd = _os.open(newest, _os.O_RDONLY | _os.O_NONBLOCK
                                           | _os.O_NOFOLLOW | _os.O_CLOEXEC,
                                           dir_fd=backup_dir_fd)
                    except OSError:
                        kept_fd = None
                    if kept_fd is not None:
                        try:
                            if source is not None and _same_content(source, kept_fd,
                                                                    info.st_size):
                                return
                        finally:
                            _os.close(kept_fd)
            try:
                if copy_only:
                    raise OSError(_errno.EPERM, "copy")
                _os.link(name, backup, src_dir_fd=dir_fd, dst_dir_fd=backup_dir_fd,
                         follow_symlinks=False)
            except FileExistsError:
                continue
            except OSError:
                if source is None:
                    source = _reopen_for_reading(dir_fd, name, info)
                try:
                    _copy_file(source, backup_dir_fd, backup)
                except FileExistsError:
                    continue
            try:
                _os.fsync(backup_dir_fd)
            except OSError as exc:
                if exc.errno not in (_errno.EINVAL, _errno.EOPNOTSUPP, _errno.EBADF):
                    raise
            return
        finally:
            if source is not None:
                _os.close(source)
    raise FileExistsError(_errno.EEXIST, _os.strerror(_errno.EEXIST))


def _back_up(info, dir_fd, name, config_dir, copy_only, config_name, name2):
    try:
        backup_dir_fd = _os.open(config_dir, _os.O_RDONLY | _os.O_DIRECTORY | _os.O_CLOEXEC)
        try:
            _keep_backup(info, dir_fd, name, backup_dir_fd, copy_only)
        finally:
            _os.close(backup_dir_fd)
    except OSError as exc:
        raise _os_error(exc.errno, "Cannot keep a backup of the unreadable file; left unchanged",
                        config_name, name2) from None


def write_default_config(vorn_dir, mode="engine"):
    config_dir = vorn_dir / "config"
    config_dir.mkdir(parents=True, exist_ok=True)
    config_file = config_dir / "config.json"

    config = {}
    loaded = False
    file_exists = bool(config_file.exists())
    config_name, target, target_dir, name, name2 = _find_target(config_file)
    if file_exists:
        try:
            read_fd = _open_for_reading(target, config_name, name2)
            try:
                with open(config_file, "r", opener=_opener(read_fd)) as f:
                    config = json.load(f)
                    loaded = True
            finally:
                _os.close(read_fd)
        except _Refused as refused:
            raise refused.args[0] from None
        except Exception:
            pass

    config["default_mode"] = mode

    # A temporary file beside the target, made like the extension makes it,
    # flushed to disk, then renamed over it; in place when none can be made.
    try:
        dir_fd = _os.open(target_dir, _os.O_RDONLY | _os.O_DIRECTORY | _os.O_CLOEXEC)
    except OSError as exc:
        raise _os_error(exc.errno, None, config_name, name2) from None
    existing = temporary = None
    try:
        try:
            existing = _os.open(name, _os.O_WRONLY | _os.O_NONBLOCK | _os.O_NOCTTY
                                | _os.O_NOFOLLOW | _os.O_CLOEXEC, dir_fd=dir_fd)
        except FileNotFoundError:
            pass
        except OSError as exc:
            raise _os_error(exc.errno, None, config_name, name2) from None
        old = None
        if existing is not None:
            old = _os.fstat(existing)
            if not _stat.S_ISREG(old.st_mode):
                raise _os_error(_errno.EINVAL, _SPECIAL_KINDS[_stat.S_IFMT(old.st_mode)],
                                config_name, name2)
        _remove_stale_temporaries(dir_fd, name)
        try:
            temporary = _create_temporary(dir_fd, name, existing, old)
        except OSError as exc:
            raise _os_error(exc.errno, None, config_name, name2) from None
        back_up_first = old is not None and old.st_size > 0 and not loaded
        if temporary is None:
            if back_up_first:
                _back_up(old, dir_fd, name, config_dir, True, config_name, name2)
            _os.ftruncate(existing, 0)
            write_fd, file_name = existing, config_file
        else:
            write_fd = temporary[1]
            file_name = _os.fsdecode(target_dir + b"/" + temporary[0])
        swallowed = True
        with open(file_name, "w", opener=_opener(write_fd)) as f:
            json.dump(config, f, indent=4)
            swallowed = False
        if swallowed:
            if temporary is not None:
                _os.unlink(temporary[0], dir_fd=dir_fd)
            return None
        try:
            _os.fsync(write_fd)
            if temporary is not None:
                if back_up_first:
                    _back_up(old, dir_fd, name, config_dir, False, config_name, name2)
                _os.rename(temporary[0], name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
                temporary = (None, temporary[1])
                try:
                    _os.fsync(dir_fd)
                except OSError as exc:
                    if exc.errno not in (_errno.EINVAL, _errno.EOPNOTSUPP, _errno.EBADF):
                        raise
        except OSError as exc:
            raise _os_error(exc.errno, exc.strerror, config_name, name2) from None
    except BaseException:
        if temporary is not None and temporary[0] is not None:
            _os.unlink(temporary[0], dir_fd=dir_fd)
        raise
    finally:
        if temporary is not None:
            _os.close(temporary[1])
        if existing is not None:
            _os.close(existing)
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
