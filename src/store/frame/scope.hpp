// Access scopes: what an actor (a person or an API token) may see and change.
//
// A scope is the whole estate ("global", also the empty kind) or a list of hosts, sites or
// customers, read-only or writable. Store operations narrow their reads with the id sets
// below (SQL sub-selects whose ids are always bound as parameters) and open every change with
// a write guard. Scope and clause are plain values, safe to copy between threads.
//
//   std::string q = "SELECT id, name FROM hosts WHERE archived = 0";
//   sql::Args args;
//   restrict(q, args, "id", actor.hostsSQL());
//   auto rows = f.db().query(q, args).all(scanHost);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace kestrane::store {

// "global", "host", "site" or "customer"; the empty text means "global".
using ScopeKind = std::string;
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeHost = "host";
inline constexpr std::string_view kScopeSite = "site";
inline constexpr std::string_view kScopeCustomer = "customer";

// The targets of the network check kinds, which a site or customer scope sees on its hosts
// when the operators own them (a customer's own check of a host is its side's alone);
// machine checks stay with host scopes.
inline constexpr std::string_view kNetworkTargetsSQL =
    "SELECT id FROM targets WHERE kind IN ('http','port','tls','dns','mysql','mail','ping')";

// An SQL sub-select yielding one column `id`, with its bound arguments in order. The empty
// clause means no restriction.
struct clause {
  std::string text;
  platform::sqlite::Args args;
  bool empty() const { return text.empty(); }
};

struct Scope {
  ScopeKind Kind;
  std::vector<std::int64_t> Refs;  // ids of the hosts, sites or customers; ignored for global
  bool Write = false;
  // A customer scope of the named customers alone, without their children: only ever made by
  // NarrowToCustomer, never stored.
  bool Alone = false;

  // The kind is "global" or empty.
  bool IsGlobal() const;
  // "scope <kind> names nothing" for a host, site or customer scope without ids;
  // "unknown scope kind <quoted kind>" for another kind (both ErrKind::invalid).
  base::Result<void> Validate() const;
  // "global (rw)", "host:3,7 (ro)".
  std::string String() const;
  // Whether the scope may see a host's machine data (agent samples, machine checks).
  bool SeesMachine(std::int64_t host) const;
  // The JSON list of the ids, "[]" when there are none.
  std::string refsJSON() const;

  // The id sets a scope sees; the empty clause for a global scope.
  clause customersSQL() const;
  clause sitesSQL() const;
  clause hostsSQL() const;
  clause monitorsSQL() const;
  clause targetsSQL() const;
  // The customers a scope may list: "SELECT -1" (none) for a host or site scope.
  clause customersOrNone() const;
};

// Whose side an actor (a person, a token) or a recipient bound to this scope acts and hears
// for: a customer scope for its customers (the Refs and their trees); every other scope (the
// estate, the keepers of hosts and sites) for the operators'. A check's side is its monitors'
// owner (0 = the operators'). Acts, holds, acknowledgements, folds and routes all ask here.
bool ActsForCustomers(const Scope& s);

// The unrestricted writable scope the service uses on its own account.
Scope Global();

// The viewer's scope narrowed to one customer's tree, never wider than the viewer's: the
// customer and its children for a global viewer or one whose scope names the customer, the
// customer alone for one that sees it as a child, and nothing for any other viewer. The write
// flag is the viewer's.
Scope NarrowToCustomer(const Scope& viewer, std::int64_t customer);

// n question marks separated by commas, or "NULL" when n is 0 (so IN (NULL) matches nothing).
std::string placeholders(std::size_t n);

// How restrict joins its condition to the query so far.
enum class Join { And, Where };

// Appends " AND <column> IN (<clause>)" (or " WHERE …") to sql and the clause's arguments to
// args; does nothing for the empty clause.
void restrict(std::string& sql, platform::sqlite::Args& args, std::string_view column,
              const clause& c, Join join = Join::And);

class Store;

// A count that every change to what some scope sees moves (a site handed to another customer,
// a monitor made or moved, a placement ended), whichever process or connection made it. What
// was worked out for a scope at one count holds until the count moves.
base::Result<std::int64_t> ScopeChanges(Store& s);

// Write guards, called before an operation reads anything:
// ErrReadOnly itself when the scope may not write.
base::Result<void> needWrite(const Scope& actor);
// ErrForbidden itself when the scope is not global.
base::Result<void> needGlobal(const Scope& actor);
// needGlobal, then needWrite.
base::Result<void> needGlobalWrite(const Scope& actor);

}  // namespace kestrane::store
