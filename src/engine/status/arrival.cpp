// What a domain's DNS answers tell besides the DNS verdict: whether an "external" site's name
// has come to point at its host (the site then arrives, with its HTTP checks asked at once),
// and whether the domain is delegated to the operator's own name-server sets.
#include <algorithm>
#include <chrono>
#include <set>

#include "base/text.hpp"
#include "checks/dns.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/status/internal.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

// A name-server name as the sets compare it: trimmed, one final dot dropped, lower case.
std::string nsName(std::string_view name) {
  std::string s(base::trim(name));
  // The emptiness test must come first, since back() on an empty string is undefined. A lone "."
  // ends up empty here.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return base::to_lower(s);
}

// Names that normalise to nothing are dropped and duplicates collapse, so the sizes and
// memberships compared in managedNS count distinct servers.
std::set<std::string> nsNames(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& n : names) {
    if (std::string s = nsName(n); !s.empty()) out.insert(std::move(s));
  }
  return out;
}

// A set iterates in sorted order, so the text does not change when a delegation lists the same
// servers in another order.
std::string joinSet(const std::set<std::string>& names, std::string_view sep) {
  return base::join(std::vector<std::string>(names.begin(), names.end()), sep);
}

}  // namespace

// Judges the parent's delegation against each configured set in turn. A wholly present set settles
// the answer as "ours" or "mixed"; otherwise the best partial match gives "mixed", and no match at
// all gives "other". No value means there is nothing to judge, and noteManagedNS then leaves the
// stored state alone.
std::optional<std::pair<std::string, std::string>> managedNS(std::string_view policy,
                                                             const std::vector<config::NSSet>& sets,
                                                             const std::vector<std::string>& parent,
                                                             const std::vector<std::string>& zone) {
  const std::set<std::string> P = nsNames(parent);
  if (policy == "off" || sets.empty() || P.empty()) return std::nullopt;
  const std::set<std::string> Z = nsNames(zone);
  const bool strict = policy == "strict";
  std::string state = "other", detail;
  int best = -1;
  for (const auto& set : sets) {
    const std::set<std::string> V = nsNames(set.servers);
    // A set that names no server would be wholly present in every delegation.
    if (V.empty()) continue;
    std::set<std::string> missing;
    int present = 0;
    for (const auto& s : V) {
      if (P.contains(s)) {
        ++present;
      } else {
        missing.insert(s);
      }
    }
    if (missing.empty()) {
      std::set<std::string> extra, foreign;
      for (const auto& n : P) {
        if (V.contains(n)) continue;
        extra.insert(n);
        // An extra server is tolerated when the zone lists it too, unless the policy is strict.
        // With set S = {a, b} and parent {a, b, x}, a zone holding x gives "ours", "on S (+ x)"; a
        // zone without x gives "mixed", "on S, plus x (not in the zone)".
        if (strict || !Z.contains(n)) foreign.insert(n);
      }
      if (!foreign.empty()) {
        state = "mixed";
        detail = "on " + set.name + ", plus " + joinSet(foreign, ", ");
        if (!strict) detail += " (not in the zone)";
      } else {
        state = "ours";
        detail = "on " + set.name;
        if (!extra.empty()) detail += " (+ " + joinSet(extra, ", ") + ")";
      }
      // A complete set overrides any partial match noted earlier in the loop, and the first
      // complete one in configured order wins.
      return std::make_pair(state, detail);
    }
    // Strictly greater, so a tie keeps the earlier set. For parent {a1, b1, b2}, a set {a1, a2}
    // scores 1 and a later {b1, b2, b3} scores 2, so the detail names the later set without b3.
    if (present > 0 && present > best) {
      best = present;
      state = "mixed";
      detail = set.name + " without " + joinSet(missing, ", ");
    }
  }
  if (state == "other") {
    std::vector<std::string> names(P.begin(), P.end());
    const bool more = names.size() > 3;
    if (more) names.resize(3);
    detail = "on " + base::join(names, ", ") + (more ? "\u2026" : "");
  }
  return std::make_pair(state, detail);
}

void EngineImpl::noteManagedNS(std::string_view domain, const std::vector<std::string>& parent,
                               const std::vector<std::string>& zone, base::Time) {
  auto verdict = managedNS(cfg_.ManagedNS(), cfg_.NameserverSets(), parent, zone);
  if (!verdict) return;
  if (auto r = store::SetSiteNS(st_, domain, verdict->first, verdict->second); !r) {
    log_.warn("managed ns", {base::Attr("domain", domain), base::Attr("err", r.error())});
  }
}

// Acts only on a site that is "external" and has a known host; one address record matching one of
// the host's addresses is enough.
void EngineImpl::nameArrived(const planned& p, const checks::DNSOutcome& out, base::Time now) {
  if (p.site == 0) return;
  auto site = store::SiteByID(st_, store::Global(), p.site);
  if (!site || site->Status != "external" || site->Host == 0) return;
  const checks::DNSView* view = nullptr;
  if (out.Resolver && out.Resolver->Error.empty()) {
    view = &*out.Resolver;
  } else if (out.Authoritative) {
    view = &*out.Authoritative;
  } else {
    return;
  }
  auto host = store::HostByID(st_, store::Global(), site->Host);
  if (!host) return;
  bool points = false;
  for (const char* type : {"A", "AAAA", "a", "aaaa"}) {
    auto it = view->Records.find(type);
    if (it == view->Records.end()) continue;
    for (const auto& v : it->second) {
      const auto& addrs = host->Addresses;
      if (std::find(addrs.begin(), addrs.end(), v) != addrs.end()) points = true;
    }
  }
  if (!points) return;

  std::vector<std::int64_t> pages;
  {
    // Only the ids are gathered under the lock; the scheduler and siteArrived are called after it
    // is released.
    std::lock_guard lock(mu_);
    if (auto it = bySite_.find(site->ID); it != bySite_.end()) {
      for (const auto& e : it->second) {
        if (e->site == site->ID && e->TargetRow.Kind == "http") pages.push_back(e->TargetRow.ID);
      }
    }
  }
  for (std::int64_t id : pages) sched_->Schedule(id, now + 2s, -1, "the name now points here");
  if (!pages.empty()) {
    log_.info("a name arrived: its page is asked now",
              {base::Attr("site", site->Domain), base::Attr("host", host->Name)});
  }
  // Runs even when the site has no HTTP check to bring forward.
  siteArrived(*site, host->Name, now);
}

}  // namespace kestrane::engine
