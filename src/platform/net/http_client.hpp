// One HTTP exchange over libcurl, pinned to an address the caller has already vetted.
//
// The client never resolves a name itself and never follows a redirect: the caller hands it
// the address to use (it refuses to open a socket to any other), and gets every answer back,
// redirects included. The one exception is a server the operator named themselves (the
// command-line client's): with system_route the name goes to the system resolver, the proxy
// environment variables apply and TLS keeps the library's modern defaults; redirects still
// come back to the caller. Connections are never kept or reused. HTTP/2 is used where the server
// offers it over TLS; TLS 1.0 and old ciphers are allowed so that old servers are measured
// rather than refused. The body is kept up to a limit and read up to another; a stalled or
// endless peer ends at the context's deadline. Calls share nothing and may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "platform/net/fault.hpp"
#include "platform/net/ip.hpp"
#include "platform/net/socket.hpp"

namespace kestrane::platform::net {

using Header = std::pair<std::string, std::string>;

// Replaces the platform's dialer: (context, "tcp", "host:port") → a connected socket.
using Dialer =
    std::function<NetResult<Socket>(const base::Context&, const std::string&, const std::string&)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;                           // http or https
  std::vector<Header> headers;               // sent as given; a "Host" header overrides the host
  std::string body;                          // sent when not empty
  IP pin;                                    // the only address a connection may go to
  bool insecure = false;                     // accept any certificate
  bool skip_redirect_body = true;            // a 3xx answer with a Location is not read further
  size_t keep_max = 65536;                   // bytes of body kept
  int64_t read_max = 16 << 20;               // reading stops once more than this was read;
                                             // 0: the exchange ends with the answer's headers
  std::chrono::nanoseconds connect_limit{};  // 0 = bounded by the context only
  Dialer dialer;                             // empty = the platform's own
  // For a server the operator named, not an address the service vetted: the host is resolved
  // by the system resolver (pin is not used), proxies named by the environment (http_proxy,
  // https_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY) are used, TLS is verified against the
  // system store with the library's default protocol floor and ciphers, and the path is sent
  // as written (no dot segment removed).
  bool system_route = false;
};

struct HttpAnswer {
  int status = 0;
  std::string proto;                // "HTTP/1.1", "HTTP/2.0"
  std::vector<Header> headers;      // names in canonical form (Content-Type), in order received
  std::string body;                 // the kept start of the body
  int64_t read = 0;                 // body bytes read in all
  std::optional<Fault> body_fault;  // reading the body failed after the headers came
  int tls_version = 0;              // protocol number, 0 without TLS
  std::string cipher;
  std::vector<std::string> chain;  // DER certificates as the server sent them
  std::chrono::nanoseconds connect{}, tls{}, wait{}, ttfb{};
  std::chrono::nanoseconds took{};      // from the start to the answer's headers
  std::chrono::nanoseconds download{};  // reading the body

  // The first value of a header (name in any case), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Sends one request and reads its answer. Faults before the answer's headers: timeout
// ("context deadline exceeded" when the context's deadline passed), canceled, refused (a
// connection to an address other than the pin), connect, closed, tls, cert, protocol.
NetResult<HttpAnswer> http_exchange(const base::Context& ctx, const HttpRequest& req);

// "content-type" → "Content-Type".
std::string canonical_header(std::string_view name);

}  // namespace kestrane::platform::net
