/*
 * Runs one background thread that waits on an epoll set of eventfds registered for Target objects
 * and, when any become readable, calls acknowledge on them without the interpreter lock and then
 * hand_over with it. watch() and unwatch() add and remove descriptors under the interpreter lock,
 * and watch() builds the shared State (epoll set, stop eventfd, thread) on first use. Targets are
 * held weakly, so one already destroyed is just skipped. stop() sets the stopping flag, writes the
 * stop eventfd to end the wait and joins the thread, which is why it must be called without the
 * interpreter lock.
 */
#include "python/loop_handoff.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvex::python::handoff {
namespace {

struct State {
    std::mutex mutex;  ///< guards targets and stopping
    // Keyed by descriptor; weak, so the map never keeps a target alive and an expired entry is
    // skipped in run().
    std::unordered_map<int, std::weak_ptr<Target>> targets;
    bool stopping = false;
    int epoll = -1;
    int stop_event = -1;  ///< written by stop() to end the wait
    std::thread thread;
};

/// Made on first use with the interpreter lock held, which orders watch() and unwatch(). Never
/// destroyed: a forked child abandons its parent's (the thread does not exist there, and the epoll
/// set is shared with the parent) and makes its own.
State* g_state = nullptr;

// Registered as the pthread_atfork child handler, so a child's next watch() builds a fresh State.
void forget_in_child() noexcept { g_state = nullptr; }

void run(State* state) {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    std::vector<std::shared_ptr<Target>> ready;
    while (true) {
        // Waits with no timeout; on EINTR count is -1 and the loop below sees no events.
        const int count = ::epoll_wait(state->epoll, events, kBatch, -1);
        if (count < 0 && errno != EINTR) return;
        {
            const std::lock_guard lock(state->mutex);
            // The stop eventfd has no entry in targets, so its wake-up ends the thread only
            // through this check.
            if (state->stopping) return;
            for (int i = 0; i < count; ++i) {
                const auto it = state->targets.find(events[i].data.fd);
                if (it == state->targets.end()) continue;
                // Strong references taken here keep each target alive through hand_over, even if
                // it is unwatched meanwhile.
                if (auto target = it->second.lock()) ready.push_back(std::move(target));
            }
        }
        if (ready.empty()) continue;
        // Reset the wake-ups before handing over: a result queued after this wakes us again.
        for (const auto& target : ready) target->acknowledge();
        const PyGILState_STATE gil = PyGILState_Ensure();
        bool stopping = false;
        {
            const std::lock_guard lock(state->mutex);
            // Checked again once the interpreter lock is held, since stop() may have run while
            // this thread waited for it.
            stopping = state->stopping;
        }
        if (!stopping) {
            for (const auto& target : ready) target->hand_over();
        }
        ready.clear();  // with the lock: the last handle on a target may release Python objects
        PyGILState_Release(gil);
        if (stopping) return;
    }
}

State* start() {
    auto* state = new State();
    state->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    state->stop_event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = state->stop_event;
    // Any failure closes what was opened and leaves an OSError from errno for the caller of
    // watch().
    if (state->epoll < 0 || state->stop_event < 0 ||
        ::epoll_ctl(state->epoll, EPOLL_CTL_ADD, state->stop_event, &event) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        if (state->epoll >= 0) ::close(state->epoll);
        if (state->stop_event >= 0) ::close(state->stop_event);
        delete state;
        return nullptr;
    }
    try {
        state->thread = std::thread(run, state);
    } catch (const std::system_error&) {
        PyErr_SetString(PyExc_RuntimeError, "cannot start the thread that wakes event loops without readers");
        ::close(state->epoll);
        ::close(state->stop_event);
        delete state;
        return nullptr;
    }
    // A function-local static, so the fork handler is registered once per process even when a
    // child builds its own State.
    static const bool fork_handler = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
    (void)fork_handler;
    return state;
}

}  // namespace

bool watch(int descriptor, std::weak_ptr<Target> target) noexcept {
    if (g_state == nullptr) g_state = start();
    if (g_state == nullptr) return false;
    try {
        const std::lock_guard lock(g_state->mutex);
        if (g_state->stopping) {
            PyErr_SetString(PyExc_RuntimeError, "the interpreter is exiting");
            return false;
        }
        // Entered before the epoll registration, so an event right after epoll_ctl already finds
        // its target.
        g_state->targets[descriptor] = std::move(target);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = descriptor;
    if (::epoll_ctl(g_state->epoll, EPOLL_CTL_ADD, descriptor, &event) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        // Removes the map entry again; the OSError stays set because unwatch touches no Python
        // state.
        unwatch(descriptor);
        return false;
    }
    return true;
}

void unwatch(int descriptor) noexcept {
    if (g_state == nullptr) return;
    (void)::epoll_ctl(g_state->epoll, EPOLL_CTL_DEL, descriptor, nullptr);
    const std::lock_guard lock(g_state->mutex);
    g_state->targets.erase(descriptor);
}

void stop() noexcept {
    // g_state is not cleared, so a later watch() finds stopping set and raises instead of starting
    // a new thread.
    State* state = g_state;
    if (state == nullptr) return;
    {
        const std::lock_guard lock(state->mutex);
        state->stopping = true;
    }
    const std::uint64_t one = 1;
    // Retried only on EINTR; the eventfd is never read, so it stays readable until the thread sees
    // it.
    while (::write(state->stop_event, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (state->thread.joinable()) state->thread.join();
}

}  // namespace quorvex::python::handoff
