// The routes that describe the service itself: its OpenAPI description, its version and what
// is wrong now.
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "engine/settle/summary.hpp"
#include "store/frame/store.hpp"

namespace kestrane::api {

namespace {

using NJ = nlohmann::json;

// The figures in this text are typed by hand and tied to no constant, so a bound changed in the
// code that enforces it has to be changed here as well. The text is sent unaltered as
// info.description.
constexpr std::string_view kDescription =
    "Monitoring for web hosting. Every call is scoped by its token: global, host, customer or "
    "site, read-only or read-write. Times are RFC 3339; durations in results are nanoseconds; "
    "lists are ordered and paged by cursor (before=<id or ts>). Bounds: a page holds at most "
    "5000 results, or 1000 incidents, events, publications, maintenance windows or channels "
    "(500 windows or channels when no limit is given; a larger limit is cut to that "
    "figure and the answer names it under \"limit\"); an account (a token or a console "
    "account) holds at most 16 event streams at once (one more: 429); password hashing runs "
    "at most 4 at a time and answers 503 with Retry-After when none is free within 2 s; an "
    "account owns at most 100 channels and 200 subscriptions, a limited scope at most 100 "
    "live tokens, a limited declarer at most 200 open maintenance windows (one more: 409 "
    "naming the bound); a subscription asked for again is answered as it stands (200, "
    "\"existing\": true). Maintenance windows are listed newest first: before=<id> gives "
    "older ones, after=<id> the page just newer (\"prev\" while newer ones precede it). One "
    "customer tree holds at most 64 event streams, and the limited accounts behind one client "
    "address 64 (one more: 429); a customer tree's accounts hold at most 100 accounts, 200 "
    "channels, 500 subscriptions and 400 open maintenance windows (one more: 409). A check "
    "asked to run while an earlier ask still waits answers 202 with \"queued\": true. One "
    "inventory creates at most inventory.new_sites new sites (2000 unless set).";

// Turns one row of the route table into an OpenAPI operation. The four responses are a fixed set
// shared by every route, not worked out from the handler; only the summary, tag, parameters and
// write note vary.
NJ operation(const route& r) {
  NJ op;
  op["summary"] = r.summary;
  // OpenAPI wants tags as a list, so the route's single tag is wrapped in an array.
  op["tags"] = NJ::array({r.tag});
  op["responses"] = {
      {"200", {{"description", "OK"}}},
      {"401", {{"description", "No or invalid token"}}},
      {"403", {{"description", "Read-only token, or outside its scope"}}},
      {"404", {{"description", "Not found within the token's scope"}}},
  };
  NJ params = NJ::array();
  // Path parameters are read out of the pattern itself: of /hosts/{name}/pack only the segment
  // {name} starts with a brace, and it yields one parameter called "name".
  for (const auto& seg : base::split(r.path, "/")) {
    if (!seg.starts_with("{")) continue;
    std::string_view name = seg;
    while (!name.empty() && (name.front() == '{' || name.front() == '}')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '{' || name.back() == '}')) name.remove_suffix(1);
    // OpenAPI requires "required": true on a path parameter. Each is typed as a string, whatever
    // the handler later parses it into.
    params.push_back({{"name", std::string(name)},
                      {"in", "path"},
                      {"required", true},
                      {"schema", {{"type", "string"}}}});
  }
  // A path without placeholders gets no "parameters" key at all rather than an empty list.
  if (!params.empty()) op["parameters"] = std::move(params);
  // This is the same flag that handle() checks before it lets a request through to the handler.
  if (r.write) op["description"] = "Requires a read-write token.";
  return op;
}

}  // namespace

// The description is built from the table on every request; a plain (sorted) json object
// gives every level its keys in sorted order.
void Server::openapi(http::ResponseWriter& w, http::Request&, const Actor&) {
  // Starting from an object keeps "paths" an object, not null, even with an empty table.
  NJ paths = NJ::object();
  for (const route& r : routes_) {
    // Routes that share a path gather under one key, one member per method. OpenAPI spells methods
    // in lower case, so PUT on /groups/{name} lands in paths["/groups/{name}"]["put"]. A second
    // row with the same path and method would replace the first.
    paths[r.path][base::to_lower(r.method)] = operation(r);
  }
  NJ doc;
  doc["openapi"] = "3.0.3";
  doc["info"] = {{"title", "Kestrane API"}, {"version", "v1"}, {"description", kDescription}};
  // The table's paths carry no prefix; clients put this URL in front of them. It has to match the
  // prefix that handle() adds when it registers a pattern.
  doc["servers"] = NJ::array({{{"url", "/api/v1"}}});
  doc["components"] = {
      {"securitySchemes", {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}}}},
      {"schemas",
       {{"Error",
         {{"type", "object"},
          {"properties", {{"error", {{"type", "string"}}}, {"status", {{"type", "integer"}}}}}}}}}};
  // Set at the top level, this applies to every operation. The name must equal the key under
  // securitySchemes, and the empty array means no scopes are listed.
  doc["security"] = NJ::array({{{"bearer", NJ::array()}}});
  doc["paths"] = std::move(paths);
  this->json(w, 200, JSON(doc));
}

JSON schedulerJSON(const scheduler::Stats& s) {
  JSON sched;
  sched["Entries"] = s.Entries;
  sched["Running"] = s.Running;
  sched["Pending"] = s.Pending;
  sched["Runs"] = s.Runs;
  sched["Skipped"] = s.Skipped;
  sched["Postponed"] = s.Postponed;
  sched["Slides"] = s.Slides;
  // count() drops the unit and writes a bare number, so changing the duration type in the
  // statistics would silently change what clients read.
  sched["SlideSum"] = s.SlideSum.count();
  sched["SlideMax"] = s.SlideMax.count();
  return sched;
}

void Server::version(http::ResponseWriter& w, http::Request&, const Actor& a) {
  JSON out;
  out["version"] = Version;
  out["schema"] = store::SchemaVersion(st_);
  out["started"] = base::json_time(eng_.Started());
  // Scheduler figures and storage files concern the whole server, so a limited scope gets just the
  // version, schema and start time.
  if (a.Scope.IsGlobal()) {
    out["scheduler"] = schedulerJSON(eng_.SchedulerStats());
    // A failed size read leaves "storage" out and the rest is still answered with 200.
    if (auto sizes = st_.Sizes()) {
      JSON files = JSON::object();
      for (const auto& [path, size] : *sizes) files[path] = size;
      out["storage"] = std::move(files);
    }
  }
  json(w, 200, out);
}

void Server::status(http::ResponseWriter& w, http::Request&, const Actor& a) {
  // The summary is computed for the caller's scope, and an error takes its status from its kind in
  // fail().
  auto sum = eng_.Summary(a.Scope, now());
  if (!sum) {
    fail(w, sum.error());
    return;
  }
  json(w, 200, engine::to_json(*sum));
}

}  // namespace kestrane::api
