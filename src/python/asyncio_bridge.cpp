#include "python/asyncio_bridge.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <unordered_map>
#include <vector>

#include "python/bind/errors.hpp"
#include "python/bind/panic.hpp"
#include "python/loop_handoff.hpp"
#include "runtime/completion_queue.hpp"
#include "runtime/runtime.hpp"

namespace quorvex::python {
namespace {

/// Set by the exit hook: from then on native work hands nothing to Python, and no new work starts.
std::atomic<bool> g_python_closing{false};

constexpr char kStoppedMessage[] = "native runtime stopped: the interpreter is exiting";

/// A capsule holding a shared_ptr<T>, so that a Python callable can own native state.
template <class T>
PyObject* new_shared_capsule(std::shared_ptr<T> value) {
    auto* holder = new std::shared_ptr<T>(std::move(value));
    PyObject* capsule = PyCapsule_New(holder, "quorvex.shared", [](PyObject* self) {
        delete static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(self, "quorvex.shared"));
    });
    if (capsule == nullptr) delete holder;
    return capsule;
}

template <class T>
std::shared_ptr<T> from_capsule(PyObject* capsule) {
    auto* holder = static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, "quorvex.shared"));
    return holder != nullptr ? *holder : nullptr;
}

/// A method name, interned once and kept for the life of the process.
template <const char* Name>
PyObject* interned() {
    static PyObject* name = PyUnicode_InternFromString(Name);
    return name;
}

/// Calls method `Name` on `object` with up to one argument; a new reference or null.
template <const char* Name>
PyObject* call_method(PyObject* object, PyObject* argument = nullptr) {
    PyObject* name = interned<Name>();
    if (name == nullptr) return nullptr;
    return argument == nullptr ? PyObject_CallMethodNoArgs(object, name) : PyObject_CallMethodOneArg(object, name, argument);
}

constexpr char kCallSoonThreadsafe[] = "call_soon_threadsafe";
constexpr char kCancelled[] = "cancelled";
constexpr char kSetResult[] = "set_result";
constexpr char kSetException[] = "set_exception";
constexpr char kCreateFuture[] = "create_future";
constexpr char kAddDoneCallback[] = "add_done_callback";
constexpr char kAddReader[] = "add_reader";
constexpr char kCallLater[] = "call_later";
constexpr char kRegister[] = "register";

}  // namespace

/// The completion queue of one event loop (see the header). Created and closed with the lock
/// held; `push` is called from any thread without it.
class LoopChannel : public handoff::Target, public std::enable_shared_from_this<LoopChannel> {
public:
    /// A result for a future, or a job to run on the loop thread.
    struct Item {
        py::ref future;
        std::unique_ptr<Completion> completion;
        LoopJob job;
    };

