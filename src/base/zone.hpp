// Local time: the one home of the process's time zone.
//
// Every rule that reads a local clock (daily windows, the housekeeping clock, local dates and
// times in the API, offsets written into replies) asks here, so they all agree on one zone.
// The zone library's header stays out: callers hold zones as opaque pointers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace kestrane::base {

using Zone = const date::time_zone*;

// The zone the process runs in, as the C library sees it: TZ when set ("" and unknown names
// mean UTC, a leading ':' and a zoneinfo path are accepted), else the system's zone; null
// means UTC. The answer is kept per value of TZ, so asking costs a getenv and a comparison.
Zone process_zone();

// The zone of an IANA name, or null when the database has none by that name. The name is
// handed to the zone database as it is: a caller holding a name from outside checks it with
// zone_name_valid first, since the database reads a file named after it.
Zone find_zone(std::string_view name);
// Whether a text reads as a zone name: segments of letters, digits, '_', '-' and '+' joined
// by single '/', none empty, "." or "..", not beginning with '/'.
bool zone_name_valid(std::string_view name);

// The zone's offset from UTC at t (null: UTC).
std::chrono::seconds zone_offset(Time t, Zone zone);

// The calendar date the zone shows at t.
std::chrono::year_month_day local_date(Time t, Zone zone);
// The zone's clock reading at t, as a duration since the local epoch.
Duration local_clock(Time t, Zone zone);
// The instant at which the zone's clocks read time_of_day on date: a reading the zone skips
// lands the gap's length later, one it shows twice is taken at its first showing.
Time local_instant(std::chrono::year_month_day date, Duration time_of_day, Zone zone);

// The same in the process's zone.
inline std::chrono::year_month_day local_date(Time t) { return local_date(t, process_zone()); }
inline Time local_instant(std::chrono::year_month_day date, Duration time_of_day) {
  return local_instant(date, time_of_day, process_zone());
}

// RFC 3339 with the zone's offset at t ("2026-03-29T03:00:00+02:00"; a zero offset is written
// "Z"), fraction digits as rfc3339 writes them when nanos is set.
std::string rfc3339_in(Time t, Zone zone, bool nanos = false);
// A time for a JSON reply in the zone: as json_time, with the zone's offset.
std::string json_time_in(Time t, Zone zone);
// The same in the process's zone.
inline std::string json_time_local(Time t) { return json_time_in(t, process_zone()); }

}  // namespace kestrane::base
