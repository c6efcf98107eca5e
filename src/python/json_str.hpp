#pragma once

// str objects from JSON text that the reader has already validated as UTF-8.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quorvex::python {

/// A new str, or null with an exception set. ASCII text is copied straight into a compact str,
/// which is what the decoder would build after scanning it once more.
inline PyObject* new_str(std::string_view text, bool ascii) noexcept {
    const auto size = static_cast<Py_ssize_t>(text.size());
    if (!ascii) return PyUnicode_DecodeUTF8(text.data(), size, "strict");
    PyObject* str = PyUnicode_New(size, 127);
    if (str != nullptr && size > 0) std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
    return str;
}

inline bool is_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace quorvex::python