    /// The channel of `loop`, made and registered on first use. Requires the lock.
    static std::shared_ptr<LoopChannel> for_loop(PyObject* loop) {
        auto& channels = registry();
        if (const auto it = channels.find(loop); it != channels.end()) return it->second;

        std::shared_ptr<LoopChannel> channel;
        try {
            channel = std::shared_ptr<LoopChannel>(new LoopChannel());
        } catch (const std::system_error& error) {
            errno = error.code().value();
            PyErr_SetFromErrno(PyExc_OSError);
            return nullptr;
        }
        const py::ref capsule = py::ref::steal(new_shared_capsule(channel));
        if (!capsule) return nullptr;
        const py::ref close_function = py::ref::steal(PyCFunction_New(&kCloseDef, capsule.get()));
        if (!close_function) return nullptr;
        // The weak reference tells us when the loop is freed without having been closed.
        channel->weak_loop_ = py::ref::steal(PyWeakref_NewRef(loop, close_function.get()));
        if (!channel->weak_loop_) return nullptr;

        // The reader callable is owned by the loop alone: when the loop closes it lets go of its
        // readers, the token dies, and the channel closes with it.
        const py::ref token = py::ref::steal(new_reader_token(channel));
        if (!token) return nullptr;
        const py::ref drain = py::ref::steal(PyCFunction_New(&kDrainDef, token.get()));
        if (!drain) return nullptr;

        const int descriptor = channel->queue_.descriptor();
        const py::ref fd = py::ref::steal(PyLong_FromLong(descriptor));
        if (!fd) return nullptr;
        PyObject* name = interned<kAddReader>();
        const py::ref added = py::ref::steal(
            name != nullptr ? PyObject_CallMethodObjArgs(loop, name, fd.get(), drain.get(), nullptr) : nullptr);
        if (!added) {
            if (!PyErr_ExceptionMatches(PyExc_NotImplementedError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return nullptr;
            }
            PyErr_Clear();
            if (!channel->without_reader(loop, drain.get(), capsule.get())) return nullptr;
        }
        channels.emplace(loop, channel);
        return channel;
    }

    /// Remembers a call in flight, so that it can be cancelled when the loop goes.
    void track(const runtime::CancellationPtr& cancel) {
        const std::lock_guard lock(in_flight_mutex_);
        if (in_flight_.size() >= 2 * live_after_prune_ + 64) {
            std::erase_if(in_flight_, [](const std::weak_ptr<runtime::Cancellation>& w) { return w.expired(); });
            live_after_prune_ = in_flight_.size();
        }
        in_flight_.push_back(cancel);
    }

    /// From any thread. Wakes the loop (its reader, or the handoff thread) when the queue was empty;
    /// an item for a loop that is gone is dropped here.
    void push(Item item) noexcept { (void)queue_.push(std::move(item)); }

    // handoff::Target, for loops without readers: the handoff thread resets the wake-up, then,
    // holding the lock, schedules the drain on the loop.
    void acknowledge() noexcept override { queue_.reset(); }

    void hand_over() noexcept override {
        if (closed_once_) return;
        PyObject* loop = nullptr;
        if (!weak_loop_ || PyWeakref_GetRef(weak_loop_.get(), &loop) != 1) return;
        const py::ref owned = py::ref::steal(loop);
        const py::ref done = py::ref::steal(call_method<kCallSoonThreadsafe>(loop, drain_function_.get()));
        if (done) return;
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            // Closed in a way we did not see: nothing will drain this queue any more.
            PyErr_Clear();
            close();
            return;
        }
        PyErr_WriteUnraisable(loop);
    }

    /// Completes one future on the loop's thread, with the lock held, without queueing it.
    static void complete_here(py::ref future, std::unique_ptr<Completion> completion) noexcept {
        Item item{std::move(future), std::move(completion), nullptr};
        complete(item);
    }

private:
    LoopChannel() = default;

    static std::unordered_map<PyObject*, std::shared_ptr<LoopChannel>>& registry() {
        static auto* channels = new std::unordered_map<PyObject*, std::shared_ptr<LoopChannel>>();
        return *channels;
    }

    /// Sets up a loop that cannot watch our eventfd: the handoff thread watches it instead and
    /// reaches the loop with call_soon_threadsafe. To learn when the loop closes, it gets a timer
    /// that never fires, holding a token like a reader's: closing a loop drops its timers.
    bool without_reader(PyObject* loop, PyObject* token_drain, PyObject* capsule) {
        use_reader_ = false;
        // The callable handed over on every wake-up holds the channel, not the token.
        drain_function_ = py::ref::steal(PyCFunction_New(&kDrainDef, capsule));
        if (!drain_function_) return false;
        constexpr double kNever = 1e9;  // seconds: about 31 years
        const py::ref delay = py::ref::steal(PyFloat_FromDouble(kNever));
        PyObject* name = interned<kCallLater>();
        const py::ref timer = py::ref::steal(
            delay && name != nullptr ? PyObject_CallMethodObjArgs(loop, name, delay.get(), token_drain, nullptr) : nullptr);
        // A loop that cannot do even that is still served; we then learn of its end only when it
        // is freed or refuses a hand-over.
        if (!timer) PyErr_Clear();
        return handoff::watch(queue_.descriptor(), weak_from_this());
    }

    /// On the loop thread, with the lock: completes every queued future that is not cancelled.
    void drain() noexcept {
        std::vector<Item> batch = queue_.take();
        for (Item& item : batch) complete(item);
    }

    static void complete(Item& item) noexcept {
        if (item.job) {
            const bool ran = py::guard<bool>(false, [&] {
                item.job();
                return true;
            });
            if (!ran) PyErr_WriteUnraisable(nullptr);
            return;
        }
        PyObject* future = item.future.get();
        const py::ref cancelled = py::ref::steal(call_method<kCancelled>(future));
        if (!cancelled) {
            PyErr_WriteUnraisable(future);
            return;
        }
        if (cancelled.get() == Py_True) return;
        py::ref result = py::ref::steal(py::guard<PyObject*>(nullptr, [&] { return item.completion->make_result(); }));
        py::ref done;
        if (result) {
            done = py::ref::steal(call_method<kSetResult>(future, result.get()));
        } else {
            const py::ref exception = py::ref::steal(PyErr_GetRaisedException());
            done = py::ref::steal(call_method<kSetException>(future, exception.get()));
        }
        if (!done) PyErr_WriteUnraisable(future);
    }

