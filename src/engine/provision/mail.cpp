// The mail route of hosted principal sites: whether the domain's MX records lead to the very
// machine that hosts the site, stored on the site with its problems, and told when it moves.
#include <set>

#include "base/text.hpp"
#include "engine/impl.hpp"
#include "engine/provision/internal.hpp"
#include "store/frame/scope.hpp"
#include "store/history/events.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

namespace {

std::string mailHost(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return base::to_lower(s);
}

// The route as a line of the "site.mail" event.
std::string routeLine(std::string_view route, std::string_view detail,
                      std::string_view mailService) {
  if (route == "local") return "on this machine (" + std::string(detail) + ")";
  if (route == "elsewhere") {
    if (mailService == "enabled") {
      return std::string(detail) + " \u2014 elsewhere, yet the panel serves it locally";
    }
    return std::string(detail) + " (elsewhere)";
  }
  return "";
}

}  // namespace

std::pair<std::string, std::string> mailRoute(
    const std::vector<std::string>& mx,
    const std::map<std::string, std::vector<std::string>>& mxAddrs, std::string_view hostName,
    const std::vector<std::string>& hostAddrs) {
  if (mx.empty()) return {};
  const std::string self = mailHost(hostName);
  std::set<std::string> own;
  for (const auto& a : hostAddrs) own.insert(base::to_lower(a));
  std::vector<std::string> named;
  bool known = false;
  for (const auto& value : mx) {
    const std::vector<std::string> fields = fieldsOf(value);
    if (fields.empty()) continue;
    const std::string host = mailHost(fields.back());
    if (host.empty()) continue;  // a null MX names the root
    named.push_back(host);
    if (host == self) return {"local", "MX " + host};
    if (auto it = mxAddrs.find(host); it != mxAddrs.end()) {
      for (const auto& a : it->second) {
        known = true;
        if (own.contains(base::to_lower(a))) return {"local", "MX " + host};
      }
    }
  }
  if (named.empty()) return {"elsewhere", "null MX \u2014 the domain refuses mail"};
  if (known) return {"elsewhere", "MX " + base::join(named, ", ")};
  return {};
}

void EngineImpl::noteMailRoute(std::string_view domain, const std::vector<std::string>& mx,
                               const std::map<std::string, std::vector<std::string>>& mxAddrs,
                               base::Time now) {
  const std::string name = mailHost(base::trim(domain));
  auto site = store::SiteByDomain(st_, store::Global(), name);
  if (!site || site->Host == 0) return;
  if (site->Type != "principal") {
    (void)store::SetSiteMX(st_, name, "", "");
    return;
  }
  auto host = store::HostByID(st_, store::Global(), site->Host);
  if (!host) return;
  auto [route, detail] = mailRoute(mx, mxAddrs, host->Name, host->Addresses);
  // Hosts named but none of their addresses known: the route cannot be told, and what was
  // stored stays. Without any MX value the empty route goes on and clears it.
  if (route.empty() && !mx.empty()) return;
  if (route == site->MXState && detail == site->MXDetail) return;
  (void)store::SetSiteMX(st_, name, route, detail);
  (void)store::SetSiteProblems(st_, site->ID, siteTroubles(site->ID, site->Status));

  const std::string was = routeLine(site->MXState, site->MXDetail, site->MailService);
  const std::string is = routeLine(route, detail, site->MailService);
  store::Event ev;
  ev.TS = now;
  ev.Kind = "site.mail";
  ev.SubjectKind = "site";
  ev.SubjectID = site->ID;
  ev.Severity = route == "elsewhere" && site->MailService == "enabled" ? "warning" : "info";
  ev.Summary = site->Domain + " mail: " + is;
  if (!was.empty()) ev.Summary += " (was: " + was + ")";
  ev.Actor = "server";
  noteLine(std::move(ev), was, is);
}

}  // namespace kestrane::engine
