#pragma once

// quorvex.event's StreamIter: the asynchronous iterator over one persistent WebSocket stream,
// yielding every message decoded from JSON into Python objects.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "exchanges/stream.hpp"
#include "python/ws_client_handlers.hpp"

namespace quorvex::python {

/// A new StreamIter over `stream`, whose handlers call `client`; null with an exception set.
/// Requires the interpreter lock.
PyObject* new_stream_iter(std::shared_ptr<exchanges::JsonStream> stream, ClientRef client) noexcept;

}  // namespace quorvex::python
