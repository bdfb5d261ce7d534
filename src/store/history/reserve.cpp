#include "store/history/reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "store/frame/errors.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

using base::Result;
using json = nlohmann::json;

// How much the reserve keeps in memory at most; beyond, a row is dropped, counted and logged.
constexpr std::size_t kRsvMaxIncidents = 5000;
constexpr std::size_t kRsvMaxAlerts = 20000;
constexpr std::size_t kRsvMaxEvents = 20000;
// The reserve file: two halves written in turn, each a header and one JSON document. The
// space is taken at the start, so that writing it needs no new space on a full disk.
constexpr std::size_t kRsvHalf = 1 << 20;
constexpr char kRsvMagic[8] = {'K', 'R', 'S', 'V', '0', '0', '0', '1'};
constexpr std::size_t kRsvHeader = 8 + 8 + 8 + 8;  // magic, sequence, length, rsvChecksum

std::uint64_t rsvChecksum(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Seconds, as the history file keeps them.
base::Time rsvSecond(base::Time t) { return base::from_unix(base::to_unix(t)); }

struct rsvIncident {
  Incident row;         // as readers are to see it
  bool insert = false;  // the row is not in the file at all
  bool confirm = false, resolve = false, parent = false, update = false;
  std::int64_t confirmParent = 0;  // the parent the confirmation names (0: keep)
};

struct rsvAlert {
  Alert row;
  bool insert = false;
};

struct rsvState {
  std::once_flag loaded;
  std::atomic<bool> owing{false};
  std::atomic<std::int64_t> dropped{0};
  std::mutex mu;  // guards what follows; taken before the history file's write lock
  std::map<std::int64_t, rsvIncident> incidents;
  std::map<std::int64_t, rsvAlert> alerts;
  std::vector<Event> events;
  int fd = -1;
  std::uint64_t seq = 0;
  // When writing what is owed last failed: writers try again at most once a second, since on
  // a full disk each try may write much before it fails.
  std::chrono::steady_clock::time_point failedAt{};
  // When the reserve file was last written: events alone write it at most once a second.
  std::chrono::steady_clock::time_point persistedAt{};
  bool warnedSpace = false;

  ~rsvState() {
    if (fd >= 0) ::close(fd);
  }
  bool empty() const { return incidents.empty() && alerts.empty() && events.empty(); }
};

json rsvIncidentJSON(const rsvIncident& o) {
  const Incident& r = o.row;
  return json{{"id", r.ID},
              {"target", r.Target},
              {"opened", base::to_unix(r.Opened)},
              {"confirmed", base::to_unix(r.Confirmed)},
              {"resolved", base::to_unix(r.Resolved)},
              {"severity", r.Severity},
              {"cause", r.Cause},
              {"summary", r.Summary},
              {"parent", r.Parent},
              {"nature", r.Nature},
              {"insert", o.insert},
              {"confirm", o.confirm},
              {"resolve", o.resolve},
              {"set_parent", o.parent},
              {"update", o.update},
              {"confirm_parent", o.confirmParent}};
}

rsvIncident rsvIncidentOf(const json& j) {
  rsvIncident o;
  Incident& r = o.row;
  r.ID = j.value("id", std::int64_t{0});
  r.Target = j.value("target", std::int64_t{0});
  r.Opened = base::from_unix(j.value("opened", std::int64_t{0}));
  const auto at = [&](const char* k) {
    const std::int64_t n = j.value(k, std::int64_t{0});
    return n == 0 ? base::Time{} : base::from_unix(n);
  };
  r.Confirmed = at("confirmed");
  r.Resolved = at("resolved");
  r.Severity = j.value("severity", "");
  r.Cause = j.value("cause", "");
  r.Summary = j.value("summary", "");
  r.Parent = j.value("parent", std::int64_t{0});
  r.Nature = j.value("nature", "");
  o.insert = j.value("insert", false);
  o.confirm = j.value("confirm", false);
  o.resolve = j.value("resolve", false);
  o.parent = j.value("set_parent", false);
  o.update = j.value("update", false);
  o.confirmParent = j.value("confirm_parent", std::int64_t{0});
  return o;
}

json rsvAlertJSON(const rsvAlert& o) {
  const Alert& a = o.row;
  return json{{"id", a.ID},           {"ts", base::to_unix(a.TS)}, {"incident", a.Incident},
              {"monitor", a.Monitor}, {"channel", a.Channel},      {"kind", a.Kind},
              {"outcome", a.Outcome}, {"attempts", a.Attempts},    {"detail", a.Detail},
              {"insert", o.insert}};
}

rsvAlert rsvAlertOf(const json& j) {
  rsvAlert o;
  Alert& a = o.row;
  a.ID = j.value("id", std::int64_t{0});
  a.TS = base::from_unix(j.value("ts", std::int64_t{0}));
  a.Incident = j.value("incident", std::int64_t{0});
  a.Monitor = j.value("monitor", std::int64_t{0});
  a.Channel = j.value("channel", std::int64_t{0});
  a.Kind = j.value("kind", "");
  a.Outcome = j.value("outcome", "");
  a.Attempts = j.value("attempts", 0);
  a.Detail = j.value("detail", "");
  o.insert = j.value("insert", false);
  return o;
}

json rsvEventJSON(const Event& e) {
  return json{{"ts", base::to_unix(e.TS)},
              {"kind", e.Kind},
              {"subject_kind", e.SubjectKind},
              {"subject_id", e.SubjectID},
              {"severity", e.Severity},
              {"summary", e.Summary},
              {"data", e.Data},
              {"actor", e.Actor},
              {"notified", e.Notified}};
}

Event rsvEventOf(const json& j) {
  Event e;
  e.TS = base::from_unix(j.value("ts", std::int64_t{0}));
  e.Kind = j.value("kind", "");
  e.SubjectKind = j.value("subject_kind", "");
  e.SubjectID = j.value("subject_id", std::int64_t{0});
  e.Severity = j.value("severity", "");
  e.Summary = j.value("summary", "");
  e.Data = j.value("data", "");
  e.Actor = j.value("actor", "");
  e.Notified = j.value("notified", false);
  return e;
}

std::string rsvPath(Store& s) { return (s.dir() / "history.reserve").string(); }

// Writes the owed incident rows and alert records (and as many events as fit) to the half of
// the reserve file not written last. Best effort: a failure is logged once per refusal.
void rsvPersist(Store& s, rsvState& rs) {
  if (rs.fd < 0) return;
  const auto text = [](const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  // Incident rows first, then alert records, then events, as far as the half holds them:
  // what does not fit stays owed in memory only, and is said so.
  json doc{{"incidents", json::array()}, {"alerts", json::array()}, {"events", json::array()}};
  std::size_t size = kRsvHeader + text(doc).size(), left = 0;
  const auto add = [&](const char* list, json one) {
    const std::size_t more = text(one).size() + 1;
    if (size + more > kRsvHalf) {
      ++left;
      return;
    }
    size += more;
    doc[list].push_back(std::move(one));
  };
  for (const auto& [id, o] : rs.incidents) add("incidents", rsvIncidentJSON(o));
  for (const auto& [id, o] : rs.alerts) add("alerts", rsvAlertJSON(o));
  for (const auto& e : rs.events) add("events", rsvEventJSON(e));
  const std::string body = text(doc);
  ++rs.seq;
  std::string block(kRsvHeader, '\0');
  std::memcpy(block.data(), kRsvMagic, 8);
  const std::uint64_t len = body.size(), sum = rsvChecksum(body);
  std::memcpy(block.data() + 8, &rs.seq, 8);
  std::memcpy(block.data() + 16, &len, 8);
  std::memcpy(block.data() + 24, &sum, 8);
  block += body;
  const off_t at = static_cast<off_t>((rs.seq % 2) * kRsvHalf);
  bool ok = ::pwrite(rs.fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size());
  ok = ok && ::fdatasync(rs.fd) == 0;
  if (!ok) {
    s.log().error("store: the history reserve was not written",
                  {base::Attr("err", std::string(std::strerror(errno)))});
  }
  if (left > 0) {
    s.log().warn("store: rows owed to the history file kept in memory only: the reserve is full",
                 {base::Attr("rows", static_cast<std::int64_t>(left))});
  }
}

// Reads the newer whole half of the reserve file left by the last run.
void rsvLoad(Store& s, rsvState& rs) {
  const std::string path = rsvPath(s);
  rs.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (rs.fd < 0) {
    s.log().error("store: the history reserve cannot be opened",
                  {base::Attr("path", path), base::Attr("err", std::string(std::strerror(errno)))});
    return;
  }
  json best;
  std::uint64_t bestSeq = 0;
  for (int half = 0; half < 2; ++half) {
    std::string head(kRsvHeader, '\0');
    const off_t at = static_cast<off_t>(half * kRsvHalf);
    if (::pread(rs.fd, head.data(), kRsvHeader, at) != static_cast<ssize_t>(kRsvHeader)) continue;
    if (std::memcmp(head.data(), kRsvMagic, 8) != 0) continue;
    std::uint64_t seq = 0, len = 0, sum = 0;
    std::memcpy(&seq, head.data() + 8, 8);
    std::memcpy(&len, head.data() + 16, 8);
    std::memcpy(&sum, head.data() + 24, 8);
    if (len > kRsvHalf - kRsvHeader || seq < bestSeq) continue;
    std::string body(len, '\0');
    if (::pread(rs.fd, body.data(), len, at + static_cast<off_t>(kRsvHeader)) !=
        static_cast<ssize_t>(len)) {
      continue;
    }
    if (rsvChecksum(body) != sum) continue;
    json doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) continue;
    best = std::move(doc);
    bestSeq = seq;
  }
  rs.seq = bestSeq;
  // The space is taken now, while there is some, for the day there is none.
  if (int err = ::posix_fallocate(rs.fd, 0, static_cast<off_t>(2 * kRsvHalf)); err != 0) {
    s.log().warn("store: no room taken for the history reserve",
                 {base::Attr("err", std::string(std::strerror(err)))});
  }
  if (!best.is_object()) return;
  try {
    for (const auto& j : best.value("incidents", json::array())) {
      rsvIncident o = rsvIncidentOf(j);
      if (o.row.ID > 0) rs.incidents[o.row.ID] = std::move(o);
    }
    for (const auto& j : best.value("alerts", json::array())) {
      rsvAlert o = rsvAlertOf(j);
      if (o.row.ID > 0) rs.alerts[o.row.ID] = std::move(o);
    }
    for (const auto& j : best.value("events", json::array())) rs.events.push_back(rsvEventOf(j));
  } catch (const json::exception& e) {
    s.log().error("store: the history reserve could not be read",
                  {base::Attr("err", std::string(e.what()))});
  }
  if (!rs.empty()) {
    s.log().info("store: rows owed to the history file found at the start",
                 {base::Attr("incidents", static_cast<std::int64_t>(rs.incidents.size())),
                  base::Attr("alerts", static_cast<std::int64_t>(rs.alerts.size())),
                  base::Attr("events", static_cast<std::int64_t>(rs.events.size()))});
    rs.owing = true;
  }
}

rsvState& rsvStateOf(Store& s) {
  rsvState& rs = s.history().ext<rsvState>();
  std::call_once(rs.loaded, [&] { rsvLoad(s, rs); });
  return rs;
}

void rsvDropped(Store& s, rsvState& rs, std::string_view what) {
  const std::int64_t n = ++rs.dropped;
  // Every drop is counted; the log says the first and then every thousandth.
  if (n == 1 || n % 1000 == 0) {
    s.log().error("store: a row the history file refused was dropped: the reserve is full",
                  {base::Attr("row", std::string(what)), base::Attr("dropped", n)});
  }
}

// Writes everything owed in one transaction. Called with rs.mu held.
Result<void> rsvFlush(Store& s, rsvState& rs) {
  if (rs.empty()) return base::ok();
  auto r = s.history().write([&](Tx& tx) -> Result<void> {
    for (const auto& [id, o] : rs.incidents) {
      const Incident& i = o.row;
      if (o.insert) {
        auto x = tx.exec(
            "INSERT INTO incidents (id, target, opened, confirmed, resolved, severity, cause, "
            "summary, parent, nature) VALUES (?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO NOTHING",
            id, i.Target, base::to_unix(i.Opened), base::to_unix(i.Confirmed),
            base::to_unix(i.Resolved), i.Severity, i.Cause, i.Summary, i.Parent, i.Nature);
        if (!x) return base::fail(x.error());
      }
      if (o.confirm) {
        auto x = tx.exec(
            "UPDATE incidents SET confirmed = ?, parent = CASE WHEN ? = 0 THEN parent ELSE ? "
            "END WHERE id = ? AND confirmed = 0",
            base::to_unix(i.Confirmed), o.confirmParent, o.confirmParent, id);
        if (!x) return base::fail(x.error());
      }
      if (o.parent) {
        auto x =
            tx.exec("UPDATE incidents SET parent = ? WHERE id = ? AND resolved = 0", i.Parent, id);
        if (!x) return base::fail(x.error());
      }
      if (o.update) {
        auto x = tx.exec("UPDATE incidents SET severity = ?, cause = ?, summary = ? WHERE id = ?",
                         i.Severity, i.Cause, i.Summary, id);
        if (!x) return base::fail(x.error());
      }
      if (o.resolve) {
        auto x = tx.exec("UPDATE incidents SET resolved = ? WHERE id = ? AND resolved = 0",
                         base::to_unix(i.Resolved), id);
        if (!x) return base::fail(x.error());
      }
    }
    for (const auto& [id, o] : rs.alerts) {
      const Alert& a = o.row;
      auto x = o.insert
                   ? tx.exec(
                         "INSERT INTO alerts (id, ts, incident, event, monitor, channel, policy, "
                         "kind, outcome, attempts, detail) VALUES (?,?,?,?,?,?,?,?,?,?,?) "
                         "ON CONFLICT(id) DO UPDATE SET outcome = excluded.outcome, attempts = "
                         "excluded.attempts, detail = excluded.detail",
                         id, base::to_unix(a.TS), a.Incident, a.Event, a.Monitor, a.Channel,
                         a.Policy, a.Kind, a.Outcome, a.Attempts, a.Detail)
                   : tx.exec("UPDATE alerts SET outcome = ?, attempts = ?, detail = ? WHERE id = ?",
                             a.Outcome, a.Attempts, a.Detail, id);
      if (!x) return base::fail(x.error());
    }
    for (const auto& e : rs.events) {
      auto x = insertEvent(tx, e);
      if (!x) return base::fail(x.error());
    }
    return base::ok();
  });
  if (!r) {
    rs.failedAt = std::chrono::steady_clock::now();
    return r;
  }
  for (const auto& [id, o] : rs.incidents) {
    if (!o.resolve) continue;
    s.log().info("incident resolved once the history file took it",
                 {base::Attr("incident", id), base::Attr("target", o.row.Target),
                  base::Attr("resolved", base::rfc3339(o.row.Resolved, false))});
  }
  s.log().info("store: rows the history file refused are written",
               {base::Attr("incidents", static_cast<std::int64_t>(rs.incidents.size())),
                base::Attr("alerts", static_cast<std::int64_t>(rs.alerts.size())),
                base::Attr("events", static_cast<std::int64_t>(rs.events.size()))});
  rs.incidents.clear();
  rs.alerts.clear();
  rs.events.clear();
  rs.owing = false;
  rsvPersist(s, rs);
  return base::ok();
}

// What is owed of an incident, over the row a reader read (or in its place, for a new row).
void rsvApply(Incident& inc, const rsvIncident& o) {
  if (o.insert) {
    const std::string ackScope = inc.AckScope;
    inc = o.row;
    inc.AckScope = ackScope;
    return;
  }
  if (o.confirm) {
    inc.Confirmed = o.row.Confirmed;
    if (o.confirmParent != 0) inc.Parent = o.confirmParent;
  }
  if (o.parent) inc.Parent = o.row.Parent;
  if (o.update) {
    inc.Severity = o.row.Severity;
    inc.Cause = o.row.Cause;
    inc.Summary = o.row.Summary;
  }
  if (o.resolve) inc.Resolved = o.row.Resolved;
}

// The incident as readers see it: the file's row with what is owed over it. rs.mu held.
std::optional<Incident> rsvCurrent(Store& s, rsvState& rs, std::int64_t id) {
  std::optional<Incident> out;
  auto it = rs.incidents.find(id);
  if (it != rs.incidents.end() && it->second.insert) return it->second.row;
  auto row = s.history()
                 .db()
                 .query("SELECT " + incidentColumns() + " FROM incidents WHERE id = ?", id)
                 .one(scanIncident);
  if (!row) return std::nullopt;
  out = std::move(*row);
  if (it != rs.incidents.end()) rsvApply(*out, it->second);
  return out;
}

// The owed entry of a written incident, made from its row when there is none yet.
rsvIncident* rsvEntry(Store& s, rsvState& rs, std::int64_t id) {
  if (auto it = rs.incidents.find(id); it != rs.incidents.end()) return &it->second;
  auto cur = rsvCurrent(s, rs, id);
  if (!cur) return nullptr;
  if (rs.incidents.size() >= kRsvMaxIncidents) {
    rsvDropped(s, rs, "incident change");
    return nullptr;
  }
  rsvIncident& o = rs.incidents[id];
  o.row = std::move(*cur);
  return &o;
}

std::int64_t rsvNextID(Store& s, std::string_view table, std::int64_t owedMax) {
  auto n = s.history()
               .db()
               .query("SELECT COALESCE(MAX(id), 0) FROM " + std::string(table))
               .one<std::int64_t>();
  return std::max(n.value_or(0), owedMax) + 1;
}

Result<void> rsvNotFound(std::int64_t id) {
  return base::fail(base::Error::NotFound().wrap(named("incident", id)));
}

// Marks the reserve as owing and keeps it where a restart finds it: at once for incident
// rows and alert records, at most once a second for events alone.
void rsvKept(Store& s, rsvState& rs, bool durable) {
  rs.owing = true;
  if (!durable && std::chrono::steady_clock::now() - rs.persistedAt < std::chrono::seconds(1)) {
    return;
  }
  rsvPersist(s, rs);
  // The second is counted from the end of the write: with many rows owed a write takes long,
  // and counted from its start every event would write the whole reserve again.
  rs.persistedAt = std::chrono::steady_clock::now();
}

template <class R>
Result<R> rsvThrough(Store& s, const std::function<Result<R>()>& direct,
                     const std::function<Result<R>()>& queued) {
  rsvState& rs = rsvStateOf(s);
  std::lock_guard lock(rs.mu);
  if (!rs.empty() && std::chrono::steady_clock::now() - rs.failedAt >= std::chrono::seconds(1)) {
    (void)rsvFlush(s, rs);
  }
  if (rs.empty()) {
    Result<R> r = direct();
    if (r || !reserve::refused(r.error())) return r;
    s.log().warn("store: the history file refused a write; it is kept until the file takes it",
                 {base::Attr("err", r.error())});
  }
  return queued();
}

}  // namespace

