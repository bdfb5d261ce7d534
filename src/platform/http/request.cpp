/*
 * Splits a request's target into path and query, decodes query, cookies and form on demand, and
 * works out which address a request came from. The constructors share one private constructor that
 * does the splitting; query() keeps its decoded result, while cookie() and form() parse afresh at
 * each call. The second half turns address literals into bytes, so that TrustedProxies can compare
 * prefixes and forwarded_client can walk X-Forwarded-For back through the trusted hops.
 */
#include "platform/http/request.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.hpp"

namespace kestrane::platform::http {

Request::Request(std::string method, std::string target, ContextSource& source)
    : Request(std::move(method), std::move(target), &source) {}

Request::Request(std::string method, std::string target)
    : Request(std::move(method), std::move(target), nullptr) {
  // context() dereferences ctx_ whenever there is no source, so it has to be set here.
  ctx_ = base::Context::background();
}

Request::Request(std::string method, std::string target, ContextSource* source)
    : method_(std::move(method)), target_(std::move(target)), source_(source) {
  // Views the member, since the parameter has been moved from by now.
  std::string_view t = target_;
  // An absolute target ("http://host/path") keeps only its path and query here.
  if (size_t scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
    size_t slash = t.find('/', scheme + 3);
    size_t q = t.find('?', scheme + 3);
    size_t start = std::min(slash, q);
    t = start == std::string_view::npos ? std::string_view() : t.substr(start);
  }
  size_t q = t.find('?');
  raw_path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  if (raw_path_.empty()) raw_path_ = "/";
  // A path with a bad escape is kept in its escaped form.
  path_ = unescape_path(raw_path_).value_or(raw_path_);
}

const Values& Request::query() const {
  // The first call fills the cache even though the method is const, so it counts as a change when
  // threads share the request. A failed parse is cached as empty.
  if (!query_) {
    auto v = parse_query(raw_query_);
    query_ = v ? std::move(*v) : Values();
  }
  return *query_;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto& c : parse_cookies(headers_))
    if (c.name == name) return std::move(c.value);
  return std::nullopt;
}

base::Result<Values> Request::form() const {
  // Parsed again instead of through query(), which would hide a bad encoding behind an empty
  // result.
  auto q = parse_query(raw_query_);
  if (!q) return q;
  Values out = std::move(*q);
  if (method_ != "POST" && method_ != "PUT" && method_ != "PATCH") return out;
  std::string_view ct = headers_.get("Content-Type");
  // Drops parameters such as "; charset=utf-8" before the type is compared.
  ct = base::trim(ct.substr(0, ct.find(';')));
  if (base::to_lower(ct) != "application/x-www-form-urlencoded") return out;
  auto b = parse_query(body_);
  if (!b) return b;
  // Body values come first, as the usual form readers give them precedence.
  Values merged = std::move(*b);
  // Body "a=1" with query "a=2" gives a twice: get() returns 1, all() returns both.
  for (const auto& [k, v] : out.entries()) merged.add(k, v);
  return merged;
}

// The view points into path_values_, so it must not be kept across a later set_path_value.
std::string_view Request::path_value(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return {};
}

void Request::set_path_value(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

std::string Request::remote_addr() const {
  if (client_ip_.find(':') != std::string::npos)
    return "[" + client_ip_ + "]:" + std::to_string(client_port_);
  return client_ip_ + ":" + std::to_string(client_port_);
}

namespace {

// An address literal as its bytes: family 4 (IPv4, also when written IPv4-mapped in IPv6) or 6;
// 0 when the text is no address. Only literals: no brackets, port or zone.
int parse_literal(std::string_view text, unsigned char (&b)[16]) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return 0;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return 4;
  if (inet_pton(AF_INET6, s.c_str(), b) != 1) return 0;
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) {
    std::memmove(b, b + 12, 4);
    return 4;
  }
  return 6;
}

std::string literal_text(int family, const unsigned char (&b)[16]) {
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family == 4 ? AF_INET : AF_INET6, b, out, sizeof out) == nullptr) return {};
  return out;
}

bool same_prefix(const unsigned char* a, const unsigned char* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Whole-byte prefixes must end here: with 128 bits, a[whole] would lie past the 16 bytes.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

base::Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& entry : entries) {
    const std::string_view text = base::trim(entry);
    const std::size_t slash = text.find('/');
    Net n;
    n.family = parse_literal(text.substr(0, slash), n.bytes);
    // A mapped IPv6 entry is family 4 by now, so its prefix length is counted in IPv4 bits, up to
    // 32.
    const int most = n.family == 4 ? 32 : 128;
    n.bits = most;
    int64_t bits = 0;
    const std::string_view written =
        slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    if (n.family == 0 || (slash != std::string_view::npos &&
                          (!base::parse_int(written, &bits) || bits < 0 || bits > most))) {
      return base::fail(base::ErrKind::invalid,
                        "\"" + std::string(text) + "\" is not an address or a prefix");
    }
    if (slash != std::string_view::npos) n.bits = static_cast<int>(bits);
    out.nets_.push_back(n);
  }
  return out;
}

bool TrustedProxies::trusts(std::string_view address) const {
  if (nets_.empty()) return false;
  unsigned char b[16];
  const int family = parse_literal(address, b);
  if (family == 0) return false;
  // Family is compared first, as an IPv4 address fills just the first four bytes of b.
  for (const Net& n : nets_)
    if (n.family == family && same_prefix(n.bytes, b, n.bits)) return true;
  return false;
}

std::string forwarded_client(std::string_view peer, const Headers& h, const TrustedProxies& p) {
  std::string hop(peer);
  if (!p.trusts(hop)) return hop;
  const std::vector<std::string_view> lines = h.values("X-Forwarded-For");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    for (;;) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry =
          base::trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      unsigned char b[16];
      const int family = parse_literal(entry, b);
      if (family == 0) return hop;
      std::string address = literal_text(family, b);
      if (address.empty()) return hop;
      if (!p.trusts(address)) return address;
      // hop holds the last trusted address passed, the answer if the next entry is unreadable or
      // there is none.
      hop = std::move(address);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return hop;
}

}  // namespace kestrane::platform::http
