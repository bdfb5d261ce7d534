// The check policy page: what every site and machine gets without anyone adding a monitor,
// what those checks cost against the global budget, the tuning values of the live settings and
// the monitors people added by hand. It only reads; every change is an API call of the page
// script (the settings form, the add-a-monitor form).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/number.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "store/alerting/channels.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// A monitor whose Source starts with this is counted under the rest of the text; one without it is
// listed as custom.
constexpr std::string_view kPreset = "preset:";

// One kind of check the policy decides, with its fixed texts and the preset source (after
// "preset:") whose monitors it counts.
struct policyKind {
  std::string_view role;
  std::string_view what;
  std::string_view who;
  // Separate from role because two rows count under another name: port under "pack:pop3-off" and
  // mysql under "pack:db".
  std::string_view counted;
};

// The size must match the rows: with fewer, the array would be filled up with empty entries that
// still reach the page. The row order is also the order of the full list and of the host list.
constexpr std::array<policyKind, 16> kPolicy = {{
    {"http",
     "HTTP on the canonical URL: status, content, timings; the page recognised against the "
     "signatures",
     "every principal site and subdomain", "http"},
    {"paired", "cold/warm pair: two requests a breath apart, what the caches buy",
     "principal sites", "paired"},
    {"tls", "TLS: the certificate, its chain and its expiry", "sites served over HTTPS", "tls"},
    {"dns", "DNS: the records through the resolvers and from the authoritative servers, compared",
     "every principal site and subdomain", "dns"},
    {"redirect", "alias: answers or redirects to its parent", "aliases", "redirect"},
    {"ping", "ping: the host answers, and the network baseline", "every host", "ping"},
    {"sitemap",
     "robots.txt and the sitemap, its links counted — a notice when absent, never an alert",
     "every site", "sitemap"},
    {"rdap", "the domain's registration at the registry: expiry, statuses, delegation",
     "principal sites at their apex", "rdap"},
    {"port", "a TCP port answers — or stays closed when it must", "host packs", "pack:pop3-off"},
    {"mysql", "the database answers its query, credentials sealed", "host packs", "pack:db"},
    {"load",
     "the machine's load against its thresholds — per-machine overrides live on the monitor's "
     "page",
     "hosts with an agent", "load"},
    {"uptime", "uptime — a reboot is noticed and said", "hosts with an agent", "uptime"},
    {"disk", "disk space and inodes, every mount", "hosts with an agent", "disk"},
    {"smart", "the drives' SMART verdicts, reallocated sectors counted",
     "hosts whose drives answer SMART", "smart"},
    {"raid", "the array's state, member by member", "hosts with an array", "raid"},
    {"temp", "temperatures against the monitor's thresholds — nothing judged without them",
     "hosts with sensors", "temp"},
}};

// The site kinds in the order they depend on each other.
constexpr std::array<std::string_view, 7> kSiteOrder = {"dns",    "http",     "tls", "sitemap",
                                                        "paired", "redirect", "rdap"};

// Gives the role's index in kSiteOrder, dns 0 and tls 2, or -1 for a kind such as ping, which
// sends its row to the host list.
int site_place(std::string_view role) {
  const auto it = std::find(kSiteOrder.begin(), kSiteOrder.end(), role);
  return it == kSiteOrder.end() ? -1 : static_cast<int>(it - kSiteOrder.begin());
}

double interval_seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t ns_of(base::Duration d) { return d.count(); }

std::string joined_every(const std::vector<config::Duration>& list) {
  std::vector<std::string> parts;
  for (const config::Duration& d : list) parts.push_back(config::Every(d.value));
  return base::join(parts, " and ");
}

// What the presets of one kind cost: the row's targets and runs a second.
struct presetLoad {
  int targets = 0;
  double persec = 0;
};

