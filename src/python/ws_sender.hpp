#pragma once

// quorvex.event.WsSender: queues text messages and pings on one WebSocket connection.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "websocket/outgoing_queue.hpp"

namespace quorvex::python {

PyTypeObject* ws_sender_type() noexcept;

/// A new WsSender that owns `sender`; null with an exception set. Requires the interpreter lock.
PyObject* new_ws_sender(websocket::OutgoingSender sender) noexcept;

}  // namespace quorvex::python
