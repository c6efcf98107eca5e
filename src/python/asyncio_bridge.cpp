#include "python/asyncio_bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <unordered_map>
#include <vector>

#include "python/bind/errors.hpp"
#include "python/bind/panic.hpp"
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
constexpr char kRegister[] = "register";

}  // namespace

/// The completion queue of one event loop (see the header). Created and closed with the lock
/// held; `push` is called from any thread without it.
class LoopChannel : public std::enable_shared_from_this<LoopChannel> {
public:
    /// A result for a future, or a job to run on the loop thread.
    struct Item {
        py::ref future;
        std::unique_ptr<Completion> completion;
        LoopJob job;
    };

    ~LoopChannel() {
        if (eventfd_ >= 0) ::close(eventfd_);
    }

    /// The channel of `loop`, made and registered on first use. Requires the lock.
    static std::shared_ptr<LoopChannel> for_loop(PyObject* loop) {
        auto& channels = registry();
        if (const auto it = channels.find(loop); it != channels.end()) return it->second;

        auto channel = std::shared_ptr<LoopChannel>(new LoopChannel());
        channel->eventfd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (channel->eventfd_ < 0) {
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
        py::ref drain = py::ref::steal(PyCFunction_New(&kDrainDef, token.get()));
        if (!drain) return nullptr;

        const py::ref fd = py::ref::steal(PyLong_FromLong(channel->eventfd_));
        if (!fd) return nullptr;
        PyObject* name = interned<kAddReader>();
        const py::ref added = py::ref::steal(
            name != nullptr ? PyObject_CallMethodObjArgs(loop, name, fd.get(), drain.get(), nullptr) : nullptr);
        if (!added) {
            // A loop without readers (e.g. a proactor loop) is woken with call_soon_threadsafe.
            if (!PyErr_ExceptionMatches(PyExc_NotImplementedError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return nullptr;
            }
            PyErr_Clear();
            channel->use_reader_ = false;
            channel->drain_function_ = std::move(drain);
        }
        channels.emplace(loop, channel);
        return channel;
    }

    /// Remembers a call in flight, so that it can be cancelled when the loop goes.
    void track(const runtime::CancellationPtr& cancel) {
        const std::lock_guard lock(mutex_);
        if (in_flight_.size() >= 2 * live_after_prune_ + 64) {
            std::erase_if(in_flight_, [](const std::weak_ptr<runtime::Cancellation>& w) { return w.expired(); });
            live_after_prune_ = in_flight_.size();
        }
        in_flight_.push_back(cancel);
    }

    void push(Item item) noexcept {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            if (closed_) return;  // the loop is gone: the result has nowhere to go
            wake = items_.empty();
            try {
                items_.push_back(std::move(item));
            } catch (...) {
                return;
            }
        }
        if (wake) this->wake();
    }

private:
    LoopChannel() = default;

    static std::unordered_map<PyObject*, std::shared_ptr<LoopChannel>>& registry() {
        static auto* channels = new std::unordered_map<PyObject*, std::shared_ptr<LoopChannel>>();
        return *channels;
    }

    void wake() noexcept {
        if (use_reader_) {
            const std::uint64_t one = 1;
            while (::write(eventfd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            return;
        }
        // No reader support: the only way in is call_soon_threadsafe, which needs the lock.
        if (g_python_closing.load()) return;
        const PyGILState_STATE gil = PyGILState_Ensure();
        py::apply_deferred_releases();
        PyObject* loop = nullptr;
        if (weak_loop_ && PyWeakref_GetRef(weak_loop_.get(), &loop) == 1) {
            const py::ref owned = py::ref::steal(loop);
            const py::ref done = py::ref::steal(call_method<kCallSoonThreadsafe>(loop, drain_function_.get()));
            if (!done) PyErr_WriteUnraisable(loop);
        }
        PyGILState_Release(gil);
    }

    /// On the loop thread, with the lock: completes every queued future that is not cancelled.
    void drain() noexcept {
        if (use_reader_) {
            std::uint64_t counter = 0;
            // Reset the eventfd before taking the items, so that a push after the swap wakes us again.
            (void)!::read(eventfd_, &counter, sizeof counter);
        }
        std::vector<Item> batch;
        {
            const std::lock_guard lock(mutex_);
            batch.swap(items_);
        }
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

    /// The loop is being destroyed: drop the queue and its eventfd with it.
    void close() noexcept {
        if (closed_once_) return;
        closed_once_ = true;
        std::vector<Item> dropped;
        std::vector<std::weak_ptr<runtime::Cancellation>> in_flight;
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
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
        if (eventfd_ >= 0) {
            ::close(eventfd_);
            eventfd_ = -1;
        }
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

    int eventfd_ = -1;
    bool use_reader_ = true;
    bool closed_once_ = false;  ///< close() ran (only touched with the interpreter lock held)
    py::ref drain_function_;
    py::ref weak_loop_;
    std::mutex mutex_;  ///< guards items_, closed_ and in_flight_
    std::vector<Item> items_;
    bool closed_ = false;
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
    auto shot = std::make_shared<OneShot>(std::move(done));
    loop.run([loop, factory = std::move(factory), shot] {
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
        const py::ref awaitable = py::ref::steal(PyObject_CallNoArgs(factory.get()));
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
        if (!added) PyErr_Clear();  // e.g. not awaitable: the outcome is dropped
        leave();
    });
}

void Deliverer::operator()(std::unique_ptr<Completion> completion) noexcept {
    if (!channel_ || g_python_closing.load()) return;
    channel_->push({std::move(future_), std::move(completion), nullptr});
    channel_.reset();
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

std::optional<AsyncCall> AsyncCall::start() noexcept {
    if (g_python_closing.load()) {
        // The exit hook has stopped the runtime: work handed to it now would never run, and its
        // future would never complete. Later atexit hooks that try get an error instead.
        PyErr_SetString(PyExc_Exception, kStoppedMessage);
        return std::nullopt;
    }
    if (!install_exit_hook()) return std::nullopt;
    if (g_get_running_loop == nullptr) {
        const py::ref asyncio = py::ref::steal(PyImport_ImportModule("asyncio"));
        if (!asyncio) return std::nullopt;
        g_get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
        if (g_get_running_loop == nullptr) return std::nullopt;
    }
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
