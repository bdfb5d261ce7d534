// The store's error values and the rule that maps database failures onto them.
//
// The five values are base::Error::NotFound(), Conflict(), ReadOnly(), Forbidden() and
// Invalid() (texts "not found", "conflict", "read-only scope", "forbidden", "invalid"); a
// caller tests an error with err.is(ErrKind::not_found) and the like, however wrapped.
// Wrapped messages name the record first: "token: not found", "user #3: conflict".
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kestrane::store {

// Whether a database failure is a refused unique constraint.
bool isUnique(const base::Error& err);
// Whether a database failure is a refused foreign key.
bool isFK(const base::Error& err);

// Maps a database failure for the record `what`:
//   no row                 -> "<what>: not found"                                   (not_found)
//   unique constraint      -> "<what>: conflict"                                    (conflict)
//   foreign key constraint -> "<what>: references something that does not exist: not found"
//   anything else          -> "<what>: <cause>" with the cause's kind
base::Error mapErr(std::string_view what, const base::Error& err);

// The same over a result: a value passes through unchanged.
template <class T>
base::Result<T> mapErr(std::string_view what, base::Result<T> r) {
  if (r) return r;
  return base::fail(mapErr(what, r.error()));
}

}  // namespace kestrane::store
