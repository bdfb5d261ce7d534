/*
 * Builds the longer message in a single reserved buffer and leaves the original untouched.
 */
#include "base/error.hpp"

namespace kestrane::base {

Error Error::wrap(std::string_view context) const {
  std::string m;
  m.reserve(context.size() + 2 + message_.size());
  m.append(context).append(": ").append(message_);
  return Error(kind_, std::move(m));
}

}  // namespace kestrane::base
