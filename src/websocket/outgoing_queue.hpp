#pragma once

// A connection's bounded outgoing queue: many producers (OutgoingSender handles on any thread),
// one consumer (the connection's send loop).
//
// Capacity: `buffer` shared places plus one guaranteed place per live sender handle. A send that
// finds more than `buffer` messages queued still goes in, and then "parks" its handle: the next
// send through that handle waits (or, without waiting, fails with "channel is full") until the
// consumer has taken a message and unparked it. Parked handles are unparked one per message taken,
// in the order they parked. The queue never holds more than `buffer` plus the number of live
// handles, however many handles came and went: at that bound a send waits too, even through a
// handle that is not parked. Once the consumer is gone every send fails with "receiver is gone".
//
// Besides the bounded lane there is a control lane for the connection's own protocol replies
// (pong echoes, the reply to a Close), which the consumer takes first and which is never bounded.
//
// All operations are thread-safe; callbacks run outside the queue's lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/cancellation.hpp"
#include "websocket/error.hpp"
#include "websocket/message.hpp"

namespace quorvex::websocket {

/// What a direct write did with a message (see OutgoingQueue::set_direct_writer).
struct DirectWrite {
    bool taken = false;          ///< false: nothing was written, the message is queued instead
    bool wake_consumer = false;  ///< part of it is left for the consumer to write first
    std::function<void()> after; ///< run once the queue's lock is released (logging)
};
/// Writes a message to the socket without blocking, on the calling thread.
using DirectWriter = std::function<DirectWrite(const WsMessage& message)>;

namespace detail {
class QueueState;
struct SenderSlot;
}  // namespace detail

/// The sending half. Copying clones the handle: the copy is a new live handle with its own
/// guaranteed place, feeding the same queue. Moving transfers the handle.
class OutgoingSender {
public:
    OutgoingSender(const OutgoingSender& other);
    OutgoingSender(OutgoingSender&& other) noexcept;
    OutgoingSender& operator=(const OutgoingSender& other);
    OutgoingSender& operator=(OutgoingSender&& other) noexcept;
    ~OutgoingSender();

    /// A new handle of the same queue (the same as copying).
    OutgoingSender clone() const { return *this; }

    /// Queues without waiting, on the calling thread: fails with `full` when this handle is parked
    /// and with `disconnected` once the receiver is gone.
    std::optional<SendError> try_send(WsMessage message);
    /// The same, leaving `message` to the caller when it fails (moved from only when taken).
    std::optional<SendError> try_send_or_keep(WsMessage& message);

    using SendCallback = std::function<void(std::optional<SendError>)>;
    /// Queues the message, waiting while this handle is parked. `done` runs exactly once unless the
    /// send is cancelled first (a cancelled send is withdrawn and `done` is not called): on the
    /// calling thread when there is room at once, otherwise on the thread that made room (the
    /// connection's) or closed the queue. A send that would wait before the consumer has started
    /// (nothing could ever make room: the connection is still running its on-connected handler)
    /// fails at once with `full`.
    void send(WsMessage message, SendCallback done, runtime::CancellationPtr cancel = nullptr);

    /// True when both handles feed the same queue.
    bool same_queue(const OutgoingSender& other) const noexcept;

private:
    friend class OutgoingQueue;
    explicit OutgoingSender(std::shared_ptr<detail::SenderSlot> slot) : slot_(std::move(slot)) {}
    void release() noexcept;
    std::shared_ptr<detail::SenderSlot> slot_;
};

/// The receiving half, held by the connection.
class OutgoingQueue {
public:
    static constexpr std::size_t kBuffer = 100;

    explicit OutgoingQueue(std::size_t buffer = kBuffer);
    ~OutgoingQueue();  ///< closes the queue
    OutgoingQueue(const OutgoingQueue&) = delete;
    OutgoingQueue& operator=(const OutgoingQueue&) = delete;

    /// The first handle (the one created together with the queue).
    OutgoingSender make_sender();

    /// The consumer is running: sends may wait for room from now on.
    void start_draining();

    struct Taken {
        enum class Kind : std::uint8_t { message, empty, ended };
        Kind kind;
        std::optional<WsMessage> message;
        bool control = false;  ///< from the control lane
    };
    /// The next message (control lane first); `ended` when every handle is gone and nothing is
    /// left, or after close().
    Taken try_take();
    /// Calls `wake` once, as soon as try_take() would not return `empty` (at once if so already).
    void on_ready(std::function<void()> wake);

    /// Puts a protocol reply on the control lane; accepted even after close() so that the reply
    /// that ends a connection can still go out.
    void push_control(WsMessage message);
    /// Control messages still waiting (taken out), also after close().
    std::optional<WsMessage> take_control();

    /// The receiver is gone: queued messages are dropped, waiting sends fail, later sends fail.
    /// The direct writer is dropped too.
    void close();

    /// Lets try_send write a message itself when nothing is queued and the consumer waits for
    /// messages with none in hand (so the two never write at once, and order is kept). The writer
    /// runs under the queue's lock.
    void set_direct_writer(DirectWriter writer);

    /// Live sender handles (for tests).
    std::size_t sender_count() const;
    std::size_t queued() const;

private:
    std::shared_ptr<detail::QueueState> state_;
};

}  // namespace quorvex::websocket
