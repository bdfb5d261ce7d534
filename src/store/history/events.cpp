#include "store/history/events.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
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

// One subject's place in the merge of the subjects' newest events: its events below `below`
// are still unread, unless `done`.
struct Cursor {
  const std::string* kind;
  std::int64_t id;
  std::int64_t below;
  bool done = false;
};

// The ids in a group_concat text ("7,3,12").
void read_ids(std::string_view text, std::vector<std::int64_t>& out) {
  for (const char* p = text.data(); p < text.data() + text.size();) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(p, text.data() + text.size(), v);
    if (ec != std::errc()) return;
    out.push_back(v);
    p = end + 1;
  }
}

// The ids of the page a scope sees: the `limit` highest ids among the events of its subjects
// that pass the filter's clauses (and are no audit), each below `before`.
//
// Each subject's events are read newest first through the (subject_kind, subject_id, id)
// index, for all subjects in one statement per round, instead of gathering every event of
// every subject and sorting them. The first round reads a few of each subject, about twice a
// page in all; the `limit`-th highest id so far is then a floor the page cannot fall below.
// The second reads, of the subjects that may hold more above it, everything above it (at most
// a page each). That is the page: a subject cut short by the limit had a page of its own above
// what it left unread.
Result<std::vector<std::int64_t>> scoped_ids(Store& s, const Subjects& subjects,
                                             const std::string& filter, const Args& filter_args,
                                             std::int64_t before, int limit) {
  std::vector<Cursor> cursors;
  for (const auto& [kind, ids] : subjects) {
    for (std::int64_t id : ids) cursors.push_back(Cursor{&kind, id, before});
  }
  const std::string q =
      "SELECT s.key, (SELECT group_concat(id) FROM (SELECT id FROM events INDEXED BY "
      "events_subject_id WHERE subject_kind = json_extract(s.value, '$[0]') AND subject_id = "
      "json_extract(s.value, '$[1]') AND id < json_extract(s.value, '$[2]') AND id > ? AND "
      "kind <> 'audit'" +
      filter + " ORDER BY id DESC LIMIT ?)) FROM json_each(?) AS s";
  const auto want = static_cast<std::size_t>(limit);
  std::vector<std::int64_t> page, got;
  std::vector<Cursor*> active;
  for (auto& c : cursors) active.push_back(&c);
  const auto n = static_cast<std::int64_t>(active.size());
  std::int64_t per = 2 * ((limit + n - 1) / n);
  std::int64_t floor = std::numeric_limits<std::int64_t>::min();
  while (!active.empty()) {
    std::string batch = "[";
    for (std::size_t i = 0; i < active.size(); ++i) {
      if (i > 0) batch += ',';
      batch += "[" + base::json_string(*active[i]->kind) + "," + std::to_string(active[i]->id) +
               "," + std::to_string(active[i]->below) + "]";
    }
    batch += "]";
    auto rows = s.history().db().query(q, floor, filter_args, per, batch).each([&](const Row& r) {
      const auto at = static_cast<std::size_t>(r.int64(0));
      if (at >= active.size()) return;
      Cursor& c = *active[at];
      got.clear();
      read_ids(r.text_view(1), got);
      if (std::ssize(got) < per) c.done = true;
      for (std::int64_t id : got) c.below = std::min(c.below, id);
      page.insert(page.end(), got.begin(), got.end());
    });
    if (!rows) return failAs("events", rows);
    if (page.size() >= want) {
      // Only the `limit` highest ids gathered so far can still be on the page.
      std::nth_element(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(want - 1),
                       page.end(), std::greater<>());
      page.resize(want);
      floor = page.back();
    }
    std::erase_if(active, [&](const Cursor* c) { return c->done || c->below <= floor; });
    per = limit;
  }
  std::sort(page.begin(), page.end(), std::greater<>());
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
    q += " AND summary LIKE ? ESCAPE '\\'";
    args.emplace_back("%" + likeEscape(match) + "%");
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
