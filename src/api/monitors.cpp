// The monitor routes: list, create (resolving the declared check to its target), show,
// update, archive, pause and resume monitors, and run checks at once, for one monitor or for
// every monitor of a site.
#include "store/inventory/monitors.hpp"

#include <nlohmann/json.hpp>

#include "api/alerting_admin.hpp"
#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "checks/host_readings.hpp"
#include "engine/engine.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/targets.hpp"
#include "store/json/history_json.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

// The monitor's JSON form; at creation "target" holds the declared check ({"kind", "params"}),
// on update the target id, which is never changed.
constexpr Field kCreateDecl[] = {
    {"id", Type::integer},        {"name", Type::string},     {"owner", Type::integer},
    {"site", Type::integer},      {"host", Type::integer},    {"target", Type::object},
    {"interval", Type::integer},  {"timeout", Type::integer}, {"thresholds", Type::object},
    {"policy", Type::integer},    {"channels", Type::array},  {"tags", Type::array},
    {"visibility", Type::string}, {"enabled", Type::boolean}, {"source", Type::string},
    {"created", Type::string},    {"archived", Type::string},
};
constexpr Field kUpdateDecl[] = {
    {"id", Type::integer},        {"name", Type::string},     {"owner", Type::integer},
    {"site", Type::integer},      {"host", Type::integer},    {"target", Type::integer},
    {"interval", Type::integer},  {"timeout", Type::integer}, {"thresholds", Type::object},
    {"policy", Type::integer},    {"channels", Type::array},  {"tags", Type::array},
    {"visibility", Type::string}, {"enabled", Type::boolean}, {"source", Type::string},
    {"created", Type::string},    {"archived", Type::string},
};

