#pragma once

// Conversions between Python's datetime objects and the core's UTC instants and durations.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <optional>

#include "datasource/topic_timing.hpp"

namespace quorvex::python {

/// An aware datetime in UTC as nanoseconds since the epoch. Raises TypeError (not a datetime, or
/// naive), ValueError (a tzinfo other than datetime.timezone.utc) or OverflowError (outside the
/// instants that signed 64-bit nanoseconds can hold).
std::optional<datasource::UtcNanos> utc_datetime_argument(PyObject* object, const char* name) noexcept;

/// A datetime with tzinfo datetime.timezone.utc.
PyObject* new_utc_datetime(datasource::UtcMillis time) noexcept;

/// A datetime.timedelta of whole seconds.
PyObject* new_timedelta(std::chrono::seconds duration) noexcept;

}  // namespace quorvex::python
