// The overview page: the count cards, the open incidents and the tree of machines with their
// owners and sites, narrowed to one customer on an owner's page; and the tree's live diff,
// which sends only the rows of the sites changed since the page's cursor.
//
// The handler only reads. The hosts and the sites are the page: failing to read either answers
// 500. Every other read that fails leaves its part of the page empty.
#include "ui/overview.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "store/alerting/channels.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/records_json.hpp"
#include "store/results/sample_readers.hpp"
#include "ui/services.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kOpenIncidents = 50;
constexpr std::size_t kNowhereRows = 100;
constexpr auto kSlowSite = 800ms;
constexpr auto kAgentReporting = 120s;

bool has_tag(const store::Site& s, std::string_view tag) {
  return std::find(s.Tags.begin(), s.Tags.end(), tag) != s.Tags.end();
}

// A site without a host that is still watched from outside the fleet.
bool watched_outside(const store::Site& s) {
  return s.Host == 0 && base::is_zero(s.Archived) && !has_tag(s, "unhosted");
}

json record_list(const auto& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(json(store::to_json(r)));
  return out;
}

std::string status_word(const std::string& s) { return s.empty() ? "unknown" : s; }

std::int64_t count_of(const std::map<std::string, std::int64_t>& m, std::string_view word) {
  const auto it = m.find(std::string(word));
  return it == m.end() ? 0 : it->second;
}

// Each listed machine's addresses by its id.
std::map<std::int64_t, std::set<std::string>> addresses_by_host(
    const std::vector<store::Host>& hosts) {
  std::map<std::int64_t, std::set<std::string>> out;
  for (const auto& h : hosts) out[h.ID] = {h.Addresses.begin(), h.Addresses.end()};
  return out;
}

// Whether a site answers from an address its machine does not list; never when the machine
// is not listed or lists no address.
bool answers_elsewhere(const store::Site& s,
                       const std::map<std::int64_t, std::set<std::string>>& addrs) {
  if (s.Host == 0 || s.Address.empty()) return false;
  const auto it = addrs.find(s.Host);
  return it != addrs.end() && !it->second.empty() && !it->second.contains(s.Address);
}

// The figures a machine's line takes from its sites: how many, how many down, degraded or in
// maintenance, pointing elsewhere, and their average response.
void tallySites(hostTree& h, const std::vector<store::Site>& placed) {
  base::Duration sum{};
  int measured = 0;
  for (const auto& s : placed) {
    ++h.Sites;
    const std::string cls = statusClass(s.Status);
    if (cls == "down") ++h.Down;
    if (cls == "warn") ++h.Warn;
    if (cls == "maint") ++h.Maint;
    if (cls == "ext") ++h.Elsewhere;
    if (s.Response > base::Duration::zero()) {
      sum += s.Response;
      ++measured;
    }
  }
  if (measured > 0) h.Avg = sum / measured;
}

// The figures a machine's line takes from its host-level services: the tallies and the marks.
void tallyServices(hostTree& h, const std::vector<engine::HostService>& rows) {
  const svcTally c = countServices(rows);
  h.ChecksUp = c.Up;
  h.ChecksTotal = c.Measured;
  h.SvcWarn = c.Wrong;
  h.SvcMaint = c.Held;
  h.ChecksNew = c.New;
  h.RTT = c.Ping;
  h.Services = serviceMarks(h.Host.Name, rows);
}

// The live figures of a machine's line, from its last sample when it is fresh.
void takeSample(hostTree& h, store::Store& st, base::Time t) {
  auto sample = store::LastSample(st, store::Global(), h.Host.ID);
  if (!sample || !freshSample(*sample, t)) return;
  h.CPU = sample->CPU;
  h.MemUsed = sample->MemUsed;
  h.MemTot = sample->MemTotal;
  h.DiskIO = byteSum(sample->DiskRead, sample->DiskWrite);
  h.Net = byteSum(sample->NetRx, sample->NetTx);
  h.Zones = sampleZones(sample->Extra);
}

const std::vector<engine::HostService>& servicesOf(
    const std::map<std::int64_t, std::vector<engine::HostService>>& services, std::int64_t host) {
  static const std::vector<engine::HostService> kNoRows;
  const auto it = services.find(host);
  return it == services.end() ? kNoRows : it->second;
}

}  // namespace

