#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvex::python {

/// The `quorvex.Symbol` type, created on first use; null with an exception set on failure.
PyTypeObject* symbol_type() noexcept;

}  // namespace quorvex::python
