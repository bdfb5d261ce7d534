#include "store/inventory/monitors.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/text.hpp"
#include "store/access/trees.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/frame/columns.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/kit.hpp"
#include "store/frame/store.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"

namespace kestrane::store {

// The run state of a check copied from one target's row onto another's (see RetargetMonitor).
base::Result<void> carryCheckTx(Tx& tx, std::int64_t from, std::int64_t to);
// When the live monitors `ids` moved from target `from` to `to` and went whole (none left on
// the old target, none but them on the new), the check keeps its run there (carryCheckTx):
// its state, counters and the outage it is in, so that nobody is told of an end and a new
// start that never happened. True when carried; its open incidents are then to follow
// (CarryIncidents) once the transaction is committed.
Result<bool> carryWholeTx(Tx& tx, std::int64_t from, std::int64_t to,
                          const std::set<std::int64_t>& ids);

namespace {

using base::Error;
using base::Result;
using platform::sqlite::Args;

constexpr int kDefaultTimeout = 30;

std::optional<std::int64_t> null_for_zero(std::int64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

std::string select_monitors() { return "SELECT " + monitorColumns() + " FROM monitors"; }

Result<Monitor> monitor_in_tx(Tx& tx, std::int64_t id) {
  return mapErr(named("monitor", id),
                tx.query(select_monitors() + " WHERE id = ?", id).one(scanMonitor));
}

Error kind_and_key_required() {
  return Error(base::ErrKind::invalid, "monitor: a target kind and key are required");
}

// Whether `id` is in the id set of a scope clause.
Result<bool> in_set(Tx& tx, const clause& c, std::int64_t id) {
  Args args = c.args;
  args.emplace_back(id);
  auto n = tx.query("SELECT count(*) FROM (" + c.text + ") WHERE id = ?", args).one<std::int64_t>();
  if (!n) return base::fail(n.error());
  return *n > 0;
}

// A target's owner host exempts its runs from the address guard and opens that host's
// machine data to the target, so a non-global actor may only name the host it pins the
// monitor to (which the pins check then holds to its own scope).
Result<void> check_owner_host(const Scope& actor, const Target& t, std::int64_t pinned) {
  if (actor.IsGlobal() || t.OwnerHost == 0 || t.OwnerHost == pinned) return base::ok();
  return base::fail(Error::Forbidden().wrap(named("monitor: host", t.OwnerHost)));
}

// The target of `owner` with the same check as `target`: that target itself when it is
// already `owner`'s, else `owner`'s own (made when missing). A monitor handed to another owner
// leaves the check's state and history with the owner they were made for.
Result<std::int64_t> ownersTargetTx(Tx& tx, std::int64_t target, std::int64_t owner,
                                    std::int64_t site, base::Time now) {
  auto cur = tx.query("SELECT " + targetColumns("") + " FROM targets WHERE id = ?", target)
                 .one([](const Row& r) { return scanTarget(r); });
  if (!cur) return base::fail(cur.error());
  Target t = *cur;
  t.Key = std::string(BaseKey(cur->Key));
  return ensureTargetTx(tx, t, owner, site, now);
}

bool is_preset(std::string_view source) { return source.starts_with("preset:"); }

// A preset monitor of a site is made for whoever has the site: the customer read in the same
// transaction that stores it, not the one the preset was worked out for, so that a site changing
// hands while its preset is built never ends with the previous customer's monitors on it.
Result<void> presetOwnerTx(Tx& tx, std::string_view source, Monitor& m) {
  if (!is_preset(source) || m.Site == 0) return base::ok();
  auto c = siteCustomerTx(tx, m.Site);
  if (!c) return base::fail(c.error().wrap("monitor"));
  m.Owner = *c;
  return base::ok();
}

}  // namespace

constexpr auto kMonitorKit =
    kit::table(kit::col<&Monitor::ID>("id"), kit::col<&Monitor::Name>("name"),
               kit::col<&Monitor::Owner>("owner"), kit::col<&Monitor::Site>("COALESCE(site, 0)"),
               kit::col<&Monitor::Host>("COALESCE(host, 0)"), kit::col<&Monitor::Target>("target"),
               kit::col<&Monitor::Interval>("interval"), kit::col<&Monitor::Timeout>("timeout"),
               kit::col<&Monitor::Thresholds>("thresholds", kit::text_as<readObject>{}),
               kit::col<&Monitor::Policy>("policy"),
               kit::col<&Monitor::Channels>("channels", kit::json_ints{}),
               kit::col<&Monitor::Tags>("tags", kit::json_strings{}),
               kit::col<&Monitor::Visibility>("visibility"),
               kit::col<&Monitor::Enabled>("enabled", kit::exactly_one{}),
               kit::col<&Monitor::Source>("source"),
               kit::col<&Monitor::Created>("created", kit::unix_seconds{}),
               kit::col<&Monitor::Archived>("archived", kit::unix_seconds{}));

std::string monitorColumns() { return kMonitorKit.list(); }

Monitor scanMonitor(const Row& r) { return kMonitorKit.read(r); }

void normaliseMonitor(Monitor& m, std::string_view kind) {
  if (m.Interval < 0) m.Interval = 0;
  const int floor = kind == "ping" ? 1 : 20;
  if (m.Interval > 0 && m.Interval < floor) m.Interval = floor;
  if (m.Timeout <= 0) m.Timeout = kDefaultTimeout;
  if (m.Interval > 0 && m.Timeout > m.Interval) m.Timeout = m.Interval;
  if (m.Visibility.empty()) m.Visibility = "owner";
  if (m.Source.empty()) m.Source = "manual";
}

Result<Monitor> monitorTx(Tx& tx, const Scope& actor, std::int64_t id) {
  std::string q = select_monitors() + " WHERE id = ?";
  Args args{id};
  restrict(q, args, "id", actor.monitorsSQL());
  return mapErr(named("monitor", id), tx.query(q, args).one(scanMonitor));
}

Result<void> checkPinsTx(Tx& tx, const Scope& actor, const Monitor& m) {
  if (actor.IsGlobal()) return base::ok();
  if (m.Owner != 0) {
    const clause customers = actor.customersSQL();
    if (customers.empty()) return base::fail(Error::Forbidden().wrap("monitor: owner"));
    auto in = in_set(tx, customers, m.Owner);
    if (!in) return base::fail(in.error());
    if (!*in) {
      return base::fail(Error::Forbidden().wrap(named("monitor: owner", m.Owner)));
    }
  }
  if (m.Site != 0) {
    const clause sites = actor.sitesSQL();
    Result<bool> in = sites.empty() ? Result<bool>(false) : in_set(tx, sites, m.Site);
    if (!in) return base::fail(in.error());
    if (!*in) {
      return base::fail(Error::Forbidden().wrap(named("monitor: site", m.Site)));
    }
  }
  if (m.Host != 0) {
    const bool listed = actor.Kind == kScopeHost &&
                        std::find(actor.Refs.begin(), actor.Refs.end(), m.Host) != actor.Refs.end();
    if (!listed) {
      return base::fail(Error::Forbidden().wrap(named("monitor: host", m.Host)));
    }
  }
  return base::ok();
}

Result<Monitor> changeableMonitorTx(Tx& tx, const Scope& actor, std::int64_t id) {
  auto cur = monitorTx(tx, actor, id);
  if (!cur) return cur;
  if (auto r = MonitorActsSide(actor, *cur); !r) return base::fail(r.error());
  if (auto r = checkPinsTx(tx, actor, *cur); !r) return base::fail(r.error());
  return cur;
}

namespace {

// Room for monitor m (its id 0 when new) in the tree of the customer it answers to: its owner,
// else its site's customer. The operator's monitors are not counted. Two counts, each on its
// own index, rather than one scan of every monitor.
Result<void> treeMonitorsRoom(Tx& tx, int most, const Monitor& m) {
  std::int64_t customer = m.Owner;
  if (customer == 0 && m.Site != 0) {
    auto c = tx.query("SELECT COALESCE(customer, 0) FROM sites WHERE id = ?", m.Site)
                 .one<std::int64_t>();
    if (!c && !c.error().is(base::ErrKind::no_rows)) return base::fail(c.error().wrap("monitor"));
    customer = c.value_or(0);
  }
  if (customer == 0) return base::ok();
  Scope tree_of;
  tree_of.Kind = std::string(kScopeCustomer);
  tree_of.Refs = {customer};
  const clause tree = customerTreeSQL(tree_of);
  Args args = tree.args;
  args.emplace_back(m.ID);
  args.insert(args.end(), tree.args.begin(), tree.args.end());
  args.emplace_back(m.ID);
  auto n = tx.query("SELECT (SELECT count(*) FROM monitors WHERE archived = 0 AND owner IN (" +
                        tree.text +
                        ") AND id != ?) + (SELECT count(*) FROM monitors m JOIN sites s ON s.id = "
                        "m.site WHERE m.archived = 0 AND m.owner = 0 AND s.customer IN (" +
                        tree.text + ") AND m.id != ?)",
                    args)
               .one<std::int64_t>();
  if (!n) return base::fail(n.error().wrap("monitor"));
  if (*n < most) return base::ok();
  return base::fail(base::ErrKind::conflict,
                    "monitor " + m.Name + ": at most " + std::to_string(most) +
                        " live monitors in one customer tree (setting " +
                        std::string(kTreeMonitorsSetting) + "); archive one first");
}

}  // namespace

Result<Monitor> CreateMonitor(Store& s, const Scope& actor, Monitor m, const Target& t,
                              base::Time now) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  if (t.Kind.empty() || t.Key.empty()) return base::fail(kind_and_key_required());
  if (m.Name.empty()) m.Name = t.Key;
  normaliseMonitor(m, t.Kind);
  m.Enabled = true;

