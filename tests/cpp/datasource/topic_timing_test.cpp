/*
 * Checks the bar timing derived from a Topic. interval reads the bar length from a
 * provider-specific key: interval by default, i for glassnode, timeInterval for amberdata and
 * window for cryptoquant. last_closed_time_relative turns an instant into the millisecond start of
 * the last closed bar, and last_closed_time does the same for the system clock. delay_ms and
 * is_block give per-provider values. Instants are built as nanosecond UtcNanos and compared after
 * truncation to UtcMillis.
 */
#include "datasource/topic_timing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace quorvex::datasource {
namespace {

using namespace std::chrono;

// Turns a civil UTC date and time into nanoseconds through the chrono calendar, so expected
// instants can be written as dates.
UtcNanos at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    const sys_days day = year_month_day{year(y), month(mo), std::chrono::day(d)};
    return UtcNanos(day + hours(h) + minutes(mi) + seconds(s));
}

UtcMillis ms(UtcNanos t) { return time_point_cast<milliseconds>(t); }

Topic topic(const char* text) {
    auto parsed = Topic::parse(text);
    if (!parsed.ok()) ADD_FAILURE() << text << ": " << parsed.error();
    return std::move(parsed).value();
}

struct IntervalCase {
    const char* topic;
    std::int64_t seconds;  // -1: none
};

// Units are case-sensitive, so 1H gives none. 1M and glassnode's 1month count as 30 days, and
// cryptoquant's block is 600 seconds, like 10min. A capitalised provider such as Glassnode falls
// back to the interval key, so its i is ignored.
TEST(TopicTiming, IntervalTables) {
    const IntervalCase cases[] = {
        {"bybit|candle?interval=1m&symbol=BTCUSDT", 60}, {"x|y?interval=3m", 180}, {"x|y?interval=5m", 300},
        {"x|y?interval=10m", 600}, {"x|y?interval=15m", 900}, {"x|y?interval=30m", 1800},
        {"x|y?interval=1h", 3600}, {"x|y?interval=2h", 7200}, {"x|y?interval=4h", 14400},
        {"x|y?interval=6h", 21600}, {"x|y?interval=12h", 43200}, {"x|y?interval=1d", 86400},
        {"x|y?interval=3d", 259200}, {"x|y?interval=1w", 604800}, {"x|y?interval=1M", 2592000},
        {"|y?interval=1m", 60}, {"bybit|candle?interval=1H", -1}, {"bybit|candle", -1},
        {"glassnode|x?i=10m", 600}, {"glassnode|x?i=1h", 3600}, {"glassnode|x?i=24h", 86400},
        {"glassnode|x?i=1w", 604800}, {"glassnode|x?i=1month", 2592000}, {"glassnode|x?interval=1h", -1},
        {"amberdata|x?timeInterval=minute", 60}, {"amberdata|x?timeInterval=hour", 3600},
        {"amberdata|x?timeInterval=day", 86400}, {"amberdata|x?interval=1m", -1},
        {"cryptoquant|x?window=min", 60}, {"cryptoquant|x?window=block", 600}, {"cryptoquant|x?window=10min", 600},
        {"cryptoquant|x?window=hour", 3600}, {"cryptoquant|x?window=day", 86400}, {"Glassnode|x?i=1h", -1},
    };
    for (const auto& c : cases) {
        const auto value = interval(topic(c.topic));
        if (c.seconds < 0) {
            EXPECT_FALSE(value.has_value()) << c.topic;
        } else {
            ASSERT_TRUE(value.has_value()) << c.topic;
            EXPECT_EQ(value->count(), c.seconds) << c.topic;
        }
    }
}

struct LastClosedCase {
    const char* topic;
    UtcNanos timestamp;
    bool is_collect;
    UtcNanos expected;
};

TEST(TopicTiming, LastClosedTimeRelative) {
    // At exactly 12:03:00 the 12:03 bar has just opened, so the result is still 12:02. is_collect
    // moves glassnode's hourly result one bar further back but leaves bybit's hourly result as it
    // is.
    const UtcNanos friday = at(2024, 5, 17, 12, 3, 25);
    // Bars are aligned to the epoch. 2024-05-17 is day 19860, a multiple of 30, so the 30-day bar
    // holding it starts that day and the last closed one starts April 17. Weeks start on
    // Thursdays, as the epoch did, so the last closed week starts May 9, a week before Thursday
    // May 16.
    const LastClosedCase cases[] = {
        {"bybit|candle?interval=1m&symbol=BTCUSDT", friday, false, at(2024, 5, 17, 12, 2, 0)},
        {"bybit|candle?interval=1m&symbol=BTCUSDT", at(2024, 5, 17, 12, 3, 0), false, at(2024, 5, 17, 12, 2, 0)},
        {"bybit|candle?interval=1w", friday, false, at(2024, 5, 9, 0, 0, 0)},
        {"bybit|candle?interval=1M", friday, false, at(2024, 4, 17, 0, 0, 0)},
        {"glassnode|x?i=1h", friday, false, at(2024, 5, 17, 11, 0, 0)},
        {"glassnode|x?i=1h", friday, true, at(2024, 5, 17, 10, 0, 0)},
        {"glassnode|x?i=24h", friday, true, at(2024, 5, 16, 0, 0, 0)},
        {"bybit|candle?interval=1h", friday, true, at(2024, 5, 17, 11, 0, 0)},
        {"x|y?interval=1m", at(1969, 12, 31, 23, 59, 30), false, at(1969, 12, 31, 23, 58, 0)},
    };
    // The 1969 row shows flooring below zero: 23:59:30 lies in the 23:59 bar, so the last closed
    // bar starts at 23:58, not at a value rounded toward zero.
    for (const auto& c : cases) {
        const auto result = last_closed_time_relative(topic(c.topic), c.timestamp, c.is_collect);
        ASSERT_TRUE(result.has_value()) << c.topic;
        EXPECT_EQ(*result, ms(c.expected)) << c.topic;
    }
    EXPECT_FALSE(last_closed_time_relative(topic("bybit|candle?interval=1H"), friday, false).has_value());
}

