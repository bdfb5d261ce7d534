// The administration of what the public reads: the status pages and their layout editor under
// Settings, and the published incidents under History. These pages only read; every change is
// an API call the page script makes.
#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/status_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// Gathers what the store and the engine hold into one JSON value per screen and hands it to render
// with a template name. A list that cannot be read stays empty without an error, while a page,
// incident or publication named by the request that cannot be read ends in the 404.
// statusEditorData feeds the page editor; pickers supplies the choice lists of both publication
// forms, and prefillFrom with prefillData adds the starting values of the new one. Handlers assign
// the base data first and add further keys after it, and they keep no state between requests.
constexpr std::string_view kAdminNotFound = "404 page not found";
constexpr std::int64_t kPublishedListMax = 200;

void admin_not_found(http::ResponseWriter& w) { http::error(w, kAdminNotFound, 404); }

// The zero time becomes an empty string, so an unset time reaches the page as a blank instead of a
// date.
std::string when_text(base::Time t) { return base::is_zero(t) ? "" : base::rfc3339(t, true); }

// A line of the editor's layout: the stored line with its reference named.
json item_json(const store::StatusComponent& c, const std::string& name) {
  json j{{"kind", c.Kind}, {"name", name}};
  // Optional settings are written only when set, so whoever reads the layout must take a missing
  // key as empty or false.
  if (!c.Label.empty()) j["label"] = c.Label;
  if (!c.Note.empty()) j["note"] = c.Note;
  if (!c.Hide.empty()) j["hide"] = c.Hide;
  if (c.HideMachines) j["hide_machines"] = true;
  if (!c.Charts.empty()) j["charts"] = c.Charts;
  return j;
}

// The first appearance fixes a name's place in the list; later duplicates change nothing.
void add_once(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// Stability matters because svcRank gives many names the same rank: "backup, web, agent, ping"
// becomes "ping, web, backup, agent", the two names of rank 8 keeping their order.
void rank_sort(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return svcRank(a) < svcRank(b);
  });
}

json chart_choices(const std::vector<std::string>& ids) {
  json out = json::array();
  for (const std::string& id : ids) {
    const publicChart* row = chartByID(id);
    // An id that the chart catalogue does not know is still offered, with the id itself as its
    // title.
    out.push_back(json{{"id", id}, {"title", row ? std::string(row->Title) : id}});
  }
  return out;
}

// A publication row with how long it lasted, in nanoseconds for "dur"; 0 while open.
json admin_row(const publishedRow& row) {
  json j = publishedRowData(row);
  // Opened at 10:00 and resolved at 10:05 gives 300000000000. Resolved must be tested first, since
  // subtracting from the zero time would give a meaningless length.
  j["Took"] = base::is_zero(row.pub.Resolved) ? 0 : (row.pub.Resolved - row.pub.Opened).count();
  return j;
}

json named(std::int64_t id, const std::string& name) { return json{{"ID", id}, {"Name", name}}; }

}  // namespace

