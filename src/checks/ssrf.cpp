#include "checks/ssrf.hpp"

#include <array>

namespace kestrane::checks {

namespace {

struct Prefix {
  IP net;
  int bits;
};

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
      IP ip = *IP::parse(text);
      // ::ffff:0:0 must stay an IPv6 entry; parse keeps it so (unmapping happens elsewhere).
      out.push_back({ip, bits});
    }
    return out;
  }();
  return table;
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
  for (const Prefix& p : refused_prefixes()) {
    if (a.in(p.net, p.bits)) return SSRFError{a, "private, local or reserved"};
  }
  return std::nullopt;
}

}  // namespace kestrane::checks
