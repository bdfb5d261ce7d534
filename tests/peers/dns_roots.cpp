/*
 * Both accessors hand out the same function-local static, so a write through dns_roots() changes
 * what dnsTestRoots() points to.
 */
#include "peers/dns_roots.hpp"

namespace kestrane::peers {

checks::DNSRoots& dns_roots() {
  static checks::DNSRoots roots{{"127.0.0.9"}, 9, {}};
  return roots;
}

}  // namespace kestrane::peers

const kestrane::checks::DNSRoots* kestrane::checks::dnsTestRoots() {
  return &kestrane::peers::dns_roots();
}
