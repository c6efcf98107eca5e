#pragma once

// JSON to Python objects: null -> None, true/false -> True/False, integers (u64 or i64) -> int,
// doubles -> float, strings -> str, arrays -> list, objects -> dict with keys inserted in
// ascending byte order of their UTF-8 text (the last of duplicate keys wins).
//
// Two routes that produce the same objects: from a decoded `json::Value`, and straight from the
// message bytes in one pass without building a tree (the route of the stream's hot path). Both
// run on a thread holding the interpreter lock.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string_view>

#include "json/parse_error.hpp"
#include "json/value.hpp"

namespace quorvex::python {

/// A new reference, or null with a Python exception set (memory).
PyObject* json_value_to_python(const json::Value& value) noexcept;

/// The objects of a JSON document, read from its bytes in one pass.
struct JsonConversion {
    /// A new reference; null when the bytes are not JSON (`error` set) or when Python failed
    /// (a Python exception set, `error` empty).
    PyObject* object = nullptr;
    std::optional<json::ParseError> error;
};
JsonConversion json_bytes_to_python(std::string_view bytes) noexcept;

/// The same, with invalid JSON reported as a Python `ValueError` carrying the reader's error text.
PyObject* json_bytes_to_python_or_raise(std::string_view bytes) noexcept;

}  // namespace quorvex::python
