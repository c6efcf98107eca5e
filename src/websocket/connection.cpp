// The connection machinery: transport (TCP, TLS), the opening handshake, the read loop, the sender
// task with its heartbeat, and the streams with their request queue and reconnects. All Asio code
// of the component lives in this one translation unit.

#include "websocket/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>

#include "http/url.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "support/random_seed.hpp"
#include "websocket/conn_pool.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/mask_source.hpp"
#include "websocket/platform_trust.hpp"

namespace quorvex::websocket {
namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The target of every record this file logs; a sink can filter on it.
constexpr const char* kTarget = "quorvex_websocket";
// Space asked of the frame reader before each socket read, so one read takes at most 64 KiB.
constexpr std::size_t kReadChunk = 64 * 1024;
/// Receive buffers up to this size are kept between reads.
constexpr std::size_t kKeptBuffer = 256 * 1024;
/// How long the end of a connection may wait for a write in progress before the socket closes.
constexpr std::chrono::seconds kWriteGrace{5};

// The aborted error is the one is_cancellation recognises, so throwing it ends a coroutine as
// cancelled rather than as panicked.
[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

/// An operation that ended because the coroutine was cancelled ends the coroutine too.
void throw_if_aborted(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw_cancelled();
}

// Errors of the system category keep their errno so that ClientError can classify them; any other
// category, such as the resolver's, carries only its message text.
ClientError io_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return ClientError::from_errno(ec.value());
    return ClientError::io(ec.message());
}

/// Suspends the awaiting coroutine until `start`'s completion function is called (from any
/// thread) and resumes it on its own executor with the value. Cancelling the coroutine calls
/// `on_cancel` and resumes it with nullopt. Callers pass named lambdas: GCC 12 destroys lambda
/// temporaries of a co_await expression twice.
template <class T, class Start, class OnCancel>
asio::awaitable<std::optional<T>> wait_for_callback(const Start& start, const OnCancel& on_cancel) {
    // The handler is kept in shared state so that only one of completion and cancellation resumes
    // the coroutine: whichever takes it out first under the mutex wins, and the other finds it
    // empty and does nothing.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
        [start, on_cancel](auto handler) {
            using Handler = decltype(handler);
            struct State {
                std::mutex mutex;
                std::optional<Handler> handler;
            };
            // The coroutine's executor is captured now, because the completion may come from any
            // thread and the resumption must be posted back to it.
            auto executor = asio::get_associated_executor(handler);
            auto state = std::make_shared<State>();
            auto slot = asio::get_associated_cancellation_slot(handler);
            state->handler.emplace(std::move(handler));
            // finish may be called both by the callback's thread and by the cancellation slot;
            // only the first call takes the handler, and later calls return at once.
            auto finish = [state, executor](std::optional<T> value) {
                std::optional<Handler> taken;
                {
                    const std::lock_guard lock(state->mutex);
                    if (!state->handler) return;
                    taken.emplace(std::move(*state->handler));
                    state->handler.reset();
                }
                // Posting rather than calling resumes the coroutine on its own executor, off the
                // caller's stack and outside the mutex.
                asio::post(executor, [h = std::move(*taken), value = std::move(value)]() mutable {
                    // Removes the cancellation handler installed below before resuming, so the
                    // slot stops referring to this wait's finish and state.
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(std::move(value));
                });
            };
            // Without a connected slot the wait cannot be cancelled, and on_cancel is never
            // called.
            if (slot.is_connected()) {
                slot.assign([finish, on_cancel](asio::cancellation_type) mutable {
                    on_cancel();
                    finish(std::nullopt);
                });
            }
            // The handler is stored before start runs, so a start that calls finish at once, on
            // this thread, still resumes the coroutine correctly.
            start(finish);
        },
        asio::use_awaitable);
}

/// Calls a handler and waits for its result; cancelling the coroutine abandons the call.
asio::awaitable<std::optional<Error>> call_handler(const WsHandler& handler, OutgoingSender sender, CallerContext context) {
    // Shared with the HandlerCall, so the handler can see that the wait was abandoned even after
    // this coroutine is gone.
    auto cancel = std::make_shared<runtime::Cancellation>();
    const auto start = [&](auto finish) {
        // The call carries the sender, a reply callback that passes the handler's error to finish,
        // the cancellation, and the caller's context.
        HandlerCall call{std::move(sender), [finish](std::optional<Error> e) mutable { finish(std::move(e)); }, cancel,
                         std::move(context)};
        try {
            (*handler)(std::move(call));
        } catch (const std::exception& e) {
            // A handler that throws is reported as an unknown error, so the coroutine is not left
            // suspended for ever.
            finish(Error::unknown(e.what()));
        }
    };
    const auto abandon = [cancel] { cancel->cancel(); };
    auto result = co_await wait_for_callback<std::optional<Error>>(start, abandon);
    // nullopt means the wait was cancelled; throwing the abort ends the calling coroutine as
    // cancelled too.
    if (!result) throw_cancelled();
    co_return std::move(*result);
}

// Room for 4 characters per 3 bytes rounded up plus the NUL that EVP_EncodeBlock writes: 16 bytes
// get 4 * 6 + 1 = 25, then resize keeps the 24 characters it reports.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The value the server must send in Sec-WebSocket-Accept: base64 of the SHA-1 digest of the key
// with the handshake's fixed GUID appended.
std::string accept_key(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
    return base64(digest, length);
}

// ASCII case-insensitive comparison for header values; strings of different lengths are never
// equal.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

/// True when the comma-separated header value lists `token` (ASCII case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    // Splits the value on commas, trims spaces and tabs from each item and compares it with the
    // token: "keep-alive, Upgrade" matches "upgrade" on its second item. An empty value lists
    // nothing.
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The Close code sent when the connection fails: 1007 for invalid UTF-8, 1009 for a message over a
// size limit, 1002 for any other error.
std::uint16_t close_code_for(const ClientError& error) {
    switch (error.kind) {
        case ClientError::Kind::utf8: return 1007;
        case ClientError::Kind::capacity: return 1009;
        default: return 1002;
    }
}

/// TCP or TLS over TCP.
///
/// A plain TCP socket can be parked: taken out of the runtime's reactor while the consumer's own
/// thread reads and writes it directly, so that arriving data wakes no worker. Any I/O through the
/// transport takes it back first. Strand only, like the rest of the class.
class Transport {
public:
    explicit Transport(const asio::any_io_executor& executor) : tcp_(executor) {}
    // Destroying the transport closes whichever socket it holds, parked or not.
    ~Transport() { close(); }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    tcp::socket& socket() { return tcp_; }

    /// Parks an open plain TCP socket that has no operation in progress.
    void park() {
        // A TLS socket is never parked, since its bytes must pass through the TLS stream; a socket
        // already parked or not open is left as it is.
        if (tls_ || parked_ >= 0 || !tcp_.is_open()) return;
        boost::system::error_code ec;
        // The protocol family is saved so that unpark can hand the descriptor back to the socket
        // object with the same family.
        const auto endpoint = tcp_.local_endpoint(ec);
        if (ec) return;
        protocol_ = endpoint.protocol();
        // release gives up the descriptor without closing it; on failure the socket stays with the
        // reactor and nothing is parked.
        const int descriptor = tcp_.release(ec);
        if (!ec) parked_ = descriptor;
    }

