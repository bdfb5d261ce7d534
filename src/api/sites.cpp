// The site routes: list and show sites, put one (deriving the parent of a new subdomain and
// applying the site preset), archive, purge, restore, re-preset, set the URL its HTTP checks
// fetch, pause and resume its monitors, and the catalogue of site problems; with the helpers
// the host and monitor views share.
#include "store/inventory/sites.hpp"

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "base/text.hpp"
#include "checks/codec.hpp"
#include "engine/engine.hpp"
#include "engine/status/problems.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/history_json.hpp"
#include "store/json/records_json.hpp"
#include "store/results/results.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

// The body of PUT /sites/{domain}: the site's JSON form plus "host_name", and "preset" read
// both ways: a boolean says whether to apply the site preset, a text is the preset word.
constexpr Field kSiteDecl[] = {
    {"id", Type::integer},
    {"domain", Type::string},
    {"type", Type::string},
    {"parent_site", Type::integer},
    {"account", Type::integer},
    {"customer", Type::integer},
    {"tags", Type::array},
    {"preset", Type::any},
    {"canonical_url", Type::string},
    {"canonical_checked", Type::string},
    {"forward", Type::string},
    {"status", Type::string},
    {"status_reason", Type::string},
    {"status_since", Type::string},
    {"check_url", Type::string},
    {"panel_created", Type::string},
    {"panel_state", Type::string},
    {"system_user", Type::string},
    {"panel_addrs", Type::array},
    {"ns_managed", Type::string},
    {"ns_detail", Type::string},
    {"mail_service", Type::string},
    {"mx_state", Type::string},
    {"mx_detail", Type::string},
    {"problems", Type::array},
    {"note", Type::string},
    {"created", Type::string},
    {"archived", Type::string},
    {"host", Type::integer},
    {"response", Type::integer},
    {"address", Type::string},
    {"v4", Type::string},
    {"v6", Type::string},
    {"host_name", Type::string},
};

constexpr Field kCheckURLDecl[] = {{"url", Type::string}};

constexpr std::string_view kAbsolute = "the url must be absolute, http:// or https://";

// What an HTTP check may be pointed at: nothing (the site's own root) or an absolute web URL.
bool checkURLAllowed(std::string_view url) {
  return url.empty() || url.starts_with("http://") || url.starts_with("https://");
}

JSON problemJSON(const engine::ProblemEntry& p) {
  return JSON{
      {"tag", p.Tag}, {"label", p.Label}, {"means", p.Means}, {"do", p.Do}, {"whose", p.Whose}};
}

struct SiteDecl {
  store::Site site;
  std::string host_name;
  bool preset = true;
};

base::Result<SiteDecl> readSiteDecl(const nlohmann::json& body) {
  SiteDecl d;
  if (const auto* p = decl::value(body, "preset")) {
    if (p->is_boolean()) {
      d.preset = p->get<bool>();
    } else if (p->is_string()) {
      d.site.Preset = p->get<std::string>();
    } else {
      return base::fail(decl::wrong("preset", "a boolean or a string"));
    }
  }
  if (auto ok = decl::all(
          {decl::take(body, "type", d.site.Type),
           decl::take(body, "parent_site", d.site.ParentSite),
           decl::take(body, "account", d.site.Account),
           decl::take(body, "customer", d.site.Customer), decl::take(body, "tags", d.site.Tags),
           decl::take(body, "note", d.site.Note), decl::take(body, "check_url", d.site.CheckURL),
           decl::take(body, "host_name", d.host_name)});
      !ok) {
    return base::fail(ok.error());
  }
  // What a site's HTTP checks fetch is outside input: hold it to the rule the check-url route
  // applies, so no other scheme reaches the prober.
  d.site.CheckURL = std::string(base::trim(d.site.CheckURL));
  if (!checkURLAllowed(d.site.CheckURL)) return base::fail(bad(std::string(kAbsolute)));
  return d;
}

}  // namespace

