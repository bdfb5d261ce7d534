#include "store/history/splits.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>

#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/history/incidents.hpp"
#include "store/history/reserve.hpp"

namespace kestrane::store {

using base::Result;
using platform::sqlite::Row;
using platform::sqlite::Tx;

namespace {

// One moved group still to be carried, with the old check's row as the split left it.
struct Pending {
  std::int64_t id = 0;
  int step = 0;
  std::int64_t oldTarget = 0;
  std::int64_t newTarget = 0;
  std::int64_t grp = 0;
  std::int64_t incident = 0;  // the old check's incident, 0 = none
  std::string state;
  std::int64_t stateSince = 0, lastRun = 0, failures = 0, successes = 0;
  std::string lastStatus, lastError;
  std::set<std::int64_t> monitors;  // the group's monitors, now on newTarget
  std::int64_t owner = 0;           // the owner of those monitors
  std::int64_t carriedTo = 0;       // the incident written for the group, 0 = none
  // A group moved off a target an earlier split of the same start made (step 37 after 36):
  // the index of that split's row, whose carried incident is this one's to take, and the
  // incident it was carried from, where what this group's monitors told still lies.
  std::optional<std::size_t> via;
  std::int64_t root = 0;
  std::optional<Incident> owed;  // the incident as owed to the history file, when it is
};

bool hasSplits(Store& s) {
  auto n = s.main()
               .db()
               .query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'target_splits'")
               .one<std::int64_t>();
  return n && *n > 0;
}

Result<std::vector<Pending>> pending(Store& s) {
  auto rows =
      s.main()
          .db()
          .query(
              "SELECT ts.id, ts.step, ts.old_target, ts.new_target, ts.grp, c.incident, c.state, "
              "c.state_since, c.last_run, c.failures, c.successes, c.last_status, c.last_error "
              "FROM target_splits ts JOIN checks c ON c.target = ts.old_target "
              "WHERE ts.carried = 0 ORDER BY ts.id")
          .all([](const Row& r) {
            Pending p;
            p.id = r.int64(0);
            p.step = static_cast<int>(r.int64(1));
            p.oldTarget = r.int64(2);
            p.newTarget = r.int64(3);
            p.grp = r.int64(4);
            p.incident = r.int64(5);
            p.state = r.text(6);
            p.stateSince = r.int64(7);
            p.lastRun = r.int64(8);
            p.failures = r.int64(9);
            p.successes = r.int64(10);
            p.lastStatus = r.text(11);
            p.lastError = r.text(12);
            return p;
          });
  if (!rows) return base::fail(rows.error().wrap("store: splits: read"));
  // A target made by a split and split again (by owner, then by site customer) has a new
  // check row with no incident: its groups take the outage of the split that made it.
  std::map<std::int64_t, std::size_t> madeBy;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    Pending& p = (*rows)[i];
    p.root = p.incident;
    if (auto it = madeBy.find(p.oldTarget); it != madeBy.end() && p.incident == 0) {
      const Pending& from = (*rows)[it->second];
      if (from.incident != 0) {
        p.via = it->second;
        p.incident = from.incident;
        p.root = from.root;
        p.state = from.state;
        p.stateSince = from.stateSince;
        p.lastRun = from.lastRun;
        p.failures = from.failures;
        p.successes = from.successes;
        p.lastStatus = from.lastStatus;
        p.lastError = from.lastError;
      }
    }
    madeBy.emplace(p.newTarget, i);
  }
  const bool owes = HistoryOwes(s);
  for (Pending& p : *rows) {
    if (p.incident == 0) continue;
    // What the history file has not taken yet is read as readers read it.
    if (owes) p.owed = reserve::asRead(s, p.incident);
    auto ms = s.main()
                  .db()
                  .query("SELECT id, owner FROM monitors WHERE target = ?", p.newTarget)
                  .all([](const Row& r) { return std::pair(r.int64(0), r.int64(1)); });
    if (!ms) return base::fail(ms.error().wrap("store: splits: monitors"));
    for (const auto& [id, owner] : *ms) {
      p.monitors.insert(id);
      p.owner = owner;
    }
  }
  return rows;
}

// Whether an acknowledgement recorded with `scope` (as AckIncident writes it) was made by
// `owner`: the whole estate's (and an acknowledgement older than the column) is the
// operators'; a customer scope's is its customers'. Narrower scopes stay with the old
// incident, whose owner's monitors they were made through.
bool ackedBy(std::string_view scope, std::int64_t owner) {
  if (owner == 0) return scope.empty() || scope == kScopeGlobal;
  constexpr std::string_view kCustomer = "customer:";
  if (!scope.starts_with(kCustomer)) return false;
  const auto refs = nlohmann::json::parse(scope.substr(kCustomer.size()), nullptr, false);
  if (!refs.is_array()) return false;
  for (const auto& r : refs) {
    if (r.is_number_integer() && r.get<std::int64_t>() == owner) return true;
  }
  return false;
}

std::int64_t secs(base::Time t) { return base::is_zero(t) ? 0 : base::to_unix(t); }

// The history half: the group's own incident, written once.
Result<void> carryIncidents(Store& s, std::vector<Pending>& rows) {
  // Read before the file's write lock, which the reserve's lock goes before.
  const std::int64_t mark = reserve::marks(s).incident;
  return s.history().write([&](Tx& tx) -> Result<void> {
    for (Pending& p : rows) {
      if (p.via) {
        // Carried from the copy the earlier split made, once that one was made.
        const std::int64_t from = rows[*p.via].carriedTo;
        if (from == 0) continue;
        p.incident = from;
      }
      if (p.incident == 0 || p.monitors.empty()) continue;
      auto done = tx.query(
                        "SELECT incident FROM incident_carries "
                        "WHERE old_incident = ? AND new_target = ?",
                        p.incident, p.newTarget)
                      .one<std::int64_t>();
      if (done) {
        p.carriedTo = *done;
        continue;
      }
      if (!done.error().is(base::ErrKind::no_rows)) return base::fail(done.error());
      std::optional<Incident> old = p.via ? std::nullopt : p.owed;
      if (!old) {
        auto read = tx.query("SELECT " + incidentColumnsScoped() + " FROM incidents WHERE id = ?",
                             p.incident)
                        .one(scanIncidentScoped);
        if (!read) {
          if (read.error().is(base::ErrKind::no_rows)) continue;
          return base::fail(read.error());
        }
        old = std::move(*read);
      }
      const Incident& o = *old;
      if (!o.open()) continue;  // over before the split: nothing to carry
      // The operators' own groups (a split by site customer) share the acknowledgements; a
      // split between owners hands each side's to the owner who made it alone.
      const bool sameOwner = p.step != 36;
      const bool theirs = sameOwner || ackedBy(o.AckScope, p.owner);
      const bool owners = sameOwner || ackedBy(o.OwnerAckScope, p.owner);
      // Its id goes above the file's and the reserve's, as every incident's does.
      auto top = tx.query("SELECT COALESCE(MAX(id), 0) FROM incidents").one<std::int64_t>();
      if (!top) return base::fail(top.error());
      const std::int64_t id = std::max(*top, mark) + 1;
      auto ins = tx.exec(
          "INSERT INTO incidents (id, target, opened, confirmed, resolved, severity, cause, "
          "summary, parent, acked_by, acked_at, ack_note, public, public_title, public_note, "
          "nature, ack_scope, owner_acked_by, owner_acked_at, owner_ack_note, owner_ack_scope) "
          "VALUES (?,?,?,?,0,?,?,?,?,?,?,?,0,'','',?,?,?,?,?,?)",
          id, p.newTarget, secs(o.Opened), secs(o.Confirmed), o.Severity, o.Cause, o.Summary,
          o.Parent, theirs ? o.AckedBy : std::string(), theirs ? secs(o.AckedAt) : 0,
          theirs ? o.AckNote : std::string(), o.Nature, theirs ? o.AckScope : std::string(),
          owners ? o.OwnerAckedBy : std::string(), owners ? secs(o.OwnerAckedAt) : 0,
          owners ? o.OwnerAckNote : std::string(), owners ? o.OwnerAckScope : std::string());
      if (!ins) return base::fail(ins.error());
      p.carriedTo = id;
      const std::string opsScope = o.AckScope, ownerScope = o.OwnerAckScope;
      if (theirs && !sameOwner && !opsScope.empty()) {
        auto cleared = tx.exec(
            "UPDATE incidents SET acked_by = '', acked_at = 0, ack_note = '', ack_scope = '' "
            "WHERE id = ?",
            p.incident);
        if (!cleared) return base::fail(cleared.error());
      }
      if (owners && !sameOwner && !ownerScope.empty()) {
        auto cleared = tx.exec(
            "UPDATE incidents SET owner_acked_by = '', owner_acked_at = 0, owner_ack_note = '', "
            "owner_ack_scope = '' WHERE id = ?",
            p.incident);
        if (!cleared) return base::fail(cleared.error());
      }
      // What each party was told of the outage goes with the monitors it was told through,
      // so the recovery reaches exactly those who heard the opening.
      // A group split twice finds what it was told still on the first incident.
      auto moved = tx.exec(
          "UPDATE alerts SET incident = ? WHERE incident IN (?, ?) AND monitor IN "
          "(SELECT value FROM json_each(?))",
          p.carriedTo, p.incident, p.root,
          jsonText(std::vector(p.monitors.begin(), p.monitors.end())));
      if (!moved) return base::fail(moved.error());
      auto noted = tx.exec(
          "INSERT INTO incident_carries (old_incident, new_target, incident) VALUES (?, ?, ?)",
          p.incident, p.newTarget, p.carriedTo);
      if (!noted) return base::fail(noted.error());
    }
    return base::ok();
  });
}

// The main half: the new check takes up its incident where the old one stood.
Result<void> pointChecks(Store& s, const std::vector<Pending>& rows) {
  return s.main().write([&](Tx& tx) -> Result<void> {
    for (const Pending& p : rows) {
      if (p.carriedTo != 0) {
        // A check that ran meanwhile (a carry that failed at an earlier start) keeps its own.
        auto set = tx.exec(
            "UPDATE checks SET state = ?, state_since = ?, last_run = ?, failures = ?, "
            "successes = ?, last_status = ?, last_error = ?, incident = ? "
            "WHERE target = ? AND incident = 0 AND last_run = 0",
            p.state, p.stateSince, p.lastRun, p.failures, p.successes, p.lastStatus, p.lastError,
            p.carriedTo, p.newTarget);
        if (!set) return base::fail(set.error());
      }
      auto marked = tx.exec("UPDATE target_splits SET carried = 1 WHERE id = ?", p.id);
      if (!marked) return base::fail(marked.error());
    }
    return base::ok();
  });
}

}  // namespace

