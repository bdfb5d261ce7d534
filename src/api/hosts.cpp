// The host routes: list, show, put (with the host preset) and remove hosts, apply a host pack
// and list the packs, list hosting accounts and a site's placement history.
#include "store/inventory/hosts.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "engine/engine.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/placements.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

// The body of PUT /hosts/{name}: the host's JSON form plus "preset". Only addresses, tags,
// template, provider and note are stored; the other host keys are accepted and ignored.
constexpr Field kHostDecl[] = {
    {"id", Type::integer},          {"name", Type::string},       {"addresses", Type::array},
    {"tags", Type::array},          {"template", Type::string},   {"provider", Type::string},
    {"group", Type::integer},       {"group_name", Type::string}, {"status", Type::string},
    {"status_since", Type::string}, {"note", Type::string},       {"created", Type::string},
    {"archived", Type::string},     {"preset", Type::boolean},
};

// The body of POST /hosts/{name}/pack.
constexpr Field kPackDecl[] = {{"pack", Type::string}, {"vars", Type::object}};

// The pack's variables: an object of texts.
base::Result<std::map<std::string, std::string>> packVars(const nlohmann::json& body) {
  std::map<std::string, std::string> out;
  // No "vars" in the body is not an error: the pack is then applied with an empty map.
  const nlohmann::json* v = decl::value(body, "vars");
  if (v == nullptr) return out;
  for (const auto& [name, value] : v->items()) {
    // One value that is not a string refuses the whole body: {"port": "8080"} passes, {"port":
    // 8080} does not. Numbers are not converted for the caller.
    if (!value.is_string()) return base::fail(decl::wrong("vars", "an object of strings"));
    out[name] = value.get<std::string>();
  }
  return out;
}

// The optional members interval, requires, core and group are written only when the pack sets
// them, so a client must expect them to be missing; "params" is always there.
JSON packJSON(const engine::Pack& p) {
  JSON checks = JSON::array();
  for (const engine::PackCheck& c : p.Checks) {
    JSON j;
    j["role"] = c.Role;
    j["kind"] = c.Kind;
    j["name"] = c.Name;
    if (!c.Interval.empty()) j["interval"] = c.Interval;
    j["params"] = c.Params;
    if (!c.Requires.empty()) j["requires"] = c.Requires;
    // Core has three states. Testing has_value() rather than the value itself keeps an explicit
    // false in the answer, apart from a check that says nothing.
    if (c.Core.has_value()) j["core"] = *c.Core;
    if (!c.Group.empty()) j["group"] = c.Group;
    checks.push_back(std::move(j));
  }
  return JSON{{"name", p.Name}, {"description", p.Description}, {"checks", std::move(checks)}};
}

}  // namespace

void Server::hosts(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // The tag, status and archived filters are handed to the store together with the scope; nothing
  // is filtered here afterwards.
  auto list_of = store::Hosts(st_, a.Scope, r.query_value("tag"), r.query_value("status"),
                              queryBool(r, "archived"));
  if (!list_of) return fail(w, list_of.error());
  json(w, 200, JSON{{"hosts", jsonList(*list_of)}});
}

void Server::host(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // The host is resolved first because the later reads need its stored row: sites and accounts are
  // looked up by its name, monitors by its id.
  auto h = store::HostByName(st_, a.Scope, r.path_value("name"));
  if (!h) return fail(w, h.error());
  store::SiteFilter sf;
  sf.Host = h->Name;
  auto on = store::Sites(st_, a.Scope, sf);
  // Unlike the accounts further down, sites and monitors are essential to the answer, so a failed
  // read of either fails the whole request.
  if (!on) return fail(w, on.error());
  store::MonitorFilter mf;
  mf.Host = h->ID;
  auto mons = store::Monitors(st_, a.Scope, mf);
  if (!mons) return fail(w, mons.error());
  JSON out;
  out["host"] = store::to_json(*h);
  out["sites"] = jsonList(*on);
  out["monitors"] = withChecks(a.Scope, *mons);
  // The accounts only complete the picture: a failed read leaves them out, not the host.
  auto accts = store::Accounts(st_, a.Scope, h->Name, false);
  // The key stays in the answer with null as its value when the read failed.
  out["accounts"] = accts ? jsonList(*accts) : JSON();
  json(w, 200, out);
}