bool reserve::refused(const base::Error& e) {
  using base::ErrKind;
  return !e.is(ErrKind::not_found) && !e.is(ErrKind::no_rows) && !e.is(ErrKind::closed) &&
         !e.is(ErrKind::invalid) && !e.is(ErrKind::conflict) && !e.is(ErrKind::forbidden) &&
         !e.is(ErrKind::read_only);
}

template <class R>
Result<R> throughReserve(Store& s, const std::function<Result<R>()>& direct,
                         const std::function<Result<R>()>& queued) {
  return rsvThrough<R>(s, direct, queued);
}
template Result<void> throughReserve(Store&, const std::function<Result<void>()>&,
                                     const std::function<Result<void>()>&);
template Result<std::int64_t> throughReserve(Store&, const std::function<Result<std::int64_t>()>&,
                                             const std::function<Result<std::int64_t>()>&);
template Result<Incident> throughReserve(Store&, const std::function<Result<Incident>()>&,
                                         const std::function<Result<Incident>()>&);

Result<std::size_t> SettleHistory(Store& s) {
  rsvState& rs = rsvStateOf(s);
  if (!rs.owing) return std::size_t{0};
  std::lock_guard lock(rs.mu);
  auto r = rsvFlush(s, rs);
  const std::size_t left = rs.incidents.size() + rs.alerts.size() + rs.events.size();
  if (!r) {
    // Everything owed, events too, where the next start finds it (this may be the stop).
    rsvPersist(s, rs);
    return base::fail(r.error());
  }
  return left;
}