// Groups, hosts and sites are read once under scope, and the same rows serve both to name the
// stored ids and to build the choices. Services and charts are keyed by kind and name, as in
// "host:web1" or "group:db", matching the names the layout carries in place of ids.
json UI::statusEditorData(const store::StatusPage* page, const store::Scope& scope, base::Time now,
                          const std::map<std::int64_t, std::vector<engine::HostService>>& planned) {
  std::vector<store::HostGroup> groups;
  if (auto gs = store::HostGroups(st_, scope)) groups = std::move(*gs);
  std::vector<store::Host> hosts;
  if (auto hs = store::Hosts(st_, scope, "", "", false)) hosts = std::move(*hs);
  std::vector<store::Site> sites;
  if (auto ss = store::Sites(st_, scope, store::SiteFilter{})) sites = std::move(*ss);
  std::map<std::int64_t, std::string> groupName, hostName, siteName;
  for (const auto& g : groups) groupName[g.ID] = g.Name;
  for (const auto& h : hosts) hostName[h.ID] = h.Name;
  for (const auto& s : sites) siteName[s.ID] = s.Domain;

  json layout = json::array();
  if (page) {
    for (const store::StatusSection& sec : page->Sections) {
      json items = json::array();
      for (const store::StatusComponent& c : sec.Items) {
        const std::map<std::int64_t, std::string>* names = c.Kind == "host"    ? &hostName
                                                           : c.Kind == "site"  ? &siteName
                                                           : c.Kind == "group" ? &groupName
                                                                               : nullptr;
        if (!names) continue;
        const auto found = names->find(c.Ref);
        // The maps hold only what was read under scope, so a line pointing outside it is dropped
        // just like one whose target is gone.
        if (found == names->end()) continue;
        items.push_back(item_json(c, found->second));
      }
      // A section whose lines were all dropped is still sent, with its title and an empty item
      // list.
      json s{{"title", sec.Title}, {"items", std::move(items)}};
      if (!sec.Description.empty()) s["description"] = sec.Description;
      layout.push_back(std::move(s));
    }
  }

  std::map<std::string, std::vector<std::string>> services;
  std::map<std::int64_t, std::vector<std::int64_t>> groupHosts;
  json charts = json::object();
  for (const store::Host& h : hosts) {
    std::vector<std::string> names;
    if (const auto it = planned.find(h.ID); it != planned.end()) {
      for (const engine::HostService& s : it->second) {
        // Only kinds meant for the public are offered, and services that end up with the same
        // display name become one choice.
        if (publicService(s.Kind)) add_once(names, serviceName(h.Name, s.Name));
      }
    }
    rank_sort(names);
    // Group 0 means the host is in no group. A group missing from the names read above is passed
    // over too, so no key is made without a name.
    if (const auto g = groupName.find(h.Group); h.Group != 0 && g != groupName.end()) {
      auto& list = services["group:" + g->second];
      for (const std::string& n : names) add_once(list, n);
      groupHosts[h.Group].push_back(h.ID);
    }
    // The names are moved away here, so the merge into the group's list above has to come first.
    services["host:" + h.Name] = std::move(names);
    // chartsFor takes a span of ids, so a single machine is passed as an array of one.
    const std::int64_t one[] = {h.ID};
    charts["host:" + h.Name] = chart_choices(chartsFor(one, now));
  }
  // Merging appends, which breaks the rank order: a host with "ping, smtp" followed by one with
  // "ping, web" leaves "ping, smtp, web" in the group. Sorting again gives "ping, web, smtp"; the
  // host lists are already in order and stay as they are.
  for (auto& [key, list] : services) rank_sort(list);
  for (const store::HostGroup& g : groups) {
    const auto members = groupHosts.find(g.ID);
    // A group without a listed host gets no charts key, and for the same reason it has no services
    // key.
    if (members == groupHosts.end()) continue;
    charts["group:" + g.Name] = chart_choices(chartsFor(members->second, now));
  }

  json groupList = json::array(), hostList = json::array(), siteList = json::array();
  for (const auto& g : groups) groupList.push_back(g.Name);
  for (const auto& h : hosts) hostList.push_back(h.Name);
  for (const auto& s : sites) siteList.push_back(s.Domain);
  // A new page sends null under "p" and an empty layout, which is how the two cases differ in the
  // data.
  json out{{"p", page ? json(store::to_json(*page)) : json()},
           {"layout", std::move(layout)},
           {"groups", std::move(groupList)},
           {"hosts", std::move(hostList)},
           {"sites", std::move(siteList)},
           {"services", services},
           {"charts", std::move(charts)}};
  return out;
}

void UI::statusPages(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  json pages = json::array();
  if (auto ps = store::StatusPages(st_, user.Scope)) {
    // The parentheses matter: with braces, nlohmann::json may read a single value as a list and
    // wrap it in an array.
    for (const auto& p : *ps) pages.push_back(json(store::to_json(p)));
  }
  page p;
  p.Title = "Status pages";
  p.Nav = "settings";
  p.Data = json{{"pages", std::move(pages)}, {"base", publicBase(r)}};
  render(w, r, "statuspages", std::move(p));
}