  if (!actor.IsGlobal()) {
    if (actor.Kind == kScopeHost) {
      if (m.Host == 0 && m.Site == 0) {
        return base::fail(
            Error::Forbidden().wrap("monitor: a host scope pins its monitors to a host or a site"));
      }
    } else if (actor.Kind == kScopeCustomer) {
      if (actor.Refs.empty()) return base::fail(Error::Forbidden());
      if (m.Owner == 0) m.Owner = actor.Refs.front();
    } else {
      return base::fail(Error::Forbidden());
    }
  }
  if (auto r = check_owner_host(actor, t, m.Host); !r) return base::fail(r.error());

  const std::string what = "monitor " + m.Name;
  auto thresholds = objectText(m.Thresholds);
  if (!thresholds) return base::fail(thresholds.error().wrap(what + ": thresholds"));
  const std::string channels = jsonText(std::span<const std::int64_t>(m.Channels));
  const std::string tags = jsonText(std::span<const std::string>(m.Tags));

  return s.main().write([&](Tx& tx) -> Result<Monitor> {
    if (auto r = presetOwnerTx(tx, m.Source, m); !r) return base::fail(r.error());
    if (auto r = checkPinsTx(tx, actor, m); !r) return base::fail(r.error());
    if (auto r = treeMonitorsRoom(tx, s.TreeMonitors.load(), m); !r) return base::fail(r.error());
    auto target = ensureTargetTx(tx, t, m.Owner, m.Site, now);
    if (!target) return base::fail(target.error());
    auto ins = tx.exec(
        "INSERT INTO monitors (name, owner, site, host, target, interval, timeout, thresholds, "
        "policy, channels, tags, visibility, enabled, source, created) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        m.Name, m.Owner, null_for_zero(m.Site), null_for_zero(m.Host), *target, m.Interval,
        m.Timeout, *thresholds, m.Policy, channels, tags, m.Visibility, m.Enabled, m.Source,
        base::to_unix(now));
    if (!ins) return failAs(what, ins);
    if (auto r = recomputeCheckTx(tx, *target, now); !r) return base::fail(r.error());
    return monitor_in_tx(tx, ins->last_id);
  });
}

Result<Monitor> UpdateMonitor(Store& s, const Scope& actor, Monitor m, base::Time now) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  auto thresholds = objectText(m.Thresholds);
  if (!thresholds) return base::fail(thresholds.error().wrap("monitor: thresholds"));
  const std::string channels = jsonText(std::span<const std::int64_t>(m.Channels));
  const std::string tags = jsonText(std::span<const std::string>(m.Tags));

