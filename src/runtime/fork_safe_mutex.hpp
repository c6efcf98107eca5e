#pragma once

// A mutex that the child of a fork can still use although a runtime worker may have held it at the
// moment of the fork: in the child only the forking thread exists, so such a lock would never be
// released. The first lock in a new runtime generation (see runtime::generation) starts the mutex
// afresh. Costs one extra atomic load per lock.

#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/generation.hpp"

namespace quorvex::runtime {

class ForkSafeMutex {
public:
    ForkSafeMutex() noexcept : generation_(runtime::generation()) {}
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock() {
        refresh();
        mutex_.lock();
    }
    bool try_lock() {
        refresh();
        return mutex_.try_lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr unsigned kRefreshing = UINT_MAX;

    void refresh() noexcept {
        const unsigned current = runtime::generation();
        unsigned seen = generation_.load(std::memory_order_acquire);
        while (seen != current) {
            if (seen == kRefreshing) {
                // Another thread of the child is starting the mutex afresh.
                std::this_thread::yield();
                seen = generation_.load(std::memory_order_acquire);
            } else if (generation_.compare_exchange_weak(seen, kRefreshing, std::memory_order_acquire)) {
                new (&mutex_) std::mutex();
                generation_.store(current, std::memory_order_release);
                return;
            }
        }
    }

    std::mutex mutex_;
    std::atomic<unsigned> generation_;
};

}  // namespace quorvex::runtime
