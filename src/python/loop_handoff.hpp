#pragma once

// Wake-ups for event loops that cannot watch a descriptor (no `add_reader`, e.g. a proactor loop).
//
// Such a loop can only be reached with `call_soon_threadsafe`, which needs the interpreter lock.
// Runtime workers never wait for that lock (a worker stuck behind a Python thread that holds it
// would stall every request in the process), so one thread of its own does it: it waits on the
// eventfds of those loops' completion queues, and when one becomes readable it takes the lock and
// asks that loop to drain its queue.

#include <memory>

namespace quorvex::python::handoff {

/// What the handoff thread wakes. `acknowledge` runs without the interpreter lock (reset the
/// wake-up); `hand_over` runs with it (schedule the drain on the loop).
class Target {
public:
    virtual ~Target() = default;
    virtual void acknowledge() noexcept = 0;
    virtual void hand_over() noexcept = 0;
};

/// Starts watching `descriptor` for `target`, starting the thread on first use. Requires the lock.
/// False with an exception set on failure.
bool watch(int descriptor, std::weak_ptr<Target> target) noexcept;

/// Stops watching `descriptor`; call before it is closed. Requires the lock.
void unwatch(int descriptor) noexcept;

/// Ends the thread and joins it. Call without the lock (the thread may be waiting for it), at exit.
void stop() noexcept;

}  // namespace quorvex::python::handoff
