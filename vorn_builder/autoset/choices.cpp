// Hardware-based choices: the model tier and the default runtime.
//
// The order of item lookups, comparisons and truth tests is observable by the
// report's objects, so it is kept exactly: system memory first, "gpu" looked up
// afresh for each use, comparisons short-circuiting left to right. The fast paths
// cover only exact dict, int and float; every other type takes the generic
// protocol and so behaves as it would in Python.
#include "autoset.hpp"

namespace vorn {
namespace {

constexpr Signature recommend_model_sig{"recommend_model", Func::recommend_model, {Str::hw}, 1, 1};
constexpr Signature determine_default_runtime_sig{
    "determine_default_runtime", Func::determine_default_runtime, {Str::hw}, 1, 1};

// A missing key of an exact dict: KeyError carrying the key, unless the lookup
// itself failed.
[[gnu::noinline, gnu::cold]] void missing_key(Str key) noexcept {
    if (!PyErr_Occurred()) {
        PyErr_SetObject(PyExc_KeyError, str(key));
    }
}

// obj[key] as a new reference; empty with an error set on failure.
[[gnu::always_inline]] inline ref get_item(PyObject *obj, Str key) noexcept {
    if (PyDict_CheckExact(obj)) {
        PyObject *value = dict_item(obj, key);
        if (!value) {
            missing_key(key);
        }
        return ref::borrow(value);
    }
    return ref::steal(PyObject_GetItem(obj, str(key)));
}

// report[outer][inner]. The section is held while it is searched: a key that
// compares equal by its own __eq__ may drop it from the report meanwhile.
[[gnu::always_inline]] inline ref get_entry(PyObject *report, Str outer, Str inner) noexcept {
    ref section = get_item(report, outer);
    return section ? get_item(section.get(), inner) : ref();
}

// bool(value); True and False are answered without a call. -1 on error.
[[gnu::always_inline]] inline int is_true(PyObject *value) noexcept {
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False) {
        return 0;
    }
    return PyObject_IsTrue(value);
}

// One threshold: its value for the exact-number fast paths and its int object
// for the generic comparison.
struct Limit {
    long value;
    PyObject *Constants::*object;
};
constexpr Limit large_vram{16, &Constants::int_16};
constexpr Limit large_ram{32, &Constants::int_32};
constexpr Limit medium_vram{8, &Constants::int_8};
constexpr Limit medium_ram{16, &Constants::int_16};
constexpr Limit runtime_vram{4, &Constants::int_4};

// bool(value >= limit), with the report's value on the left. -1 on error.
[[gnu::always_inline]] inline int at_least(PyObject *value, const Limit &limit) noexcept {
    // For an exact int or float the comparison with a small int is exact in C
    // and gives the same result as the generic one.
    if (PyLong_CheckExact(value)) {
        auto *number = reinterpret_cast<PyLongObject *>(value);
        if (PyUnstable_Long_IsCompact(number)) {
            return PyUnstable_Long_CompactValue(number) >= limit.value;
        }
        int overflow = 0;
        const long big = PyLong_AsLongAndOverflow(value, &overflow);
        return overflow ? overflow > 0 : big >= limit.value;
    }
    if (PyFloat_CheckExact(value)) {
        return PyFloat_AS_DOUBLE(value) >= static_cast<double>(limit.value);
    }
    ref result = ref::steal(PyObject_RichCompare(value, constants.*limit.object, Py_GE));
    return result ? is_true(result.get()) : -1;
}

// The "no graphics memory" test: an exact int is tested for zero, an exact float
// for equality with 0.0, anything else by `value == 0`. -1 on error.
[[gnu::always_inline]] inline int is_zero(PyObject *value) noexcept {
    if (PyLong_CheckExact(value)) {
        // Zero is compact; a value that is not compact is never zero.
        auto *number = reinterpret_cast<PyLongObject *>(value);
        return PyUnstable_Long_IsCompact(number) && PyUnstable_Long_CompactValue(number) == 0;
    }
    if (PyFloat_CheckExact(value)) {
        return PyFloat_AS_DOUBLE(value) == 0.0;
    }
    ref result = ref::steal(PyObject_RichCompare(value, constants.int_0, Py_EQ));
    return result ? is_true(result.get()) : -1;
}

// Truth of report["gpu"]["detected"]. -1 on error.
[[gnu::always_inline]] inline int gpu_detected(PyObject *hw) noexcept {
    ref detected = get_entry(hw, Str::gpu, Str::detected);
    return detected ? is_true(detected.get()) : -1;
}

// bool(vram >= gpu_limit) or (bool(ram >= ram_limit) and vram == 0). -1 on error.
[[gnu::always_inline]] inline int tier_fits(PyObject *vram, PyObject *ram, const Limit &gpu_limit,
                                            const Limit &ram_limit) noexcept {
    int fits = at_least(vram, gpu_limit);
    if (fits != 0) {
        return fits;
    }
    fits = at_least(ram, ram_limit);
    return fits == 1 ? is_zero(vram) : fits;
}

constexpr Func recommend = Func::recommend_model;

} // namespace

PyObject *recommend_model(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    PyObject *hw = nullptr;
    if (bind_arguments(recommend_model_sig, args, nargs, kwnames, &hw) < 0) {
        return fail(recommend, 32);
    }
    ref ram = get_entry(hw, Str::ram, Str::total_gb);
    if (!ram) {
        return fail(recommend, 33);
    }
    const int detected = gpu_detected(hw);
    if (detected < 0) {
        return fail(recommend, 34);
    }
    ref vram = detected ? get_entry(hw, Str::gpu, Str::vram_gb) : ref::borrow(constants.int_0);
    if (!vram) {
        return fail(recommend, 34);
    }
    int fits = tier_fits(vram.get(), ram.get(), large_vram, large_ram);
    if (fits < 0) {
        return fail(recommend, 36);
    }
    if (fits) {
        return Py_NewRef(str(Str::tier_large));
    }
    fits = tier_fits(vram.get(), ram.get(), medium_vram, medium_ram);
    if (fits < 0) {
        return fail(recommend, 38);
    }
    return Py_NewRef(str(fits ? Str::tier_medium : Str::tier_small));
}

PyObject *determine_default_runtime(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) noexcept {
    constexpr Func func = Func::determine_default_runtime;
    PyObject *hw = nullptr;
    if (bind_arguments(determine_default_runtime_sig, args, nargs, kwnames, &hw) < 0) {
        return fail(func, 27);
    }
    const int detected = gpu_detected(hw);
    if (detected < 0) {
        return fail(func, 28);
    }
    if (!detected) {
        return Py_NewRef(str(Str::ollama));
    }
    ref vram = get_entry(hw, Str::gpu, Str::vram_gb);
    const int enough = vram ? at_least(vram.get(), runtime_vram) : -1;
    if (enough < 0) {
        return fail(func, 28);
    }
    return Py_NewRef(str(enough ? Str::llama_cpp : Str::ollama));
}

} // namespace vorn
