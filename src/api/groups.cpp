// The host group routes: list, create or update (and rename), archive groups, and say which
// group a host belongs to. The store reserves every change to global writers; a change of
// groups or membership makes the alert routing read its rules afresh and asks for a new plan.
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "api/decl_fields.hpp"
#include "api/lists.hpp"
#include "engine/engine.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/json/records_json.hpp"

namespace kestrane::api {

namespace {

using Type = Field::Type;

// The body of PUT /groups/{name}: a put replaces all four values, absent ones with their zero.
constexpr Field kGroupDecl[] = {
    {"note", Type::string},       {"rank", Type::integer},  {"pack", Type::string},
    {"redundant", Type::boolean}, {"rename", Type::string},
};

constexpr Field kMembershipDecl[] = {{"group", Type::string}};

// The group a path names: by its name, else by "#<id>" when its stored name cannot stand in
// a path.
base::Result<store::HostGroup> groupOf(store::Store& st, const Actor& a, std::string_view name) {
  auto found = store::HostGroupByName(st, a.Scope, name);
  if (found || !found.error().is(base::ErrKind::not_found)) return found;
  if (const auto id = unreachableNameID(name)) {
    if (auto all = store::HostGroups(st, a.Scope)) {
      for (auto& g : *all) {
        if (g.ID == *id && unreachableName(g.Name)) return std::move(g);
      }
    }
  }
  return found;
}

}  // namespace

void Server::groups(http::ResponseWriter& w, http::Request&, const Actor& a) {
  auto list_of = store::HostGroups(st_, a.Scope);
  if (!list_of) return fail(w, list_of.error());
  json(w, 200, JSON{{"groups", jsonList(*list_of)}});
}

void Server::putGroup(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto body = decode(r, kGroupDecl);
  if (!body) return fail(w, body.error());
  store::HostGroup g;
  std::string rename;
  if (auto ok =
          decl::all({decl::take(*body, "note", g.Note), decl::take(*body, "rank", g.Rank),
                     decl::take(*body, "pack", g.Pack), decl::take(*body, "redundant", g.Redundant),
                     decl::take(*body, "rename", rename)});
      !ok) {
    return fail(w, ok.error());
  }
  // A group that exists keeps its stored name, whatever it holds; a new one is held to the
  // rule of names.
  auto found = groupOf(st_, a, r.path_value("name"));
  g.Name = found ? found->Name : std::string(r.path_value("name"));
  if (!found) {
    if (auto ok = checkName("name", g.Name, true); !ok) return fail(w, ok.error());
  }
  if (!rename.empty()) {
    if (!found) return fail(w, found.error());
    if (auto ok = checkName("rename", rename, true); !ok) return fail(w, ok.error());
    if (auto done = store::RenameHostGroup(st_, a.Scope, found->ID, rename); !done) {
      return fail(w, done.error());
    }
    // The rename stands even when the put below is refused.
    audit(a, "group.rename", "group", found->ID, {{"from", g.Name}, {"to", rename}});
    g.Name = rename;
  }
  auto put = store::PutHostGroup(st_, a.Scope, std::move(g), now());
  if (!put) return fail(w, put.error());
  const store::HostGroup& out = put->group;
  audit(a, "group.put", "group", out.ID,
        {{"name", out.Name}, {"rank", out.Rank}, {"created", put->created}});
  eng_.Reload();
  json(w, put->created ? 201 : 200,
       JSON{{"group", store::to_json(out)}, {"created", put->created}});
}

void Server::deleteGroup(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  auto g = groupOf(st_, a, r.path_value("name"));
  if (!g) return fail(w, g.error());
  if (auto done = store::ArchiveHostGroup(st_, a.Scope, g->ID, now()); !done) {
    return fail(w, done.error());
  }
  eng_.InvalidateRules();
  eng_.Reload();
  audit(a, "group.delete", "group", g->ID, {{"name", g->Name}});
  json(w, 200, JSON{{"ok", true}});
}

void Server::putHostGroup(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // The host first: an unseen host answers 404 whatever the body holds.
  auto h = store::HostByName(st_, a.Scope, r.path_value("name"));
  if (!h) return fail(w, h.error());
  auto body = decode(r, kMembershipDecl);
  if (!body) return fail(w, body.error());
  std::string name;
  if (auto ok = decl::take(*body, "group", name); !ok) return fail(w, ok.error());
  std::int64_t group = 0;
  if (!name.empty()) {
    auto g = store::HostGroupByName(st_, a.Scope, name);
    if (!g) return fail(w, g.error());
    // An archived group no longer gathers anyone: joining one would hang the host on a group
    // no list shows.
    if (!base::is_zero(g->Archived)) {
      return fail(w, base::Error(base::ErrKind::not_found, "host group " + name + ": not found"));
    }
    group = g->ID;
  }
  if (auto done = store::SetHostGroup(st_, a.Scope, h->ID, group); !done) {
    return fail(w, done.error());
  }
  eng_.InvalidateRules();
  eng_.Reload();
  audit(a, "host.group", "host", h->ID, {{"group", name}});
  json(w, 200, JSON{{"ok", true}, {"host", h->Name}, {"group", name}});
}

}  // namespace kestrane::api
