// The default configuration writer: vorn_dir/config/config.json.
//
// A user's settings are never lost:
// - the new content goes to a fresh temporary file beside the real one, is
//   flushed to disk and then renamed over it, so a failed or interrupted write
//   leaves the old file exactly as it was (and no temporary file behind);
// - the real file keeps its permission bits, and a symbolic link is followed so
//   that its target is updated and the link stays;
// - a non-empty file that cannot be read is dropped, as before, but first kept
//   beside it under a new "config.json.bak*" name.
#include "autoset.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vorn {
namespace {

constexpr Signature write_default_config_sig{
    "write_default_config", Func::write_default_config, {Str::vorn_dir, Str::mode}, 2, 1};
constexpr Func func = Func::write_default_config;

// The special method `name` of obj's type, bound to obj; AttributeError naming it
// when the type lacks it (the lookup of a `with` statement).
ref lookup_special(PyObject *obj, Str name) noexcept {
    PyObject *attr = _PyType_Lookup(Py_TYPE(obj), str(name));
    if (!attr) {
        PyErr_SetObject(PyExc_AttributeError, str(name));
        return {};
    }
    ref held = ref::borrow(attr);
    if (descrgetfunc bind = Py_TYPE(attr)->tp_descr_get) {
        return ref::steal(bind(attr, obj, reinterpret_cast<PyObject *>(Py_TYPE(obj))));
    }
    return held;
}

enum class BlockResult { ok, swallowed, error };

// Runs `with manager as value: body(value)` with the statement's protocol:
// __exit__ is looked up before __enter__; an exception from the body gets its
// traceback entry at `body_line` before __exit__ sees it, with the exception as
// the one being handled, and a true result of __exit__ swallows it. The caller
// adds the entry of the block's own line when the error leaves the function.
template <class Body>
BlockResult with_block(PyObject *manager, int body_line, Body &&body) noexcept {
    ref exit = lookup_special(manager, Str::dunder_exit);
    if (!exit) {
        return BlockResult::error;
    }
    ref enter = lookup_special(manager, Str::dunder_enter);
    if (!enter) {
        return BlockResult::error;
    }
    ref value = ref::steal(PyObject_CallNoArgs(enter.get()));
    if (!value) {
        return BlockResult::error;
    }
    if (body(value.get()) == 0) {
        PyObject *no_exc[] = {Py_None, Py_None, Py_None};
        ref result = ref::steal(PyObject_Vectorcall(exit.get(), no_exc, 3, nullptr));
        return result ? BlockResult::ok : BlockResult::error;
    }

    add_traceback_entry(func, body_line);
    ref exc = ref::steal(PyErr_GetRaisedException());
    ref tb = ref::steal(PyException_GetTraceback(exc.get()));
    PyObject *exit_args[] = {reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get(),
                             tb ? tb.get() : Py_None};
    ref previously_handled = ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(exc.get());
    ref result = ref::steal(PyObject_Vectorcall(exit.get(), exit_args, 3, nullptr));
    const int swallow = result ? PyObject_IsTrue(result.get()) : -1;
    PyErr_SetHandledException(previously_handled.get());
    if (swallow < 0) {
        return BlockResult::error; // __exit__ failed; its error carries `exc` as context
    }
    if (swallow) {
        return BlockResult::swallowed;
    }
    PyErr_SetRaisedException(exc.release());
    return BlockResult::error;
}

// A file-system path as bytes (os.fspath, then the file-system encoding).
ref fs_path(PyObject *path) noexcept {
    PyObject *converted = nullptr;
    if (!PyUnicode_FSConverter(path, &converted)) {
        return {};
    }
    return ref::steal(converted);
}

const char *c_path(const ref &path) noexcept {
    return PyBytes_AS_STRING(path.get());
}

// OSError for errno and `path`; errno is read before decoding the name can change it.
ref os_error(const ref &path) noexcept {
    const int saved_errno = errno;
    ref name = ref::steal(PyUnicode_DecodeFSDefault(c_path(path)));
    if (name) {
        errno = saved_errno;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
    }
    return {};
}

// The file that a write to `path` must replace: the target of a symbolic link
// (followed all the way, even when the final target does not exist yet).
ref resolve_target(ref path) noexcept {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info {};
        if (lstat(c_path(path), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return path;
        }
        char link[PATH_MAX];
        const ssize_t length = readlink(c_path(path), link, sizeof link - 1);
        if (length < 0) {
            return os_error(path);
        }
        link[length] = '\0';
        if (link[0] == '/') {
            path = ref::steal(PyBytes_FromStringAndSize(link, length));
        } else {
            const char *whole = c_path(path);
            const char *slash = strrchr(whole, '/');
            // A relative link is resolved against the directory holding it.
            const Py_ssize_t dir_length = slash ? slash - whole + 1 : 0;
            PyObject *joined = PyBytes_FromStringAndSize(whole, dir_length);
            PyBytes_ConcatAndDel(&joined, PyBytes_FromStringAndSize(link, length));
            path = ref::steal(joined);
        }
        if (!path) {
            return {};
        }
    }
    errno = ELOOP;
    return os_error(path);
}

ref directory_of(const ref &path) noexcept {
    const char *whole = c_path(path);
    const char *slash = strrchr(whole, '/');
    if (!slash) {
        return ref::steal(PyBytes_FromString("."));
    }
    return ref::steal(PyBytes_FromStringAndSize(
        whole, slash == whole ? 1 : static_cast<Py_ssize_t>(slash - whole)));
}

// A new, empty file in `dir`, created exclusively with the mode a plain open()
// would give it. Returns its path and sets *fd, or an empty handle with OSError.
ref create_temporary(const ref &dir, int *fd) noexcept {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned long salt = static_cast<unsigned long>(getpid()) * 2654435761UL ^
                                   static_cast<unsigned long>(time(nullptr)) ^ ++counter;
        ref path = ref::steal(PyBytes_FromFormat("%s/.config.json.%x.tmp", c_path(dir),
                                                 static_cast<unsigned>(salt & 0xffffffffUL)));
        if (!path) {
            return {};
        }
        *fd = open(c_path(path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (*fd >= 0) {
            return path;
        }
        if (errno != EEXIST) {
            return os_error(path);
        }
    }
    errno = EEXIST;
    return os_error(dir);
}

// Copies the file at `from` to a new file `to` (never replacing one). 0 on success.
int copy_file(const char *from, const char *to) noexcept {
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return -1;
    }
    const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return -1;
    }
    char buffer[16384];
    ssize_t got = 0;
    int status = 0;
    while ((got = read(in, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            status = -1;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno != EINTR) {
                status = -1;
                break;
            }
            done += put > 0 ? put : 0;
        }
        if (status < 0) {
            break;
        }
    }
    if (status == 0) {
        status = fsync(out);
    }
    close(in);
    close(out);
    if (status != 0) {
        unlink(to);
    }
    return status;
}

