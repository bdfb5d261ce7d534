// Check rows: one row of the main file's `checks` table per target, holding the target's
// schedule (derived from the monitors that watch it) and its running state (written by the
// engine's settling step after every run). The scheduler is fed from these rows.
//
// The schedule columns (interval, timeout, enabled, and next_due when the schedule changes)
// are written only by the derivation, which runs inside every monitor write; the running
// state only by UpdateCheck and by the carry-over of a retargeted monitor. Both run under the
// main file's serialised write, so they never interleave within a row. `last_run` and
// `next_due` are unix milliseconds, the timings whole milliseconds, other times unix seconds.
// All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::store {

class Store;

// One check row as read.
struct Check {
  std::int64_t Target = 0;
  int Interval = 0;      // seconds; 0 = the kind's configured default
  int Timeout = 0;       // seconds
  bool Enabled = false;  // some enabled, live monitor watches the target
  std::string State;     // "unknown", a verdict, "confirming" or "recovering"
  base::Time StateSince{};
  base::Time LastRun{};
  base::Time NextDue{};
  int Failures = 0;           // consecutive
  int Successes = 0;          // consecutive
  std::int64_t Incident = 0;  // the open incident (history file), 0 = none
  std::string LastStatus;
  std::string LastError;
  std::vector<std::string> Problems;
  base::Duration LastTotal{};
  base::Duration LastTTFB{};
  base::Duration LastRTT{};
  std::string LastAddress;
  std::string V4;  // the last status over IPv4
  std::string V6;  // the last status over IPv6
  base::Duration V4Ms{};
  base::Duration V6Ms{};
  base::Duration V4RTT{};
  base::Duration V6RTT{};
  base::Time SeenOK{};  // the last time the check was seen ok
};

// A check row with its target: the unit of the scheduler's feed.
struct ScheduledCheck : Check {
  store::Target TargetRow;
};

// The load one monitor source puts on the scheduler.
struct CheckLoad {
  int Targets = 0;    // enabled rows that monitors of the source watch
  double PerSec = 0;  // sum of 1/interval over those with a positive interval
  int Defaulted = 0;  // those with interval 0 (run at the kind's default)
};

// What the settling step writes after a run. An empty State leaves the state alone; zero
// durations, empty texts and a zero SeenOK leave those columns as they were.
struct CheckUpdate {
  std::int64_t Target = 0;
  std::string State;
  base::Time LastRun{};
  base::Time NextDue{};
  int Failures = 0;
  int Successes = 0;
  std::int64_t Incident = 0;
  std::string LastStatus;
  std::string LastError;
  std::vector<std::string> Problems;
  base::Duration LastTotal{};
  base::Duration LastTTFB{};
  base::Duration LastRTT{};
  std::string LastAddress;
  base::Time SeenOK{};
  std::string V4;
  std::string V6;
  base::Duration V4Ms{};
  base::Duration V6Ms{};
  base::Duration V4RTT{};
  base::Duration V6RTT{};
};

// Inside a main-file write: derives the target's schedule from its enabled, live monitors
// (smallest non-zero interval, largest timeout). With such monitors the row is enabled and
// made due: at now for a new or re-enabled row, else at the earlier of its due time and
// last run + interval. Without them the row is disabled, keeping its state. Running state is
// never touched. Failures are returned unchanged.
base::Result<void> recomputeCheckTx(platform::sqlite::Tx& tx, std::int64_t target, base::Time now);
// The same for every target, stopping at the first failure.
base::Result<void> recomputeChecksTx(platform::sqlite::Tx& tx, base::Time now);

// Every enabled row with its target, soonest due first. The system's own read: no scope.
base::Result<std::vector<ScheduledCheck>> EnabledChecks(Store& s);
// The row of a target within the actor's targets; "check of target #<id>: not found".
base::Result<Check> CheckOf(Store& s, const Scope& actor, std::int64_t target);
// The rows of many targets in one read, by target: those within the actor's targets that have
// a row. A page of monitors reads its checks here, so its cost follows the page, not the page
// times the scope's size.
base::Result<std::map<std::int64_t, Check>> ChecksOf(Store& s, const Scope& actor,
                                                     std::span<const std::int64_t> targets);
// The load per monitor source over enabled, live monitors and enabled rows; a target watched
// by two sources counts under each.
base::Result<std::map<std::string, CheckLoad>> CheckLoads(Store& s);
// Writes a run's outcome onto the target's row in one transaction; a missing row changes
// nothing and is no error. state_since moves to now only when the state changes.
base::Result<void> UpdateCheck(Store& s, const CheckUpdate& u, base::Time now);
// Unlinks the incident from the target's row when the row still names it (a row naming
// another one, or a missing row, is left alone and is no error).
base::Result<void> DropCheckIncident(Store& s, std::int64_t target, std::int64_t incident);

// The 25 check columns in table order, over the given alias; scanCheck reads them.
std::string checkColumns(std::string_view alias);
Check scanCheck(const platform::sqlite::Row& r);

}  // namespace kestrane::store
