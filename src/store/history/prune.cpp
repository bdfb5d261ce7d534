#include "store/history/prune.hpp"

#include <mutex>
#include <vector>

#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

// Held for a whole prune of a history file, so that two prunes never interleave their
// batches (the snapshots kept are worked out once, at the start of that table's turn).
struct PruneTurn {
  std::mutex mu;
};

// The id of the newest snapshot of every domain and kind, as a JSON list.
Result<std::string> newestSnapshots(Store& s) {
  auto ids = s.history()
                 .db()
                 .query("SELECT max(id) FROM snapshots GROUP BY domain, kind")
                 .all<std::int64_t>();
  if (!ids) return base::fail(ids.error());
  std::string out = "[";
  for (std::int64_t id : *ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  return out + "]";
}

}  // namespace

Result<std::map<std::string, std::int64_t>> PruneHistory(Store& s, const base::Context& ctx,
                                                         base::Time now,
                                                         base::Duration evidence_span,
                                                         base::Duration history_span,
                                                         std::int64_t batch_rows) {
  const std::int64_t evidence_cut = base::to_millis(now - evidence_span);
  const std::int64_t history_cut = base::to_unix(now - history_span);
  std::scoped_lock turn(s.history().ext<PruneTurn>().mu);

  // Evidence goes first by its own age; removing an incident then takes what evidence is
  // left of it through the cascade, which no count includes. Evidence has no index on its
  // time, and the snapshots kept are tested row by row: both walk their table in id windows.
  // The other three conditions are served by an index of their own.
  std::vector<BatchDelete> steps{
      {"evidence", "result_ts < ?", {evidence_cut}, false, batch_rows},
      {"incidents", "resolved <> 0 AND resolved < ?", {history_cut}, true, batch_rows},
      {"events", "ts < ?", {history_cut}, true, batch_rows},
      {"alerts", "ts < ?", {history_cut}, true, batch_rows},
      // The newest snapshot of every domain and kind stays, so each domain's current state
      // remains readable however old it is.
      {"snapshots",
       "ts < ? AND id NOT IN (SELECT value FROM json_each(?))",
       {history_cut},
       false,
       batch_rows},
  };
  std::map<std::string, std::int64_t> out;
  for (BatchDelete& st : steps) {
    if (st.table == "snapshots") {
      auto kept = newestSnapshots(s);
      if (!kept) return base::fail(kept.error().wrap("prune snapshots"));
      st.args.emplace_back(*kept);
    }
    auto n = deleteInBatches(s.history(), ctx, st);
    if (!n) return base::fail(n.error().wrap("prune " + st.table));
    out[st.table] = *n;
  }
  return out;
}

}  // namespace kestrane::store