// Keeps the bytes of `target` under the first free name "config.json.bak",
// "config.json.bak.1", ... in `config_dir`. Best effort: failing to keep a backup
// never fails the write.
void keep_backup(const ref &config_dir, const ref &target) noexcept {
    for (int number = 0; number < 1000; ++number) {
        ref backup = ref::steal(
            number == 0 ? PyBytes_FromFormat("%s/config.json.bak", c_path(config_dir))
                        : PyBytes_FromFormat("%s/config.json.bak.%d", c_path(config_dir), number));
        if (!backup) {
            PyErr_Clear();
            return;
        }
        int status = 0;
        Py_BEGIN_ALLOW_THREADS
            // A hard link keeps the bytes without reading them (the file may be
            // unreadable); copying is the fallback where links are not possible.
            status = linkat(AT_FDCWD, c_path(target), AT_FDCWD, c_path(backup), AT_SYMLINK_FOLLOW);
            if (status != 0 && errno != EEXIST) {
                status = copy_file(c_path(target), c_path(backup));
                if (status != 0 && errno != EEXIST) {
                    status = 0; // give up quietly
                }
            }
        Py_END_ALLOW_THREADS
        if (status == 0) {
            return;
        }
    }
}

struct ExistingFile {
    bool regular = false;
    bool non_empty = false;
    mode_t permissions = 0;
};

// Replaces `target` by the content of the temporary file (open as `fd`):
// permission bits, flush to disk, the backup, then one atomic rename.
int commit_temporary(int fd, const ref &temporary, const ref &target, const ref &target_dir,
                     const ExistingFile &old, bool back_up, const ref &config_dir) noexcept {
    int status = 0;
    int saved_errno = 0;
    Py_BEGIN_ALLOW_THREADS
        if (old.regular && fchmod(fd, old.permissions) != 0) {
            status = -1;
        }
        if (status == 0 && fsync(fd) != 0) {
            status = -1;
        }
        saved_errno = errno;
    Py_END_ALLOW_THREADS
    if (status != 0) {
        errno = saved_errno;
        os_error(temporary);
        return -1;
    }
    if (back_up) {
        keep_backup(config_dir, target);
    }
    Py_BEGIN_ALLOW_THREADS
        status = rename(c_path(temporary), c_path(target));
        saved_errno = errno;
        if (status == 0) {
            // Make the rename itself durable. Some file systems cannot sync a
            // directory; that changes nothing about the result.
            const int dir_fd = open(c_path(target_dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir_fd >= 0) {
                (void)fsync(dir_fd);
                close(dir_fd);
            }
        }
    Py_END_ALLOW_THREADS
    if (status != 0) {
        errno = saved_errno;
        os_error(target);
        return -1;
    }
    return 0;
}

} // namespace

