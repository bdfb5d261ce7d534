#include "store/alerting/windows.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "store/access/trees.hpp"
#include "store/frame/bounds.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/file.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"

namespace kestrane::store {

namespace {

constexpr auto kWindowKit =
    kit::table(kit::col<&MaintenanceWindow::ID>("id"), kit::col<&MaintenanceWindow::Owner>("owner"),
               kit::col<&MaintenanceWindow::ScopeKind>("scope_kind"),
               kit::col<&MaintenanceWindow::ScopeRef>("scope_ref"),
               kit::col<&MaintenanceWindow::From>("from_ts", kit::unix_seconds{}),
               kit::col<&MaintenanceWindow::To>("to_ts", kit::unix_seconds{}),
               kit::col<&MaintenanceWindow::Condition>("condition"),
               kit::col<&MaintenanceWindow::Recurrence>("recurrence"),
               kit::col<&MaintenanceWindow::Mode>("mode"),
               kit::col<&MaintenanceWindow::DeclaredBy>("declared_by"),
               kit::col<&MaintenanceWindow::Note>("note"),
               kit::col<&MaintenanceWindow::Created>("created", kit::unix_seconds{}),
               kit::col<&MaintenanceWindow::Closed>("closed", kit::unix_seconds{}),
               kit::col<&MaintenanceWindow::Public>("public", kit::exactly_one{}),
               kit::col<&MaintenanceWindow::Title>("title"));

std::string select_windows() {
  return std::string("SELECT ") + kWindowKit.list() + " FROM maintenance_windows";
}

// The per-store counter behind WindowsRevision.
struct windowsRevision {
  std::atomic<std::int64_t> n{0};
};

std::atomic<std::int64_t>& revision(Store& s) { return s.ext<windowsRevision>().n; }

// Moves the counter on when it goes out of scope, after the write it guards is over.
struct moveRevision {
  Store& s;
  ~moveRevision() { revision(s).fetch_add(1); }
};

bool contains(const std::vector<int64_t>& ids, int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The ids of an id set, read through the pool or a transaction.
template <class DB>
Result<std::vector<int64_t>> ids_of(DB& db, const clause& c) {
  if (c.empty()) return std::vector<int64_t>{};
  return db.query("SELECT id FROM (" + c.text + ")", c.args).template all<int64_t>();
}

// The site and monitor ids a host scope's visibility test needs; empty for other scopes.
struct ScopeIDs {
  std::vector<int64_t> sites, monitors;
};
template <class DB>
Result<ScopeIDs> scope_ids(DB& db, const Scope& actor) {
  ScopeIDs out;
  if (actor.Kind != kScopeHost) return out;
  auto sites = ids_of(db, actor.sitesSQL());
  if (!sites) return base::fail(sites.error());
  auto monitors = ids_of(db, actor.monitorsSQL());
  if (!monitors) return base::fail(monitors.error());
  out.sites = std::move(*sites);
  out.monitors = std::move(*monitors);
  return out;
}

// The open window a caller edits or closes, read inside the transaction.
Result<MaintenanceWindow> open_window(Tx& tx, const Scope& actor, int64_t id) {
  auto w = tx.query(select_windows() + " WHERE id = ? AND closed = 0", id).one(scanWindow);
  if (!w) return failAs(named("window", id), w);
  if (actor.IsGlobal()) return w;
  auto ids = scope_ids(tx, actor);
  if (!ids) return base::fail(ids.error());
  if (!windowVisible(actor, *w, ids->sites, ids->monitors)) {
    return base::fail(Error::NotFound().wrap(named("window", id)));
  }
  return w;
}

// The id set a scoped declarer's target must lie in, or the forbidden error when the scope
// may not declare windows of that kind at all.
Result<clause> target_set(const Scope& actor, std::string_view kind) {
  if (kind == "host") {
    if (actor.Kind != kScopeHost) return base::fail(Error::Forbidden());
    return actor.hostsSQL();
  }
  if (kind == "site") return actor.sitesSQL();
  if (kind == "monitor") return actor.monitorsSQL();
  clause c = actor.customersSQL();
  if (c.empty()) return base::fail(Error::Forbidden());
  return c;
}

// The customer that owns what a window covers: the customer it names, a site's customer (else
// the customer of the site's account), a monitor's owner; 0 for what belongs to the
// operators. Read inside the declaring transaction.
Result<int64_t> covered_owner(Tx& tx, const MaintenanceWindow& w) {
  static constexpr const char* kSiteOwner =
      "SELECT COALESCE(NULLIF(s.customer, 0), a.customer, 0) FROM sites s "
      "LEFT JOIN accounts a ON a.id = s.account WHERE s.id = ?";
  if (w.ScopeKind == "customer") return w.ScopeRef;
  // A row that is not there owns nothing: 0, refused below for a limited declarer.
  const auto none = [](const Result<int64_t>& r) -> Result<int64_t> {
    if (r || r.error().is(base::ErrKind::no_rows)) return r.value_or(0);
    return base::fail(r.error());
  };
  if (w.ScopeKind == "monitor") {
    // The operators' monitor on a customer's site is the operators' own: its check, and so a
    // window over it, speaks for their side, never the site's customer's.
    return none(tx.query("SELECT owner FROM monitors WHERE id = ?", w.ScopeRef).one<int64_t>());
  }
  const int64_t site = w.ScopeKind == "site" ? w.ScopeRef : 0;
  if (site == 0) return int64_t{0};
  return none(tx.query(kSiteOwner, site).one<int64_t>());
}

// The declarer's customer that answers for `owner`: the customer itself when the scope names
// it, else its direct parent when the scope names that; 0 when neither (the operators' things
// included).
Result<int64_t> answering(Tx& tx, const Scope& actor, int64_t owner) {
  if (owner == 0) return int64_t{0};
  if (contains(actor.Refs, owner)) return owner;
  if (actor.Alone) return int64_t{0};
  auto parent = tx.query("SELECT parent FROM customers WHERE id = ?", owner).one<int64_t>();
  if (!parent && !parent.error().is(base::ErrKind::no_rows)) return base::fail(parent.error());
  const int64_t p = parent.value_or(0);
  return p != 0 && contains(actor.Refs, p) ? p : int64_t{0};
}

}  // namespace

bool windowVisible(const Scope& actor, const MaintenanceWindow& w,
                   const std::vector<int64_t>& sites, const std::vector<int64_t>& monitors) {
  if (actor.IsGlobal()) return true;
  const bool customer = actor.Kind == kScopeCustomer;
  const bool owner_named = customer && w.Owner != 0 && contains(actor.Refs, w.Owner);
  if (w.ScopeKind == "customer") return customer && contains(actor.Refs, w.ScopeRef);
  if (w.ScopeKind == "site") {
    if (actor.Kind == kScopeSite) return contains(actor.Refs, w.ScopeRef);
    if (actor.Kind == kScopeHost) return contains(sites, w.ScopeRef);
    return owner_named;
  }
  if (w.ScopeKind == "host") return actor.Kind == kScopeHost && contains(actor.Refs, w.ScopeRef);
  if (w.ScopeKind == "monitor") {
    if (actor.Kind == kScopeHost) return contains(monitors, w.ScopeRef);
    return owner_named;
  }
  return false;
}

Result<MaintenanceWindow> DeclareWindow(Store& s, const Scope& actor, MaintenanceWindow w,
                                        base::Time now) {
  if (auto guard = needWrite(actor); !guard) return base::fail(guard.error());
  if (w.From == base::Time{}) w.From = now;
  if (w.Mode.empty()) w.Mode = "hold";
  if (w.To == base::Time{} && w.Condition.empty() && w.Recurrence.empty()) {
    return base::fail(base::ErrKind::invalid,
                      "window: an end, a condition or a recurrence is required");
  }
  const std::string& kind = w.ScopeKind;
  if (kind == "all") {
    if (!actor.IsGlobal()) return base::fail(Error::Forbidden());
  } else if (kind == "host" || kind == "site" || kind == "monitor" || kind == "customer") {
    if (w.ScopeRef == 0)
      return base::fail(base::ErrKind::invalid, "window: " + kind + " needs an id");
  } else {
    return base::fail(base::ErrKind::invalid,
                      "window: scope must be site, host, customer, monitor or all");
  }
  // An owner is a customer the declarer answers for: a customer scope's window belongs to the
  // customer of the scope that answers for what it covers (set below); a host or site scope
  // names no customer, so it may set none.
  if (actor.Kind == kScopeCustomer) {
    if (w.Owner != 0 && !contains(actor.Refs, w.Owner)) return base::fail(Error::Forbidden());
  } else if (!actor.IsGlobal() && w.Owner != 0) {
    return base::fail(Error::Forbidden());
  }

  const moveRevision moved{s};
  return s.main().write([&](Tx& tx) -> Result<MaintenanceWindow> {
    // A limited declarer's open windows are bounded; the operators' are not.
    if (!actor.IsGlobal()) {
      auto room = underBound(tx, kMaxScopedWindows, "window", "open windows a declarer",
                             "SELECT count(*) FROM maintenance_windows WHERE closed = 0 AND "
                             "declared_by = ?",
                             w.DeclaredBy);
      if (!room) return base::fail(room.error());
    }
    // And the open windows of a customer's whole tree, whichever of its tokens declared them.
    if (const clause tree = customerTreeSQL(actor); !tree.empty()) {
      auto room = treeRoom(tx, actor, kMaxTreeWindows, "window", "open windows",
                           "SELECT count(*) FROM maintenance_windows WHERE closed = 0 AND owner "
                           "IN (" +
                               tree.text + ")",
                           tree.args);
      if (!room) return base::fail(room.error());
    }
    if (!actor.IsGlobal() && kind != "all") {
      auto set = target_set(actor, kind);
      if (!set) return base::fail(set.error());
      auto n =
          tx.query("SELECT COUNT(*) FROM (" + set->text + ") WHERE id = ?", set->args, w.ScopeRef)
              .one<int64_t>();
      if (!n || *n == 0) {
        return base::fail(Error::Forbidden().wrap(named("window: " + kind, w.ScopeRef)));
      }
    }
    if (actor.Kind == kScopeCustomer) {
      // Whose alerts the window may hold is the owner of what it covers, and only within the
      // declarer's reach: a scope of several customers never speaks for one of them over
      // another's things, nor for the operators' own.
      auto owner = covered_owner(tx, w);
      if (!owner) return base::fail(owner.error());
      auto by = answering(tx, actor, *owner);
      if (!by) return base::fail(by.error());
      if (*by == 0 || (w.Owner != 0 && w.Owner != *by)) {
        return base::fail(Error::Forbidden().wrap(named("window: " + kind, w.ScopeRef)));
      }
      w.Owner = *by;
    }
    auto ins = tx.exec(
        "INSERT INTO maintenance_windows (owner, scope_kind, scope_ref, from_ts, to_ts, "
        "condition, recurrence, mode, declared_by, note, created, public, title) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
        w.Owner, w.ScopeKind, w.ScopeRef, base::to_unix(w.From), base::to_unix(w.To), w.Condition,
        w.Recurrence, w.Mode, w.DeclaredBy, w.Note, base::to_unix(now), w.Public ? 1 : 0, w.Title);
    if (!ins) return failAs("window", ins);
    return mapErr("window",
                  tx.query(select_windows() + " WHERE id = ?", ins->last_id).one(scanWindow));
  });
}

Result<WindowChange> UpdateWindow(Store& s, const Scope& actor, int64_t id,
                                  const WindowEdit& edit) {
  if (auto guard = needWrite(actor); !guard) return base::fail(guard.error());
  const moveRevision moved{s};
  return s.main().write([&](Tx& tx) -> Result<WindowChange> {
    auto before = open_window(tx, actor, id);
    if (!before) return base::fail(before.error());
    MaintenanceWindow w = *before;
    if (edit.From) w.From = *edit.From;
    if (edit.To) w.To = *edit.To;
    if (edit.Title) w.Title = *edit.Title;
    if (edit.Note) w.Note = *edit.Note;
    if (edit.Public) w.Public = *edit.Public;
    if (edit.Mode) w.Mode = *edit.Mode;
    if (w.To != base::Time{} && w.To <= w.From) {
      return base::fail(
          Error::Invalid().wrap(named("window", id) + ": it must end after it starts"));
    }
    auto up = tx.exec(
        "UPDATE maintenance_windows SET from_ts = ?, to_ts = ?, title = ?, note = ?, public = ?, "
        "mode = ? WHERE id = ?",
        base::to_unix(w.From), base::to_unix(w.To), w.Title, w.Note, w.Public ? 1 : 0, w.Mode, id);
    if (!up) return base::fail(up.error());
    auto after = tx.query(select_windows() + " WHERE id = ?", id).one(scanWindow);
    if (!after) return failAs(named("window", id), after);
    return WindowChange{std::move(*before), std::move(*after)};
  });
}

Result<void> CloseWindow(Store& s, const Scope& actor, int64_t id, base::Time at) {
  if (auto guard = needWrite(actor); !guard) return guard;
  const moveRevision moved{s};
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto w = open_window(tx, actor, id);
    if (!w) return base::fail(w.error());
    auto up =
        tx.exec("UPDATE maintenance_windows SET closed = ? WHERE id = ?", base::to_unix(at), id);
    if (!up) return base::fail(up.error());
    return base::ok();
  });
}

