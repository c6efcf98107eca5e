#pragma once

// The body of quorvex.event.ws_stream once its arguments are checked, with the connection options
// open to the caller (the shipped function uses the defaults; tests shorten the time limits).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <string>

#include "exchanges/stream.hpp"

namespace quorvex::python {

/// Starts opening the stream and returns the awaitable of (WsSender, StreamIter); null with an
/// exception set. Requires the interpreter lock and a running loop.
PyObject* start_ws_stream(std::string url, std::chrono::milliseconds heartbeat_interval, PyObject* py_client,
                          exchanges::StreamOptions options) noexcept;

}  // namespace quorvex::python
