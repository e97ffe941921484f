// Argument binding shared by the four functions.
//
// The order of the checks is visible in which error a bad call reports: the
// positional count first, then the keyword names' type, then each keyword in the
// caller's order, and only then the missing required parameters.
#include "autoset.hpp"

namespace vorn {
namespace {

// The count errors of calls with few arguments, made once: formatting them is
// most of the cost of a caught binding error.
constexpr Py_ssize_t cached_counts = 4;
PyObject *count_messages[static_cast<int>(Func::count)][2][cached_counts];

int positional_count_error(const Signature &sig, bool too_many, Py_ssize_t given) noexcept {
    const bool all_required = sig.nrequired == sig.nparams;
    const char *qualifier = all_required ? "exactly" : too_many ? "at most" : "at least";
    const Py_ssize_t count = too_many ? sig.nparams : sig.nrequired;
    PyObject **cached = given < cached_counts
                            ? &count_messages[static_cast<int>(sig.func)][too_many][given]
                            : nullptr;
    if (!cached || !*cached) {
        ref message = ref::steal(
            PyUnicode_FromFormat("%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                                 sig.name, qualifier, count, count == 1 ? "" : "s", given));
        if (!message) {
            return -1;
        }
        if (!cached) {
            PyErr_SetObject(PyExc_TypeError, message.get());
            return -1;
        }
        *cached = message.release();
    }
    PyErr_SetObject(PyExc_TypeError, *cached);
    return -1;
}

// Exact, case-sensitive text equality; interned names usually match by identity.
bool same_name(PyObject *a, PyObject *b) noexcept {
    return a == b || PyUnicode_Compare(a, b) == 0;
}

} // namespace

int bind_arguments_generic(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames, PyObject **out) noexcept {
    if (nargs > sig.nparams) {
        return positional_count_error(sig, true, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[i] = args[i];
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // CPython rejects such names before the call; callers from C may not.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k))) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return -1;
        }
    }
    bool given[2] = {nargs > 0, nargs > 1};
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t param = 0;
        while (param < sig.nparams && !same_name(keyword, str(sig.params[param]))) {
            ++param;
        }
        if (param == sig.nparams) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                         keyword);
            return -1;
        }
        if (given[param]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, keyword);
            return -1;
        }
        given[param] = true;
        out[param] = args[nargs + k];
    }
    for (Py_ssize_t param = 0; param < sig.nrequired; ++param) {
        if (!given[param]) {
            return positional_count_error(sig, false, nargs);
        }
    }
    return 0;
}

} // namespace vorn