namespace {

// Rows read at a time for a scoped caller's page, most of which it may not see.
constexpr int64_t kScopedSlice = 1000;

// The open windows' SELECT up to its WHERE conditions, those in force at t only when asked
// (recurring ones are then sorted out by listed).
std::string open_windows(bool active_only, base::Time t, sql::Args& args) {
  std::string q = select_windows() + " WHERE closed = 0";
  if (active_only) {
    q += " AND (recurrence != '' OR (from_ts <= ? AND (to_ts = 0 OR to_ts > ?)))";
    args.emplace_back(base::to_unix(t));
    args.emplace_back(base::to_unix(t));
  }
  return q;
}

// Whether a window read by open_windows belongs in the caller's list.
bool listed(const Scope& actor, const ScopeIDs& ids, bool active_only, base::Time t,
            const MaintenanceWindow& w) {
  if (active_only && !w.Recurrence.empty() && !w.ActiveAt(t)) return false;
  return windowVisible(actor, w, ids.sites, ids.monitors);
}

}  // namespace

Result<std::vector<MaintenanceWindow>> Windows(Store& s, const Scope& actor, bool active_only,
                                               base::Time t) {
  ScopeIDs ids;
  if (!actor.IsGlobal()) {
    auto read = scope_ids(s.main().db(), actor);
    if (!read) return base::fail(read.error());
    ids = std::move(*read);
  }
  sql::Args args;
  std::string q = open_windows(active_only, t, args) + " ORDER BY from_ts";
  auto rows = mapErr("windows", s.main().db().query(q, args).all(scanWindow));
  if (!rows) return rows;
  std::vector<MaintenanceWindow> out;
  for (MaintenanceWindow& w : *rows) {
    if (listed(actor, ids, active_only, t, w)) out.push_back(std::move(w));
  }
  return out;
}

