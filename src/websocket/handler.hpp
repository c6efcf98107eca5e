#pragma once

// The shape of the on-connected and heartbeat handlers: a shared, thread-safe callable that takes a
// sender of the connection and completes asynchronously with success or an Error.

#include <functional>
#include <memory>
#include <optional>

#include "runtime/cancellation.hpp"
#include "websocket/error.hpp"
#include "websocket/outgoing_queue.hpp"

namespace quorvex::websocket {

/// Opaque data of whoever drives a stream request (the Python boundary puts its event loop and
/// context here); handed to the on-connected handler of the connection attempts that request
/// makes. Null for heartbeat calls and when the caller gave none.
using CallerContext = std::shared_ptr<void>;

/// Completes one handler call: nullopt for success. May be called from any thread, at most once
/// counts; calling it after the call was abandoned does nothing.
using HandlerDone = std::function<void(std::optional<Error>)>;

struct HandlerCall {
    OutgoingSender sender;          ///< a handle of the connection's queue, the handler's to keep
    HandlerDone done;
    runtime::CancellationPtr cancel;  ///< fired when the connection abandons the call
    CallerContext context;
};

/// Called on a runtime worker thread; must not block. It returns at once and completes the call
/// through `call.done`, now or later, from any thread.
using WsHandlerFn = std::function<void(HandlerCall call)>;
using WsHandler = std::shared_ptr<const WsHandlerFn>;

inline WsHandler make_handler(WsHandlerFn fn) { return std::make_shared<const WsHandlerFn>(std::move(fn)); }

}  // namespace quorvex::websocket