// Looks up "preset:" plus the role; a source without load gives zeros. The checks in Defaulted are
// added here at the policy's interval, on top of PerSec. With PerSec 0.5, 30 defaulted checks and
// an interval of 60 seconds, the result is 0.5 + 30 / 60 = 1 run a second. A zero interval adds
// nothing, which avoids a division by zero.
presetLoad load_of(const std::map<std::string, store::CheckLoad>& loads, std::string_view role,
                   base::Duration interval) {
  const auto it = loads.find(std::string(kPreset) + std::string(role));
  if (it == loads.end()) return {};
  const store::CheckLoad& l = it->second;
  presetLoad out{l.Targets, l.PerSec};
  const double secs = interval_seconds(interval);
  if (l.Defaulted > 0 && secs > 0) out.persec += l.Defaulted / secs;
  return out;
}

// Must accept just the keys load_of looks up, so that each source is priced either in a policy row
// or in the other load, never both. It compares with role, not counted: "preset:pack:db" is
// therefore other load, though its monitors are counted on the mysql row.
bool is_policy_source(std::string_view source) {
  if (!source.starts_with(kPreset)) return false;
  source.remove_prefix(kPreset.size());
  return std::any_of(kPolicy.begin(), kPolicy.end(),
                     [source](const policyKind& k) { return k.role == source; });
}

// A custom monitor group: the rows of one host and site pair.
struct customGroup {
  // The ids tell groups apart; the names below are for sorting and display, and may be empty.
  std::int64_t host = 0, site = 0;
  std::string Host, Site;
  json Rows = json::array();
};

}  // namespace

// One set a line: its name, ": " and its servers joined ", ", each line ended.
std::string nsText(const std::vector<config::NSSet>& sets) {
  std::string out;
  for (const config::NSSet& s : sets) out += s.name + ": " + base::join(s.servers, ", ") + "\n";
  return out;
}

