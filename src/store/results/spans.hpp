// Maintenance spans: which stretches of a time range each target spent under a maintenance
// window, so that the availability counts (availability.hpp) do not hold its down results
// against it.
//
// Every window counts whatever its mode, condition, title or public flag; only its scope, its
// start and end, its daily recurrence and its closing time matter. A target is tied to windows
// through its owning host, the monitors on it (their hosts, sites and monitor ids), those
// sites' customers and the customers' parents (one level), and the placements of those sites:
// a host window covers a site's targets only while the site was placed on that host, unless
// the host is the target's own or a monitor's.
//
// Reads only, on the main file's pool; safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/alerting/records.hpp"

namespace kestrane::store {

class Store;

// A stretch of time; To is after From in every span returned here.
struct Span {
  base::Time From{};
  base::Time To{};
  bool operator==(const Span&) const = default;
};

// The spans of each asked target over [from, to], cut to that range, sorted by From, with no
// two overlapping or touching; a target without maintenance in the range has no entry. Takes
// no scope: callers pass ids they have already narrowed. Three queries whatever the number of
// targets.
base::Result<std::map<std::int64_t, std::vector<Span>>> WindowSpans(
    Store& s, std::span<const std::int64_t> targets, base::Time from, base::Time to);

// The spans of one window over [from, to], before the ties are applied: cut to the range,
// which ends early at the window's closing time. A "daily" window recurs at the local clock
// time of its From in the process's zone, one local date at a time, so a day the clocks change
// still starts at the right reading; one as long as a day or longer covers everything from
// its start, as it does for the alert holds.
std::vector<Span> spansOf(const MaintenanceWindow& w, base::Time from, base::Time to);

// Sorts spans by From and merges those that overlap or touch.
std::vector<Span> mergeSpans(std::vector<Span> spans);

}  // namespace kestrane::store