JSON Server::withChecks(const store::Scope& scope,
                        const std::vector<store::Monitor>& monitors) const {
  // One read of the checks and one pass over the results for the whole list: a list's cost
  // follows its length, whatever the scope's size.
  std::vector<std::int64_t> targets;
  targets.reserve(monitors.size());
  for (const auto& m : monitors) targets.push_back(m.Target);
  auto checksOf = store::ChecksOf(st_, scope, targets);
  auto lastOf = store::LastResultsOf(st_, scope, targets, now());
  JSON out = JSON::array();
  for (const auto& m : monitors) {
    JSON view = store::to_json(m);
    if (checksOf) {
      if (auto c = checksOf->find(m.Target); c != checksOf->end()) {
        view["check"] = store::to_json(c->second);
      }
    }
    if (lastOf) {
      if (auto last = lastOf->find(m.Target); last != lastOf->end() && !last->second.empty()) {
        JSON rows = JSON::array();
        for (const auto& res : last->second) rows.push_back(JSON::parse(checks::ResultJSON(res)));
        view["last"] = std::move(rows);
      }
    }
    out.push_back(std::move(view));
  }
  return out;
}

base::Result<void> Server::setSiteMonitors(const store::Scope& scope, std::int64_t site,
                                           bool enabled) const {
  return store::SetSiteMonitorsEnabled(st_, scope, site, enabled, now());
}

std::optional<store::Site> Server::parentOf(const store::Scope& scope,
                                            std::string_view domain) const {
  const auto labels = base::split(domain, ".");
  for (std::size_t i = 1; i + 1 < labels.size(); ++i) {
    const std::string candidate = base::join(
        std::vector<std::string>(labels.begin() + static_cast<std::ptrdiff_t>(i), labels.end()),
        ".");
    auto s = store::SiteByDomain(st_, scope, candidate);
    if (s && base::is_zero(s->Archived)) return std::move(*s);
  }
  return std::nullopt;
}

void Server::problems(http::ResponseWriter& w, http::Request&, const Actor&) {
  JSON out = JSON::array();
  for (const auto& p : engine::ProblemCatalogue()) out.push_back(problemJSON(p));
  json(w, 200, JSON{{"problems", std::move(out)}});
}

void Server::sites(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  store::SiteFilter f;
  f.Host = r.query_value("host");
  f.Customer = queryInt64(r, "customer");
  f.Account = queryInt64(r, "account");
  f.Parent = queryInt64(r, "parent");
  f.Type = r.query_value("type");
  f.Tag = r.query_value("tag");
  f.Status = r.query_value("status");
  f.Archived = queryBool(r, "archived");
  f.Search = r.query_value("q");
  f.Sort = r.query_value("sort");
  // Beyond a century of milliseconds the bound means nothing; it also keeps the product
  // inside the clock's range.
  const std::int64_t min_ms = std::min<std::int64_t>(queryInt64(r, "min_ms"), 3'155'760'000'000);
  if (min_ms > 0) f.MinResponse = std::chrono::milliseconds(min_ms);
  auto list_of = store::Sites(st_, a.Scope, f);
  if (!list_of) return fail(w, list_of.error());
  json(w, 200, JSON{{"sites", jsonList(*list_of)}});
}

void Server::site(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto s = store::SiteByDomain(st_, a.Scope, r.path_value("domain"));
  if (!s) return fail(w, s.error());
  store::MonitorFilter mf;
  mf.Site = s->ID;
  auto mons = store::Monitors(st_, a.Scope, mf);
  if (!mons) return fail(w, mons.error());

  JSON out;
  out["site"] = store::to_json(*s);
  JSON host;  // null when placed nowhere or unreadable
  if (s->Host != 0) {
    if (auto h = store::HostByID(st_, a.Scope, s->Host)) host = store::to_json(*h);
  }
  out["host"] = std::move(host);
  out["monitors"] = withChecks(a.Scope, *mons);

  // The incidents and the children complete the picture; failed reads answer null.
  JSON incidents = JSON::array();
  if (!mons->empty()) {
    store::IncidentFilter inf;
    for (const auto& m : *mons) inf.Targets.push_back(m.Target);
    inf.Limit = 20;
    auto incs = store::Incidents(st_, a.Scope, inf);
    incidents = incs ? jsonList(*incs) : JSON();
  }
  out["incidents"] = std::move(incidents);
  store::SiteFilter cf;
  cf.Parent = s->ID;
  auto children = store::Sites(st_, a.Scope, cf);
  out["children"] = children ? jsonList(*children) : JSON();
  json(w, 200, out);
}

