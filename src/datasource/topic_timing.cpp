/*
 * Turns a topic's provider and query parameters into bar timing. interval looks up the provider's
 * parameter in that provider's table of interval names. last_closed_time_relative floors an
 * instant to its epoch-aligned bar and steps back, and last_closed_time applies it to the system
 * clock. delay_ms and is_block read the parameters by name, without the tables.
 */
#include "datasource/topic_timing.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace quorvex::datasource {
namespace {

using namespace std::string_view_literals;

struct IntervalName {
    std::string_view name;
    std::int64_t seconds;
};

constexpr std::int64_t kMinute = 60, kHour = 3600, kDay = 86400;

// Each table pairs a provider's interval text with its length in seconds, a month counting as 30
// days. Matching is exact and case-sensitive, so in the exchange table "1M" is a month and "1m" a
// minute.
constexpr IntervalName kGlassnodeIntervals[] = {
    {"10m", 10 * kMinute}, {"1h", kHour}, {"24h", kDay}, {"1w", 7 * kDay}, {"1month", 30 * kDay}};
constexpr IntervalName kAmberdataIntervals[] = {{"minute", kMinute}, {"hour", kHour}, {"day", kDay}};
constexpr IntervalName kCryptoquantIntervals[] = {
    {"min", kMinute}, {"block", 10 * kMinute}, {"10min", 10 * kMinute}, {"hour", kHour}, {"day", kDay}};
constexpr IntervalName kExchangeIntervals[] = {
    {"1m", kMinute},      {"3m", 3 * kMinute},  {"5m", 5 * kMinute},   {"10m", 10 * kMinute},
    {"15m", 15 * kMinute}, {"30m", 30 * kMinute}, {"1h", kHour},         {"2h", 2 * kHour},
    {"4h", 4 * kHour},    {"6h", 6 * kHour},    {"12h", 12 * kHour},   {"1d", kDay},
    {"3d", 3 * kDay},     {"1w", 7 * kDay},     {"1M", 30 * kDay}};

struct IntervalRow {
    std::string_view parameter;
    const IntervalName* begin;
    const IntervalName* end;
};

// Taking the array by reference lets N be deduced, so each row spans its whole table without a
// separate count.
template <std::size_t N>
constexpr IntervalRow row(std::string_view parameter, const IntervalName (&names)[N]) {
    return {parameter, names, names + N};
}

// Any provider not named here, an empty one included, is read as an exchange with the "interval"
// parameter.
IntervalRow interval_row(std::string_view provider) {
    if (provider == "glassnode") return row("i", kGlassnodeIntervals);
    if (provider == "amberdata") return row("timeInterval", kAmberdataIntervals);
    if (provider == "cryptoquant") return row("window", kCryptoquantIntervals);
    return row("interval", kExchangeIntervals);
}

// A null value, meaning the parameter is absent, matches no name.
bool is_one_of(const std::string* value, std::initializer_list<std::string_view> names) {
    return value != nullptr && std::find(names.begin(), names.end(), *value) != names.end();
}

constexpr std::uint64_t kSecondMs = 1000, kMinuteMs = 60 * kSecondMs, kHourMs = 60 * kMinuteMs;

}  // namespace

std::optional<std::chrono::seconds> interval(const Topic& topic) {
    const IntervalRow r = interval_row(topic.provider);
    const std::string* value = topic.params.find(r.parameter);
    // A missing parameter, or a value that is not in the provider's table, gives no interval
    // rather than an error.
    if (value == nullptr) return std::nullopt;
    const auto* it = std::find_if(r.begin, r.end, [&](const IntervalName& n) { return n.name == *value; });
    if (it == r.end) return std::nullopt;
    return std::chrono::seconds(it->seconds);
}

std::optional<UtcMillis> last_closed_time_relative(const Topic& topic, UtcNanos timestamp, bool is_collect) {
    const auto bar = interval(topic);
    if (!bar) return std::nullopt;
    // Work in milliseconds: every interval is a whole number of seconds, so flooring to the
    // millisecond first cannot change which bar an instant falls into, and the arithmetic stays
    // far from the limits of 64 bits.
    const std::int64_t n_ms = std::chrono::floor<std::chrono::milliseconds>(timestamp).time_since_epoch().count();
    const std::int64_t s_ms = bar->count() * 1000;
    // The second modulo keeps the remainder in [0, s_ms) before the epoch, where % alone is
    // negative. For n_ms = -1500 and s_ms = 1000: -500 + 1000 = 500, so t0 = -2000, the floor.
    const std::int64_t remainder = ((n_ms % s_ms) + s_ms) % s_ms;
    const std::int64_t t0 = n_ms - remainder;
    // Glassnode hourly bars, when collecting, go back two hours instead of one bar. At 10:30 t0 is
    // 10:00, so the result is 08:00 rather than 09:00.
    const bool collect_hourly = topic.provider == "glassnode" && is_collect && bar->count() == kHour;
    const std::int64_t offset = collect_hourly ? 2 * kHour * 1000 : s_ms;
    return UtcMillis(std::chrono::milliseconds(t0 - offset));
}

std::optional<UtcMillis> last_closed_time(const Topic& topic, bool is_collect) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return last_closed_time_relative(topic, UtcNanos(now.time_since_epoch()), is_collect);
}

// Within a listed provider, a missing or unlisted parameter value falls back to one minute.
// Providers not listed get one second.
std::uint64_t delay_ms(const Topic& topic) {
    const std::string_view provider = topic.provider;
    if (provider == "coinbase" || provider == "coinglass") {
        const std::string* interval = topic.params.find("interval");
        if (is_one_of(interval, {"1m", "3m", "5m"})) return 10 * kSecondMs;
        if (is_one_of(interval, {"10m", "15m", "30m"})) return 30 * kSecondMs;
        if (is_one_of(interval, {"1d", "3d", "1w", "1M"})) return kHourMs;
        return kMinuteMs;
    }
    if (provider == "glassnode") {
        const std::string* i = topic.params.find("i");
        if (is_one_of(i, {"10m"})) return 30 * kSecondMs;
        if (is_one_of(i, {"1w", "1month"})) return kHourMs;
        return kMinuteMs;
    }
    if (provider == "amberdata") {
        const std::string* time_interval = topic.params.find("timeInterval");
        if (is_one_of(time_interval, {"minute"})) return 10 * kSecondMs;
        if (is_one_of(time_interval, {"day"})) return kHourMs;
        return kMinuteMs;
    }
    if (provider == "cryptoquant") {
        // The endpoint is checked before the window, so these topics wait three minutes whatever
        // their window.
        if (topic.endpoint.starts_with("eth/exchange-flows")) return 3 * kMinuteMs;
        const std::string* window = topic.params.find("window");
        if (is_one_of(window, {"min"})) return 10 * kSecondMs;
        if (is_one_of(window, {"block", "10min"})) return 30 * kSecondMs;
        return kMinuteMs;
    }
    return kSecondMs;
}

bool is_block(const Topic& topic) {
    return topic.provider == "cryptoquant" && is_one_of(topic.params.find("window"), {"block"});
}

}  // namespace quorvex::datasource