void UI::index(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const base::Time t = now();
  const std::int64_t owner = queryInt64(r, "owner");
  store::Scope scope = user.Scope;
  std::optional<store::Customer> ownerView;
  if (owner > 0) {
    auto c = store::CustomerByID(st_, user.Scope, owner);
    if (!c) return http::error(w, "404 page not found", 404);
    ownerView = std::move(*c);
    // Mend: the owner's own scope could reach past the viewer's (a child's children).
    scope = store::NarrowToCustomer(user.Scope, owner);
  }
  const bool wantTree = wantsRegion(r, "tree");
  // A page served before any site changed holds cursor 0, which is a cursor like any other:
  // its script reads the answer as a row diff, never as a page.
  if (wantTree && regionsAsked(r) && r.query().has("cursor")) {
    return treeDiff(w, r, scope, std::max<std::int64_t>(0, queryInt64(r, "cursor")));
  }
  // Read before the sites, so a change made while the page is built is sent again.
  const std::int64_t revision = eng_.Revision();

  // The fleet.
  const std::string tag = r.query_value("tag");
  const std::string sort = r.query_value("sort");
  auto hostList = store::Hosts(st_, scope, tag, "", false);
  if (!hostList) return http::error(w, hostList.error().message(), 500);
  store::SiteFilter sf;
  sf.Tag = tag;
  sf.Sort = sort;
  // Without the tree only counts are drawn: the sites' figures do, in any order, and cost a
  // fraction of the whole rows.
  auto siteList = wantTree ? store::Sites(st_, scope, sf) : store::SiteFigures(st_, scope, sf);
  if (!siteList) return http::error(w, siteList.error().message(), 500);
  std::vector<store::Host>& hosts = *hostList;
  std::vector<store::Site>& sites = *siteList;
  if (wantTree) {
    // The listing comes in this order already; moving 2,000 whole sites through a merge sort
    // is not free, so the sort only runs when the order is not there.
    const auto slowest = [](const store::Site& a, const store::Site& b) {
      return a.Response != b.Response ? a.Response > b.Response : a.Domain < b.Domain;
    };
    const auto byDomain = [](const store::Site& a, const store::Site& b) {
      return a.Domain < b.Domain;
    };
    if (sort == "response") {
      if (!std::is_sorted(sites.begin(), sites.end(), slowest))
        std::stable_sort(sites.begin(), sites.end(), slowest);
    } else if (!std::is_sorted(sites.begin(), sites.end(), byDomain)) {
      std::stable_sort(sites.begin(), sites.end(), byDomain);
    }
  }

  customerMap customers;
  if (auto cs = store::Customers(st_, scope, 0, "", false)) {
    for (auto& c : *cs) customers.emplace(c.ID, std::move(c));
  }

  // Machine blocks in display order.
  std::map<std::int64_t, int> ranks;
  if (auto gs = store::HostGroups(st_, scope)) {
    for (const auto& g : *gs) ranks.emplace(g.ID, g.Rank);
  }
  std::vector<hostTree> blocks;
  blocks.reserve(hosts.size());
  {
    std::vector<std::pair<blockKey, std::size_t>> keyed;
    keyed.reserve(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i)
      keyed.emplace_back(blockKeyOf(hosts[i], ranks), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return blockBefore(a.first, b.first); });
    for (const auto& [key, i] : keyed) {
      hostTree h;
      h.Host = hosts[i];
      blocks.push_back(std::move(h));
    }
  }
  std::map<std::int64_t, std::size_t> blockOf;
  for (std::size_t i = 0; i < blocks.size(); ++i) blockOf.emplace(blocks[i].Host.ID, i);

  // Sites to their machines.
  std::map<std::string, std::int64_t> counts;
  std::vector<std::vector<store::Site>> buckets(blocks.size());
  std::vector<store::Site> outside;
  for (const auto& s : sites) {
    if (s.Host != 0) {
      if (auto b = blockOf.find(s.Host); b != blockOf.end()) buckets[b->second].push_back(s);
      ++counts[status_word(s.Status)];
    } else if (watched_outside(s)) {
      outside.push_back(s);
      ++counts[status_word(s.Status)];
    }
  }

  // Owners, site counts and averages per machine.
  std::vector<store::Site> orphans;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    hostTree& h = blocks[i];
    const auto& bucket = buckets[i];
    if (wantTree) {
      auto [owners, left] = groupByOwner(bucket, customers);
      h.Owners = std::move(owners);
      orphans.insert(orphans.end(), left.begin(), left.end());
    }
    tallySites(h, bucket);
    h.Open = blocks.size() == 1;
  }

  // Live figures, only where the tree is drawn.
  if (wantTree) {
    for (hostTree& h : blocks) takeSample(h, st_, t);
  }

  // Services: one read of every machine's rows serves the marks and the cards.
  const auto services = hostServices(scope);
  const auto rowsOf = [&services](std::int64_t host) -> const std::vector<engine::HostService>& {
    return servicesOf(services, host);
  };
  for (hostTree& h : blocks) tallyServices(h, rowsOf(h.Host.ID));

  // Open incidents. Those whose check a window in force holds are the work being done, not an
  // outage: they are told apart and counted neither as alerts nor as warnings.
  json alerts = json::array(), warnings = json::array(), held = json::array();
  {
    store::IncidentFilter f;
    f.OpenOnly = true;
    f.ConfirmedOnly = true;
    f.Limit = kOpenIncidents;
    if (auto list = store::Incidents(st_, scope, f)) {
      std::vector<std::int64_t> targets;
      for (const auto& inc : *list) targets.push_back(inc.Target);
      const std::set<std::int64_t> holding = eng_.Held(scope, targets, t);
      for (const auto& v : describe(scope, *list)) {
        json& into = holding.contains(v.incident.Target) ? held
                     : v.incident.Severity == "critical" ? alerts
                                                         : warnings;
        into.push_back(incidentViewData(v));
      }
    }
  }

  // Served nowhere: the card always, the list only with the tree.
  store::SiteFilter unhostedF;
  unhostedF.Tag = "unhosted";
  store::SiteFilter archivedF;
  archivedF.ArchivedOnly = true;
  std::optional<std::int64_t> unhosted;
  {
    auto a = store::CountSites(st_, scope, unhostedF);
    auto b = store::CountSites(st_, scope, archivedF);
    if (a && b) unhosted = *a + *b;
  }
  json nowhere = json::array();
  if (wantTree) {
    for (const auto* f : {&unhostedF, &archivedF}) {
      if (nowhere.size() >= kNowhereRows) break;
      auto list = store::Sites(st_, scope, *f);
      if (!list) continue;
      for (const auto& s : *list) {
        if (nowhere.size() >= kNowhereRows) break;
        nowhere.push_back(json(store::to_json(s)));
      }
    }
  }

  // Site cards over the estate: placed sites and those watched from outside.
  std::map<std::string, std::int64_t> byStatus;
  std::int64_t mdnsJudged = 0, mdnsOurs = 0, slow = 0, measuredSites = 0;
  base::Duration responseSum{};
  for (const auto& s : sites) {
    if (s.Host == 0 && !watched_outside(s)) continue;
    ++byStatus[status_word(s.Status)];
    if (!s.NSManaged.empty()) {
      ++mdnsJudged;
      if (s.NSManaged == "ours") ++mdnsOurs;
    }
    if (s.Response > base::Duration::zero()) {
      responseSum += s.Response;
      ++measuredSites;
      if (s.Response >= kSlowSite) ++slow;
    }
  }
  const auto sum_of = [&byStatus](std::initializer_list<std::string_view> words) {
    std::int64_t n = 0;
    for (auto word : words) n += count_of(byStatus, word);
    return n;
  };
  json stats = {{"ok", sum_of({"ok"})},
                {"down", sum_of({"down"})},
                {"degraded", sum_of({"degraded", "shielded"})},
                {"maintenance", sum_of({"maintenance"})},
                {"external", sum_of({"external"})},
                {"unknown", sum_of({"unknown", "paused"})},
                {"suspended", sum_of({"suspended", "disabled", "expired"})},
                {"acknowledged", sum_of({"acknowledged"})},
                {"slow", slow},
                {"mdns_ours", mdnsOurs},
                {"mdns_judged", mdnsJudged}};
  if (unhosted) stats["unhosted"] = *unhosted;
  if (measuredSites > 0) stats["avg"] = (responseSum / measuredSites).count();

  // Server cards.
  std::int64_t hostsUp = 0, hostsDown = 0, hostsWarn = 0, hostsMaint = 0;
  std::int64_t svcUp = 0, svcTotal = 0, svcWrong = 0, svcMaint = 0, svcNew = 0;
  std::int64_t hwUp = 0, hwTotal = 0, hwWrong = 0, hwNew = 0, acked = 0;
  for (const hostTree& h : blocks) {
    const std::string cls = statusClass(h.Host.Status);
    if (cls == "ok") ++hostsUp;
    if (cls == "down") ++hostsDown;
    if (cls == "warn") ++hostsWarn;
    if (cls == "maint") ++hostsMaint;
    svcUp += h.ChecksUp;
    svcTotal += h.ChecksTotal;
    svcWrong += h.SvcWarn;
    svcMaint += h.SvcMaint;
    svcNew += h.ChecksNew;
    const auto& rows = rowsOf(h.Host.ID);
    const svcTally hw = countHardware(rows);
    hwUp += hw.Up;
    hwTotal += hw.Measured;
    hwWrong += hw.Wrong;
    hwNew += hw.New;
    acked += countAcked(rows);
  }
  const engine::CoreTally core = eng_.CoreServices();
  json infra = {{"hosts", static_cast<std::int64_t>(hosts.size())},
                {"hosts_up", hostsUp},
                {"down", hostsDown},
                {"warn", hostsWarn},
                {"maint", hostsMaint},
                {"svc_up", core.Ok + svcUp},
                {"svc_total", core.Ok + core.Wrong + svcTotal},
                {"svc_wrong", core.Wrong + svcWrong},
                {"svc_maint", svcMaint},
                {"svc_new", core.Unchecked + svcNew},
                {"hw_up", hwUp},
                {"hw_total", hwTotal},
                {"hw_wrong", hwWrong},
                {"hw_new", hwNew},
                {"acked", acked}};

  // Sites answering from an address their machine does not list.
  json elsewhere = json::object();
  if (wantTree) {
    const auto addrs = addresses_by_host(hosts);
    for (const auto& s : sites) {
      if (answers_elsewhere(s, addrs)) elsewhere[std::to_string(s.ID)] = true;
    }
  }

  // Getting started, for an administrator of the whole estate.
  const std::string q(base::trim(r.query_value("q")));
  json start = nullptr;
  if (user.Scope.Write && user.Scope.IsGlobal() && !ownerView && q.empty()) {
    store::Scope all = store::Global();
    std::int64_t channels = 0;
    if (auto cs = store::Channels(st_, all, false))
      channels = static_cast<std::int64_t>(cs->size());
    std::set<std::int64_t> reporting;
    if (auto as = store::Agents(st_, all)) {
      for (const auto& a : *as) {
        if (!base::is_zero(a.LastSeen) && t - a.LastSeen < kAgentReporting)
          reporting.insert(a.Host);
      }
    }
    std::string withoutAgent;
    for (const auto& h : hosts) {
      if (!reporting.contains(h.ID)) {
        withoutAgent = h.Name;
        break;
      }
    }
    const std::string publicBase = eng_.Config().PublicBase();
    const bool done = (!hosts.empty() || !sites.empty()) && channels > 0 && !publicBase.empty() &&
                      (hosts.empty() || !reporting.empty());
    if (!done) {
      start = {{"nothing", hosts.empty() && sites.empty()},
               {"hosts", static_cast<std::int64_t>(hosts.size())},
               {"sites", static_cast<std::int64_t>(sites.size())},
               {"channels", channels},
               {"agents", static_cast<std::int64_t>(reporting.size())},
               {"public", publicBase},
               {"withoutAgent", withoutAgent}};
    }
  }

  json data = json::object();
  data["ownerView"] = ownerView ? json(store::to_json(*ownerView)) : json(nullptr);
  json identities = json::array(), children = json::array(), ownerHosts = json::array();
  if (ownerView) {
    if (auto ids = store::Identities(st_, user.Scope, owner)) identities = record_list(*ids);
    if (auto cs = store::Customers(st_, user.Scope, owner, "", false)) children = record_list(*cs);
    if (auto hs = store::Hosts(st_, store::Global(), "", "", false)) ownerHosts = record_list(*hs);
  }
  data["identities"] = std::move(identities);
  data["children"] = std::move(children);
  data["ownerHosts"] = std::move(ownerHosts);
  json problems = json::array();
  for (const auto& p : problemOptions(sites)) problems.push_back(problemOptData(p));
  data["problems"] = std::move(problems);
  json tree = json::array(), orphanRows = json::array(), outsideRows = json::array();
  json treeHosts = json::array();
  for (const hostTree& h : blocks) treeHosts.push_back(h.Host.Name);
  if (wantTree) {
    for (const hostTree& h : blocks) tree.push_back(hostTreeData(h));
    orphanRows = record_list(orphans);
    outsideRows = record_list(outside);
  } else {
    nowhere = json::array();
  }
  data["tree"] = std::move(tree);
  data["treeHosts"] = std::move(treeHosts);
  data["orphans"] = std::move(orphanRows);
  data["outside"] = std::move(outsideRows);
  data["nowhere"] = std::move(nowhere);
  data["start"] = std::move(start);
  data["sites"] = static_cast<std::int64_t>(sites.size());
  data["hosts"] = static_cast<std::int64_t>(hosts.size());
  data["counts"] = counts;
  data["alerts"] = std::move(alerts);
  data["warnings"] = std::move(warnings);
  data["maintenance"] = std::move(held);
  data["stats"] = std::move(stats);
  data["infra"] = std::move(infra);
  data["elsewhere"] = std::move(elsewhere);
  // A number names a customer or nothing: only a name seeds the owner box, so "owner=0"
  // (no narrowing) does not filter the rows by the text "0".
  {
    const std::string raw = r.query_value("owner");
    std::int64_t ignored = 0;
    data["owner"] = base::parse_int(base::trim(raw), &ignored) ? std::string() : raw;
  }
  data["cursor"] = revision;
  data["expandKids"] = ownerView.has_value() || user.Scope.Kind == store::kScopeCustomer;
  data["status"] = r.query_value("status");
  data["tag"] = tag;
  data["q"] = q;
  data["sort"] = sort;
  data["min_ms"] = queryInt64(r, "min_ms");
  data["activity"] = user.Scope.IsGlobal() && !ownerView;
  data["mdnsOn"] = eng_.Config().ManagedNS() != "off" && !eng_.Config().NameserverSets().empty();

  page p;
  p.Title = "Overview";
  p.Nav = "overview";
  p.Data = std::move(data);
  render(w, r, "index", std::move(p));
}