    /// The loop closed or is being destroyed: drop the queue and its eventfd with it. Requires the
    /// lock.
    void close() noexcept {
        if (closed_once_) return;
        closed_once_ = true;
        if (!use_reader_) handoff::unwatch(queue_.descriptor());
        std::vector<Item> dropped = queue_.close();
        std::vector<std::weak_ptr<runtime::Cancellation>> in_flight;
        {
            const std::lock_guard lock(in_flight_mutex_);
            in_flight.swap(in_flight_);
        }
        // Nobody can receive what is still running for this loop: stop it, and free its sockets.
        for (const auto& weak : in_flight) {
            if (const auto cancel = weak.lock()) cancel->cancel();
        }
        if (!dropped.empty()) {
            // Results that arrived for a loop that is gone: say so once, then let them go.
            PyErr_SetString(PyExc_RuntimeError, "Event loop is closed: native results were dropped");
            PyErr_WriteUnraisable(nullptr);
        }
        dropped.clear();
        // Break the cycle channel -> callables -> capsule -> channel.
        drain_function_.reset();
        weak_loop_.reset();
        auto& channels = registry();
        for (auto it = channels.begin(); it != channels.end(); ++it) {
            if (it->second.get() == this) {
                channels.erase(it);
                break;
            }
        }
    }

    /// A capsule holding the channel whose destructor closes it: the loop's reader went away.
    static PyObject* new_reader_token(const std::shared_ptr<LoopChannel>& channel) {
        auto* holder = new std::shared_ptr<LoopChannel>(channel);
        PyObject* capsule = PyCapsule_New(holder, "quorvex.shared", [](PyObject* self) {
            auto* held = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(self, "quorvex.shared"));
            if (held == nullptr) return;
            // Runs inside the loop's clean-up: keep whatever exception is in flight there.
            PyObject* pending = PyErr_GetRaisedException();
            (*held)->close();
            PyErr_SetRaisedException(pending);
            delete held;
        });
        if (capsule == nullptr) delete holder;
        return capsule;
    }

    static PyObject* drain_entry(PyObject* capsule, PyObject*) noexcept {
        return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
            if (const auto channel = from_capsule<LoopChannel>(capsule)) channel->drain();
            Py_RETURN_NONE;
        });
    }

    static PyObject* close_entry(PyObject* capsule, PyObject*) noexcept {
        return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
            if (const auto channel = from_capsule<LoopChannel>(capsule)) channel->close();
            Py_RETURN_NONE;
        });
    }

    static inline PyMethodDef kDrainDef = {"_quorvex_drain", drain_entry, METH_NOARGS, nullptr};
    static inline PyMethodDef kCloseDef = {"_quorvex_loop_closed", close_entry, METH_O, nullptr};

    runtime::CompletionQueue<Item> queue_;
    bool use_reader_ = true;
    bool closed_once_ = false;  ///< close() ran (only touched with the interpreter lock held)
    py::ref drain_function_;    ///< without a reader: what call_soon_threadsafe runs
    py::ref weak_loop_;
    std::mutex in_flight_mutex_;
    std::vector<std::weak_ptr<runtime::Cancellation>> in_flight_;
    std::size_t live_after_prune_ = 0;
};

void LoopHandle::run(LoopJob job) const noexcept {
    if (!locals_ || !locals_->channel || g_python_closing.load()) return;
    locals_->channel->push({nullptr, nullptr, std::move(job)});
}

