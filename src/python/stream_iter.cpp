#include "python/stream_iter.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "python/asyncio_bridge.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/object.hpp"
#include "json/parse.hpp"
#include "python/completed_awaitable.hpp"
#include "python/json_to_python.hpp"
#include "python/ws_client_handlers.hpp"

namespace quorvex::python {
namespace {

class NextRequest;

/// After this many results in a row that were ready at once, the next one goes through the loop:
/// awaiting a completed future never yields, and other tasks must get their turn during a burst.
constexpr int kReadyStreakLimit = 64;

/// What a StreamIter and its pending `__anext__` awaitables share: the stream, the lock that lets
/// one awaitable at a time take items (waiters are served in the order they came), and what the
/// lock's holder keeps between items: the count of undecodable messages per connection and the
/// run of results that were ready at once.
class StreamConsumers {
public:
    explicit StreamConsumers(std::shared_ptr<exchanges::JsonStream> stream) : stream_(std::move(stream)) {}

    websocket::MessageStream& stream() noexcept { return stream_->raw(); }
    websocket::SkipCounter& skips() noexcept { return skips_; }

    /// Whether a result ready now may complete its future at once (false every
    /// kReadyStreakLimit-th time in a row). Only the lock's holder calls these two.
    bool may_complete_at_once() {
        if (++ready_streak_ <= kReadyStreakLimit) return true;
        ready_streak_ = 0;
        return false;
    }
    void came_through_the_loop() { ready_streak_ = 0; }

    /// Takes the lock when it is free.
    bool try_acquire() {
        const std::lock_guard lock(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }

    /// Queues `request` for the lock; false when it was free and is now held by the caller.
    bool wait_or_acquire(const std::shared_ptr<NextRequest>& request) {
        const std::lock_guard lock(mutex_);
        if (!held_) {
            held_ = true;
            return false;
        }
        waiters_.push_back(request);
        return true;
    }

    /// Removes a waiter that gave up; false when it is no longer waiting (it holds the lock now).
    bool withdraw(const NextRequest* request) {
        const std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->get() == request) {
                waiters_.erase(it);
                return true;
            }
        }
        return false;
    }

    /// Hands the lock to the first waiter, whose turn starts on this thread, or frees it.
    void release();

private:
    std::shared_ptr<exchanges::JsonStream> stream_;
    websocket::SkipCounter skips_;
    int ready_streak_ = 0;
    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<NextRequest>> waiters_;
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
    while (auto item = consumers.stream().try_next_ready()) {
        if (!item->message) continue;
        JsonConversion converted = json_bytes_to_python(item->message->payload);
        if (converted.error) {
            consumers.skips().count_failure(item->connection, item->message->binary, decode_error(*converted.error));
            continue;
        }
        return py::ref::steal(converted.object);
    }
    return std::nullopt;
}

/// One `__anext__`: waits for the lock, then takes the next message that is JSON (skipping
/// control frames, undecodable messages and reconnect notices) and hands it to the future as
/// Python objects. Cancelling the future withdraws a waiting request, or drops the read at its
/// next wait; an item already taken is then discarded.
class NextRequest : public std::enable_shared_from_this<NextRequest> {
public:
    NextRequest(std::shared_ptr<StreamConsumers> consumers, const AsyncCall& call)
        : consumers_(std::move(consumers)),
          deliver_(call.deliverer()),
          driver_(std::make_shared<DriverLoop>(DriverLoop{call.loop()})),
          cancel_(call.cancellation()) {}

    ~NextRequest() {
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

    /// For a caller that holds the lock and took a ready message whose turn to complete at once
    /// has run out: it goes to the future through the loop, and the lock goes on.
    void deliver_through_the_loop(py::ref object) {
        holds_lock_ = true;
        finish();
        if (object) {
            deliver_(std::make_unique<ObjectCompletion>(std::move(object)));
        } else {
            deliver_(std::make_unique<ErrorCompletion>(py::ref::steal(PyErr_GetRaisedException())));
        }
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

    void read() {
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
        consumers_->stream().next(
            [self = shared_from_this()](websocket::NextOutcome outcome) { self->on_outcome(std::move(outcome)); },
            std::move(read_cancel), driver_, std::move(keep));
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
    std::shared_ptr<DriverLoop> driver_;
    runtime::CancellationPtr cancel_;
    std::atomic<bool> holds_lock_{false};
    std::mutex read_mutex_;
    std::shared_ptr<runtime::Cancellation> read_cancel_;
};

void StreamConsumers::release() {
    std::shared_ptr<NextRequest> next;
    {
        const std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next->turn();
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
        // The lock is ours. A message already in the buffer comes back as a completed awaitable.
        if (!has_running_loop()) {
            consumers->release();
            return nullptr;
        }
        auto ready = take_ready_object(*consumers);
        if (ready && consumers->may_complete_at_once()) {
            consumers->release();
            if (!*ready) return nullptr;
            return new_completed_awaitable(ready->release());
        }
        auto call = AsyncCall::start();
        if (!call) {
            consumers->release();
            return nullptr;
        }
        auto request = std::make_shared<NextRequest>(std::move(consumers), *call);
        if (ready) {
            request->deliver_through_the_loop(std::move(*ready));
        } else {
            request->start_holding_lock();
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
