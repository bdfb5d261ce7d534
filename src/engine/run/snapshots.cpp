// The domain snapshots a settled run leaves behind: its DNS records, its registration data, the
// identity of its certificate and the disagreements of its name servers and resolvers, each
// written only when it differs from the newest of its kind, with a change event after the
// first. The texts they compare and tell with are in snapshot_texts.cpp.
#include "store/history/snapshots.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/dns.hpp"
#include "checks/rdap.hpp"
#include "checks/tls.hpp"
#include "engine/impl.hpp"
#include "engine/run/internal.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

using json = nlohmann::json;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return base::to_lower(a) == base::to_lower(b);
}

// The "dns" data as stored: keys ascending (the map's order), values as string arrays. Texts
// that are not UTF-8 are written with replacement characters rather than dropped.
std::string snapshotText(const TypeValues& data) {
  return json(data).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Fills in what the events of this file have in common. `domain` is the id from
// store::EnsureDomain, not the name, which appears only in the summary.
store::Event domainEvent(std::string kind, std::int64_t domain, base::Time ts, std::string severity,
                         std::string summary) {
  store::Event ev;
  ev.TS = ts;
  ev.Kind = std::move(kind);
  ev.SubjectKind = "domain";
  ev.SubjectID = domain;
  ev.Severity = std::move(severity);
  ev.Summary = std::move(summary);
  ev.Actor = "server";
  return ev;
}

}  // namespace

// Decides how loudly a change is told: "warning" when the site of that domain carries the tag
// "infra", otherwise "info". A name for which no site is found is also "info".
std::string EngineImpl::domainSeverity(std::string_view name) {
  auto site = store::SiteByDomain(st_, store::Global(), bareName(name));
  if (!site) return "info";
  const auto& tags = site->Tags;
  return std::find(tags.begin(), tags.end(), "infra") != tags.end() ? "warning" : "info";
}

void EngineImpl::snapshotDNS(const std::string& name, const checks::DNSOutcome& out,
                             base::Time now) {
  // The authoritative answer is preferred and the resolver's is the fallback. When both are absent
  // or failed nothing is written, so a failed lookup is not recorded as records that vanished.
  // `view` points into `out` and owns nothing.
  const checks::DNSView* view = nullptr;
  if (out.Authoritative && out.Authoritative->Error.empty()) {
    view = &*out.Authoritative;
  } else if (out.Resolver && out.Resolver->Error.empty()) {
    view = &*out.Resolver;
  } else {
    return;
  }
  auto domain = store::EnsureDomain(st_, name, now);
  if (!domain) {
    cannot("dns snapshot", base::Attr("name", name), domain.error());
    return;
  }

  // A copy, because parent data and carried types are added to it below, while snapshotViews still
  // needs the untouched answer in `view`.
  TypeValues data = view->Records;
  // What the parent zone says is kept under keys of its own, "NS@parent" and "DS@parent", so it is
  // compared like any record type without mixing with the zone's own NS values. For DS only the
  // presence is kept here; snapshotViews stores the records themselves.
  if (out.Delegation) {
    data["NS@parent"] = out.Delegation->NS;
    data["DS@parent"] = {out.Delegation->DS ? "present" : "absent"};
  } else if (!view->CutNS.empty()) {
    data["NS@parent"] = view->CutNS;
  }

  // The name-server note and the mail route see this answer alone, before carried types.
  static const std::vector<std::string> none;
  auto values = [&data](const std::string& type) -> const std::vector<std::string>& {
    auto it = data.find(type);
    return it == data.end() ? none : it->second;
  };
  // The name-server note is made only when the name is itself the top of a delegated zone. For a
  // name inside a larger zone the stored note is emptied instead.
  if (sameName(view->Cut, name) || (out.Delegation && sameName(out.Delegation->Zone, name))) {
    noteManagedNS(name, values("NS@parent"), values("NS"), now);
  } else {
    (void)store::SetSiteNS(st_, base::lower(name), "", "");
  }
  noteMailRoute(name, values("MX"), out.MXAddrs, now);

  auto prev = store::LastSnapshot(st_, *domain, "dns");
  if (prev) {
    // A type the answer lacks keeps its previous values: the data only grows in types.
    if (auto before = stringArrays(prev->Data)) {
      // try_emplace leaves types that were answered alone. With A and MX stored and only A
      // answered, the old MX values are carried over and changedTypes sees no change in MX. A type
      // answered with an empty list is present, so it does count as a change. The moved values
      // come from the parsed copy; prev->Data stays whole for the comparison and the event.
      for (auto& [type, old] : *before) data.try_emplace(type, std::move(old));
    }
  }
  const std::string text = snapshotText(data);

  // The views have their own snapshot kind and their own comparison. They are written before the
  // return below, so a new disagreement between servers is kept even when the records did not
  // change.
  snapshotViews(*domain, *view, out, now);

  std::string changed;
  if (prev) {
    // The decision rests on changedTypes rather than on equal texts, so an SOA record that differs
    // only in its serial leaves no snapshot.
    changed = changedTypes(prev->Data, text);
    if (changed.empty()) return;
  }
  store::Snapshot snap;
  snap.Domain = *domain;
  snap.Kind = "dns";
  snap.TS = now;
  snap.Data = text;
  // Links each snapshot to the one it was compared with; 0 marks the first.
  snap.DiffFrom = prev ? prev->ID : 0;
  if (auto added = store::AddSnapshot(st_, snap); !added) {
    cannot("dns snapshot", base::Attr("name", name), added.error());
    return;
  }
  // The first snapshot is the baseline: there is nothing it could have changed from, so no event
  // follows.
  if (!prev) return;
  noteLine(domainEvent("dns.changed", *domain, now, domainSeverity(name),
                       name + " DNS changed: " + changed),
           prev->Data, text);
}