  std::int64_t from = 0, to = 0;  // a check carried whole to another target of its owner
  auto updated = s.main().write([&](Tx& tx) -> Result<Monitor> {
    auto cur = monitorTx(tx, actor, m.ID);
    if (!cur) return base::fail(cur.error());
    if (auto r = MonitorActsSide(actor, *cur); !r) return base::fail(r.error());
    auto kind = tx.query("SELECT kind FROM targets WHERE id = ?", cur->Target).one<std::string>();
    normaliseMonitor(m, kind ? *kind : "");
    if (!actor.IsGlobal()) {
      m.Owner = cur->Owner;
      if (auto r = checkPinsTx(tx, actor, m); !r) return base::fail(r.error());
    }
    if (m.Site == cur->Site) {
      // A preset left on its site: a record read before a change of hands must not give it
      // back to the previous customer.
      if (auto r = presetOwnerTx(tx, cur->Source, m); !r) return base::fail(r.error());
    }
    if (m.Owner != cur->Owner || m.Site != cur->Site) {
      if (auto r = treeMonitorsRoom(tx, s.TreeMonitors.load(), m); !r) {
        return base::fail(r.error());
      }
    }
    // A change of owner or of site may move the monitor to another target of the same check:
    // the state and history stay with the target they were made for.
    auto target = ownersTargetTx(tx, cur->Target, m.Owner, m.Site, now);
    if (!target) return base::fail(target.error());
    auto up = tx.exec(
        "UPDATE monitors SET name = ?, owner = ?, site = ?, host = ?, target = ?, interval = ?, "
        "timeout = ?, thresholds = ?, policy = ?, channels = ?, tags = ?, visibility = ?, "
        "enabled = ? WHERE id = ?",
        m.Name, m.Owner, null_for_zero(m.Site), null_for_zero(m.Host), *target, m.Interval,
        m.Timeout, *thresholds, m.Policy, channels, tags, m.Visibility, m.Enabled, m.ID);
    if (!up) return failAs("monitor", up);
    // A check given to another customer no longer speaks to the previous owner's channels:
    // a rule or list of only those would leave its new owner told nothing.
    if (m.Owner != cur->Owner && m.Owner != 0) {
      auto side = customerSideTx(tx, m.Owner);
      if (!side) return base::fail(side.error());
      if (auto d = DropMonitorChannelsTx(tx, m.ID, *side); !d) return base::fail(d.error());
    }
    if (auto r = recomputeCheckTx(tx, cur->Target, now); !r) return base::fail(r.error());
    if (*target != cur->Target) {
      if (auto r = recomputeCheckTx(tx, *target, now); !r) return base::fail(r.error());
    }
    // The same owner's check moved to another target by its site alone (the operators' check
    // taken to a site of another customer, or off its site) is the same check: it keeps its
    // run and its outage. One given to another owner leaves them with the owner they were for.
    if (*target != cur->Target && m.Owner == cur->Owner) {
      auto carried = carryWholeTx(tx, cur->Target, *target, {m.ID});
      if (!carried) return base::fail(carried.error());
      if (*carried) {
        from = cur->Target;
        to = *target;
      }
    }
    return monitor_in_tx(tx, m.ID);
  });
  if (!updated || from == to) return updated;
  if (auto r = CarryIncidents(s, from, to); !r) return base::fail(r.error());
  return updated;
}

