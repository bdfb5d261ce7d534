// Site presets: the monitors a site's type, tags, preset word and URLs imply, made to agree
// with the stored ones.
#include <fmt/format.h>

#include <chrono>
#include <map>

#include "base/text.hpp"
#include "checks/dns.hpp"
#include "checks/http.hpp"
#include "checks/rdap.hpp"
#include "checks/sitemap.hpp"
#include "config/config.hpp"
#include "engine/impl.hpp"
#include "engine/provision/names.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

using namespace std::chrono_literals;

namespace {

// A stored canonical address is used again while its last check is at most this old: at 23 hours
// it is reused, at 25 hours canonical() is called.
constexpr auto kCanonicalFresh = 24h;
// For an alias, which may answer with the page itself (200) or with a redirect; kMoved leaves 200
// out because a forwarding site has to redirect.
constexpr std::string_view kOkOrMoved = "200,301,302,307,308";
constexpr std::string_view kMoved = "301,302,307,308";

}  // namespace

namespace {

// One application of a site's preset: the site, its preset monitors keyed by source, and what
// the application created or re-targeted.
struct SitePreset {
  // The references point at the engine's members and at locals of ApplySitePreset, so a SitePreset
  // must not outlive that call.
  store::Store& st;
  const config::Config& cfg;
  const store::Site& site;
  base::Time now;
  base::Logger& log;
  // A snapshot from the start of the application: ensure and archive write to the store but leave
  // this map as it was, so find() keeps answering with the earlier rows.
  std::map<std::string, store::Monitor> existing;
  // Holds monitors created or re-targeted by ensure; one that was archived, or had just its
  // interval changed, is not listed.
  std::vector<store::Monitor> changed;

  // The pointer leads into the map and stays good as long as that entry is not erased; null means
  // the site has no monitor of this source.
  const store::Monitor* find(std::string_view source) const {
    auto it = existing.find(std::string(source));
    return it == existing.end() ? nullptr : &it->second;
  }

  // Ensures the monitor of one role: unchanged when it watches the wanted key, re-targeted
  // (keeping its id and check state) when it watches another, created when missing.
  base::Result<void> ensure(std::string_view role, std::string name, const store::Target& target,
                            base::Duration interval) {
    // The role is the monitor's identity within a site: role "dns" is stored as "preset:dns", the
    // same text the map is keyed by.
    const std::string source = "preset:" + std::string(role);
    const store::Scope global = store::Global();
    if (const store::Monitor* m = find(source)) {
      auto t = store::TargetByID(st, global, m->Target);
      // An equal key ends the work here, so the stored name, interval and thresholds stay even
      // when the caller passes others. If the target cannot be read, the monitor is re-targeted as
      // if the key differed.
      if (t && t->Key == store::OwnedKey(target.Key, m->Owner, site.Customer)) return {};
      auto moved = store::RetargetMonitor(st, global, m->ID, target, now);
      if (!moved) return base::fail(moved.error());
      // The later update starts from the row the re-target returned, not from the snapshot's,
      // which still names the former target and would be written back.
      store::Monitor updated = *moved;
      updated.Name = std::move(name);
      updated.Interval = wholeSeconds(interval);
      updated.Thresholds.clear();
      auto saved = store::UpdateMonitor(st, global, updated, now);
      if (!saved) return base::fail(saved.error());
      changed.push_back(*saved);
      return {};
    }
    store::Monitor m;
    m.Name = std::move(name);
    m.Owner = site.Customer;
    m.Site = site.ID;
    m.Interval = wholeSeconds(interval);
    // Set at creation only; a re-target keeps the timeout the monitor already has.
    m.Timeout = wholeSeconds(cfg.checks.timeout.value);
    m.Source = source;
    auto made = store::CreateMonitor(st, global, m, target, now);
    if (!made) return base::fail(made.error());
    changed.push_back(*made);
    return {};
  }

  // Archives the monitor of a source when there is one.
  base::Result<void> archive(std::string_view source) {
    const store::Monitor* m = find(source);
    // Nothing to archive counts as success, so callers need not ask first whether the role exists.
    if (m == nullptr) return {};
    return store::ArchiveMonitor(st, store::Global(), m->ID, now);
  }
  // For a monitor the site no longer wants: a failed archive leaves it running, which does
  // not stop the rest of the preset.
  void archiveQuietly(std::string_view source) {
    if (auto r = archive(source); !r)
      log.error("preset monitor not archived",
                {base::Attr("source", source), base::Attr("err", r.error())});
  }
};

store::Target dnsTarget(const checks::DNSParams& p) { return targetOf("dns", p); }

store::Target rdapTarget(const std::string& domain) {
  checks::RDAPParams p;
  p.Domain = domain;
  return targetOf("rdap", p);
}

store::Target httpTarget(const checks::HTTPParams& p) { return targetOf("http", p); }

}  // namespace