namespace {

// The site preset's HTTP checks fetch the check URL for the site's customer, and one the address
// guard refuses for a customer would fail at every run. The customer's own side is refused when
// it sets such a URL; the operators' side (who may be filling a site in for later, or from a
// panel) is told in a warning and the site is stored as asked.
struct CheckURLGuard {
  base::Result<void> refused;  // the customer's side: the refusal to answer
  std::string warning;         // the operators' side: the guard's words, or ""
};

CheckURLGuard checkURLGuarded(const Server& srv, const store::Scope& actor, const std::string& url,
                              std::int64_t customer) {
  if (url.empty()) return {};
  store::Target t;
  t.Kind = "http";
  t.Params = JSON{{"url", url}}.dump(-1, ' ', false, JSON::error_handler_t::replace);
  auto allowed = srv.guardAllows(t, customer, "check_url");
  if (allowed) return {};
  if (store::ActsForCustomers(actor)) return {base::fail(allowed.error()), ""};
  return {{}, allowed.error().message()};
}

}  // namespace

void Server::putSite(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kSiteDecl);
  if (!body) return fail(w, body.error());
  auto d = readSiteDecl(*body);
  if (!d) return fail(w, d.error());
  // The path names the site itself: a value that only a URL's parts would reduce to a
  // domain ("acme.test%3F.bravo.test") is refused rather than read in part.
  const std::string_view named = r.path_value("domain");
  if (named.find_first_of("/?#@") != std::string_view::npos) {
    return fail(w, bad("domain: " + base::quote(named) + " is not a domain name"));
  }
  auto domain = store::NormalizeDomain(named);
  if (!domain) return fail(w, domain.error());
  store::Site& rec = d->site;
  rec.Domain = *domain;

  // A new name with neither type nor parent given: "www." names the site itself, and a live
  // site above it makes it a subdomain of that site.
  if (rec.Type.empty() && rec.ParentSite == 0 && !store::SiteByDomain(st_, a.Scope, rec.Domain)) {
    if (rec.Domain.starts_with("www.")) rec.Domain.erase(0, 4);
    if (auto parent = parentOf(a.Scope, rec.Domain)) {
      rec.Type = "subdomain";
      rec.ParentSite = parent->ID;
      if (rec.Customer == 0) rec.Customer = parent->Customer;
    }
  }

  CheckURLGuard guard;
  {
    std::int64_t customer = rec.Customer;
    if (customer == 0) {
      if (auto held = store::SiteByDomain(st_, a.Scope, rec.Domain)) customer = held->Customer;
    }
    guard = checkURLGuarded(*this, a.Scope, rec.CheckURL, customer);
    if (!guard.refused) return fail(w, guard.refused.error());
  }
  auto put = store::PutSite(st_, a.Scope, rec, d->host_name, "api", now());
  if (!put) return fail(w, put.error());
  const store::Site stored = put->site;
  JSON said{{"domain", stored.Domain}, {"host", d->host_name}, {"created", put->created}};
  // A change of hands says which of the site rule's channels it dropped with the old side.
  if (!put->dropped_channels.empty()) said["rule_channels_dropped"] = put->dropped_channels;
  audit(a, "site.put", "site", stored.ID, std::move(said));
  if (put->handed_over) eng_.InvalidateRules();

  store::Site shown = stored;
  JSON created_monitors;  // null when the preset does not run
  if (d->preset) {
    auto made = eng_.ApplySitePreset(r.context(), a.Scope, stored.Domain, now());
    if (made) {
      created_monitors = jsonList(*made);
    } else {
      log_.warn("site preset",
                {base::Attr("site", stored.Domain), base::Attr("err", made.error())});
    }
    if (auto again = store::SiteByDomain(st_, a.Scope, stored.Domain)) shown = std::move(*again);
  }
  eng_.Reload();
  JSON out{{"site", store::to_json(shown)},
           {"created", put->created},
           {"monitors_created", std::move(created_monitors)},
           {"url", "/sites/" + shown.Domain}};
  if (!guard.warning.empty()) out["warning"] = guard.warning;
  json(w, put->created ? 201 : 200, out);
}

