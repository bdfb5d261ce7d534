/*
 * Tests an address against an ordered set of rules, where the first one that matches decides the
 * answer.
 */
#include "checks/ssrf.hpp"

#include "platform/net/ip.hpp"

namespace kestrane::checks {

std::string SSRFError::text() const { return "address " + Addr.text() + " refused: " + Reason; }

std::optional<SSRFError> Validate(const IP& addr, const Options& o) {
  IP a = addr.unmap();
  for (const IP& own : o.Own) {
    if (a.valid() && own.unmap() == a) return SSRFError{a, "the server's own address"};
  }
  // Comes after the own-address test, so the operator's permission cannot open the server's own
  // address.
  if (o.Allow && a.valid() && o.Allow(a)) return std::nullopt;
  if (!a.valid()) return SSRFError{a, "invalid"};
  // An IPv4 address inside an IPv6 one must pass too.
  if (auto inner = platform::net::embedded_v4(a)) {
    if (auto refused = Validate(*inner, o)) return SSRFError{a, refused->Reason};
  }
  if (platform::net::special_purpose(a)) return SSRFError{a, "private, local or reserved"};
  return std::nullopt;
}

}  // namespace kestrane::checks
