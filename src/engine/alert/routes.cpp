// Alert routing: the cached alert rules, the route of one monitor, the redundancy softening of
// host and core alerts, and the name quiet patterns are matched against.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "config/config.hpp"
#include "engine/impl.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/alerting/channels.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kRulesFresh = 30s;

std::string ruleKey(std::string_view kind, std::int64_t id) {
  return fmt::format("{}:{}", kind, id);
}

}  // namespace

std::optional<store::AlertRule> EngineImpl::rule(std::string_view kind, std::int64_t id) {
  const base::Time now = base::now(Now);
  const std::string key = ruleKey(kind, id);
  auto lookup =
      [&](const std::map<std::string, store::AlertRule>& m) -> std::optional<store::AlertRule> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(rulesMu_);
    if (!base::is_zero(rulesAt_) && rulesByID_ && now - rulesAt_ < kRulesFresh) {
      return lookup(*rulesByID_);
    }
    generation = rulesGen_;
  }
  auto rules = store::AlertRules(st_, store::Global());
  // A failed load leaves the cache stale, so the next look-up tries again.
  if (!rules) return std::nullopt;
  if (RulesRead) RulesRead();
  auto fresh = std::make_shared<std::map<std::string, store::AlertRule>>();
  for (auto& r : *rules) (*fresh)[ruleKey(r.ScopeKind, r.ScopeRef)] = std::move(r);
  {
    std::unique_lock lock(rulesMu_);
    // A change invalidated while this load was under way may be missing from it: the cache
    // then stays stale, so the next look-up reads the rules again.
    if (rulesGen_ == generation) {
      rulesByID_ = fresh;
      rulesAt_ = now;
    }
  }
  return lookup(*fresh);
}

void EngineImpl::InvalidateRules() {
  std::unique_lock lock(rulesMu_);
  ++rulesGen_;
  rulesAt_ = base::Time{};
}

Route EngineImpl::routeFor(const store::Monitor& m, std::int64_t host, std::int64_t group,
                           std::string_view scope) {
  Route out;
  // The rules from the narrowest scope to the widest; the monitor's own list sits between
  // its rule and its site's (and, holding no importance, speaks only for channels).
  std::vector<std::optional<store::AlertRule>> rules;
  rules.push_back(rule("monitor", m.ID));
  if (m.Site != 0) rules.push_back(rule("site", m.Site));
  if (host != 0) rules.push_back(rule("host", host));
  if (group != 0) rules.push_back(rule("group", group));
  rules.push_back(rule("global", 0));
  if (rules.front() && rules.front()->Channels) {
    out.channels = rules.front()->Channels;
  } else if (!m.Channels.empty()) {
    out.channels = m.Channels;
    out.own = true;
  } else {
    for (std::size_t i = 1; i < rules.size(); ++i) {
      if (rules[i] && rules[i]->Channels) {
        out.channels = rules[i]->Channels;
        break;
      }
    }
  }
  for (const auto& r : rules) {
    if (!r) continue;
    if (auto shift = store::ImportanceFor(r->Importance, scope)) {
      out.importance = shift;
      break;
    }
  }
  return out;
}

bool EngineImpl::mayRouteTo(const store::Monitor& m, const store::Channel& ch) {
  if (ch.Owner == 0 && ch.OwnerUser == 0) return true;
  if (ch.OwnerUser != 0) {
    auto reader = readerOf(ch);
    return reader && fits(m, *reader);
  }
  if (m.Owner == 0) {
    // The operators' check of a customer's site speaks to that site's side alone: once the
    // site changed hands, the previous customer's channel no longer hears it, whatever rule
    // still names it. Their checks of no site go where their rules send them.
    if (m.Site == 0) return true;
    auto site = store::SiteByID(st_, store::Global(), m.Site);
    if (!site) return false;
    return site->Customer != 0 &&
           (site->Customer == ch.Owner || customerUnder(site->Customer, ch.Owner));
  }
  // A customer's channel hears its own side's checks and those of its tree; the checks of a
  // reseller's tree top may also speak to its direct clients' channels.
  return ch.Owner == m.Owner || customerUnder(m.Owner, ch.Owner) ||
         customerUnder(ch.Owner, m.Owner);
}

EngineImpl::Routes EngineImpl::routesOf(const planned& p) {
  Routes out;
  const std::string scope = alertScope(p);
  std::map<std::int64_t, std::vector<std::int64_t>> defaults;  // by owner, read once each
  for (const auto& mon : p.monitors) {
    if (!mon.Enabled) continue;
    const Route route = routeFor(mon, p.host, p.group, scope);
    if (!route.channels && !defaults.contains(mon.Owner)) {
      defaults[mon.Owner] = defaultChannels(mon.Owner);
    }
    for (std::int64_t id : route.channels ? *route.channels : defaults[mon.Owner]) {
      out.to[id].push_back({&mon, route.own});
    }
  }
  return out;
}

std::vector<std::int64_t> EngineImpl::routedThrough(const Routes& routes,
                                                    const store::Channel& ch) {
  std::vector<std::int64_t> out;
  auto it = routes.to.find(ch.ID);
  if (it == routes.to.end()) return out;
  for (const auto& [mon, own] : it->second) {
    if (!mayRouteTo(*mon, ch)) continue;
    out.push_back(mon->ID);
  }
  return out;
}

std::optional<EngineImpl::Redundancy> EngineImpl::redundancy(std::int64_t group,
                                                             std::int64_t host) {
  if (group == 0) return std::nullopt;
  auto groups = store::HostGroups(st_, store::Global());
  if (!groups) return std::nullopt;
  bool redundant = false;
  for (const auto& g : *groups) {
    if (g.ID == group) redundant = g.Redundant;
  }
  if (!redundant) return std::nullopt;
  auto hosts = store::Hosts(st_, store::Global(), "", "", false);
  if (!hosts) return std::nullopt;
  Redundancy r;
  for (const auto& h : *hosts) {
    if (h.Group != group) continue;
    ++r.total;
    if (h.ID != host && h.Status == "ok") ++r.answering;
  }
  if (r.total <= 1) return std::nullopt;
  return r;
}

std::pair<int, std::string> EngineImpl::softenForRedundancy(const planned& p,
                                                            std::string_view scope) {
  if (scope != "host" && scope != "core") return {0, {}};
  auto r = redundancy(p.group, p.host);
  if (!r) return {0, {}};
  if (r->answering > 0) {
    return {-2, fmt::format("{} of {} still answering", r->answering, r->total)};
  }
  return {0, fmt::format("none of the {} are answering \u2014 the service is gone, not degraded",
                         r->total)};
}

std::string EngineImpl::subjectName(const planned& p) {
  if (p.site != 0) {
    if (auto s = store::SiteByID(st_, store::Global(), p.site)) return s->Domain;
  }
  if (!p.monitors.empty()) return p.monitors.front().Name;
  return std::string(store::BaseKey(p.TargetRow.Key));
}

}  // namespace kestrane::engine
