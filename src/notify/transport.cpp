// The outbound HTTP request of the web channels: one exchange, pinned to an address resolved
// once, with every failure's URL hidden.
#include <fmt/format.h>

#include "base/text.hpp"
#include "notify/internal.hpp"
#include "platform/net/dns_stub.hpp"
#include "platform/url/url.hpp"

namespace kestrane::notify::detail {

namespace net = platform::net;
using base::Result;

void set_header(Headers& h, std::string_view name, std::string_view value) {
  std::string canon = net::canonical_header(name);
  std::string v(value);
  for (auto& c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  for (auto& [k, old] : h) {
    if (k == canon) {
      old = std::move(v);
      return;
    }
  }
  h.emplace_back(std::move(canon), std::move(v));
}

net::NetResult<net::IP> pick_address(const base::Context& ctx, const Client& client,
                                     std::string_view host) {
  std::vector<net::IP> addrs;
  if (auto lit = net::IP::parse(host)) {
    addrs.push_back(lit->unmap());
  } else if (auto here = net::loopback_address(host)) {
    // "localhost" is this machine whatever a resolver says of it: credentials that may go to
    // it in the clear must not follow a resolver's answer elsewhere.
    addrs.push_back(*here);
  } else if (client.Resolve) {
    auto got = client.Resolve(ctx, host);
    if (!got) return std::unexpected(got.error());
    addrs = std::move(*got);
  } else {
    auto got = net::lookup_host(ctx, "", host);
    if (!got) return std::unexpected(got.error());
    addrs = std::move(*got);
  }
  if (addrs.empty()) {
    return net::fault(net::FaultKind::name, "lookup " + std::string(host) + ": no such host");
  }
  net::IP ip = addrs.front().unmap();
  if (client.Guard) {
    if (auto refusal = client.Guard(ip)) return net::fault(net::FaultKind::refused, *refusal);
  }
  return ip;
}

namespace {

// "POST" → "Post", as transport errors name the method.
std::string method_word(std::string_view method) {
  std::string w = base::to_lower(method);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// The URL is hidden even where it does not look like one (an ntfy server given without a
// scheme), and wherever the cause repeats it.
base::Error transport_error(std::string_view method, const std::string& url, const net::Fault& f) {
  base::ErrKind kind = f.is(net::FaultKind::timeout)    ? base::ErrKind::deadline
                       : f.is(net::FaultKind::canceled) ? base::ErrKind::canceled
                                                        : base::ErrKind::other;
  const std::string cause = base::replace_all(f.text, url, "<url>");
  return scrub(base::Error(kind, method_word(method) + " \"<url>: " + cause));
}

}  // namespace

Result<void> send_http(const base::Context& ctx, const Client& client, std::string_view method,
                       const std::string& url, Headers headers, std::string body) {
  auto parts = platform::url::parse(url);
  if (!parts || !parts->has_authority) {
    return base::fail(transport_error(
        method, url, net::Fault{net::FaultKind::protocol, "missing scheme or host"}));
  }
  if (parts->host.empty()) {
    return base::fail(
        transport_error(method, url, net::Fault{net::FaultKind::protocol, "missing host"}));
  }
  if (parts->scheme != "http" && parts->scheme != "https") {
    return base::fail(transport_error(
        method, url, net::Fault{net::FaultKind::protocol, "unsupported protocol scheme"}));
  }
  base::Context limited = ctx.with_timeout(client.Timeout);
  auto ip = pick_address(limited, client, parts->host);
  if (!ip) return base::fail(transport_error(method, url, ip.error()));

  net::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.pin = *ip;
  req.keep_max = 0;
  req.read_max = 0;
  req.dialer = client.Dial;
  auto answer = net::http_exchange(limited, req);
  if (!answer) return base::fail(transport_error(method, url, answer.error()));
  if (answer->status >= 300) return base::fail(fmt::format("HTTP {}", answer->status));
  return base::ok();
}

Result<void> send_json(const base::Context& ctx, const Client& client, std::string_view method,
                       const std::string& url, const Headers& extra, std::string body) {
  Headers h;
  set_header(h, "Content-Type", "application/json");
  set_header(h, "User-Agent", "Kestrane");
  for (const auto& [k, v] : extra) set_header(h, k, v);
  return send_http(ctx, client, method, url, std::move(h), std::move(body));
}

}  // namespace kestrane::notify::detail
