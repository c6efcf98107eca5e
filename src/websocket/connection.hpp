#pragma once

// WebSocket connections and streams.
//
//   websocket_conn  opens one connection: TCP, TLS for wss (the platform's default trust store,
//                   SNI, host-name check), the upgrade handshake, the on-connected handler; then
//                   starts the connection's sender task (outgoing queue + heartbeat) and hands out
//                   a stream that reads the connection on demand and ends with it.
//   persist_conn    the same, then keeps reconnecting (backoff 1, 2, 4 ... 60 units, never reset)
//                   whenever the current connection ends; registers the connection's sender in
//                   CONN_POOL under a new conn_id.
//
// Everything runs on the shared runtime; results come back through callbacks. Each stream has one
// strand on which its connections' reads, writes, timers and the sender task run.
//
// Reading is demand-driven: nothing is read from the socket unless a `next()` request is pending.
// The receive buffer is parsed by the pure frame reader, so an already-buffered message can be
// taken without I/O (try_next_ready()).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/cancellation.hpp"
#include "websocket/error.hpp"
#include "websocket/handler.hpp"
#include "websocket/options.hpp"
#include "websocket/outgoing_queue.hpp"

namespace quorvex::websocket {

/// A text or binary message as received (text is valid UTF-8).
struct RawMessage {
    bool binary = false;
    std::string payload;
};

/// One item of a stream: a message, or nothing (a ping, a pong, or the notice that a new
/// connection is up after a reconnect).
struct RawItem {
    std::optional<RawMessage> message;
    /// Which connection of the stream it came from: 1 for the first, one more per reconnect.
    std::uint64_t connection = 1;
};

/// The single connection of a websocket_conn stream is over. (A persistent stream never ends.)
struct StreamEnded {};
/// The request was cancelled before it produced anything.
struct Cancelled {};
/// An internal failure (a bug) ended the request; reported rather than hidden.
struct Panicked {
    std::string message;
};

using NextOutcome = std::variant<RawItem, StreamEnded, Cancelled, Panicked>;
using NextCallback = std::function<void(NextOutcome)>;
/// Decides, on the stream's strand, whether a request completes with an item (true) or goes on
/// reading in the same turn (false). May change the item.
using ItemFilter = std::function<bool(RawItem& item)>;

namespace detail {
class StreamState;
}

/// The read side of one connection (websocket_conn) or of a reconnecting one (persist_conn).
/// Shared through std::shared_ptr; the last handle going away ends the current connection (its
/// sender task stops, queued messages are dropped, the socket closes).
class MessageStream {
public:
    explicit MessageStream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
    ~MessageStream();
    MessageStream(const MessageStream&) = delete;
    MessageStream& operator=(const MessageStream&) = delete;

    /// Asks for the next item. Requests are served one at a time, in the order of the calls (a
    /// fair FIFO): concurrent callers take consecutive items. `done` runs exactly once, on a
    /// runtime thread. Firing `cancel` withdraws a waiting request or drops the running one at its
    /// next wait (a socket read, a reconnect attempt, a backoff wait), with `Cancelled`; the
    /// stream stays usable and the next request carries on where this one stopped.
    /// `context` goes to the on-connected handler calls of the reconnect attempts this request
    /// makes. With `keep`, items it refuses are consumed within the same request (other requests
    /// wait), so a consumer can skip empty or undecodable items and still take consecutive ones.
    void next(NextCallback done, runtime::CancellationPtr cancel = nullptr, CallerContext context = nullptr,
              ItemFilter keep = nullptr);

    /// The next item without any I/O or thread hop, when it is a message already complete in the
    /// receive buffer, no request is pending and no reconnect is due; nullopt otherwise (then
    /// use next()). Any thread; the caller must not run next() concurrently with it.
    std::optional<RawItem> try_next_ready();

    /// The id under which a persistent stream is registered in CONN_POOL; 0 for websocket_conn.
    std::uint64_t conn_id() const noexcept;

private:
    std::shared_ptr<detail::StreamState> state_;
};

using ReadStream = MessageStream;
using PersistentStream = MessageStream;

struct Connected {
    std::shared_ptr<ReadStream> stream;
    OutgoingSender sender;  ///< the handle created together with the queue
};
using ConnectOutcome = std::variant<Connected, Error, Cancelled, Panicked>;

/// Opens one connection (see the file comment). `done` runs exactly once on a runtime thread;
/// with `Cancelled` when `cancel` fired first (the attempt is abandoned at its next wait and
/// nothing stays open). `heartbeat_interval` of zero means no heartbeat calls.
void websocket_conn(std::string url, std::chrono::milliseconds heartbeat_interval, WsHandler on_connected,
                    WsHandler on_heartbeat, std::function<void(ConnectOutcome)> done,
                    runtime::CancellationPtr cancel = nullptr, CallerContext context = nullptr,
                    ConnectionOptions options = {});

struct PersistConnected {
    std::uint64_t conn_id = 0;
    std::shared_ptr<PersistentStream> stream;
};
using PersistOutcome = std::variant<PersistConnected, Error, Cancelled, Panicked>;

/// Opens the first connection without retry; on success draws a conn_id from CONN_ID, registers a
/// clone of the sender in CONN_POOL and returns the reconnecting stream.
void persist_conn(std::string url, std::chrono::milliseconds heartbeat_interval, WsHandler on_connected,
                  WsHandler on_heartbeat, std::function<void(PersistOutcome)> done,
                  runtime::CancellationPtr cancel = nullptr, CallerContext context = nullptr,
                  ConnectionOptions options = {});

}  // namespace quorvex::websocket
