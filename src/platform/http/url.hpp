// URL: the parts of a URL or URL reference, parsed by RFC 3986 rules.
//
// Components are kept as written (percent escapes included) except where noted; host is
// without brackets for an IPv6 literal. A plain value, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrane::platform::http {

struct URL {
  std::string scheme;     // lower case, "" for a relative reference
  std::string userinfo;   // as written
  std::string host;       // lower case for a name; IPv6 without brackets
  std::string port;       // "" when absent
  std::string path;       // as written
  std::string raw_query;  // without "?"
  std::string fragment;   // without "#"
  bool has_authority = false;

  // The port as a number, or the scheme's default (80 for http, 443 for https, 0 otherwise).
  uint16_t port_number() const;
  // "host:port" with brackets around an IPv6 host; the port is left out when absent.
  std::string authority() const;
  // The path and query as a request target ("/" for an empty path).
  std::string request_target() const;
  // The URL written back.
  std::string string() const;
  // This reference resolved against a base URL (RFC 3986 section 5).
  base::Result<URL> resolve_against(const URL& base) const;
};

// Parses an absolute URL or a relative reference; fails with kind invalid.
base::Result<URL> parse_url(std::string_view text);

}  // namespace kestrane::platform::http
