#pragma once

// Setting Python exceptions from native error texts.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace quorvex::py {

/// Sets `type` with the UTF-8 `message` (invalid bytes replaced, embedded NULs kept). Failures of
/// the system's own operations use the built-in Exception class itself.
inline void raise_error(PyObject* type, std::string_view message) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return;  // MemoryError is set instead
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace quorvex::py
