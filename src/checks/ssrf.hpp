// The address guard: keeps checks away from the service's own machine and from private,
// local and reserved networks, unless the operator declared the address on an inventory host
// (Options::Allow). Every address a network check reaches passes here first.
//
// Validate only reads its arguments and a table built once; any thread may call it.
#pragma once

#include <optional>
#include <string>

#include "checks/checks.hpp"

namespace kestrane::checks {

// A refusal: the refused address (unmapped) and why.
struct SSRFError {
  IP Addr;
  std::string Reason;  // "the server's own address", "invalid", "private, local or reserved"

  // "address %s refused: %s"
  std::string text() const;
  // The refusal as a failure of kind refused.
  Failure failure() const { return Failure{FaultKind::refused, text()}; }
};

// None when the address may be probed, otherwise the refusal.
std::optional<SSRFError> Validate(const IP& addr, const Options& o);

}  // namespace kestrane::checks