    void start_tls(std::unique_ptr<asio::ssl::context> context) {
        tls_context_ = std::move(context);
        // The TCP socket moves into the TLS stream; from then on tcp_ is empty, and lowest()
        // reaches the socket through the stream.
        tls_.emplace(std::move(tcp_), *tls_context_);
    }
    asio::ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }

    template <class Token>
    auto read_some(asio::mutable_buffer buffer, Token&& token) {
        // Every read or write first takes a parked socket back into the reactor.
        unpark();
        if (tls_) return tls_->async_read_some(buffer, std::forward<Token>(token));
        return tcp_.async_read_some(buffer, std::forward<Token>(token));
    }

    template <class Token>
    auto write(asio::const_buffer buffer, Token&& token) {
        unpark();
        // async_write completes only when the whole buffer is written or an error occurs, so a
        // frame is never half sent by a success.
        if (tls_) return asio::async_write(*tls_, buffer, std::forward<Token>(token));
        return asio::async_write(tcp_, buffer, std::forward<Token>(token));
    }

    void close() {
        // A parked descriptor belongs to no socket object, so it is closed directly, and only
        // once.
        if (parked_ >= 0) {
            ::close(std::exchange(parked_, -1));
            return;
        }
        boost::system::error_code ignored;
        // Under TLS this closes the TCP socket below the stream, without a TLS shutdown.
        lowest().close(ignored);
    }

private:
    tcp::socket& lowest() { return tls_ ? tls_->next_layer() : tcp_; }

    void unpark() {
        if (parked_ < 0) return;
        boost::system::error_code ec;
        tcp_.assign(protocol_, parked_, ec);
        // On failure the socket stays parked (closed by close()); the operation that follows
        // fails on the socket object, which is not open.
        if (!ec) parked_ = -1;
    }

    tcp::socket tcp_;
    int parked_ = -1;  ///< the socket while parked
    // Meaningful only while the socket is parked; park sets it.
    tcp protocol_ = tcp::v4();
    std::unique_ptr<asio::ssl::context> tls_context_;
    std::optional<asio::ssl::stream<tcp::socket>> tls_;
};

/// The sender task's shared flags (strand only).
struct SenderControl {
    // started is set by start_sender_task; ended is set once, either by signal_exit or by the send
    // loop finding the queue at its end.
    bool started = false;
    bool ended = false;
    // Ends the heartbeat coroutine when the sender task ends.
    asio::cancellation_signal heartbeat_cancel;
};

/// The writing half's state. The send loop uses it; a direct write (see set_direct_writer) uses it
/// only under the queue's lock while the send loop waits with nothing in hand, so never both.
struct WriteSide {
    int descriptor = -1;  ///< for direct writes: plain TCP only
    MaskSource masks;
    std::string frame;   ///< the encoded frame being written
    std::string unsent;  ///< the end of a frame a direct write could not finish: goes out first
    bool closed = false; ///< a Close frame went out, or the transport broke
};

/// Encodes `message` into `side.frame`; an error for a control frame that is too big.
std::optional<ClientError> encode_message(WriteSide& side, const WsMessage& message) {
    Opcode opcode = Opcode::text;
    std::string close_bytes;
    std::string_view payload = message.payload;
    switch (message.kind) {
        case MessageKind::text: opcode = Opcode::text; break;
        case MessageKind::binary: opcode = Opcode::binary; break;
        case MessageKind::ping: opcode = Opcode::ping; break;
        case MessageKind::pong: opcode = Opcode::pong; break;
        case MessageKind::close:
            opcode = Opcode::close;
            // A Close message's code and reason are encoded into the payload by close_payload.
            close_bytes = close_payload(message.close);
            payload = close_bytes;
            break;
    }
    // Control frames carry at most 125 bytes: a 126-byte ping is refused before anything is
    // encoded, so side.frame keeps its previous contents.
    if (is_control(opcode) && payload.size() > 125) {
        return ClientError::protocol("Control frame too big (payload must be 125 bytes or less)");
    }
    side.frame.clear();
    // Each frame takes a fresh mask from the side's mask source; the frame buffer is cleared and
    // reused from one message to the next.
    encode_frame(side.frame, opcode, payload, side.masks.next());
    // After a Close frame, write_message refuses every later message with already_closed.
    if (opcode == Opcode::close) side.closed = true;
    return std::nullopt;
}

void log_send_result(const std::optional<ClientError>& error) {
    if (!error) {
        QUORVEX_LOG(debug, kTarget, "Sent websocket message successfully");
    } else {
        QUORVEX_LOG(error, kTarget, "Failed to send websocket message: " + to_string(*error));
    }
}

/// A message written straight to the socket from the sender's thread, without blocking. What the
/// socket does not take at once is queued (nothing written) or, after a partial write, left in
/// `unsent` for the send loop. Messages the send loop would refuse are queued so that it reports
/// them as it always does.
DirectWrite write_directly(WriteSide& side, const WsMessage& message) {
    // The default DirectWrite is returned for a closed side, a TLS connection (no descriptor) or a
    // Close message, so those go through the queue and the send loop instead.
    if (side.closed || side.descriptor < 0 || message.kind == MessageKind::close) return {};
    // A control frame too big leaves `side.frame` as it was (the frame before): never send that.
    if (encode_message(side, message)) return {};
    ssize_t count = 0;
    do {
        // MSG_DONTWAIT keeps the sender's thread from blocking, and MSG_NOSIGNAL turns a write to
        // a closed peer into an error instead of SIGPIPE.
        count = ::send(side.descriptor, side.frame.data(), side.frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (count < 0 && errno == EINTR);
    // A full socket buffer means no byte went out, so the message can still be queued whole.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (count < 0) {
        // A broken transport stays broken: later messages fail without touching the socket.
        side.closed = true;
        // The failure is logged by the returned callable, for the caller to run, rather than here.
        return {true, false, [error = ClientError::from_errno(errno)] { log_send_result(error); }};
    }
    const auto written = static_cast<std::size_t>(count);
    // A partial write: if 10 bytes of a 30-byte frame went out, the other 20 wait in unsent, and
    // the send loop writes them before anything else so the frame stays whole on the wire.
    if (written < side.frame.size()) {
        side.unsent.assign(side.frame, written);
        return {true, true, nullptr};
    }
    return {true, false, [] { log_send_result(std::nullopt); }};
}

/// What a read produced for the stream: an item, or the end of the connection.
struct ReadResult {
    // Not ended and no message is an empty item, which read_item returns after it handles a ping
    // or a pong.
    bool ended = false;
    std::optional<RawMessage> message;
};

// One open WebSocket connection. Its members are used on its strand, except the atomics and the
// queue, which locks itself. The stream, the send loop, the heartbeat and posted callbacks each
// hold a shared reference, so it lives until the last of them ends.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The read loop's coin is seeded from the kernel and truncated to 32 bits.
    Connection(asio::any_io_executor executor, const ConnectionOptions& options)
        : executor_(executor), transport_(executor), timer_(executor), guard_timer_(executor), options_(options),
          reader_(options.limits), queue_(options.queue_buffer), masks_(static_cast<std::uint32_t>(random_seed())) {}

    Transport& transport() { return transport_; }
    FrameReader& reader() { return reader_; }
    OutgoingQueue& queue() { return queue_; }

    void set_pong_sender(OutgoingSender sender) { pong_sender_.emplace(std::move(sender)); }

    /// Spawns the sender task: the send loop and the heartbeat, on the connection's strand.
    void start_sender_task(std::chrono::milliseconds interval, WsHandler on_heartbeat, OutgoingSender sender) {
        // started is set first, so that from now on signal_exit leaves closing the socket to the
        // send loop and the grace timer.
        sender_->started = true;
        queue_.start_draining();
        // Direct writes from the sender's thread need a raw descriptor, so only plain TCP gets a
        // direct writer; under TLS every message goes through the send loop.
        if (transport_.tls() == nullptr) {
            descriptor_ = transport_.socket().native_handle();
            write_->descriptor = descriptor_;
            // The direct writer holds only the WriteSide, through its shared pointer, not the
            // connection.
            queue_.set_direct_writer([side = write_](const WsMessage& message) { return write_directly(*side, message); });
        }
        auto self = shared_from_this();
        asio::co_spawn(executor_, send_loop(self), [](std::exception_ptr failure) {
            if (failure) QUORVEX_LOG(error, kTarget, "Websocket sender task failed: " + exception_message(failure));
        });
        // The heartbeat's outcome is ignored; emitting heartbeat_cancel cancels it through this
        // slot.
        asio::co_spawn(executor_, heartbeat(self, interval, std::move(on_heartbeat), std::move(sender)),
                       asio::bind_cancellation_slot(sender_->heartbeat_cancel.slot(), [](std::exception_ptr) {}));
    }

    /// The exit signal (sent or dropped: the same to the sender task). Strand only.
    void signal_exit() {
        // From now on read_item reports the end at once, and request_park no longer parks the
        // socket.
        read_over_ = true;
        if (sender_->started && !sender_->ended) {
            sender_->ended = true;
            QUORVEX_LOG(warn, kTarget, "Websocket sender task has been exited");
            // The heartbeat stops at once, but the send loop goes on writing the control replies
            // already queued, such as a Close, and skips everything else.
            sender_->heartbeat_cancel.emit(asio::cancellation_type::terminal);
            // A write stuck on a peer that reads nothing must not keep the socket for ever.
            guard_timer_.expires_after(kWriteGrace);
            // The send loop cancels this timer when it ends; if the timer fires first, closing the
            // socket fails the stuck write.
            guard_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
                if (!ec) self->transport_.close();
            });
        }
        // Closing the queue lets the send loop take what is left and then find the end.
        queue_.close();
        // Without a sender task nothing else would close the socket, so it closes here.
        if (!sender_->started) transport_.close();
    }

    /// One item for the consumer; see the read loop in the file comment of connection.hpp. Its
    /// silence limit runs until `deadline` when given, else from now.
    asio::awaitable<ReadResult> read_item(std::optional<Clock::time_point> deadline = std::nullopt);

    /// The event a fast-path reader took out but could not use; the read loop handles it first.
    std::optional<ReadEvent>& stash() { return stash_; }
    /// The end or failure a direct read met; the read loop takes it in place of its next read.
    std::optional<boost::system::error_code>& read_failure() { return read_failure_; }
    bool read_over() const noexcept { return read_over_; }
    /// The socket a consumer may read itself: plain TCP only (-1 for TLS).
    int direct_descriptor() const noexcept { return descriptor_; }

    /// Any thread: the consumer reads directly now; park the socket once the runtime has no I/O
    /// on it in progress.
    void request_park() {
        // A socket already parked, or a park already posted, is not requested again; exchange
        // makes concurrent callers post only once.
        if (parked_.load(std::memory_order_relaxed) || park_requested_.exchange(true)) return;
        asio::post(executor_, [self = shared_from_this()] {
            self->park_requested_ = false;
            // Parks only when no transport read or write is in progress and the read side is still
            // open; a later read or write clears parked_ and takes the socket back.
            if (self->io_in_flight_ == 0 && !self->read_over_) {
                self->transport_.park();
                self->parked_ = true;
            }
        });
    }