void Server::deleteSite(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::string domain(r.path_value("domain"));
  auto s = store::SiteByDomain(st_, a.Scope, domain);
  if (!s) return fail(w, s.error());
  const bool purge = queryBool(r, "purge");
  const base::Time at = now();
  if (purge) {
    if (auto p = store::PurgeSite(st_, a.Scope, domain, at); !p) return fail(w, p.error());
  } else {
    if (auto ar = store::ArchiveSite(st_, a.Scope, domain, at); !ar) return fail(w, ar.error());
    if (auto off = setSiteMonitors(a.Scope, s->ID, false); !off) return fail(w, off.error());
  }
  audit(a, "site.delete", "site", s->ID, {{"domain", domain}, {"purge", purge}});
  eng_.Reload();
  json(w, 200, JSON{{"ok", true}});
}

void Server::restoreSite(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::string domain(r.path_value("domain"));
  auto s = store::SiteByDomain(st_, a.Scope, domain);
  if (!s) return fail(w, s.error());
  if (auto back = store::RestoreSite(st_, a.Scope, domain); !back) return fail(w, back.error());
  audit(a, "site.restore", "site", s->ID, {{"domain", domain}});
  eng_.Reload();
  json(w, 200, JSON{{"ok", true}});
}

void Server::presetSite(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto made = eng_.ApplySitePreset(r.context(), a.Scope, r.path_value("domain"), now());
  if (!made) return fail(w, made.error());
  json(w, 200, JSON{{"monitors_created", jsonList(*made)}});
}

void Server::putCheckURL(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kCheckURLDecl);
  if (!body) return fail(w, body.error());
  std::string url;
  if (auto ok = decl::take(*body, "url", url); !ok) return fail(w, ok.error());
  url = std::string(base::trim(url));
  if (!checkURLAllowed(url)) return error(w, 400, kAbsolute);
  auto s = store::SiteByDomain(st_, a.Scope, r.path_value("domain"));
  if (!s) return fail(w, s.error());
  const CheckURLGuard guard = checkURLGuarded(*this, a.Scope, url, s->Customer);
  if (!guard.refused) return fail(w, guard.refused.error());
  if (auto set = store::SetCheckURL(st_, a.Scope, s->ID, url); !set) return fail(w, set.error());
  eng_.QueuePresets({s->Domain});
  JSON out{{"domain", s->Domain}, {"check_url", url}};
  if (!guard.warning.empty()) out["warning"] = guard.warning;
  json(w, 200, out);
}

namespace {

// Pausing and resuming differ only in the flag and the words of the audit trail.
void siteFlag(Server& srv, http::ResponseWriter& w, http::Request& r, const Actor& a,
              bool enabled) {
  auto s = store::SiteByDomain(srv.st(), a.Scope, r.path_value("domain"));
  if (!s) return srv.fail(w, s.error());
  if (auto set = srv.setSiteMonitors(a.Scope, s->ID, enabled); !set) {
    return srv.fail(w, set.error());
  }
  srv.audit(a, enabled ? "site.resume" : "site.pause", "site", s->ID, {{"domain", s->Domain}});
  srv.eng().Reload();
  srv.json(w, 200, JSON{{"ok", true}});
}

}  // namespace

void Server::pauseSite(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  siteFlag(*this, w, r, a, false);
}

void Server::resumeSite(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  siteFlag(*this, w, r, a, true);
}

}  // namespace kestrane::api
