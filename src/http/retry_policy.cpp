#include "http/retry_policy.hpp"

#include <algorithm>
#include <random>

#include "support/random_seed.hpp"

namespace quorvex::http {

std::chrono::milliseconds RetryPolicy::interval(std::uint32_t n) const noexcept {
    const std::uint64_t factor = n >= 32 ? 0xFFFF'FFFFULL : std::min<std::uint64_t>(1ULL << n, 0xFFFF'FFFFULL);
    const auto base = static_cast<std::uint64_t>(min_interval.count());
    const auto cap = static_cast<std::uint64_t>(max_interval.count());
    // base * factor may not fit: compare before multiplying.
    const std::uint64_t value = base != 0 && factor > cap / base ? cap : std::min(base * factor, cap);
    return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

std::uint32_t RetryPolicy::max_retries() const noexcept {
    std::chrono::milliseconds sum{0};
    std::uint32_t k = 0;
    while (sum < max_total_duration) {
        const auto step = interval(k);
        if (step.count() <= 0) return 0;  // a zero interval would never reach the limit
        sum += step;
        ++k;
    }
    return k == 0 ? 0 : k - 1;  // the k whose interval made the sum reach the limit
}

std::chrono::milliseconds RetryPolicy::delay(std::uint32_t n, double jitter) const noexcept {
    const double scaled = static_cast<double>(interval(n).count()) * std::clamp(jitter, 0.0, 1.0);
    return std::min(std::chrono::milliseconds(static_cast<std::int64_t>(scaled)), max_interval);
}

bool RetryPolicy::may_retry(std::uint32_t n, std::chrono::milliseconds elapsed) const noexcept {
    // A clock that went backwards counts as no time elapsed.
    return std::max(elapsed, std::chrono::milliseconds(0)) < max_total_duration && n < max_retries();
}

double draw_jitter() noexcept {
    thread_local std::mt19937_64 generator{random_seed()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace quorvex::http