Result<SplitCarry> CarrySplits(Store& s) {
  SplitCarry out;
  if (!hasSplits(s)) return out;
  auto rows = pending(s);
  if (!rows) return base::fail(rows.error());
  if (!rows->empty()) {
    if (auto r = carryIncidents(s, *rows); !r) {
      return base::fail(r.error().wrap("store: splits: carry incidents"));
    }
    if (auto r = pointChecks(s, *rows); !r) {
      return base::fail(r.error().wrap("store: splits: point checks"));
    }
  }
  std::map<int, std::int64_t> carried;
  for (const Pending& p : *rows) {
    if (p.carriedTo != 0) ++carried[p.step];
  }
  auto told = s.main().write([&](Tx& tx) -> Result<void> {
    auto steps = tx.query(
                       "SELECT step, COUNT(DISTINCT old_target), SUM(monitors), COUNT(*) "
                       "FROM target_splits WHERE reported = 0 GROUP BY step ORDER BY step")
                     .all([&](const Row& r) {
                       SplitCarry::Step st{.step = static_cast<int>(r.int64(0)),
                                           .checks = r.int64(1),
                                           .moved = r.int64(2),
                                           .targets = r.int64(3)};
                       st.carried = carried[st.step];
                       return st;
                     });
    if (!steps) return base::fail(steps.error());
    out.steps = std::move(*steps);
    auto marked = tx.exec("UPDATE target_splits SET reported = 1 WHERE reported = 0");
    if (!marked) return base::fail(marked.error());
    return base::ok();
  });
  if (!told) return base::fail(told.error().wrap("store: splits: report"));
  return out;
}

