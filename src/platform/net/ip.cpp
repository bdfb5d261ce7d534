#include "platform/net/ip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace kestrane::platform::net {

std::optional<IP> IP::parse(std::string_view text, bool allow_zone) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) {
    // A zone names an interface of an IPv6 address; dropped, as nothing here routes by it.
    if (!allow_zone || pct + 1 == s.size() || s.find(':') == std::string::npos) {
      return std::nullopt;
    }
    s.resize(pct);
  }
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = 6;
    return ip;
  }
  return std::nullopt;
}

IP IP::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.family = 4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IP IP::unmap() const {
  if (family != 6) return *this;
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), prefix, 12) != 0) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IP::in(const IP& prefix, int bits) const {
  if (family != prefix.family || !valid()) return false;
  int full = bits / 8;
  if (std::memcmp(bytes.data(), prefix.bytes.data(), static_cast<size_t>(full)) != 0) {
    return false;
  }
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (bytes[static_cast<size_t>(full)] & mask) ==
         (prefix.bytes[static_cast<size_t>(full)] & mask);
}

bool IP::is_loopback() const {
  IP a = unmap();
  if (a.family == 4) return a.bytes[0] == 127;
  if (a.family != 6) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

std::string IP::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  if (family == 6) {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
  }
  return "invalid IP";
}

std::string IP::host_text() const {
  if (family != 6) return text();
  std::string out(1, '[');
  out.append(text()).push_back(']');
  return out;
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto a = IP::parse(text, true);
    if (!a) return std::nullopt;
    return Prefix{*a, a->family == 4 ? 32 : 128};
  }
  auto a = IP::parse(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  if (!a || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (a->family == 4 ? 32 : 128)) return std::nullopt;
  Prefix p{*a, bits};
  size_t len = a->family == 4 ? 4 : 16;
  for (size_t i = 0; i < len; ++i) {
    int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    auto mask = keep <= 0 ? uint8_t{0} : static_cast<uint8_t>(0xFF << (8 - keep));
    p.addr.bytes[i] &= mask;
  }
  return p;
}

std::string Prefix::text() const { return addr.text() + "/" + std::to_string(bits); }

}  // namespace kestrane::platform::net
