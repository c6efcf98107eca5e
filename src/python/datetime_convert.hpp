#pragma once

// Conversions between Python's datetime objects and the core's UTC instants and durations.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "datasource/topic_timing.hpp"

namespace quorvex::python {

/// Any instant a datetime can hold: whole seconds since the epoch and a sub-second part.
struct WideInstant {
    std::int64_t seconds;
    std::int64_t subsecond_nanos;  ///< 0 to 999'999'999
};

/// An aware datetime in UTC. Raises TypeError (not a datetime, or naive) or ValueError (a tzinfo
/// other than datetime.timezone.utc).
std::optional<WideInstant> utc_datetime_argument(PyObject* object, const char* name) noexcept;

/// The instant as signed 64-bit nanoseconds since the epoch; OverflowError naming that range when
/// it does not fit (1677-09-21 to 2262-04-11).
std::optional<datasource::UtcNanos> to_utc_nanos(WideInstant instant) noexcept;

/// A datetime with tzinfo datetime.timezone.utc.
PyObject* new_utc_datetime(datasource::UtcMillis time) noexcept;

/// A datetime.timedelta of whole seconds.
PyObject* new_timedelta(std::chrono::seconds duration) noexcept;

}  // namespace quorvex::python