// Gathers what the page shows in stages: it splits the monitors into presets, which are only
// counted, and custom ones, which are grouped by host and site; prices the policy rows and the
// other load against the budget; then copies the live settings into page data. A store read that
// fails leaves its part empty and the page is still rendered.
void UI::monitors(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const config::Config& cfg = eng_.Config();
  const store::Scope& scope = user.Scope;

  auto listed = store::Monitors(st_, scope, store::MonitorFilter{});
  const std::vector<store::Monitor> all =
      listed ? std::move(*listed) : std::vector<store::Monitor>{};
  auto chans = store::Channels(st_, scope, false);
  auto hostList = store::Hosts(st_, scope, "", "", false);
  const std::vector<store::Host> hosts =
      hostList ? std::move(*hostList) : std::vector<store::Host>{};

  std::map<std::string, int, std::less<>> counts;
  std::vector<store::Monitor> custom;
  for (const store::Monitor& m : all) {
    if (m.Source.starts_with(kPreset)) {
      ++counts[m.Source.substr(kPreset.size())];
    } else {
      custom.push_back(m);
    }
  }

  // Custom monitors by host and site, in order of first appearance, then sorted.
  std::map<std::int64_t, std::string> hostNames;
  for (const store::Host& h : hosts) hostNames[h.ID] = h.Name;
  const auto host_name = [&hostNames](std::int64_t id) {
    const auto it = hostNames.find(id);
    return it == hostNames.end() ? std::string() : it->second;
  };
  std::vector<customGroup> groups;
  const std::vector<monitorRow> rows = monitorRows(scope, custom);
  for (const monitorRow& row : rows) {
    const store::Monitor& m = row.monitor;
    auto g = std::find_if(groups.begin(), groups.end(), [&m](const customGroup& c) {
      return c.host == m.Host && c.site == m.Site;
    });
    if (g == groups.end()) {
      customGroup fresh{m.Host, m.Site, host_name(m.Host), "", json::array()};
      if (m.Site != 0) {
        if (auto site = store::SiteByID(st_, scope, m.Site)) {
          fresh.Site = site->Domain;
          // A monitor tied to a site but without a named host takes the name of the site's host,
          // for sorting and display; the group's host id stays as it was.
          if (fresh.Host.empty()) fresh.Host = host_name(site->Host);
        }
      }
      groups.push_back(std::move(fresh));
      // push_back may move the vector's elements and invalidate g, so it is set anew to the last
      // group.
      g = groups.end() - 1;
    }
    g->Rows.push_back(monitorRowData(row));
  }
  // By host name, then site name; empty text sorts first, so groups without a host name lead the
  // list.
  std::stable_sort(groups.begin(), groups.end(), [](const customGroup& a, const customGroup& b) {
    return std::tie(a.Host, a.Site) < std::tie(b.Host, b.Site);
  });

  // Asked without the user's scope, unlike the reads above, so a row's targets and its count,
  // which comes from the scoped monitor list, need not agree.
  auto loadRead = store::CheckLoads(st_);
  const std::map<std::string, store::CheckLoad> loads =
      loadRead ? std::move(*loadRead) : std::map<std::string, store::CheckLoad>{};

  // The policy rows and what their presets cost.
  json policy = json::array(), sitePolicy = json::array(), hostPolicy = json::array();
  // Carries each site row with its place, because kPolicy starts http, paired, tls, dns while the
  // site list must start dns, http, tls, sitemap.
  std::vector<std::pair<int, json>> siteRows;
  int rowTargets = 0;
  double rowLoad = 0;
  for (const policyKind& k : kPolicy) {
    const base::Duration every = cfg.Interval(k.role);
    const presetLoad l = load_of(loads, k.role, every);
    rowTargets += l.targets;
    rowLoad += l.persec;
    const auto counted = counts.find(k.counted);
    // The values of every and slow go out as integer duration counts, and permin turns runs a
    // second into runs a minute: 0.5 gives 30.
    json row{
        {"role", k.role},
        {"kind", k.role},
        {"what", k.what},
        {"who", k.who},
        {"every", ns_of(every)},
        {"failures", cfg.FailuresFor(k.role)},
        {"successes", cfg.SuccessesFor(k.role)},
        {"slow", ns_of(cfg.SlowFor(k.role))},
        {"count", counted == counts.end() ? 0 : counted->second},
        {"targets", l.targets},
        {"permin", 60 * l.persec},
        {"atonce", k.role == "tls"},
    };
    // Copied here because the row is moved into the site or host list next.
    policy.push_back(row);
    if (const int place = site_place(k.role); place >= 0) {
      siteRows.emplace_back(place, std::move(row));
    } else {
      hostPolicy.push_back(std::move(row));
    }
  }
  std::stable_sort(siteRows.begin(), siteRows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [place, row] : siteRows) sitePolicy.push_back(std::move(row));

  // Everything else of the scheduler's load: the packs' monitors and the hand-made ones. A
  // defaulted check of theirs is a target whose cadence this page cannot price.
  int otherTargets = 0;
  double otherLoad = 0;
  for (const auto& [source, l] : loads) {
    if (is_policy_source(source)) continue;
    otherTargets += l.Targets;
    otherLoad += l.PerSec;
  }
  // The global budget is a rate a second like persec, so share is a plain ratio: 3 runs a second
  // against 12 give 0.25, and a value above 1 means more load than budget. Without a budget it is
  // 0.
  const config::BudgetFigures budget = cfg.BudgetRates();
  const double persec = rowLoad + otherLoad;
  json projection{
      {"targets", rowTargets + otherTargets},
      {"persec", persec},
      {"permin", 60 * persec},
      {"budgetPerMin", 60 * budget.global},
      {"share", budget.global > 0 ? persec / budget.global : 0.0},
      {"otherTargets", otherTargets},
      {"otherPerMin", 60 * otherLoad},
  };

  const auto ov = cfg.OverrideValues();
  // Gives the saved override or empty text, so an unset key and one saved empty look the same. The
  // agent below therefore tests contains, and an agent saved empty is shown empty instead of the
  // configured one.
  const auto saved = [&ov](const std::string& key) {
    const auto it = ov.find(key);
    return it == ov.end() ? std::string() : it->second;
  };
  const std::string agent =
      ov.contains("checks.user_agent") ? saved("checks.user_agent") : cfg.checks.user_agent;
  // Numbers and durations go out as text; managed_ns and spf_include carry the override alone and
  // are empty when none is saved.
  json tuning{
      {"cert_warn_days", std::to_string(cfg.CertWarn())},
      {"cert_notice_days", std::to_string(cfg.CertNotice())},
      {"cert_alert_days", std::to_string(cfg.CertAlert())},
      {"slow", base::duration_text(cfg.SlowDur())},
      {"paired", cfg.PairedMode()},
      {"paired_over", base::duration_text(cfg.PairedOver())},
      {"budget_global", base::decimal_text(budget.global)},
      {"budget_per_host", base::decimal_text(budget.per_host)},
      {"user_agent", agent},
      {"user_agent_full", cfg.UserAgentString(version_)},
      {"nameservers", nsText(cfg.NameserverSets())},
      {"managed_ns", saved("dns.managed_ns")},
      {"spf_include", saved("dns.spf_include")},
      {"infra_domains", base::join(cfg.InfraDomains(), ", ")},
      {"resolvers", base::join(cfg.ResolverAddrs(), ", ")},
      {"resolver_patience", config::Every(cfg.ResolverPatience())},
      {"dns_walk_timeout", config::Every(cfg.WalkTimeout())},
  };

  const auto rates = cfg.KindRates();
  json kinds = json::array(), timeouts = json::array();
  // A kind without its own rate gets empty text, while its timeout is written for each kind.
  for (std::string_view kind : config::BudgetKinds) {
    const auto rate = rates.find(std::string(kind));
    kinds.push_back(json{{"kind", kind},
                         {"rate", rate == rates.end() ? "" : base::decimal_text(rate->second)}});
    timeouts.push_back(json{{"kind", kind}, {"value", config::Every(cfg.TimeoutFor(kind))}});
  }

  json groupData = json::array();
  // The texts and rows are moved out, so groups must not be read after this loop.
  for (customGroup& g : groups) {
    groupData.push_back(json{
        {"Host", std::move(g.Host)}, {"Site", std::move(g.Site)}, {"Rows", std::move(g.Rows)}});
  }
  json hostData = json::array();
  for (const store::Host& h : hosts) hostData.push_back(json{{"id", h.ID}, {"name", h.Name}});
  // A channel's name and kind only: its configuration never reaches a page.
  json channelData = json::array();
  if (chans) {
    for (const store::Channel& c : *chans) {
      channelData.push_back(json{{"id", c.ID}, {"name", c.Name}, {"kind", c.Kind}});
    }
  }

  page p;
  p.Title = "Check policy";
  p.Nav = "settings";
  // The local arrays and objects are moved in and are spent afterwards. The budget entry holds
  // plain numbers, where tuning holds the global and per-host rates as text.
  p.Data = json{
      {"policy", std::move(policy)},
      {"sitePolicy", std::move(sitePolicy)},
      {"hostPolicy", std::move(hostPolicy)},
      {"projection", std::move(projection)},
      {"config", cfg.file},
      {"confirm", joined_every(cfg.checks.confirm)},
      {"budget", json{{"global", budget.global},
                      {"per_host", budget.per_host},
                      {"share", budget.incident_share},
                      {"workers", cfg.budget.workers}}},
      {"tuning", std::move(tuning)},
      {"kinds", std::move(kinds)},
      {"timeouts", std::move(timeouts)},
      {"groups", std::move(groupData)},
      {"hosts", std::move(hostData)},
      {"channels", std::move(channelData)},
  };
  render(w, r, "checks", std::move(p));
}

}  // namespace kestrane::ui
