#include "store/history/prune.hpp"

#include <string_view>

#include "store/frame/store.hpp"

namespace kestrane::store {

Result<std::map<std::string, std::int64_t>> PruneHistory(Store& s, base::Time now,
                                                         base::Duration evidence_span,
                                                         base::Duration history_span) {
  const std::int64_t evidence_cut = base::to_millis(now - evidence_span);
  const std::int64_t history_cut = base::to_unix(now - history_span);
  struct Step {
    std::string_view table;
    std::string_view sql;
    std::int64_t cut;
  };
  // Evidence goes first by its own age; removing an incident then takes what evidence is
  // left of it through the cascade, which no count includes.
  const Step steps[] = {
      {"evidence", "DELETE FROM evidence WHERE result_ts < ?", evidence_cut},
      {"incidents", "DELETE FROM incidents WHERE resolved <> 0 AND resolved < ?", history_cut},
      {"events", "DELETE FROM events WHERE ts < ?", history_cut},
      {"alerts", "DELETE FROM alerts WHERE ts < ?", history_cut},
      // The newest snapshot of every domain and kind stays, so each domain's current state
      // remains readable however old it is.
      {"snapshots",
       "DELETE FROM snapshots WHERE ts < ? AND id NOT IN "
       "(SELECT MAX(id) FROM snapshots GROUP BY domain, kind)",
       history_cut},
  };
  using Counts = std::map<std::string, std::int64_t>;
  return s.history().write([&](Tx& tx) -> Result<Counts> {
    Counts out;
    for (const Step& st : steps) {
      auto del = tx.exec(st.sql, st.cut);
      if (!del) return base::fail(del.error().wrap("prune " + std::string(st.table)));
      out[std::string(st.table)] = del->changes;
    }
    return out;
  });
}

}  // namespace kestrane::store
