#include "store/history/deletions.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "store/access/audit.hpp"
#include "store/frame/store.hpp"
#include "store/history/events.hpp"
#include "store/history/reserve.hpp"
#include "store/results/flush.hpp"

namespace kestrane::store {

namespace {

using base::Result;
using nlohmann::json;

// What a journal row's plan names, and the key its outcome goes under.
constexpr std::string_view kFlush = "flush";
constexpr std::string_view kMonths = "months";
constexpr std::string_view kEvents = "events";

std::string_view countKey(std::string_view op) {
  if (op == kFlush) return "rows";
  if (op == kMonths) return "files";
  return "events";
}

// One row of the journal.
struct Journal {
  std::int64_t ID = 0;
  std::int64_t Started = 0;  // unix ms
  DeletionRequest Req;
  json Plan;
  std::int64_t Done = 0;
};

// The meta key under which a flush's files note the rows it deleted. The start time keeps a
// note that outlived its row (a stop between the record and the notes' removal) from being
// read for a later row given the same id.
std::string flushMark(const Journal& j) {
  return "flushed:" + std::to_string(j.ID) + ":" + std::to_string(j.Started);
}

json flushPlanJSON(const FlushPlan& p) {
  return json{{"op", kFlush},
              {"kind", p.Kind},
              {"hosts", p.Hosts},
              {"from", base::to_millis(p.From)},
              {"to", base::to_millis(p.To)}};
}

FlushPlan flushPlanOf(const json& j) {
  FlushPlan p;
  p.Kind = j.value("kind", "");
  p.Hosts = j.value("hosts", std::vector<std::int64_t>{});
  p.From = base::from_millis(j.value("from", std::int64_t{0}));
  p.To = base::from_millis(j.value("to", std::int64_t{0}));
  return p;
}

json monthsPlanJSON(std::string_view kind, const std::vector<MonthFile>& files) {
  json list = json::array();
  for (const MonthFile& f : files) {
    list.push_back({{"host", f.Host}, {"month", f.Month}, {"inode", f.Inode}, {"born", f.Born}});
  }
  return json{{"op", kMonths}, {"kind", kind}, {"files", std::move(list)}};
}

std::vector<MonthFile> monthFilesOf(const json& j) {
  std::vector<MonthFile> out;
  const auto files = j.find("files");
  if (files == j.end() || !files->is_array()) return out;
  for (const json& f : *files) {
    if (!f.is_object()) continue;
    MonthFile m;
    m.Host = f.value("host", std::int64_t{0});
    m.Month = f.value("month", "");
    m.Inode = f.value("inode", std::uint64_t{0});
    m.Born = f.value("born", std::int64_t{0});
    out.push_back(std::move(m));
  }
  return out;
}

std::string jsonText(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes the journal row of a deletion about to begin.
Result<Journal> journal(Store& s, const DeletionRequest& req, json plan) {
  Journal j;
  j.Req = req;
  // The record is dated when the deletion was asked for; an event needs a time.
  if (base::is_zero(j.Req.At)) j.Req.At = s.now();
  j.Started = base::to_millis(j.Req.At);
  j.Plan = std::move(plan);
  auto id = s.history().writeOne(
      "INSERT INTO deletions (started, actor, action, subject_kind, subject_id, data, plan) "
      "VALUES (?,?,?,?,?,?,?)",
      j.Started, req.Actor, req.Action, req.SubjectKind, req.SubjectID, jsonText(req.Data),
      jsonText(j.Plan));
  if (!id) return base::fail(id.error().wrap("deletion journal"));
  j.ID = id->last_id;
  return j;
}

// Writes the deletion's audit event with the outcome and removes its journal row, as one
// transaction: the trail holds the event exactly when the journal no longer holds the row.
Result<void> record(Store& s, const Journal& j, const json& data) {
  // The event's id goes above the reserve's mark, as every event's does: an event owed to
  // the file keeps the id it was given. Read before the file's write lock, which the
  // reserve's lock goes before.
  const std::int64_t mark = reserve::marks(s).event;
  return s.history().write([&](Tx& tx) -> Result<void> {
    auto top = tx.query("SELECT COALESCE(MAX(id), 0) FROM events").one<std::int64_t>();
    if (!top) return base::fail(top.error());
    auto ev = insertEvent(tx,
                          AuditEvent(j.Req.Actor, j.Req.Action, j.Req.SubjectKind, j.Req.SubjectID,
                                     data, base::from_millis(j.Started)),
                          std::max(*top, mark) + 1);
    if (!ev) return base::fail(ev.error());
    auto del = tx.exec("DELETE FROM deletions WHERE id = ?", j.ID);
    if (!del) return base::fail(del.error());
    return base::ok();
  });
}

json outcome(const Journal& j, std::int64_t n) {
  json data = j.Req.Data.is_object() ? j.Req.Data : json::object();
  data[std::string(countKey(j.Plan.value("op", "")))] = n;
  return data;
}

// The work between the journal row and the record. `work` deletes and keeps `counted` at
// what it has deleted so far, also when it fails.
using Work = std::function<Result<std::int64_t>(const Journal&, std::int64_t* counted)>;

Result<std::int64_t> recorded(Store& s, const DeletionRequest& req, json plan, const Work& work) {
  auto j = journal(s, req, std::move(plan));
  if (!j) return base::fail(j.error());
  s.deletionStep("journaled");
  std::int64_t counted = 0;
  auto n = work(*j, &counted);
  if (n) s.deletionStep("deleted");
  json data = outcome(*j, n ? *n : counted);
  if (!n) data["error"] = n.error().message();
  if (auto r = record(s, *j, data); !r) {
    // The deletion stands; its journal row does too, and the next start records it.
    logDropped(s, "deletion record " + req.Action, r.error());
    return n;
  }
  if (j->Plan.value("op", "") == kFlush) ForgetFlushMark(s, flushPlanOf(j->Plan), flushMark(*j));
  return n;
}

// What a stopped deletion deleted, read from what it left.
Result<std::int64_t> deletedBy(Store& s, const Journal& j) {
  const std::string op = j.Plan.value("op", "");
  if (op == kFlush) return FlushedUnder(s, flushPlanOf(j.Plan), flushMark(j));
  if (op == kMonths) {
    return MonthFilesGone(s, j.Plan.value("kind", ""), monthFilesOf(j.Plan));
  }
  if (op == kEvents) return j.Done;
  return base::fail(base::Error::msg("deletion " + std::to_string(j.ID) + ": no plan of kind " +
                                     base::quote(op)));
}

}  // namespace

Result<std::int64_t> RecordedFlush(Store& s, const Scope& actor, const DeletionRequest& req,
                                   std::string_view kind, std::int64_t host, base::Time from,
                                   base::Time to) {
  auto plan = PlanFlush(s, actor, kind, host, from, to);
  if (!plan) return base::fail(plan.error());
  return recorded(s, req, flushPlanJSON(*plan), [&](const Journal& j, std::int64_t* counted) {
    return RunFlush(s, *plan, flushMark(j), counted);
  });
}

Result<std::int64_t> RecordedDropMonth(Store& s, const Scope& actor, const DeletionRequest& req,
                                       std::string_view kind, std::int64_t host,
                                       std::string_view month) {
  auto files = PlanMonthDrop(s, actor, kind, host, month);
  if (!files) return base::fail(files.error());
  return recorded(s, req, monthsPlanJSON(kind, *files), [&](const Journal&, std::int64_t* counted) {
    return RemoveMonthFiles(s, kind, *files, counted);
  });
}

Result<std::int64_t> RecordedDropOlder(Store& s, const Scope& actor, const DeletionRequest& req,
                                       std::string_view kind, std::int64_t host,
                                       base::Time before) {
  auto files = PlanOlderDrop(s, actor, kind, host, before);
  if (!files) return base::fail(files.error());
  return recorded(s, req, monthsPlanJSON(kind, *files), [&](const Journal&, std::int64_t* counted) {
    return RemoveMonthFiles(s, kind, *files, counted);
  });
}

Result<std::int64_t> RecordedDropEvents(Store& s, const Scope& actor, const DeletionRequest& req,
                                        std::string_view kind, std::string_view match,
                                        base::Time older_than) {
  if (auto ok = eventsClearable(actor, kind); !ok) return base::fail(ok.error());
  json plan{{"op", kEvents}, {"kind", kind}};
  return recorded(s, req, std::move(plan), [&](const Journal& j, std::int64_t* counted) {
    // Each batch counts its events in the journal row within its own transaction, so the row
    // says what went whenever the work stops.
    auto n = DropEventsOfKind(
        s, actor, kind, match, older_than, [&](Tx& tx, std::int64_t gone) -> Result<void> {
          auto up = tx.exec("UPDATE deletions SET done = done + ? WHERE id = ?", gone, j.ID);
          if (!up) return base::fail(up.error());
          return base::ok();
        });
    if (!n) {
      auto done = s.history()
                      .db()
                      .query("SELECT done FROM deletions WHERE id = ?", j.ID)
                      .one<std::int64_t>();
      if (done) *counted = *done;
    }
    return n;
  });
}

Result<std::int64_t> SettleDeletions(Store& s) {
  auto rows =
      s.history()
          .db()
          .query(
              "SELECT id, started, actor, action, subject_kind, subject_id, data, plan, done "
              "FROM deletions ORDER BY id")
          .all([](const Row& r) {
            Journal j;
            j.ID = r.int64(0);
            j.Started = r.int64(1);
            j.Req.Actor = r.text(2);
            j.Req.Action = r.text(3);
            j.Req.SubjectKind = r.text(4);
            j.Req.SubjectID = r.int64(5);
            j.Req.Data = json::parse(r.text(6), nullptr, false);
            j.Plan = json::parse(r.text(7), nullptr, false);
            if (!j.Plan.is_object()) j.Plan = json::object();
            j.Done = r.int64(8);
            return j;
          });
  if (!rows) return base::fail(rows.error().wrap("deletion journal"));
  std::int64_t settled = 0;
  for (const Journal& j : *rows) {
    const std::string what = "deletion " + std::to_string(j.ID) + " " + j.Req.Action;
    try {
      auto n = deletedBy(s, j);
      if (!n) {
        logDropped(s, what, n.error());
        continue;
      }
      json data = outcome(j, *n);
      data["interrupted"] = true;
      if (auto r = record(s, j, data); !r) {
        logDropped(s, what, r.error());
        continue;
      }
      if (j.Plan.value("op", "") == kFlush) {
        ForgetFlushMark(s, flushPlanOf(j.Plan), flushMark(j));
      }
      ++settled;
    } catch (const json::exception& e) {
      // A plan this code did not write (edited by hand): left for a person to see.
      logDropped(s, what, base::Error::msg(std::string("plan: ") + e.what()));
    }
  }
  return settled;
}

}  // namespace kestrane::store