Result<void> SetMonitorEnabled(Store& s, const Scope& actor, std::int64_t id, bool enabled,
                               base::Time now) {
  if (auto g = needWrite(actor); !g) return g;
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto cur = changeableMonitorTx(tx, actor, id);
    if (!cur) return base::fail(cur.error());
    auto up = tx.exec("UPDATE monitors SET enabled = ? WHERE id = ?", enabled ? 1 : 0, id);
    if (!up) return base::fail(up.error());
    return recomputeCheckTx(tx, cur->Target, now);
  });
}

Result<void> SetSiteMonitorsEnabled(Store& s, const Scope& actor, std::int64_t site, bool enabled,
                                    base::Time now) {
  if (auto g = needWrite(actor); !g) return g;
  return s.main().write([&](Tx& tx) -> Result<void> {
    std::string q = "SELECT id, target FROM monitors WHERE site = ? AND archived = 0";
    Args args{site};
    restrict(q, args, "id", actor.monitorsSQL());
    auto rows = tx.query(q, args).all([](const Row& r) {
      return std::pair<std::int64_t, std::int64_t>{r.int64(0), r.int64(1)};
    });
    if (!rows) return base::fail(rows.error());
    const bool owners_side = !actor.IsGlobal() && actor.Kind != kScopeHost;
    std::vector<std::int64_t> targets;
    for (const auto& [id, target] : *rows) {
      // A customer's side pauses only what it may pause one by one: the operators' monitors
      // and those of an owner outside its side (a reseller's on its client's site) stay as
      // they are. The keeper of the site's host stops everything on a site it takes down.
      if (owners_side) {
        auto mine = changeableMonitorTx(tx, actor, id);
        if (!mine && mine.error().is(base::ErrKind::forbidden)) continue;
        if (!mine) return base::fail(mine.error());
      }
      auto up = tx.exec("UPDATE monitors SET enabled = ? WHERE id = ?", enabled ? 1 : 0, id);
      if (!up) return base::fail(up.error());
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
        targets.push_back(target);
      }
    }
    for (std::int64_t target : targets) {
      if (auto r = recomputeCheckTx(tx, target, now); !r) return r;
    }
    return base::ok();
  });
}