void UI::statusPageEdit(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const std::string_view slug = r.path_value("slug");
  std::optional<store::StatusPage> sp;
  // "new" is reserved: it is never looked up, so a stored page with that slug could not be opened
  // here.
  if (slug != "new") {
    auto found = store::StatusPageBySlug(st_, slug);
    if (!found) return admin_not_found(w);
    sp = std::move(*found);
  }
  page p;
  p.Title = sp ? sp->Title : "New status page";
  p.Nav = "settings";
  // The pointer refers to the local copy, which outlives the call; null selects the empty editor.
  p.Data = statusEditorData(sp ? &*sp : nullptr, user.Scope, now(), hostServices(user.Scope));
  p.Data["base"] = publicBase(r);
  p.Data["refreshChoices"] = json::array({1, 5, 10, 30, 60});
  render(w, r, "statuspage_edit", std::move(p));
}

// Each list is read on its own, so one failed read empties that list and leaves the others whole.
json UI::pickers() {
  const store::Scope all = store::Global();
  json pages = json::array(), groups = json::array(), hosts = json::array();
  std::vector<std::string> domains;
  if (auto ps = store::StatusPages(st_, all)) {
    for (const auto& pg : *ps) pages.push_back(json(store::to_json(pg)));
  }
  if (auto gs = store::HostGroups(st_, all)) {
    for (const auto& g : *gs) groups.push_back(named(g.ID, g.Name));
  }
  if (auto hs = store::Hosts(st_, all, "", "", false)) {
    for (const auto& h : *hs) hosts.push_back(named(h.ID, h.Name));
  }
  if (auto ss = store::Sites(st_, all, store::SiteFilter{})) {
    for (const auto& s : *ss) domains.push_back(s.Domain);
  }
  // Only the domains are sorted here, by byte order; the other lists keep the order the store gave
  // them.
  std::sort(domains.begin(), domains.end());
  json impacts = json::array(), statuses = json::array();
  for (const auto i : store::kPublishedImpacts) impacts.push_back(std::string(i));
  for (const auto s : store::kPublishedStatuses) statuses.push_back(std::string(s));
  return json{{"pages", std::move(pages)},     {"groups", std::move(groups)},
              {"hosts", std::move(hosts)},     {"domains", domains},
              {"impacts", std::move(impacts)}, {"statuses", std::move(statuses)}};
}

// Callers must tell three outcomes apart: nullopt, a set *published, and a usable form. When
// *published is set, the returned values are only defaults. The pointer is written in that case
// alone, so the caller has to start it at 0.
std::optional<prefill> UI::prefillFrom(std::int64_t from, const store::Scope& scope,
                                       std::int64_t* published) {
  prefill f;
  if (from == 0) return f;
  // The scoped read comes before the publication lookup, which takes no scope, so an incident the
  // viewer cannot read yields nothing, not even the id of its publication.
  auto inc = store::IncidentByID(st_, scope, from);
  if (!inc) return std::nullopt;
  if (auto pub = store::PublishedOf(st_, from)) {
    *published = pub->ID;
    return f;
  }
  const std::vector<incidentView> views = describe(scope, {*inc});
  const incidentView& v = views.front();
  f.Incident = from;
  f.Subject = v.Subject;
  f.Opened = inc->Opened;
  // Every severity other than "critical" starts as "degraded".
  f.Impact = inc->Severity == "critical" ? "outage" : "degraded";
  // An incident still open keeps the default status and time; a resolved one starts as resolved at
  // its measured end.
  if (!inc->open()) {
    f.Status = "resolved";
    f.At = inc->Resolved;
  }
  // The subject's link tells its kind: "/hosts/..." puts the subject in the hosts, "/sites/..." in
  // the sites. With any other link, or none, both stay empty.
  if (v.Link.starts_with("/hosts/")) {
    f.Hosts = {v.Subject};
  } else if (v.Link.starts_with("/sites/")) {
    f.Sites = {v.Subject};
  }
  // Built after the impact is chosen, because the title ends in that impact's word, lower-cased as
  // it follows the colon.
  f.Title = v.Subject + ": " + base::to_lower(impactWord(f.Impact));
  return f;
}

