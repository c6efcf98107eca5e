#pragma once

// A queue from many producer threads to one consumer that sleeps on an eventfd (an event loop's
// reader, or a thread in epoll_wait). A producer writes the eventfd only when the queue goes from
// empty to non-empty; the consumer resets it before it takes the items, so that a push after the
// take wakes it again.
//
// Every use of the descriptor (the producers' write, the consumer's reset, close) happens under the
// queue's mutex: once `close` returns, no thread can write to the number, which the process may
// already have handed to a new file.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/fork_safe_mutex.hpp"

namespace quorvex::runtime {

template <class Item>
class CompletionQueue {
public:
    /// Throws std::system_error when no eventfd can be made.
    CompletionQueue() : eventfd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (eventfd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~CompletionQueue() {
        if (eventfd_ >= 0) ::close(eventfd_);
    }
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    /// The descriptor to wait on; -1 once closed. Read it only where `close` cannot run meanwhile.
    int descriptor() const noexcept {
        const std::lock_guard lock(mutex_);
        return eventfd_;
    }

    /// Queues `item` and wakes the consumer if the queue was empty. A closed queue (or one out of
    /// memory) refuses the item, which is then destroyed here, after the lock is released.
    bool push(Item item) noexcept {
        const std::lock_guard lock(mutex_);
        if (eventfd_ < 0) return false;
        const bool wake = items_.empty();
        try {
            items_.push_back(std::move(item));
        } catch (...) {
            return false;
        }
        if (wake) {
            const std::uint64_t one = 1;
            while (::write(eventfd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
        return true;
    }

    /// Consumer: resets the wake-up, then takes everything queued so far.
    std::vector<Item> take() noexcept {
        std::vector<Item> batch;
        const std::lock_guard lock(mutex_);
        reset_locked();
        batch.swap(items_);
        return batch;
    }

    /// Consumer: resets the wake-up without taking anything (for a thread that only passes the
    /// wake-up on to the real consumer).
    void reset() noexcept {
        const std::lock_guard lock(mutex_);
        reset_locked();
    }

    /// Refuses all further items and closes the descriptor; returns what was still queued.
    std::vector<Item> close() noexcept {
        std::vector<Item> left;
        const std::lock_guard lock(mutex_);
        if (eventfd_ >= 0) {
            ::close(eventfd_);
            eventfd_ = -1;
        }
        left.swap(items_);
        return left;
    }

private:
    void reset_locked() noexcept {
        if (eventfd_ < 0) return;
        std::uint64_t counter = 0;
        while (::read(eventfd_, &counter, sizeof counter) < 0 && errno == EINTR) {
        }
    }

    mutable ForkSafeMutex mutex_;  ///< producers are workers: a forked child may find it held
    int eventfd_;
    std::vector<Item> items_;
};

}  // namespace quorvex::runtime
