// What the schema steps that split shared targets leave for the start-up: the main file's
// `target_splits` (one row per group of monitors moved from a target to a new one) and the
// history file's `incident_carries` (the incident each moved group was given).
//
// The split itself is a step of the main file; the incidents live in the history file, which
// no step of the main file can write in the same transaction (an attached file's commit is not
// atomic with the main one's in WAL mode). So the carry is a code step run by Open once both
// files are at their latest schema: for every moved group whose old check had an open incident
// it writes, in one history transaction, the group's own incident (opened and confirmed when
// the old one was, its owner's acknowledgement and alert records with it) and notes it in
// `incident_carries`; then, in one main transaction, points the new check's row at it with
// the old row's state and marks the rows carried. A stop between the two is resumed at the next
// start: the carries noted are found again instead of written twice.
//
// All functions are safe to call from several threads, but are meant for the start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "store/frame/scope.hpp"
#include "store/history/incidents.hpp"

namespace kestrane::store {

class Store;

// What the carry did: the splits not yet told in the log, by step.
struct SplitCarry {
  struct Step {
    int step = 0;
    std::int64_t checks = 0;   // targets split
    std::int64_t moved = 0;    // monitors moved to new targets
    std::int64_t targets = 0;  // new targets made
    std::int64_t carried = 0;  // open incidents carried to a new target
  };
  std::vector<Step> steps;
};

// Carries the open incidents of split targets to the groups that moved (see above) and
// answers the counts of splits not yet told. Nothing to carry is no error.
base::Result<SplitCarry> CarrySplits(Store& s);

// A monitor that a split moved from a target of another owner's, with the addresses its old
// check last reached, for the address guard to judge.
struct SplitMonitor {
  std::int64_t Monitor = 0;
  std::string Name;
  std::int64_t Owner = 0;
  std::int64_t Target = 0;             // its new target
  std::int64_t OldTarget = 0;          // the target it shared
  std::vector<std::string> Addresses;  // the old check's last addresses, text, distinct
};

// The monitors of customers that splits moved and that no start has judged yet.
base::Result<std::vector<SplitMonitor>> UnjudgedSplitMonitors(Store& s);
// Records the judgement of the start-up: `refused` maps a new target to the guard's words for
// it (targets absent are not refused); every split still unjudged is marked judged.
base::Result<void> JudgeSplits(Store& s,
                               const std::vector<std::pair<std::int64_t, std::string>>& refused);
// The targets that a split moved and that the guard refuses, with its words.
base::Result<std::vector<std::pair<std::int64_t, std::string>>> RefusedSplitTargets(Store& s);

// The incident a reader sees in place of `id`, which a split left on another owner's
// target: the incident carried to a target of the reader's. not_found when there is none.
base::Result<std::int64_t> CarriedIncident(Store& s, const Scope& actor, std::int64_t id);
// Where a reader who asked for incident `id` is sent instead: when their read of it failed
// (`read`), the incident carried to a target of theirs; nothing when the read succeeded or
// nothing was carried for them. The console and the API both redirect the reader there.
std::optional<std::int64_t> CarriedInstead(Store& s, const Scope& reader, std::int64_t id,
                                           const base::Result<Incident>& read);

}  // namespace kestrane::store
