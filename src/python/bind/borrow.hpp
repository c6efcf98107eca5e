#pragma once

// Borrow flags of Python objects that wrap a native value. A call reading the value holds a shared
// borrow for its duration; a call replacing the value holds an exclusive one. A conflicting borrow
// (possible only through re-entrancy, since every call holds the interpreter lock) is refused
// with RuntimeError instead of letting a reader see a value being replaced.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace quorvex::py {

class BorrowFlag {
public:
    /// False when an exclusive borrow is held.
    bool acquire_shared() noexcept {
        int state = state_.load(std::memory_order_relaxed);
        do {
            if (state < 0) return false;
        } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire));
        return true;
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

    /// False when any borrow is held.
    bool acquire_exclusive() noexcept {
        int expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<int> state_{0};  ///< >0: shared borrows; -1: exclusive; 0: free
};

/// RAII shared borrow; check `ok()` — when false, RuntimeError is set.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag) noexcept : flag_(flag.acquire_shared() ? &flag : nullptr) {
        if (flag_ == nullptr) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    }
    ~SharedBorrow() {
        if (flag_ != nullptr) flag_->release_shared();
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    bool ok() const noexcept { return flag_ != nullptr; }

private:
    BorrowFlag* flag_;
};

/// RAII exclusive borrow; check `ok()` — when false, RuntimeError is set.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) noexcept : flag_(flag.acquire_exclusive() ? &flag : nullptr) {
        if (flag_ == nullptr) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
    ~ExclusiveBorrow() {
        if (flag_ != nullptr) flag_->release_exclusive();
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    bool ok() const noexcept { return flag_ != nullptr; }

private:
    BorrowFlag* flag_;
};

}  // namespace quorvex::py
