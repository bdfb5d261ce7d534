// Core checks: the monitors of the service's own infrastructure (the operator's name servers,
// the infrastructure domains, the service and its state directory), kept in line with the
// configuration; and the installation of saved settings that may change them.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>

#include "checks/dns.hpp"
#include "checks/rdap.hpp"
#include "checks/self.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/provision/names.hpp"
#include "store/access/settings.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCore = "preset:core:";
// A pass is a few dozen store calls; a pass still running after this is stuck.
constexpr auto kCorePassWait = 60s;

// One core check: what its monitor is called and watches.
struct CoreSpec {
  std::string source;
  std::string name;
  store::Target target;
  base::Duration interval{};
};

// One pass over the core monitors.
struct CorePass {
  store::Store& st;
  base::Time now;
  int timeout = 0;
  std::map<std::string, store::Monitor> existing;
  std::set<std::string> wanted;
  int created = 0;

  base::Result<void> create(const CoreSpec& s, std::int64_t host) {
    store::Monitor m;
    m.Name = s.name;
    m.Source = s.source;
    m.Interval = wholeSeconds(s.interval);
    m.Timeout = timeout;
    m.Host = host;
    auto made = store::CreateMonitor(st, store::Global(), m, s.target, now);
    if (!made) return base::fail(made.error());
    ++created;
    return {};
  }

  // The existing monitor of the spec's source when it still watches the spec's key; an
  // existing one watching something else (or whose target cannot be read) is archived.
  base::Result<const store::Monitor*> keep(const CoreSpec& s) {
    auto it = existing.find(s.source);
    if (it == existing.end()) return nullptr;
    if (auto t = store::TargetByID(st, store::Global(), it->second.Target);
        t && t->Key == s.target.Key) {
      return &it->second;
    }
    if (auto r = store::ArchiveMonitor(st, store::Global(), it->second.ID, now); !r) {
      return base::fail(r.error());
    }
    return nullptr;
  }

  // A name server's check: kept (name and host corrected) or made.
  base::Result<void> nameserver(const CoreSpec& s, std::int64_t host) {
    wanted.insert(s.source);
    auto kept = keep(s);
    if (!kept) return base::fail(kept.error());
    if (const store::Monitor* m = *kept) {
      if ((m->Host == 0 && host != 0) || m->Name != s.name) {
        store::Monitor fixed = *m;
        fixed.Host = host;
        fixed.Name = s.name;
        if (auto r = store::UpdateMonitor(st, store::Global(), fixed, now); !r) {
          return base::fail(r.error());
        }
      }
      return {};
    }
    return create(s, host);
  }

  // A domain or service check: kept as it is, or made. With `shared`, a target another live
  // monitor already watches gets no core monitor.
  base::Result<void> plain(const CoreSpec& s, bool shared) {
    wanted.insert(s.source);
    auto kept = keep(s);
    if (!kept) return base::fail(kept.error());
    if (*kept != nullptr) return {};
    if (shared) {
      if (auto t = store::TargetByKey(st, store::Global(), s.target.Key)) {
        store::MonitorFilter f;
        f.Target = t->ID;
        if (auto others = store::Monitors(st, store::Global(), f); others && !others->empty()) {
          wanted.erase(s.source);
          return {};
        }
      }
    }
    return create(s, 0);
  }
};

}  // namespace

base::Result<void> EngineImpl::ApplyCoreChecks(base::Time now) {
  // Passes take turns: two at once (the start-up's and a settings change) would each find a
  // monitor missing and make it twice.
  std::unique_lock pass(coreMu_, std::defer_lock);
  if (!pass.try_lock_for(kCorePassWait)) {
    return base::fail(base::ErrKind::deadline, "core checks: another pass is still running");
  }

  const store::Scope global = store::Global();
  auto all = store::Monitors(st_, global, store::MonitorFilter{});
  if (!all) return base::fail(all.error());
  const ReloadAsk ask{*this};

  CorePass cp{st_, now, wholeSeconds(cfg_.checks.timeout.value), {}, {}, 0};
  for (const auto& m : *all) {
    if (m.Source.starts_with(kCore)) cp.existing.try_emplace(m.Source, m);
  }

  const base::Duration dns_every = cfg_.Interval("dns");
  const base::Duration rdap_every = cfg_.Interval("rdap");

  // A server listed in two sets, or twice in one, is one name server: handled once.
  std::set<std::string> servers;
  for (const auto& set : cfg_.NameserverSets()) {
    for (const auto& listed : set.servers) {
      const std::string server = coreName(listed);
      if (server.empty() || !servers.insert(server).second) continue;
      std::int64_t host = 0;
      if (auto h = store::HostByName(st_, global, server)) host = h->ID;
      for (int family : {4, 6}) {
        checks::DNSParams p;
        p.Name = registrable(server);
        p.Types = {"SOA", "A", "AAAA"};
        p.Resolver = server;
        p.Family = family;
        p.NoAuthoritative = true;
        CoreSpec spec{fmt::format("{}ns:{}:{}", kCore, server, family),
                      fmt::format("{} DNS IPv{}", server, family), targetOf("dns", p), dns_every};
        if (auto r = cp.nameserver(spec, host); !r) return r;
      }
    }
  }

  std::set<std::string> domains;
  for (const auto& listed : cfg_.InfraDomains()) {
    const std::string domain = coreName(listed);
    if (domain.empty() || !domains.insert(domain).second) continue;
    checks::DNSParams zone;
    zone.Name = domain;
    zone.AllNS = true;
    zone.DNSSEC = true;
    if (auto r = cp.plain({std::string(kCore) + "zone:" + domain, domain + " zone",
                           targetOf("dns", zone), dns_every},
                          true);
        !r) {
      return r;
    }
    checks::RDAPParams reg;
    reg.Domain = domain;
    if (auto r = cp.plain({std::string(kCore) + "registration:" + domain, domain + " registration",
                           targetOf("rdap", reg), rdap_every},
                          true);
        !r) {
      return r;
    }
  }

  if (auto r = cp.plain({std::string(kCore) + "self", "Kestrane itself",
                         targetOf("self", checks::SelfParams{}), 30s},
                        false);
      !r) {
    return r;
  }
  if (auto r = cp.plain({std::string(kCore) + "storage", "Kestrane's state directory",
                         targetOf("storage", checks::StorageParams{}), 5min},
                        false);
      !r) {
    return r;
  }

  for (const auto& [source, m] : cp.existing) {
    if (cp.wanted.contains(source)) continue;
    if (auto r = store::ArchiveMonitor(st_, global, m.ID, now); !r) return r;
  }

  if (cp.created > 0) {
    log_.info("core infrastructure checks", {base::Attr("created", cp.created)});
  }
  return {};
}

base::Result<void> EngineImpl::ApplySettings() {
  auto saved = store::Settings(st_, store::Global());
  if (!saved) return base::fail(saved.error());
  if (auto r = cfg_.SetOverrides(std::move(*saved)); !r) return r;
  const config::BudgetFigures rates = cfg_.BudgetRates();
  sched_->SetBudget(rates.global, rates.per_host, rates.incident_share);
  sched_->SetKindRates(cfg_.KindRates());
  if (auto r = ApplyCoreChecks(base::now(Now)); !r) {
    log_.warn("core checks", {base::Attr("err", r.error())});
  }
  Reload();
  return {};
}

}  // namespace kestrane::engine
