/*
 * Converts between the system clock's instants and Unix counts, calendar dates and RFC 3339 text.
 * parse_rfc3339 reduces a text to a date, a clock time less its offset, and a fraction; civil_time
 * turns these into seconds, and time_of applies the year bounds and the Beyond choice. In the
 * other direction, date_time splits an instant into its calendar reading and fraction for rfc3339,
 * on which json_time builds. Nothing is kept between calls.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

namespace kestrane::base {

using namespace std::chrono;

int64_t to_unix(Time t) {
  if (is_zero(t)) return 0;
  // Half a second before the epoch gives -1; truncation would give 0, the value that stands for
  // the zero time.
  return floor<seconds>(t.time_since_epoch()).count();
}

Time from_unix(int64_t n) { return Time(duration_cast<Time::duration>(seconds(n))); }

int64_t to_millis(Time t) {
  if (is_zero(t)) return 0;
  return floor<milliseconds>(t.time_since_epoch()).count();
}

Time from_millis(int64_t n) { return Time(duration_cast<Time::duration>(milliseconds(n))); }

namespace {

std::string date_time(Time t, int64_t* frac_ns) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder.
  // For ns = -1, secs goes from 0 to -1 and rem from -1 to 999'999'999, which reads as 23:59:59 on
  // 1969-12-31.
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  *frac_ns = rem;
  // Rounding down to the day keeps tod within 0 to 86399 before the epoch too.
  auto days = sys_days(floor<std::chrono::days>(sys_seconds(seconds(secs))));
  year_month_day ymd(days);
  auto tod = secs - duration_cast<seconds>(days.time_since_epoch()).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod / 3600, (tod / 60) % 60, tod % 60);
}

}  // namespace

std::string rfc3339(Time t, bool nanos) {
  int64_t frac = 0;
  std::string s = date_time(t, &frac);
  if (nanos && frac != 0) {
    // The leading zeros carry the place value: 5'000'000 ns is "005000000", trimmed to "005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

namespace {

// Needs exactly n digits at pos, with no sign or blank, and leaves *out alone on failure. The
// calls here ask for at most four, which an int holds easily.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<Time> time_of(int64_t unix_seconds, int64_t nanos, Beyond beyond) {
  constexpr int64_t first =
      sys_seconds(sys_days(year(kFirstYear) / January / 1)).time_since_epoch().count();
  // Exclusive: the first second after kLastYear.
  constexpr int64_t end =
      sys_seconds(sys_days(year(kLastYear + 1) / January / 1)).time_since_epoch().count();
  // Whole seconds first: the fraction cannot carry a time across an end that way.
  unix_seconds += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  // The remainder has the sign of nanos, so -1 becomes 999'999'999 with one second borrowed.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --unix_seconds;
  }
  // Compared in whole seconds, before the conversion to clock ticks, which could overflow for a
  // distant year.
  if (unix_seconds < first || unix_seconds >= end) {
    if (beyond == Beyond::refuse) return std::nullopt;
    if (unix_seconds < first) return Time(seconds(first));
    return Time(seconds(end) - nanoseconds(1));
  }
  return Time(duration_cast<Time::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

std::optional<Time> civil_time(year_month_day date, seconds clock_time, int64_t nanos,
                               Beyond beyond) {
  // Refuses days the month lacks, such as 30 February. clock_time is not limited to one day: a
  // negative or larger value carries into the neighbouring days, which parse_rfc3339 relies on for
  // offsets.
  if (!date.ok()) return std::nullopt;
  // In seconds every year of the calendar fits; only the instant is bounded.
  const int64_t secs =
      duration_cast<seconds>(sys_days(date).time_since_epoch()).count() + clock_time.count();
  return time_of(secs, nanos, beyond);
}

std::optional<Time> civil_time(const std::tm& tm, Beyond beyond) {
  const long long y = 1900LL + tm.tm_year;
  if (y < -32767 || y > 32767 || tm.tm_mon < 0 || tm.tm_mon > 11) return std::nullopt;
  // A day holds only small values, so an unclamped 257 could wrap to 1 and pass for valid. Clamped
  // to 0 or 255, it fails the date check in the other civil_time.
  const year_month_day d{year(static_cast<int>(y)), month(static_cast<unsigned>(tm.tm_mon + 1)),
                         day(static_cast<unsigned>(std::clamp(tm.tm_mday, 0, 255)))};
  const int64_t tod = int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
  return civil_time(d, seconds(tod), 0, beyond);
}

std::optional<Time> parse_rfc3339(std::string_view s, Beyond beyond) {
  int y, mo, d, h, mi, se;
  // The size test comes first because the separators are indexed directly: 19 characters of date
  // and time, plus at least one for the zone.
  if (s.size() < 20 || !digits(s, 0, 4, &y) || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, without rounding.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" gives 5 with n = 1, and eight more steps make
    // it 500'000'000.
    for (; n < 9; ++n) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om))
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A positive offset is ahead of UTC, so it is subtracted: 01:00 on 2 January at +02:00 is -3600
  // s, which civil_time carries back to 23:00 on 1 January.
  return civil_time(ymd, hours(h) + minutes(mi) + seconds(se) - seconds(offset), frac, beyond);
}

std::string json_time(Time t) {
  if (is_zero(t)) return "0001-01-01T00:00:00Z";
  return rfc3339(t, true);
}

std::optional<Time> add_span(Time start, Duration d) {
  Duration::rep sum = 0;
  // Signed overflow in a plain start + d would be undefined. Adding the raw counts is right only
  // while the clock ticks in nanoseconds, as Duration does.
  if (__builtin_add_overflow(start.time_since_epoch().count(), d.count(), &sum)) {
    return std::nullopt;
  }
  return Time{Duration{sum}};
}

}  // namespace kestrane::base
