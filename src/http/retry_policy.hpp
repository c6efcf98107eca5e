#pragma once

// When a request is sent again: which outcomes are transient, how long to wait (exponential
// backoff with full jitter) and for how long to keep trying.

#include <chrono>
#include <cstdint>

namespace quorvex::http {

struct RetryPolicy {
    static constexpr std::chrono::milliseconds kMinInterval{1000};
    static constexpr std::chrono::milliseconds kMaxInterval{10'000};
    static constexpr std::chrono::milliseconds kMaxTotalDuration{300'000};

    std::chrono::milliseconds min_interval = kMinInterval;
    std::chrono::milliseconds max_interval = kMaxInterval;
    std::chrono::milliseconds max_total_duration = kMaxTotalDuration;

    /// The undelayed intervals min(min * 2^k, max) for k = 0, 1, ... add up to the maximum total
    /// duration at k = max_retries() (32 with the defaults: 1+2+4+8+10+10+... = 305 s).
    std::uint32_t max_retries() const noexcept;

    /// The undelayed interval before retry n + 1: min(min * 2^n, max), 2^n saturating.
    std::chrono::milliseconds interval(std::uint32_t n) const noexcept;

    /// `interval(n)` scaled by `jitter` in [0, 1) and capped at the maximum interval.
    std::chrono::milliseconds delay(std::uint32_t n, double jitter) const noexcept;

    /// Whether retry n + 1 may happen `elapsed` after the first attempt started.
    bool may_retry(std::uint32_t n, std::chrono::milliseconds elapsed) const noexcept;
};

/// An HTTP status worth another attempt: 408, 429 and 5xx.
constexpr bool is_transient_status(long status) noexcept {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

/// A uniformly drawn factor in [0, 1).
double draw_jitter() noexcept;

}  // namespace quorvex::http