PyObject *write_default_config(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) noexcept {
    PyObject *params[2] = {nullptr, str(Str::engine)};
    if (bind_arguments(write_default_config_sig, args, nargs, kwnames, params) < 0) {
        return fail(func, 9);
    }
    PyObject *vorn_dir = params[0];
    PyObject *mode = params[1];

    ref config_dir = ref::steal(PyNumber_TrueDivide(vorn_dir, str(Str::config)));
    if (!config_dir) {
        return fail(func, 10);
    }
    {
        PyObject *mkdir_args[] = {nullptr, config_dir.get(), Py_True, Py_True};
        ref made = ref::steal(PyObject_VectorcallMethod(str(Str::mkdir), mkdir_args + 1,
                                                        1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                        constants.mkdir_kwnames));
        if (!made) {
            return fail(func, 11);
        }
    }
    ref config_file = ref::steal(PyNumber_TrueDivide(config_dir.get(), str(Str::config_json)));
    if (!config_file) {
        return fail(func, 12);
    }
    ref config = ref::steal(PyDict_New());
    if (!config) {
        return fail(func, 14);
    }
    ref exists = ref::steal(PyObject_CallMethodNoArgs(config_file.get(), str(Str::exists)));
    const int file_exists = exists ? PyObject_IsTrue(exists.get()) : -1;
    if (file_exists < 0) {
        return fail(func, 15);
    }

    // Guarded read: any failure of the Exception family keeps the configuration
    // as it was when the failure happened.
    bool loaded = false;
    if (file_exists) {
        PyObject *open_args[] = {config_file.get(), str(Str::read_mode)};
        ref file = ref::steal(PyObject_Vectorcall(builtin_open, open_args, 2, nullptr));
        BlockResult read = BlockResult::error;
        if (file) {
            read = with_block(file.get(), 18, [&](PyObject *stream) noexcept {
                ref json = lookup_global(module, Str::json);
                ref content =
                    json ? ref::steal(PyObject_CallMethodOneArg(json.get(), str(Str::load), stream))
                         : ref();
                if (!content) {
                    return -1;
                }
                config = std::move(content);
                loaded = true;
                return 0;
            });
        }
        if (read == BlockResult::error) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                return fail(func, 17);
            }
            PyErr_Clear();
        }
    }

    if (PyObject_SetItem(config.get(), str(Str::default_mode), mode) < 0) {
        return fail(func, 22);
    }

    // Write: the new content goes to a temporary file that then replaces the
    // real file in one rename.
    ref config_path = fs_path(config_file.get());
    ref target = config_path ? resolve_target(std::move(config_path)) : ref();
    ref target_dir = target ? directory_of(target) : ref();
    ref config_dir_path = target_dir ? fs_path(config_dir.get()) : ref();
    if (!config_dir_path) {
        return fail(func, 24);
    }
    ExistingFile old;
    {
        struct stat info {};
        if (stat(c_path(target), &info) == 0 && S_ISREG(info.st_mode)) {
            old.regular = true;
            old.non_empty = info.st_size > 0;
            old.permissions = info.st_mode & 07777;
        }
    }
    int fd = -1;
    ref temporary = create_temporary(target_dir, &fd);
    if (!temporary) {
        return fail(func, 24);
    }
    ref temporary_name = ref::steal(PyUnicode_DecodeFSDefault(c_path(temporary)));
    PyObject *open_args[] = {temporary_name.get(), str(Str::write_mode)};
    ref out = temporary_name ? ref::steal(PyObject_Vectorcall(builtin_open, open_args, 2, nullptr))
                             : ref();
    BlockResult written = BlockResult::error;
    if (out) {
        written = with_block(out.get(), 25, [&](PyObject *stream) noexcept {
            ref json = lookup_global(module, Str::json);
            if (!json) {
                return -1;
            }
            PyObject *dump_args[] = {nullptr, json.get(), config.get(), stream,
                                     constants.int_indent};
            ref done = ref::steal(PyObject_VectorcallMethod(str(Str::dump), dump_args + 1,
                                                            3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                            constants.dump_kwnames));
            return done ? 0 : -1;
        });
    }
    out = ref();
    const bool back_up = old.regular && old.non_empty && !loaded;
    // A dump error that __exit__ swallowed leaves a partial temporary file: it is
    // dropped like any failed write, but the call itself then succeeds.
    const bool failed =
        written == BlockResult::error ||
        (written == BlockResult::ok &&
         commit_temporary(fd, temporary, target, target_dir, old, back_up, config_dir_path) < 0);
    close(fd);
    if (failed || written == BlockResult::swallowed) {
        unlink(c_path(temporary));
    }
    if (failed) {
        return fail(func, 24);
    }
    Py_RETURN_NONE;
}

} // namespace vorn
