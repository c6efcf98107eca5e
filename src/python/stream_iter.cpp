#include "python/stream_iter.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "python/asyncio_bridge.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/object.hpp"
#include "json/parse.hpp"
#include "python/completed_awaitable.hpp"
#include "python/json_to_python.hpp"
#include "python/loop_watch.hpp"
#include "python/socket_poller.hpp"
#include "python/ws_client_handlers.hpp"
#include "runtime/turn_lock.hpp"

namespace quorvex::python {
namespace {

class NextRequest;

using Clock = std::chrono::steady_clock;

/// After this many results in a row that were ready at once, the next one comes back after a turn
/// of the loop: awaiting a completed awaitable never yields, and other tasks must get their turn
/// during a burst.
constexpr int kReadyStreakLimit = 64;

/// What a StreamIter and its pending `__anext__` awaitables share: the stream, the lock that lets
/// one awaitable at a time take items (waiters are served in the order they came), and what the
/// lock's holder keeps between items: the count of undecodable messages per connection, the run of
/// results that were ready at once, and the silence timer of reads that wait on a loop's thread.
class StreamConsumers : public std::enable_shared_from_this<StreamConsumers> {
public:
    explicit StreamConsumers(std::shared_ptr<exchanges::JsonStream> stream) : stream_(std::move(stream)) {}

    websocket::MessageStream& stream() noexcept { return stream_->raw(); }
    websocket::SkipCounter& skips() noexcept { return skips_; }

    /// Whether a result ready now may come back at once (false every kReadyStreakLimit-th time
    /// in a row). Only the lock's holder calls these two.
    bool may_complete_at_once() {
        if (++ready_streak_ <= kReadyStreakLimit) return true;
        ready_streak_ = 0;
        return false;
    }
    void came_through_the_loop() { ready_streak_ = 0; }

    /// Takes the lock when it is free.
    bool try_acquire() noexcept { return lock_.try_acquire(); }

    /// Queues `request` for the lock; false when it was free and is now held by the caller.
    bool wait_or_acquire(const std::shared_ptr<NextRequest>& request) { return lock_.wait_or_acquire(request); }

    /// Removes a waiter that gave up; false when it is no longer waiting (it holds the lock now).
    bool withdraw(const NextRequest* request) {
        return lock_.withdraw([request](const std::shared_ptr<NextRequest>& waiter) { return waiter.get() == request; });
    }

    /// Hands the lock to the first waiter, whose turn starts on this thread, or frees it.
    void release();

    /// For the holder of the lock whose read waits on the running `loop` until `deadline`: makes
    /// sure the read's on_timer() runs by then. One loop timer serves read after read: one that
    /// fires before the deadline of the read waiting then is simply set again for it. Loop thread,
    /// with the interpreter lock (which guards these members). False with an exception set.
    bool watch_silence(PyObject* loop, Clock::time_point deadline, const std::shared_ptr<NextRequest>& request);

private:
    void silence_timer_fired(std::uint64_t generation);

