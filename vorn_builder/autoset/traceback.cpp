// Traceback entries for exceptions that leave the module.
//
// Each entry is a frame of an empty code object whose file is
// "vorn_builder/autoset", whose name is the function's qualified name and whose
// first line is the line of the failing step. Such a frame never runs and holds
// no locals, so one frame per (function, line) is made on first use and shared by
// every later traceback: an error path then allocates only the traceback object.
#include "autoset.hpp"

#include <frameobject.h>

namespace vorn {
namespace {

constexpr const char file_name[] = "vorn_builder/autoset";
constexpr const char *const func_names[] = {
    "init vorn_builder.autoset",
    "vorn_builder.autoset.write_default_config",
    "vorn_builder.autoset.determine_default_runtime",
    "vorn_builder.autoset.recommend_model",
    "vorn_builder.autoset.run_autoset",
};
static_assert(sizeof func_names / sizeof func_names[0] == static_cast<size_t>(Func::count));

constexpr int max_line = 100;
PyObject *frames[static_cast<int>(Func::count)][max_line];
// Globals of the entry frames; without __builtins__ the frame takes the
// interpreter's built-ins.
PyObject *frame_globals = nullptr;

PyObject *frame_for(Func func, int line) noexcept {
    PyObject *&frame = frames[static_cast<int>(func)][line];
    if (frame) {
        return frame;
    }
    if (!frame_globals) {
        frame_globals = PyDict_New();
        if (!frame_globals) {
            return nullptr;
        }
    }
    ref code = ref::steal(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty(file_name, func_names[static_cast<int>(func)], line)));
    if (!code) {
        return nullptr;
    }
    frame = reinterpret_cast<PyObject *>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()), frame_globals, nullptr));
    return frame;
}

} // namespace

void add_traceback_entry(Func func, int line) noexcept {
    if (line <= 0 || line >= max_line) {
        return;
    }
    // The frame is made with the exception put aside: making it may run code.
    ref exc = ref::steal(PyErr_GetRaisedException());
    if (!exc) {
        return;
    }
    if (PyObject *frame = frame_for(func, line)) {
        PyErr_SetRaisedException(Py_NewRef(exc.get()));
        if (PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame)) == 0) {
            return;
        }
    }
    // No memory for the entry: the original exception wins over the MemoryError.
    PyErr_Clear();
    PyErr_SetRaisedException(exc.release());
}

} // namespace vorn