void UI::treeDiff(http::ResponseWriter& w, const http::Request& r, const store::Scope& scope,
                  std::int64_t cursor) {
  w.headers().set("Cache-Control", "no-store");
  const engine::Changes changes = eng_.ChangesSince(cursor);
  auto n = store::CountSites(st_, scope, store::SiteFilter{});
  if (!n) return http::error(w, n.error().message(), 500);

  nlohmann::ordered_json out;
  out["cursor"] = changes.Counter;
  out["n"] = *n;
  out["rows"] = nlohmann::ordered_json::object();
  const auto send = [&w, &out] {
    http::reply(w, 200, "application/json; charset=utf-8", htmlSafeJSON(out) + "\n");
  };
  // The changes cannot be told row by row: the page re-reads the whole tree rather than move
  // its cursor past rows it was never sent.
  const auto whole = [&out, &send] {
    out["whole"] = true;
    send();
  };
  // A cursor beyond the counter was handed out before a restart: every change since then
  // carries a revision below it.
  if (cursor > changes.Counter) return whole();
  if (changes.Sites.empty() && changes.Hosts.empty()) return send();

  std::vector<store::Site> sites;
  if (!changes.Sites.empty()) {
    store::SiteFilter listed;
    listed.IDs.assign(changes.Sites.begin(), changes.Sites.end());
    auto got = store::Sites(st_, scope, listed);
    if (!got) return whole();
    sites = std::move(*got);
  }
  auto machineList = store::Hosts(st_, scope, "", "", false);
  if (!machineList) return whole();
  const std::vector<store::Host>& machines = *machineList;
  const auto addrs = addresses_by_host(machines);

  // Parents of the subdomains among them.
  std::map<std::int64_t, store::Site> parents;
  {
    store::SiteFilter pf;
    for (const auto& s : sites) {
      if (s.Type != "principal" && s.ParentSite != 0) pf.IDs.push_back(s.ParentSite);
    }
    if (!pf.IDs.empty()) {
      if (auto ps = store::Sites(st_, scope, pf)) {
        for (auto& p : *ps) parents.emplace(p.ID, std::move(p));
      }
    }
  }

  // The machines whose line is re-sent (their own checks settled, or a site on them did), and
  // those whose principal rows need their subdomain count: one read of each one's sites.
  std::set<std::int64_t> lined(changes.Hosts.begin(), changes.Hosts.end());
  std::set<std::int64_t> withTops;
  for (const auto& s : sites) {
    if (s.Host == 0) continue;
    lined.insert(s.Host);
    if (s.Type == "principal") withTops.insert(s.Host);
  }
  const std::string tag = r.query_value("tag");
  std::map<std::int64_t, std::map<std::int64_t, int>> kidsByHost;
  std::vector<hostTree> lines;
  for (const auto& m : machines) {
    if (!lined.contains(m.ID)) continue;
    store::SiteFilter onHost;
    onHost.Host = m.Name;
    onHost.Tag = tag;
    auto there = store::Sites(st_, scope, onHost);
    if (!there) return whole();
    std::vector<store::Site> placed;
    for (auto& s : *there) {
      if (s.Host == m.ID) placed.push_back(std::move(s));
    }
    if (withTops.contains(m.ID)) {
      // A top row re-sent keeps its unfold button: the subdomains its grouping hangs under it.
      auto& kids = kidsByHost[m.ID];
      for (const auto& owner : groupByOwner(placed, customerMap{}).first) {
        for (const auto& top : owner.Sites) {
          kids[top.site.ID] = static_cast<int>(top.Children.size());
        }
      }
    }
    hostTree h;
    h.Host = m;
    tallySites(h, placed);
    lines.push_back(std::move(h));
  }

  const auto set = tmpl_.find("index");
  const auto draw = [this, &set](std::string_view name,
                                 const json& v) -> std::optional<std::string> {
    if (set == tmpl_.end()) return std::nullopt;
    auto html = set->second.render(name, v);
    if (html) return std::move(*html);
    log_.warn("render", {base::Attr("template", name), base::Attr("err", html.error())});
    return std::nullopt;
  };
  for (const auto& s : sites) {
    const auto parent =
        s.Type != "principal" && s.ParentSite != 0 ? parents.find(s.ParentSite) : parents.end();
    const bool child = parent != parents.end() && parent->second.Host == s.Host;
    int kids = 0;
    if (auto k = kidsByHost.find(s.Host); !child && k != kidsByHost.end()) {
      if (auto it = k->second.find(s.ID); it != k->second.end()) kids = it->second;
    }
    json row = {{"s", json(store::to_json(s))},
                {"child", child},
                {"elsewhere", answers_elsewhere(s, addrs)},
                {"kids", kids}};
    if (child) {
      row["parent"] = parent->second.Domain;
      row["pmdns"] = parent->second.NSManaged;
      row["pmdet"] = parent->second.NSDetail;
    }
    if (auto html = draw("siterow", row)) out["rows"][s.Domain] = std::move(*html);
  }
  if (!lines.empty()) {
    const auto services = hostServices(scope);
    const base::Time t = now();
    out["hosts"] = nlohmann::ordered_json::object();
    for (hostTree& h : lines) {
      tallyServices(h, servicesOf(services, h.Host.ID));
      takeSample(h, st_, t);
      if (auto html = draw("hostline", hostTreeData(h)))
        out["hosts"][h.Host.Name] = std::move(*html);
    }
  }
  const auto figures = vitals(scope);
  out["vitals"] = figures ? nlohmann::ordered_json(*figures) : nlohmann::ordered_json(nullptr);
  send();
}

std::optional<std::map<std::string, std::string>> UI::vitals(const store::Scope& scope) {
  auto hosts = store::Hosts(st_, scope, "", "", false);
  if (!hosts) return std::nullopt;
  const base::Time t = now();
  std::map<std::string, std::string> out;
  for (const auto& h : *hosts) {
    auto sample = store::LastSample(st_, store::Global(), h.ID);
    if (!sample || !freshSample(*sample, t)) continue;
    out.emplace(h.Name, vitalsHTML(*sample));
  }
  return out;
}

}  // namespace kestrane::ui
