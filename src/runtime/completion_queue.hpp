#pragma once

// A queue from many producer threads to one consumer that sleeps on an eventfd (an event loop's
// reader, or a thread in epoll_wait). A producer writes the eventfd only when the queue goes from
// empty to non-empty; the consumer resets it before it takes the items, so that a push after the
// take wakes it again.
//
// The descriptor is used outside the items' lock: a consumer woken by a producer's write must not
// find that producer still holding the lock (on a busy core it runs before the producer has let
// go, and both then pay a futex round trip and a context switch per wake-up). Instead every use
// registers itself, and `close` takes the number away and waits until no use of it is left before
// closing it: once `close` returns, no thread can write to the number, which the process may
// already have handed to a new file.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/fork_safe_mutex.hpp"
#include "runtime/generation.hpp"

namespace quorvex::runtime {

template <class Item>
class CompletionQueue {
public:
    /// Throws std::system_error when no eventfd can be made.
    CompletionQueue() : eventfd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (eventfd_.load() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~CompletionQueue() {
        if (const int fd = eventfd_.load(); fd >= 0) ::close(fd);
    }
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    /// The descriptor to wait on; -1 once closed. Read it only where `close` cannot run meanwhile.
    int descriptor() const noexcept { return eventfd_.load(); }

    /// Queues `item` and wakes the consumer if the queue was empty. A closed queue (or one out of
    /// memory) refuses the item, which is then destroyed here, after the lock is released.
    bool push(Item item) noexcept {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            if (closed_) return false;
            wake = items_.empty();
            try {
                items_.push_back(std::move(item));
            } catch (...) {
                return false;
            }
        }
        if (wake) {
            with_descriptor([](int fd) {
                const std::uint64_t one = 1;
                while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
                }
            });
        }
        return true;
    }

    /// Consumer: resets the wake-up, then takes everything queued so far.
    std::vector<Item> take() noexcept {
        reset();
        std::vector<Item> batch;
        const std::lock_guard lock(mutex_);
        batch.swap(items_);
        return batch;
    }

    /// Consumer: resets the wake-up without taking anything (for a thread that only passes the
    /// wake-up on to the real consumer).
    void reset() noexcept {
        with_descriptor([](int fd) {
            std::uint64_t counter = 0;
            while (::read(fd, &counter, sizeof counter) < 0 && errno == EINTR) {
            }
        });
    }

    /// Refuses all further items and closes the descriptor; returns what was still queued.
    std::vector<Item> close() noexcept {
        std::vector<Item> left;
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            left.swap(items_);
        }
        const int fd = eventfd_.exchange(-1);
        // A thread that read the number before the exchange may still be using it.
        const std::uint64_t generation = runtime::generation();
        while (true) {
            const std::uint64_t users = users_.load();
            if (users >> 32 != generation || (users & kCountMask) == 0) break;
            std::this_thread::yield();
        }
        if (fd >= 0) ::close(fd);
        return left;
    }

private:
    static constexpr std::uint64_t kCountMask = 0xFFFFFFFFu;

    /// Runs `use` with the descriptor unless the queue is closed; `close` waits for it to finish.
    /// The count of users carries the runtime generation: in the child of a fork, users that were
    /// inside when the parent forked never leave, and are not waited for.
    template <class Use>
    void with_descriptor(Use use) noexcept {
        const std::uint64_t generation = runtime::generation();
        std::uint64_t users = users_.load();
        // Enter (sequentially consistent, before reading the number: see `close`).
        while (!users_.compare_exchange_weak(users, users >> 32 == generation ? users + 1 : (generation << 32 | 1))) {
        }
        if (const int fd = eventfd_.load(); fd >= 0) use(fd);
        users = users_.load();
        while (users >> 32 == generation && !users_.compare_exchange_weak(users, users - 1)) {
        }
    }

    mutable ForkSafeMutex mutex_;  ///< producers are workers: a forked child may find it held
    bool closed_ = false;
    std::vector<Item> items_;
    std::atomic<int> eventfd_;
    std::atomic<std::uint64_t> users_{0};  ///< runtime generation << 32 | threads using the descriptor
};

}  // namespace quorvex::runtime
