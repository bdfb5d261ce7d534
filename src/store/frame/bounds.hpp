// What one account may own: the most records of each kind that one owner may hold, so that no
// account, however little it may do otherwise, can fill the store or slow every reader of a
// table. A store operation that would make one more is refused with ErrKind::conflict (409)
// and a message naming the bound; a global actor (the operators) is not counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace kestrane::store {

// Live notification channels of one person, or of one customer for a scoped token.
inline constexpr int kMaxOwnChannels = 100;
// Subscriptions of one account.
inline constexpr int kMaxSubscriptions = 200;
// Live API tokens made by one account, or by the tokens of one limited scope.
inline constexpr int kMaxOwnTokens = 100;
// Open maintenance windows within one limited scope.
inline constexpr int kMaxScopedWindows = 200;

// Ok when the count that sql gives is below max; else the conflict "<what>: at most <max>
// <plural> <whose>; remove one first".
template <class... A>
base::Result<void> underBound(platform::sqlite::Tx& tx, int max, std::string_view what,
                              std::string_view plural_whose, std::string_view sql,
                              const A&... args) {
  auto n = tx.query(sql, args...).template one<std::int64_t>();
  if (!n) return base::fail(n.error().wrap(what));
  if (*n < max) return base::ok();
  return base::fail(base::ErrKind::conflict, std::string(what) + ": at most " +
                                                 std::to_string(max) + " " +
                                                 std::string(plural_whose) + "; remove one first");
}

}  // namespace kestrane::store
