// Request: one HTTP request as a handler sees it.
//
// The server fills a Request with the whole body already read (within its mount's body
// limit), the client's address and a context that ends when the server's base request
// context is cancelled, when the request is over, or when the server gives up on the
// connection. The router adds the path values of the pattern that matched. Tests and callers
// that drive handlers directly build one with the public setters.
//
// A Request belongs to the one handler call it is given to; it is not safe to change from
// several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/http/headers.hpp"

namespace kestrane::platform::http {

// Makes a request's context when it is first asked for. The server's requests take their
// context from one: most handlers never ask, and each context is a child of the base context,
// whose making and registration with its parent would otherwise cost every request.
class ContextSource {
 public:
  virtual ~ContextSource() = default;
  // The request's context, the same one at every call.
  virtual const base::Context& context() = 0;
};

class Request {
 public:
  // A request for method and target ("/path?query"); the context is a background one.
  Request(std::string method, std::string target);
  // The same with its context made by source, which must outlive the request's handling.
  Request(std::string method, std::string target, ContextSource& source);

  std::string_view method() const { return method_; }
  // The request target as sent ("/api/v1/hosts/3?x=1").
  std::string_view target() const { return target_; }
  // The target's path, still escaped; "/" when the target has none.
  std::string_view raw_path() const { return raw_path_; }
  // The target's path with percent escapes decoded.
  const std::string& path() const { return path_; }
  // The text after "?", still encoded.
  std::string_view raw_query() const { return raw_query_; }
  // The decoded query; an undecodable query reads as empty.
  const Values& query() const;
  // The first value of a query parameter, "" when absent.
  std::string query_value(std::string_view name) const { return query().get(name); }

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::string_view header(std::string_view name) const { return headers_.get(name); }
  // The Host header (or the authority of an absolute target).
  std::string_view host() const { return headers_.get("Host"); }

  const std::string& body() const { return body_; }
  void set_body(std::string body) { body_ = std::move(body); }

  // The value of a cookie, nullopt when the request has none of that name.
  std::optional<std::string> cookie(std::string_view name) const;
  std::vector<Cookie> cookies() const { return parse_cookies(headers_); }

  // The form: the values of an application/x-www-form-urlencoded body (POST, PUT and PATCH
  // only) followed by the query's, so a body value wins get(). A bad encoding fails with kind
  // invalid.
  base::Result<Values> form() const;

  // The value a pattern's wildcard took ("{id}" → path_value("id")); "" when none.
  std::string_view path_value(std::string_view name) const;
  void set_path_value(std::string_view name, std::string value);

  // The client's address without port ("127.0.0.1", "::1") and its port.
  const std::string& client_ip() const { return client_ip_; }
  // The client's address (see client_address below).
  const std::string& client_address() const { return client_address_; }
  uint16_t client_port() const { return client_port_; }
  // "ip:port", with brackets around an IPv6 address ("[::1]:5000").
  std::string remote_addr() const;
  // The peer's address and port; the client's address is the peer's until set_client_address.
  void set_client(std::string ip, uint16_t port) {
    client_address_ = ip;
    client_ip_ = std::move(ip);
    client_port_ = port;
  }
  // The address of the client behind a trusted proxy (forwarded_client), or the peer's own.
  void set_client_address(std::string a) { client_address_ = std::move(a); }

  // The router's pattern that matched ("GET /api/v1/hosts/{name}"), "" before routing; the
  // server names it in its records about the request.
  const std::string& pattern() const { return pattern_; }
  void set_pattern(std::string p) { pattern_ = std::move(p); }

  // "HTTP/1.1" or "HTTP/1.0".
  std::string_view proto() const { return proto_; }
  void set_proto(std::string p) { proto_ = std::move(p); }

  // Ends when the request is over or the server's base request context ends.
  const base::Context& context() const { return source_ ? source_->context() : *ctx_; }
  void set_context(base::Context c) {
    ctx_ = std::move(c);
    source_ = nullptr;
  }

 private:
  Request(std::string method, std::string target, ContextSource* source);

  std::string method_;
  std::string target_;
  std::string raw_path_;
  std::string path_;
  std::string raw_query_;
  mutable std::optional<Values> query_;
  Headers headers_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string client_ip_;
  uint16_t client_port_ = 0;
  std::string client_address_;
  std::string proto_ = "HTTP/1.1";
  std::string pattern_;
  // One of the two: the context given, or its source.
  std::optional<base::Context> ctx_;
  ContextSource* source_ = nullptr;
};

// The proxies whose X-Forwarded-For is believed: addresses and prefixes ("127.0.0.1",
// "10.0.0.0/8", "::1"). An IPv4-mapped IPv6 address counts as its IPv4 form. Empty by default:
// no peer is believed, since anyone can send the header.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // The list read from its texts; fails (kind invalid) naming the first that is neither an
  // address nor a prefix.
  static base::Result<TrustedProxies> parse(const std::vector<std::string>& entries);
  bool empty() const { return nets_.empty(); }
  // Whether an address literal names one of the proxies.
  bool trusts(std::string_view address) const;

 private:
  struct Net {
    unsigned char bytes[16] = {};
    int family = 0;  // 4 or 6
    int bits = 0;
  };
  std::vector<Net> nets_;
};

// The client's address when the peer is a trusted proxy: X-Forwarded-For read from its right
// end (every line of it, in order), past the entries of further trusted proxies, to the first
// address that no trusted proxy holds: the one the last trusted proxy saw connecting to it.
// Entries to its left came with the request and could say anything. An entry that is no
// address stops the walk at the trusted hop nearest it. The peer itself when it is not
// trusted. Addresses come back in their canonical text (IPv4-mapped ones as IPv4), so that
// one client cannot pass for many by spelling its address differently.
std::string forwarded_client(std::string_view peer, const Headers& h, const TrustedProxies& p);

// The client's address: the one every bound and limiter keyed by client is given, and the one
// records name. The server sets it (forwarded_client) from its configured proxies; a request
// built elsewhere has its peer's address.
inline const std::string& client_address(const Request& r) { return r.client_address(); }

}  // namespace kestrane::platform::http
