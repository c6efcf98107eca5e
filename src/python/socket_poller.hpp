#pragma once

// One epoll set per event loop for the sockets that native readers wait on. The loop watches the
// set's descriptor with a single `add_reader`; a reader arms its socket with one system call
// (one-shot: an armed socket wakes its reader once), instead of adding and removing a reader of
// the loop's own for every wait. A socket that closes leaves the set by itself, so a stale
// registration can never touch another socket that gets the same number.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "python/bind/ref.hpp"

namespace quorvex::python {

class SocketPoller {
public:
    /// Whoever waits for a socket. Both calls run on the loop's thread with the interpreter lock.
    class Waiter {
    public:
        virtual ~Waiter() = default;
        /// The armed socket is readable (the arming is used up).
        virtual void on_readable() = 0;
        /// The loop let go of the poller (it is closing): the arming is gone.
        virtual void on_dropped() = 0;
    };

    /// The poller of `loop`, made on first use. Null with nothing set when the loop cannot watch
    /// descriptors; null with an exception set on failure. Requires the lock, on the loop's thread.
    static std::shared_ptr<SocketPoller> for_loop(PyObject* loop) noexcept;

    ~SocketPoller();
    SocketPoller(const SocketPoller&) = delete;
    SocketPoller& operator=(const SocketPoller&) = delete;

    /// Wakes `waiter` once when `descriptor` is readable. Returns the arming's token, or 0 with
    /// errno set. Loop thread, with the lock.
    std::uint64_t arm(int descriptor, std::shared_ptr<Waiter> waiter) noexcept;
    /// Withdraws an arming that has not fired. Loop thread, with the lock.
    void disarm(std::uint64_t token, int descriptor) noexcept;

private:
    SocketPoller(PyObject* loop, int epoll);

    /// The set is readable: wakes the waiters whose sockets fired.
    void dispatch() noexcept;
    /// The loop dropped the set's reader: every waiter is told, the set closes.
    void dropped() noexcept;

    static std::unordered_map<PyObject*, std::shared_ptr<SocketPoller>>& registry();

    PyObject* loop_;  ///< the registry's key only, never used as an object
    int epoll_;
    std::uint64_t next_token_ = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<Waiter>> armed_;
};

}  // namespace quorvex::python
