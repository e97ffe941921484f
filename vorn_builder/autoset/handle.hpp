// The one owning handle of the module.
//
// Rule: every strong reference that a function body holds across a call that can
// fail lives in a `ref`. A `ref` is made by `ref::steal` (taking over a new
// reference, as returned by most C API calls) or `ref::borrow` (taking a new
// reference to a borrowed one), and gives its reference away only through
// `release()`, when the reference is handed to the interpreter. Moving
// transfers ownership; copies are not allowed, so every incref is visible.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorn {

class ref {
public:
    constexpr ref() noexcept = default;
    ref(ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ref &operator=(ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ref(const ref &) = delete;
    ref &operator=(const ref &) = delete;
    ~ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference; a null pointer gives an empty handle.
    [[nodiscard]] static ref steal(PyObject *ptr) noexcept { return ref(ptr); }
    // Takes a new reference to a borrowed object.
    [[nodiscard]] static ref borrow(PyObject *ptr) noexcept { return ref(Py_XNewRef(ptr)); }

    [[nodiscard]] PyObject *get() const noexcept { return ptr_; }
    // Hands the reference to the caller, who now owns it.
    [[nodiscard]] PyObject *release() noexcept {
        PyObject *ptr = ptr_;
        ptr_ = nullptr;
        return ptr;
    }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit ref(PyObject *ptr) noexcept : ptr_(ptr) {}
    PyObject *ptr_ = nullptr;
};

} // namespace vorn
