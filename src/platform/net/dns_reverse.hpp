// Reverse names (PTR) of addresses, asked of recursive name servers through ldns.
//
// Each call builds its own resolver per server and shares nothing, so any number of calls may
// run at once; no call outlives the context's deadline by more than a few milliseconds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "platform/net/fault.hpp"

namespace kestrane::platform::net {

// The first PTR name of the address (IPv4 or IPv6 literal), without its final dot. The servers
// ("host:port", "[v6]:port" or a bare address meaning port 53) are asked in order until one
// answers; a name that does not exist or has no PTR record gives "" without a fault. Faults
// (kind name) for an address that does not parse, no usable server, or no answer in time.
NetResult<std::string> lookup_ptr(const base::Context& ctx, const std::vector<std::string>& servers,
                                  std::string_view address);

}  // namespace kestrane::platform::net
