// Pieces shared by the config module's own source files; not for other modules.
#pragma once

#include <vector>

#include "config/config.hpp"

namespace kestrane::config::internal {

// The whole-record tests run after a clean decode; fills c.pool. Problems in test order.
std::vector<Problem> validate(Config& c);

}  // namespace kestrane::config::internal
