// Maintenance holds: which window in force holds a check's alerts or puts a site into
// maintenance, the refresh of what a window covers when it changes, the minute step that
// closes ended windows, and the arrival hold of a site whose name has just come to point here.
#include <chrono>
#include <set>
#include <span>
#include <vector>

#include "engine/impl.hpp"
#include "store/alerting/records.hpp"
#include "store/alerting/windows.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

bool EngineImpl::customerUnder(std::int64_t customer, std::int64_t ancestor) {
  if (customer == 0) return false;
  auto c = store::CustomerByID(st_, store::Global(), customer);
  return c && c->Parent == ancestor;
}

bool EngineImpl::holds(const store::MaintenanceWindow& w, const planned& p) {
  const std::int64_t ref = w.ScopeRef;
  if (w.ScopeKind == "all") return true;
  if (w.ScopeKind == "host") return p.host != 0 && p.host == ref;
  // Only the check's own site: a monitor borrowed from another site does not count.
  if (w.ScopeKind == "site") return p.site != 0 && p.site == ref;
  if (w.ScopeKind == "monitor") {
    for (const auto& m : p.monitors) {
      if (m.ID == ref) return true;
    }
    return false;
  }
  if (w.ScopeKind != "customer" || ref == 0) return false;
  for (const auto& m : p.monitors) {
    if (m.Owner == ref) return true;
  }
  for (std::int64_t id : p.sites()) {
    auto s = store::SiteByID(st_, store::Global(), id);
    if (!s) continue;
    if (s->Customer == ref || customerUnder(s->Customer, ref)) return true;
  }
  return false;
}

std::optional<store::MaintenanceWindow> EngineImpl::heldBy(const planned& p, base::Time at) {
  // A listing that fails holds nothing: an alert too many beats one silently swallowed.
  auto windows = store::Windows(st_, store::Global(), true, at);
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    if (holds(w, p)) return w;
  }
  return std::nullopt;
}

std::set<std::int64_t> EngineImpl::Held(std::span<const std::int64_t> targets, base::Time at) {
  std::set<std::int64_t> out;
  if (targets.empty()) return out;
  auto windows = store::Windows(st_, store::Global(), true, at);
  if (!windows || windows->empty()) return out;
  for (std::int64_t id : targets) {
    const std::optional<planned> p = entry(id);
    if (!p) continue;
    for (const auto& w : *windows) {
      if (!holds(w, *p)) continue;
      out.insert(id);
      break;
    }
  }
  return out;
}

bool EngineImpl::covers(const store::MaintenanceWindow& w, const store::Site& site) {
  const std::int64_t ref = w.ScopeRef;
  if (w.ScopeKind == "all") return true;
  if (w.ScopeKind == "site") return ref == site.ID;
  if (w.ScopeKind == "host") return site.Host != 0 && ref == site.Host;
  if (w.ScopeKind == "customer") {
    return ref != 0 && (site.Customer == ref || customerUnder(site.Customer, ref));
  }
  // A monitor window holds its check's alerts but never speaks for a whole site.
  return false;
}

std::optional<store::MaintenanceWindow> EngineImpl::siteWindow(const store::Site& site,
                                                               base::Time at) {
  auto windows = store::Windows(st_, store::Global(), true, at);
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    if (covers(w, site)) return w;
  }
  return std::nullopt;
}

void EngineImpl::WindowChanged(const store::MaintenanceWindow& w, base::Time now) {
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
        if (p->hostLevel && failing && holds(w, *p)) hosts.insert(p->host);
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
      if (covers(w, s)) sites.insert(s.ID);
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
  auto windows = store::Windows(st_, store::Global(), false, now);
  if (!windows) return;
  for (const auto& w : *windows) {
    if (!w.Recurrence.empty()) {
      // A recurring window starts and stops every day without a change of its own: what it
      // covers turns at the first tick after its span began or ended.
      if (w.ActiveAt(seen) != w.ActiveAt(now)) WindowChanged(w, now);
      continue;
    }
    if (w.From > seen && w.From <= now && (base::is_zero(w.To) || w.To > now)) {
      // Declared ahead and begun since the last tick: what it covers turns now, not at the
      // next run of each failing check.
      WindowChanged(w, now);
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
    WindowChanged(w, now);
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
