// The data maintenance page, the about page with its glossary and the service's own page.
// Each only reads; trimming, compacting and refreshing go through the API from the page
// script, and the own page's figures are read by its script from the API.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cdn/cdn.hpp"
#include "engine/engine.hpp"
#include "store/frame/store.hpp"
#include "store/history/events.hpp"
#include "store/inventory/hosts.hpp"
#include "store/json/history_json.hpp"
#include "store/json/records_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

// The global scope that may write, for the listings these pages make on everybody's behalf.
store::Scope wholeEstate() {
  // The flag is set on a local copy, which only the calling page then uses.
  store::Scope all = store::Global();
  all.Write = true;
  return all;
}

}  // namespace

// Builds a fresh array on each call, in the order of the table, so moving a row here moves it on
// the about page, which passes the result on under "glossary".
json Glossary() {
  // The three columns are the term, its long form and the explanation, and the loop below picks
  // them by position. A row with fewer than three strings would leave a null pointer where the
  // loop needs text.
  static const char* const kTerms[][3] = {
      {"RTT", "round-trip time",
       "the time for a packet to reach the host and come back — the ping. The network's share of "
       "every other timing."},
      {"TTFB", "time to first byte",
       "from the start of the connection to the first byte of the answer, as a browser counts "
       "it: connect + TLS + the server's wait."},
      {"Wait", "server wait",
       "from the request sent to the first byte back: one round trip plus what the application "
       "took. TTFB minus the connection."},
      {"Total", "total time", "everything, the body included: what a visitor waits for the page."},
      {"Cold / warm", "cold and warm requests",
       "two requests a breath apart on fresh connections: the first is what a first visitor "
       "gets, the second what the site's caches give the next."},
      {"DNS", "domain name system",
       "the records of a name, read through resolvers (what visitors see) and from the "
       "authoritative servers (what is published)."},
      {"TLS", "transport layer security",
       "the certificate behind HTTPS: valid, trusted, and for how long."},
      {"CDN", "content delivery network",
       "an edge (Cloudflare…) in front of the site: the answer came through it, not straight "
       "from the host."},
      {"Raw / net", "availability",
       "raw: time not down; net: the same, not counting declared or recognised maintenance."},
      {"NS", "name server",
       "the servers a domain delegates to: declared at the parent zone, answering for the zone "
       "itself. Both lists must agree."},
      {"DNSSEC", "DNS security extensions",
       "the signatures on a zone: a DS record at the parent vouches for a DNSKEY in the zone. A "
       "DS without its DNSKEY makes validating resolvers refuse the whole domain."},
      {"RDAP", "registration data access protocol",
       "the registry's public record of a domain — whois's successor: registration and expiry "
       "dates, statuses, registrar, delegation."},
  };
  json out = json::array();
  for (const auto& t : kTerms) out.push_back(json{{"term", t[0]}, {"long", t[1]}, {"text", t[2]}});
  return out;
}

// Reads the hosts, the storage rows and the event kinds in turn and hands them to the template as
// plain data. A list that cannot be read leaves its array empty and its sums at zero; the page is
// still rendered.
void UI::maintenance(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  // An account whose scope is not global gets the same answer as for an unknown address, before
  // any store read is made.
  if (!user.Scope.IsGlobal()) return http::error(w, "404 page not found", 404);
  // Used for the host list alone; the event kinds further down are read under the user's own
  // scope.
  const store::Scope all = wholeEstate();

  json hosts = json::array();
  // Filled by the host loop and looked up by the storage loop, so the hosts have to be read first.
  // If that read fails, the storage rows find no names here and lose their removable mark with
  // them.
  std::map<std::int64_t, std::string> names;
  if (auto list = store::Hosts(st_, all, "", "", true)) {
    for (const auto& h : *list) {
      names[h.ID] = h.Name;
      hosts.push_back(json(store::to_json(h)));
    }
  }
  json rows = json::array();
  std::int64_t results = 0;
  std::int64_t metrics = 0;
  if (auto list = store::Storage(st_)) {
    for (const auto& row : *list) {
      // Starts as not removable; only a row whose host is in the list above becomes so.
      storageRowView v{row, "", false};
      if (auto it = names.find(row.Host); it != names.end()) {
        v.Name = it->second;
        v.Removable = true;
      } else if (row.Host == 0) {
        // Host id 0 marks results that belong to no machine, so it gets a label instead of a
        // number.
        v.Name = "the sites' checks (no machine)";
      } else {
        // Rows can carry an id that the host list does not have. Host 12 is then shown as "#12"
        // and stays not removable.
        v.Name = "#" + std::to_string(row.Host);
      }
      // The sums take in every storage row, also those with no listed host, so they can exceed
      // what the named hosts add up to.
      results += row.Results;
      metrics += row.Metrics;
      // HostQuery is made from the display name, not from the id. For host 0 or an unlisted id it
      // therefore holds the label, and Removable is what tells such rows apart.
      rows.push_back(json{{"host", row.Host},
                          {"month", row.Month},
                          {"results", row.Results},
                          {"metrics", row.Metrics},
                          {"Name", v.Name},
                          {"Removable", v.Removable},
                          {"HostQuery", queryComponent(v.Name)}});
    }
  }
  json kinds = json::array();
  if (auto list = store::EventKinds(st_, user.Scope)) {
    for (const auto& k : *list) kinds.push_back(json(store::to_json(k)));
  }
  const config::Config& cfg = eng_.Config();
  page p;
  p.Title = "Data maintenance";
  p.Nav = "settings";
  // "results" and "metrics" at this level are the row sums from above, while the same keys inside
  // "config" are retention spans as text. Template code has to keep the two levels apart.
  p.Data = json{{"rows", std::move(rows)},
                {"hosts", std::move(hosts)},
                {"results", results},
                {"metrics", metrics},
                // The file's spans only: the configuration itself holds secrets no page may carry.
                {"config",
                 {{"results", cfg.retention.results.String()},
                  {"metrics", cfg.retention.metrics.String()},
                  {"history", cfg.retention.history.String()},
                  {"evidence", cfg.retention.evidence.String()}}},
                {"retResults", cfg.RetentionText("retention.results")},
                {"retMetrics", cfg.RetentionText("retention.metrics")},
                {"retHistory", cfg.RetentionText("retention.history")},
                {"eventKinds", std::move(kinds)},
                {"compacting", eng_.CompactStatus()},
                {"compactingDNS", eng_.CompactDNSStatus()},
                {"compactedDNS", eng_.CompactDNSRecovered()}};
  render(w, r, "maintenance", std::move(p));
}

