// One check's page: its state, what it asks, its chart, its last results, who hears about it,
// how patient it is, what changed about its subject and its incidents. Also the DNS answer a
// DNS check last wrote down, which the site page shows too.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/alert/message.hpp"
#include "store/history/snapshots.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/history_json.hpp"
#include "store/json/records_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// Both limits are handed to the store's queries. The events are filtered by kind only afterwards,
// so a page may show fewer than 60.
constexpr int kMonitorIncidents = 30;
constexpr int kStoryEvents = 60;

// The types an answer shows first, in this order; the others follow.
constexpr std::array<std::string_view, 12> kMonAnswerOrder = {
    "SOA", "NS",  "NS@parent", "DS@parent", "A",  "AAAA",
    "MX",  "TXT", "CNAME",     "CAA",       "DS", "DNSKEY"};

struct monKindPrefixes {
  std::string_view kind;
  std::vector<std::string_view> prefixes;
};
// Which events belong to a check's story, by the start of the event's kind. A prefix may serve
// several checks, as "cert." does for tls and http. A check without a row here gets no filter at
// all.
const std::vector<monKindPrefixes>& mon_story_prefixes() {
  static const std::vector<monKindPrefixes> table = {
      {"dns", {"dns.", "site.pointing", "site.moved"}},
      {"tls", {"cert.", "tls."}},
      {"rdap", {"domain.", "registration.", "rdap."}},
      {"http", {"site.", "http.", "cert."}},
      {"sitemap", {"sitemap.", "robots."}},
  };
  return table;
}

bool mon_reads_agent(std::string_view kind) {
  return kind == "disk" || kind == "raid" || kind == "temp" || kind == "smart" || kind == "uptime";
}

// The page's data carries a title for every kind, so kinds that do not read the agent get the
// general one.
std::string mon_readings_title(std::string_view kind) {
  if (kind == "disk") return "How full each volume is";
  if (kind == "raid") return "Devices present per array, and the progress of a rebuild";
  if (kind == "temp") return "Each sensor";
  if (kind == "smart") return "Sectors reallocated, sectors waiting, media errors — per drive";
  if (kind == "uptime") return "Days up";
  return "What the check read";
}

// A whole number of milliseconds from an extra record's member; 0 when absent or not one.
std::int64_t mon_extra_ms(const json& extra, std::string_view key) {
  const auto it = extra.find(key);
  if (it == extra.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  // The bounds keep the cast in range and turn negative or absurd times into 0; 12.9 becomes 12.
  return v > 0 && v < 1e12 ? static_cast<std::int64_t>(v) : 0;
}

// Text that is broken or holds something other than an object becomes an empty object, so callers
// can search and walk it without a test.
json mon_json_object(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json::object();
}

}  // namespace

json dnsViewData(const dnsView& v) {
  json records = json::array();
  for (const dnsTypeRecords& r : v.Records) {
    records.push_back({{"Type", r.Type}, {"Values", r.Values}, {"Via", r.Via}});
  }
  return json{{"Source", v.Source},
              {"Took", v.Took.count()},
              {"Error", v.Error},
              {"Records", std::move(records)}};
}

// Two passes: the usual types in their fixed order, then the rest in the container's own order. A,
// SRV and SOA come out as SOA, A, SRV. Types without values are dropped in both passes.
std::vector<dnsTypeRecords> answerRecords(const dnsRecords& data) {
  std::vector<dnsTypeRecords> out;
  for (std::string_view type : kMonAnswerOrder) {
    const auto it = data.find(type);
    if (it != data.end() && !it->second.empty()) out.push_back({it->first, it->second, false});
  }
  for (const auto& [type, values] : data) {
    const bool usual =
        std::find(kMonAnswerOrder.begin(), kMonAnswerOrder.end(), type) != kMonAnswerOrder.end();
    if (!usual && !values.empty()) out.push_back({type, values, false});
  }
  return out;
}

std::vector<store::Event> eventsOfKind(const std::vector<store::Event>& events,
                                       std::string_view kind) {
  const auto& table = mon_story_prefixes();
  const auto row = std::find_if(table.begin(), table.end(),
                                [&](const monKindPrefixes& k) { return k.kind == kind; });
  // A kind without a row, such as disk, gets its events back unfiltered. For tls, by contrast, an
  // event starting with "cert." stays and one starting with "dns." goes.
  if (row == table.end()) return events;
  std::vector<store::Event> out;
  for (const store::Event& e : events) {
    const bool keep = std::any_of(row->prefixes.begin(), row->prefixes.end(),
                                  [&](std::string_view p) { return e.Kind.starts_with(p); });
    if (keep) out.push_back(e);
  }
  return out;
}

// Parameters that cannot be read give an empty list. A sealed one keeps its line, with an empty
// value and the Sealed mark.
json paramLines(const store::Target& t) {
  json lines = json::array();
  const json params = mon_json_object(t.Params);
  for (const auto& [key, value] : params.items()) {
    // The sealed value never reaches a page: the fold names the key and says it is sealed.
    const bool sealed = std::string_view(key).ends_with("_sealed");
    lines.push_back(
        {{"Key", key}, {"Value", sealed ? std::string() : defaultText(value)}, {"Sealed", sealed}});
  }
  return lines;
}