Result<std::vector<SplitMonitor>> UnjudgedSplitMonitors(Store& s) {
  if (!hasSplits(s)) return std::vector<SplitMonitor>{};
  auto rows = s.main()
                  .db()
                  .query(
                      "SELECT m.id, m.name, m.owner, ts.new_target, ts.old_target, c.last_address, "
                      "c.last_v4, c.last_v6 FROM target_splits ts "
                      "JOIN monitors m ON m.target = ts.new_target "
                      "JOIN checks c ON c.target = ts.old_target "
                      "WHERE ts.judged = 0 AND m.owner <> 0 ORDER BY m.id")
                  .all([](const Row& r) {
                    SplitMonitor m{.Monitor = r.int64(0),
                                   .Name = r.text(1),
                                   .Owner = r.int64(2),
                                   .Target = r.int64(3),
                                   .OldTarget = r.int64(4),
                                   .Addresses = {}};
                    for (int i = 5; i < 8; ++i) {
                      std::string a = r.text(i);
                      if (!a.empty() && std::find(m.Addresses.begin(), m.Addresses.end(), a) ==
                                            m.Addresses.end()) {
                        m.Addresses.push_back(std::move(a));
                      }
                    }
                    return m;
                  });
  if (!rows) return base::fail(rows.error().wrap("store: splits: monitors"));
  return rows;
}

