#pragma once

// The process-wide registry of persistent connections: conn_id -> the outgoing sender of that
// stream's current connection. Entries are added and replaced by persistent streams and never
// removed. Thread-safe.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "websocket/outgoing_queue.hpp"

namespace quorvex::websocket {

class ConnPool {
public:
    /// Adds the entry, or replaces its sender (the replaced handle is dropped).
    void insert(std::uint64_t conn_id, OutgoingSender sender);
    /// A clone of the sender registered for `conn_id`.
    std::optional<OutgoingSender> get(std::uint64_t conn_id) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, OutgoingSender> senders_;
};

/// Never destroyed: it outlives every thread of the runtime.
extern ConnPool& CONN_POOL;
/// The last conn_id drawn; ids are 1, 2, 3 ... in the order first connections succeed.
extern std::atomic<std::uint64_t> CONN_ID;

/// The sender registered for `conn_id`, or nothing.
std::optional<OutgoingSender> sender(std::uint64_t conn_id);

}  // namespace quorvex::websocket