// The glossary goes to every user who gets here; the schema, sizes, scheduler, configuration and
// networks are added only for a global scope. The template must therefore cope with those keys
// being absent.
void UI::about(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  json data = json{{"glossary", Glossary()}};
  if (user.Scope.IsGlobal()) {
    // Zero stands in when no version could be read.
    data["schema"] = st_.main().metaInt("schema_version").value_or(0);
    json sizes = json::object();
    // If the sizes cannot be read the object stays empty, yet the total below still has a figure,
    // because it is not summed from this list.
    if (auto list = st_.Sizes()) {
      for (const auto& [path, bytes] : *list) sizes[path] = bytes;
    }
    // The total is the state directory's, counted as the service's own page counts it, so the
    // two pages give one figure for one thing.
    std::int64_t total = 0;
    for (const engine::StoreFile& f : eng_.StoreFiles()) total += f.Bytes;
    data["sizes"] = std::move(sizes);
    data["total"] = total;
    const auto s = eng_.SchedulerStats();
    // The two slide durations are passed as bare tick counts, so the page must know their unit;
    // changing the duration type in the scheduler's figures would change these numbers without any
    // error here.
    data["scheduler"] = json{
        {"Entries", s.Entries}, {"Running", s.Running},           {"Pending", s.Pending},
        {"Runs", s.Runs},       {"Skipped", s.Skipped},           {"Postponed", s.Postponed},
        {"Slides", s.Slides},   {"SlideSum", s.SlideSum.count()}, {"SlideMax", s.SlideMax.count()}};
    data["started"] = base::json_time(eng_.Started());
    const config::Config& cfg = eng_.Config();
    data["config"] = json{{"global", cfg.budget.global.String()},
                          {"per_host", cfg.budget.per_host.String()},
                          {"workers", cfg.budget.workers},
                          {"results", cfg.retention.results.String()},
                          {"history", cfg.retention.history.String()},
                          {"evidence", cfg.retention.evidence.String()}};
    json networks = json::array();
    // With no edge list to hand the array stays empty, but the key is still set. Each network's
    // prefixes are sent as a count, not as a list.
    if (auto edges = eng_.Edges()) {
      for (const auto& pr : edges->Providers()) {
        networks.push_back(json{{"Name", pr.Name},
                                {"Label", pr.Label},
                                {"Source", pr.Source},
                                {"Read", pr.Read},
                                {"Prefixes", pr.Prefixes.size()}});
      }
    }
    data["networks"] = std::move(networks);
  }
  page p;
  p.Title = "About";
  p.Nav = "settings";
  p.Data = std::move(data);
  render(w, r, "about", std::move(p));
}

void UI::self(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  // The same gate as on the maintenance page: a scope that is not global gets a 404.
  if (!user.Scope.IsGlobal()) return http::error(w, "404 page not found", 404);
  page p;
  p.Title = "Kestrane itself";
  p.Nav = "settings";
  // No figures are gathered here, so the template receives an empty object and nothing to fill in.
  p.Data = json::object();
  render(w, r, "self", std::move(p));
}

}  // namespace kestrane::ui
