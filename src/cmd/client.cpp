#include <fmt/format.h>

#include <cstdio>

#include "cmd/verbs.hpp"

namespace kestrane::cmd {

// The client verbs reach a running service's API; they are wired here once written.
int runClient(std::string_view verb, std::span<const std::string> /*args*/) {
  fmt::print(stderr, "kestrane {}: the client is not available in this build\n", verb);
  return 2;
}

}  // namespace kestrane::cmd
