#pragma once

// A one-shot cancellation signal that crosses threads: the side that owns the work registers what
// to do on cancellation, any thread may fire it. Firing before registration is remembered.

#include <functional>
#include <memory>
#include <mutex>

#include "runtime/fork_safe_mutex.hpp"

namespace quorvex::runtime {

class Cancellation {
public:
    /// Fires the signal once; later calls do nothing. The handler runs on the calling thread.
    void cancel() {
        std::function<void()> handler;
        {
            const std::lock_guard lock(mutex_);
            if (cancelled_) return;
            cancelled_ = true;
            handler = std::move(handler_);
        }
        if (handler) handler();
    }

    /// Sets what cancelling does; runs it at once if the signal already fired.
    void on_cancel(std::function<void()> handler) {
        {
            const std::lock_guard lock(mutex_);
            if (!cancelled_) {
                handler_ = std::move(handler);
                return;
            }
        }
        handler();
    }

    /// Forgets the handler (the work finished); the signal stays as it is.
    void clear() {
        const std::lock_guard lock(mutex_);
        handler_ = nullptr;
    }

    bool cancelled() const {
        const std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    mutable ForkSafeMutex mutex_;  ///< workers take it: a forked child may find it held
    bool cancelled_ = false;
    std::function<void()> handler_;
};

using CancellationPtr = std::shared_ptr<Cancellation>;

}  // namespace quorvex::runtime
