/*
 * Implements the queue as one detail::QueueState behind a single mutex, shared by the
 * OutgoingQueue and, through each handle's SenderSlot, by every OutgoingSender. A send is pushed
 * into messages_, left waiting as a Waiter in its slot (the slot then listed in parked_ or
 * blocked_), or failed. Each bounded message the consumer takes unparks the oldest parked slot and
 * then serves blocked slots while below the bound. Send callbacks, the consumer's waker and the
 * direct writer's `after` step are gathered under the lock and run only after it is released, so
 * they may call back into the queue without deadlocking on the non-recursive mutex.
 */
#include "websocket/outgoing_queue.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvex::websocket {
namespace detail {

// A send left waiting; `id` lets its cancellation find and remove it. Ids start at 1, so 0 in
// send() means no waiter was made.
struct Waiter {
    std::uint64_t id;
    WsMessage message;
    OutgoingSender::SendCallback done;
};

/// One sender handle's share of the queue: whether it is parked and its sends waiting for room.
/// Guarded by the queue's mutex.
struct SenderSlot {
    // Holds the state by shared pointer, so a handle keeps it alive after the OutgoingQueue is
    // destroyed; such a handle then finds closed_ set and fails.
    explicit SenderSlot(std::shared_ptr<QueueState> q) : queue(std::move(q)) {}
    std::shared_ptr<QueueState> queue;
    bool parked = false;
    std::deque<Waiter> waiters;
};

class QueueState {
public:
    explicit QueueState(std::size_t buffer) : buffer_(buffer) {}

    std::shared_ptr<SenderSlot> add_sender(const std::shared_ptr<QueueState>& self) {
        auto slot = std::make_shared<SenderSlot>(self);
        const std::lock_guard lock(mutex_);
        ++senders_;
        return slot;
    }

    // Dropping the last handle while nothing is queued or waiting ends the queue, so the stored
    // waker is taken and fired to let the consumer see `ended`.
    void release_sender() {
        std::function<void()> wake;
        {
            const std::lock_guard lock(mutex_);
            --senders_;
            if (ended_locked()) wake = std::move(waker_);
        }
        if (wake) wake();
    }

    /// `message` is moved from only when it was taken (queued or written).
    std::optional<SendError> try_send(const std::shared_ptr<SenderSlot>& slot, WsMessage& message) {
        std::function<void()> wake;
        DirectWrite written;
        {
            const std::lock_guard lock(mutex_);
            if (closed_) return SendError::disconnected;
            // A handle with waiting sends is refused as well, so a try_send never overtakes an
            // earlier send of the same handle.
            if (slot->parked || !slot->waiters.empty() || at_capacity_locked()) return SendError::full;
            // The consumer waits with nothing in hand: the message may go straight out.
            if (direct_ && waker_ && messages_.empty() && control_.empty()) written = direct_(message);
            // A stored waker means the consumer is idle, and the writer runs under the lock, so no
            // second writer can start meanwhile. If it took nothing, the message is queued and the
            // consumer woken; if it took the message, the consumer is woken only when part is left
            // to write.
            if (!written.taken) {
                push_locked(slot, std::move(message));
                wake = std::move(waker_);
            } else if (written.wake_consumer) {
                wake = std::move(waker_);
            }
        }
        // `after` runs before the wake, both outside the lock.
        if (written.after) written.after();
        if (wake) wake();
        return std::nullopt;
    }

