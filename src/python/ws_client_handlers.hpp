#pragma once

// The client object's "on_connected" and "heartbeat" methods as connection handlers.
//
// A handler call arrives on a runtime thread, which never waits for the interpreter lock: the
// method is looked up and called on the event loop's thread (a new WsSender as its argument), the
// awaitable it returns runs there as a task, and its outcome completes the call. A failure of any
// step, or an awaitable that raises or is cancelled, fails the call with the Python exception's
// text ("<type qualname>: <str(exception)>").

#include <memory>
#include <optional>

#include "python/asyncio_bridge.hpp"
#include "python/bind/ref.hpp"
#include "websocket/handler.hpp"

namespace quorvex::python {

/// What a stream request carries for the connection attempts it drives: the loop (and context)
/// on which "on_connected" runs.
struct DriverLoop {
    LoopHandle loop;
};

/// The one strong reference to the client object that a stream's handlers share. The StreamIter
/// shows it to the garbage collector, so that a client keeping its own StreamIter is collected.
using ClientRef = std::shared_ptr<const py::ref>;

/// Calls `method` of `client`. With `fixed_loop`, every call runs on that loop; without, on the
/// loop of the DriverLoop that the call's request carries (a call without one fails).
websocket::WsHandler python_method_handler(ClientRef client, const char* method, std::optional<LoopHandle> fixed_loop);

}  // namespace quorvex::python
