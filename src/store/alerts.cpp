/*
 * Records alert deliveries in the history file's `alerts` table and reads them back, for one
 * incident or as a log. AddAlert inserts a row and answers the id that UpdateAlert and
 * SetAlertOutcome later need to record how the delivery went. The two readers check access
 * differently: Alerts first asks IncidentByID, while AlertLog filters rows in memory, since the
 * target ids come from the main file and the alerts from the history file.
 */
#include "store/alerts.hpp"

#include <string>
#include <unordered_set>

#include "store/errors.hpp"
#include "store/incidents.hpp"
#include "store/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;
using platform::sqlite::Args;

constexpr int kDefaultLimit = 200;
// The delivery log reads the table downwards in batches and gives up after this many rows,
// so a scoped caller with few visible alerts cannot make it walk the whole table.
constexpr int kLogBatch = 500;
constexpr int kLogMaxRead = 20000;

// The order must match the indexes in scan_alert; AlertLog spells out the same eleven columns
// again with a table prefix.
constexpr std::string_view kAlertColumns =
    "id, ts, incident, event, monitor, channel, policy, kind, outcome, attempts, detail";

void scan_alert(const Row& r, Alert& a) {
  a.ID = r.int64(0);
  a.TS = base::from_unix(r.int64(1));
  a.Incident = r.int64(2);
  a.Event = r.int64(3);
  a.Monitor = r.int64(4);
  a.Channel = r.int64(5);
  a.Policy = r.int64(6);
  a.Kind = r.text(7);
  a.Outcome = r.text(8);
  a.Attempts = r.get<int>(9);
  a.Detail = r.text(10);
}

// An UPDATE that matches no row still succeeds, because the change count is not looked at.
template <class... A>
Result<void> write_one(Store& s, std::string_view q, const A&... args) {
  return s.history().write([&](Tx& tx) -> Result<void> {
    auto r = tx.exec(q, args...);
    if (!r) return base::fail(r.error());
    return base::ok();
  });
}

}  // namespace

Result<std::int64_t> AddAlert(Store& s, Alert a) {
  if (a.Outcome.empty()) a.Outcome = "pending";
  return s.history().write([&](Tx& tx) -> Result<std::int64_t> {
    auto ins = tx.exec(
        "INSERT INTO alerts (ts, incident, event, monitor, channel, policy, kind, outcome, "
        "attempts, detail) VALUES (?,?,?,?,?,?,?,?,?,?)",
        base::to_unix(a.TS), a.Incident, a.Event, a.Monitor, a.Channel, a.Policy, a.Kind, a.Outcome,
        a.Attempts, a.Detail);
    if (!ins) return base::fail(mapErr("alert", ins.error()));
    return ins->last_id;
  });
}

Result<void> UpdateAlert(Store& s, std::int64_t id, std::string_view outcome, int attempts,
                         std::string_view detail) {
  return write_one(s, "UPDATE alerts SET outcome = ?, attempts = ?, detail = ? WHERE id = ?",
                   outcome, attempts, detail, id);
}

Result<void> SetAlertOutcome(Store& s, std::int64_t id, std::string_view outcome) {
  return write_one(s, "UPDATE alerts SET outcome = ? WHERE id = ?", outcome, id);
}

Result<std::vector<Alert>> Alerts(Store& s, const Scope& actor, std::int64_t incident) {
  // The query below has no scope condition, so this lookup alone decides whether the caller may
  // see the alerts.
  if (auto inc = IncidentByID(s, actor, incident); !inc) return base::fail(inc.error());
  return mapErr("alerts", s.history()
                              .db()
                              .query("SELECT " + std::string(kAlertColumns) +
                                         " FROM alerts WHERE incident = ? ORDER BY id",
                                     incident)
                              .all([](const Row& r) {
                                Alert a;
                                scan_alert(r, a);
                                return a;
                              }));
}

Result<std::vector<AlertRow>> AlertLog(Store& s, const Scope& actor, int limit,
                                       std::int64_t before_id) {
  if (limit <= 0) limit = kDefaultLimit;
  const auto want = static_cast<std::size_t>(limit);
  std::vector<AlertRow> out;

  bool scoped = false;
  std::unordered_set<std::int64_t> visible;
  if (!actor.IsGlobal()) {
    const clause t = actor.targetsSQL();
    // A scoped caller without targets gets an empty log, not an error.
    if (t.empty()) return out;
    auto ids = s.main()
                   .db()
                   .query("SELECT id FROM targets WHERE id IN (" + t.text + ")", t.args)
                   .all<std::int64_t>();
    if (!ids) return base::fail(mapErr("alert log scope", ids.error()));
    // Nothing visible: every row would be skipped.
    if (ids->empty()) return out;
    visible.insert(ids->begin(), ids->end());
    scoped = true;
  }

  // The LEFT JOIN keeps alerts whose incident row is missing; they get an empty summary and target
  // 0.
  const std::string head =
      "SELECT a.id, a.ts, a.incident, a.event, a.monitor, a.channel, "
      "a.policy, a.kind, a.outcome, a.attempts, a.detail, "
      "COALESCE(i.summary, ''), COALESCE(i.target, 0) "
      "FROM alerts a LEFT JOIN incidents i ON i.id = a.incident ";
  std::int64_t cursor = before_id;
  int read = 0;
  for (;;) {
    std::string q = head;
    Args args;
    if (cursor > 0) {
      q += "WHERE a.id < ?";
      args.emplace_back(cursor);
    }
    q += " ORDER BY a.id DESC LIMIT " + std::to_string(kLogBatch);
    int batch = 0;
    auto r = s.history().db().query(q, args).each([&](const Row& row) {
      AlertRow a;
      scan_alert(row, a);
      a.Summary = row.text(11);
      a.Target = row.int64(12);
      // The cursor moves before the visibility test, so skipped rows count too and the next batch
      // starts below the last row read.
      cursor = a.ID;
      ++batch;
      ++read;
      if (scoped && !visible.contains(a.Target)) return;
      if (out.size() < want) out.push_back(std::move(a));
    });
    if (!r) return base::fail(mapErr("alert log", r.error()));
    // A batch under 500 rows means the table has ended. With limit 200 and a global scope, one
    // full batch is read, 200 rows are kept and the loop stops. A scoped caller may go through 40
    // batches (20000 rows) and get fewer than limit, so a short list does not prove that no older
    // alerts exist.
    if (batch < kLogBatch || out.size() >= want || read >= kLogMaxRead) break;
  }
  return out;
}

}  // namespace kestrane::store
