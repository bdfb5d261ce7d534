// One machine on one page: what its agent says, its host-level checks as tiles and charts,
// its sites, its incidents and, for writers, its settings. Only reads; every change is an API
// form of the page script.
//
// The host lookup is the page: unknown or out of scope answers 404. Every other read that
// fails leaves its part empty.
#include "ui/host.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/provision/packs.hpp"
#include "store/frame/scope.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/connectors.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/history_json.hpp"
#include "store/json/records_json.hpp"
#include "store/results/sample_readers.hpp"
#include "ui/overview.hpp"

namespace kestrane::ui {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

#ifndef KESTRANE_AGENT_REPOSITORY
#define KESTRANE_AGENT_REPOSITORY "https://packages.example.org"
#endif
// Where the agent's package comes from, fixed when the console is built.
constexpr std::string_view kAgentPackageRepository = KESTRANE_AGENT_REPOSITORY;

constexpr int kHostIncidents = 40;
constexpr auto kUsersWindow = 120s;

template <class T>
json host_records(const std::vector<T>& list) {
  json out = json::array();
  for (const T& v : list) out.push_back(json(store::to_json(v)));
  return out;
}

}  // namespace

std::optional<agentView> UI::agentViewFor(const store::Scope& scope, std::int64_t host) {
  if (!scope.SeesMachine(host)) return std::nullopt;
  auto agent = store::AgentByHost(st_, host);
  if (!agent) return std::nullopt;
  const base::Time t = now();
  auto sample = store::LastSample(st_, scope, host);
  const auto fallback = [this, &scope, host, t]() -> json {
    auto recent = store::Samples(st_, scope, host, t - kUsersWindow, t, 0);
    if (!recent) return json::array();
    for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
      if (it->Extra.empty() || base::json_depth(it->Extra) > base::kMaxJSONDepth) continue;
      const json e = json::parse(it->Extra, nullptr, false);
      if (!e.is_object()) continue;
      const auto u = e.find("users");
      if (u != e.end() && u->is_array() && !u->empty()) return *u;
    }
    return json::array();
  };
  return agentViewOf(*agent, sample ? &*sample : nullptr, fallback, t);
}

