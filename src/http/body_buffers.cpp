#include "http/body_buffers.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/fork_safe_mutex.hpp"

namespace quorvex::http::body_buffers {
namespace {

struct Pool {
    runtime::ForkSafeMutex mutex;  // taken by workers: a forked child may find it held
    std::vector<std::string> kept;
    std::size_t bytes = 0;
};

Pool& pool() {
    static auto* instance = new Pool();  // never destroyed: workers may still use it at exit
    return *instance;
}

}  // namespace

std::string take(std::size_t size) {
    size = std::min(size, kLargestKept);
    std::string buffer;
    {
        Pool& p = pool();
        const std::lock_guard lock(p.mutex);
        // The smallest kept buffer that fits, so that large ones stay for large bodies.
        auto best = p.kept.end();
        for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
            if (it->capacity() >= size && (best == p.kept.end() || it->capacity() < best->capacity())) best = it;
        }
        if (best == p.kept.end() && !p.kept.empty() && size == 0) best = p.kept.end() - 1;
        if (best != p.kept.end()) {
            p.bytes -= best->capacity();
            buffer = std::move(*best);
            *best = std::move(p.kept.back());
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
    Pool& p = pool();
    try {
        const std::lock_guard lock(p.mutex);
        if (p.bytes + capacity > kMostKept || p.kept.size() >= kMostBuffers) return;
        p.kept.push_back(std::move(buffer));
        p.bytes += capacity;
    } catch (...) {
        // No room to keep it: it is freed like any other buffer.
    }
}

std::size_t kept_bytes() noexcept {
    Pool& p = pool();
    const std::lock_guard lock(p.mutex);
    return p.bytes;
}

}  // namespace quorvex::http::body_buffers
