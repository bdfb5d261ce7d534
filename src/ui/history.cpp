// The history pages (incidents, changes, alerts sent, the audit log) and one incident's page.
// Every page only reads; a list that cannot be read shows empty. The three history lists page
// by row id: a cursor is the id of a page's last row and the next page lists the ids below it.
#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/number.hpp"
#include "checks/codec.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/splits.hpp"
#include "store/history/wording.hpp"
#include "store/inventory/check_secrets.hpp"
#include "store/json/history_json.hpp"
#include "store/results/result_pages.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kHistoryRows = 200;
constexpr int kSubjectRows = 1000;
constexpr int kAlertRows = 25;
constexpr int kEvidenceRows = 10;
constexpr int kResultRows = 25;
// A resolved incident's results start this many results after its resolution, so that its
// own runs lead the page rather than the ten minutes that followed it.
constexpr int kResultsAfter = 6;
constexpr auto kResultsAround = 10min;
constexpr int kChildScan = 500;
// The kinds the change history offers as chips, in this order.
const std::vector<std::string> kKindChips = {
    "site.status",    "host.status",     "dns.changed",       "site.forward",
    "site.canonical", "incident.opened", "incident.resolved", "channel.failed"};

// The pager of an id-paged list: an older page only when this one came back full.
template <class Row>
pager id_pager(std::string param, std::int64_t cursor, const std::vector<Row>& rows, int limit) {
  pager p{std::move(param), "", cursor > 0};
  if (static_cast<int>(rows.size()) == limit) p.Older = std::to_string(rows.back().ID);
  return p;
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::erase(v, std::string());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

json incident_list(const std::vector<incidentView>& views) {
  json out = json::array();
  for (const auto& v : views) out.push_back(incidentViewData(v));
  return out;
}

json event_list(const std::vector<eventView>& views) {
  json out = json::array();
  for (const auto& v : views) out.push_back(eventViewData(v));
  return out;
}

// Channel names by id from a global listing, archived channels included: a scoped viewer
// still reads the name of a channel that carried an alert about its own incident.
json channel_names(store::Store& st) {
  json channels = json::object();
  store::Scope all = store::Global();
  all.Write = true;
  if (auto cs = store::Channels(st, all, true)) {
    for (const auto& c : *cs) channels[std::to_string(c.ID)] = c.Name;
  }
  return channels;
}

// The upper end of an incident's results: for an open one, a little past now; for a resolved
// one, just past the few results after its resolution (the whole instant of the last one), or
// ten minutes after it while fewer have come.
base::Time results_end(store::Store& st, const store::Scope& scope, const store::Incident& inc,
                       base::Time now) {
  if (inc.open()) return now + kResultsAround;
  const base::Time end = inc.Resolved + kResultsAround;
  store::ResultFilter after;
  after.Target = inc.Target;
  after.From = inc.Resolved;
  after.To = end;
  after.Limit = kResultsAfter;
  auto rows = store::Results(st, scope, after, now);
  if (!rows || rows->size() < static_cast<std::size_t>(kResultsAfter)) return end;
  return std::min(end, rows->back().TS + 1ms);
}

// The window an alert waited for: a held alert (and one released when its window ended)
// names it in its detail, "maintenance window #<id>", a held mail followed by its addressee.
// 0 for any other alert.
std::int64_t held_window(std::string_view outcome, std::string_view detail) {
  constexpr std::string_view kHeld = "maintenance window #";
  if ((outcome != "held" && outcome != "released") || !detail.starts_with(kHeld)) return 0;
  detail.remove_prefix(kHeld.size());
  const auto id = base::parse_whole(detail.substr(0, detail.find(',')));
  return id && *id > 0 ? *id : 0;
}

// Marks every alert a window held with "held_by": the window as the viewer may name it
// (windowNameFor): a window the viewer may not see, another customer's or the operator's over
// the viewer's site, reads "a maintenance window".
template <class Alerts>
void name_holds(store::Store& st, const store::Scope& viewer, const Alerts& alerts, json& rows) {
  std::map<std::int64_t, std::string> names;
  for (std::size_t i = 0; i < alerts.size() && i < rows.size(); ++i) {
    const std::int64_t id = held_window(alerts[i].Outcome, alerts[i].Detail);
    if (id == 0) continue;
    auto [it, fresh] = names.try_emplace(id);
    if (fresh) it->second = windowNameFor(st, viewer, id);
    rows[i]["held_by"] = it->second;
  }
}

}  // namespace