// Copies the editable fields the body carries onto m; thresholds merge key by key into the
// ones m holds, lists replace.
base::Result<void> readMonitor(const nlohmann::json& body, store::Monitor& m) {
  if (auto ok = decl::all(
          {decl::take(body, "name", m.Name), decl::take(body, "owner", m.Owner),
           decl::take(body, "site", m.Site), decl::take(body, "host", m.Host),
           decl::take(body, "interval", m.Interval), decl::take(body, "timeout", m.Timeout),
           decl::take(body, "policy", m.Policy), decl::take(body, "channels", m.Channels),
           decl::take(body, "tags", m.Tags), decl::take(body, "visibility", m.Visibility),
           decl::take(body, "enabled", m.Enabled), decl::take(body, "source", m.Source)});
      !ok) {
    return ok;
  }
  if (const auto* t = decl::value(body, "thresholds")) {
    nlohmann::json merged = nlohmann::json::parse(store::readObject(m.Thresholds), nullptr, false);
    if (!merged.is_object()) merged = nlohmann::json::object();
    for (const auto& [k, v] : t->items()) merged[k] = v;
    m.Thresholds = merged.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return {};
}

// The declared check of a creation: its kind and its parameters (null when absent).
struct TargetDecl {
  std::string kind;
  const nlohmann::json* params = nullptr;
};

base::Result<TargetDecl> readTargetDecl(const nlohmann::json& body) {
  TargetDecl d;
  const auto* t = decl::value(body, "target");
  if (!t) return d;
  for (const auto& [k, v] : t->items()) {
    if (k != "kind" && k != "params") {
      return base::fail(bad("body: field \"target\": unknown field " + base::quote(k)));
    }
  }
  if (auto ok = decl::take(*t, "kind", d.kind); !ok) return base::fail(ok.error());
  if (auto it = t->find("params"); it != t->end()) d.params = &*it;
  return d;
}

// Pausing and resuming differ only in the flag and the audit action.
void monitorFlag(Server& srv, http::ResponseWriter& w, http::Request& r, const Actor& a,
                 bool enabled) {
  const std::int64_t id = queryID(r);
  if (auto set = store::SetMonitorEnabled(srv.st(), a.Scope, id, enabled, srv.now()); !set) {
    return srv.fail(w, set.error());
  }
  srv.audit(a, enabled ? "monitor.resume" : "monitor.pause", "monitor", id, nullptr);
  srv.eng().Reload();
  srv.json(w, 200, JSON{{"ok", true}});
}

// A positive decimal number: a filter's value read as an id.
std::optional<std::int64_t> positiveID(std::string_view v) {
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

// The id a list filter names: a number is the id itself, anything else a name resolved within
// the actor's scope (an unknown or unseen one is the store's not-found error). Nothing given
// is 0, no filter.
template <typename Lookup>
base::Result<std::int64_t> filterID(const http::Request& r, std::string_view param, Lookup lookup) {
  const std::string v = r.query_value(param);
  if (v.empty()) return std::int64_t{0};
  if (auto id = positiveID(v)) return *id;
  auto found = lookup(v);
  if (!found) return base::fail(found.error());
  return found->ID;
}

// The operators giving a monitor to a customer, or putting a customer's monitor on a site: the
// site must be that customer's or one of its direct clients', as a site's change of hands
// leaves it. A customer's monitor on another tree's site would be read through the site by
// that tree, and its own side would lose it at the site's next change of hands.
base::Result<void> ownerFitsSite(store::Store& st, std::int64_t owner, std::int64_t site) {
  if (owner == 0 || site == 0) return {};
  auto s = store::SiteByID(st, store::Global(), site);
  if (!s) return {};  // the store says what is wrong with the site
  if (s->Customer == owner) return {};
  if (s->Customer != 0) {
    auto c = store::CustomerByID(st, store::Global(), s->Customer);
    if (c && c->Parent == owner) return {};
  }
  return base::fail(bad("site: belongs to another customer than the monitor's owner"));
}

}  // namespace

void Server::monitors(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  store::MonitorFilter f;
  // A site by its domain and a host by its name, as the other routes name them; a filter that
  // cannot be read is refused, never dropped into a list of everything.
  auto site = filterID(r, "site", [&](std::string_view domain) {
    return store::SiteByDomain(st_, a.Scope, domain);
  });
  if (!site) return fail(w, site.error());
  auto host = filterID(
      r, "host", [&](std::string_view name) { return store::HostByName(st_, a.Scope, name); });
  if (!host) return fail(w, host.error());
  f.Site = *site;
  f.Host = *host;
  if (const std::string t = r.query_value("target"); !t.empty()) {
    auto id = positiveID(t);
    if (!id) return fail(w, bad("target: a target id is a positive number"));
    f.Target = *id;
  }
  f.Tag = r.query_value("tag");
  f.Archived = queryBool(r, "archived");
  if (!r.query_value("enabled").empty()) f.Enabled = queryBool(r, "enabled");
  auto mons = store::Monitors(st_, a.Scope, f);
  if (!mons) return fail(w, mons.error());
  json(w, 200,
       JSON{{"monitors", queryBool(r, "checks") ? withChecks(a.Scope, *mons) : jsonList(*mons)}});
}

void Server::createMonitor(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kCreateDecl);
  if (!body) return fail(w, body.error());
  store::Monitor m;
  if (auto ok = readMonitor(*body, m); !ok) return fail(w, ok.error());
  if (auto ok = checkName("name", m.Name, false); !ok) return fail(w, ok.error());
  auto decl = readTargetDecl(*body);
  if (!decl) return fail(w, decl.error());
  auto t = resolveTarget(decl->kind, decl->params);
  if (!t) return fail(w, t.error());
  if (m.Source.empty()) m.Source = "api";
  if (checks::AgentFed(decl->kind)) {
    // A machine check reads one host's agent: without the host there is nothing to judge.
    if (m.Host == 0) return fail(w, bad("this monitor needs its host"));
    t->OwnerHost = m.Host;
  }
  // The owner the store will give it: a customer scope's first customer when none is named.
  std::int64_t owner = m.Owner;
  if (owner == 0 && a.Scope.Kind == store::kScopeCustomer && !a.Scope.Refs.empty()) {
    owner = a.Scope.Refs.front();
  }
  if (auto ok = checkMonitorChannels(*this, a, owner, m.Channels); !ok) {
    return fail(w, ok.error());
  }
  if (auto ok = guardAllows(*t, owner, "target"); !ok) return fail(w, ok.error());
  if (administrator(a)) {
    if (auto ok = ownerFitsSite(st_, owner, m.Site); !ok) return fail(w, ok.error());
  }
  auto made = store::CreateMonitor(st_, a.Scope, m, *t, now());
  if (!made) return fail(w, made.error());
  audit(a, "monitor.create", "monitor", made->ID, {{"name", made->Name}, {"target", t->Key}});
  eng_.Reload();
  JSON out{{"monitor", store::to_json(*made)}};
  if (auto warn = intervalWarning(decl->kind, made->Interval); !warn.empty()) out["warning"] = warn;
  json(w, 201, out);
}

void Server::monitor(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto m = store::MonitorByID(st_, a.Scope, queryID(r));
  if (!m) return fail(w, m.error());
  JSON out;
  out["monitor"] = withChecks(a.Scope, {*m}).at(0);
  // The target and its incidents complete the view; their failed reads do not fail it.
  auto t = store::TargetByID(st_, a.Scope, m->Target);
  out["target"] = store::to_json(t ? shownTarget(a.Scope, std::move(*t)) : store::Target{});
  store::IncidentFilter f;
  f.Target = m->Target;
  f.Limit = 20;
  auto incs = store::Incidents(st_, a.Scope, f);
  out["incidents"] = incs ? jsonList(*incs) : JSON();
  json(w, 200, out);
}

