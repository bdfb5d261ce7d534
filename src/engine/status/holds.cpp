// Maintenance holds: which window in force holds a check's alerts or puts a site into
// maintenance, the minute step that closes ended windows, and the arrival hold of a site
// whose name has just come to point here.
#include <chrono>
#include <set>
#include <span>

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

std::optional<store::MaintenanceWindow> EngineImpl::siteWindow(const store::Site& site,
                                                               base::Time at) {
  auto windows = store::Windows(st_, store::Global(), true, at);
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    const std::int64_t ref = w.ScopeRef;
    if (w.ScopeKind == "all") return w;
    if (w.ScopeKind == "site" && ref == site.ID) return w;
    if (w.ScopeKind == "host" && site.Host != 0 && ref == site.Host) return w;
    if (w.ScopeKind == "customer" && ref != 0 &&
        (site.Customer == ref || customerUnder(site.Customer, ref))) {
      return w;
    }
    // A monitor window holds its check's alerts but never speaks for a whole site.
  }
  return std::nullopt;
}

void EngineImpl::closeWindows(base::Time now) {
  auto windows = store::Windows(st_, store::Global(), false, now);
  if (!windows) return;
  for (const auto& w : *windows) {
    if (base::is_zero(w.To) || w.To > now || !w.Recurrence.empty()) continue;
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
