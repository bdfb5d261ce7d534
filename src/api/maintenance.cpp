// The storage maintenance routes: what the month files weigh, removing a period, a month or
// everything older than a span, the two background compactions, and clearing events by kind.
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/when.hpp"
#include "base/text.hpp"
#include "base/zone.hpp"
#include "config/values.hpp"
#include "engine/engine.hpp"
#include "store/history/deletions.hpp"
#include "store/history/events.hpp"
#include "store/inventory/hosts.hpp"
#include "store/json/history_json.hpp"
#include "store/results/flush.hpp"
#include "store/results/results_storage.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

// textOf reads the fields of these three tables with get<std::string>(), which throws on a JSON
// value of another type, so a field declared here with another type needs a different reader.
constexpr Field kFlushBody[] = {
    {"kind", Type::string}, {"host", Type::string}, {"from", Type::string}, {"to", Type::string}};
constexpr Field kDropOlderBody[] = {
    {"kind", Type::string}, {"host", Type::string}, {"older_than", Type::string}};
constexpr Field kDropEventsBody[] = {
    {"kind", Type::string}, {"contains", Type::string}, {"older_than", Type::string}};

// The host a selector names: 0 for every host ("" or "all"), else the id of the host of that
// name the actor sees.
base::Result<std::int64_t> hostOfSelector(Server& srv, const Actor& a, std::string_view name) {
  // The name is trimmed first, so a selector of spaces alone also means every host. The comparison
  // with "all" is exact: "All" is looked up as a host name, and a host really named "all" cannot
  // be picked out by name.
  const std::string_view v = base::trim(name);
  if (v.empty() || v == "all") return std::int64_t{0};
  auto h = store::HostByName(srv.st(), a.Scope, v);
  if (!h) return base::fail(h.error());
  return h->ID;
}

// Gives empty text for a field the body lacks, so callers cannot tell a missing field from an
// empty one. For "host" both mean every host.
std::string textOf(const nlohmann::json& body, std::string_view key) {
  const auto* v = decl::value(body, key);
  return v ? v->get<std::string>() : std::string();
}

// A removal's request as its audit event names it; the store adds what was removed (and
// writes the event even when the service stops before the removal ends).
store::DeletionRequest deletion(const Actor& a, base::Time at, std::string_view action,
                                std::string_view subject_kind, std::int64_t subject_id,
                                nlohmann::json data) {
  store::DeletionRequest r;
  r.Actor = a.Name;
  r.Action = std::string(action);
  r.SubjectKind = std::string(subject_kind);
  r.SubjectID = subject_id;
  r.Data = std::move(data);
  r.At = at;
  return r;
}

}  // namespace

void Server::storage(http::ResponseWriter& w, http::Request&, const Actor& a) {
  // Reading the sizes needs a global scope but not the write right, which the compactions below
  // also ask for.
  if (!a.Scope.IsGlobal()) return fail(w, base::Error::Forbidden());
  auto rows = store::Storage(st_);
  if (!rows) return fail(w, rows.error());
  JSON list = JSON::array();
  for (const store::StorageRow& r : *rows) {
    list.push_back(
        JSON{{"host", r.Host}, {"month", r.Month}, {"results", r.Results}, {"metrics", r.Metrics}});
  }
  json(w, 200, JSON{{"storage", list}});
}

void Server::flush(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kFlushBody);
  if (!body) return fail(w, body.error());
  auto host = hostOfSelector(*this, a, textOf(*body, "host"));
  if (!host) return fail(w, host.error());
  const auto from = whenOf(textOf(*body, "from"));
  const auto to = whenOf(textOf(*body, "to"));
  // Both ends must be readable before the store is called: one bad end refuses the whole request
  // and nothing is removed.
  if (!from || !to) return fail(w, bad("from and to: a date and time"));
  const std::string kind = textOf(*body, "kind");
  // Kind, host and period go to the store twice, once as the audit event's data and once as the
  // arguments that choose the rows. Change both together, or the event will describe another
  // removal than the one made.
  auto rows = store::RecordedFlush(
      st_, a.Scope,
      deletion(a, now(), "data.flush", "host", *host,
               {{"kind", kind}, {"from", base::json_time(*from)}, {"to", base::json_time(*to)}}),
      kind, *host, *from, *to);
  if (!rows) return fail(w, rows.error());
  json(w, 200, JSON{{"rows", *rows}});
}