void Server::updateMonitor(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto stored = store::MonitorByID(st_, a.Scope, queryID(r));
  if (!stored) return fail(w, stored.error());
  auto body = decode(r, kUpdateDecl);
  if (!body) return fail(w, body.error());
  store::Monitor m = *stored;
  if (auto ok = readMonitor(*body, m); !ok) return fail(w, ok.error());
  // A name stored before names were checked stays until it is changed.
  if (m.Name != stored->Name) {
    if (auto ok = checkName("name", m.Name, false); !ok) return fail(w, ok.error());
  }
  // A monitor keeps its target: watching something else is a new monitor.
  m.ID = stored->ID;
  m.Target = stored->Target;
  // Only the operators move a monitor to another owner; the store keeps it for anyone else.
  const std::int64_t owner = administrator(a) ? m.Owner : stored->Owner;
  if (auto ok = checkMonitorChannels(*this, a, owner, m.Channels, stored->Channels); !ok) {
    return fail(w, ok.error());
  }
  // Handed to a customer, the check is held to the guard's rule for customers from then on.
  if (owner != stored->Owner) {
    auto t = store::TargetByID(st_, a.Scope, stored->Target);
    if (!t) return fail(w, t.error());
    if (auto ok = guardAllows(*t, owner, "owner"); !ok) return fail(w, ok.error());
  }
  if (administrator(a) && (owner != stored->Owner || m.Site != stored->Site)) {
    if (auto ok = ownerFitsSite(st_, owner, m.Site); !ok) return fail(w, ok.error());
  }
  auto saved = store::UpdateMonitor(st_, a.Scope, m, now());
  if (!saved) return fail(w, saved.error());
  audit(a, "monitor.update", "monitor", saved->ID, {{"name", saved->Name}});
  eng_.Reload();
  JSON out{{"monitor", store::to_json(*saved)}};
  if (auto t = store::TargetByID(st_, a.Scope, saved->Target)) {
    if (auto warn = intervalWarning(t->Kind, saved->Interval); !warn.empty()) {
      out["warning"] = warn;
    }
  }
  json(w, 200, out);
}

void Server::deleteMonitor(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::int64_t id = queryID(r);
  if (auto gone = store::ArchiveMonitor(st_, a.Scope, id, now()); !gone) {
    return fail(w, gone.error());
  }
  audit(a, "monitor.delete", "monitor", id, nullptr);
  eng_.Reload();
  json(w, 200, JSON{{"ok", true}});
}

void Server::checkNow(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // Running a check on demand spends the peer's and the engine's time: only an actor that may
  // change the monitor may ask for it.
  auto m = store::ChangeableMonitor(st_, a.Scope, queryID(r));
  if (!m) return fail(w, m.error());
  // A state the client chose is named to it, not answered as the server's fault.
  const std::string which = "monitor #" + std::to_string(m->ID);
  if (!base::is_zero(m->Archived)) return error(w, 409, which + " is archived");
  if (!m->Enabled) return error(w, 409, which + " is paused");
  if (auto asked = eng_.CheckNow(m->Target)) {
    if (*asked) {
      audit(a, "monitor.check", "monitor", m->ID, nullptr);
      return json(w, 200, JSON{{"ok", true}, {"target", m->Target}});
    }
    // A run asked for earlier still waits: this request is served by it, and adds neither a
    // run nor an audit line (a client asking a thousand times costs one of each).
    return json(w, 202, JSON{{"ok", true}, {"target", m->Target}, {"queued", true}});
  }
  // Made or resumed a moment ago: the plan has not taken the check in yet. It runs once the
  // rebuild holds it.
  eng_.CheckWhenPlanned(m->Target);
  audit(a, "monitor.check", "monitor", m->ID, {{"queued", true}});
  json(w, 202, JSON{{"ok", true}, {"target", m->Target}, {"queued", true}});
}

void Server::checkSiteNow(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto s = store::SiteByDomain(st_, a.Scope, r.path_value("domain"));
  if (!s) return fail(w, s.error());
  store::MonitorFilter f;
  f.Site = s->ID;
  auto mons = store::Monitors(st_, a.Scope, f);
  if (!mons) return fail(w, mons.error());
  if (mons->empty()) {
    auto made = eng_.ApplySitePreset(r.context(), a.Scope, s->Domain, now());
    if (!made) return fail(w, made.error());
    *mons = std::move(*made);
  }
  // Checks not in the plan yet (a preset made a moment ago) are left out of the count; they
  // run once the rebuild the preset asked for holds them.
  std::int64_t count = 0;
  for (const auto& m : *mons) {
    // A customer runs its own checks of the site; the operators' there are theirs to run.
    if (store::ActsForCustomers(a.Scope) && m.Owner == 0) continue;
    if (m.Enabled && eng_.CheckNow(m.Target)) ++count;
  }
  audit(a, "site.check", "site", s->ID, {{"checks", count}});
  json(w, 200, JSON{{"ok", true}, {"checks", count}});
}

void Server::pauseMonitor(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  monitorFlag(*this, w, r, a, false);
}

void Server::resumeMonitor(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  monitorFlag(*this, w, r, a, true);
}

}  // namespace kestrane::api