    std::shared_ptr<exchanges::JsonStream> stream_;
    websocket::SkipCounter skips_;
    int ready_streak_ = 0;
    std::weak_ptr<NextRequest> waiting_;
    py::ref timer_loop_;
    py::ref timer_;
    Clock::time_point timer_at_{};
    std::uint64_t timer_generation_ = 0;
    runtime::TurnLock<std::shared_ptr<NextRequest>> lock_;
};

/// A message's bytes made into Python objects, on the loop's thread: null with the exception set
/// when Python itself fails (the bytes were checked to be JSON before).
PyObject* message_to_python(std::string_view payload) {
    JsonConversion converted = json_bytes_to_python(payload);
    if (converted.object == nullptr && converted.error) {
        py::raise_error(PyExc_Exception, converted.error->to_string());
    }
    return converted.object;
}

websocket::DecodeError decode_error(const json::ParseError& error) { return {error.to_string(), error.debug()}; }

/// A message on its way to the future, converted when the loop's thread completes it.
class MessageCompletion final : public Completion {
public:
    explicit MessageCompletion(std::string payload) : payload_(std::move(payload)) {}
    PyObject* make_result() override { return message_to_python(payload_); }

private:
    std::string payload_;
};

/// A Python failure (memory) while converting: the message is consumed, the stream goes on.
class ErrorCompletion final : public Completion {
public:
    explicit ErrorCompletion(py::ref exception) : exception_(std::move(exception)) {}
    PyObject* make_result() override {
        PyErr_SetRaisedException(exception_.release());
        return nullptr;
    }

private:
    py::ref exception_;
};

/// A message already made into Python objects.
class ObjectCompletion final : public Completion {
public:
    explicit ObjectCompletion(py::ref object) : object_(std::move(object)) {}
    PyObject* make_result() override { return object_.release(); }

private:
    py::ref object_;
};

/// On the loop's thread with the interpreter lock, by the holder of the stream's lock: the next
/// message already complete in the connection's buffer, decoded straight into Python objects with
/// no trip to a worker. Nothing when no message is ready; a null reference (with the exception
/// set) when Python itself failed.
std::optional<py::ref> take_ready_object(StreamConsumers& consumers) {
    std::optional<py::ref> taken;
    // Converted where the receive buffer holds the bytes.
    const auto convert = [&](const websocket::MessageView& message) {
        JsonConversion converted = json_bytes_to_python(message.payload);
        if (converted.error) {
            consumers.skips().count_failure(message.connection, message.binary, decode_error(*converted.error));
        } else {
            taken = py::ref::steal(converted.object);
        }
    };
    while (!taken && consumers.stream().try_take_ready(convert)) {
    }
    return taken;
}

/// What reading the socket on the loop's thread came to: a message as Python objects (null with
/// the exception set when Python itself failed), or the need to wait or to hand the read over.
struct DirectObject {
    websocket::DirectStep::Kind kind;
    py::ref object;
};

/// Messages skipped in a row on the loop's thread before the read goes to the runtime: a peer that
/// keeps sending messages that are not JSON must not hold the loop for as long as it sends them.
constexpr int kDirectSkipLimit = 64;

/// With the stream's direct turn, on the loop's thread with the interpreter lock: reads without
/// blocking until a message that is JSON. A message that is not counts as skipped, and the
/// silence limit starts again for the next one, as it does for a read on the runtime.
DirectObject take_direct_object(StreamConsumers& consumers, Clock::time_point& deadline) {
    for (int skipped = 0;;) {
        websocket::DirectStep step = consumers.stream().read_direct();
        if (step.kind != websocket::DirectStep::Kind::message) return {step.kind, nullptr};
        const websocket::RawItem& item = *step.item;
        JsonConversion converted = json_bytes_to_python(item.message->payload);
        if (converted.error) {
            consumers.skips().count_failure(item.connection, item.message->binary, decode_error(*converted.error));
            deadline = Clock::now() + consumers.stream().silence_limit();
            if (++skipped == kDirectSkipLimit) return {websocket::DirectStep::Kind::handover, nullptr};
            continue;
        }
        return {step.kind, py::ref::steal(converted.object)};
    }
}

/// One `__anext__`: waits for the lock, then takes the next message that is JSON (skipping
/// control frames, undecodable messages and reconnect notices) and hands it to the future as
/// Python objects. Cancelling the future withdraws a waiting request, or drops the read at its
/// next wait; an item already taken is then discarded.
///
/// A request that starts on its loop's thread with nothing buffered reads the socket there: the
/// loop's socket poller wakes it when the socket is readable, and a loop timer keeps the silence
/// limit; only what needs the runtime (control frames, the end of the connection, a reconnect, a
/// timeout) is handed over to it. Everything about the armed read is touched on the loop's thread
/// with the lock held.
class NextRequest final : public SocketPoller::Waiter, public std::enable_shared_from_this<NextRequest> {
public:
    NextRequest(std::shared_ptr<StreamConsumers> consumers, const AsyncCall& call)
        : consumers_(std::move(consumers)),
          deliver_(call.deliverer()),
          loop_handle_(call.loop()),
          driver_(std::make_shared<DriverLoop>(DriverLoop{call.loop()})),
          cancel_(call.cancellation()) {}

    ~NextRequest() override {
        // Whatever path ended this request, the lock goes on to the next one.
        finish();
    }

    /// On the loop's thread, with the interpreter lock: the whole of `__anext__` once the future
    /// exists.
    void start() {
        watch_cancellation();
        if (consumers_->wait_or_acquire(shared_from_this())) return;  // our turn comes in release()
        holds_lock_ = true;
        read();
    }

    /// The same, for a caller that holds the lock already and found nothing in the buffer.
    void start_holding_lock() {
        holds_lock_ = true;
        watch_cancellation();
        read();
    }

