#include "http/retry_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>

namespace quorvex::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(RetryPolicy, DefaultsAllowThirtyTwoRetries) {
    // 1 + 2 + 4 + 8 + 10 * 28 = 295 s after 32 intervals; the 33rd (k = 32) reaches 305 s.
    EXPECT_EQ(RetryPolicy{}.max_retries(), 32u);
    // A short policy for the client tests: 10 + 20 * k reaches 300 ms at k = 15.
    EXPECT_EQ((RetryPolicy{10ms, 20ms, 300ms}.max_retries()), 15u);
    // The first interval alone reaches the limit: no retry at all.
    EXPECT_EQ((RetryPolicy{1000ms, 10'000ms, 1000ms}.max_retries()), 0u);
}

TEST(RetryPolicy, IntervalsDoubleUpToTheMaximum) {
    const RetryPolicy policy;
    const milliseconds expected[] = {1s, 2s, 4s, 8s, 10s, 10s, 10s};
    for (std::uint32_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(policy.interval(n), expected[n]) << n;
    for (const std::uint32_t n : {31u, 32u, 33u, 64u, 1000u, std::numeric_limits<std::uint32_t>::max()}) {
        EXPECT_EQ(policy.interval(n), 10s) << n;
    }

    // Without a reachable cap the factor 2^n saturates at 4294967295 instead of overflowing.
    const RetryPolicy unbounded{1ms, milliseconds(std::numeric_limits<std::int64_t>::max() / 2), 300s};
    EXPECT_EQ(unbounded.interval(31), milliseconds(1LL << 31));
    EXPECT_EQ(unbounded.interval(32), milliseconds(4'294'967'295LL));
    EXPECT_EQ(unbounded.interval(200), milliseconds(4'294'967'295LL));
    // A large minimum times a large factor must not wrap around either.
    const RetryPolicy large{milliseconds(1LL << 40), milliseconds(1LL << 50), 300s};
    EXPECT_EQ(large.interval(5), milliseconds(1LL << 45));
    EXPECT_EQ(large.interval(31), milliseconds(1LL << 50));
}

TEST(RetryPolicy, DelayIsTheJitteredIntervalWithinTheCap) {
    const RetryPolicy policy;
    for (std::uint32_t n = 0; n < 40; ++n) {
        EXPECT_EQ(policy.delay(n, 0.0), 0ms) << n;
        EXPECT_EQ(policy.delay(n, 0.5), policy.interval(n) / 2) << n;
        const milliseconds almost = policy.delay(n, 0.999999);
        EXPECT_LT(almost, policy.interval(n)) << n;
        EXPECT_LE(almost, 10s) << n;
    }
    // Out-of-range factors are clamped: never above the interval, never negative.
    EXPECT_EQ(policy.delay(2, 1.5), 4s);
    EXPECT_EQ(policy.delay(9, 7.0), 10s);
    EXPECT_EQ(policy.delay(3, -1.0), 0ms);

    // The drawn factors lie in [0, 1) and are spread over it, not constant.
    double sum = 0;
    double low = 1;
    double high = 0;
    constexpr int kDraws = 20'000;
    for (int i = 0; i < kDraws; ++i) {
        const double jitter = draw_jitter();
        ASSERT_GE(jitter, 0.0);
        ASSERT_LT(jitter, 1.0);
        sum += jitter;
        low = std::min(low, jitter);
        high = std::max(high, jitter);
    }
    EXPECT_NEAR(sum / kDraws, 0.5, 0.02);
    EXPECT_LT(low, 0.01);
    EXPECT_GT(high, 0.99);
}

TEST(RetryPolicy, MayRetryWithinTimeAndCount) {
    const RetryPolicy policy;
    struct Case {
        std::uint32_t retries;
        milliseconds elapsed;
        bool allowed;
    };
    const Case cases[] = {
        {0, 0ms, true},
        {31, 299'999ms, true},
        {32, 0ms, false},       // the count is used up
        {0, 300'000ms, false},  // the time is used up
        {0, 400'000ms, false},
        {0, -5000ms, true},     // a wall clock that went backwards counts as no time elapsed
        {32, -1ms, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy.may_retry(c.retries, c.elapsed), c.allowed) << c.retries << " retries, " << c.elapsed.count() << " ms";
    }
}

TEST(RetryPolicy, TransientStatuses) {
    for (const long status : {408L, 429L, 500L, 501L, 502L, 503L, 504L, 599L}) EXPECT_TRUE(is_transient_status(status)) << status;
    for (const long status : {100L, 200L, 204L, 301L, 304L, 400L, 401L, 404L, 407L, 409L, 428L, 430L, 499L, 600L}) {
        EXPECT_FALSE(is_transient_status(status)) << status;
    }
}

}  // namespace
}  // namespace quorvex::http