// Collects where the resolver and the single name servers disagree with the chosen view, along
// with the DS data, the chain and the zone names, and hands them to writeViews.
void EngineImpl::snapshotViews(std::int64_t domain, const checks::DNSView& view,
                               const checks::DNSOutcome& out, base::Time now) {
  dnsDetail d;
  static const std::vector<std::string> none;
  auto valuesOf = [](const checks::Records& r,
                     const std::string& type) -> const std::vector<std::string>& {
    auto it = r.find(type);
    return it == r.end() ? none : it->second;
  };
  if (out.Resolver && out.Resolver->Error.empty()) {
    // An empty list is stored too when the resolver has no values for a differing type, which
    // shows that it answered without them.
    for (const auto& type : out.Diff) d.Resolver[type] = valuesOf(out.Resolver->Records, type);
  }
  if (!out.NSDiff.empty()) {
    for (const auto& [server, v] : out.PerNS) {
      // A server that failed said nothing about its records, so it is not listed as disagreeing.
      if (!v.Error.empty()) continue;
      TypeValues differs;
      for (const auto& type : out.NSDiff) {
        const auto& said = valuesOf(v.Records, type);
        // NSDiff names types on which some server differs, so each server is compared again to
        // keep only its own differences. If ns1 and ns2 agree with the view on A and ns3 does not,
        // only ns3 gets an entry.
        if (!sameRecords(said, valuesOf(view.Records, type))) differs[type] = said;
      }
      if (!differs.empty()) d.NS[bareName(server)] = std::move(differs);
    }
  }
  if (out.Delegation) d.DS = dsData(out.Delegation->DSRecords);
  d.Chain = out.Chain;
  d.Zone = bareName(view.Cut);
  d.Apex = bareName(view.ZoneApex);
  writeViews(domain, std::move(d), now);
}

// Stores the detail as a "dns.views" snapshot and returns true only when a new one was written.
// False covers unchanged data as well as a failed write.
bool EngineImpl::writeViews(std::int64_t domain, dnsDetail detail, base::Time at) {
  auto prev = store::LastSnapshot(st_, domain, "dns.views");
  if (prev) {
    if (auto before = parseDNSDetail(prev->Data)) {
      // A run that did not learn the zone or the apex keeps the known one; otherwise the gap alone
      // would make the text differ and write a new snapshot. The other parts are not carried, so a
      // disagreement that ended disappears.
      if (detail.Zone.empty()) detail.Zone = before->Zone;
      if (detail.Apex.empty()) detail.Apex = before->Apex;
    }
  }
  auto text = dnsDetailJSON(detail);
  if (!text) return false;
  // The second test keeps the snapshots in time order: a detail dated at or before the newest
  // stored one is dropped, even when its content differs.
  if (prev && (prev->Data == *text || prev->TS >= at)) return false;
  store::Snapshot snap;
  snap.Domain = domain;
  snap.Kind = "dns.views";
  snap.TS = at;
  snap.Data = *text;
  snap.DiffFrom = prev ? prev->ID : 0;
  if (auto added = store::AddSnapshot(st_, snap); !added) {
    cannot("dns views snapshot", base::Attr("domain", domain), added.error());
    return false;
  }
  return true;
}

