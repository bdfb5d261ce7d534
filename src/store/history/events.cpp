#include "store/history/events.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Error;
using base::Result;
using platform::sqlite::Args;

constexpr int kDefaultLimit = 200;

// The ids of each subject kind a scope sees, in a fixed order of kinds; kinds with no ids are
// left out.
using Subjects = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

Result<Subjects> subjects_in(Store& s, const Scope& actor) {
  const std::pair<std::string, clause> sets[] = {
      {"site", actor.sitesSQL()},
      {"host", actor.hostsSQL()},
      {"monitor", actor.monitorsSQL()},
      {"target", actor.targetsSQL()},
  };
  Subjects out;
  for (const auto& [kind, c] : sets) {
    if (c.empty()) continue;
    auto ids = s.main().db().query(c.text, c.args).all<std::int64_t>();
    if (!ids) return failAs("scope " + kind, ids);
    if (!ids->empty()) out.emplace_back(kind, std::move(*ids));
  }
  return out;
}

// An event's data; the empty object reads as none.
std::string data_of(std::string_view data) {
  if (data == "{}") return {};
  return std::string(data);
}

constexpr auto kEventKit = kit::table(
    kit::col<&Event::ID>("id"), kit::col<&Event::TS>("ts", kit::unix_seconds{}),
    kit::col<&Event::Kind>("kind"), kit::col<&Event::SubjectKind>("subject_kind"),
    kit::col<&Event::SubjectID>("subject_id"), kit::col<&Event::Severity>("severity"),
    kit::col<&Event::Summary>("summary"), kit::col<&Event::Data>("data", kit::text_as<data_of>{}),
    kit::col<&Event::Actor>("actor"), kit::col<&Event::Notified>("notified", kit::exactly_one{}));

Event scan_event(const Row& r) { return kEventKit.read(r); }

}  // namespace

std::string likeEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Result<std::int64_t> AddEvent(Store& s, Event e) {
  if (base::is_zero(e.TS)) return base::fail(base::ErrKind::invalid, "event: a time is required");
  if (e.Severity.empty()) e.Severity = "info";
  const std::string data = jsonText(RawJSON{e.Data});
  return s.history().write([&](Tx& tx) -> Result<std::int64_t> {
    auto ins = tx.exec(
        "INSERT INTO events (ts, kind, subject_kind, subject_id, severity, summary, data, actor, "
        "notified) VALUES (?,?,?,?,?,?,?,?,?)",
        base::to_unix(e.TS), e.Kind, e.SubjectKind, e.SubjectID, e.Severity, e.Summary, data,
        e.Actor, e.Notified ? 1 : 0);
    if (!ins) return failAs("event", ins);
    return ins->last_id;
  });
}

Result<std::vector<Event>> Events(Store& s, const Scope& actor, const EventFilter& f) {
  const int limit = f.Limit < 1 ? kDefaultLimit : f.Limit;
  std::vector<std::string> conds;
  Args args;
  auto add = [&](std::string cond, auto value) {
    conds.push_back(std::move(cond));
    args.emplace_back(value);
  };
  if (!f.Kind.empty()) add("kind = ?", f.Kind);
  if (f.AuditOnly) conds.emplace_back("kind IN ('audit', 'user.login')");
  if (f.NoAudit) conds.emplace_back("kind NOT IN ('audit', 'user.login')");
  if (!f.SubjectKind.empty()) add("subject_kind = ?", f.SubjectKind);
  if (f.SubjectID != 0) add("subject_id = ?", f.SubjectID);
  if (!base::is_zero(f.Since)) add("ts >= ?", base::to_unix(f.Since));
  if (!base::is_zero(f.Until)) add("ts < ?", base::to_unix(f.Until));
  if (f.BeforeID != 0) add("id < ?", f.BeforeID);

  if (!actor.IsGlobal()) {
    auto subjects = subjects_in(s, actor);
    if (!subjects) return base::fail(subjects.error());
    if (subjects->empty()) return std::vector<Event>{};
    std::vector<std::string> terms;
    for (const auto& [kind, ids] : *subjects) {
      terms.emplace_back("(subject_kind = ? AND subject_id IN (SELECT value FROM json_each(?)))");
      args.emplace_back(kind);
      args.emplace_back(jsonText(std::span<const std::int64_t>(ids)));
    }
    conds.push_back("(" + base::join(terms, " OR ") + ") AND kind <> 'audit'");
  }

  std::string q = "SELECT " + kEventKit.list() + " FROM events ";
  if (!conds.empty()) q += "WHERE " + base::join(conds, " AND ");
  q += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(std::int64_t{limit});
  return mapErr("events", s.history().db().query(q, args).all(scan_event));
}

Result<std::vector<EventKind>> EventKinds(Store& s, const Scope& actor) {
  if (auto g = needGlobal(actor); !g) return base::fail(g.error());
  return s.history()
      .db()
      .query(
          "SELECT kind, count(*), min(ts), max(ts) FROM events GROUP BY kind ORDER BY count(*) "
          "DESC")
      .all([](const Row& r) {
        return EventKind{r.text(0), r.int64(1), base::from_unix(r.int64(2)),
                         base::from_unix(r.int64(3))};
      });
}

Result<std::int64_t> DropEventsOfKind(Store& s, const Scope& actor, std::string_view kind,
                                      std::string_view match, base::Time older_than) {
  // Clearing deletes history, so a read-only token may not, even a global one.
  if (auto g = needGlobalWrite(actor); !g) return base::fail(g.error());
  if (kind.empty()) {
    return base::fail(base::ErrKind::invalid, "invalid: name the kind to clear");
  }
  if (kind == "audit") {
    return base::fail(base::ErrKind::invalid,
                      "invalid: the audit trail is not clearable from here");
  }
  std::string q = "DELETE FROM events WHERE kind = ?";
  Args args{std::string(kind)};
  if (!match.empty()) {
    // Contains the text exactly: instr compares bytes, so letter case counts and no
    // character of the text is a pattern.
    q += " AND instr(summary, ?) > 0";
    args.emplace_back(std::string(match));
  }
  if (!base::is_zero(older_than)) {
    q += " AND ts < ?";
    args.emplace_back(base::to_unix(older_than));
  }
  return s.history().write([&](Tx& tx) -> Result<std::int64_t> {
    auto del = tx.exec(q, args);
    if (!del) return base::fail(del.error());
    return del->changes;
  });
}

}  // namespace kestrane::store
