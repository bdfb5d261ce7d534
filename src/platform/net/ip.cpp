/*
 * Parses, prints and classifies IP addresses and prefixes. The classification builds on the rest:
 * is_public() unwraps an IPv4-mapped address, looks it up among the special prefixes, then applies
 * the same rules to an IPv4 address embedded in an IPv6 one. Bytes are kept in network order, so a
 * prefix test is a byte comparison plus at most one masked byte. The loopback functions decide
 * from the host text alone.
 */
#include "platform/net/ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace kestrane::platform::net {

std::optional<IP> IP::parse(std::string_view text, bool allow_zone) {
  // The longest IPv6 literal has 45 characters, so the bound still leaves room for a zone.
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
  // The twelve unused bytes stay zero, which equality needs because it compares the whole array.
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
  // Returning here also keeps a /128 test from reading a seventeenth byte.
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

std::optional<IP> loopback_address(std::string_view host) {
  static constexpr std::string_view kLocalhost = "localhost";
  // The sizes must be compared first, as std::equal would otherwise read past the end of
  // kLocalhost for a longer host.
  if (host.size() == kLocalhost.size() &&
      std::equal(host.begin(), host.end(), kLocalhost.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      })) {
    return IP::v4(127, 0, 0, 1);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // IPv6 only in brackets
  }
  auto ip = IP::parse(host);
  if (!ip || !ip->is_loopback()) return std::nullopt;
  return ip->unmap();
}

bool loopback_host(std::string_view host) { return loopback_address(host).has_value(); }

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
  // With at most three digits the value cannot exceed 999, so the sum below cannot overflow.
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

namespace {

// Tested in this order; IPv4 addresses only meet IPv4 entries and IPv6 the IPv6 ones.
const std::vector<Prefix>& special_prefixes() {
  // Built on the first call and only read afterwards; C++ makes that initialisation happen once
  // even when threads race to it.
  static const std::vector<Prefix> table = [] {
    constexpr std::array<std::pair<const char*, int>, 24> raw = {{
        {"0.0.0.0", 8},      {"10.0.0.0", 8},    {"100.64.0.0", 10},      {"127.0.0.0", 8},
        {"169.254.0.0", 16}, {"172.16.0.0", 12}, {"192.0.0.0", 24},       {"192.0.2.0", 24},
        {"192.168.0.0", 16}, {"198.18.0.0", 15}, {"198.51.100.0", 24},    {"203.0.113.0", 24},
        {"224.0.0.0", 4},    {"240.0.0.0", 4},   {"255.255.255.255", 32}, {"::", 128},
        {"::1", 128},        {"::ffff:0:0", 96}, {"64:ff9b::", 96},       {"100::", 64},
        {"2001:db8::", 32},  {"fc00::", 7},      {"fe80::", 10},          {"ff00::", 8},
    }};
    std::vector<Prefix> out;
    for (const auto& [text, bits] : raw) {
      // ::ffff:0:0 must stay an IPv6 entry; parse keeps it so (unmapping happens elsewhere).
      out.push_back(Prefix{*IP::parse(text), bits});
    }
    return out;
  }();
  return table;
}

}  // namespace

bool special_purpose(const IP& addr) {
  const IP a = addr.unmap();
  for (const Prefix& p : special_prefixes()) {
    if (p.contains(a)) return true;
  }
  return false;
}

std::optional<IP> embedded_v4(const IP& a) {
  if (a.family != 6) return std::nullopt;
  static const IP nat64 = *IP::parse("64:ff9b::");
  static const IP nat64_local = *IP::parse("64:ff9b:1::");
  static const IP six_to_four = *IP::parse("2002::");
  const auto& b = a.bytes;
  if (a.in(nat64, 96) || a.in(nat64_local, 48)) return IP::v4(b[12], b[13], b[14], b[15]);
  // For 2002:c000:201:: bytes 2 to 5 are c0 00 02 01, which is 192.0.2.1.
  if (a.in(six_to_four, 16)) return IP::v4(b[2], b[3], b[4], b[5]);
  return std::nullopt;
}

bool is_public(const IP& addr) {
  const IP a = addr.unmap();
  if (!a.valid() || special_purpose(a)) return false;
  const auto inner = embedded_v4(a);
  return !inner || is_public(*inner);
}

}  // namespace kestrane::platform::net
