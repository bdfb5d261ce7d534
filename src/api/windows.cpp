// The maintenance window routes (list, declare, close and edit windows) and the scheduler's
// plan for the next seconds, shown to administrators.
#include "store/alerting/windows.hpp"

#include <nlohmann/json.hpp>

#include "api/alerting_admin.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "api/when.hpp"
#include "base/text.hpp"
#include "base/zone.hpp"
#include "config/values.hpp"
#include "engine/engine.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/alerting_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

constexpr Field kWindowDecl[] = {
    {"site", Type::string},     {"host", Type::string},     {"customer", Type::integer},
    {"monitor", Type::integer}, {"all", Type::boolean},     {"from", Type::string},
    {"to", Type::string},       {"duration", Type::string}, {"daily_at", Type::string},
    {"mode", Type::string},     {"title", Type::string},    {"note", Type::string},
    {"public", Type::boolean},
};
constexpr Field kWindowEdit[] = {
    {"note", Type::string}, {"title", Type::string},   {"from", Type::string},
    {"to", Type::string},   {"public", Type::boolean},
};

// The schedule's span: 120 s unless the request names 1 to 90000 seconds; at most 300 runs.
constexpr int kWindowPage = 500;
constexpr std::int64_t kDefaultSpan = 120;
constexpr std::int64_t kLongestSpan = 90000;
constexpr int kMostRuns = 300;

// "H:MM" or "HH:MM", hours 0 to 23: the time of day it names.
std::optional<base::Duration> timeOfDay(std::string_view text) {
  const std::string_view v = base::trim(text);
  const auto colon = v.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || v.size() != colon + 3) {
    return std::nullopt;
  }
  std::int64_t h = 0, m = 0;
  for (char c : v.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    h = h * 10 + (c - '0');
  }
  for (char c : v.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    m = m * 10 + (c - '0');
  }
  if (h > 23 || m > 59) return std::nullopt;
  return std::chrono::hours(h) + std::chrono::minutes(m);
}

// The subject of a declaration, looked up under the actor's scope.
base::Result<void> readSubject(Server& srv, const Actor& a, const nlohmann::json& body,
                               store::MaintenanceWindow& w) {
  std::string site, host;
  std::int64_t customer = 0, monitor = 0;
  bool all = false;
  if (auto ok = decl::all({decl::take(body, "site", site), decl::take(body, "host", host),
                           decl::take(body, "customer", customer),
                           decl::take(body, "monitor", monitor), decl::take(body, "all", all)});
      !ok) {
    return ok;
  }
  if (all) {
    w.ScopeKind = "all";
    w.ScopeRef = 0;
  } else if (!site.empty()) {
    auto s = store::SiteByDomain(srv.st(), a.Scope, site);
    if (!s) return base::fail(s.error());
    w.ScopeKind = "site";
    w.ScopeRef = s->ID;
  } else if (!host.empty()) {
    auto h = store::HostByName(srv.st(), a.Scope, host);
    if (!h) return base::fail(h.error());
    w.ScopeKind = "host";
    w.ScopeRef = h->ID;
  } else if (customer != 0) {
    auto c = store::CustomerByID(srv.st(), a.Scope, customer);
    if (!c) return base::fail(c.error());
    w.ScopeKind = "customer";
    w.ScopeRef = customer;
  } else if (monitor != 0) {
    // The store checks a monitor against a limited scope itself.
    w.ScopeKind = "monitor";
    w.ScopeRef = monitor;
  } else {
    return base::fail(bad("a window needs a site, a host, a customer, a monitor or all"));
  }
  return {};
}

// Start, end and recurrence of a declaration at now.
base::Result<void> readPeriod(const nlohmann::json& body, base::Time now,
                              store::MaintenanceWindow& w) {
  std::string from, to, duration, daily_at;
  if (auto ok = decl::all({decl::take(body, "from", from), decl::take(body, "to", to),
                           decl::take(body, "duration", duration),
                           decl::take(body, "daily_at", daily_at)});
      !ok) {
    return ok;
  }
  if (!daily_at.empty()) {
    auto at = timeOfDay(daily_at);
    if (!at) return base::fail(bad("daily_at: a local time like 23:00"));
    w.From = base::local_instant(base::local_date(now), *at);
    w.Recurrence = "daily";
    if (duration.empty()) duration = "1h";
  } else if (!from.empty()) {
    auto t = parseWhen(from);
    if (!t) return base::fail(bad("from: RFC 3339"));
    w.From = *t;
  } else {
    w.From = now;
  }
  if (!to.empty()) {
    auto t = parseWhen(to);
    if (!t) return base::fail(bad("to: RFC 3339"));
    // A window that ends before it starts would hold nothing and shade nothing.
    if (*t <= w.From) return base::fail(bad("to: must be after from"));
    w.To = *t;
  } else if (!duration.empty()) {
    // An end the clock cannot hold is refused rather than wrapped into the past.
    auto d = config::ParseDuration(duration);
    if (d && *d <= base::Duration::zero()) {
      return base::fail(bad("duration: must be a positive span like 30m or 2h"));
    }
    auto end = d ? base::add_span(w.From, *d) : std::nullopt;
    if (!end) return base::fail(bad("duration: like 30m or 2h"));
    w.To = *end;
  }
  return {};
}

}  // namespace