    void send(const std::shared_ptr<SenderSlot>& slot, WsMessage message, OutgoingSender::SendCallback done,
              const runtime::CancellationPtr& cancel) {
        std::function<void()> wake;
        std::optional<SendError> failure;
        std::uint64_t waiter_id = 0;
        {
            const std::lock_guard lock(mutex_);
            if (closed_) {
                failure = SendError::disconnected;
            } else if (!slot->parked && slot->waiters.empty() && !at_capacity_locked()) {
                push_locked(slot, std::move(message));
                wake = std::move(waker_);
            } else if (!draining_) {
                failure = SendError::full;
            } else {
                // Not parked, yet the queue is at capacity: wait for the next message taken.
                if (!slot->parked && slot->waiters.empty()) blocked_.push_back(slot);
                // waiting_ counts this send, so ended_locked stays false while it waits even after
                // every handle is released. A slot joins blocked_ only with its first waiter; a
                // parked slot is already in parked_.
                waiter_id = ++next_waiter_id_;
                slot->waiters.push_back({waiter_id, std::move(message), std::move(done)});
                ++waiting_;
            }
        }
        if (wake) wake();
        // waiter_id stays 0 unless the send was left waiting, so `done` runs here both for a
        // queued send (failure is nullopt) and for a failure.
        if (waiter_id == 0) {
            if (done) done(failure);
            return;
        }
        // The callback holds the slot weakly; withdraw matches the waiter by id and removes
        // nothing if it was already served or failed.
        if (cancel) {
            cancel->on_cancel([weak_slot = std::weak_ptr<SenderSlot>(slot), waiter_id] {
                if (auto s = weak_slot.lock()) s->queue->withdraw(*s, waiter_id);
            });
        }
    }

    // The slot stays listed in parked_ or blocked_; serve_blocked_locked later drops it from
    // blocked_ once it has no waiters. Removing the last waiting send after every handle is gone
    // can end the queue, hence the ended check.
    void withdraw(SenderSlot& slot, std::uint64_t id) {
        std::function<void()> wake;
        {
            const std::lock_guard lock(mutex_);
            for (auto it = slot.waiters.begin(); it != slot.waiters.end(); ++it) {
                if (it->id == id) {
                    slot.waiters.erase(it);
                    --waiting_;
                    break;
                }
            }
            if (ended_locked()) wake = std::move(waker_);
        }
        if (wake) wake();
    }

    OutgoingQueue::Taken try_take() {
        using Kind = OutgoingQueue::Taken::Kind;
        std::vector<OutgoingSender::SendCallback> completed;
        OutgoingQueue::Taken taken{Kind::empty, std::nullopt, false};
        {
            const std::lock_guard lock(mutex_);
            // Control messages return early: they count against no bound, so taking one unparks
            // and serves nobody.
            if (!control_.empty()) {
                taken = {Kind::message, std::move(control_.front()), true};
                control_.pop_front();
                return taken;
            }
            // Taking a bounded message frees a place: the oldest parked slot goes first, then
            // blocked slots fill any room left. Their `done` callbacks run after the lock with
            // success.
            if (!messages_.empty()) {
                taken = {Kind::message, std::move(messages_.front()), false};
                messages_.pop_front();
                unpark_one_locked(completed);
                serve_blocked_locked(completed);
            } else if (ended_locked()) {
                taken.kind = Kind::ended;
            }
        }
        for (auto& done : completed) {
            if (done) done(std::nullopt);
        }
        return taken;
    }

    // Stores the waker only while try_take would return `empty`, replacing any earlier one;
    // otherwise calls it at once, outside the lock.
    void on_ready(std::function<void()> wake) {
        {
            const std::lock_guard lock(mutex_);
            if (control_.empty() && messages_.empty() && !ended_locked()) {
                waker_ = std::move(wake);
                return;
            }
        }
        wake();
    }

    void push_control(WsMessage message) {
        std::function<void()> wake;
        {
            const std::lock_guard lock(mutex_);
            // closed_ is not checked: the control lane accepts messages after close.
            control_.push_back(std::move(message));
            wake = std::move(waker_);
        }
        if (wake) wake();
    }

    std::optional<WsMessage> take_control() {
        const std::lock_guard lock(mutex_);
        if (control_.empty()) return std::nullopt;
        WsMessage message = std::move(control_.front());
        control_.pop_front();
        return message;
    }

    void start_draining() {
        const std::lock_guard lock(mutex_);
        draining_ = true;
    }

    // A writer set after close is dropped, since close has already cleared direct_.
    void set_direct_writer(DirectWriter writer) {
        const std::lock_guard lock(mutex_);
        if (!closed_) direct_ = std::move(writer);
    }

