// Alert records: the history file's `alerts` table, one row per notification sent, tried or
// held, and the scoped delivery log that joins them with their incidents.
//
// A record is inserted ("pending") before its delivery is tried and updated after it, each in
// its own transaction of the history file's serialised write, so a reader may see "pending"
// in between. Reads run on the pools. All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// One row of `alerts`.
struct Alert {
  std::int64_t ID = 0;
  base::Time TS{};            // the moment of the event that was delivered
  std::int64_t Incident = 0;  // 0 = none
  std::int64_t Event = 0;     // written as 0
  std::int64_t Monitor = 0;   // the monitor through which the channel was chosen; 0 = none
  std::int64_t Channel = 0;   // 0 for subscription mail and held alerts
  std::int64_t Policy = 0;    // written as 0
  std::string Kind{};         // "open", "changed", "recovery", "closed", "first", "reminder"
  std::string Outcome{};      // "pending" when empty on insert; "sent", "failed", "held", …
  int Attempts = 0;           // sends tried
  std::string Detail{};       // error text, holding window or addressee
};

// A line of the delivery log: the alert with its incident's summary and target (empty and 0
// when the alert has no incident or the incident is gone).
struct AlertRow : Alert {
  std::string Summary{};
  std::int64_t Target = 0;
};

// Inserts an alert record (its ID is ignored) and answers the new id.
base::Result<std::int64_t> AddAlert(Store& s, Alert a);
// Rewrites outcome, attempts and detail; a missing id changes nothing and is no error.
base::Result<void> UpdateAlert(Store& s, std::int64_t id, std::string_view outcome, int attempts,
                               std::string_view detail);
// Rewrites the outcome alone; a missing id changes nothing and is no error.
base::Result<void> SetAlertOutcome(Store& s, std::int64_t id, std::string_view outcome);
// Every record still "pending", oldest first, owed ones included: at a start, what was on
// its way when the service stopped or crashed. No scope: the engine's alone.
base::Result<std::vector<Alert>> PendingAlerts(Store& s);
// Of the open incidents given, those whose opening was recorded for someone (sent, owed, held
// or failed), owed ones included, and those an upgrade carried from a split check (they keep
// the records of the incident they were carried from). No scope: the engine's alone.
base::Result<std::set<std::int64_t>> OpeningRecorded(Store& s,
                                                     const std::vector<std::int64_t>& incidents);
// The alert records of an incident the actor sees, oldest first. A scoped actor reads only
// the alerts sent for its own monitors (for a customer scope, those of its customers or of
// nobody) or for none (held ones), and through its own channels (its customers', and those
// of the reading account `reader`, 0 for none) or through none (subscription mail): the
// incident of a shared target is shared, the alerts of another customer's monitor or channel
// are not.
base::Result<std::vector<Alert>> Alerts(Store& s, const Scope& actor, std::int64_t incident,
                                        std::int64_t reader = 0);
// The delivery log newest first: at most `limit` rows (below 1 means 200) with ids below
// `before_id` (0 = from the newest). A scoped actor sees only alerts of incidents on its
// targets, filtered as Alerts does. At most 20,000 rows are read per call, 500 at a time, so the
// list may come back short when visible alerts are rare.
base::Result<std::vector<AlertRow>> AlertLog(Store& s, const Scope& actor, int limit,
                                             std::int64_t before_id, std::int64_t reader = 0);

}  // namespace kestrane::store
