// The test tree's hold on where the DNS check's walk starts. Linking dns_roots.cpp replaces the
// check's root list and walk port for the whole test binary; by default they point at an
// address where nothing listens, so no test ever reaches the real root servers.
#pragma once

#include "checks/dns.hpp"

namespace kestrane::peers {

// Set it before a run starts; runs read it without a lock.
checks::DNSRoots& dns_roots();

}  // namespace kestrane::peers
