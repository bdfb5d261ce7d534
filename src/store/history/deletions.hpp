// Deletions that leave a true record on the audit trail: flushing a period out of the month
// files, removing month files, and clearing events of a kind, each recorded as one "audit"
// event that says what was really deleted.
//
// Each operation deletes as its namesake does (Flush, DropMonthOf, DropOlderThan in
// flush.hpp; DropEventsOfKind in events.hpp) and records the request's action with the
// request's data, to which the outcome is added under "rows", "files" or "events": what was
// deleted, counted by the deleting steps themselves. A deletion that fails part-way is
// recorded with what went before the failure and the failure's text under "error".
//
// The record is written after the work, and a process can stop in between. So before anything
// is deleted the request and what it means to delete (its plan) are written to the history
// file's journal of deletions; the audit event is written, and the journal row removed, in one
// transaction once the work ends. A row left in the journal is a deletion whose process
// stopped: SettleDeletions, run when the service starts and before anything else uses the
// store, checks what the row planned against what is on disk (the month files still there as
// they were, the rows each flushed file noted in the transaction that deleted them, the events
// counted in the transactions that deleted them), records what went with "interrupted": true,
// and removes the row. The trail so names every deletion that happened, once, dated when it
// was asked for, and claims none that did not happen; a deletion stopped before it began is
// recorded with a count of 0.
//
// Refusals (actor, kind, period, month, event kind) come before the journal: nothing is
// written for them. Each step the work reaches is told to the store's DeletionStep:
// "journaled" (the journal row is written, nothing is deleted yet), "file" (after each month
// file flushed or removed) and "deleted" (the work is done, its record not yet written).
// Safe from several threads; SettleDeletions only while no deletion runs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;
struct Scope;

// Who asked for a deletion and how its audit event names it.
struct DeletionRequest {
  std::string Actor;   // the account's or token's name
  std::string Action;  // "data.flush", "data.drop_month", …
  std::string SubjectKind;
  std::int64_t SubjectID = 0;
  nlohmann::json Data = nlohmann::json::object();  // the request's fields
  base::Time At{};                                 // when it was asked: the event's time
};

// Flush, recorded with the rows deleted under "rows".
base::Result<std::int64_t> RecordedFlush(Store& s, const Scope& actor, const DeletionRequest& req,
                                         std::string_view kind, std::int64_t host, base::Time from,
                                         base::Time to);
// DropMonthOf, recorded with the files removed under "files".
base::Result<std::int64_t> RecordedDropMonth(Store& s, const Scope& actor,
                                             const DeletionRequest& req, std::string_view kind,
                                             std::int64_t host, std::string_view month);
// DropOlderThan, recorded with the files removed under "files".
base::Result<std::int64_t> RecordedDropOlder(Store& s, const Scope& actor,
                                             const DeletionRequest& req, std::string_view kind,
                                             std::int64_t host, base::Time before);
// DropEventsOfKind, recorded with the events deleted under "events".
base::Result<std::int64_t> RecordedDropEvents(Store& s, const Scope& actor,
                                              const DeletionRequest& req, std::string_view kind,
                                              std::string_view match, base::Time older_than);

// Records every deletion left in the journal by a process that stopped, as described above;
// gives how many it recorded. A row that cannot be settled now (a month file that cannot be
// read) is logged and left for the next start.
base::Result<std::int64_t> SettleDeletions(Store& s);

}  // namespace kestrane::store
