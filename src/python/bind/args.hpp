#pragma once

// Argument parsing for METH_FASTCALL | METH_KEYWORDS functions and for constructors, and the
// conversions of single arguments. Every argument may be given by position or by keyword.
// Failures set TypeError in one wording; a wrongly typed argument's message starts with
// "argument '<name>': ".

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvex::py {

/// The parameters of one callable: its name as shown in messages (e.g. "Topic.from_str"), the
/// parameter names in order, and how many of the first ones are required.
struct Parameters {
    const char* function;
    std::span<const char* const> names;
    std::size_t required;
};

/// Fills `out` (one slot per parameter; null for an optional one not given) with borrowed
/// references. False with TypeError set on a missing, extra or duplicated argument.
bool parse_fastcall(const Parameters& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out) noexcept;

/// The same for the (tuple, dict) calling convention of tp_new.
bool parse_tuple_dict(const Parameters& params, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) noexcept;

/// Sets TypeError "argument '<name>': <message>".
void raise_argument_error(const char* name, std::string_view message) noexcept;

/// The UTF-8 text of a str argument (a view valid while the object lives), or nullopt with
/// TypeError (not a str) or UnicodeEncodeError (lone surrogates) set.
std::optional<std::string_view> str_argument(PyObject* object, const char* name) noexcept;

/// The value of a bool argument (Python bool or numpy's bool), or nullopt with TypeError set.
std::optional<bool> bool_argument(PyObject* object, const char* name) noexcept;

/// Integer arguments: TypeError when not an int, OverflowError when out of range.
std::optional<std::int64_t> i64_argument(PyObject* object, const char* name) noexcept;
std::optional<std::uint64_t> u64_argument(PyObject* object, const char* name) noexcept;

/// A METH_FASTCALL (or other non-PyCFunction) implementation as a PyMethodDef entry.
template <class Function>
PyCFunction method_ptr(Function* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

/// A new str from UTF-8 text.
PyObject* new_str(std::string_view text) noexcept;

}  // namespace quorvex::py
