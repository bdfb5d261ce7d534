// Incidents, their evidence and the event history: listing with filters, one incident with
// its alerts and folded children, the acknowledgement, and the decoded evidence.
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/lists.hpp"
#include "engine/engine.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/splits.hpp"
#include "store/history/wording.hpp"
#include "store/inventory/check_secrets.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/targets.hpp"
#include "store/json/history_json.hpp"

namespace kestrane::api {

namespace {

constexpr int kIncidentPage = 200;
constexpr int kEventPage = 200;
// The newest incidents searched for an incident's children.
constexpr int kChildWindow = 500;
// The most evidence text one row answers, whatever its stream holds.
constexpr std::size_t kEvidenceText = 1 << 20;

}  // namespace

// The first `limit` bytes of a gzip stream's content. A blob that is no gzip stream gives
// nothing; a stream broken off (or damaged) part way gives what came before the break. Never
// inflates more than limit bytes, so a small blob cannot unpack into unbounded memory.
std::string gunzipPrefix(std::string_view blob, std::size_t limit) {
  z_stream zs{};
  // 15 window bits plus 16: only the gzip wrapper is accepted.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  std::string out;
  out.resize(std::min<std::size_t>(limit, std::max<std::size_t>(blob.size() * 4, 4096)));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blob.data()));
  zs.avail_in =
      static_cast<uInt>(std::min<std::size_t>(blob.size(), std::numeric_limits<uInt>::max()));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(out.size() - have);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    have = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;  // damaged or cut short: keep what came before
    if (zs.avail_out != 0 && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  out.resize(have);
  return out;
}

JSON Server::describeIncident(const store::Scope& scope, const store::Incident& inc) const {
  JSON view = store::to_json(inc);
  std::string subject;
  std::string kind;
  std::int64_t site = 0;
  std::int64_t host = 0;
  if (auto t = store::TargetByID(st_, scope, inc.Target)) {
    // Named by its key only when no site or host names it: the key's secrets are the owner's.
    auto reads = store::ReadsSecrets(st_, scope, t->ID);
    const std::string key = reads && *reads ? t->Key : store::KeyWithoutSecrets(t->Key);
    subject = std::string(store::BaseKey(key));
    kind = t->Kind;
  }
  store::MonitorFilter f;
  f.Target = inc.Target;
  f.Archived = true;
  if (auto mons = store::Monitors(st_, scope, f)) {
    // Named as it was told to this reader: by the monitor of its first record the reader
    // sees, whatever monitors joined the check or were renamed since.
    if (auto told = store::Alerts(st_, scope, inc.ID)) {
      const auto first = std::find_if(told->begin(), told->end(),
                                      [](const store::Alert& a) { return a.Monitor != 0; });
      if (first != told->end()) {
        const auto it = std::find_if(mons->begin(), mons->end(), [&](const store::Monitor& m) {
          return m.ID == first->Monitor;
        });
        if (it != mons->end()) std::rotate(mons->begin(), it, it + 1);
      }
    }
    for (const auto& m : *mons) {
      if (m.Site != 0) {
        if (auto s = store::SiteByID(st_, scope, m.Site)) {
          subject = s->Domain;
          site = s->ID;
          host = s->Host;
          break;
        }
      }
      if (m.Host != 0) {
        if (auto h = store::HostByID(st_, scope, m.Host)) {
          subject = h->Name;
          host = h->ID;
          break;
        }
      }
      if (subject.empty()) subject = m.Name;
    }
  }
  if (!scope.IsGlobal()) {
    // The incident of a shared target is worded for whoever opened it first.
    auto wording = store::TargetWording::For(st_, scope, inc.Target);
    view["summary"] = wording ? wording->Rewrite(inc.Summary) : std::string();
  }
  view["subject"] = subject;
  view["kind"] = kind;
  if (site != 0) view["site"] = site;
  if (host != 0) view["host"] = host;
  return view;
}