void Server::putHost(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kHostDecl);
  if (!body) return fail(w, body.error());
  store::Host h;
  // The preset is applied unless the body turns it off with "preset": false.
  bool preset = true;
  if (auto ok = decl::all(
          {decl::take(*body, "addresses", h.Addresses), decl::take(*body, "tags", h.Tags),
           decl::take(*body, "template", h.Template), decl::take(*body, "provider", h.Provider),
           decl::take(*body, "note", h.Note), decl::take(*body, "preset", preset)});
      !ok) {
    return fail(w, ok.error());
  }
  // The path decides which host is written. A "name" in the body passes decoding but is never
  // read, so it cannot rename or redirect the put.
  h.Name = std::string(r.path_value("name"));
  // One reading of the clock serves both the host and its preset, so the two steps work with the
  // same time.
  const base::Time at = now();
  auto put = store::PutHost(st_, a.Scope, h, at);
  if (!put) return fail(w, put.error());
  // Audited before the preset runs, since the host is stored by now whatever becomes of the
  // preset.
  audit(a, "host.put", "host", put->host.ID, {{"name", put->host.Name}, {"created", put->created}});
  if (preset) {
    // A preset that fails is only logged: the host already stands, and the caller still gets 201
    // or 200 with no sign of the failure in the body.
    if (auto p = eng_.ApplyHostPreset(a.Scope, put->host.Name, at); !p) {
      log_.warn("host preset", {base::Attr("host", put->host.Name), base::Attr("err", p.error())});
    }
  }
  // Comes after the preset, so that the new plan is asked for once both the host and whatever the
  // preset added are in place.
  eng_.Reload();
  json(w, put->created ? 201 : 200,
       JSON{{"host", store::to_json(put->host)}, {"created", put->created}});
}

void Server::deleteHost(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  const std::string name(r.path_value("name"));
  // Looked up before the removal for two reasons: an unseen host is answered with the lookup's
  // error, and the audit entry below needs the id, which could no longer be read once a purge has
  // gone through.
  auto h = store::HostByName(st_, a.Scope, name);
  if (!h) return fail(w, h.error());
  // Without purge the host is archived, stamped with the current time; with it PurgeHost runs
  // instead. The audit entry records which of the two was asked for.
  const bool purge = queryBool(r, "purge");
  auto done =
      purge ? store::PurgeHost(st_, a.Scope, name) : store::ArchiveHost(st_, a.Scope, name, now());
  if (!done) return fail(w, done.error());
  audit(a, "host.delete", "host", h->ID, {{"name", name}, {"purge", purge}});
  eng_.Reload();
  json(w, 200, JSON{{"ok", true}});
}

void Server::applyPack(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kPackDecl);
  if (!body) return fail(w, body.error());
  std::string pack;
  // Each part of the body is checked before the engine is called, so a malformed request changes
  // nothing.
  if (auto ok = decl::take(*body, "pack", pack); !ok) return fail(w, ok.error());
  auto vars = packVars(*body);
  if (!vars) return fail(w, vars.error());
  const std::string name(r.path_value("name"));
  // An unknown pack is the caller's mistake: the engine says so with an invalid error (400).
  // The engine asks for the plan rebuild itself.
  auto applied = eng_.ApplyHostPack(a.Scope, name, pack, *vars, now());
  if (!applied) return fail(w, applied.error());
  // The host is not looked up here, so no id is at hand: the subject id is 0 and the details carry
  // the name from the path. Of the created monitors only the number is audited, while the reply
  // lists them in full.
  audit(a, "host.pack", "host", 0,
        {{"host", name},
         {"pack", pack},
         {"created", applied->Created.size()},
         {"skipped", applied->Skipped}});
  json(w, 200, JSON{{"monitors", jsonList(applied->Created)}, {"skipped", applied->Skipped}});
}

void Server::packs(http::ResponseWriter& w, http::Request&, const Actor&) {
  // Starts as an array so that the reply holds [] rather than null when there is nothing to show.
  // The actor is not used: every authenticated caller gets the same packs.
  JSON list = JSON::array();
  // The start-up refuses to run without its packs, so a failed load shows no pack here.
  if (const auto& loaded = engine::BuiltinPacks()) {
    for (const engine::Pack& p : *loaded) list.push_back(packJSON(p));
  }
  json(w, 200, JSON{{"packs", std::move(list)}});
}

void Server::accounts(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // The scope goes along with the host filter, so the store decides which accounts this caller
  // sees.
  auto list_of = store::Accounts(st_, a.Scope, r.query_value("host"), queryBool(r, "archived"));
  if (!list_of) return fail(w, list_of.error());
  json(w, 200, JSON{{"accounts", jsonList(*list_of)}});
}

void Server::placements(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // The path value here is a site's domain, not a host name: the history follows one site across
  // its placements.
  auto list_of = store::Placements(st_, a.Scope, r.path_value("domain"));
  if (!list_of) return fail(w, list_of.error());
  json(w, 200, JSON{{"placements", jsonList(*list_of)}});
}

}  // namespace kestrane::api
