// Internationalised host names: the ASCII form (A-labels, IDNA 2008 with the usual mapping)
// that DNS, TLS name matching and the Host header all need, and URLs with their user-info
// hidden for people. Plain functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/net/fault.hpp"

namespace kestrane::platform::net {

// The ASCII form of a host name ("bücher.test" → "xn--bcher-kva.test"); a host that is ASCII
// already comes back unchanged. A name that is not a valid international name is a fault of
// kind name: "lookup <host>: invalid international name: <reason>".
NetResult<std::string> ascii_host(std::string_view host);

// The URL with a non-ASCII host replaced by its ASCII form; other URLs unchanged.
NetResult<std::string> ascii_url(const std::string& url);

// The URL with the password of its user-info replaced by "***" (the user name kept), for
// every place a URL is shown or written; a URL without a password comes back as it is.
std::string redacted_url(std::string_view url);

}  // namespace kestrane::platform::net