Result<void> ArchiveMonitor(Store& s, const Scope& actor, std::int64_t id, base::Time now) {
  if (auto g = needWrite(actor); !g) return g;
  return s.main().write([&](Tx& tx) -> Result<void> {
    auto cur = changeableMonitorTx(tx, actor, id);
    if (!cur) return base::fail(cur.error());
    auto up = tx.exec("UPDATE monitors SET enabled = 0, archived = ? WHERE id = ? AND archived = 0",
                      base::to_unix(now), id);
    if (!up) return base::fail(up.error());
    return recomputeCheckTx(tx, cur->Target, now);
  });
}

Result<Monitor> RetargetMonitor(Store& s, const Scope& actor, std::int64_t id, const Target& t,
                                base::Time now) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  if (t.Kind.empty() || t.Key.empty()) return base::fail(kind_and_key_required());

  std::int64_t from = 0;
  std::int64_t to = 0;
  auto moved = s.main().write([&](Tx& tx) -> Result<Monitor> {
    auto cur = changeableMonitorTx(tx, actor, id);
    if (!cur) return base::fail(cur.error());
    if (auto r = check_owner_host(actor, t, cur->Host); !r) return base::fail(r.error());
    auto target = ensureTargetTx(tx, t, cur->Owner, cur->Site, now);
    if (!target) return base::fail(target.error());
    if (*target == cur->Target) return cur;

    auto up = tx.exec("UPDATE monitors SET target = ? WHERE id = ?", *target, id);
    if (!up) return failAs("monitor " + cur->Name, up);
    if (auto r = recomputeCheckTx(tx, cur->Target, now); !r) return base::fail(r.error());
    if (auto r = recomputeCheckTx(tx, *target, now); !r) return base::fail(r.error());
    if (auto r = carryCheckTx(tx, cur->Target, *target); !r) return base::fail(r.error());
    from = cur->Target;
    to = *target;
    return monitor_in_tx(tx, id);
  });
  if (!moved || from == to) return moved;

  if (auto r = CarryIncidents(s, from, to); !r) return base::fail(r.error());
  return moved;
}

Result<std::vector<std::int64_t>> customerSideTx(Tx& tx, std::int64_t to) {
  std::vector<std::int64_t> side;
  if (to == 0) return side;
  side.push_back(to);
  auto parent =
      tx.query("SELECT COALESCE(parent, 0) FROM customers WHERE id = ?", to).one<std::int64_t>();
  if (!parent && !parent.error().is(base::ErrKind::no_rows)) return base::fail(parent.error());
  if (parent && *parent != 0) side.push_back(*parent);
  return side;
}

Result<void> carryCheckTx(Tx& tx, std::int64_t from, std::int64_t to) {
  auto carried = tx.exec(
      "UPDATE checks SET (state, state_since, failures, successes, incident, last_status, "
      "last_error, problems) = (SELECT state, state_since, failures, successes, incident, "
      "last_status, last_error, problems FROM checks WHERE target = ?) WHERE target = ? AND "
      "EXISTS (SELECT 1 FROM checks WHERE target = ?)",
      from, to, from);
  if (!carried) return failAs("check carried over", carried);
  // The incident goes with the state (in the history file, afterwards): the row left behind
  // must not keep naming it.
  auto left = tx.exec("UPDATE checks SET incident = 0 WHERE target = ?", from);
  if (!left) return failAs("check carried over", left);
  return base::ok();
}

