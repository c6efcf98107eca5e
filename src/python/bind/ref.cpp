#include "python/bind/ref.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace quorvex::py {
namespace {

/// References dropped by threads without the interpreter lock. `g_pending` lets the fast path
/// skip the mutex when nothing is queued, which is nearly always.
std::mutex g_mutex;
std::vector<PyObject*>* g_queue = nullptr;  // never destroyed: may be used until process exit
std::atomic<bool> g_pending{false};

/// True when this thread has a thread state attached, which it has exactly while it holds the
/// interpreter lock. PyGILState_Check() cannot tell: once any sub-interpreter has existed in the
/// process it answers yes on every thread.
bool holds_interpreter_lock() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

/// The queue is held across fork(): a child must not inherit it locked by a worker (which does not
/// exist there) or half-way through a push.
void lock_for_fork() noexcept { g_mutex.lock(); }
void unlock_after_fork() noexcept { g_mutex.unlock(); }

}  // namespace

void release_reference(PyObject* object) noexcept {
    if (holds_interpreter_lock()) {
        Py_DECREF(object);
        return;
    }
    static const bool fork_handlers = pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork) == 0;
    (void)fork_handlers;
    try {
        const std::lock_guard lock(g_mutex);
        if (g_queue == nullptr) g_queue = new std::vector<PyObject*>();
        g_queue->push_back(object);
        g_pending.store(true, std::memory_order_release);
    } catch (...) {
        // Out of memory: leaking one reference is the only safe choice without the lock.
    }
}

void apply_deferred_releases() noexcept {
    if (!g_pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        const std::lock_guard lock(g_mutex);
        if (g_queue != nullptr) batch.swap(*g_queue);
        g_pending.store(false, std::memory_order_release);
    }
    // A decref may run arbitrary Python (__del__), which may queue more: handled next entry.
    for (PyObject* object : batch) Py_DECREF(object);
}

}  // namespace quorvex::py
