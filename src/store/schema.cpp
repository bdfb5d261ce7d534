#include "store/schema.hpp"

#include <vector>

namespace kestrane::store {

// Filled in by the per-kind schema files.
std::span<const Migration> migrations(std::string_view kind) {
  static const std::vector<Migration> none;
  (void)kind;
  return none;
}

}  // namespace kestrane::store