Result<void> JudgeSplits(Store& s,
                         const std::vector<std::pair<std::int64_t, std::string>>& refused) {
  if (!hasSplits(s)) return base::ok();
  auto r = s.main().write([&](Tx& tx) -> Result<void> {
    for (const auto& [target, words] : refused) {
      auto set = tx.exec("UPDATE target_splits SET refused = ? WHERE new_target = ? AND judged = 0",
                         words, target);
      if (!set) return base::fail(set.error());
    }
    auto marked = tx.exec("UPDATE target_splits SET judged = 1 WHERE judged = 0");
    if (!marked) return base::fail(marked.error());
    return base::ok();
  });
  if (!r) return base::fail(r.error().wrap("store: splits: judge"));
  return base::ok();
}

Result<std::vector<std::pair<std::int64_t, std::string>>> RefusedSplitTargets(Store& s) {
  if (!hasSplits(s)) return std::vector<std::pair<std::int64_t, std::string>>{};
  auto rows = s.main()
                  .db()
                  .query("SELECT new_target, refused FROM target_splits WHERE refused <> ''")
                  .all([](const Row& r) { return std::pair(r.int64(0), r.text(1)); });
  if (!rows) return base::fail(rows.error().wrap("store: splits: refused"));
  return rows;
}

Result<std::int64_t> CarriedIncident(Store& s, const Scope& actor, std::int64_t id) {
  auto carried = s.history()
                     .db()
                     .query(
                         "SELECT incident FROM incident_carries WHERE old_incident = ? "
                         "ORDER BY incident",
                         id)
                     .all<std::int64_t>();
  if (!carried) return base::fail(carried.error().wrap("store: incident carries"));
  for (std::int64_t c : *carried) {
    if (IncidentByID(s, actor, c)) return c;
  }
  return base::fail(base::Error::NotFound().wrap("incident #" + std::to_string(id)));
}

std::optional<std::int64_t> CarriedInstead(Store& s, const Scope& reader, std::int64_t id,
                                           const base::Result<Incident>& read) {
  if (read || id <= 0) return std::nullopt;
  auto own = CarriedIncident(s, reader, id);
  if (!own) return std::nullopt;
  return *own;
}

}  // namespace kestrane::store
