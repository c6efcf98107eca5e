#pragma once

// A lock taken in turns: callers that find it held queue up and are handed it, one at a time, in
// the order they came (no barging: a free lock with waiters does not exist). Taking and giving
// back a lock nobody waits for costs one atomic operation each; the queue's mutex is used only
// while there are waiters.

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvex::runtime {

template <class Waiter>
class TurnLock {
public:
    /// Takes the lock when it is free (and so nobody waits for it).
    bool try_acquire() noexcept {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }

    /// Queues `waiter` for the lock; false when it was free and is now held by the caller instead.
    bool wait_or_acquire(Waiter waiter) {
        const std::lock_guard lock(mutex_);
        int state = state_.load(std::memory_order_relaxed);
        for (;;) {
            if (state == kFree) {
                if (state_.compare_exchange_weak(state, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
                    return false;
                }
            } else if (state == kHeldWithWaiters ||
                       state_.compare_exchange_weak(state, kHeldWithWaiters, std::memory_order_relaxed)) {
                break;
            }
        }
        waiters_.push_back(std::move(waiter));
        return true;
    }

    /// Removes the first waiter for which `is(waiter)` holds; false when none does (it may hold
    /// the lock by now).
    template <class Match>
    bool withdraw(Match&& is) {
        const std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (is(*it)) {
                waiters_.erase(it);
                return true;
            }
        }
        return false;
    }

    /// By the holder: hands the lock to the first waiter, returned (it holds the lock now), or
    /// frees it (nullopt).
    std::optional<Waiter> release() {
        int expected = kHeld;
        if (state_.compare_exchange_strong(expected, kFree, std::memory_order_release, std::memory_order_relaxed)) {
            return std::nullopt;
        }
        const std::lock_guard lock(mutex_);
        if (waiters_.empty()) {  // they withdrew
            state_.store(kFree, std::memory_order_release);
            return std::nullopt;
        }
        std::optional<Waiter> next(std::move(waiters_.front()));
        waiters_.pop_front();
        if (waiters_.empty()) state_.store(kHeld, std::memory_order_relaxed);
        return next;
    }

private:
    /// Free; held with nobody waiting (taken and given back without the mutex); or held with
    /// waiters queued. The lock leaves kHeldWithWaiters only under the mutex, which also guards the
    /// queue: a holder that sees kHeld knows nobody waits, and a waiter that made it
    /// kHeldWithWaiters is sure to be handed the lock.
    enum : int { kFree, kHeld, kHeldWithWaiters };
    std::atomic<int> state_{kFree};
    std::mutex mutex_;
    std::deque<Waiter> waiters_;
};

}  // namespace quorvex::runtime