bool HistoryOwes(Store& s) { return rsvStateOf(s).owing; }

std::int64_t HistoryDropped(Store& s) { return rsvStateOf(s).dropped; }

void reserve::overlay(Store& s, Incident& inc) {
  rsvState& rs = rsvStateOf(s);
  if (!rs.owing) return;
  std::lock_guard lock(rs.mu);
  if (auto it = rs.incidents.find(inc.ID); it != rs.incidents.end()) rsvApply(inc, it->second);
}

std::optional<Incident> reserve::owedIncident(Store& s, std::int64_t id) {
  rsvState& rs = rsvStateOf(s);
  if (!rs.owing) return std::nullopt;
  std::lock_guard lock(rs.mu);
  auto it = rs.incidents.find(id);
  if (it == rs.incidents.end() || !it->second.insert) return std::nullopt;
  return it->second.row;
}

std::vector<Incident> reserve::owedIncidents(Store& s) {
  std::vector<Incident> out;
  rsvState& rs = rsvStateOf(s);
  if (!rs.owing) return out;
  std::lock_guard lock(rs.mu);
  for (const auto& [id, o] : rs.incidents) {
    if (o.insert) out.push_back(o.row);
  }
  return out;
}

void reserve::overlayAlerts(Store& s, std::int64_t incident, std::vector<Alert>& alerts) {
  rsvState& rs = rsvStateOf(s);
  if (!rs.owing) return;
  std::lock_guard lock(rs.mu);
  for (auto& a : alerts) {
    if (auto it = rs.alerts.find(a.ID); it != rs.alerts.end()) a = it->second.row;
  }
  for (const auto& [id, o] : rs.alerts) {
    if (o.insert && o.row.Incident == incident) alerts.push_back(o.row);
  }
  std::sort(alerts.begin(), alerts.end(),
            [](const Alert& a, const Alert& b) { return a.ID < b.ID; });
  alerts.erase(std::unique(alerts.begin(), alerts.end(),
                           [](const Alert& a, const Alert& b) { return a.ID == b.ID; }),
               alerts.end());
}

