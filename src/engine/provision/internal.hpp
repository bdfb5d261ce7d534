// What provisioning's files share with the engine's tests: the pure step of the mail route.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrane::engine {

// Where a domain's mail goes (route, detail): "local" with "MX <host>" when an MX host is the
// hosting machine by name or address, "elsewhere" with "MX <hosts>" when some MX host's
// addresses are known and none is the machine's, "elsewhere" for a null MX; empty when there
// is no MX value, or when no named host has a known address (the route cannot be told yet).
// `mxAddrs` maps an MX host (lower case, no final dot) to its addresses.
std::pair<std::string, std::string> mailRoute(
    const std::vector<std::string>& mx,
    const std::map<std::string, std::vector<std::string>>& mxAddrs, std::string_view hostName,
    const std::vector<std::string>& hostAddrs);

}  // namespace kestrane::engine