void EngineImpl::snapshotRDAP(const std::string& domain, const checks::Result& first,
                              base::Time now) {
  if (first.Extra.empty()) return;
  const json extra = objectOf(first.Extra);
  auto member = extra.find("rdap");
  if (member == extra.end()) return;
  auto info = rdapInfoOf(*member);
  if (!info) return;
  // The days left shrink daily without any change at the registry. Zeroed before the text is made,
  // they cannot cause a new snapshot each day; the expiry date still shows a renewal.
  info->DaysLeft = 0;
  const std::string data = checks::rdap_json(*info);

  auto id = store::EnsureDomain(st_, base::to_lower(domain), now);
  if (!id) {
    cannot("rdap snapshot", base::Attr("name", domain), id.error());
    return;
  }
  auto prev = store::LastSnapshot(st_, *id, "rdap");
  // A plain text comparison is enough here, since the record was read and written anew by
  // rdap_json and does not depend on the layout of the result's own JSON.
  if (prev && prev->Data == data) return;
  store::Snapshot snap;
  snap.Domain = *id;
  snap.Kind = "rdap";
  snap.TS = now;
  snap.Data = data;
  snap.DiffFrom = prev ? prev->ID : 0;
  if (auto added = store::AddSnapshot(st_, snap); !added) {
    cannot("rdap snapshot", base::Attr("name", domain), added.error());
    return;
  }
  if (!prev) return;
  event(domainEvent("domain.changed", *id, now, domainSeverity(domain),
                    domain + " registration: " + changedRDAP(prev->Data, data)));
}

void EngineImpl::seeCert(const std::shared_ptr<planned>& p, const std::string& host,
                         const checks::CertInfo& cert, base::Time now) {
  // Without names there is no certificate identity to keep, so the entry holds on to what it last
  // saw.
  if (cert.Names.empty()) return;
  const bool wildcard = std::any_of(cert.Names.begin(), cert.Names.end(), [](const auto& n) {
    return n.size() >= 2 && n.starts_with("*.");
  });
  // The certificate's names come from a peer: bytes that are not UTF-8 are replaced.
  const std::string data =
      checks::to_json(cert.Type()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string seen;
  {
    // The entry is shared, so its fields are exchanged under the lock. The old type is copied out
    // and the lock released before snapshotCert, which keeps the store's work outside it.
    std::lock_guard lock(mu_);
    seen = p->certType;
    p->certNames = cert.Names;
    p->certWildcard = wildcard;
    p->certType = data;
  }
  // The usual case, the same certificate type as on the last run, ends here without touching the
  // store.
  if (seen == data) return;
  snapshotCert(host, data, now);
}

void EngineImpl::snapshotCert(std::string_view host, const std::string& data, base::Time now) {
  const std::string name = bareName(host);
  if (name.empty()) return;
  auto id = store::EnsureDomain(st_, name, now);
  if (!id) {
    cannot("cert snapshot", base::Attr("name", name), id.error());
    return;
  }
  auto prev = store::LastSnapshot(st_, *id, "cert");
  // The entry's memory of the type starts empty, so a certificate new to the entry may still be
  // the one stored. This test keeps it from being written and announced again.
  if (prev && prev->Data == data) return;
  store::Snapshot snap;
  snap.Domain = *id;
  snap.Kind = "cert";
  snap.TS = now;
  snap.Data = data;
  snap.DiffFrom = prev ? prev->ID : 0;
  if (auto added = store::AddSnapshot(st_, snap); !added) {
    cannot("cert snapshot", base::Attr("name", name), added.error());
    return;
  }
  if (!prev) return;
  event(domainEvent("cert.type", *id, now, domainSeverity(name),
                    name + " certificate: " + changedCert(prev->Data, data)));
}

}  // namespace kestrane::engine