// Takes its selection from the path and the query, with no body to decode. The month key goes to
// the store as the text given, so judging it is left to the store's call.
void Server::dropMonth(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::string kind = r.query_value("kind");
  const std::string key(r.path_value("key"));
  auto host = hostOfSelector(*this, a, r.query_value("host"));
  if (!host) return fail(w, host.error());
  auto files = store::RecordedDropMonth(
      st_, a.Scope,
      deletion(a, now(), "data.drop_month", "host", *host, {{"kind", kind}, {"month", key}}), kind,
      *host, key);
  if (!files) return fail(w, files.error());
  json(w, 200, JSON{{"files", *files}});
}

void Server::dropOlder(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kDropOlderBody);
  if (!body) return fail(w, body.error());
  auto host = hostOfSelector(*this, a, textOf(*body, "host"));
  if (!host) return fail(w, host.error());
  auto span = config::ParseSpan(textOf(*body, "older_than"));
  std::optional<base::Time> before;
  // Stays unset when the span cannot be read or is not above zero, and one reply covers these
  // cases. A zero span would put the cutoff at the present moment and a negative one in the
  // future, taking in recent data. "90 days" gives the moment 90 days before now.
  if (span && *span > base::Duration::zero()) before = base::add_span(now(), -*span);
  if (!before) return fail(w, bad("older_than: a span such as 3 months or 90 days"));
  const std::string kind = textOf(*body, "kind");
  // The event and the reply both carry the computed cutoff rather than the span as typed, since
  // the same words mean another moment on another day.
  auto files =
      store::RecordedDropOlder(st_, a.Scope,
                               deletion(a, now(), "data.drop_older", "host", *host,
                                        {{"kind", kind}, {"before", base::json_time(*before)}}),
                               kind, *host, *before);
  if (!files) return fail(w, files.error());
  json(w, 200, JSON{{"files", *files}, {"before", base::json_time(*before)}});
}

void Server::compactMetrics(http::ResponseWriter& w, http::Request&, const Actor& a) {
  if (!a.Scope.IsGlobal() || !a.Scope.Write) return fail(w, base::Error::Forbidden());
  // A false return is not treated as an error: the request is still audited and answered with 202.
  // The reply's "running" is just the opposite of "started", so the request that starts a run gets
  // started true and running false.
  const bool started = eng_.KickCompact();
  audit(a, "data.compact", "", 0, {{"started", started}});
  json(w, 202, JSON{{"started", started}, {"running", !started}});
}

void Server::compactDNSResults(http::ResponseWriter& w, http::Request&, const Actor& a) {
  if (!a.Scope.IsGlobal() || !a.Scope.Write) return fail(w, base::Error::Forbidden());
  // Follows compactMetrics step for step, but with its own engine call and audit action, so the
  // two compactions stay distinct in the audit log.
  const bool started = eng_.KickCompactDNS();
  audit(a, "data.compact_dns", "", 0, {{"started", started}});
  json(w, 202, JSON{{"started", started}, {"running", !started}});
}

void Server::eventKinds(http::ResponseWriter& w, http::Request&, const Actor& a) {
  auto kinds = store::EventKinds(st_, a.Scope);
  if (!kinds) return fail(w, kinds.error());
  // Starts as null and becomes an array at the first push_back, so with no kinds the reply holds
  // "kinds": null, where storage answers an empty array.
  JSON list = nullptr;
  for (const store::EventKind& k : *kinds) list.push_back(store::to_json(k));
  json(w, 200, JSON{{"kinds", list}});
}

void Server::dropEvents(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kDropEventsBody);
  if (!body) return fail(w, body.error());
  const std::string olderThan = textOf(*body, "older_than");
  // Blank text is accepted here, unlike in dropOlder: parsing is skipped and the store receives
  // this default value as the cutoff.
  base::Time cutoff{};
  if (!base::trim(olderThan).empty()) {
    // An unreadable span is the request's fault: refused as such, deleting nothing.
    auto span = config::ParseSpan(olderThan);
    // Kept apart from cutoff so that a failed parse is refused, instead of going on with the
    // default cutoff as if no span had been given.
    std::optional<base::Time> at;
    if (span) at = base::add_span(now(), -*span);
    if (!at) return fail(w, bad("a span is like 90 days, 3 months or 1 year"));
    cutoff = *at;
  }
  const std::string kind = textOf(*body, "kind");
  const std::string contains = textOf(*body, "contains");
  // The event names the server with id 0 as its subject because this removal selects by kind, text
  // and age, not by host. Its data keeps older_than as the client wrote it, while the store gets
  // the computed cutoff.
  auto n = store::RecordedDropEvents(
      st_, a.Scope,
      deletion(a, now(), "data.drop_events", "server", 0,
               {{"kind", kind}, {"contains", contains}, {"older_than", olderThan}}),
      kind, contains, cutoff);
  if (!n) return fail(w, n.error());
  json(w, 200, JSON{{"events", *n}});
}

}  // namespace kestrane::api