namespace {

/// Calls `done` once: with an outcome, or, if never called, with a dropped one when destroyed.
class OneShot {
public:
    explicit OneShot(std::function<void(AwaitOutcome)> done) : done_(std::move(done)) {}
    ~OneShot() {
        if (done_) done_(AwaitOutcome{nullptr, nullptr, true});
    }
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;
    void operator()(AwaitOutcome outcome) {
        if (auto done = std::exchange(done_, nullptr)) done(std::move(outcome));
    }

private:
    std::function<void(AwaitOutcome)> done_;
};

constexpr char kEnsureFuture[] = "ensure_future";
constexpr char kCancel[] = "cancel";
constexpr char kResult[] = "result";

/// The done-callback of an awaited Python task: sends `task.result()` (value or exception) on.
PyObject* on_awaited_done(PyObject* capsule, PyObject* task) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto shot = from_capsule<OneShot>(capsule);
        if (!shot) Py_RETURN_NONE;
        py::ref result = py::ref::steal(call_method<kResult>(task));
        if (result) {
            (*shot)(AwaitOutcome{std::move(result), nullptr, false});
        } else {
            (*shot)(AwaitOutcome{nullptr, py::ref::steal(PyErr_GetRaisedException()), false});
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef kOnAwaitedDone = {"_quorvex_awaited", on_awaited_done, METH_O, nullptr};

}  // namespace

void await_python(const LoopHandle& loop, py::ref factory, std::function<void(AwaitOutcome)> done) {
    await_python(
        loop, [factory = std::move(factory)]() -> PyObject* { return PyObject_CallNoArgs(factory.get()); },
        std::move(done));
}

void await_python(const LoopHandle& loop, std::function<PyObject*()> make_awaitable,
                  std::function<void(AwaitOutcome)> done, runtime::CancellationPtr cancel) {
    auto shot = std::make_shared<OneShot>(std::move(done));
    loop.run([loop, make_awaitable = std::move(make_awaitable), shot, cancel = std::move(cancel)] {
        // On the loop thread with the lock. Any failure to start leaves `shot` unfired: it then
        // reports the outcome as dropped, which the caller turns into a CancelledError.
        PyObject* context = loop.context();
        if (context != nullptr && PyContext_Enter(context) < 0) {
            (*shot)(AwaitOutcome{nullptr, py::ref::steal(PyErr_GetRaisedException()), false});
            return;
        }
        const auto leave = [context] {
            if (context != nullptr && PyContext_Exit(context) < 0) PyErr_WriteUnraisable(context);
        };
        const py::ref awaitable = py::ref::steal(make_awaitable());
        if (!awaitable) {
            (*shot)(AwaitOutcome{nullptr, py::ref::steal(PyErr_GetRaisedException()), false});
            leave();
            return;
        }
        const py::ref asyncio = py::ref::steal(PyImport_ImportModule("asyncio"));
        py::ref task = py::ref::steal(asyncio ? call_method<kEnsureFuture>(asyncio.get(), awaitable.get()) : nullptr);
        const py::ref capsule = py::ref::steal(task ? new_shared_capsule(shot) : nullptr);
        const py::ref callback = py::ref::steal(capsule ? PyCFunction_New(&kOnAwaitedDone, capsule.get()) : nullptr);
        const py::ref added = py::ref::steal(callback ? call_method<kAddDoneCallback>(task.get(), callback.get()) : nullptr);
        if (!added) {
            // Not awaitable, say: reported like any error nobody awaits; the outcome is dropped.
            PyErr_WriteUnraisable(awaitable.get());
        } else if (cancel) {
            // Whoever waits for the outcome may give up: the task is cancelled on its loop then.
            cancel->on_cancel([loop, weak_task = py::ref::steal(PyWeakref_NewRef(task.get(), nullptr))] {
                if (!weak_task) return;
                loop.run([weak_task] {
                    PyObject* alive = nullptr;
                    if (PyWeakref_GetRef(weak_task.get(), &alive) != 1) return;
                    const py::ref owned = py::ref::steal(alive);
                    const py::ref cancelled = py::ref::steal(call_method<kCancel>(owned.get()));
                    if (!cancelled) PyErr_WriteUnraisable(owned.get());
                });
            });
            if (PyErr_Occurred()) PyErr_Clear();  // a task that takes no weak references is just not cancelled
        }
        leave();
    });
}

void Deliverer::operator()(std::unique_ptr<Completion> completion) noexcept {
    if (!channel_ || g_python_closing.load()) return;
    channel_->push({std::move(future_), std::move(completion), nullptr});
    channel_.reset();
}

void Deliverer::complete_here(std::unique_ptr<Completion> completion) noexcept {
    if (!channel_) return;
    channel_.reset();
    LoopChannel::complete_here(std::move(future_), std::move(completion));
}

namespace {

PyObject* g_get_running_loop = nullptr;

/// The done-callback of every future: cancelling the future cancels the native work.
PyObject* on_future_done(PyObject* capsule, PyObject* future) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        const py::ref cancelled = py::ref::steal(call_method<kCancelled>(future));
        if (!cancelled) return nullptr;
        if (cancelled.get() == Py_True) {
            if (const auto cancel = from_capsule<runtime::Cancellation>(capsule)) cancel->cancel();
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef kOnFutureDone = {"_quorvex_on_done", on_future_done, METH_O, nullptr};

}  // namespace

namespace {

/// asyncio.get_running_loop, looked up once.
PyObject* get_running_loop_function() noexcept {
    if (g_get_running_loop == nullptr) {
        const py::ref asyncio = py::ref::steal(PyImport_ImportModule("asyncio"));
        if (!asyncio) return nullptr;
        g_get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    }
    return g_get_running_loop;
}

}  // namespace

bool has_running_loop() noexcept {
    PyObject* get_loop = get_running_loop_function();
    if (get_loop == nullptr) return false;
    const py::ref loop = py::ref::steal(PyObject_CallNoArgs(get_loop));
    return static_cast<bool>(loop);
}

std::optional<AsyncCall> AsyncCall::start() noexcept {
    if (g_python_closing.load()) {
        // The exit hook has stopped the runtime: work handed to it now would never run, and its
        // future would never complete. Later atexit hooks that try get an error instead.
        PyErr_SetString(PyExc_Exception, kStoppedMessage);
        return std::nullopt;
    }
    if (!install_exit_hook()) return std::nullopt;
    if (get_running_loop_function() == nullptr) return std::nullopt;
    const py::ref loop = py::ref::steal(PyObject_CallNoArgs(g_get_running_loop));
    if (!loop) return std::nullopt;  // RuntimeError: no running event loop
    auto channel = LoopChannel::for_loop(loop.get());
    if (!channel) return std::nullopt;
    py::ref future = py::ref::steal(call_method<kCreateFuture>(loop.get()));
    if (!future) return std::nullopt;
    auto cancel = std::make_shared<runtime::Cancellation>();
    const py::ref capsule = py::ref::steal(new_shared_capsule(cancel));
    const py::ref callback = py::ref::steal(capsule ? PyCFunction_New(&kOnFutureDone, capsule.get()) : nullptr);
    if (!callback) return std::nullopt;
    const py::ref added = py::ref::steal(call_method<kAddDoneCallback>(future.get(), callback.get()));
    if (!added) return std::nullopt;
    try {
        channel->track(cancel);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return std::nullopt;
    }
    py::ref context = py::ref::steal(PyContext_CopyCurrent());
    if (!context) return std::nullopt;
    auto locals = std::make_shared<const TaskLocals>(TaskLocals{std::move(channel), std::move(context)});
    // Start the runtime here, under the lock, rather than in the first worker-side call.
    (void)runtime::io_context();
    return AsyncCall(std::move(future), std::move(locals), std::move(cancel));
}

void AsyncCall::fail_now(PyObject* exception_type, std::string_view message) noexcept {
    py::raise_error(exception_type, message);
    const py::ref exception = py::ref::steal(PyErr_GetRaisedException());
    const py::ref done = py::ref::steal(call_method<kSetException>(future_.get(), exception.get()));
    if (!done) PyErr_WriteUnraisable(future_.get());
    cancel_->cancel();  // nothing was started; forget the call
}

PyObject* native_panic_type() noexcept {
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "quorvex_asyncio.NativePanic", "Native work behind an awaitable failed with an internal error.",
        PyExc_Exception, nullptr);
    return type;
}

namespace {

class PanicCompletion final : public Completion {
public:
    explicit PanicCompletion(std::string message) : message_(std::move(message)) {}
    PyObject* make_result() override {
        PyObject* type = native_panic_type();
        if (type != nullptr) {
            py::raise_error(type, "native future panicked: " + (message_.empty() ? std::string("unknown error") : message_));
        }
        return nullptr;
    }

private:
    std::string message_;
};

PyObject* stop_runtime_at_exit(PyObject*, PyObject*) noexcept {
    g_python_closing.store(true);
    Py_BEGIN_ALLOW_THREADS
    handoff::stop();
    runtime::stop();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef kStopAtExit = {"_quorvex_stop_runtime", stop_runtime_at_exit, METH_NOARGS, nullptr};

}  // namespace

std::unique_ptr<Completion> panic_completion(std::string message) {
    return std::make_unique<PanicCompletion>(std::move(message));
}

bool install_exit_hook() noexcept {
    static bool installed = false;
    if (installed) return true;
    const py::ref atexit = py::ref::steal(PyImport_ImportModule("atexit"));
    const py::ref hook = py::ref::steal(PyCFunction_New(&kStopAtExit, nullptr));
    if (!atexit || !hook) return false;
    const py::ref registered = py::ref::steal(call_method<kRegister>(atexit.get(), hook.get()));
    if (!registered) return false;
    installed = true;
    return true;
}

}  // namespace quorvex::python