private:
    static asio::awaitable<void> send_loop(std::shared_ptr<Connection> self);
    static asio::awaitable<void> heartbeat(std::shared_ptr<Connection> self, std::chrono::milliseconds interval,
                                           WsHandler on_heartbeat, OutgoingSender sender);
    asio::awaitable<std::optional<ClientError>> write_message(const WsMessage& message);
    asio::awaitable<std::optional<ClientError>> write_frame();
    asio::awaitable<ReadResult> handle_ping(std::string payload);
    void fail_connection(const ClientError& error);

    asio::any_io_executor executor_;
    Transport transport_;
    // The silence timer of read_item.
    asio::steady_timer timer_;
    // Bounds how long the send loop may keep the socket after the exit signal.
    asio::steady_timer guard_timer_;
    // Cancels the socket read in progress; emitted by the silence timer or on the consumer's
    // cancellation.
    asio::cancellation_signal read_cancel_;
    ConnectionOptions options_;
    FrameReader reader_;
    std::optional<ReadEvent> stash_;
    std::optional<boost::system::error_code> read_failure_;
    OutgoingQueue queue_;
    std::optional<OutgoingSender> pong_sender_;
    std::shared_ptr<SenderControl> sender_ = std::make_shared<SenderControl>();
    std::mt19937 masks_;  ///< the read loop's coin
    // Shared with the direct writer installed on the queue.
    std::shared_ptr<WriteSide> write_ = std::make_shared<WriteSide>();
    int descriptor_ = -1;  ///< the plain TCP socket, once the connection is open (-1 for TLS)
    int io_in_flight_ = 0; ///< transport operations in progress (strand only)
    // Set by the posted park and cleared by every transport operation; request_park reads it from
    // any thread.
    std::atomic<bool> parked_{false};
    std::atomic<bool> park_requested_{false};
    bool read_over_ = false;
};

asio::awaitable<std::optional<ClientError>> Connection::write_message(const WsMessage& message) {
    // A Close frame went out or the transport broke: nothing more is written.
    if (write_->closed) co_return ClientError{ClientError::Kind::already_closed, {}};
    if (auto error = encode_message(*write_, message)) co_return error;
    co_return co_await write_frame();
}

asio::awaitable<std::optional<ClientError>> Connection::write_frame() {
    // Counting the write keeps a posted park from releasing the socket under it; clearing parked_
    // lets a later request park again.
    ++io_in_flight_;
    parked_ = false;
    auto [ec, written] = co_await transport_.write(asio::buffer(write_->frame), asio::as_tuple(asio::use_awaitable));
    --io_in_flight_;
    (void)written;
    if (ec) {
        // A broken transport stays broken: later messages fail without touching the socket.
        write_->closed = true;
        // Errors of the SSL category become TLS errors, all others I/O errors.
        co_return ec.category() == asio::error::get_ssl_category() ? ClientError::tls(ec.message()) : io_error(ec);
    }
    co_return std::nullopt;
}

asio::awaitable<void> Connection::send_loop(std::shared_ptr<Connection> self) {
    OutgoingQueue& queue = self->queue_;
    SenderControl& control = *self->sender_;
    // The queue calls back once something can be taken. The loop is spawned without a cancellation
    // slot, so this wait is never cancelled and the ignore callback is never called.
    const auto wait_ready = [&queue](auto finish) { queue.on_ready([finish]() mutable { finish(true); }); };
    const auto ignore = [] {};
    while (true) {
        if (!self->write_->unsent.empty()) {
            // The end of a frame a direct write began: it goes out before anything else.
            self->write_->frame = std::exchange(self->write_->unsent, {});
            log_send_result(co_await self->write_frame());
            continue;
        }
        // A message, nothing at the moment (empty), or the end of the queue.
        OutgoingQueue::Taken taken = queue.try_take();
        if (taken.kind == OutgoingQueue::Taken::Kind::empty) {
            co_await wait_for_callback<bool>(wait_ready, ignore);
            continue;
        }
        // The queue ended with no exit signal: the sender task ends on its own and stops the
        // heartbeat with it.
        if (taken.kind == OutgoingQueue::Taken::Kind::ended) {
            if (!control.ended) {
                control.ended = true;
                QUORVEX_LOG(error, kTarget, "Websocket sender task exited unexpectedly");
                control.heartbeat_cancel.emit(asio::cancellation_type::terminal);
                queue.close();
            }
            break;
        }
        // The exit signal comes first: once it fired, only the connection's own replies go out.
        if (control.ended && !taken.control) continue;
        auto error = co_await self->write_message(*taken.message);
        // Failures of the connection's own control replies are not logged as message sends.
        if (taken.control) continue;
        log_send_result(error);
    }
    // Stops the grace timer so it cannot close the socket later; if the read side is already over,
    // the socket closes now.
    self->guard_timer_.cancel();
    if (self->read_over_) self->transport_.close();
}

