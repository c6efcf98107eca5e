#pragma once

// A large text body turned into a str without holding it twice: the str is sized up front (its
// length in code points and its widest character are read from the text), filled a block at a
// time, and each filled block's source pages go back to the system at once.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace quorvex::python {

/// The str of well-formed UTF-8 `text` (`ascii`: every byte below 0x80), which is emptied: a text
/// of a few MB keeps its memory for the caller to reuse, a larger one gives it back on the way.
/// Needs the interpreter lock; nullptr with an exception set on failure.
PyObject* take_text_as_str(std::string& text, bool ascii) noexcept;

}  // namespace quorvex::python
