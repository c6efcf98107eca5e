#pragma once

// An awaitable that is complete from the start: `await` on it gives its value at once, without an
// asyncio future, a done-callback or a trip through the loop. Calls whose result is ready when
// they are made (a message already in the receive buffer, room in the outgoing queue) return one.
// It also answers what callers ask of a finished future: done(), cancelled(), cancel() (False),
// result() and exception().

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvex::python {

/// A new completed awaitable holding `value` (stolen); null with an exception set on failure
/// (`value` is released then too).
PyObject* new_completed_awaitable(PyObject* value) noexcept;

/// The same, except that awaiting it first yields once (as `await asyncio.sleep(0)` does): the task
/// running it lets the loop run one turn, then gets `value`.
PyObject* new_awaitable_after_a_turn(PyObject* value) noexcept;

}  // namespace quorvex::python
