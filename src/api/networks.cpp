// The edge-network routes: the networks this service knows, and a fresh read of one network's
// published address ranges.
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "cdn/cdn.hpp"
#include "engine/engine.hpp"

namespace kestrane::api {

namespace {

// A refresh is two small downloads; past this the asker gets an answer rather than a wait.
constexpr base::Duration kRefreshPatience = std::chrono::seconds(30);

// {"name", "label", "source", "read", "prefixes"}; a source or date the file lacks is left out.
JSON providerJSON(const cdn::Provider& p) {
  JSON out{{"name", p.Name}, {"label", p.Label}};
  if (!p.Source.empty()) out["source"] = p.Source;
  if (!p.Read.empty()) out["read"] = p.Read;
  out["prefixes"] = p.Prefixes;
  return out;
}

}  // namespace

void Server::networks(http::ResponseWriter& w, http::Request&, const Actor&) {
  JSON list = JSON::array();
  if (auto edges = eng_.Edges()) {
    for (const auto& p : edges->Providers()) list.push_back(providerJSON(p));
  }
  json(w, 200, JSON{{"networks", std::move(list)}});
}

void Server::refreshNetworks(http::ResponseWriter& w, http::Request& r, const Actor& a) {
  // The path's name only picks a provider: the refresh knows its lists and its file by itself.
  auto p = eng_.RefreshEdges(r.context().with_timeout(kRefreshPatience), r.path_value("name"));
  if (!p) {
    // A cancelled request is no failure of the refresh's: nothing is answered.
    if (r.context().done()) return;
    return fail(w, p.error());
  }
  audit(a, "networks.refresh", "server", 0,
        {{"network", p->Name}, {"prefixes", p->Prefixes.size()}});
  json(w, 200, JSON{{"network", providerJSON(*p)}});
}

}  // namespace kestrane::api