// Takes the site's lock, reads the site and its monitors, then follows one of four branches, the
// first that fits: preset word "unhosted", type "alias", tag "dns-only", or the full set. An error
// returns at once and nothing here undoes the steps already stored; a repeated call passes over
// roles whose target already matches.
base::Result<std::vector<store::Monitor>> EngineImpl::ApplySitePreset(const base::Context& ctx,
                                                                      const store::Scope& actor,
                                                                      std::string_view domain,
                                                                      base::Time now) {
  // Two applications to one site at once (the queue and an API request) would each see the
  // other's role missing and create it twice: they take turns.
  const std::string key = base::to_lower(base::trim(domain));
  // Held until the function returns. The monitors must be read after this point, or a waiting call
  // would work from a list made before the other one created its roles. Lower-casing and trimming
  // make all spellings of a domain share one lock.
  auto held = siteLocks_.lock(ctx, key, "preset of " + key);
  if (!held) return base::fail(held.error());

  // The one lookup in the caller's scope: it decides whether the actor reaches this site. All
  // later store calls use the global scope, so it has to stay ahead of them.
  auto found = store::SiteByDomain(st_, actor, domain);
  if (!found) return base::fail(found.error());
  const store::Site site = std::move(*found);
  if (site.Archived != base::Time{}) {
    // The client archived it: a conflict with its state, not a failure of the service.
    return base::fail(base::ErrKind::conflict, fmt::format("site {} is archived", site.Domain));
  }

  const store::Scope global = store::Global();
  store::MonitorFilter filter;
  filter.Site = site.ID;
  auto monitors = store::Monitors(st_, global, filter);
  if (!monitors) return base::fail(monitors.error());

  // Not used by name again; it counts through its lifetime, which covers every return below,
  // failing ones included.
  const ReloadAsk ask{*this};
  SitePreset ps{st_, cfg_, site, now, log_, {}, {}};
  // Read in name-then-id order, so the later of two monitors sharing a source wins.
  for (auto& m : *monitors) ps.existing[m.Source] = m;

  const std::string& d = site.Domain;
  // True when the domain is its own registrable name; the registration monitor is created only
  // then, since a name below it has no registration of its own.
  const bool reg = d == registrable(d);
  const bool principal = site.Type == "principal";

  if (site.Preset == "unhosted") {
    // Taken before the loop, so the creation steps below run only for roles the site did not have;
    // an existing dns monitor keeps its target and is not re-targeted by ensure.
    const bool had_dns = ps.find("preset:dns") != nullptr;
    const bool had_rdap = ps.find("preset:rdap") != nullptr;
    for (auto& [source, m] : ps.existing) {
      // Monitors from other sources are not the preset's to touch, and a registration monitor
      // stays as it is.
      if (!source.starts_with("preset:") || source == "preset:rdap") continue;
      if (source == "preset:dns" && reg) {
        // 86400 seconds is one day, the same 24h a newly created monitor gets below, so a kept one
        // and a new one run equally often.
        if (m.Interval != 86400) {
          store::Monitor updated = m;
          updated.Interval = 86400;
          auto saved = store::UpdateMonitor(st_, global, updated, now);
          if (!saved) return base::fail(saved.error());
        }
        continue;
      }
      // Everything else of the preset goes, including the dns monitor of a domain that is not
      // registrable. A failure here ends the application, unlike archiveQuietly.
      if (auto r = store::ArchiveMonitor(st_, global, m.ID, now); !r) return base::fail(r.error());
    }
    if (!had_dns && reg) {
      checks::DNSParams p;
      p.Name = d;
      if (auto r = ps.ensure("dns", d + " DNS", dnsTarget(p), 24h); !r)
        return base::fail(r.error());
    }
    if (!had_rdap && principal && reg) {
      if (auto r = ps.ensure("rdap", d + " registration", rdapTarget(d), cfg_.Interval("rdap"));
          !r) {
        return base::fail(r.error());
      }
    }
  } else if (site.Type == "alias") {
    std::string parent;
    if (site.ParentSite != 0) {
      // The parent only enters the monitor's name, so a failed lookup is no error: the name is
      // then "a.example alias" instead of "a.example alias to b.example".
      if (auto p = store::SiteByID(st_, global, site.ParentSite)) parent = p->Domain;
    }
    checks::HTTPParams redirect;
    redirect.URL = "https://" + d + "/";
    redirect.Status = std::string(kOkOrMoved);
    std::string name = d + " alias";
    if (!parent.empty()) name += " to " + parent;
    if (auto r = ps.ensure("redirect", name, httpTarget(redirect), cfg_.Interval("redirect")); !r) {
      return base::fail(r.error());
    }
    checks::DNSParams dns;
    dns.Name = d;
    dns.Zone = reg;
    dns.AllNS = true;
    if (auto r = ps.ensure("dns", d + " DNS", dnsTarget(dns), cfg_.Interval("dns")); !r) {
      return base::fail(r.error());
    }
    // An alias needs only to be registrable here; the other branches also ask for the type
    // "principal".
    if (reg) {
      if (auto r = ps.ensure("rdap", d + " registration", rdapTarget(d), cfg_.Interval("rdap"));
          !r) {
        return base::fail(r.error());
      }
    }
  } else if (hasTag(site, "dns-only")) {
    checks::DNSParams dns;
    dns.Name = d;
    dns.Zone = site.Type != "subdomain";
    dns.AllNS = true;
    if (auto r = ps.ensure("dns", d + " DNS", dnsTarget(dns), cfg_.Interval("dns")); !r) {
      return base::fail(r.error());
    }
    if (principal && reg) {
      if (auto r = ps.ensure("rdap", d + " registration", rdapTarget(d), cfg_.Interval("rdap"));
          !r) {
        return base::fail(r.error());
      }
    }
    // Runs after the dns monitor is ensured, so a failure there returns with the web monitors
    // still in place.
    for (std::string_view source :
         {"preset:http", "preset:tls", "preset:sitemap", "preset:paired", "preset:redirect"}) {
      ps.archiveQuietly(source);
    }
  } else {
    std::string watched;
    std::string forward;
    if (!site.CheckURL.empty()) {
      // A set check URL wins over any canonical address and leaves forward empty, so such a site
      // is never treated as forwarding.
      watched = site.CheckURL;
    } else if (!site.CanonicalURL.empty() && now - site.CanonicalChecked <= kCanonicalFresh &&
               (!site.Forward.empty() || ownName(site, site.CanonicalURL))) {
      watched = site.CanonicalURL;
      forward = site.Forward;
    } else {
      std::tie(watched, forward) = canonical(ctx, site, now);
    }

    if (!forward.empty()) {
      // A forwarding site is watched at its own front page and must answer with a redirect; the
      // address it leads to appears only in the monitor's name.
      checks::HTTPParams p;
      p.URL = "https://" + d + "/";
      p.Status = std::string(kMoved);
      if (auto r = ps.ensure("http", d + " → " + forward, httpTarget(p), cfg_.Interval("http"));
          !r) {
        return base::fail(r.error());
      }
      ps.archiveQuietly("preset:paired");
    } else {
      checks::HTTPParams p;
      p.URL = watched;
      if (auto r = ps.ensure("http", d, httpTarget(p), cfg_.Interval("http")); !r) {
        return base::fail(r.error());
      }
    }
    // This preset has no tls role, as an http run hands over the certificate it met. Unlike the
    // quiet archives, a failure here stops the application.
    if (auto r = ps.archive("preset:tls"); !r) return base::fail(r.error());

    checks::DNSParams dns;
    dns.Name = d;
    dns.Zone = site.Type != "subdomain";
    dns.Outside = site.Host == 0;
    dns.AllNS = true;
    dns.WWW = principal && reg;
    for (const auto& a : site.PanelAddrs) dns.WantV6 = dns.WantV6 || a.find(':') != a.npos;
    dns.DNSSEC = hasTag(site, "infra");
    if (auto r = ps.ensure("dns", d + " DNS", dnsTarget(dns), cfg_.Interval("dns")); !r) {
      return base::fail(r.error());
    }
    if (principal && reg) {
      if (auto r = ps.ensure("rdap", d + " registration", rdapTarget(d), cfg_.Interval("rdap"));
          !r) {
        return base::fail(r.error());
      }
    }
    // Mode "always" gets a standing paired monitor; under "auto" the ordinary http run decides on
    // a warm partner itself, in pairDecision.
    if (principal && forward.empty() && cfg_.PairedMode() == "always") {
      checks::HTTPParams p;
      p.URL = watched;
      p.Paired = true;
      if (auto r = ps.ensure("paired", d + " cold/warm", httpTarget(p), cfg_.Interval("paired"));
          !r) {
        return base::fail(r.error());
      }
    } else {
      ps.archiveQuietly("preset:paired");
    }
    if (site.Type == "subdomain") {
      ps.archiveQuietly("preset:sitemap");
    } else {
      checks::SitemapParams p;
      p.Domain = d;
      if (auto r = ps.ensure("sitemap", d + " sitemap", targetOf("sitemap", p),
                             cfg_.Interval("sitemap"));
          !r) {
        return base::fail(r.error());
      }
    }
  }

  // A member is not moved implicitly on return, so without std::move the whole list would be
  // copied.
  return std::move(ps.changed);
}

// Reads and clears the flag under one lock, so a request is handed to a single caller and one made
// just afterwards waits for the next call.
bool EngineImpl::takeReload() {
  std::lock_guard lock(loopMu_);
  return std::exchange(reload_, false);
}

}  // namespace kestrane::engine
