/*
 * Turns typed text into an instant by trying fixed-width layouts one after another until one
 * reads. Both entry points trim first and give RFC 3339, which carries its own offset, precedence
 * over the local forms. The local readers check length, separators, digits and ranges before they
 * hand a date to base::local_instant, which applies the process's zone. No state is kept between
 * calls.
 */
#include "api/when.hpp"

#include <chrono>
#include <string>

#include "api/api.hpp"
#include "base/text.hpp"
#include "base/zone.hpp"
#include "store/alerting/records.hpp"

namespace kestrane::api {

namespace {

// Reads exactly n digits from position at; a sign or blank fails, and *out is written only on
// success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool yearHeld(std::string_view s) {
  int y = 0;
  return digits(s, 0, 4, &y) && y >= base::kFirstYear && y <= base::kLastYear;
}

// "YYYY-MM-DD<sep>HH:MM", with ":SS" when seconds is set, read in the process's zone.
std::optional<base::Time> localClock(std::string_view s, bool seconds, char sep = 'T') {
  // The exact length refuses unpadded fields and trailing text, and makes the fixed indexes below
  // safe: "2024-05-01T10:00" has 16 characters, 19 with ":30".
  if (s.size() != (seconds ? 19u : 16u) || !yearHeld(s)) return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!digits(s, 0, 4, &y) || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || s[10] != sep || !digits(s, 11, 2, &h) || s[13] != ':' ||
      !digits(s, 14, 2, &mi)) {
    return std::nullopt;
  }
  if (seconds && (s[16] != ':' || !digits(s, 17, 2, &se))) return std::nullopt;
  // Two digits can spell up to 99, so 24:00 and a leap second's :60 are refused here.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y),
                                         std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // Catches dates with well-formed digits that the calendar lacks, such as 2023-02-29 or month 13.
  if (!date.ok()) return std::nullopt;
  return base::local_instant(
      date, std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se));
}

// "YYYY-MM-DD": local midnight of that date.
std::optional<base::Time> localDate(std::string_view s) {
  if (s.size() != 10 || !yearHeld(s)) return std::nullopt;
  int y = 0, mo = 0, d = 0;
  if (!digits(s, 0, 4, &y) || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(y),
                                         std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  return base::local_instant(date, base::Duration::zero());
}

}  // namespace

std::optional<base::Time> whenOf(std::string_view text) {
  const std::string_view v = base::trim(text);
  if (v.empty()) return std::nullopt;
  if (auto t = base::parse_rfc3339(v)) return *t;
  // The local layouts differ in length or separator, so at most one can match and their order does
  // not affect the result.
  for (char sep : {'T', ' '}) {
    if (auto t = localClock(v, true, sep)) return *t;
    if (auto t = localClock(v, false, sep)) return *t;
  }
  return localDate(v);
}

base::Result<base::Time> parseWhen(std::string_view text) {
  const std::string_view v = base::trim(text);
  if (auto t = base::parse_rfc3339(v)) return *t;
  // The default separator applies, so a blank between date and time is refused here, as is a bare
  // date, though whenOf takes both.
  if (auto t = localClock(v, false)) return *t;
  if (auto t = localClock(v, true)) return *t;
  return base::fail(bad(base::quote(v) + " is not a date and a time"));
}

}  // namespace kestrane::api
