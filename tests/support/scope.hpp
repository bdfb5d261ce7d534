// Access scopes as tests write them: the actor a call runs for, in one expression.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/frame/scope.hpp"

namespace kestrane::support {

inline store::Scope scope_of(std::string kind, std::vector<std::int64_t> refs, bool write = true) {
  store::Scope s;
  s.Kind = std::move(kind);
  s.Refs = std::move(refs);
  s.Write = write;
  return s;
}

inline store::Scope read_only_global() { return scope_of("global", {}, false); }

}  // namespace kestrane::support