namespace {

// Up to `want` windows of the caller's list past `bound` one way: older ones (id below it,
// newest first) or newer ones (id above it, oldest first). Rows are read in slices, since a
// scoped caller sees only some of them.
Result<std::vector<MaintenanceWindow>> windows_past(Store& s, const Scope& actor,
                                                    const ScopeIDs& ids, bool active_only,
                                                    base::Time t, int64_t bound, bool older,
                                                    std::size_t want) {
  std::vector<MaintenanceWindow> out;
  if (want == 0) return out;
  const int64_t slice =
      actor.IsGlobal() ? static_cast<int64_t>(want) : std::max<int64_t>(want, kScopedSlice);
  for (;;) {
    sql::Args args;
    std::string q = open_windows(active_only, t, args);
    q += older ? " AND id < ? ORDER BY id DESC LIMIT ?" : " AND id > ? ORDER BY id LIMIT ?";
    args.emplace_back(bound);
    args.emplace_back(slice);
    auto rows = mapErr("windows", s.main().db().query(q, args).all(scanWindow));
    if (!rows) return base::fail(rows.error());
    for (MaintenanceWindow& w : *rows) {
      bound = w.ID;
      if (!listed(actor, ids, active_only, t, w)) continue;
      out.push_back(std::move(w));
      if (out.size() == want) return out;
    }
    if (rows->size() < static_cast<std::size_t>(slice)) return out;
  }
}

}  // namespace

