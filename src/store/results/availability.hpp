// Daily availability: each UTC day of results rolled into one row per target in the roll-up
// file (`availability`, marked done in `rolled`), and the hour counts read from the month files
// on demand.
//
// A day's row counts the target's non-warm results of that day by status class: "ok";
// "down" (counted as other while a maintenance span of the target covers it, spans.hpp);
// "degraded"; "unknown" or "" as unknown; anything else ("maintenance", "shielded", …) as other.
// A status page scores a day as (ok + degraded + other) / (ok + degraded + other + down).
// Units are mixed on purpose: `day` in unix seconds of UTC midnight, `first_ts` and `last_ts`
// in unix milliseconds.
//
// Rows are written only by RollUpDay, as an upsert per (target, day), and leave only through
// PruneAvailability. RollUpDay reads everything first and then writes the day's rows and its
// mark in one transaction of the roll-up file, so a failure leaves the day as it was. Two
// rolls of one day may run at once; the later writer's counts stand, so a caller that needs
// the newest windows to win serialises its rolls of a day (the engine does). Every function
// is safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;
struct Scope;

// One target's day. JSON keys: target, day, ok, down, degraded, other, unknown, first, last.
struct AvailDay {
  std::int64_t Target = 0;
  base::Time Day{};  // midnight UTC
  std::int64_t OK = 0;
  std::int64_t Down = 0;
  std::int64_t Degraded = 0;
  std::int64_t Other = 0;
  std::int64_t Unknown = 0;
  base::Time First{};  // the day's first counted result; zero when stored as 0
  base::Time Last{};
  bool operator==(const AvailDay&) const = default;
};
nlohmann::ordered_json to_json(const AvailDay& d);

// One bucket of one target's hour view (no JSON form).
struct AvailHour {
  base::Time TS{};         // the middle of the bucket, UTC
  std::int64_t N = 0;      // results in the bucket, every status and pair
  std::int64_t Down = 0;   // down results outside maintenance
  std::int64_t Maint = 0;  // down results inside maintenance
  bool operator==(const AvailHour&) const = default;
};

// The UTC midnight that starts t's day.
base::Time dayOf(base::Time t);

// Rolls up the UTC day that contains `day`: every host's results file of its month, one
// grouped query each, downs inside spans moved to other, then the rows and the day's `rolled`
// mark (written with 0 targets too) in one transaction. Gives the number of targets rolled.
base::Result<std::int64_t> RollUpDay(Store& s, base::Time day);

// Per visible target, its buckets over [from, to) (a zero to is now; a step below 1000 ms is
// 1000), sorted by TS; every visible target has an entry, an empty list when it has no results.
// ctx ends the walk between files.
base::Result<std::map<std::int64_t, std::vector<AvailHour>>> AvailHours(
    const base::Context& ctx, Store& s, const Scope& actor, std::span<const std::int64_t> targets,
    base::Time from, base::Time to, std::int64_t step);

// The rows of the visible targets from the UTC day of from through that of to, by day;
// targets without rows get no entry. availDays is the same without the scope test.
base::Result<std::map<std::int64_t, std::vector<AvailDay>>> AvailDaysOf(
    Store& s, const Scope& actor, std::span<const std::int64_t> targets, base::Time from,
    base::Time to);
base::Result<std::map<std::int64_t, std::vector<AvailDay>>> availDays(
    Store& s, std::span<const std::int64_t> targets, base::Time from, base::Time to);

// The rolled days (unix seconds) from the UTC day of from through that of to.
base::Result<std::set<std::int64_t>> RolledDays(Store& s, base::Time from, base::Time to);

// The UTC days from the day of from through the day of to, ascending, that have no `rolled`
// mark and whose month has a results file on some host; at most limit when limit > 0.
base::Result<std::vector<base::Time>> MissingDays(Store& s, base::Time from, base::Time to,
                                                  int limit);

// Takes the `rolled` marks of the given days away (their rows stay), so that MissingDays
// offers them again until they are rolled anew.
base::Result<void> UnmarkRolled(Store& s, std::span<const base::Time> days);

// Deletes the rows and marks of days before the UTC day of `before` (that day is kept); gives
// the number of `availability` rows deleted.
base::Result<std::int64_t> PruneAvailability(Store& s, base::Time before);

}  // namespace kestrane::store
