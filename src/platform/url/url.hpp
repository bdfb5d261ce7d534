// URL: the parts of a URL or URL reference, parsed by RFC 3986 rules, and reference
// resolution (a redirect's Location read against the URL that answered).
//
// This is the one URL reader of the service: checks, their redirects, the configuration's
// validation and the engine all read URLs here. Bytes outside ASCII (an international host
// name, a Latin-1 path a peer sent) are read as their percent escapes, so such a URL parses
// instead of being refused; spaces and control characters are refused. Components are kept as
// written (percent escapes included) except where noted. A plain value, safe to copy between
// threads; the functions share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrane::platform::url {

struct URL {
  std::string scheme;     // lower case, "" for a relative reference
  std::string userinfo;   // as written
  std::string host;       // decoded, lower case for a name; IPv6 without brackets
  std::string port;       // digits, "" when absent
  std::string path;       // as written
  std::string raw_query;  // without "?"
  std::string fragment;   // without "#"
  bool has_authority = false;
  bool has_query = false;     // a "?" was written, even with nothing after it
  bool has_fragment = false;  // a "#" was written, even with nothing after it

  // The port as a number, or the scheme's default (80 for http, 443 for https, 0 otherwise).
  uint16_t port_number() const;
  // "host:port" with brackets around an IPv6 host; the port is left out when absent.
  std::string authority() const;
  // The path and query as a request target ("/" for an empty path).
  std::string request_target() const;
  // The URL written back.
  std::string string() const;
  // The reference ref resolved against this URL (RFC 3986 section 5), which must be absolute.
  base::Result<URL> resolve(std::string_view ref) const;
};

// Parses an absolute URL or a relative reference; fails with kind invalid, the message naming
// the text ("parse \"…\": …"). A port beyond 65535 is refused.
base::Result<URL> parse(std::string_view text);

// The absolute URL of ref read against base, written back: the target of a redirect. An
// empty path after a host becomes "/", as a request would send it.
base::Result<std::string> resolve(std::string_view base, std::string_view ref);

}  // namespace kestrane::platform::url
