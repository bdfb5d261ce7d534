#include "platform/http/request.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.hpp"

namespace kestrane::platform::http {

Request::Request(std::string method, std::string target, ContextSource& source)
    : Request(std::move(method), std::move(target), &source) {}

Request::Request(std::string method, std::string target)
    : Request(std::move(method), std::move(target), nullptr) {
  ctx_ = base::Context::background();
}

Request::Request(std::string method, std::string target, ContextSource* source)
    : method_(std::move(method)), target_(std::move(target)), source_(source) {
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
  path_ = unescape_path(raw_path_).value_or(raw_path_);
}

const Values& Request::query() const {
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
  auto q = parse_query(raw_query_);
  if (!q) return q;
  Values out = std::move(*q);
  if (method_ != "POST" && method_ != "PUT" && method_ != "PATCH") return out;
  std::string_view ct = headers_.get("Content-Type");
  ct = base::trim(ct.substr(0, ct.find(';')));
  if (base::to_lower(ct) != "application/x-www-form-urlencoded") return out;
  auto b = parse_query(body_);
  if (!b) return b;
  // Body values come first, as the usual form readers give them precedence.
  Values merged = std::move(*b);
  for (const auto& [k, v] : out.entries()) merged.add(k, v);
  return merged;
}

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

// Whether a literal is an address, and whether it is a loopback one (127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6).
bool literal_address(const std::string& text, bool* loopback) {
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    *loopback = b[0] == 127;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) {
    static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    *loopback = std::memcmp(b, one, 16) == 0 || (std::memcmp(b, mapped, 12) == 0 && b[12] == 127);
    return true;
  }
  return false;
}

}  // namespace

std::string client_address(const Request& r) {
  bool loopback = false;
  if (!literal_address(r.client_ip(), &loopback) || !loopback) return r.client_ip();
  const std::vector<std::string_view> lines = r.headers().values("X-Forwarded-For");
  if (lines.empty()) return r.client_ip();
  std::string_view last = lines.back();
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  const std::string entry{base::trim(last)};
  bool ignored = false;
  if (entry.size() > 64 || !literal_address(entry, &ignored)) return r.client_ip();
  return entry;
}

}  // namespace kestrane::platform::http
