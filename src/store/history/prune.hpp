// History pruning: the nightly removal of what has outlived its retention in the history
// file's incidents, evidence, events, alerts and snapshots.
//
// The rows go in short write transactions of a bounded number of rows each, so that the
// event, incident, evidence and alert writers of other tasks wait at most one batch for the
// history file's lock rather than the whole prune; readers carry on throughout. Prunes of one
// store run one after the other.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/batches.hpp"

namespace kestrane::store {

class Store;

// Deletes evidence whose result time is older than now - evidence_span; and, older than
// now - history_span, resolved incidents (by resolution time, with their evidence), events,
// alerts and snapshots, except the newest snapshot of every domain and kind. Open incidents
// stay however old. Rows written after the prune began are left to the next one. Answers the
// rows deleted per table ("evidence", "incidents", "events", "alerts", "snapshots"; evidence
// removed with its incident is not counted).
//
// The tables are pruned in that order, each in batches of batch_rows rows. The first failing
// batch ends the prune with "prune <table>: <cause>": that batch is rolled back, the batches
// before it stay deleted and the tables after it are not touched, so the next prune carries
// on where this one stopped. Between batches it looks at ctx and stops, the same way, with
// ctx's error once ctx has ended.
base::Result<std::map<std::string, std::int64_t>> PruneHistory(
    Store& s, const base::Context& ctx, base::Time now, base::Duration evidence_span,
    base::Duration history_span, std::int64_t batch_rows = kDeleteBatchRows);

}  // namespace kestrane::store