    /// For a caller that holds the lock and the stream's direct turn and found nothing to read:
    /// waits on `loop` (the running one) until `descriptor` is readable, up to `deadline`.
    void wait_readable(PyObject* loop, int descriptor, Clock::time_point deadline) {
        holds_lock_ = true;
        watch_cancellation();
        deadline_ = deadline;
        std::shared_ptr<SocketPoller> poller = SocketPoller::for_loop(loop);
        // A loop that cannot watch the socket leaves the read to the runtime.
        if (!poller && PyErr_Occurred()) PyErr_WriteUnraisable(loop);
        const std::uint64_t token = poller ? poller->arm(descriptor, shared_from_this()) : 0;
        if (token == 0) {
            carry_over();
            return;
        }
        armed_.emplace(Armed{py::ref::borrow(loop), std::move(poller), token, descriptor});
        if (!arm_timer()) {
            PyErr_WriteUnraisable(loop);
            disarm();
            carry_over();
        }
    }

    /// For a caller that holds the lock and the stream's direct turn, whose read needs the
    /// runtime (see DirectStep).
    void hand_over(Clock::time_point deadline) {
        holds_lock_ = true;
        watch_cancellation();
        deadline_ = deadline;
        carry_over();
    }

    /// The lock is ours now (on the thread that released it).
    void turn() {
        holds_lock_ = true;
        if (cancel_->cancelled()) {
            finish();
            return;
        }
        read();
    }

private:
    void watch_cancellation() {
        cancel_->on_cancel([weak = weak_from_this()] {
            if (const auto request = weak.lock()) request->cancelled();
        });
    }

    /// The read on the runtime: from the head of the queue, or carried over from the loop's thread
    /// with the direct turn (at the head of the queue too).
    void read() { submit(false); }
    void carry_over() { submit(true); }

    void submit(bool carried_over) {
        auto read_cancel = std::make_shared<runtime::Cancellation>();
        {
            const std::lock_guard lock(read_mutex_);
            read_cancel_ = read_cancel;
        }
        if (cancel_->cancelled()) read_cancel->cancel();
        // Runs on the stream's strand for every item: only messages that are JSON end the request.
        websocket::ItemFilter keep = [consumers = consumers_](websocket::RawItem& item) {
            if (!item.message) return false;
            if (const auto error = json::validate(item.message->payload)) {
                consumers->skips().count_failure(item.connection, item.message->binary, decode_error(*error));
                return false;
            }
            return true;
        };
        websocket::NextCallback done = [self = shared_from_this()](websocket::NextOutcome outcome) {
            self->on_outcome(std::move(outcome));
        };
        if (carried_over) {
            consumers_->stream().handover(std::move(done), std::move(read_cancel), driver_, std::move(keep), deadline_);
        } else {
            consumers_->stream().next(std::move(done), std::move(read_cancel), driver_, std::move(keep));
        }
    }

    /// An armed read: the socket's arming and the silence timer, on the loop that made them.
    struct Armed {
        py::ref loop;
        std::shared_ptr<SocketPoller> poller;
        std::uint64_t token = 0;  ///< 0 once the arming fired
        int descriptor = -1;
    };

    /// Whether this thread may touch the armed read: the loop's, with the interpreter lock.
    bool on_loop_thread() const { return loop_thread_ == std::this_thread::get_id() && PyGILState_Check() == 1; }

    /// Has the silence timer run out at the deadline.
    bool arm_timer() { return consumers_->watch_silence(armed_->loop.get(), deadline_, shared_from_this()); }

    /// Stops watching; the direct turn is still held.
    void disarm() {
        if (!armed_) return;
        Armed armed = std::move(*armed_);
        armed_.reset();
        if (armed.token != 0) armed.poller->disarm(armed.token, armed.descriptor);
    }

    /// Ends an armed read that delivers nothing: the turn and the lock go on.
    void abandon() {
        disarm();
        consumers_->stream().end_direct();
        finish();
    }

