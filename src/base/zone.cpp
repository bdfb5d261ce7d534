/*
 * Looks up time zones through the date library and converts between UTC instants and wall-clock
 * readings. A null Zone means UTC throughout: failed lookups return it, and the conversions treat
 * it as a zero offset. Readings are made by adding zone_offset to the instant, while local_instant
 * goes the other way by asking the zone about a local time. Only process_zone keeps state, a cache
 * under its own mutex.
 */
#include "base/zone.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace kestrane::base {

namespace {

using Local = date::local_time<Duration>;

Zone zone_by_name(std::string_view name) {
  try {
    // locate_zone reports an unknown name by throwing; turning that into null gives callers a
    // single failure to test for.
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

Zone find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  return zone_by_name(name);
}

// Checks the spelling only and looks nothing up, so a name that passes may still have no zone.
bool zone_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t start = 0;
  // With <=, a trailing slash yields one last empty segment: for "UTC/", start reaches 4, the
  // size, and the empty seg is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view seg = name.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '+';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

Zone process_zone() {
  static std::mutex mu;
  static bool known = false;       // guarded by mu
  static std::string tz_seen;      // guarded by mu
  static bool tz_was_set = false;  // guarded by mu
  static Zone zone = nullptr;      // guarded by mu

  const char* env = std::getenv("TZ");
  std::lock_guard lock(mu);
  // An unset TZ and an empty one are told apart, as they lead to different zones. A failed lookup
  // is cached too, since known is set whatever the result.
  if (known && tz_was_set == (env != nullptr) && (env == nullptr || tz_seen == env)) {
    return zone;
  }
  known = true;
  tz_was_set = env != nullptr;
  tz_seen = env ? env : "";
  zone = nullptr;
  if (env == nullptr) {
    try {
      zone = date::current_zone();
    } catch (...) {
      zone = nullptr;
    }
    return zone;
  }
  std::string_view name = tz_seen;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  // TZ set to nothing, or to a bare colon, leaves zone null and so means UTC.
  if (name.empty()) return zone;
  zone = zone_by_name(name);
  if (zone == nullptr) {
    // Accepts a file path as well: "/usr/share/zoneinfo/Europe/Berlin" is retried as
    // "Europe/Berlin".
    constexpr std::string_view marker = "zoneinfo/";
    if (auto at = name.rfind(marker); at != std::string_view::npos) {
      zone = zone_by_name(name.substr(at + marker.size()));
    }
  }
  return zone;
}

std::chrono::seconds zone_offset(Time t, Zone zone) {
  if (zone == nullptr) return std::chrono::seconds{0};
  try {
    return zone->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
  } catch (...) {
    return std::chrono::seconds{0};
  }
}

Duration local_clock(Time t, Zone zone) { return t.time_since_epoch() + zone_offset(t, zone); }

// The day is taken after the shift, so 23:30 UTC at +01:00 falls on the next date.
std::chrono::year_month_day local_date(Time t, Zone zone) {
  return std::chrono::year_month_day{
      std::chrono::sys_days{std::chrono::floor<std::chrono::days>(local_clock(t, zone))}};
}

Time local_instant(std::chrono::year_month_day date, Duration time_of_day, Zone zone) {
  const Duration clock = std::chrono::sys_days{date}.time_since_epoch() + time_of_day;
  if (zone == nullptr) return Time{clock};
  try {
    const auto whole = std::chrono::floor<std::chrono::seconds>(Local{clock});
    // A skipped reading is taken with the offset in force before the gap, a doubled one at its
    // first showing: both are what `first` of the zone's answer holds.
    const date::local_info info = zone->get_info(whole);
    // In Berlin, 02:30 on 2026-03-29 is skipped; the earlier offset of +1 h gives 01:30 UTC, which
    // clocks there show as 03:30. The fraction survives because clock, not whole, is used.
    return Time{clock - info.first.offset};
  } catch (...) {
    return Time{clock};
  }
}

std::string rfc3339_in(Time t, Zone zone, bool nanos) {
  const auto offset = zone_offset(t, zone);
  // The instant is shifted so that the UTC formatter prints the local reading; its "Z" is then
  // replaced by the offset.
  std::string s = rfc3339(Time{t.time_since_epoch() + offset}, nanos);
  if (offset.count() == 0) return s;
  s.pop_back();  // the "Z" of a UTC reading
  const long long total = offset.count();
  // The sign is split off first, so -19800 s gives 5 and 30 and prints as "-05:30".
  const long long abs = total < 0 ? -total : total;
  return s + fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
}

std::string json_time_in(Time t, Zone zone) {
  // Tested before any shift, so the zero time reads the same in every zone.
  if (is_zero(t)) return json_time(t);
  return rfc3339_in(t, zone, true);
}

}  // namespace kestrane::base
