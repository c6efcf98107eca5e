/*
 * Converts times between Python's datetime module and native time values. utc_datetime_argument
 * accepts only an aware datetime whose tzinfo equals UTC and splits it into whole seconds since
 * the epoch plus nanoseconds. to_utc_nanos folds that pair into a single 64-bit nanosecond count
 * and raises OverflowError when it does not fit. new_utc_datetime and new_timedelta build the
 * Python objects in the other direction. Each entry point imports the datetime C API first.
 */
#include "python/datetime_convert.hpp"

#include <datetime.h>

#include <cstdint>

#include "python/bind/args.hpp"

namespace quorvex::python {
namespace {

// The datetime C API is imported on first use rather than at import of quorvex, which keeps
// `import quorvex` from loading the datetime module.
bool ensure_datetime_api() noexcept {
    // On failure the macro leaves PyDateTimeAPI null with the import error set, and the caller
    // returns that error.
    if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

using Days = std::chrono::sys_days;

constexpr const char* kRangeMessage =
    "timestamp out of range: it must lie between 1677-09-21T00:12:43.145224192Z and "
    "2262-04-11T23:47:16.854775807Z";

}  // namespace

std::optional<WideInstant> utc_datetime_argument(PyObject* object, const char* name) noexcept {
    if (!ensure_datetime_api()) return std::nullopt;
    if (!PyDateTime_Check(object)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'datetime'", name,
                     Py_TYPE(object)->tp_name);
        return std::nullopt;
    }
    PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(object);  // borrowed
    if (tzinfo == Py_None) {
        py::raise_argument_error(name, "expected a datetime with non-None tzinfo");
        return std::nullopt;
    }
    // The comparison may run a foreign tzinfo's __eq__; its error propagates.
    const int is_utc =
        tzinfo == PyDateTime_TimeZone_UTC ? 1 : PyObject_RichCompareBool(tzinfo, PyDateTime_TimeZone_UTC, Py_EQ);
    if (is_utc < 0) return std::nullopt;
    if (is_utc == 0) {
        PyErr_SetString(PyExc_ValueError, "expected datetime.timezone.utc");
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(PyDateTime_GET_YEAR(object)),
                                           std::chrono::month(static_cast<unsigned>(PyDateTime_GET_MONTH(object))),
                                           std::chrono::day(static_cast<unsigned>(PyDateTime_GET_DAY(object)))};
    // Counts days from 1970-01-01 and is negative before it. Datetime years run from 1 to 9999, so
    // this sum of seconds stays far inside 64 bits.
    const std::int64_t days = Days(date).time_since_epoch().count();
    // For example, 1970-01-02T00:00:01 gives days 1 and seconds 86401.
    const std::int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(object) * 3600 +
                                 PyDateTime_DATE_GET_MINUTE(object) * 60 + PyDateTime_DATE_GET_SECOND(object);
    // Microseconds are scaled to nanoseconds, so this part lies between 0 and 999,999,000.
    return WideInstant{seconds, std::int64_t{PyDateTime_DATE_GET_MICROSECOND(object)} * 1000};
}

std::optional<datasource::UtcNanos> to_utc_nanos(WideInstant instant) noexcept {
    std::int64_t seconds = instant.seconds;
    std::int64_t subsecond_nanos = instant.subsecond_nanos;
    // For example, -1.5 s arrives as seconds -2 with 500,000,000 ns and becomes -1 with
    // -500,000,000, giving -1,500,000,000 ns in total.
    if (seconds < 0 && subsecond_nanos > 0) {
        // Borrow a second so that both parts share a sign: near the lower limit, seconds * 1e9
        // alone would overflow although the instant itself fits.
        seconds += 1;
        subsecond_nanos -= 1'000'000'000;
    }
    std::int64_t nanos = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos) ||
        __builtin_add_overflow(nanos, subsecond_nanos, &nanos)) {
        PyErr_SetString(PyExc_OverflowError, kRangeMessage);
        return std::nullopt;
    }
    return datasource::UtcNanos(std::chrono::nanoseconds(nanos));
}

PyObject* new_utc_datetime(datasource::UtcMillis time) noexcept {
    if (!ensure_datetime_api()) return nullptr;
    // floor, unlike a truncating cast, keeps the time of day non-negative, so an instant just
    // before the epoch falls on 1969-12-31 late in the day.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{Days(day)};
    const std::chrono::hh_mm_ss clock{time - day};
    return PyDateTimeAPI->DateTime_FromDateAndTime(
        static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
        static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(clock.hours().count()),
        static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
        static_cast<int>(clock.subseconds().count()) * 1000, PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
}

PyObject* new_timedelta(std::chrono::seconds duration) noexcept {
    if (!ensure_datetime_api()) return nullptr;
    const std::int64_t seconds = duration.count();
    // Division truncates toward zero. For example, -90000 s gives days -1 and seconds -3600, and
    // timedelta normalises that to days -2 and seconds 82800.
    return PyDelta_FromDSU(static_cast<int>(seconds / 86400), static_cast<int>(seconds % 86400), 0);
}

}  // namespace quorvex::python
