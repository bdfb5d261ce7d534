// What one customer's accounts may hold together. The bounds of frame/bounds.hpp are drawn
// around one account; a customer manager may make many accounts and tokens, so the same kinds
// are also counted over the whole customer tree its scope lies in (its top customer and every
// customer below it, at any depth). Operators (global actors) are not counted, and nor are host and
// site scopes, which lie in no tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// Console accounts scoped to one customer tree.
inline constexpr int kMaxTreeUsers = 100;
// Live notification channels of a tree: its customers' own and its accounts' own.
inline constexpr int kMaxTreeChannels = 200;
// Subscriptions of a tree's accounts.
inline constexpr int kMaxTreeSubscriptions = 500;
// Open maintenance windows owned by a tree's customers.
inline constexpr int kMaxTreeWindows = 400;
// Event streams open at once for a tree's accounts and tokens, and for one client address.
inline constexpr int kMaxTreeStreams = 64;
inline constexpr int kMaxAddressStreams = 64;

// The customers of the trees a customer scope lies in: each named customer's top and every
// customer below that top, level by level. The empty clause for any other scope. A statement
// of its own (WITH RECURSIVE …): use it as a subquery.
clause customerTreeSQL(const Scope& actor);
// The console accounts whose customer scope names a customer of that tree.
clause treeUsersSQL(const Scope& actor);
// The top customer of the actor's tree (the smallest when its scope reaches several); 0 for a
// scope that lies in no tree, or whose customers are gone.
base::Result<std::int64_t> customerTreeTop(Store& s, const Scope& actor);

// The customer scope of a console account, read inside the caller's transaction: its kind and
// ids as stored; a global scope for an account that is gone.
base::Result<Scope> accountScopeTx(platform::sqlite::Tx& tx, std::int64_t user);

// Ok when the count `sql` gives (its tree clauses already in, their arguments in args) is below
// max; else the conflict "<what>: at most <max> <plural> one customer's accounts hold; remove
// one first". Ok without counting for an actor in no tree.
base::Result<void> treeRoom(platform::sqlite::Tx& tx, const Scope& actor, int max,
                            std::string_view what, std::string_view plural, std::string_view sql,
                            const platform::sqlite::Args& args);

}  // namespace kestrane::store