// ---- the queued writes (rs.mu held by throughReserve) ----

Result<Incident> reserve::queue::open(Store& s, std::int64_t target, base::Time opened,
                                      std::string_view severity, std::string_view cause,
                                      std::string_view summary, std::string_view nature) {
  rsvState& rs = s.history().ext<rsvState>();
  // The target's open incident, as readers see it, is the one an opening finds.
  std::optional<Incident> open;
  for (const auto& [id, o] : rs.incidents) {
    if (o.insert && o.row.Target == target && o.row.open()) open = o.row;
  }
  if (!open) {
    auto rows = s.history()
                    .db()
                    .query(
                        "SELECT id FROM incidents WHERE target = ? AND resolved = 0 ORDER BY "
                        "opened DESC",
                        target)
                    .all<std::int64_t>();
    if (!rows) return base::fail(rows.error());
    for (std::int64_t id : *rows) {
      if (auto cur = rsvCurrent(s, rs, id); cur && cur->open()) {
        open = std::move(cur);
        break;
      }
    }
  }
  if (open) return *open;
  if (rs.incidents.size() >= kRsvMaxIncidents) {
    rsvDropped(s, rs, "incident");
    return base::fail("incident: the history file refuses writes and its reserve is full");
  }
  std::int64_t owedMax = 0;
  for (const auto& [id, o] : rs.incidents) {
    if (o.insert) owedMax = std::max(owedMax, id);
  }
  rsvIncident o;
  o.insert = true;
  Incident& r = o.row;
  r.ID = rsvNextID(s, "incidents", owedMax);
  r.Target = target;
  r.Opened = rsvSecond(opened);
  r.Severity = severity.empty() ? "down" : std::string(severity);
  r.Cause = std::string(cause);
  r.Summary = std::string(summary);
  r.Nature = nature.empty() ? "outage" : std::string(nature);
  const Incident out = r;
  rs.incidents[out.ID] = std::move(o);
  rsvKept(s, rs, true);
  return out;
}