asio::awaitable<void> Connection::heartbeat(std::shared_ptr<Connection> self, std::chrono::milliseconds interval,
                                            WsHandler on_heartbeat, OutgoingSender sender) {
    // An interval of zero or less, or no handler, means no heartbeat at all.
    if (interval.count() <= 0 || !on_heartbeat) co_return;
    asio::steady_timer timer(self->executor_);
    const auto start = Clock::now();
    // The tick due at the start is consumed without a call; ticks are never skipped or shifted, so
    // after a slow call the overdue ones follow back to back.
    for (std::int64_t tick = 1;; ++tick) {
        // Deadlines are start + n * interval: with 30 s the calls come at 30, 60 and 90 s however
        // long each takes, and a call from 30 s lasting 70 s makes the 60 s and 90 s ticks run
        // back to back.
        timer.expires_at(start + tick * interval);
        co_await timer.async_wait(asio::use_awaitable);
        // The exit signal may come while the timer waits; checking after each tick stops the
        // calls.
        if (self->sender_->ended) co_return;
        // The handler gets a copy of the outgoing sender and no caller context.
        auto error = co_await call_handler(on_heartbeat, sender, nullptr);
        if (!error) {
            QUORVEX_LOG(debug, kTarget, "succesfully completed heartbeat");
        } else {
            QUORVEX_LOG(error, kTarget, "failed to execute on_heartbeat: " + to_string(*error));
        }
    }
}

void Connection::fail_connection(const ClientError& error) {
    QUORVEX_LOG(warn, kTarget, "Connection closed: " + to_string(error));
    // An I/O failure means the transport is broken, so no Close frame is attempted; any other
    // failure queues a Close with its matching code first.
    if (error.kind != ClientError::Kind::io) {
        queue_.push_control(WsMessage::close_message(CloseFrame{close_code_for(error), {}}));
    }
    signal_exit();
}

asio::awaitable<ReadResult> Connection::handle_ping(std::string payload) {
    if (runtime::log::enabled(runtime::log::Level::debug, kTarget)) {
        runtime::log::write(runtime::log::Level::debug, kTarget, "Received PING frame: " + utf8_lossy(payload));
    }
    // The protocol's own answer echoes the payload; then the empty pong of the read loop.
    queue_.push_control(WsMessage::pong(std::move(payload)));
    // Without the option only the echoing pong goes out, and the read yields an empty item.
    if (!options_.empty_pong_per_ping) co_return ReadResult{};
    auto cancel = std::make_shared<runtime::Cancellation>();
    const auto start = [&](auto finish) {
        // The empty pong goes through the ordinary sender and this read waits until it is sent; a
        // failed send ends the connection.
        pong_sender_->send(WsMessage::pong({}), [finish](std::optional<SendError> e) mutable { finish(e); }, cancel);
    };
    const auto abandon = [cancel] { cancel->cancel(); };
    auto result = co_await wait_for_callback<std::optional<SendError>>(start, abandon);
    if (!result) throw_cancelled();
    if (*result) {
        QUORVEX_LOG(error, kTarget, "Failed to send message to websocket connection: " + std::string(to_string(**result)));
        signal_exit();
        co_return ReadResult{true, std::nullopt};
    }
    QUORVEX_LOG(debug, kTarget, "Responded with an empty PONG frame");
    co_return ReadResult{};
}