void UI::incidents(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const bool open = r.query_value("open") == "1";
  const bool folded = r.query_value("folded") == "1";
  const bool top = user.Scope.IsGlobal() && !folded;
  const std::int64_t cursor = queryInt64(r, "pg.incidents");

  store::IncidentFilter f;
  f.OpenOnly = open;
  f.Limit = kHistoryRows;
  f.BeforeID = cursor;
  f.TopOnly = top;
  auto list = store::Incidents(st_, user.Scope, f);
  std::vector<store::Incident> rows = list ? std::move(*list) : std::vector<store::Incident>{};
  const pager pg = id_pager("pg.incidents", cursor, rows, kHistoryRows);

  auto views = describe(user.Scope, rows);
  if (top && !views.empty()) {
    std::vector<std::int64_t> ids;
    for (const auto& v : views) ids.push_back(v.incident.ID);
    if (auto counts = store::FoldedCounts(st_, ids)) {
      for (auto& v : views) {
        if (auto it = counts->find(v.incident.ID); it != counts->end()) v.Folded = it->second;
      }
    }
  }
  std::vector<std::string> kinds;
  for (const auto& v : views) kinds.push_back(v.Kind);

  json published = json::object();
  for (const auto& [inc, pub] : publishedByIncident()) published[std::to_string(inc)] = pub;

  page p;
  p.Title = "History";
  p.Nav = "history";
  p.Data = json{{"incidents", incident_list(views)},
                {"open", open},
                {"folded", folded},
                {"kinds", sorted_unique(std::move(kinds))},
                {"pager", pagerData(pg)},
                {"published", std::move(published)}};
  render(w, r, "incidents", std::move(p));
}

void UI::changes(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const std::string kind = r.query_value("kind");
  const std::string subject = r.query_value("subject");
  const std::int64_t cursor = queryInt64(r, "before");

  store::EventFilter f;
  f.NoAudit = true;
  f.Kind = kind;
  f.Limit = kHistoryRows;
  f.BeforeID = cursor;
  std::string subjectName;
  if (const auto colon = subject.find(':'); !subject.empty() && colon != std::string::npos) {
    f.SubjectKind = subject.substr(0, colon);
    f.SubjectID = base::parse_whole(std::string_view(subject).substr(colon + 1)).value_or(0);
    f.Limit = kSubjectRows;
    subjectName = eventSubject(user.Scope, f.SubjectKind, f.SubjectID).first;
    if (subjectName.empty()) subjectName = subject;
  }
  auto list = store::Events(st_, user.Scope, f);
  std::vector<store::Event> rows = list ? std::move(*list) : std::vector<store::Event>{};
  const pager pg = id_pager("before", cursor, rows, f.Limit);

  std::vector<std::string> kinds;
  for (const auto& e : rows) kinds.push_back(e.Kind);

  page p;
  p.Title = "History";
  p.Nav = "history";
  p.Data = json{{"events", event_list(eventViews(user.Scope, rows))},
                {"kind", kind},
                {"subject", subject},
                {"subjectName", subjectName},
                {"kinds", sorted_unique(std::move(kinds))},
                {"audit", false},
                {"chips", kKindChips},
                {"pager", pagerData(pg)}};
  render(w, r, "events", std::move(p));
}

void UI::audit(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  store::EventFilter f;
  f.AuditOnly = true;
  f.Limit = kHistoryRows;
  f.BeforeID = queryInt64(r, "before");
  auto list = store::Events(st_, user.Scope, f);
  json events = json::array();
  if (list) {
    // Shown as stored: no subject is named on the audit trail.
    for (const auto& e : *list) {
      eventView v;
      v.event = e;
      events.push_back(eventViewData(v));
    }
  }
  page p;
  p.Title = "Audit log";
  p.Nav = "settings";
  p.Data = json{{"events", std::move(events)}, {"audit", true}};
  render(w, r, "events", std::move(p));
}

void UI::alertLog(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const std::int64_t cursor = queryInt64(r, "before");
  auto list = store::AlertLog(st_, user.Scope, kHistoryRows, cursor > 0 ? cursor : 0, user.ID);
  std::vector<store::AlertRow> rows = list ? std::move(*list) : std::vector<store::AlertRow>{};
  const pager pg = id_pager("before", cursor, rows, kHistoryRows);

  json channels = channel_names(st_);
  // An incident of a shared target was summed up in the words of whichever monitor came first,
  // which may be another customer's: a scoped viewer reads it in its own words.
  if (!user.Scope.IsGlobal()) {
    std::map<std::int64_t, std::optional<store::TargetWording>> wordings;
    for (auto& a : rows) {
      auto [it, fresh] = wordings.try_emplace(a.Target);
      if (fresh) {
        if (auto got = store::TargetWording::For(st_, user.Scope, a.Target)) it->second = *got;
      }
      a.Summary = it->second ? it->second->Rewrite(a.Summary) : std::string();
    }
  }
  // What each alert is about, named as the incident lists name it: the alerts of one host's
  // checks read apart by their check, not by a port in the error.
  std::vector<store::Incident> about;
  for (const auto& a : rows) {
    if (a.Incident == 0) continue;
    store::Incident inc;
    inc.ID = a.Incident;
    inc.Target = a.Target;
    about.push_back(inc);
  }
  const std::vector<incidentView> views = describe(user.Scope, about);
  json out = json::array();
  std::size_t named = 0;
  for (const auto& a : rows) {
    json j = json(store::to_json(a));
    if (a.Incident != 0 && named < views.size()) {
      const incidentView& v = views[named++];
      j["Subject"] = v.Subject;
      j["Link"] = v.Link;
      j["HostCheck"] = v.HostCheck;
    }
    out.push_back(std::move(j));
  }
  name_holds(st_, user.Scope, rows, out);

  page p;
  p.Title = "Alerts sent";
  p.Nav = "history";
  p.Data =
      json{{"rows", std::move(out)}, {"channels", std::move(channels)}, {"pager", pagerData(pg)}};
  render(w, r, "alertlog", std::move(p));
}

