#pragma once

// Buffers for response bodies, kept for the next response.
//
// A body of tens of kilobytes would otherwise be allocated on a runtime thread and freed on the
// event loop's thread after its str is built: the free takes the allocator's lock of the other
// thread's arena (both threads then wait on it), and freeing a chunk that large makes the
// allocator hand pages back to the system, which the next body faults in again.

#include <cstddef>
#include <string>

namespace quorvex::http::body_buffers {

/// Buffers outside these sizes are never kept: they go back to the allocator.
inline constexpr std::size_t kSmallestKept = 256;
inline constexpr std::size_t kLargestKept = std::size_t{1} << 20;
/// What all kept buffers may hold together, and how many there may be.
inline constexpr std::size_t kMostKept = std::size_t{8} << 20;
inline constexpr std::size_t kMostBuffers = 256;

/// An empty buffer with room for at least `size` bytes, a kept one if any fits; beyond kLargestKept
/// an empty one, for the caller to size.
std::string take(std::size_t size);

/// Keeps `buffer`'s memory for a later `take`, or frees it when it is too large or the pool full.
/// Taken by value: a buffer that is not kept is freed here, never left with the caller.
void give_back(std::string buffer) noexcept;

/// Bytes held by kept buffers (for tests).
std::size_t kept_bytes() noexcept;

}  // namespace quorvex::http::body_buffers
