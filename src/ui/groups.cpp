// The host groups page: every live group with its members, the machines in no group, and the
// host-pack catalogue the group forms offer. It only reads; the forms call the API.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/provision/packs.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/json/records_json.hpp"
#include "ui/ui.hpp"

namespace kestrane::ui {

using nlohmann::json;

namespace {

json pack_choices() {
  json out = json::array();
  // The start-up refuses to run without its packs, so a failed load offers none here.
  if (const auto& loaded = engine::BuiltinPacks()) {
    for (const engine::Pack& p : *loaded) {
      out.push_back(json{{"Name", p.Name}, {"Description", p.Description}});
    }
  }
  return out;
}

}  // namespace

void UI::hostGroups(http::ResponseWriter& w, http::Request& r, const store::User& user) {
  auto groups = store::HostGroups(st_, user.Scope);
  auto hosts = store::Hosts(st_, user.Scope, "", "", false);
  const std::vector<store::HostGroup> gs =
      groups ? std::move(*groups) : std::vector<store::HostGroup>{};
  const std::vector<store::Host> hs = hosts ? std::move(*hosts) : std::vector<store::Host>{};

  json rows = json::array();
  json listed = json::array();
  for (const store::HostGroup& g : gs) {
    json members = json::array();
    // Hosts come in name order, so each group's members do too.
    for (const store::Host& h : hs) {
      if (h.Group == g.ID) members.push_back(json(store::to_json(h)));
    }
    json gj = json(store::to_json(g));
    listed.push_back(gj);
    rows.push_back(json{
        {"group", std::move(gj)},
        {"hosts", std::move(members)},
        {"alerting", alertingData(alertingFor(user.Scope, "group", g.ID, std::to_string(g.ID)))}});
  }
  // A host of an archived group is in neither list: it still belongs somewhere.
  json loose = json::array();
  for (const store::Host& h : hs) {
    if (h.Group == 0) loose.push_back(json(store::to_json(h)));
  }

  page p;
  p.Title = "Host groups";
  p.Nav = "settings";
  p.Data = json{{"rows", std::move(rows)},
                {"loose", std::move(loose)},
                {"groups", std::move(listed)},
                {"packs", pack_choices()}};
  render(w, r, "groups", std::move(p));
}

}  // namespace kestrane::ui
