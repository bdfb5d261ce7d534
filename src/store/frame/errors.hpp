// The store's error values and the rule that maps database failures onto them.
//
// The five values are base::Error::NotFound(), Conflict(), ReadOnly(), Forbidden() and
// Invalid() (texts "not found", "conflict", "read-only scope", "forbidden", "invalid"); a
// caller tests an error with err.is(ErrKind::not_found) and the like, however wrapped.
// Wrapped messages name the record first: "token: not found", "user #3: conflict".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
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

// The failure of a failed result mapped for `what`, ready to return from a function of any
// result type:  if (!ins) return failAs(what, ins);
template <class T>
std::unexpected<base::Error> failAs(std::string_view what, const base::Result<T>& r) {
  return std::unexpected<base::Error>(mapErr(what, r.error()));
}

// How messages name a record by its id: named("host", 3) is "host #3".
std::string named(std::string_view kind, std::int64_t id);

// The same over a result: a value passes through unchanged.
template <class T>
base::Result<T> mapErr(std::string_view what, base::Result<T> r) {
  // One return of r on both paths: with two, GCC 12 at -O2 loses track of which member of the
  // result is live and warns of an uninitialised read when the value is moved out.
  if (!r) r = failAs(what, r);
  return r;
}

}  // namespace kestrane::store
