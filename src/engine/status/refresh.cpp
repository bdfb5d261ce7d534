// Status refresh and publication: after a settled run, an acknowledgement, a plan rebuild, a
// site's arrival or a maintenance window's change the statuses are derived again; a changed one is
// stored, told as an event and published on the bus, and a site's problem tags follow.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/impl.hpp"
#include "engine/status/internal.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

namespace {

std::string statusLine(std::string_view name, std::string_view status, std::string_view reason) {
  std::string line = std::string(name) + " is " + std::string(status);
  if (!reason.empty()) line += ": " + std::string(reason);
  return line;
}

void publishSite(EngineImpl& e, std::int64_t id, const std::string& domain,
                 const std::string& status, const std::string& reason, std::int64_t host) {
  ojson msg;
  msg["kind"] = "site";
  msg["id"] = id;
  msg["domain"] = domain;
  msg["status"] = status;
  msg["reason"] = reason;
  msg["host"] = host;
  publishJSON(e, "status", msg);
}

// The history entry of a site's or a host's new status, said by the service itself.
store::Event statusEvent(base::Time now, std::string_view subject, std::int64_t id,
                         std::string_view name, const std::string& status,
                         const std::string& reason) {
  store::Event ev;
  ev.TS = now;
  ev.Kind = std::string(subject) + ".status";
  ev.SubjectKind = std::string(subject);
  ev.SubjectID = id;
  ev.Severity = severityFor(status);
  ev.Summary = statusLine(name, status, reason);
  ev.Actor = "server";
  return ev;
}

}  // namespace

std::string severityFor(std::string_view status) {
  if (status == "ok") return "ok";
  if (status == "down" || status == "unreachable") return "down";
  if (status == "degraded" || status == "shielded" || status == "inconsistent") return "warning";
  return "info";
}

std::optional<std::string> EngineImpl::refreshSiteStatus(std::int64_t site, base::Time now,
                                                         std::vector<statusSaid>& said) {
  const store::Scope global = store::Global();
  auto [status, reason] = siteStatus(site, now);
  best_effort(store::SetSiteProblems(st_, site, siteTroubles(site, status)),
              "site problems not stored", base::Attr("site", site));
  auto before = store::SiteByID(st_, global, site);
  auto changed = store::SetSiteStatus(st_, site, status, reason, now);
  if (!changed || !*changed) return std::nullopt;  // a failed write is no change
  auto after = store::SiteByID(st_, global, site);
  const std::string domain = after ? after->Domain : std::string();
  if (status != "unknown") {
    store::Event ev = statusEvent(now, "site", site, domain, status, reason);
    bool written = true;
    if (before && before->Status == status) {
      // Only the reason moved: a busy subject is damped.
      written = noteLine(ev, before->StatusReason, reason);
    } else {
      event(ev);
    }
    if (written) said.push_back(statusSaid{"site", site, reason});
  }
  publishSite(*this, site, domain, status, reason, after ? after->Host : 0);
  return status;
}

bool EngineImpl::refreshHostStatus(std::int64_t host, base::Time now,
                                   std::vector<statusSaid>& said) {
  const std::string status = hostStatus(host, now);
  auto changed = store::SetHostStatus(st_, host, status, now);
  if (!changed || !*changed) return false;
  auto h = store::HostByID(st_, store::Global(), host);
  const std::string name = h ? h->Name : std::string();
  const std::string reason = hostReason(host, status);
  event(statusEvent(now, "host", host, name, status, reason));
  said.push_back(statusSaid{"host", host, reason});
  ojson msg;
  msg["kind"] = "host";
  msg["id"] = host;
  msg["name"] = name;
  msg["status"] = status;
  publishJSON(*this, "status", msg);
  return true;
}

std::vector<statusSaid> EngineImpl::refreshStatuses(const planned& p, std::string_view,
                                                    std::string_view, base::Time now) {
  std::vector<statusSaid> said;
  // Served from elsewhere: nothing to watch closely until the name comes back. The check may
  // serve other sites (another customer's, say), and it waits only when none of them is
  // still served from here.
  bool away = false, watched = false;
  std::vector<std::int64_t> unchanged;
  for (std::int64_t site : p.sites()) {
    const auto status = refreshSiteStatus(site, now, said);
    if (status == "external") {
      away = true;
    } else if (status) {
      watched = true;
    } else {
      unchanged.push_back(site);
    }
  }
  for (std::size_t i = 0; away && !watched && i < unchanged.size(); ++i) {
    auto rec = store::SiteByID(st_, store::Global(), unchanged[i]);
    watched = !rec || rec->Status != "external";
  }
  if (away && !watched) sched_->SetNext(p.TargetRow.ID, now + 6h);
  if (p.hostLevel && p.host != 0) refreshHostStatus(p.host, now, said);
  return said;
}

void EngineImpl::RefreshSite(std::int64_t site, base::Time now) {
  applyPanel(site, now);
  auto [status, reason] = siteStatus(site, now);
  auto changed = store::SetSiteStatus(st_, site, status, reason, now);
  best_effort(store::SetSiteProblems(st_, site, siteTroubles(site, status)),
              "site problems not stored", base::Attr("site", site));
  if (!changed || !*changed) return;
  auto rec = store::SiteByID(st_, store::Global(), site);
  publishSite(*this, site, rec ? rec->Domain : std::string(), status, reason, rec ? rec->Host : 0);
}

void EngineImpl::RefreshIncident(std::int64_t incident, base::Time now) {
  auto inc = store::IncidentByID(st_, store::Global(), incident);
  if (!inc) return;
  std::optional<planned> copy;
  {
    std::lock_guard lock(mu_);
    if (auto it = plan_.find(inc->Target); it != plan_.end()) copy = *it->second;
  }
  if (!copy) return;
  (void)refreshStatuses(*copy, "", "", now);
  // An acknowledgement changes the rows of the check's sites and its machine's line even when
  // no status word moves (a service's mark): their revisions move, so live pages take them in.
  for (std::int64_t site : copy->sites()) touchSite(site);
  touch(0, copy->host);
}

void EngineImpl::RecheckMachine(std::int64_t host) {
  const base::Time now = base::now(Now);
  std::vector<std::int64_t> targets;
  {
    std::lock_guard lock(mu_);
    if (auto it = byHost_.find(host); it != byHost_.end()) {
      for (const auto& p : it->second) {
        const std::string& k = p->TargetRow.Kind;
        if (p->hostLevel && (k == "uptime" || k == "load" || k == "disk" || k == "smart" ||
                             k == "raid" || k == "temp")) {
          targets.push_back(p->TargetRow.ID);
        }
      }
    }
  }
  for (std::int64_t id : targets) sched_->Schedule(id, now, -1, "the machine changed");
}

}  // namespace kestrane::engine