Result<void> reserve::queue::confirm(Store& s, std::int64_t id, base::Time at,
                                     std::int64_t parent) {
  rsvState& rs = s.history().ext<rsvState>();
  auto cur = rsvCurrent(s, rs, id);
  if (!cur || !base::is_zero(cur->Confirmed)) return rsvNotFound(id);
  rsvIncident* o = rsvEntry(s, rs, id);
  if (!o) return base::fail("incident: the history file refuses writes and its reserve is full");
  o->row.Confirmed = rsvSecond(at);
  if (o->insert) {
    if (parent != 0) o->row.Parent = parent;
  } else {
    o->confirm = true;
    o->confirmParent = parent;
  }
  rsvKept(s, rs, true);
  return base::ok();
}

Result<void> reserve::queue::resolve(Store& s, std::int64_t id, base::Time at) {
  rsvState& rs = s.history().ext<rsvState>();
  auto cur = rsvCurrent(s, rs, id);
  if (!cur || !cur->open()) return rsvNotFound(id);
  rsvIncident* o = rsvEntry(s, rs, id);
  if (!o) return base::fail("incident: the history file refuses writes and its reserve is full");
  o->row.Resolved = rsvSecond(at);
  if (!o->insert) o->resolve = true;
  rsvKept(s, rs, true);
  return base::ok();
}

