// Message bytes into Python objects, both ways a message can go: in one pass straight from the
// bytes (how streams convert) and through a parsed tree. Both must give the same objects, with
// 1, 1.0 and True apart, floats equal to the bit and dicts with the same items in the same order,
// or fail with the same error. The one pass keeps keys, member orders, dict shapes, values and
// the layout of the bytes around the values from one message to the next, so every input is
// converted after the previous input and then once more after itself, when all of that is warm.
// Before each conversion the layout's misses are forgotten, so that it is always tried: on the
// previous input's layout first, then on the input's own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "json/parse.hpp"
#include "python/json_pattern.hpp"
#include "python/json_to_python.hpp"

// The interpreter's own allocations live until exit, where they would be reported as leaks.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

bool same(PyObject* a, PyObject* b) {
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyFloat_CheckExact(a)) {
        return std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(a)) == std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(b));
    }
    if (PyList_CheckExact(a)) {
        if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i) {
            if (!same(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i))) return false;
        }
        return true;
    }
    if (PyDict_CheckExact(a)) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        Py_ssize_t at_a = 0;
        Py_ssize_t at_b = 0;
        PyObject *key_a, *value_a, *key_b, *value_b;
        while (PyDict_Next(a, &at_a, &key_a, &value_a)) {
            if (!PyDict_Next(b, &at_b, &key_b, &value_b)) return false;
            if (!same(key_a, key_b) || !same(value_a, value_b)) return false;
        }
        return true;
    }
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);  // str, int, bool, None
    if (equal < 0) __builtin_trap();
    return equal == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, QUORVEX_PYTHON_HOME);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "json_python_fuzz: the interpreter did not start: %s\n", status.err_msg ? status.err_msg : "");
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = quorvex::json::parse(input);
    PyObject* expected = parsed.ok() ? quorvex::python::json_value_to_python(*parsed) : nullptr;
    if (parsed.ok() && expected == nullptr) __builtin_trap();  // only memory can fail here
    for (int round = 0; round < 2; ++round) {
        quorvex::python::forget_pattern_misses();
        quorvex::python::JsonConversion got = quorvex::python::json_bytes_to_python(input);
        if (PyErr_Occurred()) __builtin_trap();
        if (!parsed.ok()) {
            if (got.object != nullptr || !got.error || !(*got.error == parsed.error())) __builtin_trap();
            continue;
        }
        if (got.object == nullptr || got.error || !same(got.object, expected)) __builtin_trap();
        Py_DECREF(got.object);
    }
    Py_XDECREF(expected);
    return 0;
}