    /// The socket is readable (loop thread, with the lock).
    void on_readable() override {
        if (!armed_) return;
        armed_->token = 0;
        if (cancel_->cancelled()) {
            abandon();
            return;
        }
        DirectObject taken = take_direct_object(*consumers_, deadline_);
        using Kind = websocket::DirectStep::Kind;
        if (taken.kind == Kind::wait) {
            armed_->token = armed_->poller->arm(armed_->descriptor, shared_from_this());
            if (armed_->token != 0) return;
            taken.kind = Kind::handover;  // cannot wait here: the runtime reads instead
        }
        disarm();
        if (taken.kind == Kind::handover) {
            carry_over();
            return;
        }
        consumers_->stream().end_direct();
        consumers_->came_through_the_loop();
        finish();
        if (taken.object) {
            deliver_.complete_here(std::make_unique<ObjectCompletion>(std::move(taken.object)));
        } else {
            deliver_.complete_here(std::make_unique<ErrorCompletion>(py::ref::steal(PyErr_GetRaisedException())));
        }
    }

public:
    /// The silence timer fired (loop thread, with the lock): the runtime ends the connection.
    void on_timer() {
        if (!armed_ || !on_loop_thread()) return;
        if (Clock::now() < deadline_) {
            // The limit started again after a skipped message.
            if (arm_timer()) return;
            PyErr_WriteUnraisable(armed_->loop.get());
        }
        disarm();
        carry_over();
    }

private:
    /// The loop let go of the watch without our asking: it is closing. A read nobody cancelled is
    /// left to the runtime, which hands its result to the loop if the loop still takes it.
    void on_dropped() override {
        if (!armed_) return;
        armed_->token = 0;
        armed_.reset();
        if (cancel_->cancelled()) {
            consumers_->stream().end_direct();
            finish();
        } else {
            carry_over();
        }
    }

    /// On a runtime thread: what the stream yielded.
    void on_outcome(websocket::NextOutcome outcome) {
        consumers_->came_through_the_loop();
        finish();
        if (auto* item = std::get_if<websocket::RawItem>(&outcome)) {
            if (item->message) deliver_(std::make_unique<MessageCompletion>(std::move(item->message->payload)));
        } else if (const auto* panicked = std::get_if<websocket::Panicked>(&outcome)) {
            deliver_(panic_completion(panicked->message));
        } else if (std::holds_alternative<websocket::StreamEnded>(outcome)) {
            deliver_(panic_completion("the persistent stream ended"));
        }
        // Cancelled: the future is cancelled already.
    }

    /// Any thread: the future was cancelled.
    void cancelled() {
        if (consumers_->withdraw(this)) return;  // still waiting: it never gets a turn
        if (on_loop_thread()) {
            if (armed_) {
                abandon();
                return;
            }
        } else {
            // An armed read stops on its loop's thread (normally the one that cancels).
            loop_handle_.run([weak = weak_from_this()] {
                if (const auto self = weak.lock(); self && self->armed_) self->abandon();
            });
        }
        std::shared_ptr<runtime::Cancellation> read_cancel;
        {
            const std::lock_guard lock(read_mutex_);
            read_cancel = read_cancel_;
        }
        if (read_cancel) read_cancel->cancel();
    }

    /// Lets the next consumer in, once.
    void finish() {
        if (holds_lock_.exchange(false)) consumers_->release();
    }

