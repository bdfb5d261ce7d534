// Start-up restore: the machine tables, the released notes and the destinations' incident
// marks live only in memory, so they are rebuilt from the open confirmed incidents; an
// incident whose check no longer runs is closed. Also the start-up's refresh of sites no
// check covers, and the "closed" alerts of incidents a rebuild closed.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "checks/ssrf.hpp"
#include "engine/impl.hpp"
#include "engine/settle/internal.hpp"
#include "store/frame/scope.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/history/splits.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

namespace {

// When an incident its check let go of ended, as well as the check's row can tell: when the
// check's state last changed (its recovery, or the start of the failure after it), never
// before the incident opened nor after now.
base::Time endOf(const planned& p, const store::Incident& inc, base::Time now) {
  base::Time at = base::is_zero(p.StateSince) ? p.LastRun : p.StateSince;
  return std::clamp(at, std::min(inc.Opened, now), now);
}

}  // namespace

base::Result<void> EngineImpl::restoreIncidents() {
  store::IncidentFilter f;
  f.OpenOnly = true;
  f.Limit = 10000;
  auto read = store::Incidents(st_, store::Global(), f);
  if (!read) return base::fail(read.error());
  const base::Time now = base::now(Now);

  // An open incident its check's row does not name. After a later run was recorded, the
  // check had let go of it (its resolution was refused, then the service stopped): it is
  // closed. Otherwise its opening run never reached the check's row: it is the check's own.
  std::vector<std::pair<store::Incident, base::Time>> ended;
  std::vector<store::Incident> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& inc : *read) {
      if (auto it = plan_.find(inc.Target); it != plan_.end() && it->second->Incident != inc.ID) {
        planned& p = *it->second;
        if (!base::is_zero(p.LastRun) && p.LastRun >= inc.Opened) {
          ended.emplace_back(inc, endOf(p, inc, now));
          continue;
        }
        if (p.Incident == 0) {
          p.Incident = inc.ID;
          p.confirmedNow = !base::is_zero(inc.Confirmed);
        }
      }
      if (!base::is_zero(inc.Confirmed)) open.push_back(inc);
    }
  }
  for (const auto& [inc, at] : ended) closeLetGo(inc, at, now);

  std::set<std::int64_t> ids;
  for (const auto& inc : open) ids.insert(inc.ID);

  std::vector<const store::Incident*> orphans;
  {
    std::lock_guard lock(mu_);
    // Newest first: a ping incident read later (older) overwrites, while the machine's
    // incident is only taken when none is set yet, so the newest one stays.
    for (const auto& inc : open) {
      auto it = plan_.find(inc.Target);
      if (it == plan_.end()) {
        orphans.push_back(&inc);
        continue;
      }
      planned& p = *it->second;
      if (p.hostLevel && !p.advisory && p.host != 0) {
        const std::string& kind = p.TargetRow.Kind;
        if (kind == "ping") {
          hostDown_[p.host] = inc.ID;
        } else if (!hardware(kind) && !hostInc_.contains(p.host)) {
          hostInc_[p.host] = inc.ID;
        }
      }
      if (inc.Parent != 0 && !ids.contains(inc.Parent)) {
        released_[inc.Target] = "what it folded under was closed";
      }
      markDestination(p);
    }
  }

  for (const store::Incident* inc : orphans) {
    if (auto r = store::ResolveIncident(st_, inc->ID, now); !r) {
      log_.warn("closing an incident whose check is gone",
                {base::Attr("incident", inc->ID), base::Attr("err", r.error())});
      continue;
    }
    log_.info("incident closed: its check no longer runs",
              {base::Attr("incident", inc->ID), base::Attr("target", inc->Target),
               base::Attr("cause", inc->Summary)});
    closedEvent(*inc, now, "the check behind it no longer runs");
  }
  return {};
}

void EngineImpl::closedEvent(const store::Incident& inc, base::Time now, std::string_view why) {
  const std::string what = !inc.Summary.empty() ? inc.Summary
                           : !inc.Cause.empty() ? inc.Cause
                                                : std::string("no reason recorded");
  store::Event ev;
  ev.TS = now;
  ev.Kind = "incident.resolved";
  ev.SubjectKind = "target";
  ev.SubjectID = inc.Target;
  ev.Severity = "ok";
  ev.Summary = "an incident was closed (" + what + "): " + std::string(why);
  ev.Actor = "server";
  event(ev);
}

void EngineImpl::closeLetGo(const store::Incident& inc, base::Time at, base::Time now) {
  if (auto r = store::ResolveIncident(st_, inc.ID, at); !r) {
    log_.warn("closing an incident its check had let go of",
              {base::Attr("incident", inc.ID), base::Attr("err", r.error())});
    return;
  }
  log_.info("incident closed: its check had let go of it",
            {base::Attr("incident", inc.ID), base::Attr("target", inc.Target),
             base::Attr("resolved", base::rfc3339(at, false))});
  closedEvent(inc, now, "its check had recovered");
  publishJSON(*this, "incident",
              nlohmann::json{{"id", inc.ID}, {"target", inc.Target}, {"state", "resolved"}});
}

void EngineImpl::refreshUnchecked(base::Time at) {
  auto sites = store::Sites(st_, store::Global(), store::SiteFilter{});
  if (!sites) return;
  for (const auto& s : *sites) {
    if (!base::is_zero(s.Archived) || s.Status == "paused" || s.Status == "unknown") continue;
    bool covered = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, e] : plan_) {
        if (e->hasSite(s.ID)) {
          covered = true;
          break;
        }
      }
    }
    if (!covered) RefreshSite(s.ID, at);
  }
}

void EngineImpl::announceClosed(const std::vector<std::shared_ptr<planned>>& entries,
                                base::Time at) {
  for (const auto& p : entries) {
    auto alerts = store::Alerts(st_, store::Global(), p->Incident);
    if (!alerts || alerts->empty()) continue;
    alert(*p, "closed", "", at);
  }
}

void EngineImpl::judgeSplits() {
  auto moved = store::UnjudgedSplitMonitors(st_);
  if (!moved) {
    log_.warn("split checks not judged by the address guard", {base::Attr("err", moved.error())});
    return;
  }
  if (!moved->empty()) {
    // A customer's check is held to the guard's plain rule: no address declared on the
    // inventory's hosts is let through for it.
    checks::Options customers;
    {
      std::lock_guard lock(mu_);
      customers.Own = own_;
    }
    std::vector<std::pair<std::int64_t, std::string>> refused;
    for (const store::SplitMonitor& m : *moved) {
      for (const std::string& a : m.Addresses) {
        auto ip = platform::net::IP::parse(a);
        if (!ip) continue;
        auto no = checks::Validate(*ip, customers);
        if (!no) continue;
        log_.warn("the address guard will refuse a monitor the upgrade gave a check of its own",
                  {base::Attr("monitor", m.Monitor), base::Attr("name", m.Name),
                   base::Attr("owner", m.Owner), base::Attr("target", m.Target),
                   base::Attr("refusal", no->text())});
        if (refused.empty() || refused.back().first != m.Target) {
          refused.emplace_back(m.Target, no->text());
        }
        break;
      }
    }
    if (auto r = store::JudgeSplits(st_, refused); !r) {
      log_.warn("split checks judged, not recorded", {base::Attr("err", r.error())});
    }
  }
  auto known = store::RefusedSplitTargets(st_);
  if (!known) return;
  std::lock_guard lock(mu_);
  splitRefused_.clear();
  for (auto& [target, words] : *known) splitRefused_[target] = std::move(words);
}

}  // namespace kestrane::engine
