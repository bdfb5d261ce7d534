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
  uint16_t client_port() const { return client_port_; }
  // "ip:port", with brackets around an IPv6 address ("[::1]:5000").
  std::string remote_addr() const;
  void set_client(std::string ip, uint16_t port) {
    client_ip_ = std::move(ip);
    client_port_ = port;
  }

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
  std::string proto_ = "HTTP/1.1";
  std::string pattern_;
  // One of the two: the context given, or its source.
  std::optional<base::Context> ctx_;
  ContextSource* source_ = nullptr;
};

// The client's address as the services behind a local proxy read it: the connection's address,
// unless the connection comes from this machine (a loopback address: a local proxy) and
// carries X-Forwarded-For, whose right-most entry (the one that proxy wrote) is taken when it
// parses as an address. A remote peer's header is never believed: anyone can send one.
std::string client_address(const Request& r);

}  // namespace kestrane::platform::http
