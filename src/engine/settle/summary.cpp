// The fleet summary (summary.hpp), the blindness record and the acknowledgement test.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.hpp"
#include "engine/impl.hpp"
#include "store/frame/scope.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

namespace {

using J = nlohmann::ordered_json;

// Where a site's status puts it: counted only, unknown, down or degraded.
enum class siteClass { fine, unknown, down, degraded };

// A status that no branch names falls through to degraded, so a newly added status shows up as
// wrong until it is listed here as fine.
siteClass classify(std::string_view status) {
  if (status == "ok" || status == "paused" || status == "expired" || status == "disabled" ||
      status == "suspended" || status == "external") {
    return siteClass::fine;
  }
  if (status == "unknown") return siteClass::unknown;
  if (status == "down") return siteClass::down;
  return siteClass::degraded;
}

// Worst first, by the rank from wrongness. The sort is stable, so entries of equal rank keep the
// order in which they were collected.
template <class T>
void sortWrong(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
    return wrongness(a.Status) < wrongness(b.Status);
  });
}

// A host service's name without the host's name in front: "web1 disk" on web1 is "disk".
std::string serviceName(std::string_view monitor, std::string_view host, std::string_view kind) {
  std::string_view n = monitor;
  if (!host.empty() && n.starts_with(host)) n.remove_prefix(host.size());
  n = base::trim(n);
  // A monitor named exactly like its host has nothing left after the cut, so the check's kind
  // stands in for the name.
  return n.empty() ? std::string(kind) : std::string(n);
}

}  // namespace

// The lower the number, the earlier the entry is listed. Statuses not named here share rank 3 and
// come last.
int wrongness(std::string_view status) {
  if (status == "down" || status == "unreachable") return 0;
  if (status == "confirming" || status == "recovering") return 1;
  if (status == "degraded" || status == "inconsistent") return 2;
  return 3;
}

// Failing to read hosts or sites fails the whole summary. Failing to read monitors or checks does
// not: the summary is still returned, without the service and core rows.
base::Result<engine::Summary> EngineImpl::Summary(const store::Scope& scope, base::Time now) {
  auto hosts = store::Hosts(st_, scope, "", "", false);
  if (!hosts) return base::fail(hosts.error());
  auto sites = store::Sites(st_, scope, store::SiteFilter{});
  if (!sites) return base::fail(sites.error());

  engine::Summary out;
  out.Sites = static_cast<int>(sites->size());
  out.Since = Started();
  // Read once, so that the flag, the start and the reason come from the same reading.
  const Sight b = Blind();
  out.Blind = b.on;
  out.BlindSince = b.since;
  out.BlindWhy = b.reason;

  std::vector<HostSummary> entries;
  std::map<std::int64_t, std::size_t> byID;
  for (const auto& h : *hosts) {
    // Holds positions rather than pointers, because entries may move its elements as it grows.
    byID[h.ID] = entries.size();
    entries.push_back(HostSummary{h.ID, h.Name, h.Status, h.StatusSince, {}, 0, {}});
  }
  // Collects the sites whose host is not among the hosts read for this scope. It is added to the
  // output only if it gets a site.
  HostSummary unlisted{0, "", "ok", {}, {}, 0, {}};

  for (const auto& s : *sites) {
    auto at = byID.find(s.Host);
    HostSummary& e = at == byID.end() ? unlisted : entries[at->second];
    // Counted before the status is looked at, so the host's site total includes fine and unknown
    // sites that never reach its wrong list.
    ++e.Sites;
    switch (classify(s.Status)) {
      case siteClass::fine:
        // This continues the loop over sites, while the break in the down and degraded cases
        // leaves only the switch and goes on to the push below.
        continue;
      case siteClass::unknown:
        ++out.Unknown;
        continue;
      case siteClass::down:
        ++out.Down;
        break;
      case siteClass::degraded:
        ++out.Degraded;
        break;
    }
    e.Wrong.push_back(SiteSummary{s.ID, s.Domain, s.Status, s.StatusReason, s.StatusSince});
  }

  // A limited reader counts only the targets its own monitors plan: the fleet's size, and how
  // it changes, is the operators' to read, not another side's.
  std::set<std::int64_t> ownTargets;
  const bool global = scope.IsGlobal();
  auto monitors = store::Monitors(st_, scope, store::MonitorFilter{});
  if (monitors && !global) {
    for (const auto& m : *monitors) ownTargets.insert(m.Target);
  }
  // The checks are read without a scope. What keeps other sides' checks out is the kept map, built
  // from the scoped monitors: a target missing from it is never reported.
  if (auto checks = store::EnabledChecks(st_)) {
    std::map<std::int64_t, store::Monitor> kept;  // by target; a later monitor replaces
    if (monitors) {
      for (const auto& m : *monitors) {
        if (m.Host != 0 || m.Source.starts_with("preset:core:")) kept[m.Target] = m;
      }
    }
    // An empty or unknown state is not reported as wrong. The kept test also makes the later
    // kept.at call unable to throw.
    const auto wrong = [&kept](const store::ScheduledCheck& c) {
      return kept.contains(c.Target) && !c.State.empty() && c.State != "ok" && c.State != "unknown";
    };
    // Gathered first so that Held is asked once for the whole set instead of once per check.
    std::vector<std::int64_t> failing;
    for (const auto& c : *checks) {
      if (wrong(c)) failing.push_back(c.Target);
    }
    const std::set<std::int64_t> held = Held(scope, failing, now);
    // An acknowledgement reads as one when it speaks for the viewer.
    const Audience who = audienceOf(scope);
    const auto ackedFor = [&](std::int64_t target, std::int64_t incident) {
      const std::optional<planned> p = entry(target);
      // With no plan entry for the target, only the incident itself can be asked, without regard
      // to the viewer.
      return p ? acked(incident, &*p, who) : acked(incident);
    };
    for (const auto& c : *checks) {
      if (!wrong(c)) continue;
      const store::Monitor& m = kept.at(c.Target);
      // Filled by position, so the order must follow the struct's fields. The blank third value is
      // the host name, set further down for host services and left blank for core ones.
      SvcSummary svc{m.ID,
                     m.Name,
                     "",
                     c.State,
                     c.LastError,
                     c.StateSince,
                     c.Incident != 0 && ackedFor(c.Target, c.Incident),
                     held.contains(c.Target)};
      // Tested before the host, so a core monitor that also has a host is listed once, under core.
      if (m.Source.starts_with("preset:core:")) {
        out.Core.push_back(std::move(svc));
        ++out.InfraWrong;
        continue;
      }
      auto at = byID.find(m.Host);
      // Skipped before the counter, so InfraWrong equals the number of core and service rows
      // shown.
      if (at == byID.end()) continue;
      HostSummary& e = entries[at->second];
      svc.Host = e.Name;
      svc.Name = serviceName(m.Name, e.Name, c.TargetRow.Kind);
      e.Services.push_back(std::move(svc));
      ++out.InfraWrong;
    }
  }

  // Each entry is sorted before it is moved out. From here on entries holds moved-from values and
  // byID must not be used to reach them.
  for (auto& e : entries) {
    sortWrong(e.Wrong);
    sortWrong(e.Services);
    out.Hosts.push_back(std::move(e));
  }
  sortWrong(out.Core);
  if (unlisted.Sites > 0) {
    sortWrong(unlisted.Wrong);
    out.Hosts.push_back(std::move(unlisted));
  }
  out.Targets = static_cast<int>(global ? planSize() : plannedOf(ownTargets));
  return out;
}