void UI::host(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  static constexpr regionTemplate kRegions[] = {{"host-head", "host-head"},
                                                {"host-openinc", "host-openinc"},
                                                {"host-tiles", "host-tiles"},
                                                {"host-sitecards", "host-sitecards"},
                                                {"host-sitecount", "host-sitecount"},
                                                {"host-incidents", "host-incidents"},
                                                {"host-sites", "host-sites"}};
  const store::Scope& scope = user.Scope;
  auto found = store::HostByName(st_, scope, r.path_value("name"));
  if (!found) return http::error(w, "404 page not found", 404);
  const store::Host& h = *found;

  // The settings and the acts on the machine are for those the store lets change it.
  const bool changeable = scope.Write && store::MayChangeHost(scope, h.ID);
  std::string tab = r.query_value("tab");
  if (tab == "settings" && !changeable) tab.clear();

  // A refresh of live regions alone reads what they show. The settings tab holds only the first
  // two: a refresh there naming another is cut from the whole page, as it holds none of them.
  std::span<const regionTemplate> drawn = kRegions;
  if (tab == "settings") drawn = drawn.first(2);
  const auto asked = drawnRegions(r, drawn);
  const bool whole = !asked;
  const auto wants = [&](std::string_view region) {
    return whole || std::find(asked->begin(), asked->end(), region) != asked->end();
  };
  const bool wantSites = wants("host-sites") || wants("host-sitecards") || wants("host-sitecount");
  const bool wantTiles = wants("host-tiles");
  const bool wantIncidents = wants("host-openinc") || wants("host-incidents");

  // Sites now on this machine, gravest first.
  std::vector<store::Site> sites;
  if (wantSites) {
    store::SiteFilter sf;
    sf.Host = h.Name;
    if (auto list = store::Sites(st_, scope, sf)) {
      for (auto& s : *list) {
        if (s.Host == h.ID) sites.push_back(std::move(s));
      }
    }
  }
  sortHostSites(sites);

  // Host-level checks: the tiles show their state and newest results; the incidents only name
  // them.
  std::vector<store::Monitor> monitors;
  if (wantTiles || wantIncidents) {
    store::MonitorFilter mf;
    mf.Host = h.ID;
    if (auto list = store::Monitors(st_, scope, mf)) monitors = std::move(*list);
  }
  const std::vector<monitorRow> rows =
      wantTiles ? monitorRows(scope, monitors) : targetRows(scope, monitors);

  std::vector<store::Incident> incidents;
  if (!monitors.empty()) {
    store::IncidentFilter f;
    for (const store::Monitor& m : monitors) f.Targets.push_back(m.Target);
    f.Limit = kHostIncidents;
    if (auto list = store::Incidents(st_, scope, f)) incidents = hostIncidents(*list);
  }

  customerMap customers;
  if (wantSites) {
    if (auto cs = store::Customers(st_, scope, 0, "", false)) {
      for (auto& c : *cs) customers.emplace(c.ID, std::move(c));
    }
  }
  auto [owners, orphans] = groupByOwner(sites, customers);

  json elsewhere = json::object();
  for (const std::int64_t id : sitesElsewhere(sites, h.Addresses)) {
    elsewhere[std::to_string(id)] = true;
  }

  const auto agent = wants("host-head") ? agentViewFor(scope, h.ID) : std::nullopt;

  json tiles = json::array();
  for (const hostTile& t : hostTiles(rows, h.Name)) tiles.push_back(hostTileData(t));
  json ownerData = json::array();
  for (const ownerTree& o : owners) ownerData.push_back(ownerTreeData(o));

  // Every incident here is the host's: its check tells several apart.
  std::map<std::int64_t, std::string> checkOf;
  for (const monitorRow& row : rows) {
    checkOf.try_emplace(row.monitor.Target, hostLocalName(row.monitor.Name, h.Name,
                                                          row.Target ? row.Target->Kind : ""));
  }
  json incidentData = json::array();
  for (const store::Incident& i : incidents) {
    json j = json(store::to_json(i));
    if (auto c = checkOf.find(i.Target); c != checkOf.end()) j["HostCheck"] = c->second;
    if (!base::is_zero(i.Resolved)) j["took"] = base::duration_text(i.Resolved - i.Opened);
    incidentData.push_back(std::move(j));
  }

  std::map<std::string, std::int64_t> counts;
  for (const auto& s : sites) ++counts[s.Status.empty() ? "unknown" : s.Status];

  page p;
  p.Title = h.Name;
  p.Nav = "overview";
  p.Data = {
      {"host", json(store::to_json(h))},
      {"tab", tab},
      {"changeable", changeable},
      {"owners", std::move(ownerData)},
      {"orphans", host_records(orphans)},
      {"sites", host_records(sites)},
      {"counts", counts},
      {"elsewhere", std::move(elsewhere)},
      {"tiles", std::move(tiles)},
      {"incidents", markHeld(scope, std::move(incidentData))},
      {"agent", agent ? agentViewData(*agent) : json(nullptr)},
  };
  if (!whole) return renderRegions(w, r, "host", std::move(p), drawn);

  std::vector<store::Account> accounts;
  if (auto list = store::Accounts(st_, scope, h.Name, false)) accounts = std::move(*list);

  // The panel connector is an estate-wide secret holder: only a global writer sees it.
  json connector = nullptr, creport = nullptr;
  if (scope.IsGlobal() && scope.Write) {
    if (auto list = store::Connectors(st_, scope)) {
      for (const store::Connector& c : *list) {
        if (c.Host != h.ID) continue;
        connector = json(store::to_json(c));
        if (!c.Report.empty()) creport = connectorReport(c.Report);
        break;
      }
    }
  }

  json groups = json::array();
  if (auto gs = store::HostGroups(st_, scope)) groups = host_records(*gs);

  json problems = json::array();
  for (const auto& o : problemOptions(sites)) problems.push_back(problemOptData(o));

  const bool machine = scope.SeesMachine(h.ID);
  // A viewer kept from the machine's own readings still learns that an agent reports from it,
  // and nothing more: the page must not tell them that none is there.
  const bool agentReports = agent || store::AgentByHost(st_, h.ID).has_value();
  bool tenantUsers = false;
  if (!machine) {
    if (auto users = store::SiteUsers(st_, scope, h.Name)) tenantUsers = !users->empty();
  }

  json packs = json::array();
  if (const auto& loaded = engine::BuiltinPacks()) {
    for (const engine::Pack& pk : *loaded) {
      packs.push_back({{"Name", pk.Name}, {"Description", pk.Description}});
    }
  }

  json monitorData = json::array();
  for (const monitorRow& row : rows) monitorData.push_back(monitorRowData(row));
  json charts = json::array();
  for (const svcChart& c : svcCharts(rows, h.Name)) charts.push_back(svcChartData(c));

  json& d = p.Data;
  d["monitors"] = std::move(monitorData);
  d["svccharts"] = std::move(charts);
  d["accounts"] = host_records(accounts);
  d["problems"] = std::move(problems);
  d["packs"] = std::move(packs);
  d["connector"] = std::move(connector);
  d["creport"] = std::move(creport);
  d["machine"] = machine;
  d["tenantUsers"] = tenantUsers;
  d["serverURL"] = eng_.Config().PublicBase();
  d["alerting"] = alertingData(alertingFor(scope, "host", h.ID, h.Name));
  d["groups"] = std::move(groups);
  d["repo"] = std::string(kAgentPackageRepository);
  d["agentReports"] = agentReports;
  // Join tokens enrol a machine anywhere in the estate: the store lets only a global writer
  // mint one, so the button is offered to nobody else.
  d["mint"] = store::needGlobalWrite(scope).has_value();
  render(w, r, "host", std::move(p));
}

}  // namespace kestrane::ui
