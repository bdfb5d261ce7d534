#include "store/history/alerts.hpp"

#include <map>
#include <string>
#include <unordered_set>

#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/history/incidents.hpp"
#include "store/history/reserve.hpp"

namespace kestrane::store {

namespace {

using base::Result;
using platform::sqlite::Args;

constexpr int kAlertLogLimit = 200;
// The delivery log reads the table downwards in batches and gives up after this many rows,
// so a scoped caller with few visible alerts cannot make it walk the whole table.
constexpr int kLogBatch = 500;
constexpr int kLogMaxRead = 20000;

constexpr kit::unix_seconds kAlertSeconds{};
constexpr auto kAlertKit =
    kit::table(kit::col<&Alert::ID>("id"), kit::col<&Alert::TS>("ts", kAlertSeconds),
               kit::col<&Alert::Incident>("incident"), kit::col<&Alert::Event>("event"),
               kit::col<&Alert::Monitor>("monitor"), kit::col<&Alert::Channel>("channel"),
               kit::col<&Alert::Policy>("policy"), kit::col<&Alert::Kind>("kind"),
               kit::col<&Alert::Outcome>("outcome"), kit::col<&Alert::Attempts>("attempts"),
               kit::col<&Alert::Detail>("detail"));
// What the delivery log adds to an alert from its incident, read after kAlertKit's columns.
constexpr auto kAlertRowKit = kit::table(kit::col<&AlertRow::Summary>("COALESCE(i.summary, '')"),
                                         kit::col<&AlertRow::Target>("COALESCE(i.target, 0)"));

}  // namespace

Result<std::int64_t> AddAlert(Store& s, Alert a) {
  if (a.Outcome.empty()) a.Outcome = "pending";
  return throughReserve<std::int64_t>(
      s,
      [&] {
        return s.history().write([&](Tx& tx) -> Result<std::int64_t> {
          // Above every id the file holds and every id the reserve handed out.
          auto ins = tx.exec(
              "INSERT INTO alerts (id, ts, incident, event, monitor, channel, policy, kind, "
              "outcome, attempts, detail) VALUES (MAX(COALESCE((SELECT MAX(id) FROM alerts), 0), "
              "?) + 1,?,?,?,?,?,?,?,?,?,?)",
              reserve::queue::alertMark(s), base::to_unix(a.TS), a.Incident, a.Event, a.Monitor,
              a.Channel, a.Policy, a.Kind, a.Outcome, a.Attempts, a.Detail);
          if (!ins) return failAs("alert", ins);
          return ins->last_id;
        });
      },
      [&] { return reserve::queue::addAlert(s, a); });
}

Result<void> UpdateAlert(Store& s, std::int64_t id, std::string_view outcome, int attempts,
                         std::string_view detail) {
  return throughReserve<void>(
      s,
      [&] {
        return done(s.history().writeOne(
            "UPDATE alerts SET outcome = ?, attempts = ?, detail = ? WHERE id = ?", outcome,
            attempts, detail, id));
      },
      [&] { return reserve::queue::updateAlert(s, id, outcome, attempts, std::string(detail)); });
}

Result<void> SetAlertOutcome(Store& s, std::int64_t id, std::string_view outcome) {
  return throughReserve<void>(
      s,
      [&] {
        return done(
            s.history().writeOne("UPDATE alerts SET outcome = ? WHERE id = ?", outcome, id));
      },
      [&] { return reserve::queue::updateAlert(s, id, outcome, std::nullopt, std::nullopt); });
}

namespace {

// Which alerts of a shared target a scoped reader may read: an incident is shared by every
// monitor of its target, but an alert sent through another customer's monitor names that
// monitor, its channel and its addressee. The reader keeps the alerts sent for its own
// monitors, or for none (held alerts), and through its own channels, or through none
// (subscription mail and held alerts). A customer scope's own monitors are those of its
// customers, of nobody, or on its own sites: another customer's monitor on a shared host is
// not.
class AlertFilter {
 public:
  static Result<AlertFilter> For(Store& s, const Scope& actor, std::int64_t reader) {
    AlertFilter f;
    if (actor.IsGlobal()) return f;
    f.scoped_ = true;
    const clause m = actor.monitorsSQL();
    std::string q = "SELECT id FROM monitors WHERE id IN (" + m.text + ")";
    Args args = m.args;
    if (actor.Kind == kScopeCustomer) {
      // Its own monitors, and any monitor of one of its sites (its reseller's included): what
      // those sent through its own channels is about its site.
      const clause cu = actor.customersSQL();
      const clause own = actor.sitesSQL();
      q += " AND (owner = 0 OR owner IN (" + cu.text + ") OR site IN (" + own.text + "))";
      args.insert(args.end(), cu.args.begin(), cu.args.end());
      args.insert(args.end(), own.args.begin(), own.args.end());
    }
    auto ids = s.main().db().query(q, args).all<std::int64_t>();
    if (!ids) return failAs("alerts scope", ids);
    f.monitors_.insert(ids->begin(), ids->end());
    const clause owners = actor.customersOrNone();
    auto chans = s.main()
                     .db()
                     .query("SELECT id FROM channels WHERE (owner_user = 0 AND owner IN (" +
                                owners.text + ")) OR (owner_user <> 0 AND owner_user = ?)",
                            owners.args, reader)
                     .all<std::int64_t>();
    if (!chans) return failAs("alerts scope", chans);
    f.channels_.insert(chans->begin(), chans->end());
    return f;
  }
  bool keep(const Alert& a) const {
    if (!scoped_) return true;
    return (a.Monitor == 0 || monitors_.contains(a.Monitor)) &&
           (a.Channel == 0 || channels_.contains(a.Channel));
  }