TEST(TopicTiming, SubSecondInstantsAndTheLimitsOf64Bits) {
    const Topic minute = topic("x|y?interval=1m");
    // 999 999 999 ns past 12:03:25 still lies in the 12:03 bar; nothing rounds up.
    const UtcNanos t = at(2024, 5, 17, 12, 3, 25) + nanoseconds(999'999'999);
    EXPECT_EQ(*last_closed_time_relative(minute, t, false), ms(at(2024, 5, 17, 12, 2, 0)));
    // Before the epoch, bars are rounded down too.
    EXPECT_EQ(*last_closed_time_relative(minute, UtcNanos(nanoseconds(-1)), false), ms(at(1969, 12, 31, 23, 58, 0)));
    // The whole 64-bit range is accepted and gives an instant one or two bars below it.
    const auto lowest = UtcNanos(nanoseconds(std::numeric_limits<std::int64_t>::min()));
    const auto highest = UtcNanos(nanoseconds(std::numeric_limits<std::int64_t>::max()));
    const Topic month = topic("x|y?interval=1M");
    // ms() truncates toward zero, so for the lowest instant it lands slightly above it.
    EXPECT_LT(*last_closed_time_relative(month, lowest, false), ms(lowest));
    EXPECT_LT(*last_closed_time_relative(month, highest, false), ms(highest));
}

TEST(TopicTiming, LastClosedTimeUsesTheClock) {
    const Topic minute = topic("x|y?interval=1m");
    // Sampled before the call, so the clock read inside last_closed_time falls in the same minute
    // unless the minute turns.
    const auto before = time_point_cast<nanoseconds>(system_clock::now());
    const auto result = last_closed_time(minute, false);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, *last_closed_time_relative(minute, UtcNanos(before.time_since_epoch()), false))
        << "unless the minute turned during the test";
}

struct DelayCase {
    const char* topic;
    std::uint64_t delay;
};

// Delays are in milliseconds. Provider names are case-sensitive, so Coinbase gets the 1000
// default, like bybit. cryptoquant's exchange-flows endpoints get 180000 for the day and min
// windows, but a block window gets 30000 there too. Without an interval, coinbase and cryptoquant
// get 60000.
TEST(TopicTiming, DelayTable) {
    const DelayCase cases[] = {
        {"bybit|candle?interval=1m&symbol=BTCUSDT", 1000}, {"bybit|candle?interval=1H", 1000},
        {"coinbase|x?interval=1m", 10000}, {"coinbase|x?interval=5m", 10000}, {"coinglass|x?interval=15m", 30000},
        {"coinglass|x?interval=1d", 3600000}, {"coinglass|x?interval=1M", 3600000}, {"coinglass|x?interval=4h", 60000},
        {"coinbase|x", 60000}, {"glassnode|x?i=10m", 30000}, {"glassnode|x?i=1w", 3600000},
        {"glassnode|x?i=1month", 3600000}, {"glassnode|x?i=1h", 60000}, {"glassnode|x?i=24h", 60000},
        {"amberdata|x?timeInterval=minute", 10000}, {"amberdata|x?timeInterval=day", 3600000},
        {"amberdata|x?timeInterval=hour", 60000}, {"cryptoquant|eth/exchange-flows/inflow?window=day", 180000},
        {"cryptoquant|eth/exchange-flows?window=min", 180000}, {"cryptoquant|btc/market-data/price?window=hour", 60000},
        {"cryptoquant|x?window=min", 10000}, {"cryptoquant|btc/exchange-flows/inflow?window=block", 30000},
        {"cryptoquant|x?window=10min", 30000}, {"cryptoquant|x", 60000}, {"Coinbase|x?interval=1m", 1000},
    };
    for (const auto& c : cases) EXPECT_EQ(delay_ms(topic(c.topic)), c.delay) << c.topic;
}

TEST(TopicTiming, IsBlock) {
    EXPECT_TRUE(is_block(topic("cryptoquant|btc/exchange-flows/inflow?window=block")));
    EXPECT_FALSE(is_block(topic("cryptoquant|eth/exchange-flows/inflow?window=day")));
    // Only cryptoquant's window=block counts; the same parameter on glassnode does not.
    EXPECT_FALSE(is_block(topic("glassnode|x?window=block")));
}

}  // namespace
}  // namespace quorvex::datasource
