#pragma once

// Native callbacks on an event loop's own thread: a descriptor watched with `loop.add_reader`,
// and a one-off timer with `loop.call_later`. They let native code wait on the loop's thread
// itself, with no worker thread in between.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>

#include "python/bind/ref.hpp"

namespace quorvex::python {

/// A Python callable without arguments that runs `on_call`. When the callable is freed (its owner,
/// the loop, let go of it), `on_free` runs, with the interpreter lock held. Null with an exception
/// set on failure. Requires the lock.
py::ref new_loop_callback(std::function<void()> on_call, std::function<void()> on_free = nullptr) noexcept;

/// Has `loop` call `callback` whenever `descriptor` is readable. 1 when it does; 0, with nothing
/// set, when the loop cannot watch descriptors (a proactor loop); -1 with an exception set.
int add_reader(PyObject* loop, int descriptor, PyObject* callback) noexcept;

/// `loop.call_later(seconds, callback)`: the timer handle, or null with an exception set.
py::ref call_later(PyObject* loop, double seconds, PyObject* callback) noexcept;

/// Cancels a timer handle made by call_later (a null one is ignored).
void cancel_timer(const py::ref& handle) noexcept;

/// The running loop of this thread (a new reference), or null with asyncio's RuntimeError set.
py::ref running_loop() noexcept;

}  // namespace quorvex::python
