/*
 * Implements the registry as a map guarded by one mutex: insert adds or replaces a sender, get
 * returns a copy of the stored sender, and the free function sender is the same lookup through the
 * process-wide CONN_POOL.
 */
#include "websocket/conn_pool.hpp"

namespace quorvex::websocket {

// Allocated once and never deleted, so threads still running at exit can reach it without its
// destructor having run.
ConnPool& CONN_POOL = *new ConnPool();
std::atomic<std::uint64_t> CONN_ID{0};

void ConnPool::insert(std::uint64_t conn_id, OutgoingSender sender) {
    const std::lock_guard lock(mutex_);
    auto [it, inserted] = senders_.try_emplace(conn_id, std::move(sender));
    // The swap moves the old sender into the parameter, so it is destroyed when insert returns,
    // after the lock is released.
    if (!inserted) std::swap(it->second, sender);
}

std::optional<OutgoingSender> ConnPool::get(std::uint64_t conn_id) const {
    const std::lock_guard lock(mutex_);
    auto it = senders_.find(conn_id);
    if (it == senders_.end()) return std::nullopt;
    return it->second;
}

std::size_t ConnPool::size() const {
    const std::lock_guard lock(mutex_);
    return senders_.size();
}

std::optional<OutgoingSender> sender(std::uint64_t conn_id) { return CONN_POOL.get(conn_id); }

}  // namespace quorvex::websocket