// Shows what is on file rather than asking DNS: the target's "name" parameter leads to the domain,
// and the domain to its last "dns" snapshot. Whatever is missing on the way, the result is an
// empty list; otherwise it holds exactly one view.
std::vector<dnsView> UI::dnsAnswer(const monitorRow& row) {
  if (!row.Target || row.Target->Kind != "dns") return {};
  const json params = mon_json_object(row.Target->Params);
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return {};
  auto domain = store::DomainByName(st_, name->get<std::string>());
  if (!domain) return {};
  auto snap = store::LastSnapshot(st_, domain->ID, "dns");
  if (!snap) return {};
  const dnsRecords data = decodeRecords(snap->Data);
  dnsView v;
  v.Records = answerRecords(data);
  if (v.Records.empty()) return {};
  // The T between date and time becomes a space for reading.
  std::string at = localText(snap->TS);
  std::replace(at.begin(), at.end(), 'T', ' ');
  v.Source = "on file since " + at;
  if (!row.Last.empty()) {
    const json extra = mon_json_object(row.Last.front().Extra);
    // The slower of the two times is shown: 12 ms and 30 ms give 30. An absent one counts as 0, so
    // the other stands alone. The times come from the newest entry in Last only if that list
    // starts with it.
    v.Took = std::chrono::milliseconds(
        std::max(mon_extra_ms(extra, "authoritative_ms"), mon_extra_ms(extra, "resolver_ms")));
  }
  return {std::move(v)};
}

// Gathers the page's parts through the user's scope and renders them. Only a missing monitor stops
// the page; a failed query for incidents, site, host or events just leaves its part empty.
void UI::monitor(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  const store::Scope& scope = user.Scope;
  const std::int64_t id = pathID(r);
  auto m = id > 0 ? store::MonitorByID(st_, scope, id) : base::Result<store::Monitor>{};
  // A bad id and a monitor the scoped lookup does not return get the same 404, so the answer does
  // not tell them apart. The id is tested first, so the placeholder result is never relied on.
  if (id <= 0 || !m) return http::error(w, "404 page not found", 404);
  const std::vector<monitorRow> rows = monitorRows(scope, {*m});
  // The row is a reference into rows, which must therefore outlive it, and front needs monitorRows
  // to return a row for the one monitor passed in.
  const monitorRow& row = rows.front();
  const std::string kind = row.Target ? row.Target->Kind : "";

  store::IncidentFilter f;
  // Incidents are looked up by target, not by monitor id.
  f.Target = m->Target;
  f.Limit = kMonitorIncidents;
  json incidents = json::array();
  if (auto list = store::Incidents(st_, scope, f)) {
    for (const incidentView& v : describe(scope, *list)) incidents.push_back(incidentViewData(v));
  }

  std::optional<store::Site> site;
  if (m->Site != 0) {
    if (auto s = store::SiteByID(st_, scope, m->Site)) site = std::move(*s);
  }
  // The monitor's own host comes first, then the host of its site; 0 means neither is known.
  const std::int64_t hostID = m->Host != 0 ? m->Host : site ? site->Host : 0;
  std::string hostName;
  if (hostID != 0) {
    if (auto h = store::HostByID(st_, scope, hostID)) hostName = h->Name;
  }

  std::vector<store::Event> story;
  // A site takes precedence over a host as the story's subject. The host here is only the
  // monitor's own, not one reached through its site.
  if (m->Site != 0 || m->Host != 0) {
    store::EventFilter ef;
    ef.NoAudit = true;
    ef.SubjectKind = m->Site != 0 ? "site" : "host";
    ef.SubjectID = m->Site != 0 ? m->Site : m->Host;
    ef.Limit = kStoryEvents;
    if (auto list = store::Events(st_, scope, ef)) story = eventsOfKind(*list, kind);
  }
  json storyData = json::array();
  for (const store::Event& e : story) storyData.push_back(json(store::to_json(e)));

  // Comparing needs a site, an http check and a host whose name was found. Since it includes the
  // site, the SystemUser read below never touches an empty optional.
  const bool compare = site && kind == "http" && !hostName.empty();
  json answer = json::array();
  for (const dnsView& v : dnsAnswer(row)) answer.push_back(dnsViewData(v));

  page p;
  p.Title = m->Name;
  p.Nav = "settings";
  // A check without a site sends null and one without a target sends an empty "asks" and no
  // parameters, so every key is present whatever was found.
  p.Data = json{
      {"monitor", monitorRowData(row)},
      {"incidents", markHeld(scope, std::move(incidents))},
      {"site", site ? json(store::to_json(*site)) : json(nullptr)},
      {"hostName", hostName},
      {"compare", compare},
      {"systemUser", compare ? site->SystemUser : std::string()},
      {"story", std::move(storyData)},
      {"readings", mon_reads_agent(kind)},
      {"readingsTitle", mon_readings_title(kind)},
      {"alerting", alertingData(alertingFor(scope, "monitor", m->ID, std::to_string(m->ID)))},
      {"asks", row.Target ? engine::asks(kind, row.Target->Params) : std::string()},
      {"answer", std::move(answer)},
      {"params", row.Target ? paramLines(*row.Target) : json::array()},
      {"thresholds", mon_json_object(m->Thresholds)},
      {"lasterror", row.Check ? row.Check->LastError : std::string()},
      // A customer's people read the operators' monitor of their site but never act on it.
      {"actable", store::MonitorActsSide(scope, *m).has_value()},
  };
  render(w, r, "monitor", std::move(p));
}

}  // namespace kestrane::ui
