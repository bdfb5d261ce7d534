// A built-in stub resolver for host addresses (A and AAAA), independent of the operating
// system's name-service library.
//
// lookup_host asks one server ("host:port" or "[v6]:port"; an IP without port means port 53)
// or, when server is empty, the name servers of /etc/resolv.conf. Each call builds its own
// resolver and shares nothing, so any number of calls may run at once.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "platform/net/fault.hpp"
#include "platform/net/ip.hpp"

namespace kestrane::platform::net {

// The addresses of a name, IPv4 first then IPv6, each group in the order received, mapped
// IPv6 addresses in IPv4 form. Faults are of kind name with text "lookup <host>: <detail>";
// not_found is set when the name does not exist, timed_out when no answer came in time. An
// empty list with no fault means the name exists but has no address.
NetResult<std::vector<IP>> lookup_host(const base::Context& ctx, std::string_view server,
                                       std::string_view host);

// Splits "host:port", "[v6]:port" or a bare host; port is default_port when none is given.
bool split_host_port(std::string_view text, std::string* host, uint16_t* port,
                     uint16_t default_port);

}  // namespace kestrane::platform::net