    std::shared_ptr<StreamConsumers> consumers_;
    Deliverer deliver_;
    LoopHandle loop_handle_;
    std::shared_ptr<DriverLoop> driver_;
    runtime::CancellationPtr cancel_;
    std::atomic<bool> holds_lock_{false};
    std::mutex read_mutex_;
    std::shared_ptr<runtime::Cancellation> read_cancel_;
    Clock::time_point deadline_{};  ///< of the first wait for data (the read carried over or armed)
    const std::thread::id loop_thread_ = std::this_thread::get_id();  ///< made where the future was
    std::optional<Armed> armed_;     ///< loop thread only, with the interpreter lock
};

bool StreamConsumers::watch_silence(PyObject* loop, Clock::time_point deadline,
                                    const std::shared_ptr<NextRequest>& request) {
    waiting_ = request;
    if (timer_ && timer_loop_.get() == loop && timer_at_ <= deadline) return true;
    // A timer on another loop is left to fire there and find itself replaced.
    if (timer_ && timer_loop_.get() == loop) cancel_timer(timer_);
    timer_.reset();
    const std::uint64_t generation = ++timer_generation_;
    const py::ref callback = new_loop_callback([weak = weak_from_this(), generation] {
        if (const auto self = weak.lock()) self->silence_timer_fired(generation);
    });
    const double seconds = std::chrono::duration<double>(deadline - Clock::now()).count();
    py::ref timer = callback ? call_later(loop, seconds > 0 ? seconds : 0, callback.get()) : nullptr;
    if (!timer) return false;
    timer_ = std::move(timer);
    timer_loop_ = py::ref::borrow(loop);
    timer_at_ = deadline;
    return true;
}

void StreamConsumers::silence_timer_fired(std::uint64_t generation) {
    if (generation != timer_generation_) return;
    timer_.reset();
    if (const auto request = waiting_.lock()) request->on_timer();
}

void StreamConsumers::release() {
    if (const auto next = lock_.release()) (*next)->turn();
}

/// The stream, and the client object its handlers call (shown to the garbage collector: a client
/// that keeps its StreamIter makes a cycle through native code, which must still be collected).
struct IterState {
    std::shared_ptr<StreamConsumers> consumers;
    ClientRef client;
};

using IterObject = py::Object<IterState>;

PyObject* iter_aiter(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* iter_anext(PyObject* self) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        auto consumers = IterObject::read(self, std::shared_ptr<StreamConsumers>(),
                                          [](const IterState& own) { return own.consumers; });
        if (!consumers) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "StreamIter was cleared by the garbage collector");
            return nullptr;
        }
        if (!consumers->try_acquire()) {
            // Another awaitable is taking items: wait in line.
            auto call = AsyncCall::start();
            if (!call) return nullptr;
            std::make_shared<NextRequest>(std::move(consumers), *call)->start();
            return call->future();
        }
        // The lock is ours. A message already in the buffer, or in the socket, comes back as a
        // completed awaitable.
        const py::ref loop = running_loop();
        if (!loop) {
            consumers->release();
            return nullptr;
        }
        websocket::MessageStream& stream = consumers->stream();
        auto ready = take_ready_object(*consumers);
        auto direct = websocket::DirectStep::Kind::message;
        int descriptor = -1;
        Clock::time_point deadline{};
        if (!ready) {
            deadline = Clock::now() + stream.silence_limit();
            descriptor = stream.begin_direct();
            if (descriptor >= 0) {
                DirectObject taken = take_direct_object(*consumers, deadline);
                direct = taken.kind;
                if (direct == websocket::DirectStep::Kind::message) {
                    stream.end_direct();
                    ready = std::move(taken.object);
                }
            }
        }
        if (ready) {
            // The last of a streak comes back after one turn of the loop, which the other tasks get.
            const bool at_once = consumers->may_complete_at_once();
            consumers->release();
            if (!*ready) return nullptr;
            return at_once ? new_completed_awaitable(ready->release()) : new_awaitable_after_a_turn(ready->release());
        }
        auto call = AsyncCall::start();
        if (!call) {
            if (descriptor >= 0) stream.end_direct();
            consumers->release();
            return nullptr;
        }
        auto request = std::make_shared<NextRequest>(std::move(consumers), *call);
        if (descriptor < 0) {
            request->start_holding_lock();
        } else if (direct == websocket::DirectStep::Kind::wait) {
            request->wait_readable(loop.get(), descriptor, deadline);
        } else {
            request->hand_over(deadline);
        }
        return call->future();
    });
}

int iter_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    const ClientRef& client = IterObject::cast(self)->value.client;
    if (client) Py_VISIT(client->get());
    return 0;
}

/// Breaks a cycle the collector found: the stream goes (which ends the connection and, with it,
/// the handlers' reference to the client).
int iter_clear(PyObject* self) noexcept {
    IterState taken = std::move(IterObject::cast(self)->value);
    return 0;
}

void iter_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    IterObject::dealloc(self);
}

PyObject* iter_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for StreamIter");
    return nullptr;
}

PyType_Slot kIterSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(iter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iter_clear)},
    {Py_am_aiter, reinterpret_cast<void*>(iter_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(iter_anext)},
    {0, nullptr},
};

PyType_Spec kIterSpec = {"builtins.StreamIter", sizeof(IterObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, kIterSlots};

PyTypeObject* stream_iter_type() noexcept {
    static PyTypeObject* type = nullptr;
    return py::cached_type(type, kIterSpec);
}

}  // namespace

PyObject* new_stream_iter(std::shared_ptr<exchanges::JsonStream> stream, ClientRef client) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyTypeObject* type = stream_iter_type();
        if (type == nullptr) return nullptr;
        return IterObject::create(type, IterState{std::make_shared<StreamConsumers>(std::move(stream)), std::move(client)});
    });
}

}  // namespace quorvex::python
