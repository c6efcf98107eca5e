#pragma once

// Seeds for the non-cryptographic generators (retry jitter, the read loop's coin), straight from the
// kernel. std::random_device reads the same source through arc4random, which would raise the glibc
// version the module needs to 2.36 (libstdc++ is linked into it).

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvex {

/// 64 bits from getrandom(2); on a kernel without it, the steady clock (a seed, not a secret).
inline std::uint64_t random_seed() noexcept {
    std::uint64_t seed = 0;
    auto* out = reinterpret_cast<unsigned char*>(&seed);
    std::size_t got = 0;
    while (got < sizeof seed) {
        const ssize_t n = ::getrandom(out + got, sizeof seed - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) break;
    }
    if (got < sizeof seed) {
        seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
}

}  // namespace quorvex