void UI::incident(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const std::int64_t id = pathID(r);
  auto inc = id > 0 ? store::IncidentByID(st_, user.Scope, id) : base::Result<store::Incident>{};
  // A link sent before the upgrade split this reader's check off a shared one leads to the
  // incident the split carried to the reader's own check.
  if (auto own = store::CarriedInstead(st_, user.Scope, id, inc)) {
    return http::redirect(w, r.method(), "/incidents/" + std::to_string(*own), 302);
  }
  if (id <= 0 || !inc) return http::error(w, "404 page not found", 404);
  const base::Time t = now();

  json data = json::object();
  data["incident"] =
      markAckable(st_, user.Scope,
                  json::array({incidentViewData(describe(user.Scope, {*inc}).front())}))
          .front();

  // Alerts and evidence are read whole and paged in memory, newest first.
  std::vector<store::Alert> alerts;
  if (auto a = store::Alerts(st_, user.Scope, id, user.ID)) alerts = std::move(*a);
  std::reverse(alerts.begin(), alerts.end());
  const auto [alertPage, alertsPager] =
      pageSlice(alerts, queryInt64(r, "pg.alerts"), kAlertRows, "pg.alerts");
  json alertRows = json::array();
  for (const auto& a : alertPage) alertRows.push_back(json(store::to_json(a)));
  name_holds(st_, user.Scope, alertPage, alertRows);
  data["alerts"] = std::move(alertRows);
  data["alertsPager"] = pagerData(alertsPager);
  if (!alertPage.empty()) data["channels"] = channel_names(st_);

  std::vector<store::Evidence> evidence;
  if (auto e = store::IncidentEvidence(st_, user.Scope, id)) evidence = std::move(*e);
  std::reverse(evidence.begin(), evidence.end());
  const auto [evPage, evidencePager] =
      pageSlice(evidence, queryInt64(r, "pg.evidence"), kEvidenceRows, "pg.evidence");
  // The answers the check was given are its owner's side's to read; others see what was kept.
  auto reads = store::ReadsSecrets(st_, user.Scope, inc->Target);
  const bool owners = reads && *reads;
  json evRows = json::array();
  for (const auto& e : evPage) {
    json j = store::to_json(e);
    if (owners) {
      j["Text"] = decodeEvidence(e);  // only the shown rows are inflated
    } else {
      j["Withheld"] = true;
    }
    evRows.push_back(std::move(j));
  }
  data["evidence"] = std::move(evRows);
  data["evidencePager"] = pagerData(evidencePager);

  store::IncidentFilter cf;
  cf.Limit = kChildScan;
  std::vector<store::Incident> children;
  if (auto all = store::Incidents(st_, user.Scope, cf)) {
    for (auto& c : *all) {
      if (c.Parent == id) children.push_back(std::move(c));
    }
  }
  data["children"] = incident_list(describe(user.Scope, children));
  data["parent"] = nullptr;
  if (inc->Parent != 0) {
    if (auto parent = store::IncidentByID(st_, user.Scope, inc->Parent)) {
      data["parent"] = incidentViewData(describe(user.Scope, {*parent}).front());
    }
  }

  // Results around it, paged by time through the store's pager, which never ends a page
  // inside a group of results of one moment (one per family, both halves of a pair): a strict
  // "older than" cursor taken inside such a group would hide the rest of it.
  store::ResultFilter rf;
  rf.Target = inc->Target;
  rf.From = inc->Opened - kResultsAround;
  rf.To = results_end(st_, user.Scope, *inc, t);
  rf.Limit = kResultRows;
  rf.Desc = true;
  const std::int64_t rcursor = queryInt64(r, "pg.results");
  if (rcursor > 0) {
    rf.Before = base::time_of(rcursor / 1000, (rcursor % 1000) * 1000000, base::Beyond::hold)
                    .value_or(base::Time{});
  }
  pager resultsPager{"pg.results", "", rcursor > 0};
  json results = json::array();
  if (auto page = store::PageResults(st_, user.Scope, rf, t)) {
    for (const auto& res : page->Results) {
      results.push_back(json::parse(checks::ResultJSON(res), nullptr, false));
    }
    if (page->Full && !page->Results.empty()) {
      resultsPager.Older = std::to_string(base::to_millis(page->Results.back().TS));
    }
  }
  data["results"] = std::move(results);
  data["resultsPager"] = pagerData(resultsPager);

  data["published"] = nullptr;
  if (auto pub = store::PublishedOf(st_, id)) {
    auto rows = publishedRows({*pub});
    if (!rows.empty()) data["published"] = publishedRowData(rows.front());
  }

  page p;
  p.Title = "Incident #" + std::to_string(id);
  p.Nav = "history";
  p.Data = std::move(data);
  render(w, r, "incident", std::move(p));
}

}  // namespace kestrane::ui
