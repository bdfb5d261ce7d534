// Hosting accounts: a customer's space on one host, as a hosting panel knows it (the main
// file's `accounts` table). An account has a name unique on its host, may belong to a
// customer, and owns sites (a site's `Account`).
//
// Which accounts an actor sees: all for a global actor; those on its hosts for a host scope;
// the accounts of its sites for a site scope; those of its customers (and their direct
// children) for a customer scope. Putting and archiving need the write flag and a global actor
// or the host scope of the account's host. Each change is one transaction of the main file's
// serialised write; all functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

struct Account {
  std::int64_t ID = 0;
  std::int64_t Host = 0;
  std::int64_t Customer = 0;  // 0 = none
  std::string ProviderRef{};  // the inventory's own reference ("plesk:12")
  std::string Name{};         // unique on its host
  std::string Status{};       // the panel's word; "active" when none is given
  std::string Plan{};
  std::string PlanSync{};  // "synced", "unsynced", "custom" or "locked"
  base::Time Created{};
  base::Time Archived{};  // zero = live
};

// What PutAccount stored and whether it made a new row.
struct AccountPut {
  Account account;
  bool created = false;
};

// Creates or updates the account (a.Host, a.Name), live or archived: an update overwrites
// customer (0 clears it), provider reference, status, plan and plan sync and revives an
// archived account with its id (its sites stay as they are). Errors: read-only scope;
// forbidden; "account: a host and a name are required"; database failures under
// "account <name>" (a missing host: "references something that does not exist").
base::Result<AccountPut> PutAccount(Store& s, const Scope& actor, Account a, base::Time now);
// The account with that id, archived too, among those the actor sees; "account #<id>: not
// found".
base::Result<Account> AccountByID(Store& s, const Scope& actor, std::int64_t id);
// The accounts the actor sees, ordered by host id, then name: live ones unless `all`; only
// those on the host named lower(host) when it is not empty.
base::Result<std::vector<Account>> Accounts(Store& s, const Scope& actor, std::string_view host,
                                            bool all);
// Archives a live account, every live site of it that still has an open placement, and those
// placements, at now; a site of it on no host stays live (watched as unhosted).
// "account #<id>: not found" for an absent or archived account; then forbidden unless the
// actor is global or the host scope of the account's host.
base::Result<void> ArchiveAccount(Store& s, const Scope& actor, std::int64_t id, base::Time now);

// Reads one row of "id, host, COALESCE(customer, 0), provider_ref, name, status, plan,
// plan_sync, created, archived".
Account scanAccount(const platform::sqlite::Row& r);

// The ids of the accounts an actor sees, as a sub-select yielding `id`; empty for a global
// actor.
clause accountsSQL(const Scope& actor);

}  // namespace kestrane::store
