#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvex::python {

/// The `quorvex.Topic` type, created on first use; null with an exception set on failure.
PyTypeObject* topic_type() noexcept;

}  // namespace quorvex::python
