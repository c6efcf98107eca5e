/*
 * Adapts the persistent WebSocket connection into a stream of JSON values. stream passes wrapped
 * handlers to persist_conn, along with a completion that maps each persist outcome to a
 * StreamOutcome. On success that completion builds a JsonStream decoding with decode_json.
 */
#include "exchanges/stream.hpp"

#include "json/parse.hpp"

namespace quorvex::exchanges {
namespace {

/// A per-connection wrapper: each call holds its own reference to the shared handler.
websocket::WsHandler wrap(websocket::WsHandler handler) {
    // A null handler stays null instead of being wrapped around nothing.
    if (!handler) return nullptr;
    return websocket::make_handler([handler = std::move(handler)](websocket::HandlerCall call) {
        websocket::WsHandler held = handler;
        (*held)(std::move(call));
    });
}

}  // namespace

Result<json::Value, websocket::DecodeError> decode_json(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    // Both the parse error's message and its debug rendering go into the DecodeError.
    if (!parsed) return fail(websocket::DecodeError{parsed.error().to_string(), parsed.error().debug()});
    return std::move(parsed).value();
}

void stream(std::string url, std::optional<std::chrono::milliseconds> heartbeat_interval,
            websocket::WsHandler on_connected, websocket::WsHandler heartbeat, std::function<void(StreamOutcome)> done,
            runtime::CancellationPtr cancel, websocket::CallerContext context, StreamOptions options) {
    // A missing interval becomes StreamOptions::kDefaultHeartbeatInterval before the connection
    // sees it.
    websocket::persist_conn(
        std::move(url), heartbeat_interval.value_or(StreamOptions::kDefaultHeartbeatInterval), wrap(std::move(on_connected)),
        wrap(std::move(heartbeat)),
        [done = std::move(done)](websocket::PersistOutcome outcome) {
            // Any outcome that is not connected, an error or panicked is reported as Cancelled.
            if (auto* started = std::get_if<websocket::PersistConnected>(&outcome)) {
                done(StreamStarted{started->conn_id, std::make_shared<JsonStream>(std::move(started->stream), decode_json)});
            } else if (auto* error = std::get_if<websocket::Error>(&outcome)) {
                // A failed connection reaches the caller only as ConnectFailure wrapping the
                // WebSocket error.
                done(ExchangeWsError(ExchangeWsError::ConnectFailure{std::move(*error)}));
            } else if (auto* panicked = std::get_if<websocket::Panicked>(&outcome)) {
                done(std::move(*panicked));
            } else {
                done(websocket::Cancelled{});
            }
        },
        std::move(cancel), std::move(context), options.connection);
}

}  // namespace quorvex::exchanges
