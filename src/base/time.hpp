// Times and durations.
//
// Every time is a UTC std::chrono::system_clock::time_point; the zero time is the epoch-zero
// value, written to files as 0 and read back from 0. Durations are nanoseconds in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::base {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
// A replaceable clock; empty means the system clock.
using Clock = std::function<Time()>;

inline Time now() { return std::chrono::system_clock::now(); }
// The clock's time, or the system clock's when the clock is empty.
inline Time now(const Clock& c) { return c ? c() : now(); }

inline bool is_zero(Time t) { return t.time_since_epoch().count() == 0; }

// Seconds since the epoch (rounded down), 0 for the zero time.
int64_t to_unix(Time t);
// The time of n seconds since the epoch, the zero time for 0.
Time from_unix(int64_t n);
// Milliseconds since the epoch (rounded down), 0 for the zero time.
int64_t to_millis(Time t);
// The time of n milliseconds since the epoch, the zero time for 0.
Time from_millis(int64_t n);

// RFC 3339 in UTC with a trailing Z: whole seconds ("2026-01-02T03:04:05Z"), or with up to
// nine fraction digits, trailing zeros dropped, when nanos is set.
std::string rfc3339(Time t, bool nanos = false);
// The form every JSON reply writes a time in: rfc3339(t, true), and for the zero time
// "0001-01-01T00:00:00Z", the zero instant clients written in other languages expect.
std::string json_time(Time t);

// Calendar times. The nanosecond clock runs from 1677-09-21 to 2262-04-11; a calendar time is
// taken only within the whole years it holds, so that a window or a month walk around it stays
// inside the clock too. Every conversion of a calendar time to an instant goes through here.
inline constexpr int kFirstYear = 1678;
inline constexpr int kLastYear = 2261;
// What becomes of a calendar time outside kFirstYear..kLastYear: a time a person asks for is
// refused; a time a peer states (a registration's expiry in 9999) is held at the nearer end,
// the first instant of kFirstYear or the last of kLastYear.
enum class Beyond { refuse, hold };
// The instant unix_seconds seconds and nanos nanoseconds after the epoch, or nothing.
std::optional<Time> time_of(int64_t unix_seconds, int64_t nanos, Beyond beyond);
// A UTC calendar day and time of day (any year of the calendar) as an instant, or nothing.
std::optional<Time> civil_time(std::chrono::year_month_day date, std::chrono::seconds clock_time,
                               int64_t nanos, Beyond beyond);
// A broken-down UTC time (as strptime and OpenSSL fill it) as an instant, or nothing.
std::optional<Time> civil_time(const std::tm& tm, Beyond beyond);
// Parses RFC 3339 with optional fraction and a Z or numeric offset.
std::optional<Time> parse_rfc3339(std::string_view s, Beyond beyond = Beyond::refuse);
// start + d, or nothing when the sum lies beyond what the clock holds.
std::optional<Time> add_span(Time start, Duration d);

}  // namespace kestrane::base