// The sites go out twice, as an array and as one text: "a.test" and "b.test" also give "a.test,
// b.test".
json prefillData(const prefill& f) {
  return json{{"Incident", f.Incident}, {"Subject", f.Subject},
              {"Title", f.Title},       {"Impact", f.Impact},
              {"Status", f.Status},     {"Hosts", f.Hosts},
              {"Sites", f.Sites},       {"SitesText", base::join(f.Sites, ", ")},
              {"Groups", f.Groups},     {"Opened", when_text(f.Opened)},
              {"At", when_text(f.At)},  {"Text", f.Text}};
}

void UI::publishedList(http::ResponseWriter& w, http::Request& r, const store::User&) {
  json rows = json::array();
  if (auto list = store::PublishedIncidents(st_, -1, false, base::Time{}, kPublishedListMax)) {
    for (const publishedRow& row : publishedRows(*list)) rows.push_back(admin_row(row));
  }
  page p;
  p.Title = "Published incidents";
  p.Nav = "history";
  p.Data = json{{"rows", std::move(rows)}};
  render(w, r, "published", std::move(p));
}

void UI::publishedNew(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  std::int64_t published = 0;
  // A missing or unreadable "from" reads as 0, which prefillFrom answers with the default form
  // rather than a 404.
  const auto f = prefillFrom(queryInt64(r, "from"), user.Scope, &published);
  if (!f) return admin_not_found(w);
  // An incident that already has a publication leads to that one's edit page instead of a second
  // form.
  if (published != 0) {
    return http::redirect(w, r.method(), "/history/published/" + std::to_string(published), 302);
  }
  page p;
  p.Title = "Publish an incident";
  p.Nav = "history";
  p.Data = pickers();
  p.Data["prefill"] = prefillData(*f);
  p.Data["page"] = r.query_value("page");
  render(w, r, "published_new", std::move(p));
}

void UI::publishedEdit(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  auto pub = store::PublishedIncidentByID(st_, pathID(r));
  if (!pub) return admin_not_found(w);
  const store::Scope all = store::Global();
  json d = pickers();
  const std::vector<publishedRow> rows = publishedRows({*pub});
  // Relies on publishedRows giving back a row for the one publication passed in.
  d["row"] = admin_row(rows.front());
  std::vector<std::string> hostsOn, groupsOn, sitesOn;
  // Names are looked up with the global scope. A thing that can no longer be read is left out, and
  // so is an entry of another kind.
  for (const store::Affected& a : pub->Affected) {
    if (a.Kind == "host") {
      if (auto h = store::HostByID(st_, all, a.Ref)) hostsOn.push_back(h->Name);
    } else if (a.Kind == "site") {
      if (auto s = store::SiteByID(st_, all, a.Ref)) sitesOn.push_back(s->Domain);
    } else if (a.Kind == "group") {
      if (auto g = store::HostGroupByID(st_, all, a.Ref)) groupsOn.push_back(g->Name);
    }
  }
  d["hosts_on"] = hostsOn;
  d["groups_on"] = groupsOn;
  // Unlike the hosts and groups, which stay arrays, the sites become one comma-separated text.
  d["sites_on"] = base::join(sitesOn, ", ");
  json updates = json::array();
  for (const store::IncidentUpdate& u : pub->Updates) {
    const statusUpdate v = publicUpdate(u);
    updates.push_back(json{{"ID", u.ID},
                           {"TS", when_text(v.TS)},
                           {"Status", v.Status},
                           {"StatusWord", v.StatusWord},
                           {"Class", v.Class},
                           {"Text", v.Text}});
  }
  d["updates"] = std::move(updates);
  d["from"] = nullptr;
  if (pub->Incident != 0) {
    // Read under the viewer's own scope, unlike the names above: when the viewer cannot read the
    // measured incident, "from" stays null and the rest of the page is unaffected.
    if (auto inc = store::IncidentByID(st_, user.Scope, pub->Incident)) {
      d["from"] = incidentViewData(describe(user.Scope, {*inc}).front());
    }
  }
  page p;
  p.Title = pub->Title;
  p.Nav = "history";
  p.Data = std::move(d);
  render(w, r, "published_edit", std::move(p));
}

}  // namespace kestrane::ui
