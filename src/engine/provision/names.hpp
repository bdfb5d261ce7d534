// What the provisioning files (provision_*.cpp) share with each other and with the engine's
// tests: the parameters of a derived target, the names a site calls its own, registrable
// domains and the host preset's small decisions. Pure functions, safe on any thread.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::engine {

// The parameters of a check key ("kind:" and the record's JSON) as a JSON object; an empty
// object when the text after the colon is not one.
nlohmann::json paramsOfKey(std::string_view key);

// A parameter record as the JSON object a target stores: the record's own JSON form, the one
// its key is made of, read back. An empty object when that fails.
template <class Params>
nlohmann::json paramsOf(const Params& p) {
  return paramsOfKey(p.Key());
}

// The target of a parameter record: kind, the record's key and its parameters.
template <class Params>
store::Target targetOf(std::string_view kind, const Params& p, std::int64_t owner_host = 0) {
  store::Target t;
  t.Kind = std::string(kind);
  t.Key = p.Key();
  t.Params = paramsOf(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  t.OwnerHost = owner_host;
  return t;
}

// Whether the URL's host (lower case, no port) is the site's domain, "www." + the domain, or
// the domain without its leading "www."; false when the URL does not parse.
bool ownName(const store::Site& site, std::string_view url);

// The public suffix plus one label of a name (lower case, dots trimmed at both ends); the name
// only lower-cased when the list gives none (a bare suffix, a single label).
std::string registrable(std::string_view name);

// Whether a site carries the tag exactly.
bool hasTag(const store::Site& site, std::string_view tag);

// A name-server or domain name as the core checks key it: blanks trimmed, one trailing dot
// dropped, lower case.
std::string coreName(std::string_view name);

// Whether the agent's machine facts report a drive whose health is "passed" or "failing".
bool smartAsked(const nlohmann::json& info);

// Whether a preset ping's "host" parameter still names the host: empty, the host's name, one
// of its addresses, or a host without addresses.
bool pingStillDeclared(std::string_view pinged, const store::Host& host);

// A monitor's interval or timeout as the whole seconds its record keeps.
inline int wholeSeconds(base::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace kestrane::engine
