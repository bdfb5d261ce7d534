// Maintenance holds: which window in force holds a check's alerts or puts a site into
// maintenance, the refresh of what a window covers when it changes, the minute step that
// closes ended windows, and the arrival hold of a site whose name has just come to point here.
#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <vector>

#include "engine/impl.hpp"
#include "store/alerting/records.hpp"
#include "store/alerting/windows.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

bool EngineImpl::customerUnder(std::int64_t customer, std::int64_t ancestor) {
  if (customer == 0) return false;
  auto c = store::CustomerByID(st_, store::Global(), customer);
  return c && c->Parent == ancestor;
}

using namespace std::chrono_literals;

namespace {

bool within(const HoldReach& r, std::int64_t customer) {
  return customer != 0 && r.customers.contains(customer);
}

// The customer of one of the check's sites, 0 for none.
std::int64_t customerOfSite(const planned& p, std::int64_t site) {
  if (site == 0) return 0;
  for (const auto& [s, customer] : p.siteCustomers) {
    if (s == site) return customer;
  }
  return 0;
}

// A customer and its direct sub-customers.
std::set<std::int64_t> treeOf(std::int64_t customer,
                              const std::map<std::int64_t, std::set<std::int64_t>>& children) {
  std::set<std::int64_t> out{customer};
  if (auto it = children.find(customer); it != children.end()) {
    out.insert(it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace

bookedWindow EngineImpl::bookWindow(
    const store::MaintenanceWindow& w,
    const std::map<std::int64_t, std::set<std::int64_t>>& children) {
  bookedWindow b;
  b.w = w;
  // The customer the window speaks for is the owner of what it covers: the customer it names,
  // a site's customer, a monitor's owner (else its site's); none for the operators' own.
  std::int64_t customer = 0;
  if (w.ScopeRef != 0) {
    if (w.ScopeKind == "customer") {
      customer = w.ScopeRef;
    } else if (w.ScopeKind == "site") {
      if (auto site = store::SiteByID(st_, store::Global(), w.ScopeRef)) customer = site->Customer;
    } else if (w.ScopeKind == "monitor") {
      // An operators' monitor is the operators' own, whoever's site it watches.
      if (auto m = store::MonitorByID(st_, store::Global(), w.ScopeRef)) customer = m->Owner;
    }
  }
  // Only within the reach of the customer that declared it: a window of one customer never
  // holds another's alerts, nor the operators', whatever its subject has become since. One
  // whose subject names no customer (a site of the declarer's account) keeps the declarer's.
  const std::int64_t declarer = w.Owner;
  const auto under = [&](std::int64_t c) {
    auto kids = children.find(declarer);
    return c == declarer || (kids != children.end() && kids->second.contains(c));
  };
  if (declarer == 0) {
    // The operators' (or a keeper's) window holds their own side, and the customer's whose
    // thing it covers.
    b.reach.everyone = customer == 0;
    b.reach.operators = true;
    if (customer != 0) b.reach.customers = treeOf(customer, children);
  } else if (customer == 0) {
    b.reach.customers = treeOf(declarer, children);
  } else if (under(customer)) {
    b.reach.customers = treeOf(customer, children);
  }
  if (w.ScopeKind == "customer" && w.ScopeRef != 0) b.covered = treeOf(w.ScopeRef, children);
  return b;
}

std::shared_ptr<const windowBook> EngineImpl::windowBookNow(bool renew) {
  const std::int64_t revision = windowsRev_->load();
  {
    std::lock_guard lock(bookMu_);
    if (book_ && !renew && book_->revision == revision) return book_;
  }
  auto fresh = std::make_shared<windowBook>();
  fresh->revision = revision;
  // A listing that fails holds nothing: an alert too many beats one silently swallowed.
  auto open = store::Windows(st_, store::Global(), false, base::now(Now));
  if (!open) return fresh;
  if (auto customers = store::Customers(st_, store::Global(), 0, "", true)) {
    for (const auto& c : *customers) {
      if (c.Parent != 0) fresh->children[c.Parent].insert(c.ID);
    }
  }
  fresh->open.reserve(open->size());
  for (const auto& w : *open) fresh->open.push_back(bookWindow(w, fresh->children));
  std::lock_guard lock(bookMu_);
  // A book read against an older revision never replaces a newer one.
  if (!book_ || book_->revision <= revision) book_ = fresh;
  return fresh;
}

std::vector<const store::Monitor*> EngineImpl::partsFor(
    const planned& p, const Audience& who,
    const std::map<std::int64_t, std::set<std::int64_t>>& children) {
  std::vector<const store::Monitor*> all;
  for (const auto& m : p.monitors) {
    if (m.Enabled) all.push_back(&m);
  }
  if (all.empty()) {
    for (const auto& m : p.monitors) all.push_back(&m);
  }
  if (who.customers.empty()) return all;
  std::set<std::int64_t> mine;
  for (std::int64_t c : who.customers) {
    const auto tree = treeOf(c, children);
    mine.insert(tree.begin(), tree.end());
  }
  std::vector<const store::Monitor*> out;
  for (const store::Monitor* m : all) {
    // A monitor its customers own, or one on a site of theirs.
    const std::int64_t siteCustomer = customerOfSite(p, m->Site);
    if (mine.contains(m->Owner) || mine.contains(siteCustomer)) out.push_back(m);
  }
  // A recipient whose side names none of the check's monitors hears for the whole check.
  return out.empty() ? all : out;
}

std::vector<const store::Monitor*> EngineImpl::partsThrough(
    const planned& p, const std::vector<std::int64_t>& through) {
  std::vector<const store::Monitor*> out;
  for (const auto& m : p.monitors) {
    if (std::find(through.begin(), through.end(), m.ID) != through.end()) out.push_back(&m);
  }
  return out;
}

bool EngineImpl::covers(const bookedWindow& b, const planned& p, const store::Monitor* m) {
  const store::MaintenanceWindow& w = b.w;
  const std::int64_t ref = w.ScopeRef;
  if (w.ScopeKind == "all") return true;
  if (ref == 0) return false;
  // A check with no monitor left is judged as a whole, by its own site and machine.
  if (m == nullptr)
    return (w.ScopeKind == "host" && p.host == ref) || (w.ScopeKind == "site" && p.site == ref);
  if (w.ScopeKind == "site") return m->Site == ref;
  if (w.ScopeKind == "monitor") return m->ID == ref;
  if (w.ScopeKind == "host") {
    // A part stands on its site's machine; a monitor of no site on its own machine, else on
    // the check's when none of the check's sites is placed anywhere.
    bool placed = false;
    for (const auto& [site, host] : p.siteHosts) {
      if (host == 0) continue;
      if (site == m->Site) return host == ref;
      placed = true;
    }
    if (m->Host != 0) return m->Host == ref;
    return m->Site == 0 && !placed && p.host == ref;
  }
  if (w.ScopeKind != "customer") return false;
  // The customer's tree: its monitors and its direct sub-customers', on a site or on none,
  // and the monitors on the sites of that tree.
  const std::int64_t siteCustomer = customerOfSite(p, m->Site);
  return m->Owner == ref || (m->Owner != 0 && b.covered.contains(m->Owner)) ||
         (siteCustomer != 0 && b.covered.contains(siteCustomer));
}

bool EngineImpl::holds(const bookedWindow& b, const planned& p) {
  return holds(b, p, partsFor(p, Audience{}, {}));
}

bool EngineImpl::holds(const bookedWindow& b, const planned& p,
                       const std::vector<const store::Monitor*>& parts) {
  if (parts.empty()) return covers(b, p, nullptr);
  return std::all_of(parts.begin(), parts.end(),
                     [&](const store::Monitor* m) { return covers(b, p, m); });
}

std::optional<store::MaintenanceWindow> EngineImpl::heldAmong(
    const windowBook& book, const planned& p, const std::vector<const store::Monitor*>& parts,
    const Audience& who, base::Time at) {
  // Held only when every part the recipient hears for lies under a window in force that
  // speaks for it, one window or several; the first that holds a part is named.
  const auto holding = [&](const store::Monitor* m) -> const bookedWindow* {
    for (const auto& b : book.open) {
      if (b.w.ActiveAt(at) && reaches(b.reach, who) && covers(b, p, m)) return &b;
    }
    return nullptr;
  };
  if (parts.empty()) {
    const bookedWindow* b = holding(nullptr);
    return b ? std::optional(b->w) : std::nullopt;
  }
  std::optional<store::MaintenanceWindow> named;
  for (const store::Monitor* m : parts) {
    const bookedWindow* b = holding(m);
    if (b == nullptr) return std::nullopt;
    if (!named) named = b->w;
  }
  return named;
}

bool EngineImpl::reaches(const HoldReach& r, const Audience& who) {
  if (r.everyone) return true;
  if (!who.customers.empty()) {
    return std::all_of(who.customers.begin(), who.customers.end(),
                       [&](std::int64_t c) { return within(r, c); });
  }
  // A customer's window or acknowledgement speaks for that customer's side alone, even over a
  // check of its own: the operators' side hears what the operators did not hold.
  return r.operators;
}

std::optional<store::MaintenanceWindow> EngineImpl::heldFor(
    const planned& p, const Audience& who, base::Time at,
    const std::vector<std::int64_t>& through) {
  const std::shared_ptr<const windowBook> book = windowBookNow();
  if (book->open.empty()) return std::nullopt;
  std::vector<const store::Monitor*> parts = partsThrough(p, through);
  if (parts.empty()) parts = partsFor(p, who, book->children);
  return heldAmong(*book, p, parts, who, at);
}

std::optional<store::MaintenanceWindow> EngineImpl::heldBy(const planned& p, base::Time at) {
  std::optional<store::MaintenanceWindow> w = heldFor(p, Audience{}, at);
  if (!w) return w;
  // Held from everyone only when every customer the check concerns is held too, each for the
  // part it hears for; otherwise each recipient is judged on its own.
  std::set<std::int64_t> concerned;
  for (const auto& m : p.monitors) {
    if (m.Owner != 0) concerned.insert(m.Owner);
  }
  for (const auto& [site, customer] : p.siteCustomers) {
    if (customer != 0) concerned.insert(customer);
  }
  for (std::int64_t c : concerned) {
    if (!heldFor(p, Audience{{c}}, at)) return std::nullopt;
  }
  return w;
}

HoldReach EngineImpl::ackReach(const store::Incident& inc, const planned& p) {
  HoldReach r = ackReach(inc, p, false);
  const HoldReach owners = ackReach(inc, p, true);
  r.everyone = r.everyone || owners.everyone;
  r.operators = r.operators || owners.operators;
  r.customers.insert(owners.customers.begin(), owners.customers.end());
  return r;
}

HoldReach EngineImpl::ackReach(const store::Incident& inc, const planned& p, bool ownerSide) {
  HoldReach r;
  if (!inc.open() || !(ownerSide ? inc.ownerAcked() : inc.acked())) return r;
  const store::Scope by = ackScope(ownerSide ? inc.OwnerAckScope : inc.AckScope);
  r = reachOf(by, p);
  // On a customer's check each side has an acknowledgement of its own: the operators' quiets
  // the operators' side alone, the owner's that customer's tree alone.
  if (p.side() != 0 && !store::ActsForCustomers(by)) r = HoldReach{.operators = true};
  return r;
}

store::Scope EngineImpl::ackScope(std::string_view made) {
  // "customer:[3,4]", "site:[7]", "host:[2]", "global"; an acknowledgement made before the
  // scope was kept carries none and counts as the estate's.
  store::Scope s;
  const auto colon = made.find(':');
  if (colon == std::string_view::npos) return store::Global();
  s.Kind = std::string(made.substr(0, colon));
  const nlohmann::json list = nlohmann::json::parse(made.substr(colon + 1), nullptr, false);
  if (list.is_array()) {
    for (const auto& v : list) {
      if (v.is_number_integer()) s.Refs.push_back(v.get<std::int64_t>());
    }
  }
  return s;
}

HoldReach EngineImpl::reachOf(const store::Scope& actor, const planned& p) {
  HoldReach r;
  if (store::ActsForCustomers(actor)) {
    const std::shared_ptr<const windowBook> book = windowBookNow();
    for (std::int64_t c : actor.Refs) {
      const auto tree = treeOf(c, book->children);
      r.customers.insert(tree.begin(), tree.end());
    }
    return r;
  }
  if (actor.Kind == store::kScopeSite) {
    // A site's keeper acts for the operators' side, and for the customers of its sites among
    // the check's.
    r.operators = true;
    for (std::int64_t site : actor.Refs) {
      for (const auto& [s, customer] : p.siteCustomers) {
        if (s == site && customer != 0) r.customers.insert(customer);
      }
    }
    return r;
  }
  r.everyone = true;
  return r;
}

std::map<std::int64_t, store::MaintenanceWindow> EngineImpl::Holding(
    const store::Scope& viewer, std::span<const std::int64_t> targets, base::Time at) {
  std::map<std::int64_t, store::MaintenanceWindow> out;
  if (targets.empty()) return out;
  const std::shared_ptr<const windowBook> book = windowBookNow();
  if (book->open.empty()) return out;
  const Audience who = audienceOf(viewer);
  for (std::int64_t id : targets) {
    const std::optional<planned> p = entry(id);
    if (!p) continue;
    if (auto w = heldAmong(*book, *p, partsFor(*p, who, book->children), who, at)) {
      out.emplace(id, std::move(*w));
    }
  }
  return out;
}

std::set<std::int64_t> EngineImpl::Held(const store::Scope& viewer,
                                        std::span<const std::int64_t> targets, base::Time at) {
  std::set<std::int64_t> out;
  for (const auto& [id, w] : Holding(viewer, targets, at)) out.insert(id);
  return out;
}

bool EngineImpl::covers(const bookedWindow& b, const store::Site& site) {
  const store::MaintenanceWindow& w = b.w;
  const std::int64_t ref = w.ScopeRef;
  // A customer's window speaks only for that customer's sites.
  if (!b.reach.everyone && !within(b.reach, site.Customer)) return false;
  if (w.ScopeKind == "all") return true;
  if (w.ScopeKind == "site") return ref == site.ID;
  if (w.ScopeKind == "host") return site.Host != 0 && ref == site.Host;
  if (w.ScopeKind == "customer") return ref != 0 && b.covered.contains(site.Customer);
  // A monitor window holds its check's alerts but never speaks for a whole site.
  return false;
}

std::optional<store::MaintenanceWindow> EngineImpl::siteWindow(const store::Site& site,
                                                               base::Time at) {
  const std::shared_ptr<const windowBook> book = windowBookNow();
  for (const auto& b : book->open) {
    if (b.w.ActiveAt(at) && covers(b, site)) return b.w;
  }
  return std::nullopt;
}

void EngineImpl::WindowChanged(const store::MaintenanceWindow& w, base::Time now) {
  // The window as it is now (closed ones included), booked outside the engine's lock: what it
  // needs of the store is read here, never under the lock.
  windowChanged(w, *windowBookNow(true), now);
}

void EngineImpl::windowChanged(const store::MaintenanceWindow& w, const windowBook& book,
                               base::Time now) {
  const bookedWindow b = bookWindow(w, book.children);
  // A window changes only failing statuses, so only what fails under it is derived again:
  // the machines with a failing machine check it holds, and the sites it covers whose word
  // is a failure or maintenance.
  std::set<std::int64_t> hosts;
  {
    std::lock_guard lock(mu_);
    const auto look = [&](const std::vector<std::shared_ptr<planned>>& entries) {
      for (const auto& p : entries) {
        const bool failing = p->State == "down" || p->State == "degraded" ||
                             (!p->LastStatus.empty() && p->LastStatus != "ok");
        if (p->hostLevel && failing && holds(b, *p)) hosts.insert(p->host);
      }
    };
    if (w.ScopeKind == "host") {
      if (auto it = byHost_.find(w.ScopeRef); it != byHost_.end()) look(it->second);
    } else {
      for (const auto& [host, entries] : byHost_) look(entries);
    }
  }
  std::set<std::int64_t> sites;
  for (const char* word : {"down", "degraded", "maintenance"}) {
    store::SiteFilter f;
    f.Status = word;
    if (w.ScopeKind == "site") f.IDs = {w.ScopeRef};
    auto listed = store::Sites(st_, store::Global(), f);
    if (!listed) {
      log_.warn("window: sites to refresh",
                {base::Attr("window", w.ID), base::Attr("err", listed.error())});
      continue;
    }
    for (const auto& s : *listed) {
      if (covers(b, s)) sites.insert(s.ID);
    }
  }
  std::vector<statusSaid> said;
  for (std::int64_t site : sites) {
    (void)refreshSiteStatus(site, now, said);
    touchSite(site);
  }
  for (std::int64_t host : hosts) {
    (void)refreshHostStatus(host, now, said);
    // A machine's line shows its held services apart even when its word does not move.
    touch(0, host);
  }
}

void EngineImpl::closeWindows(base::Time now) {
  const base::Time seen = windowsSeen_;
  windowsSeen_ = now;
  // Read again each minute, so that what the windows know of sites and customers follows
  // their moves between two changes of a window.
  const std::shared_ptr<const windowBook> book = windowBookNow(true);
  for (const auto& b : book->open) {
    const store::MaintenanceWindow& w = b.w;
    if (!w.Recurrence.empty()) {
      // A recurring window starts and stops every day without a change of its own: what it
      // covers turns at the first tick after its span began or ended.
      if (w.ActiveAt(seen) != w.ActiveAt(now)) windowChanged(w, *book, now);
      continue;
    }
    if (w.From > seen && w.From <= now && (base::is_zero(w.To) || w.To > now)) {
      // Declared ahead and begun since the last tick: what it covers turns now, not at the
      // next run of each failing check.
      windowChanged(w, *book, now);
      continue;
    }
    if (base::is_zero(w.To) || w.To > now) continue;
    // The event follows only a close that happened; a window left open is found again at
    // the next tick, so a failing close never tells of an end every minute.
    if (auto r = store::CloseWindow(st_, store::Global(), w.ID, w.To); !r) {
      log_.warn("closing an ended window",
                {base::Attr("window", w.ID), base::Attr("err", r.error())});
      continue;
    }
    store::Event ev;
    ev.TS = now;
    ev.Kind = "window.closed";
    ev.SubjectKind = w.ScopeKind;
    ev.SubjectID = w.ScopeRef;
    ev.Summary = "maintenance window ended";
    ev.Actor = "server";
    event(ev);
    windowChanged(w, *book, now);
  }
}

void EngineImpl::siteArrived(const store::Site& site, std::string_view hostName, base::Time now) {
  if (auto active = store::Windows(st_, store::Global(), true, now)) {
    for (const auto& w : *active) {
      if (w.ScopeKind == "site" && w.ScopeRef == site.ID) return;
    }
  }
  store::MaintenanceWindow w;
  w.ScopeKind = "site";
  w.ScopeRef = site.ID;
  w.From = now - 1s;
  w.To = now + 1h;
  w.Mode = "hold";
  w.DeclaredBy = "server";
  w.Title = "Arriving on " + std::string(hostName);
  w.Note =
      "the name now points here; what fails in the first hour is held, and announced after it "
      "if it lasts";
  if (auto r = store::DeclareWindow(st_, store::Global(), w, now); !r) {
    log_.warn("arrival window", {base::Attr("site", site.Domain), base::Attr("err", r.error())});
    return;
  }
  log_.info("a site arrived: its first hour is a maintenance window",
            {base::Attr("site", site.Domain), base::Attr("host", hostName)});
  store::Event ev;
  ev.TS = now;
  ev.Kind = "window.opened";
  ev.SubjectKind = "site";
  ev.SubjectID = site.ID;
  ev.Severity = "info";
  ev.Summary = site.Domain + " arrived on " + std::string(hostName) +
               ": its first hour is a maintenance window";
  ev.Actor = "server";
  event(ev);
  RefreshSite(site.ID, now);
}

}  // namespace kestrane::engine
