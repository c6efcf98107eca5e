#pragma once

// The contents of the two submodules, added the same way to "quorvex.http" / "quorvex.event"
// and to the modules of their own entry points.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvex::python {

/// Registers the HTTP classes on `module`; false with an exception set on failure.
bool add_http_members(PyObject* module) noexcept;

/// Registers the WebSocket streaming function and classes on `module`; false with an exception set.
bool add_event_members(PyObject* module) noexcept;

}  // namespace quorvex::python
