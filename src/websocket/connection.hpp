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
// taken without I/O (try_next_ready()), and a consumer with an event loop of its own can read a
// plain TCP socket itself, without blocking, when the loop says it is readable (begin_direct()).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

/// A message seen in place (MessageStream::try_take_ready).
struct MessageView {
    bool binary = false;
    std::string_view payload;
    /// Which connection of the stream it came from (as RawItem::connection).
    std::uint64_t connection = 1;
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

/// What one non-blocking read on the consumer's thread came to (see MessageStream::read_direct).
struct DirectStep {
    enum class Kind : std::uint8_t {
        message,   ///< `item` holds a text or binary message
        wait,      ///< nothing complete and the socket has nothing more: wait until it is readable
        handover,  ///< something only the runtime handles (a control frame, the end, a failure)
    };
    Kind kind = Kind::wait;
    std::optional<RawItem> item;
};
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
    /// The same, with the message left where the receive buffer holds it: `consume(message)` runs
    /// on this thread while the stream is held, and the bytes are valid only during that call.
    /// False when no message was ready.
    template <class Consume>
    bool try_take_ready(Consume&& consume) {
        using F = std::remove_reference_t<Consume>;
        return take_ready([](void* f, const MessageView& message) { (*static_cast<F*>(f))(message); },
                          const_cast<void*>(static_cast<const void*>(&consume)));
    }

    /// Takes the stream's turn for a caller that reads the socket on its own thread: possible when
    /// no request is pending, the connection is up, plain TCP, with nothing left for the runtime to
    /// deal with first. Returns the socket to watch for readability, or -1 (then use next()).
    /// The turn is held until end_direct() or handover().
    int begin_direct();
    /// With the turn: the next message from the buffer, reading the socket without blocking when
    /// the buffer has no complete one. After `handover` the caller must call handover().
    DirectStep read_direct();
    /// With the turn: gives it up (requests queued meanwhile start).
    void end_direct();
    /// With the turn: the runtime carries the read on as a request at the head of the queue (see
    /// next()); its first wait for data ends at `deadline` (the silence limit counted from the
    /// consumer's demand).
    void handover(NextCallback done, runtime::CancellationPtr cancel, CallerContext context, ItemFilter keep,
                  std::chrono::steady_clock::time_point deadline);
    /// How long a request may wait for data before the connection counts as dead.
    std::chrono::milliseconds silence_limit() const noexcept;

    /// The id under which a persistent stream is registered in CONN_POOL; 0 for websocket_conn.
    std::uint64_t conn_id() const noexcept;

private:
    bool take_ready(void (*consume)(void*, const MessageView&), void* consumer);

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