Result<WindowPage> WindowsPage(Store& s, const Scope& actor, bool active_only, base::Time t,
                               const WindowCursor& at, int limit) {
  const std::size_t size = static_cast<std::size_t>(std::max(limit, 1));
  ScopeIDs ids;
  if (!actor.IsGlobal()) {
    auto read = scope_ids(s.main().db(), actor);
    if (!read) return base::fail(read.error());
    ids = std::move(*read);
  }
  auto past = [&](int64_t bound, bool older, std::size_t want) {
    return windows_past(s, actor, ids, active_only, t, bound, older, want);
  };
  // The cursor is only a bound on the ids: a window that is gone, closed or no longer seen
  // still places the page, and another's id tells nothing but that number.
  WindowPage page;
  auto& out = page.windows;
  bool newer_beyond = false;
  bool older_beyond = false;
  if (at.after > 0 && at.before <= 0) {
    auto rows = past(at.after, false, size + 1);
    if (!rows) return base::fail(rows.error());
    out = std::move(*rows);
    newer_beyond = out.size() > size;
    if (newer_beyond) {
      out.resize(size);
      std::reverse(out.begin(), out.end());
    } else {
      out.clear();  // the windows just newer reach the top: the top page is theirs
    }
  }
  if (out.empty()) {
    // From the top, or past the cursor of "before".
    const int64_t bound =
        at.after > 0 && at.before <= 0 ? std::numeric_limits<int64_t>::max() : at.before;
    auto rows = past(bound > 0 ? bound : std::numeric_limits<int64_t>::max(), true, size + 1);
    if (!rows) return base::fail(rows.error());
    out = std::move(*rows);
    older_beyond = out.size() > size;
    if (older_beyond) out.resize(size);
    if (at.before > 0) {
      auto above = past(out.empty() ? at.before - 1 : out.front().ID, false, 1);
      if (!above) return base::fail(above.error());
      newer_beyond = !above->empty();
    }
  } else {
    auto below = past(out.back().ID, true, 1);
    if (!below) return base::fail(below.error());
    older_beyond = !below->empty();
  }
  if (older_beyond) page.next = out.back().ID;
  // An empty page past the oldest window leads back to the ids from its cursor up.
  if (newer_beyond) page.newer = out.empty() ? at.before - 1 : out.front().ID;
  return page;
}

Result<MaintenanceWindow> WindowByID(Store& s, const Scope& actor, int64_t id) {
  auto w = s.main().db().query(select_windows() + " WHERE id = ?", id).one(scanWindow);
  if (!w) return failAs(named("window", id), w);
  if (actor.IsGlobal()) return w;
  auto ids = scope_ids(s.main().db(), actor);
  if (!ids) return base::fail(ids.error());
  if (!windowVisible(actor, *w, ids->sites, ids->monitors)) {
    return base::fail(Error::NotFound().wrap(named("window", id)));
  }
  return w;
}

Result<std::vector<MaintenanceWindow>> PublicWindows(Store& s, base::Time now) {
  return mapErr(
      "public windows",
      s.main()
          .db()
          .query(select_windows() + " WHERE closed = 0 AND public = 1 AND (recurrence != '' OR "
                                    "to_ts = 0 OR to_ts > ?) ORDER BY from_ts",
                 base::to_unix(now))
          .all(scanWindow));
}

std::string windowColumns() { return kWindowKit.list(); }

MaintenanceWindow scanWindow(const Row& r) { return kWindowKit.read(r); }

const std::atomic<std::int64_t>& WindowsRevision(Store& s) { return revision(s); }

}  // namespace kestrane::store
