#include "checks/ssrf.hpp"

#include <array>

namespace kestrane::checks {

namespace {

using platform::net::Prefix;

// Tested in this order; IPv4 addresses only meet IPv4 entries and IPv6 the IPv6 ones.
const std::vector<Prefix>& refused_prefixes() {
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

// The IPv4 address a translation prefix carries inside an IPv6 one: NAT64 (64:ff9b::/96 and
// the local-use 64:ff9b:1::/48, the IPv4 address in the last 32 bits) and 6to4 (2002::/16, the
// IPv4 address right after the prefix). A gateway on the way turns such an address into a
// connection to that IPv4 address, so it must pass the IPv4 rules as well.
std::optional<IP> embedded_v4(const IP& a) {
  if (a.family != 6) return std::nullopt;
  static const IP nat64 = *IP::parse("64:ff9b::");
  static const IP nat64_local = *IP::parse("64:ff9b:1::");
  static const IP six_to_four = *IP::parse("2002::");
  const auto& b = a.bytes;
  if (a.in(nat64, 96) || a.in(nat64_local, 48)) return IP::v4(b[12], b[13], b[14], b[15]);
  if (a.in(six_to_four, 16)) return IP::v4(b[2], b[3], b[4], b[5]);
  return std::nullopt;
}

}  // namespace

std::string SSRFError::Error() const { return "address " + Addr.text() + " refused: " + Reason; }

std::optional<SSRFError> Validate(const IP& addr, const Options& o) {
  IP a = addr.unmap();
  for (const IP& own : o.Own) {
    if (a.valid() && own.unmap() == a) return SSRFError{a, "the server's own address"};
  }
  if (o.Allow && a.valid() && o.Allow(a)) return std::nullopt;
  if (!a.valid()) return SSRFError{a, "invalid"};
  if (auto inner = embedded_v4(a)) {
    if (auto refused = Validate(*inner, o)) return SSRFError{a, refused->Reason};
  }
  for (const Prefix& p : refused_prefixes()) {
    if (p.contains(a)) return SSRFError{a, "private, local or reserved"};
  }
  return std::nullopt;
}

}  // namespace kestrane::checks