Result<void> CarryIncidents(Store& s, std::int64_t from, std::int64_t to) {
  if (auto r = RetargetIncidents(s, from, to); !r) return base::fail(r.error());
  // Only an open incident moved: a row that named an ended one (a crash between the two files'
  // writes) would otherwise hand the new target an incident that is not its own, and it would
  // never open one.
  auto carried =
      s.main().db().query("SELECT incident FROM checks WHERE target = ?", to).one<std::int64_t>();
  if (carried && *carried != 0) {
    // Read as the engine reads it: rows still owed to the history file count.
    auto own = IncidentByID(s, Global(), *carried);
    const bool mine = own && own->Target == to && own->open();
    if (!mine && (own || own.error().is(base::ErrKind::not_found))) {
      if (auto r = DropCheckIncident(s, to, *carried); !r) return base::fail(r.error());
    }
    // An outage carried to another side is not in the new side's hand: an acknowledgement made
    // before it changed hands would show the new side an outage someone took up, and tell it
    // when the previous side did.
    if (mine && (own->acked() || own->ownerAcked())) {
      auto moved = s.main()
                       .db()
                       .query(
                           "SELECT (SELECT side FROM targets WHERE id = ?) IS NOT "
                           "(SELECT side FROM targets WHERE id = ?)",
                           from, to)
                       .one<std::int64_t>();
      if (!moved) return base::fail(moved.error().wrap("store: carried outage's side"));
      if (*moved != 0) {
        if (auto r = ClearAck(s, *carried); !r) return base::fail(r.error());
      }
    }
  }
  return base::ok();
}

Result<void> handOverSiteMonitorsTx(Tx& tx, std::int64_t site, std::int64_t from, std::int64_t to,
                                    base::Time now, HandOver* out) {
  if (from == to) return base::ok();
  struct moving {
    std::int64_t id, owner, target;
    bool preset, live;
  };
  // Archived monitors go too: one revived later is the new owner's.
  auto rows =
      tx.query(
            "SELECT id, owner, target, source LIKE 'preset:%', archived = 0 FROM monitors "
            "WHERE site = ?",
            site)
          .all([](const Row& r) {
            return moving{r.int64(0), r.int64(1), r.int64(2), r.int64(3) != 0, r.int64(4) != 0};
          });
  if (!rows) return base::fail(rows.error());
  auto side = customerSideTx(tx, to);
  if (!side) return base::fail(side.error());
  std::set<std::int64_t> touched;
  // Old target -> new target, with the live monitors that went.
  std::map<std::pair<std::int64_t, std::int64_t>, std::set<std::int64_t>> moves;
  for (const auto& m : *rows) {
    // One rule: the presets belong to whoever has the site; a customer's monitor stays only
    // when its owner is on the new customer's side (that customer, or the reseller whose tree
    // holds it), else it is the new customer's (the operators' when the site becomes theirs);
    // the operators' own manual checks stay theirs.
    const bool off_side = m.owner != 0 && (m.owner == from || std::find(side->begin(), side->end(),
                                                                        m.owner) == side->end());
    const bool goes = m.preset || off_side;
    const std::int64_t owner = goes ? to : m.owner;
    auto target = ownersTargetTx(tx, m.target, owner, site, now);
    if (!target) return base::fail(target.error());
    if (owner == m.owner && *target == m.target) continue;
    auto up =
        tx.exec("UPDATE monitors SET owner = ?, target = ? WHERE id = ?", owner, *target, m.id);
    if (!up) return failAs("monitor", up);
    touched.insert(m.target);
    touched.insert(*target);
    if (m.live && *target != m.target) moves[{m.target, *target}].insert(m.id);
  }
  for (std::int64_t target : touched) {
    if (auto r = recomputeCheckTx(tx, target, now); !r) return r;
  }
  // A check that went whole to a target with no check of its own keeps its run.
  for (const auto& [pair, ids] : moves) {
    const auto [old_target, new_target] = pair;
    auto carried = carryWholeTx(tx, old_target, new_target, ids);
    if (!carried) return base::fail(carried.error());
    if (*carried && out != nullptr) out->carried.emplace_back(old_target, new_target);
  }
  return base::ok();
}