Result<void> reserve::queue::parent(Store& s, std::int64_t id, std::int64_t parent) {
  rsvState& rs = s.history().ext<rsvState>();
  auto cur = rsvCurrent(s, rs, id);
  if (!cur || !cur->open()) return rsvNotFound(id);
  rsvIncident* o = rsvEntry(s, rs, id);
  if (!o) return base::fail("incident: the history file refuses writes and its reserve is full");
  // A confirmation owed with its parent: the later parent is the one that holds.
  o->confirmParent = 0;
  o->row.Parent = parent;
  if (!o->insert) o->parent = true;
  rsvKept(s, rs, true);
  return base::ok();
}

Result<void> reserve::queue::update(Store& s, std::int64_t id, std::string_view severity,
                                    std::string_view cause, std::string_view summary) {
  rsvState& rs = s.history().ext<rsvState>();
  rsvIncident* o = rsvEntry(s, rs, id);
  if (!o) return base::ok();  // no such row: the update changes nothing, as the file's would
  o->row.Severity = std::string(severity);
  o->row.Cause = std::string(cause);
  o->row.Summary = std::string(summary);
  if (!o->insert) o->update = true;
  rsvKept(s, rs, true);
  return base::ok();
}

Result<std::int64_t> reserve::queue::addAlert(Store& s, const Alert& a) {
  rsvState& rs = s.history().ext<rsvState>();
  if (rs.alerts.size() >= kRsvMaxAlerts) {
    rsvDropped(s, rs, "alert record");
    return base::fail("alert: the history file refuses writes and its reserve is full");
  }
  std::int64_t owedMax = 0;
  for (const auto& [id, o] : rs.alerts) {
    if (o.insert) owedMax = std::max(owedMax, id);
  }
  rsvAlert o;
  o.insert = true;
  o.row = a;
  o.row.ID = rsvNextID(s, "alerts", owedMax);
  o.row.TS = rsvSecond(a.TS);
  if (o.row.Outcome.empty()) o.row.Outcome = "pending";
  const std::int64_t id = o.row.ID;
  rs.alerts[id] = std::move(o);
  rsvKept(s, rs, true);
  return id;
}

