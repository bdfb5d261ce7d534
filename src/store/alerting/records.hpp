// Small rules that belong to records of alerting and of the checks, kept beside the store
// because several subsystems apply them: whether a result counts as failed, whether a
// notification channel accepts an alert, whether a maintenance window covers a moment.
//
// Every rule is a pure function of the record and its arguments: no database, no clock, no
// state of its own. The records are plain values; every function here may be called from any
// thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "checks/result.hpp"

namespace date {
class time_zone;
}

namespace kestrane::store {

// A result is failed exactly when its status is "down"; "degraded", "unknown", "shielded",
// "maintenance" and "ok" are not failures.
using checks::Failed;

// A notification channel's filter of alerts (the JSON object of the channel's `accepts`
// column: "severities" and "kinds", each left out when empty). An empty list accepts
// everything. Words are compared exactly, letter case included.
struct Accepts {
  std::vector<std::string> Severities;
  std::vector<std::string> Kinds;

  // Whether the filter takes an alert of this severity and kind.
  bool Wants(std::string_view severity, std::string_view kind) const;
  // Whether the filter takes an alert of this kind, whatever its severity.
  bool WantsKind(std::string_view kind) const;
};

// A declared maintenance window: one row of `maintenance_windows`. Times are UTC; a zero `To`
// means open-ended, a zero `Closed` means still open.
struct MaintenanceWindow {
  int64_t ID = 0;
  int64_t Owner = 0;          // the owning customer, 0 = none
  std::string ScopeKind;      // "all", "customer", "site", "host" or "monitor"
  int64_t ScopeRef = 0;       // id of that record, 0 for "all"
  base::Time From{};          // start
  base::Time To{};            // end, exclusive; zero = no end
  std::string Condition;      // what ends a window without an end; shown, never evaluated
  std::string Recurrence;     // "daily", or empty for one period
  std::string Mode = "hold";  // stored and shown
  std::string DeclaredBy;     // who declared it ("server" for the engine's own windows)
  std::string Note;
  base::Time Created{};
  base::Time Closed{};
  bool Public = false;  // listed on the public status pages
  std::string Title;

  // Whether the window covers t, reading the daily recurrence in the process's time zone
  // (the TZ environment variable when it names a zone, else the system's zone).
  //
  // A "daily" window recurs every day at the local clock time of `From` and lasts `To` - `From`
  // each time: never before `From`, nothing when that length is not positive; a moment
  // earlier in the day than that day's occurrence belongs to the previous day's occurrence, so
  // an occurrence running past midnight covers the small hours. A clock time that the zone
  // skips on a day (spring forward) starts that day's occurrence the length of the gap later;
  // a clock time that occurs twice (fall back) starts it at the first. Any other window covers
  // [From, To), or everything from `From` on when `To` is zero. Closing, scope and mode are
  // the callers' business.
  bool ActiveAt(base::Time t) const;
  // The same in a given zone (null means UTC).
  bool ActiveAt(base::Time t, const date::time_zone* zone) const;
};

}  // namespace kestrane::store
