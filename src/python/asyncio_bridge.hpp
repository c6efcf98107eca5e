#pragma once

// Native work as an asyncio awaitable.
//
// A call captures the running loop, makes a future with `loop.create_future()` and returns it at
// once; the native work starts immediately on the runtime. Worker threads never wait for the
// interpreter lock: a finished result goes into the loop's completion queue, and an eventfd
// registered with `loop.add_reader` wakes the loop thread, which turns queued results into Python
// objects and completes the futures that were not cancelled (a loop without readers is woken
// through a thread of its own, see loop_handoff.hpp). Cancelling the future fires the work's
// cancellation signal. When the loop closes (it lets go of its readers and timers) or is freed,
// the work still in flight for it is cancelled: nobody can receive its results any more.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <memory>
#include <optional>

#include "python/bind/ref.hpp"
#include "runtime/cancellation.hpp"

namespace quorvex::python {

/// A native result on its way to Python. `make_result` runs on the loop thread with the lock held
/// and returns a new reference, or null with the exception to raise from the future set.
class Completion {
public:
    virtual ~Completion() = default;
    virtual PyObject* make_result() = 0;
};

class LoopChannel;

/// A job for a loop's thread: runs there with the interpreter lock held.
using LoopJob = std::function<void()>;

/// The task locals of native work: the loop and the contextvars context captured by the call
/// that started it. Python that the work runs later runs on that loop, in that context.
struct TaskLocals {
    std::shared_ptr<LoopChannel> channel;
    py::ref context;  ///< released on the loop thread or through the deferred releases
};

/// A handle on one call's task locals, usable and copyable from any thread.
class LoopHandle {
public:
    LoopHandle() = default;
    explicit LoopHandle(std::shared_ptr<const TaskLocals> locals) noexcept : locals_(std::move(locals)) {}

    /// Queues `job` to run on the loop's thread, in order with the results handed over. A job for
    /// a loop that is gone is dropped (destroyed without running, on the calling thread).
    void run(LoopJob job) const noexcept;

    /// The captured context (borrowed; use on the loop thread only).
    PyObject* context() const noexcept { return locals_ ? locals_->context.get() : nullptr; }

private:
    std::shared_ptr<const TaskLocals> locals_;
};

/// What awaiting a Python awaitable from native work came to: its result, its exception, or
/// nothing because it never ran (the loop went away, or the object was not awaitable).
struct AwaitOutcome {
    py::ref result;
    py::ref exception;
    bool dropped = false;
};

/// From native work, on any thread: on the loop's thread, inside the call's context, calls
/// `factory()`, wraps the awaitable it returns with asyncio.ensure_future (so the task inherits the
/// context), and hands the outcome to `done` once it finishes. `done`
/// runs exactly once: on the loop thread with the lock, or, for a dropped outcome, wherever the
/// drop happened (it then must not touch Python).
void await_python(const LoopHandle& loop, py::ref factory, std::function<void(AwaitOutcome)> done);

/// The same with a native factory: `make_awaitable` runs on the loop's thread with the lock held,
/// inside the call's context, and returns a new reference (or null with an exception set). Firing
/// `cancel` cancels the awaitable's task (the outcome then reports the cancellation).
void await_python(const LoopHandle& loop, std::function<PyObject*()> make_awaitable,
                  std::function<void(AwaitOutcome)> done, runtime::CancellationPtr cancel = nullptr);

/// Hands one result to one future, from any thread, exactly once.
class Deliverer {
public:
    Deliverer(std::shared_ptr<LoopChannel> channel, py::ref future) noexcept
        : channel_(std::move(channel)), future_(std::move(future)) {}
    void operator()(std::unique_ptr<Completion> completion) noexcept;
    /// Completes the future now, on the loop's thread with the lock held (for results that are
    /// ready where they are needed: no trip through the queue).
    void complete_here(std::unique_ptr<Completion> completion) noexcept;

private:
    std::shared_ptr<LoopChannel> channel_;
    py::ref future_;
};

/// The awaitable of one native call, made on the calling thread with the lock held.
class AsyncCall {
public:
    /// Captures the running loop and creates the future; null with RuntimeError set when no loop
    /// is running, or with Exception set once the exit hook has stopped the runtime (nothing is
    /// started then).
    static std::optional<AsyncCall> start() noexcept;

    /// The future to return to Python (a new reference).
    PyObject* future() const noexcept { return future_.new_reference(); }
    /// Fired when the future is cancelled.
    const runtime::CancellationPtr& cancellation() const noexcept { return cancel_; }
    /// What the native work calls with its result.
    Deliverer deliverer() const noexcept { return Deliverer(channel_, future_); }
    /// The loop of the call, for native work that needs to run Python there.
    LoopHandle loop() const noexcept { return LoopHandle(locals_); }

    /// Completes the future now, on this thread, with an exception (for failures found before any
    /// native work starts).
    void fail_now(PyObject* exception_type, std::string_view message) noexcept;

private:
    AsyncCall(py::ref future, std::shared_ptr<const TaskLocals> locals, runtime::CancellationPtr cancel) noexcept
        : future_(std::move(future)), channel_(locals->channel), locals_(std::move(locals)), cancel_(std::move(cancel)) {}

    py::ref future_;
    std::shared_ptr<LoopChannel> channel_;
    std::shared_ptr<const TaskLocals> locals_;
    runtime::CancellationPtr cancel_;
};

/// True when the calling thread runs an event loop; false with asyncio's RuntimeError set
/// otherwise. For calls whose result is ready at once: they start no work, but keep the contract
/// that an awaitable is only made where a loop runs.
bool has_running_loop() noexcept;

/// The exception type of an internal failure of native work ("native future panicked: ...").
PyObject* native_panic_type() noexcept;

/// A Completion that raises the bridge's panic exception with `message` (or "unknown error").
std::unique_ptr<Completion> panic_completion(std::string message);

/// Registers, once, the exit hook that stops the runtime before the interpreter finalizes.
bool install_exit_hook() noexcept;

}  // namespace quorvex::python