base::Result<std::vector<std::int64_t>> Server::siteTargets(const store::Scope& scope,
                                                            std::string_view domain) const {
  auto site = store::SiteByDomain(st_, scope, domain);
  if (!site) return base::fail(site.error());
  store::MonitorFilter f;
  f.Site = site->ID;
  f.Archived = true;
  auto mons = store::Monitors(st_, scope, f);
  if (!mons) return base::fail(mons.error());
  std::vector<std::int64_t> ids;
  for (const auto& m : *mons) ids.push_back(m.Target);
  return ids;
}

base::Result<std::vector<std::int64_t>> Server::hostTargets(const store::Scope& scope,
                                                            std::string_view name) const {
  auto host = store::HostByName(st_, scope, name);
  if (!host) return base::fail(host.error());
  std::vector<std::int64_t> ids;
  store::MonitorFilter own;
  own.Host = host->ID;
  own.Archived = true;
  if (auto mons = store::Monitors(st_, scope, own)) {
    for (const auto& m : *mons) ids.push_back(m.Target);
  }
  store::SiteFilter placed;
  placed.Host = host->Name;
  if (auto sites = store::Sites(st_, scope, placed)) {
    for (const auto& s : *sites) {
      store::MonitorFilter f;
      f.Site = s.ID;
      f.Archived = true;
      if (auto mons = store::Monitors(st_, scope, f)) {
        for (const auto& m : *mons) ids.push_back(m.Target);
      }
    }
  }
  return ids;
}

void Server::incidents(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const base::Time now = this->now();
  base::Time since{}, until{};
  if (auto read = queryTimes(r, now, {{"since", &since}, {"until", &until}}); !read) {
    fail(w, read.error());
    return;
  }
  store::IncidentFilter f;
  f.Target = queryInt64(r, "target");
  const PageLimit limit = pageLimit(r, kIncidentPage, kMaxHistoryPage);
  f.Limit = limit.size;
  f.BeforeID = queryInt64(r, "before");
  f.OpenOnly = queryBool(r, "open");
  f.ConfirmedOnly = queryBool(r, "confirmed");
  f.Since = since;
  f.Before = until;
  bool listed = false;  // a site or host named the targets
  if (const std::string site = r.query_value("site"); !site.empty()) {
    auto ids = siteTargets(a.Scope, site);
    if (!ids) {
      fail(w, ids.error());
      return;
    }
    f.Targets = std::move(*ids);
    listed = true;
  }
  if (const std::string host = r.query_value("host"); !host.empty()) {
    auto ids = hostTargets(a.Scope, host);
    if (!ids) {
      fail(w, ids.error());
      return;
    }
    f.Targets = std::move(*ids);
    listed = true;
  }
  JSON out;
  std::vector<store::Incident> list;
  // The store reads an empty target list as no filter at all; a site or host without
  // monitors has no incidents.
  if (!(listed && f.Target == 0 && f.Targets.empty())) {
    auto got = store::Incidents(st_, a.Scope, f);
    if (!got) {
      fail(w, got.error());
      return;
    }
    list = std::move(*got);
  }
  JSON views = JSON::array();
  for (const auto& inc : list) views.push_back(describeIncident(a.Scope, inc));
  out["incidents"] = std::move(views);
  if (!list.empty() && list.size() == static_cast<std::size_t>(limit.size)) {
    out["next"] = list.back().ID;
  }
  notePage(out, limit);
  json(w, 200, out);
}

void Server::incident(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::int64_t id = queryID(r);
  auto inc = store::IncidentByID(st_, a.Scope, id);
  // As on the console: an id from before the upgrade split the reader's check off a shared
  // one leads to the incident the split carried to the reader's own check.
  if (auto own = store::CarriedInstead(st_, a.Scope, id, inc)) {
    const std::string to = "/api/v1/incidents/" + std::to_string(*own);
    w.headers().set("Location", to);
    return json(w, 302, JSON{{"carried_to", *own}, {"location", to}});
  }
  if (!inc) {
    fail(w, inc.error());
    return;
  }
  JSON out;
  out["incident"] = describeIncident(a.Scope, *inc);
  if (auto alerts = store::Alerts(st_, a.Scope, id, a.User)) {
    out["alerts"] = jsonList(*alerts);
  } else {
    out["alerts"] = nullptr;
  }
  JSON children = nullptr;
  store::IncidentFilter f;
  f.Limit = kChildWindow;
  if (auto recent = store::Incidents(st_, a.Scope, f)) {
    for (const auto& c : *recent) {
      if (c.Parent != id) continue;
      if (children.is_null()) children = JSON::array();
      children.push_back(describeIncident(a.Scope, c));
    }
  }
  out["children"] = std::move(children);
  json(w, 200, out);
}