Result<void> reserve::queue::updateAlert(Store& s, std::int64_t id, std::string_view outcome,
                                         std::optional<int> attempts,
                                         std::optional<std::string> detail) {
  rsvState& rs = s.history().ext<rsvState>();
  auto it = rs.alerts.find(id);
  if (it == rs.alerts.end()) {
    static constexpr std::string_view kCols =
        "id, ts, incident, event, monitor, channel, policy, kind, outcome, attempts, detail";
    auto row = s.history()
                   .db()
                   .query("SELECT " + std::string(kCols) + " FROM alerts WHERE id = ?", id)
                   .one([](const Row& r) {
                     Alert a;
                     a.ID = r.int64(0);
                     a.TS = base::from_unix(r.int64(1));
                     a.Incident = r.int64(2);
                     a.Event = r.int64(3);
                     a.Monitor = r.int64(4);
                     a.Channel = r.int64(5);
                     a.Policy = r.int64(6);
                     a.Kind = std::string(r.text_view(7));
                     a.Outcome = std::string(r.text_view(8));
                     a.Attempts = static_cast<int>(r.int64(9));
                     a.Detail = std::string(r.text_view(10));
                     return a;
                   });
    if (!row) return base::ok();  // no such record: nothing to change, as the file's update
    if (rs.alerts.size() >= kRsvMaxAlerts) {
      rsvDropped(s, rs, "alert outcome");
      return base::fail("alert: the history file refuses writes and its reserve is full");
    }
    it = rs.alerts.emplace(id, rsvAlert{.row = std::move(*row), .insert = false}).first;
  }
  Alert& a = it->second.row;
  a.Outcome = std::string(outcome);
  if (attempts) a.Attempts = *attempts;
  if (detail) a.Detail = std::move(*detail);
  rsvKept(s, rs, true);
  return base::ok();
}

Result<std::int64_t> reserve::queue::addEvent(Store& s, const Event& e) {
  rsvState& rs = s.history().ext<rsvState>();
  if (rs.events.size() >= kRsvMaxEvents) {
    rsvDropped(s, rs, "event");
    return base::fail("event: the history file refuses writes and its reserve is full");
  }
  rs.events.push_back(e);
  // Events ride along with the next incident or alert rsvKept; alone they stay in memory.
  rsvKept(s, rs, false);
  return std::int64_t{0};
}

}  // namespace kestrane::store
