#include "store/alerting/records.hpp"

#include <algorithm>

#include "base/zone.hpp"

namespace kestrane::store {

namespace {

using std::chrono::seconds;

bool holds(const std::vector<std::string>& list, std::string_view word) {
  return list.empty() || std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

bool Accepts::Wants(std::string_view severity, std::string_view kind) const {
  return holds(Severities, severity) && holds(Kinds, kind);
}

bool Accepts::WantsKind(std::string_view kind) const { return holds(Kinds, kind); }

bool MaintenanceWindow::ActiveAt(base::Time t) const { return ActiveAt(t, base::process_zone()); }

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

  const base::Duration from_clock = base::local_clock(From, zone);
  const auto clock_of_day =
      std::chrono::floor<seconds>(from_clock) - std::chrono::floor<std::chrono::days>(from_clock);
  const std::chrono::sys_days day_of_t{
      std::chrono::floor<std::chrono::days>(base::local_clock(t, zone))};

  base::Time start = base::local_instant(std::chrono::year_month_day{day_of_t}, clock_of_day, zone);
  if (t < start) {
    start = base::local_instant(std::chrono::year_month_day{day_of_t - std::chrono::days{1}},
                                clock_of_day, zone);
  }
  return t >= start && t - start < length;
}

}  // namespace kestrane::store
