// History pruning: the nightly removal of what has outlived its retention in the history
// file's incidents, evidence, events, alerts and snapshots.
//
// One transaction of the history file's serialised write covers all five tables, so writers
// of the history file wait for it while readers carry on; a failure deletes nothing. Safe to
// call from several threads (the calls run one after the other).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;

// Deletes evidence whose result time is older than now - evidence_span; and, older than
// now - history_span, resolved incidents (by resolution time, with their evidence), events,
// alerts and snapshots, except the newest snapshot of every domain and kind. Open incidents
// stay however old. Answers the rows deleted per table ("evidence", "incidents", "events",
// "alerts", "snapshots"; evidence removed with its incident is not counted). The first
// failing statement rolls everything back: "prune <table>: <cause>".
base::Result<std::map<std::string, std::int64_t>> PruneHistory(Store& s, base::Time now,
                                                               base::Duration evidence_span,
                                                               base::Duration history_span);

}  // namespace kestrane::store