 private:
  bool scoped_ = false;
  std::unordered_set<std::int64_t> monitors_;
  std::unordered_set<std::int64_t> channels_;
};

}  // namespace

Result<std::vector<Alert>> Alerts(Store& s, const Scope& actor, std::int64_t incident,
                                  std::int64_t reader) {
  if (auto inc = IncidentByID(s, actor, incident); !inc) return base::fail(inc.error());
  auto filter = AlertFilter::For(s, actor, reader);
  if (!filter) return base::fail(filter.error());
  auto all = mapErr("alerts", s.history()
                                  .db()
                                  .query("SELECT " + kAlertKit.list() +
                                             " FROM alerts WHERE incident = ? ORDER BY id",
                                         incident)
                                  .all(kAlertKit.reader()));
  if (!all) return all;
  reserve::overlayAlerts(s, incident, *all);
  std::erase_if(*all, [&](const Alert& a) { return !filter->keep(a); });
  return all;
}

Result<std::vector<AlertRow>> AlertLog(Store& s, const Scope& actor, int limit,
                                       std::int64_t before_id, std::int64_t reader) {
  if (limit <= 0) limit = kAlertLogLimit;
  const auto want = static_cast<std::size_t>(limit);
  std::vector<AlertRow> out;

  bool scoped = false;
  std::unordered_set<std::int64_t> visible;
  if (!actor.IsGlobal()) {
    const clause t = actor.targetsSQL();
    if (t.empty()) return out;
    auto ids = s.main()
                   .db()
                   .query("SELECT id FROM targets WHERE id IN (" + t.text + ")", t.args)
                   .all<std::int64_t>();
    if (!ids) return failAs("alert log scope", ids);
    // Nothing visible: every row would be skipped.
    if (ids->empty()) return out;
    visible.insert(ids->begin(), ids->end());
    scoped = true;
  }
  auto filter = AlertFilter::For(s, actor, reader);
  if (!filter) return base::fail(filter.error());

  const std::string head = "SELECT " + kAlertKit.list("a") + ", " + kAlertRowKit.list() +
                           " FROM alerts a LEFT JOIN incidents i ON i.id = a.incident ";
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
      kAlertKit.read(row, a);
      kAlertRowKit.read(row, a, kAlertKit.size());
      cursor = a.ID;
      ++batch;
      ++read;
      if (scoped && !visible.contains(a.Target)) return;
      if (!filter->keep(a)) return;
      if (out.size() < want) out.push_back(std::move(a));
    });
    if (!r) return failAs("alert log", r);
    if (batch < kLogBatch || out.size() >= want || read >= kLogMaxRead) break;
  }
  return out;
}

Result<std::vector<Alert>> PendingAlerts(Store& s) {
  auto file = mapErr("alerts", s.history()
                                   .db()
                                   .query("SELECT " + kAlertKit.list() +
                                          " FROM alerts WHERE outcome = 'pending' ORDER BY id")
                                   .all(kAlertKit.reader()));
  if (!file) return file;
  std::map<std::int64_t, Alert> byID;
  for (Alert& a : *file) byID.emplace(a.ID, std::move(a));
  // What the file has not taken yet: new records, and outcomes that overwrite the file's.
  for (Alert& a : reserve::owedAlerts(s)) byID[a.ID] = std::move(a);
  std::vector<Alert> out;
  for (auto& [id, a] : byID) {
    if (a.Outcome == "pending") out.push_back(std::move(a));
  }
  return out;
}

Result<std::set<std::int64_t>> OpeningRecorded(Store& s,
                                               const std::vector<std::int64_t>& incidents) {
  std::set<std::int64_t> out;
  if (incidents.empty()) return out;
  const std::string ids = jsonText(incidents);
  auto file = s.history()
                  .db()
                  .query(
                      "SELECT DISTINCT incident FROM alerts WHERE kind = 'open' AND incident IN "
                      "(SELECT value FROM json_each(?1)) "
                      "UNION SELECT incident FROM incident_carries WHERE incident IN "
                      "(SELECT value FROM json_each(?1))",
                      ids)
                  .each([&](const Row& row) { out.insert(row.int64(0)); });
  if (!file) return failAs("alerts", file);
  for (const Alert& a : reserve::owedAlerts(s)) {
    if (a.Kind == "open") out.insert(a.Incident);
  }
  return out;
}

}  // namespace kestrane::store
