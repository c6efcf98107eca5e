#include "http/body_buffers.hpp"

#include <mutex>
#include <new>
#include <vector>

#include "runtime/fork_safe_mutex.hpp"
#include "runtime/generation.hpp"

namespace quorvex::http::body_buffers {
namespace {

struct Pool {
    runtime::ForkSafeMutex mutex;  // taken by workers: a forked child may find it held
    std::vector<std::string> kept;
    std::size_t bytes = 0;
    unsigned generation = runtime::generation();  ///< the runtime generation `kept` belongs to
};

/// The pool, locked by `lock`. A fork may have caught a worker halfway through changing it (a
/// buffer moved out but still listed, its bytes already subtracted): in the child, whose first lock
/// starts the mutex afresh, what the parent kept is abandoned, never touched, and the pool starts empty.
Pool& locked_pool(std::unique_lock<runtime::ForkSafeMutex>& lock) {
    static auto* instance = new Pool();  // never destroyed: workers may still use it at exit
    lock = std::unique_lock(instance->mutex);
    if (instance->generation != runtime::generation()) {
        new (&instance->kept) std::vector<std::string>();  // the old one is left as it was, leaked
        instance->bytes = 0;
        instance->generation = runtime::generation();
    }
    return *instance;
}

}  // namespace

std::string take(std::size_t size) {
    std::string buffer;
    if (size > kLargestKept) return buffer;  // no kept buffer is that large: the caller makes room
    {
        std::unique_lock<runtime::ForkSafeMutex> lock;
        Pool& p = locked_pool(lock);
        // The smallest kept buffer that fits, so that large ones stay for large bodies.
        auto best = p.kept.end();
        for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
            if (it->capacity() >= size && (best == p.kept.end() || it->capacity() < best->capacity())) best = it;
        }
        if (best != p.kept.end()) {
            p.bytes -= best->capacity();
            buffer = std::move(*best);
            if (best != p.kept.end() - 1) *best = std::move(p.kept.back());
            p.kept.pop_back();
        }
    }
    buffer.reserve(size);
    return buffer;
}

void give_back(std::string buffer) noexcept {
    const std::size_t capacity = buffer.capacity();
    if (capacity > kLargestKept || capacity < kSmallestKept) return;  // freed on return
    buffer.clear();
    try {
        std::unique_lock<runtime::ForkSafeMutex> lock;
        Pool& p = locked_pool(lock);
        if (p.bytes + capacity > kMostKept || p.kept.size() >= kMostBuffers) return;
        p.kept.push_back(std::move(buffer));
        p.bytes += capacity;
    } catch (...) {
        // No room to keep it: it is freed like any other buffer.
    }
}

std::size_t kept_bytes() noexcept {
    std::unique_lock<runtime::ForkSafeMutex> lock;
    return locked_pool(lock).bytes;
}

}  // namespace quorvex::http::body_buffers
