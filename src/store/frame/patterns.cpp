#include "store/frame/patterns.hpp"

#include <re2/re2.h>

namespace kestrane::store {

// Each pattern is compiled on first use (once, thread-safely) rather than as a namespace-scope
// object, so that other static initialisers may use them too.
const re2::RE2& keyPathPattern() {
  static const re2::RE2 re("^[a-z][a-z0-9_]*(\\.[a-z][a-z0-9_]*)*$");
  return re;
}

const re2::RE2& domainPattern() {
  static const re2::RE2 re(
      "^[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?(\\.[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?)+$");
  return re;
}

const re2::RE2& hostNamePattern() {
  static const re2::RE2 re(
      "^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?(\\.[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?)*$");
  return re;
}

const re2::RE2& slugPattern() {
  static const re2::RE2 re("^[a-z0-9]+(?:-[a-z0-9]+)*$");
  return re;
}

bool isKeyPath(std::string_view s) { return re2::RE2::FullMatch(s, keyPathPattern()); }
bool isDomain(std::string_view s) { return re2::RE2::FullMatch(s, domainPattern()); }
bool isHostName(std::string_view s) { return re2::RE2::FullMatch(s, hostNamePattern()); }
bool isSlug(std::string_view s) { return re2::RE2::FullMatch(s, slugPattern()); }

}  // namespace kestrane::store
