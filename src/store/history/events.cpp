#include "store/history/events.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "store/frame/batches.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/history/event_heads.hpp"
#include "store/history/reserve.hpp"
#include "store/history/scope_subjects.hpp"

namespace kestrane::store {

namespace {

using base::Error;
using base::Result;
using platform::sqlite::Args;

constexpr int kDefaultLimit = 200;

// Where the targets are among the subject kinds.
constexpr std::size_t kSites = 0;
constexpr std::size_t kTargets = 3;
static_assert(heads::kKinds[kSites] == "site");
static_assert(heads::kKinds[kTargets] == "target");

// The ids of the page a scope sees: the `limit` highest ids below `before` among the events of
// its subjects that pass the filter's clauses (and are no audit).
//
// Rather than gather every event of every subject and sort them, it reads windows of ids
// from the newest down, each window for all subjects at once through the (subject_kind,
// subject_id, id) index: one seek per subject and only the events inside the window. Once the
// windows read hold a page, the page is the highest of them. The first window is a few pages
// wide; each next one is sized from the share of ids the scope's subjects held so far.
Result<std::vector<std::int64_t>> scoped_ids(Store& s, const heads::Subjects& subjects,
                                             const std::vector<heads::SiteSince>& since,
                                             const std::vector<std::int64_t>& seen_checks,
                                             const std::string& filter, const Args& filter_args,
                                             std::int64_t before, int limit) {
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  auto newest =
      s.history().db().query("SELECT max(id) FROM events").one<std::optional<std::int64_t>>();
  if (!newest) return failAs("events", newest);
  if (!*newest) return std::vector<std::int64_t>{};
  // One statement per window for all subject kinds, each kind's ids its own join.
  std::string q;
  std::vector<std::pair<std::string_view, std::string>> sets;
  const std::string checks = jsonText(std::span<const std::int64_t>(seen_checks));
  for (std::size_t k = 0; k < heads::kKinds.size(); ++k) {
    if (subjects[k].empty()) continue;
    if (!q.empty()) q += " UNION ALL ";
    if (k == kSites && !since.empty()) {
      // Each site with the time it came to the scope's customer: the site's own events from
      // before are not read.
      nlohmann::json pairs = nlohmann::json::array();
      auto at = since.begin();
      for (std::int64_t site : subjects[k]) {
        while (at != since.end() && at->site < site) ++at;
        const bool sealed = at != since.end() && at->site == site;
        pairs.push_back({site, sealed ? at->since : std::numeric_limits<std::int64_t>::min()});
      }
      sets.emplace_back(heads::kKinds[k],
                        pairs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      q += "SELECT e.id FROM json_each(?) AS s CROSS JOIN events AS e INDEXED BY "
           "events_subject_id WHERE e.subject_kind = ? AND e.subject_id = "
           "json_extract(s.value, '$[0]') AND e.id >= ? AND e.id < ? AND e.kind <> 'audit' AND "
           "(e.target = 0 AND e.ts > json_extract(s.value, '$[1]') OR e.target IN (SELECT "
           "value FROM json_each(?)))" +
           filter;
      continue;
    }
    sets.emplace_back(heads::kKinds[k], jsonText(std::span<const std::int64_t>(subjects[k])));
    q += "SELECT e.id FROM json_each(?) AS s CROSS JOIN events AS e INDEXED BY events_subject_id "
         "WHERE e.subject_kind = ? AND e.subject_id = s.value AND e.id >= ? AND e.id < ? AND "
         "e.kind <> 'audit' AND (e.target = 0 OR e.target IN (SELECT value FROM json_each(?)))" +
         filter;
  }
  if (sets.empty()) return std::vector<std::int64_t>{};
  const auto want = static_cast<std::size_t>(limit);
  std::vector<std::int64_t> page;
  std::int64_t hi = std::min(before, **newest + 1);
  double width = 8.0 * limit;
  Args args;
  while (page.size() < want) {
    // The last window reaches down to the lowest id there can be.
    std::int64_t lo = kLowest;
    if (hi > 0 && width < static_cast<double>(hi)) lo = hi - static_cast<std::int64_t>(width);
    const std::size_t had = page.size();
    args.clear();
    for (const auto& [kind, ids] : sets) {
      args.insert(args.end(), {ids, std::string(kind), lo, hi, checks});
      args.insert(args.end(), filter_args.begin(), filter_args.end());
    }
    auto read =
        s.history().db().query(q, args).each([&](const Row& r) { page.push_back(r.int64(0)); });
    if (!read) return failAs("events", read);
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

// Whether a scope that sees these checks (sorted) sees the check that wrote an event: an event
// a check wrote about its site or host is its owner's, not everyone's who sees the site.
bool sees_producer(const std::vector<std::int64_t>& checks, const Event& e) {
  if (e.Target == 0) return true;
  return e.Target > 0 && std::binary_search(checks.begin(), checks.end(), e.Target);
}

std::int64_t page_event_id(std::int64_t id) { return id; }
std::int64_t page_event_id(const Event& e) { return e.ID; }

// Whether an event is one a scope with these subjects sees.
bool scope_sees(const heads::Subjects& subjects, const Event& e) {
  if (e.Kind == "audit") return false;
  for (std::size_t k = 0; k < heads::kKinds.size(); ++k) {
    if (heads::kKinds[k] == e.SubjectKind) {
      return std::binary_search(subjects[k].begin(), subjects[k].end(), e.SubjectID);
    }
  }
  return false;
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
    kit::col<&Event::Actor>("actor"), kit::col<&Event::Notified>("notified", kit::exactly_one{}),
    kit::col<&Event::Target>("target"));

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

Result<std::int64_t> insertEvent(Tx& tx, Event e) { return insertEvent(tx, std::move(e), 0); }

Result<std::int64_t> insertEvent(Tx& tx, Event e, std::int64_t id) {
  if (base::is_zero(e.TS)) return base::fail(base::ErrKind::invalid, "event: a time is required");
  if (e.Severity.empty()) e.Severity = "info";
  const std::string data = jsonText(RawJSON{e.Data});
  // id NULL: the next free one.
  auto ins = tx.exec(
      "INSERT INTO events (id, ts, kind, subject_kind, subject_id, severity, summary, data, "
      "actor, notified, target) VALUES (NULLIF(?, 0),?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO "
      "NOTHING",
      id, base::to_unix(e.TS), e.Kind, e.SubjectKind, e.SubjectID, e.Severity, e.Summary, data,
      e.Actor, e.Notified ? 1 : 0, e.Target);
  if (!ins) return failAs("event", ins);
  return id != 0 ? id : ins->last_id;
}

Result<std::int64_t> AddEvent(Store& s, Event e) {
  if (base::is_zero(e.TS)) return base::fail(base::ErrKind::invalid, "event: a time is required");
  return throughReserve<std::int64_t>(
      s,
      [&] {
        // Above every id the file holds and every id the reserve handed out.
        const std::int64_t mark = reserve::queue::eventMark(s);
        return s.history().write([&](Tx& tx) -> Result<std::int64_t> {
          auto top = tx.query("SELECT COALESCE(MAX(id), 0) FROM events").one<std::int64_t>();
          if (!top) return base::fail(top.error());
          return insertEvent(tx, e, std::max(*top, mark) + 1);
        });
      },
      [&] { return reserve::queue::addEvent(s, e); });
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

  auto seen = heads::scopeSubjects(s, actor);
  if (!seen) return base::fail(seen.error());
  heads::Subjects& subjects = seen->subjects;
  // Every check the scope sees, whatever subject the filter names.
  const std::vector<std::int64_t> checks = subjects[kTargets];
  // A filter on the subject narrows the subjects to read (its clauses stay in the filter).
  bool none = true;
  for (std::size_t k = 0; k < heads::kKinds.size(); ++k) {
    auto& ids = subjects[k];
    if (!f.SubjectKind.empty() && f.SubjectKind != heads::kKinds[k]) ids.clear();
    if (f.SubjectID != 0) std::erase_if(ids, [&](std::int64_t id) { return id != f.SubjectID; });
    none = none && ids.empty();
  }
  if (none) return std::vector<Event>{};
  std::string filter;
  for (const auto& c : conds) filter += " AND " + c;
  // The rows of the ids, newest first. Bound one by one, a few hundred at a time: the ids are
  // in descending order, so the pieces' rows follow each other in the same order.
  auto rows_of = [&](const std::vector<std::int64_t>& ids) -> Result<std::vector<Event>> {
    constexpr std::size_t kPiece = 256;
    std::vector<Event> out;
    for (std::size_t at = 0; at < ids.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, ids.size() - at);
      const Args a(ids.begin() + static_cast<std::ptrdiff_t>(at),
                   ids.begin() + static_cast<std::ptrdiff_t>(at + n));
      auto read = s.history()
                      .db()
                      .query(select + "WHERE id IN (" + placeholders(n) + ") ORDER BY id DESC", a)
                      .each([&](const Row& r) { out.push_back(scan_event(r)); });
      if (!read) return failAs("events", read);
    }
    return out;
  };
  const auto want = static_cast<std::size_t>(limit);
  std::vector<Event> page;
  std::int64_t cursor = f.BeforeID != 0 ? f.BeforeID : std::numeric_limits<std::int64_t>::max();

  // The newest ids come from the lists kept in memory, and only the rows of the page are read.
  // A kind or a time filter may pass few of each subject's newest events, so such pages go
  // to the index from the start.
  if (f.Kind.empty() && !f.AuditOnly && base::is_zero(f.Since) && base::is_zero(f.Until)) {
    std::size_t ask = want;
    while (page.size() < want) {
      auto taken = heads::newest(s, subjects, cursor, ask);
      if (!taken) return base::fail(taken.error());
      if (!taken->ids.empty()) {
        // The rows are read without the filter, so an id without a row is a removed event's;
        // of the filter's clauses only NoAudit can leave out an event of these subjects.
        auto rows = rows_of(taken->ids);
        if (!rows) return rows;
        if (rows->size() < taken->ids.size()) {
          std::vector<std::int64_t> removed;
          std::set_difference(taken->ids.begin(), taken->ids.end(), rows->begin(), rows->end(),
                              std::back_inserter(removed), [](const auto& a, const auto& b) {
                                return page_event_id(a) > page_event_id(b);
                              });
          heads::gone(s, subjects, std::move(removed));
        }
        for (Event& e : *rows) {
          // An id that names another subject's event was given again after a removal the
          // lists have not caught up with: it is no event of this scope.
          if (!scope_sees(subjects, e)) {
            heads::forget(s);
            continue;
          }
          if (f.NoAudit && e.Kind == "user.login") continue;
          if (!sees_producer(checks, e)) continue;
          if (!heads::afterHandOver(seen->since, e.SubjectKind, e.SubjectID, e.Target,
                                    base::to_unix(e.TS))) {
            continue;
          }
          if (page.size() < want) page.push_back(std::move(e));
        }
        cursor = taken->ids.back();
      }
      if (taken->ids.size() < ask) {
        // The lists are read down to their floor; below it the index has the rest.
        if (taken->floor == heads::kLowest) return page;
        cursor = std::min(cursor, taken->floor);
        break;
      }
      // Removed events or, under NoAudit, logins left the page short: read further down.
      ask *= 2;
    }
    if (page.size() >= want) return page;
  }

  // The page's ids and its rows are two reads: an event pruned in between would leave a
  // short page that looks like the last one, so the page is then read again.
  const int rest = static_cast<int>(want - page.size());
  for (int attempt = 0;; ++attempt) {
    auto ids = scoped_ids(s, subjects, seen->since, checks, filter, args, cursor, rest);
    if (!ids) return base::fail(ids.error());
    if (ids->empty()) return page;
    auto rows = rows_of(*ids);
    if (!rows) return rows;
    if (rows->size() == ids->size() || attempt == 2) {
      std::move(rows->begin(), rows->end(), std::back_inserter(page));
      return page;
    }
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

Result<void> eventsClearable(const Scope& actor, std::string_view kind) {
  // Clearing deletes history, so a read-only token may not, even a global one.
  if (auto g = needGlobalWrite(actor); !g) return base::fail(g.error());
  if (kind.empty()) {
    return base::fail(base::ErrKind::invalid, "invalid: name the kind to clear");
  }
  if (kind == "audit") {
    return base::fail(base::ErrKind::invalid,
                      "invalid: the audit trail is not clearable from here");
  }
  return base::ok();
}

Result<std::int64_t> DropEventsOfKind(Store& s, const Scope& actor, std::string_view kind,
                                      std::string_view match, base::Time older_than,
                                      std::function<Result<void>(Tx&, std::int64_t)> counted) {
  if (auto ok = eventsClearable(actor, kind); !ok) return base::fail(ok.error());
  BatchDelete d{"events", "kind = ?", {std::string(kind)}};
  d.counted = std::move(counted);
  if (!base::is_zero(older_than)) {
    d.where += " AND ts < ?";
    d.args.emplace_back(base::to_unix(older_than));
  }
  if (!match.empty()) {
    // Contains the text exactly: instr compares bytes, so letter case counts and no
    // character of the text is a pattern.
    d.where += " AND instr(summary, ?) > 0";
    d.args.emplace_back(std::string(match));
    // The kind's index does not know the summaries: the events it gives would be read again
    // by every batch when few of them match, so the batches walk the table instead.
    d.indexed = false;
  }
  // A kind may hold millions of events; the event writers of the running service must not
  // wait for all of them to go.
  return deleteInBatches(s.history(), base::Context::background(), d);
}

}  // namespace kestrane::store