// ---- JSON forms ----

namespace {

// A zero time leaves the key out altogether.
void time_if(J& j, const char* key, base::Time t) {
  if (!base::is_zero(t)) j[key] = base::json_time(t);
}

// An empty list is written as null, not as an empty array.
template <class T>
J list_or_null(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  J a = J::array();
  for (const auto& x : v) a.push_back(to_json(x));
  return a;
}

}  // namespace

J to_json(const SiteSummary& s) {
  J j;
  j["id"] = s.ID;
  j["domain"] = s.Domain;
  j["status"] = s.Status;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  time_if(j, "since", s.Since);
  return j;
}

J to_json(const SvcSummary& s) {
  J j;
  j["monitor"] = s.Monitor;
  j["name"] = s.Name;
  if (!s.Host.empty()) j["host"] = s.Host;
  j["status"] = s.Status;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  time_if(j, "since", s.Since);
  if (s.Acked) j["acked"] = true;
  if (s.Held) j["held"] = true;
  return j;
}

J to_json(const HostSummary& h) {
  J j;
  j["id"] = h.ID;
  j["name"] = h.Name;
  j["status"] = h.Status;
  time_if(j, "since", h.Since);
  // Unlike services, this stays an array when empty.
  J wrong = J::array();
  for (const auto& w : h.Wrong) wrong.push_back(to_json(w));
  j["wrong"] = std::move(wrong);
  j["sites"] = h.Sites;
  j["services"] = list_or_null(h.Services);
  return j;
}

J to_json(const Summary& s) {
  J j;
  j["hosts"] = list_or_null(s.Hosts);
  j["core"] = list_or_null(s.Core);
  j["sites"] = s.Sites;
  j["down"] = s.Down;
  j["degraded"] = s.Degraded;
  j["unknown"] = s.Unknown;
  j["targets"] = s.Targets;
  j["infra_wrong"] = s.InfraWrong;
  // Both times here are written even when zero, unlike those that go through time_if.
  j["since"] = base::json_time(s.Since);
  j["blind"] = s.Blind;
  j["blind_since"] = base::json_time(s.BlindSince);
  if (!s.BlindWhy.empty()) j["blind_why"] = s.BlindWhy;
  return j;
}

}  // namespace kestrane::engine
