#include "store/history/events.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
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

// The ids of each subject kind a scope sees, in a fixed order of kinds, each id once; kinds
// with no ids are left out.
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
    // A host carries many sites, so the host set names it once per site.
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    if (!ids->empty()) out.emplace_back(kind, std::move(*ids));
  }
  return out;
}

// The ids of the page a scope sees: the `limit` highest ids below `before` among the events of
// its subjects that pass the filter's clauses (and are no audit).
//
// Rather than gather every event of every subject and sort them, it reads windows of ids
// from the newest down, each window for all subjects at once through the (subject_kind,
// subject_id, id) index: one seek per subject and only the events inside the window. Once the
// windows read hold a page, the page is the highest of them. The first window is a few pages
// wide; each next one is sized from the share of ids the scope's subjects held so far.
Result<std::vector<std::int64_t>> scoped_ids(Store& s, const Subjects& subjects,
                                             const std::string& filter, const Args& filter_args,
                                             std::int64_t before, int limit) {
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  auto newest =
      s.history().db().query("SELECT max(id) FROM events").one<std::optional<std::int64_t>>();
  if (!newest) return failAs("events", newest);
  if (!*newest) return std::vector<std::int64_t>{};
  const std::string q =
      "SELECT e.id FROM json_each(?) AS s CROSS JOIN events AS e INDEXED BY events_subject_id "
      "WHERE e.subject_kind = ? AND e.subject_id = s.value AND e.id >= ? AND e.id < ? AND "
      "e.kind <> 'audit'" +
      filter;
  std::vector<std::pair<std::string_view, std::string>> sets;
  for (const auto& [kind, ids] : subjects) {
    sets.emplace_back(kind, jsonText(std::span<const std::int64_t>(ids)));
  }
  const auto want = static_cast<std::size_t>(limit);
  std::vector<std::int64_t> page;
  std::int64_t hi = std::min(before, **newest + 1);
  double width = 8.0 * limit;
  while (page.size() < want) {
    // The last window reaches down to the lowest id there can be.
    std::int64_t lo = kLowest;
    if (hi > 0 && width < static_cast<double>(hi)) lo = hi - static_cast<std::int64_t>(width);
    const std::size_t had = page.size();
    for (const auto& [kind, ids] : sets) {
      auto read = s.history().db().query(q, ids, kind, lo, hi, filter_args).each([&](const Row& r) {
        page.push_back(r.int64(0));
      });
      if (!read) return failAs("events", read);
    }
    if (lo == kLowest) break;
    // Size the next window for the rest of the page at the share seen so far, twice over;
    // a window that held nothing gives way to one sixteen times as wide.
    const auto found = static_cast<double>(page.size() - had);
    const double rest = static_cast<double>(want - std::min(want, page.size()));
    width = found > 0 ? std::max(width, 2.0 * rest * width / found) : 16.0 * width;
    hi = lo;
  }
  std::sort(page.begin(), page.end(), std::greater<>());
  if (page.size() > want) page.resize(want);
  return page;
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

  const std::string select = "SELECT " + kEventKit.list() + " FROM events ";
  if (actor.IsGlobal()) {
    if (f.BeforeID != 0) add("id < ?", f.BeforeID);
    std::string q = select;
    if (!conds.empty()) q += "WHERE " + base::join(conds, " AND ");
    q += " ORDER BY id DESC LIMIT ?";
    args.emplace_back(std::int64_t{limit});
    return mapErr("events", s.history().db().query(q, args).all(scan_event));
  }

  auto subjects = subjects_in(s, actor);
  if (!subjects) return base::fail(subjects.error());
  if (subjects->empty()) return std::vector<Event>{};
  std::string filter;
  for (const auto& c : conds) filter += " AND " + c;
  const std::int64_t before =
      f.BeforeID != 0 ? f.BeforeID : std::numeric_limits<std::int64_t>::max();
  // The page's ids and its rows are two reads: an event pruned in between would leave a
  // short page that looks like the last one, so the page is then read again.
  for (int attempt = 0;; ++attempt) {
    auto ids = scoped_ids(s, *subjects, filter, args, before, limit);
    if (!ids) return base::fail(ids.error());
    if (ids->empty()) return std::vector<Event>{};
    auto rows = mapErr("events", s.history()
                                     .db()
                                     .query(select + "WHERE id IN (SELECT value FROM json_each(?)) "
                                                     "ORDER BY id DESC",
                                            jsonText(std::span<const std::int64_t>(*ids)))
                                     .all(scan_event));
    if (!rows || rows->size() == ids->size() || attempt == 2) return rows;
  }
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