void Server::windows(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // The operator's list grows with the customers, so it is paged, newest first: "before" an
  // id lists the older windows and "next" is given while more follow; "after" an id lists the
  // page just newer than it and "prev" is given while newer ones come before the page.
  const PageLimit limit = pageLimit(r, kWindowPage, kMaxAdminPage);
  const store::WindowCursor at{queryInt64(r, "before"), queryInt64(r, "after")};
  auto page = store::WindowsPage(st_, a.Scope, queryBool(r, "open"), now(), at, limit.size);
  if (!page) return fail(w, page.error());
  JSON out{{"windows", jsonList(page->windows)}};
  if (page->next != 0) out["next"] = page->next;
  if (page->newer != 0) out["prev"] = page->newer;
  notePage(out, limit);
  json(w, 200, out);
}

void Server::declareWindow(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kWindowDecl);
  if (!body) return fail(w, body.error());
  const base::Time at = now();
  store::MaintenanceWindow win;
  std::string mode, title;
  if (auto ok =
          decl::all({decl::take(*body, "mode", mode), decl::take(*body, "title", title),
                     decl::take(*body, "note", win.Note), decl::take(*body, "public", win.Public)});
      !ok) {
    return fail(w, ok.error());
  }
  // The two modes the schema names; empty is the store's "hold".
  if (!mode.empty() && mode != "hold" && mode != "relax") {
    return fail(w, bad("mode: must be hold or relax"));
  }
  win.Mode = mode;
  win.Title = std::string(base::trim(title));
  win.DeclaredBy = a.Name;
  if (auto ok = readSubject(*this, a, *body, win); !ok) return fail(w, ok.error());
  if (auto ok = readPeriod(*body, at, win); !ok) return fail(w, ok.error());
  auto stored = store::DeclareWindow(st_, a.Scope, win, at);
  if (!stored) return fail(w, stored.error());
  audit(a, "window.declare", stored->ScopeKind, stored->ScopeRef,
        {{"to", base::json_time(stored->To)}, {"title", stored->Title}, {"note", stored->Note}});
  // Downs inside the new window count differently: the engine rolls its past days again.
  eng_.WindowMoved(store::MaintenanceWindow{}, *stored);
  // What the window holds reads "maintenance" now, not at its failing checks' next runs.
  eng_.WindowChanged(*stored, at);
  json(w, 201, JSON{{"window", store::to_json(*stored)}});
}

void Server::closeWindow(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::int64_t id = queryID(r);
  const base::Time at = now();
  if (auto done = store::CloseWindow(st_, a.Scope, id, at); !done) {
    return fail(w, done.error());
  }
  audit(a, "window.close", "window", id, nullptr);
  // What it held speaks again at once; the closed record still names its scope.
  if (auto closed = store::WindowByID(st_, store::Global(), id)) eng_.WindowChanged(*closed, at);
  json(w, 200, JSON{{"ok", true}});
}

void Server::updateWindow(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // To anybody else this route looks as absent as any unknown path.
  if (!administrator(a)) return http::error(w, "404 page not found", 404);
  auto body = decode(r, kWindowEdit);
  if (!body) return fail(w, body.error());
  store::WindowEdit edit;
  for (const char* key : {"note", "title"}) {
    if (const auto* v = decl::value(*body, key)) {
      std::string text(base::trim(v->get<std::string>()));
      (std::string_view(key) == "note" ? edit.Note : edit.Title) = std::move(text);
    }
  }
  for (const char* key : {"from", "to"}) {
    const auto* v = decl::value(*body, key);
    if (!v || base::trim(v->get<std::string>()).empty()) continue;
    auto t = parseWhen(v->get<std::string>());
    if (!t) return fail(w, bad(std::string(key) + ": a date and a time"));
    (std::string_view(key) == "from" ? edit.From : edit.To) = *t;
  }
  if (const auto* v = decl::value(*body, "public")) edit.Public = v->get<bool>();
  const std::int64_t id = queryID(r);
  auto change = store::UpdateWindow(st_, a.Scope, id, edit);
  if (!change) return fail(w, change.error());
  const store::MaintenanceWindow& after = change->after;
  audit(a, "window.update", "window", after.ID,
        {{"from", base::json_time(after.From)},
         {"to", base::json_time(after.To)},
         {"was_from", base::json_time(change->before.From)},
         {"was_to", base::json_time(change->before.To)},
         {"title", after.Title},
         {"note", after.Note},
         {"public", after.Public}});
  eng_.WindowMoved(change->before, after);
  eng_.WindowChanged(after, now());
  json(w, 200, JSON{{"window", store::to_json(after)}});
}

void Server::schedule(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  if (!administrator(a)) return error(w, 403, "the schedule is the admin's view");
  std::int64_t span = queryInt64(r, "window");
  if (span < 1 || span > kLongestSpan) span = kDefaultSpan;
  JSON runs = JSON::array();
  for (const auto& run : eng_.Upcoming(std::chrono::seconds(span), kMostRuns)) {
    runs.push_back(JSON::parse(engine::UpcomingJSON(run), nullptr, false));
  }
  json(w, 200, JSON{{"window", span}, {"runs", std::move(runs)}});
}

}  // namespace kestrane::api
