#pragma once

// The exchange stream adapter: a persistent WebSocket connection whose messages are JSON values.
//
//   stream(url, heartbeat_interval, on_connected, heartbeat, done, cancel, context)
//
// makes the first connection (no retry), runs `on_connected`, starts the sender task with the
// heartbeat (every 30 seconds when no interval is given) and registers the connection in CONN_POOL;
// `done` gets (conn_id, JsonStream) or ExchangeWsError::ConnectFailure. Later failures (reconnects,
// heartbeat calls) never reach the caller: the stream reconnects and logs them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "exchanges/error.hpp"
#include "json/value.hpp"
#include "websocket/connection.hpp"
#include "websocket/decoded_stream.hpp"

namespace quorvex::exchanges {

struct StreamOptions {
    static constexpr std::chrono::milliseconds kDefaultHeartbeatInterval{30'000};
    websocket::ConnectionOptions connection;
};

/// Items are a JSON value, or empty (a control frame, a message that is not JSON, a reconnect).
using JsonStream = websocket::DecodedStream<json::Value>;

struct StreamStarted {
    std::uint64_t conn_id = 0;
    std::shared_ptr<JsonStream> stream;
};
using StreamOutcome = std::variant<StreamStarted, ExchangeWsError, websocket::Cancelled, websocket::Panicked>;

/// See the file comment. `done` runs exactly once on a runtime thread (`Cancelled` when `cancel`
/// fired first). `context` goes to the first on-connected call.
void stream(std::string url, std::optional<std::chrono::milliseconds> heartbeat_interval,
            websocket::WsHandler on_connected, websocket::WsHandler heartbeat, std::function<void(StreamOutcome)> done,
            runtime::CancellationPtr cancel = nullptr, websocket::CallerContext context = nullptr,
            StreamOptions options = {});

/// The decoder of the stream: a message's bytes as a JSON document.
Result<json::Value, websocket::DecodeError> decode_json(std::string_view bytes);

}  // namespace quorvex::exchanges
