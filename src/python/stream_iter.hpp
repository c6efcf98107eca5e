#pragma once

// quorvex.event's StreamIter: the asynchronous iterator over one persistent WebSocket stream,
// yielding every message decoded from JSON into Python objects.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "exchanges/stream.hpp"

namespace quorvex::python {

/// A new StreamIter over `stream`; null with an exception set. Requires the interpreter lock.
PyObject* new_stream_iter(std::shared_ptr<exchanges::JsonStream> stream) noexcept;

}  // namespace quorvex::python
