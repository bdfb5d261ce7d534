#include "store/alerting/records.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace kestrane::store {

namespace {

using std::chrono::seconds;
using Local = date::local_time<base::Duration>;

bool holds(const std::vector<std::string>& list, std::string_view word) {
  return list.empty() || std::find(list.begin(), list.end(), word) != list.end();
}

const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

// The zone the process runs in, as the C library sees it: TZ when set ("" and unknown names
// mean UTC, a leading ':' and a zoneinfo path are accepted), else the system's zone. The
// answer is kept per value of TZ, so looking it up costs a getenv and a comparison.
const date::time_zone* process_zone() {
  static std::mutex mu;
  static bool known = false;                     // guarded by mu
  static std::string tz_seen;                    // guarded by mu
  static bool tz_was_set = false;                // guarded by mu
  static const date::time_zone* zone = nullptr;  // guarded by mu

  const char* env = std::getenv("TZ");
  std::lock_guard lock(mu);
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
  if (name.empty()) return zone;
  zone = find_zone(name);
  if (zone == nullptr) {
    constexpr std::string_view marker = "zoneinfo/";
    if (auto at = name.rfind(marker); at != std::string_view::npos) {
      zone = find_zone(name.substr(at + marker.size()));
    }
  }
  return zone;
}

Local to_local(base::Time t, const date::time_zone* zone) {
  if (zone == nullptr) return Local{t.time_since_epoch()};
  return zone->to_local(t);
}

// The instant at which the zone's clocks read `clock`. A reading the zone skips is taken with
// the offset in force before the gap (so it lands the gap's length later); a reading that
// occurs twice is taken at its first occurrence.
base::Time from_local(Local clock, const date::time_zone* zone) {
  if (zone == nullptr) return base::Time{clock.time_since_epoch()};
  auto whole = std::chrono::floor<seconds>(clock);
  date::local_info info = zone->get_info(whole);
  return base::Time{clock.time_since_epoch() - info.first.offset};
}

}  // namespace

bool Accepts::Wants(std::string_view severity, std::string_view kind) const {
  return holds(Severities, severity) && holds(Kinds, kind);
}

bool Accepts::WantsKind(std::string_view kind) const { return holds(Kinds, kind); }

bool MaintenanceWindow::ActiveAt(base::Time t) const { return ActiveAt(t, process_zone()); }

bool MaintenanceWindow::ActiveAt(base::Time t, const date::time_zone* zone) const {
  if (Recurrence != "daily") {
    return From <= t && (base::is_zero(To) || t < To);
  }
  if (t < From) return false;
  const base::Duration length = To - From;
  if (length <= base::Duration::zero()) return false;
  // A window a whole day long covers everything from its start: the day the clocks go back
  // has 25 hours, and no single occurrence of 24 would reach over all of it.
  if (length >= std::chrono::hours(24)) return true;

  const Local from_clock = to_local(From, zone);
  const auto clock_of_day =
      std::chrono::floor<seconds>(from_clock) - std::chrono::floor<date::days>(from_clock);
  const auto day_of_t = std::chrono::floor<date::days>(to_local(t, zone));

  base::Time start = from_local(Local{day_of_t + clock_of_day}, zone);
  if (t < start) start = from_local(Local{day_of_t - date::days{1} + clock_of_day}, zone);
  return t >= start && t - start < length;
}

std::chrono::year_month_day LocalDate(base::Time t) {
  return std::chrono::year_month_day{std::chrono::sys_days{
      std::chrono::floor<date::days>(to_local(t, process_zone())).time_since_epoch()}};
}

base::Time LocalInstant(std::chrono::year_month_day date, base::Duration time_of_day) {
  const std::chrono::sys_days day{date};
  return from_local(Local{day.time_since_epoch() + time_of_day}, process_zone());
}

}  // namespace kestrane::store
