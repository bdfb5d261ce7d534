// Owners for ldns objects, for std::unique_ptr: shared by the stub resolver and the reverse
// lookup only; not part of the outbound layer's interface.
#pragma once

#include <ldns/ldns.h>

namespace kestrane::platform::net {

struct ResolverFree {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};

}  // namespace kestrane::platform::net