void Server::ack(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::int64_t id = queryID(r);
  std::string note;
  // A body is there when its length is declared other than 0 or is unknown (chunked); a
  // plain POST without one acknowledges with an empty note.
  const std::string_view length = r.header("Content-Length");
  const bool body = !r.body().empty() || !r.header("Transfer-Encoding").empty() ||
                    (!length.empty() && length != "0");
  if (body) {
    static constexpr Field kFields[] = {{"note", Field::Type::string}};
    auto v = decode(r, kFields);
    if (!v) {
      fail(w, v.error());
      return;
    }
    if (auto it = v->find("note"); it != v->end() && it->is_string()) {
      note = it->get<std::string>();
    }
  }
  if (auto done = store::AckIncident(st_, a.Scope, id, a.Name, note, now()); !done) {
    fail(w, done.error());
    return;
  }
  audit(a, "incident.ack", "incident", id, nlohmann::json{{"note", note}});
  // The statuses around the check show the acknowledgement before the caller reads them.
  eng_.RefreshIncident(id, now());
  auto again = store::IncidentByID(st_, a.Scope, id);
  JSON out;
  out["incident"] = store::to_json(again ? *again : store::Incident{});
  json(w, 200, out);
}

void Server::evidence(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto rows = store::IncidentEvidence(st_, a.Scope, queryID(r));
  if (!rows) {
    fail(w, rows.error());
    return;
  }
  // The answers the check was given are its owner's side's to read; others see what was kept,
  // not what it says.
  bool owners = false;
  if (auto inc = store::IncidentByID(st_, a.Scope, queryID(r))) {
    auto reads = store::ReadsSecrets(st_, a.Scope, inc->Target);
    owners = reads && *reads;
  }
  JSON list = JSON::array();
  for (const auto& e : *rows) {
    JSON v = store::to_json(e);
    const std::string_view blob(reinterpret_cast<const char*>(e.Blob.data()), e.Blob.size());
    // Invalid UTF-8 in the text is replaced when the reply is encoded.
    if (owners) {
      v["text"] = e.Encoding == "gzip" ? gunzipPrefix(blob, kEvidenceText) : std::string(blob);
    } else {
      v["withheld"] = true;
    }
    list.push_back(std::move(v));
  }
  JSON out;
  out["evidence"] = std::move(list);
  json(w, 200, out);
}

void Server::events(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const base::Time now = this->now();
  base::Time since{}, until{};
  if (auto read = queryTimes(r, now, {{"since", &since}, {"until", &until}}); !read) {
    fail(w, read.error());
    return;
  }
  store::EventFilter f;
  f.Kind = r.query_value("kind");
  f.SubjectKind = r.query_value("subject_kind");
  f.SubjectID = queryInt64(r, "subject_id");
  const PageLimit limit = pageLimit(r, kEventPage, kMaxHistoryPage);
  f.Limit = limit.size;
  f.BeforeID = queryInt64(r, "before");
  const std::string audit = r.query_value("audit");
  f.AuditOnly = audit == "1";
  f.NoAudit = audit == "0";
  f.Since = since;
  f.Until = until;
  auto list = store::Events(st_, a.Scope, f);
  if (!list) {
    fail(w, list.error());
    return;
  }
  // A shared target's events were written naming whichever monitor came first.
  store::WordEvents(st_, a.Scope, *list);
  JSON out;
  out["events"] = jsonList(*list);
  if (!list->empty() && list->size() == static_cast<std::size_t>(limit.size)) {
    out["next"] = list->back().ID;
  }
  notePage(out, limit);
  json(w, 200, out);
}

}  // namespace kestrane::api
