/*
 * Keeps one SocketPoller per asyncio loop in a process-wide registry keyed by the loop pointer;
 * each owns an epoll set that the loop watches with add_reader through a callable from
 * new_loop_callback. arm() registers a socket one-shot under a fresh token mapped to its Waiter;
 * when the set is readable, dispatch() drains ready events and calls on_readable for tokens still
 * armed. When the loop frees the callable, dropped() removes the poller from the registry, closes
 * the set and tells every remaining waiter. The callbacks hold only weak pointers, so the registry
 * entry is what keeps a poller alive.
 */
#include "python/socket_poller.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "python/loop_watch.hpp"

namespace quorvex::python {

std::unordered_map<PyObject*, std::shared_ptr<SocketPoller>>& SocketPoller::registry() {
    // Touched with the interpreter lock held only; never destroyed (exit order does not matter).
    static auto* pollers = new std::unordered_map<PyObject*, std::shared_ptr<SocketPoller>>();
    return *pollers;
}

SocketPoller::SocketPoller(PyObject* loop, int epoll) : loop_(loop), epoll_(epoll) {}

SocketPoller::~SocketPoller() {
    if (epoll_ >= 0) ::close(epoll_);
}

std::shared_ptr<SocketPoller> SocketPoller::for_loop(PyObject* loop) noexcept {
    auto& pollers = registry();
    if (const auto it = pollers.find(loop); it != pollers.end()) return it->second;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    std::shared_ptr<SocketPoller> poller;
    try {
        poller = std::shared_ptr<SocketPoller>(new SocketPoller(loop, epoll));
    } catch (const std::bad_alloc&) {
        ::close(epoll);
        PyErr_NoMemory();
        return nullptr;
    }
    // The loop owns the only callable: when it lets go of it (closing, or freed), the set goes.
    const std::weak_ptr<SocketPoller> weak = poller;
    // Weak captures: the loop owns the callable, and a strong one would keep the poller alive as
    // long as the loop holds it.
    const py::ref callback = new_loop_callback(
        [weak] {
            if (const auto self = weak.lock()) self->dispatch();
        },
        [weak] {
            if (const auto self = weak.lock()) self->dropped();
        });
    // On failure the local poller is the only owner and closes the set when it goes; add_reader
    // returning 0 leaves no exception set.
    if (!callback) return nullptr;
    const int added = add_reader(loop, epoll, callback.get());
    if (added <= 0) return nullptr;
    pollers.emplace(loop, poller);
    return poller;
}

std::uint64_t SocketPoller::arm(int descriptor, std::shared_ptr<Waiter> waiter) noexcept {
    if (epoll_ < 0) {
        errno = EBADF;
        return 0;
    }
    // Tokens start at 1, so 0 can mean failure and never matches an armed entry.
    const std::uint64_t token = ++next_token_;
    epoll_event event{};
    // EPOLLONESHOT disables the socket after one event; EPOLLRDHUP wakes the reader when the peer
    // shuts its side.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = token;
    // Registered before (and still open): re-enable it; else add it.
    int result = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &event);
    if (result < 0 && errno == ENOENT) result = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event);
    // errno is left as epoll_ctl set it.
    if (result < 0) return 0;
    try {
        armed_.emplace(token, std::move(waiter));
    } catch (const std::bad_alloc&) {
        disarm(token, descriptor);
        errno = ENOMEM;
        return 0;
    }
    return token;
}

void SocketPoller::disarm(std::uint64_t token, int descriptor) noexcept {
    // A token that already fired or was never armed leaves the set untouched.
    if (armed_.erase(token) == 0) return;
    // Still armed in the set: switch it off, so that it wakes nobody.
    epoll_event event{};
    // Data 0 matches no token, so any event the set still reports for this socket is skipped in
    // dispatch().
    event.data.u64 = 0;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &event);
}

void SocketPoller::dispatch() noexcept {
    std::array<epoll_event, 64> events{};
    while (epoll_ >= 0) {
        // Timeout 0: only collects what is already ready and never blocks the loop.
        const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 0);
        if (count <= 0) return;
        std::vector<std::shared_ptr<Waiter>> woken;
        for (int i = 0; i < count; ++i) {
            const auto it = armed_.find(events[static_cast<std::size_t>(i)].data.u64);
            if (it == armed_.end()) continue;  // withdrawn meanwhile
            // Moved out and erased before any waiter runs, so a waiter that arms or disarms does
            // not disturb this batch.
            woken.push_back(std::move(it->second));
            armed_.erase(it);
        }
        for (const auto& waiter : woken) waiter->on_readable();
        // A full batch of 64 means more may be ready and the set is read again; 10 events, say,
        // end the drain.
        if (count < static_cast<int>(events.size())) return;
    }
}

void SocketPoller::dropped() noexcept {
    auto& pollers = registry();
    std::shared_ptr<SocketPoller> self;
    // Compared by identity, so a newer poller registered under the same loop key is left in place.
    if (const auto it = pollers.find(loop_); it != pollers.end() && it->second.get() == this) {
        self = std::move(it->second);
        pollers.erase(it);
    }
    // Moved out before the set closes, so a waiter that re-arms from on_dropped gets EBADF; self
    // keeps this poller alive until the loop ends.
    std::unordered_map<std::uint64_t, std::shared_ptr<Waiter>> armed = std::move(armed_);
    armed_.clear();
    ::close(std::exchange(epoll_, -1));
    for (auto& [token, waiter] : armed) waiter->on_dropped();
}

}  // namespace quorvex::python