asio::awaitable<ReadResult> Connection::read_item(std::optional<Clock::time_point> given_deadline) {
    auto self = shared_from_this();
    // After the exit signal every read reports the end without touching the socket.
    if (read_over_) {
        QUORVEX_LOG(error, kTarget, "Connection closed unexpectedly");
        co_return ReadResult{true, std::nullopt};
    }
    // The silence limit counts from the consumer's request.
    const auto deadline = given_deadline ? *given_deadline : Clock::now() + options_.silence_limit;
    while (true) {
        ReadEvent event;
        // A stashed event came out of a fast-path read; it is handled before any further frame is
        // parsed, so events keep their order.
        if (stash_) {
            event = std::move(*stash_);
            stash_.reset();
        } else {
            event = reader_.next();
        }
        using Kind = ReadEvent::Kind;
        switch (event.kind) {
            // No complete frame yet: fall through to read from the socket.
            case Kind::need_more: break;
            case Kind::error:
                fail_connection(*event.error);
                co_return ReadResult{true, std::nullopt};
            case Kind::close: {
                std::string reason = event.close ? event.close->reason + " (" + std::to_string(event.close->code) + ")"
                                                 : std::string("No reason");
                QUORVEX_LOG(warn, kTarget, "Connection closed (received CLOSE frame): " + reason);
                // The closing handshake: echo the code.
                std::optional<CloseFrame> reply;
                // A Close without a code gets a Close without a code back; with one, the code is
                // echoed with an empty reason.
                if (event.close) reply = CloseFrame{event.close->code, {}};
                queue_.push_control(WsMessage::close_message(reply));
                signal_exit();
                co_return ReadResult{true, std::nullopt};
            }
            case Kind::ping:
                co_return co_await handle_ping(std::move(event.payload));
            case Kind::pong:
                if (runtime::log::enabled(runtime::log::Level::debug, kTarget)) {
                    runtime::log::write(runtime::log::Level::debug, kTarget, "Received PONG frame: " + utf8_lossy(event.payload));
                }
                co_return ReadResult{};
            case Kind::binary:
                if (runtime::log::enabled(runtime::log::Level::debug, kTarget)) {
                    runtime::log::write(runtime::log::Level::debug, kTarget, "Received message: " + utf8_lossy(event.payload));
                }
                co_return ReadResult{false, RawMessage{true, std::move(event.payload)}};
            case Kind::text:
                // Text items are not logged here, unlike binary ones.
                co_return ReadResult{false, RawMessage{false, std::move(event.payload)}};
        }

        // Nothing complete in the buffer: read, racing the silence timer. A buffer grown by a
        // burst of large messages is given back first.
        reader_.shrink(kKeptBuffer);
        // Shared with the timer's handler and set false once the read is over, so a timer that
        // fires late cancels no later read.
        auto racing = std::make_shared<bool>(true);
        timer_.expires_at(deadline);
        // The timer only cancels the read; whether the read timed out is decided below from the
        // clock, not from which one finished first.
        timer_.async_wait([self, racing](boost::system::error_code ec) {
            if (!ec && *racing) self->read_cancel_.emit(asio::cancellation_type::terminal);
        });
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        asio::cancellation_slot consumer = state.slot();
        // The consumer's cancellation is forwarded to the signal the read listens on, so
        // cancelling the request aborts the socket read.
        if (consumer.is_connected()) {
            consumer.assign([self](asio::cancellation_type type) { self->read_cancel_.emit(type); });
        }
        auto space = reader_.prepare(kReadChunk);
        boost::system::error_code ec;
        std::size_t count = 0;
        if (read_failure_) {
            // A direct read met the end already: the timer race below still gets its chance.
            ec = *read_failure_;
            read_failure_.reset();
        } else {
            ++io_in_flight_;
            parked_ = false;
            std::tie(ec, count) = co_await transport_.read_some(
                asio::buffer(space.data(), space.size()),
                asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
            --io_in_flight_;
        }
        // The consumer's slot is cleared before the loop goes on, so its handler, which holds this
        // connection, cannot cancel a later operation.
        if (consumer.is_connected()) consumer.clear();
        *racing = false;
        timer_.cancel();
        if (!ec) reader_.commit(count);
        // Decided from the clock: a read that completed just past the deadline counts as timed out
        // as well.
        const bool timed_out = Clock::now() >= deadline;
        // When data and the timer are both there, either may win: neither starves the other.
        if (timed_out && (ec || (masks_() & 1) != 0)) {
            std::fputs("stream timer ran out\n", stdout);
            std::fflush(stdout);
            signal_exit();
            co_return ReadResult{true, std::nullopt};
        }
        // Aborted without a timeout: the consumer cancelled, so the coroutine ends as cancelled.
        if (ec == asio::error::operation_aborted) throw_cancelled();
        // The peer closed the socket without a Close frame; under TLS a truncated stream means the
        // same.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            fail_connection(ClientError::protocol("Connection reset without closing handshake"));
            co_return ReadResult{true, std::nullopt};
        }
        if (ec) {
            fail_connection(ec.category() == asio::error::get_ssl_category() ? ClientError::tls(ec.message()) : io_error(ec));
            co_return ReadResult{true, std::nullopt};
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Opening a connection

struct Target {
    bool tls = false;
    std::string host;         ///< as serialised, "[::1]" for IPv6
    std::string resolve_host; ///< without brackets
    std::uint16_t port = 0;
    std::string host_header;
    std::string resource;     ///< path and query
};

Result<Target, ClientError> parse_target(const std::string& text) {
    auto parsed = http::parse_url(text);
    if (!parsed) return fail(ClientError::url(std::string(http::to_string(parsed.error()))));
    const http::Url& url = *parsed;
    Target target;
    if (url.scheme() == "wss") {
        target.tls = true;
    } else if (url.scheme() != "ws") {
        return fail(ClientError::url("URL scheme not supported"));
    }
    if (!url.has_host() || url.host().empty()) return fail(ClientError::url("No host name in the URL"));
    target.host = std::string(url.host());
    target.resolve_host = target.host;
    // Strips the brackets for the resolver: "[::1]" (5 characters) becomes substr(1, 3), "::1".
    if (target.host.front() == '[') target.resolve_host = target.host.substr(1, target.host.size() - 2);
    target.port = url.port_or_known_default();
    target.host_header = target.host;
    // The Host header names the port only when the URL spells one out.
    if (url.port()) target.host_header += ":" + std::to_string(*url.port());
    target.resource = std::string(url.path().empty() ? "/" : url.path());
    if (url.has_query()) target.resource += "?" + std::string(url.query());
    return target;
}

// True for IPv4 or IPv6 text, which is verified as an IP address rather than as a host name.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    if (ssl != nullptr) {
        // The verify result says why checking the certificate failed, which the handshake's error
        // alone does not.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
    }
    return text;
}

using Opened = std::shared_ptr<Connection>;

/// TCP, TLS and the upgrade handshake. Errors come back as ConnectFailed / ConnectRejected.
asio::awaitable<Result<Opened, Error>> connect(asio::any_io_executor executor, const std::string& url,
                                               const ConnectionOptions& options) {
    auto target_result = parse_target(url);
    if (!target_result) co_return fail(Error::connect_failed(target_result.error()));
    const Target& target = *target_result;

    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(target.resolve_host, std::to_string(target.port), asio::as_tuple(asio::use_awaitable));
    // Each step turns cancellation into an exception first, so a cancelled connect ends as
    // cancelled rather than as a failed connect.
    throw_if_aborted(resolve_error);
    if (resolve_error) co_return fail(Error::connect_failed(io_error(resolve_error)));

    // The connection is made before the socket connects, because its transport owns the socket.
    auto connection = std::make_shared<Connection>(executor, options);
    Transport& transport = connection->transport();
    auto [connect_error, endpoint] =
        co_await asio::async_connect(transport.socket(), endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    throw_if_aborted(connect_error);
    if (connect_error) co_return fail(Error::connect_failed(io_error(connect_error)));
    // Each message goes out when it is written, not held back to be merged with the next one.
    boost::system::error_code ignored;
    transport.socket().set_option(tcp::no_delay(true), ignored);

    if (target.tls) {
        auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        // The platform's certificate store is trusted, and the server's certificate must verify
        // against it.
        use_platform_trust(context->native_handle());
        context->set_verify_mode(asio::ssl::verify_peer);
        transport.start_tls(std::move(context));
        SSL* ssl = transport.tls()->native_handle();
        // An IP literal is checked against the certificate's IP addresses; a name is sent as SNI
        // and checked against the certificate's names.
        if (is_ip_literal(target.resolve_host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.resolve_host.c_str());
        } else {
            // SNI (SSL_set_tlsext_host_name without its C cast).
            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(target.resolve_host.c_str()));
            SSL_set1_host(ssl, target.resolve_host.c_str());
        }
        auto [handshake_error] = co_await transport.tls()->async_handshake(asio::ssl::stream_base::client,
                                                                          asio::as_tuple(asio::use_awaitable));
        throw_if_aborted(handshake_error);
        if (handshake_error) {
            co_return fail(Error::connect_failed(ClientError::tls(tls_error_text(handshake_error, ssl))));
        }
    }

    // 16 random bytes, base64-encoded to 24 characters, make the Sec-WebSocket-Key; the reply must
    // carry the accept key derived from it.
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    const std::string key = base64(nonce, sizeof nonce);
    const std::string request = "GET " + target.resource + " HTTP/1.1\r\nHost: " + target.host_header +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: " + key + "\r\n\r\n";
    auto [write_error, written] = co_await transport.write(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    (void)written;
    throw_if_aborted(write_error);
    if (write_error) co_return fail(Error::connect_failed(io_error(write_error)));

    // The answer: a head, and for a refusal its body. Bytes after a 101 head are frames already.
    beast_http::response_parser<beast_http::string_body> parser;
    // Caps the reply at 64 KiB of head and 1 MiB of refusal body.
    parser.header_limit(64 * 1024);
    parser.body_limit(1024 * 1024);
    std::string received;
    std::size_t parsed = 0;
    bool eof = false;
    // Feeds received bytes to the parser and reads from the socket only when all of them are
    // parsed or the parser needs more; parsed counts what the parser took, so bytes after a 101
    // head stay in received.
    while (true) {
        if (parsed < received.size() || eof) {
            boost::system::error_code parse_error;
            if (parsed < received.size()) {
                parsed += parser.put(asio::buffer(received.data() + parsed, received.size() - parsed), parse_error);
            } else {
                // At the end of the stream the parser is told so, which lets a body delimited by
                // the close complete.
                parser.put_eof(parse_error);
            }
            if (parse_error && parse_error != beast_http::error::need_more) {
                // The peer closed before the head was complete.
                if (eof && !parser.is_header_done()) {
                    co_return fail(Error::connect_failed(ClientError::protocol("Handshake not finished")));
                }
                co_return fail(Error::connect_failed(ClientError::http_format(parse_error.message())));
            }
            if (parser.is_header_done()) {
                const unsigned status = parser.get().result_int();
                // A 101 head ends the HTTP part at once; no body is parsed.
                if (status == 101) break;
                // For a refusal, eager parsing takes the body in the same put calls, so it can be
                // reported once complete.
                parser.eager(true);
                if (parser.is_done()) {
                    const std::string& body = parser.get().body();
                    co_return fail(Error::connect_rejected(static_cast<std::uint16_t>(status),
                                                           body.empty() ? std::string("Unknown reason") : utf8_lossy(body)));
                }
            }
            // The peer closed before the reply was complete.
            if (eof) co_return fail(Error::connect_failed(ClientError::protocol("Handshake not finished")));
            // Bytes are left with no error: feed them again before reading more from the socket.
            if (parsed < received.size() && !parse_error) continue;
        }
        char chunk[4096];
        auto [read_error, count] =
            co_await transport.read_some(asio::buffer(chunk, sizeof chunk), asio::as_tuple(asio::use_awaitable));
        throw_if_aborted(read_error);
        // The end of the stream is not an error yet: on the next pass the parser decides whether
        // the reply was complete.
        if (read_error == asio::error::eof || read_error == asio::ssl::error::stream_truncated) {
            eof = true;
            continue;
        }
        if (read_error) co_return fail(Error::connect_failed(io_error(read_error)));
        received.append(chunk, count);
    }

    const auto& response = parser.get();
    const auto header = [&](beast_http::field field) { return std::string_view(response[field]); };
    // The reply must upgrade to websocket, list upgrade in Connection, and accept this key; it
    // must name no extension or subprotocol, since none was asked for.
    if (!iequals(header(beast_http::field::upgrade), "websocket")) {
        co_return fail(Error::connect_failed(ClientError::protocol("No \"Upgrade: websocket\" in server reply")));
    }
    if (!has_token(header(beast_http::field::connection), "upgrade")) {
        co_return fail(Error::connect_failed(ClientError::protocol("No \"Connection: upgrade\" in server reply")));
    }
    if (header(beast_http::field::sec_websocket_accept) != accept_key(key)) {
        co_return fail(Error::connect_failed(ClientError::protocol("Key mismatched")));
    }
    if (response.count(beast_http::field::sec_websocket_extensions) > 0) {
        co_return fail(Error::connect_failed(ClientError::protocol("Extension negotiation was not requested")));
    }
    if (response.count(beast_http::field::sec_websocket_protocol) > 0) {
        co_return fail(Error::connect_failed(ClientError::protocol("Server sent a subprotocol but none was requested")));
    }
    // Frames the server sent right after the head arrived with it; they go to the frame reader
    // before any socket read.
    if (parsed < received.size()) {
        connection->reader().append(std::span(reinterpret_cast<const std::uint8_t*>(received.data()) + parsed,
                                              received.size() - parsed));
    }
    co_return connection;
}

struct OpenedConnection {
    std::shared_ptr<Connection> connection;
    OutgoingSender sender;
};

/// The whole opening: connect, the on-connected handler, the sender task.
asio::awaitable<Result<OpenedConnection, Error>> open_connection(asio::any_io_executor executor, std::string url,
                                                                 std::chrono::milliseconds heartbeat_interval,
                                                                 WsHandler on_connected, WsHandler on_heartbeat,
                                                                 ConnectionOptions options, CallerContext context) {
    QUORVEX_LOG(info, kTarget, "Connecting to " + url + "...");
    auto connected = co_await connect(executor, url, options);
    if (!connected) co_return fail(std::move(connected).error());
    std::shared_ptr<Connection> connection = *connected;
    // One sender for the caller; copies go to the on-connected handler, the heartbeat and the pong
    // replies.
    OutgoingSender sender = connection->queue().make_sender();
    if (on_connected) {
        auto error = co_await call_handler(on_connected, sender.clone(), std::move(context));
        // A failing on-connected handler ends the connection before any sender task starts, so
        // signal_exit closes the socket itself.
        if (error) {
            connection->signal_exit();
            co_return fail(std::move(*error));
        }
    }
    connection->start_sender_task(heartbeat_interval, std::move(on_heartbeat), sender.clone());
    connection->set_pong_sender(sender.clone());
    co_return OpenedConnection{std::move(connection), std::move(sender)};
}

// Only an aborted operation counts as cancellation; any other exception becomes a panic.
bool is_cancellation(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

/// Runs `work` on `executor`, cancellable through `cancel`, and reports through `done` once.
template <class Outcome, class Work, class Done>
void spawn_cancellable(asio::any_io_executor executor, Work work, Done done, runtime::CancellationPtr cancel) {
    // The signal lives as long as the work: the completion handler and the cancel hook both hold
    // it.
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Spawning happens on the executor, a strand, so the signal and its slot are touched only
    // there.
    asio::post(executor, [executor, signal, work = std::move(work), done = std::move(done), cancel]() mutable {
        asio::co_spawn(executor, std::move(work),
                       asio::bind_cancellation_slot(signal->slot(), [done = std::move(done), signal, cancel](
                                                                        std::exception_ptr failure, std::optional<Outcome> outcome) mutable {
                           // The work is over, so the handler registered on cancel is dropped; a
                           // later cancel only marks the signal as fired.
                           if (cancel) cancel->clear();
                           if (failure) {
                               if (is_cancellation(failure)) {
                                   done(Cancelled{});
                               } else {
                                   done(Panicked{exception_message(failure)});
                               }
                               return;
                           }
                           done(std::move(*outcome));
                       }));
        if (cancel) {
            // The signal is not thread-safe: it is emitted on the strand that runs the work.
            cancel->on_cancel([executor, signal] {
                asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
            });
        }
    });
}

// Each stream gets a new strand on the shared io_context, so its coroutines never run at the same
// time.
asio::any_io_executor new_strand() { return asio::make_strand(runtime::io_context().get_executor()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Streams

namespace detail {

// The shared state behind a MessageStream: the current connection and a queue of next() requests
// that run one at a time on the strand, the turn being held in active_. The caller's own thread
// may take the turn instead for a fast-path read (take_ready, begin_direct); give_back_turn then
// starts the requests that queued meanwhile. A persistent stream reopens the connection when it
// ends.
class StreamState : public std::enable_shared_from_this<StreamState> {
public:
    struct Settings {
        std::string url;
        std::chrono::milliseconds heartbeat_interval;
        WsHandler on_connected;
        WsHandler on_heartbeat;
        ConnectionOptions options;
        bool persistent = false;
    };

    // A non-persistent stream gets conn_id 0 and no sender.
    StreamState(asio::any_io_executor executor, Settings settings, std::shared_ptr<Connection> first,
                std::optional<OutgoingSender> sender, std::uint64_t conn_id)
        : executor_(std::move(executor)), settings_(std::move(settings)), conn_id_(conn_id), current_(std::move(first)),
          current_sender_(std::move(sender)), backoff_(settings_.options.backoff_initial) {}

    std::uint64_t conn_id() const noexcept { return conn_id_; }

    void next(NextCallback done, runtime::CancellationPtr cancel, CallerContext context, ItemFilter keep) {
        std::uint64_t id = 0;
        bool start = false;
        {
            const std::lock_guard lock(mutex_);
            if (!closed_) {
                // Ids start at 1, so an id of 0 means the stream is closed and the request was
                // refused.
                id = ++next_id_;
                requests_.push_back(Request{id, std::move(done), std::move(context), std::move(keep), std::nullopt});
                // Only the request that finds the turn free starts the runner; later ones wait in
                // the queue until finish starts them.
                start = !active_;
                active_ = true;
            }
        }
        if (id == 0) {
            done(Cancelled{});
            return;
        }
        // The hook holds a weak reference, so cancelling after the stream is gone does nothing.
        if (cancel) {
            cancel->on_cancel([weak = weak_from_this(), id] {
                if (auto self = weak.lock()) self->cancel_request(id);
            });
        }
        if (start) asio::post(executor_, [self = shared_from_this()] { self->run_front(); });
    }

    std::optional<RawItem> try_next_ready() {
        std::optional<RawItem> item;
        take_ready([&](const MessageView& message) {
            item = RawItem{RawMessage{message.binary, std::string(message.payload)}, message.connection};
        });
        return item;
    }

    template <class Consume>
    bool take_ready(Consume&& consume) {
        {
            const std::lock_guard lock(mutex_);
            // A request or another fast path holds the turn, or the stream is closed: nothing is
            // taken.
            if (active_ || closed_) return false;
            active_ = true;  // keeps next() off the connection while this thread reads
        }
        bool taken = false;
        // A stashed event must reach the read loop first, so the fast path does not parse past it.
        if (current_ && !current_->read_over() && !current_->stash()) {
            ReadEvent event = current_->reader().next_in_place();
            if (event.kind == ReadEvent::Kind::text || event.kind == ReadEvent::Kind::binary) {
                const bool binary = event.kind == ReadEvent::Kind::binary;
                if (binary && runtime::log::enabled(runtime::log::Level::debug, kTarget)) {
                    runtime::log::write(runtime::log::Level::debug, kTarget, "Received message: " + utf8_lossy(event.message));
                }
                taken = true;
                try {
                    consume(MessageView{binary, event.message, serial_});
                } catch (...) {
                    // The turn is given back even when consume throws; otherwise queued requests
                    // would never run.
                    give_back_turn();
                    throw;
                }
            } else if (event.kind != ReadEvent::Kind::need_more) {
                // Pings, pongs, Close frames and errors are left for the read loop, which replies
                // to them and ends the connection where needed.
                current_->stash() = std::move(event);  // the read loop deals with it
            }
        }
        give_back_turn();
        return taken;
    }

    /// Ends a turn the calling thread took (a ready message, or a read of its own): a request that
    /// queued meanwhile now runs on the runtime.
    void give_back_turn() {
        bool start = false;
        {
            const std::lock_guard lock(mutex_);
            // The turn stays taken only if requests queued meanwhile, and the first of them is
            // then started.
            active_ = !requests_.empty();
            start = active_;
        }
        if (start) asio::post(executor_, [self = shared_from_this()] { self->run_front(); });
    }

    int begin_direct() {
        {
            const std::lock_guard lock(mutex_);
            if (active_ || closed_) return -1;
            active_ = true;
        }
        // A direct read needs a plain TCP socket, an open read side, and no stashed event or
        // pending failure left for the read loop.
        const int descriptor = current_ && !current_->read_over() && !current_->stash() && !current_->read_failure()
                                   ? current_->direct_descriptor()
                                   : -1;
        if (descriptor < 0) {
            // Nothing to read directly: the turn goes back at once, and -1 tells the caller to use
            // next() instead.
            end_direct();
        } else {
            // The caller keeps the turn and reads the socket itself; the connection parks it once
            // no runtime I/O on it is left.
            current_->request_park();
        }
        return descriptor;
    }

    DirectStep read_direct() {
        Connection& connection = *current_;
        FrameReader& reader = connection.reader();
        while (true) {
            ReadEvent event = reader.next();
            using Kind = ReadEvent::Kind;
            if (event.kind == Kind::text || event.kind == Kind::binary) {
                const bool binary = event.kind == Kind::binary;
                if (binary && runtime::log::enabled(runtime::log::Level::debug, kTarget)) {
                    runtime::log::write(runtime::log::Level::debug, kTarget, "Received message: " + utf8_lossy(event.payload));
                }
                return {DirectStep::Kind::message, RawItem{RawMessage{binary, std::move(event.payload)}, serial_}};
            }
            if (event.kind != Kind::need_more) {
                connection.stash() = std::move(event);  // the read loop deals with it
                return {DirectStep::Kind::handover, std::nullopt};
            }
            reader.shrink(kKeptBuffer);
            const auto space = reader.prepare(kReadChunk);
            ssize_t count = 0;
            do {
                // Non-blocking, so the caller's thread never waits here.
                count = ::recv(connection.direct_descriptor(), space.data(), space.size(), MSG_DONTWAIT);
            } while (count < 0 && errno == EINTR);
            if (count > 0) {
                reader.commit(static_cast<std::size_t>(count));
                continue;
            }
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A stream that waits holds no receive buffer.
                reader.shrink();
                return {DirectStep::Kind::wait, std::nullopt};
            }
            // Zero bytes is an orderly close; after the handover the read loop reports it as a
            // reset without closing handshake.
            connection.read_failure() = count == 0 ? boost::system::error_code(asio::error::eof)
                                                   : boost::system::error_code(errno, boost::system::system_category());
            return {DirectStep::Kind::handover, std::nullopt};
        }
    }

    void end_direct() { give_back_turn(); }

    void handover(NextCallback done, runtime::CancellationPtr cancel, CallerContext context, ItemFilter keep,
                  Clock::time_point deadline) {
        std::uint64_t id = 0;
        {
            const std::lock_guard lock(mutex_);
            if (!closed_) {
                id = ++next_id_;
                // First in line: the turn it held passes straight to it.
                requests_.push_front(Request{id, std::move(done), std::move(context), std::move(keep), deadline});
            }
        }
        if (id == 0) {
            end_direct();
            done(Cancelled{});
            return;
        }
        if (cancel) {
            cancel->on_cancel([weak = weak_from_this(), id] {
                if (auto self = weak.lock()) self->cancel_request(id);
            });
        }
        // No check of active_: the turn the direct reader holds passes straight to this request.
        asio::post(executor_, [self = shared_from_this()] { self->run_front(); });
    }

    std::chrono::milliseconds silence_limit() const noexcept { return settings_.options.silence_limit; }

    /// The last handle is gone: withdraw waiting requests, drop the running one, end the connection.
    void close() {
        std::deque<Request> withdrawn;
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            for (auto it = requests_.begin(); it != requests_.end();) {
                // The running request is not withdrawn here; the strand cancels it below through
                // signal_, and finish reports it.
                if (it->id == running_id_) {
                    ++it;
                } else {
                    withdrawn.push_back(std::move(*it));
                    it = requests_.erase(it);
                }
            }
        }
        // Each withdrawn request is told Cancelled, outside the lock.
        for (auto& request : withdrawn) request.done(Cancelled{});
        // On the strand: cancels the running request, sends the connection its exit signal, and
        // drops the connection and its sender.
        asio::post(executor_, [self = shared_from_this()] {
            self->signal_.emit(asio::cancellation_type::terminal);
            if (self->current_) self->current_->signal_exit();
            self->current_.reset();
            self->current_sender_.reset();
        });
    }

private:
    struct Request {
        std::uint64_t id;
        NextCallback done;
        CallerContext context;
        ItemFilter keep;
        std::optional<Clock::time_point> deadline;  ///< of its first wait for data, when carried over
    };

    void cancel_request(std::uint64_t id) {
        std::optional<Request> withdrawn;
        bool running = false;
        {
            const std::lock_guard lock(mutex_);
            // A running request is cancelled on the strand; a waiting one is removed and reported
            // at once.
            if (id == running_id_) {
                running = true;
            } else {
                for (auto it = requests_.begin(); it != requests_.end(); ++it) {
                    if (it->id == id) {
                        withdrawn = std::move(*it);
                        requests_.erase(it);
                        break;
                    }
                }
            }
        }
        if (withdrawn) withdrawn->done(Cancelled{});
        if (running) {
            asio::post(executor_, [self = shared_from_this(), id] {
                bool still_running;
                {
                    const std::lock_guard lock(self->mutex_);
                    // By the time the post runs, the request may have finished and another
                    // started, so the id is checked again.
                    still_running = self->running_id_ == id;
                }
                if (still_running) self->signal_.emit(asio::cancellation_type::terminal);
            });
        }
    }

    /// Strand: starts the request at the front of the queue.
    void run_front() {
        CallerContext context;
        ItemFilter keep;
        std::optional<Clock::time_point> deadline;
        {
            const std::lock_guard lock(mutex_);
            // The queue was emptied by cancellations: the turn is released.
            if (requests_.empty()) {
                active_ = false;
                return;
            }
            // The request stays at the front while it runs; finish removes it by its id.
            running_id_ = requests_.front().id;
            context = requests_.front().context;
            keep = requests_.front().keep;
            deadline = requests_.front().deadline;
        }
        asio::co_spawn(executor_, next_kept_item(shared_from_this(), std::move(context), std::move(keep), deadline),
                       asio::bind_cancellation_slot(signal_.slot(), [self = shared_from_this()](
                                                                        std::exception_ptr failure,
                                                                        std::variant<RawItem, StreamEnded> item) {
                           self->finish(failure, std::move(item));
                       }));
    }

    void finish(std::exception_ptr failure, std::variant<RawItem, StreamEnded> item) {
        NextOutcome outcome = Cancelled{};
        if (failure) {
            // A cancelled run reports Cancelled; anything else thrown reports Panicked.
            if (!is_cancellation(failure)) outcome = Panicked{exception_message(failure)};
        } else if (std::holds_alternative<RawItem>(item)) {
            outcome = std::get<RawItem>(std::move(item));
        } else {
            outcome = StreamEnded{};
        }
        NextCallback done;
        bool more = false;
        {
            const std::lock_guard lock(mutex_);
            // Reported only when the front is still the running request; otherwise no callback is
            // called.
            if (!requests_.empty() && requests_.front().id == running_id_) {
                done = std::move(requests_.front().done);
                requests_.pop_front();
            }
            running_id_ = 0;
            more = !requests_.empty();
            // The turn is kept while requests wait, and the next one is started.
            active_ = more;
        }
        if (done) done(std::move(outcome));
        if (more) asio::post(executor_, [self = shared_from_this()] { self->run_front(); });
    }

    static asio::awaitable<std::variant<RawItem, StreamEnded>> next_kept_item(std::shared_ptr<StreamState> self,
                                                                              CallerContext context, ItemFilter keep,
                                                                              std::optional<Clock::time_point> deadline) {
        while (true) {
            // Only the first wait uses the carried-over deadline; after an item the filter drops,
            // each later wait counts from its own start.
            auto item = co_await next_item(self, context, std::exchange(deadline, std::nullopt));
            // The end of the stream is always reported, whatever the filter.
            if (!keep || std::holds_alternative<StreamEnded>(item) || keep(std::get<RawItem>(item))) co_return item;
        }
    }

    static asio::awaitable<std::variant<RawItem, StreamEnded>> next_item(std::shared_ptr<StreamState> self,
                                                                         CallerContext context,
                                                                         std::optional<Clock::time_point> deadline) {
        const Settings& s = self->settings_;
        if (self->current_) {
            std::shared_ptr<Connection> connection = self->current_;
            ReadResult result = co_await connection->read_item(deadline);
            // Each item carries the connection's serial, so the caller can tell which connection
            // it came from.
            if (!result.ended) co_return RawItem{std::move(result.message), self->serial_};
            self->current_.reset();
            if (!s.persistent) co_return StreamEnded{};
            QUORVEX_LOG(warn, kTarget, "Reconnecting to " + s.url + "...");
        }
        // A non-persistent stream whose connection is gone just ends.
        if (!s.persistent) co_return StreamEnded{};
        asio::steady_timer timer(self->executor_);
        while (true) {
            auto opened = co_await open_connection(self->executor_, s.url, s.heartbeat_interval, s.on_connected,
                                                   s.on_heartbeat, s.options, context);
            if (opened) {
                self->current_ = opened->connection;
                self->current_sender_.emplace(std::move(opened->sender));
                // A new serial marks the new connection; the item without a message tells the
                // consumer the stream reconnected.
                ++self->serial_;
                // From now on the pool maps the stream's conn_id to the new connection's sender.
                CONN_POOL.insert(self->conn_id_, *self->current_sender_);
                QUORVEX_LOG(warn, kTarget, "Reconnected to " + s.url + "...");
                co_return RawItem{std::nullopt, self->serial_};
            }
            QUORVEX_LOG(error, kTarget, "Failed to reconnect: " + to_string(opened.error()));
            QUORVEX_LOG(warn, kTarget, "Try again in " + std::to_string(self->backoff_) + " second");
            // The backoff doubles after each failure up to the cap: initial 1 and cap 32 give
            // waits of 1, 2, 4, 8, 16, 32, 32 units. Nothing here resets it after a successful
            // reconnect.
            timer.expires_after(s.options.backoff_unit * static_cast<std::int64_t>(self->backoff_));
            co_await timer.async_wait(asio::use_awaitable);
            self->backoff_ = std::min(self->backoff_ * 2, s.options.backoff_cap);
        }
    }

    asio::any_io_executor executor_;
    const Settings settings_;
    const std::uint64_t conn_id_;

    // Strand only (or the thread of try_next_ready while it holds `active_`).
    std::shared_ptr<Connection> current_;
    std::optional<OutgoingSender> current_sender_;
    std::uint64_t backoff_;
    // 1 for the first connection, one more for each reconnect.
    std::uint64_t serial_ = 1;
    // Cancels the running request's coroutine; emitted only on the strand.
    asio::cancellation_signal signal_;

    // The request queue.
    std::mutex mutex_;
    std::deque<Request> requests_;
    bool active_ = false;  ///< a request is running (or queued to run), or a fast-path read is on
    bool closed_ = false;
    // 0 while no request runs; ids start at 1.
    std::uint64_t running_id_ = 0;
    std::uint64_t next_id_ = 0;
};

}  // namespace detail

// The last handle going closes the stream: waiting requests are cancelled and the connection ends.
MessageStream::~MessageStream() { state_->close(); }

void MessageStream::next(NextCallback done, runtime::CancellationPtr cancel, CallerContext context, ItemFilter keep) {
    state_->next(std::move(done), std::move(cancel), std::move(context), std::move(keep));
}

std::optional<RawItem> MessageStream::try_next_ready() { return state_->try_next_ready(); }

// A plain function pointer and context pointer, wrapped for the template.
bool MessageStream::take_ready(void (*consume)(void*, const MessageView&), void* consumer) {
    return state_->take_ready([&](const MessageView& message) { consume(consumer, message); });
}

int MessageStream::begin_direct() { return state_->begin_direct(); }

DirectStep MessageStream::read_direct() { return state_->read_direct(); }

void MessageStream::end_direct() { state_->end_direct(); }

void MessageStream::handover(NextCallback done, runtime::CancellationPtr cancel, CallerContext context, ItemFilter keep,
                             std::chrono::steady_clock::time_point deadline) {
    state_->handover(std::move(done), std::move(cancel), std::move(context), std::move(keep), deadline);
}

std::chrono::milliseconds MessageStream::silence_limit() const noexcept { return state_->silence_limit(); }

std::uint64_t MessageStream::conn_id() const noexcept { return state_->conn_id(); }

namespace {

using Settings = detail::StreamState::Settings;

// A non-persistent stream's state gets conn_id 0 and no sender; the sender goes to the caller
// instead.
asio::awaitable<std::optional<ConnectOutcome>> run_websocket_conn(asio::any_io_executor executor, Settings settings, CallerContext context) {
    auto opened = co_await open_connection(executor, settings.url, settings.heartbeat_interval, settings.on_connected,
                                           settings.on_heartbeat, settings.options, std::move(context));
    if (!opened) co_return ConnectOutcome(std::move(opened).error());
    auto state = std::make_shared<detail::StreamState>(executor, std::move(settings), opened->connection, std::nullopt, 0);
    co_return ConnectOutcome(Connected{std::make_shared<MessageStream>(std::move(state)), std::move(opened->sender)});
}

asio::awaitable<std::optional<PersistOutcome>> run_persist_conn(asio::any_io_executor executor, Settings settings, CallerContext context) {
    auto opened = co_await open_connection(executor, settings.url, settings.heartbeat_interval, settings.on_connected,
                                           settings.on_heartbeat, settings.options, std::move(context));
    if (!opened) co_return PersistOutcome(std::move(opened).error());
    // fetch_add returns the old value, so ids run 1, 2, 3 ..., and each is in the pool before its
    // stream exists.
    const std::uint64_t conn_id = CONN_ID.fetch_add(1) + 1;
    CONN_POOL.insert(conn_id, opened->sender);
    auto state = std::make_shared<detail::StreamState>(executor, std::move(settings), opened->connection,
                                                       std::move(opened->sender), conn_id);
    co_return PersistOutcome(PersistConnected{conn_id, std::make_shared<MessageStream>(std::move(state))});
}

}  // namespace

void websocket_conn(std::string url, std::chrono::milliseconds heartbeat_interval, WsHandler on_connected,
                    WsHandler on_heartbeat, std::function<void(ConnectOutcome)> done, runtime::CancellationPtr cancel,
                    CallerContext context, ConnectionOptions options) {
    // Each connection gets its own strand.
    auto executor = new_strand();
    // Not persistent: the stream ends with its first connection.
    Settings settings{std::move(url), heartbeat_interval, std::move(on_connected), std::move(on_heartbeat), options, false};
    spawn_cancellable<ConnectOutcome>(executor, run_websocket_conn(executor, std::move(settings), std::move(context)),
                                      std::move(done), std::move(cancel));
}

void persist_conn(std::string url, std::chrono::milliseconds heartbeat_interval, WsHandler on_connected,
                  WsHandler on_heartbeat, std::function<void(PersistOutcome)> done, runtime::CancellationPtr cancel,
                  CallerContext context, ConnectionOptions options) {
    auto executor = new_strand();
    // Persistent: the stream reconnects whenever its connection ends.
    Settings settings{std::move(url), heartbeat_interval, std::move(on_connected), std::move(on_heartbeat), options, true};
    spawn_cancellable<PersistOutcome>(executor, run_persist_conn(executor, std::move(settings), std::move(context)),
                                      std::move(done), std::move(cancel));
}

}  // namespace quorvex::websocket