Result<bool> carryWholeTx(Tx& tx, std::int64_t from, std::int64_t to,
                          const std::set<std::int64_t>& ids) {
  auto left = tx.query("SELECT count(*) FROM monitors WHERE target = ? AND archived = 0", from)
                  .one<std::int64_t>();
  if (!left) return base::fail(left.error());
  auto there =
      tx.query("SELECT id FROM monitors WHERE target = ? AND archived = 0", to).all<std::int64_t>();
  if (!there) return base::fail(there.error());
  const std::set<std::int64_t> now_there(there->begin(), there->end());
  if (*left != 0 || ids.empty() || now_there != ids) return false;
  if (auto r = carryCheckTx(tx, from, to); !r) return base::fail(r.error());
  return true;
}

Result<void> MonitorActsSide(const Scope& actor, const Monitor& cur) {
  // A customer's people act for their customer's side alone: an operators' monitor they see
  // on one of their sites or hosts is theirs to read, never to change (its check, alerts and
  // acknowledgement are the operators'). Refused as a monitor outside their scope is.
  if (!ActsForCustomers(actor) || cur.Owner != 0) return base::ok();
  return base::fail(Error::Forbidden().wrap(named("monitor", cur.ID) + ": the operators'"));
}

Result<Monitor> ChangeableMonitor(Store& s, const Scope& actor, std::int64_t id) {
  if (auto g = needWrite(actor); !g) return base::fail(g.error());
  // Read under the write lock so that the owner and pins seen are the ones a change would see.
  return s.main().write([&](Tx& tx) { return changeableMonitorTx(tx, actor, id); });
}

Result<Monitor> MonitorByID(Store& s, const Scope& actor, std::int64_t id) {
  std::string q = select_monitors() + " WHERE id = ?";
  Args args{id};
  restrict(q, args, "id", actor.monitorsSQL());
  return mapErr(named("monitor", id), s.main().db().query(q, args).one(scanMonitor));
}

Result<std::vector<Monitor>> Monitors(Store& s, const Scope& actor, const MonitorFilter& f) {
  std::vector<std::string> conds;
  Args args;
  auto add = [&](std::string cond, auto value) {
    conds.push_back(std::move(cond));
    args.emplace_back(value);
  };
  if (!f.Archived) conds.emplace_back("archived = 0");
  if (f.Site != 0) add("site = ?", f.Site);
  if (f.Host != 0) add("host = ?", f.Host);
  if (f.SitesOn != 0) {
    add("site IN (SELECT site FROM placements WHERE host = ? AND to_ts = 0)", f.SitesOn);
  }
  if (f.Target != 0) add("target = ?", f.Target);
  if (f.Owner == -1) {
    add("owner = ?", std::int64_t{0});
  } else if (f.Owner != 0) {
    add("owner = ?", f.Owner);
  }
  if (!f.Tag.empty()) {
    // A malformed list holds no tag rather than failing the whole listing.
    add("EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(monitors.tags) THEN "
        "monitors.tags ELSE '[]' END) WHERE value = ?)",
        f.Tag);
  }
  if (f.Enabled) add("enabled = ?", std::int64_t{*f.Enabled ? 1 : 0});
  const clause visible = actor.monitorsSQL();
  if (!visible.empty()) {
    conds.push_back("id IN (" + visible.text + ")");
    args.insert(args.end(), visible.args.begin(), visible.args.end());
  }
  std::string q = select_monitors();
  if (!conds.empty()) q += " WHERE " + base::join(conds, " AND ");
  q += " ORDER BY name, id";
  return mapErr("monitors", s.main().db().query(q, args).all(scanMonitor));
}

Result<std::unordered_map<std::int64_t, std::vector<Monitor>>> LiveMonitorsByTarget(Store& s) {
  std::unordered_map<std::int64_t, std::vector<Monitor>> out;
  auto r = s.main()
               .db()
               .query(select_monitors() + " WHERE archived = 0 ORDER BY name, id")
               .each([&](const Row& row) {
                 Monitor m = scanMonitor(row);
                 out[m.Target].push_back(std::move(m));
               });
  if (!r) return failAs("monitors", r);
  return out;
}

}  // namespace kestrane::store
