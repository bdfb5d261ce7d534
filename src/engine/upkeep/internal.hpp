// The storage upkeep's own helpers; only the upkeep room includes this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/run/snapshots.hpp"

namespace kestrane::engine {

// A DNS result's extra in the compact form the DNS check writes today, with the views the old
// form held as a snapshot detail; none when the extra does not parse, holds neither a present
// view nor a readable delegation, or cannot be written again.
struct trimmedExtra {
  std::string extra;
  dnsDetail detail;
};
std::optional<trimmedExtra> trimmedDNS(std::string_view extra);

}  // namespace kestrane::engine
