#pragma once

// Bar timing of a topic, per provider: the bar length, the start of the last closed bar, how long
// to wait for the provider after a bar, and whether bars are counted in blocks.

#include <chrono>
#include <cstdint>
#include <optional>

#include "datasource/topic.hpp"

namespace quorvex::datasource {

using UtcNanos = std::chrono::sys_time<std::chrono::nanoseconds>;
using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

/// The bar length in whole seconds, from the provider's interval parameter and table.
std::optional<std::chrono::seconds> interval(const Topic& topic);

/// The start of the last bar that had closed when the bar holding `timestamp` opened, bars being
/// aligned to the Unix epoch. None without an interval. `timestamp` covers every instant that
/// fits in signed 64-bit nanoseconds, so the result cannot overflow.
std::optional<UtcMillis> last_closed_time_relative(const Topic& topic, UtcNanos timestamp, bool is_collect);

/// The same at the current real-time clock.
std::optional<UtcMillis> last_closed_time(const Topic& topic, bool is_collect);

/// Milliseconds to allow the provider after a bar closes.
std::uint64_t delay_ms(const Topic& topic);

/// True for cryptoquant topics whose bars are blocks.
bool is_block(const Topic& topic);

}  // namespace quorvex::datasource