    void close() {
        std::vector<OutgoingSender::SendCallback> failed;
        std::function<void()> wake;
        DirectWriter direct;
        {
            const std::lock_guard lock(mutex_);
            // Repeated calls return here, so waiters fail once. direct_ is moved out so the writer
            // is destroyed after the lock is released. Only the control lane survives.
            if (closed_) return;
            closed_ = true;
            direct = std::move(direct_);
            messages_.clear();
            for (auto& slot : parked_) {
                for (auto& waiter : slot->waiters) failed.push_back(std::move(waiter.done));
                slot->waiters.clear();
                slot->parked = false;
            }
            parked_.clear();
            for (auto& slot : blocked_) {
                for (auto& waiter : slot->waiters) failed.push_back(std::move(waiter.done));
                slot->waiters.clear();
            }
            blocked_.clear();
            waiting_ = 0;
            wake = std::move(waker_);
        }
        for (auto& done : failed) {
            if (done) done(SendError::disconnected);
        }
        if (wake) wake();
    }

    std::size_t sender_count() const {
        const std::lock_guard lock(mutex_);
        return senders_;
    }
    std::size_t queued() const {
        const std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    /// Over: closed, or nothing queued and no handle (nor a send waiting) that could add more.
    bool ended_locked() const { return closed_ || (messages_.empty() && senders_ == 0 && waiting_ == 0); }

    /// Shared places plus one per live handle, all taken. Handles come and go (one per call on the
    /// Python side) while their messages stay queued: without this bound a stream of new handles
    /// would each add a message and the queue would grow without limit.
    bool at_capacity_locked() const {
        // At least one place, so that a send left waiting after every handle went still goes in.
        return messages_.size() >= buffer_ + std::max<std::size_t>(senders_, 1);
    }

    // Parks the slot once the queue exceeds buffer_ after the push: with buffer 100, the push that
    // makes 101 parks the sending handle. The parked flag keeps a slot from being listed twice.
    void push_locked(const std::shared_ptr<SenderSlot>& slot, WsMessage message) {
        messages_.push_back(std::move(message));
        if (messages_.size() > buffer_ && !slot->parked) {
            slot->parked = true;
            parked_.push_back(slot);
        }
    }

    /// A message was taken: the longest-parked handle gets its place back, and its first waiting
    /// send goes in.
    void unpark_one_locked(std::vector<OutgoingSender::SendCallback>& completed) {
        // Waiting sends move in until one of them parks the slot again, which happens on the first
        // push while the queue is still above buffer_.
        if (parked_.empty()) return;
        std::shared_ptr<SenderSlot> slot = std::move(parked_.front());
        parked_.pop_front();
        slot->parked = false;
        while (!slot->parked && !slot->waiters.empty()) {
            Waiter waiter = std::move(slot->waiters.front());
            slot->waiters.pop_front();
            --waiting_;
            push_locked(slot, std::move(waiter.message));
            completed.push_back(std::move(waiter.done));
        }
    }

    /// Room was made: sends that waited only for the capacity bound go in, oldest first.
    void serve_blocked_locked(std::vector<OutgoingSender::SendCallback>& completed) {
        // Each pass serves one waiter of the front slot; the slot stays in front until emptied,
        // parked by its own push (then popped on the next pass and served through parked_), or the
        // bound is reached. With buffer 100 and 3 handles, the bound is 103.
        while (!blocked_.empty() && !at_capacity_locked()) {
            std::shared_ptr<SenderSlot> slot = blocked_.front();
            if (slot->waiters.empty() || slot->parked) {
                blocked_.pop_front();  // withdrawn, or now served through parked_
                continue;
            }
            Waiter waiter = std::move(slot->waiters.front());
            slot->waiters.pop_front();
            --waiting_;
            push_locked(slot, std::move(waiter.message));
            completed.push_back(std::move(waiter.done));
        }
    }

    mutable std::mutex mutex_;
    const std::size_t buffer_;
    std::size_t senders_ = 0;
    std::size_t waiting_ = 0;  ///< sends waiting in parked slots (they keep the queue open)
    std::deque<WsMessage> messages_;
    std::deque<WsMessage> control_;
    /// Parked slots in parking order; a slot with waiting sends is here or in `blocked_`.
    std::deque<std::shared_ptr<SenderSlot>> parked_;
    /// Unparked slots whose sends wait for the capacity bound, in the order they began waiting.
    std::deque<std::shared_ptr<SenderSlot>> blocked_;
    // One-shot: every path that fires it moves it out, so it stays empty until on_ready stores a
    // new one.
    std::function<void()> waker_;
    DirectWriter direct_;
    std::uint64_t next_waiter_id_ = 0;
    bool closed_ = false;
    bool draining_ = false;
};

}  // namespace detail

// A copy of an empty handle stays empty; otherwise it gets a new slot, raising senders_ and so the
// capacity bound by one.
OutgoingSender::OutgoingSender(const OutgoingSender& other)
    : slot_(other.slot_ ? other.slot_->queue->add_sender(other.slot_->queue) : nullptr) {}

// Builds a copy and move-assigns it, so the handle held before is released.
OutgoingSender& OutgoingSender::operator=(const OutgoingSender& other) {
    if (this != &other) *this = OutgoingSender(other);
    return *this;
}

OutgoingSender::OutgoingSender(OutgoingSender&& other) noexcept : slot_(std::move(other.slot_)) {}

// Releases the current handle before taking the other's; the source is left empty, so its
// destructor releases nothing.
OutgoingSender& OutgoingSender::operator=(OutgoingSender&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

OutgoingSender::~OutgoingSender() { release(); }

void OutgoingSender::release() noexcept {
    if (!slot_) return;
    // The local pointer keeps the state alive for release_sender even if resetting slot_ destroys
    // the last owner of it.
    auto queue = slot_->queue;
    slot_.reset();
    queue->release_sender();
}

// The message is taken by value, so a failed send discards it; try_send_or_keep leaves it to the
// caller.
std::optional<SendError> OutgoingSender::try_send(WsMessage message) { return try_send_or_keep(message); }

std::optional<SendError> OutgoingSender::try_send_or_keep(WsMessage& message) {
    if (!slot_) return SendError::disconnected;
    return slot_->queue->try_send(slot_, message);
}

void OutgoingSender::send(WsMessage message, SendCallback done, runtime::CancellationPtr cancel) {
    if (!slot_) {
        if (done) done(SendError::disconnected);
        return;
    }
    slot_->queue->send(slot_, std::move(message), std::move(done), cancel);
}

// Empty handles never match, not even each other.
bool OutgoingSender::same_queue(const OutgoingSender& other) const noexcept {
    return slot_ && other.slot_ && slot_->queue == other.slot_->queue;
}

OutgoingQueue::OutgoingQueue(std::size_t buffer) : state_(std::make_shared<detail::QueueState>(buffer)) {}
// Handles that outlive the queue keep the state, and after close their sends fail with
// `disconnected`.
OutgoingQueue::~OutgoingQueue() { state_->close(); }

OutgoingSender OutgoingQueue::make_sender() { return OutgoingSender(state_->add_sender(state_)); }
void OutgoingQueue::start_draining() { state_->start_draining(); }
OutgoingQueue::Taken OutgoingQueue::try_take() { return state_->try_take(); }
void OutgoingQueue::on_ready(std::function<void()> wake) { state_->on_ready(std::move(wake)); }
void OutgoingQueue::push_control(WsMessage message) { state_->push_control(std::move(message)); }
std::optional<WsMessage> OutgoingQueue::take_control() { return state_->take_control(); }
void OutgoingQueue::close() { state_->close(); }
void OutgoingQueue::set_direct_writer(DirectWriter writer) { state_->set_direct_writer(std::move(writer)); }
std::size_t OutgoingQueue::sender_count() const { return state_->sender_count(); }
std::size_t OutgoingQueue::queued() const { return state_->queued(); }

}  // namespace quorvex::websocket
