// Customers and their identities: who owns sites (the main file's `customers` and
// `customer_identities` tables).
//
// Customers form a tree through `Parent` (resellers and their customers): no customer lies
// below itself, and a tree is at most kMaxCustomerDepth levels deep. An identity is how another
// system names a customer: a hosting panel's login on one host ("plesk-login") or an identifier the
// operators attach ("external").
//
// Changes (create, update, archive, identities) need the write flag, then the global scope.
// Reads show the actor's customer set: everything for a global actor, the listed customers and
// their direct children for a customer scope, nothing for a host or site scope. The contact
// data is personal data and is read for global actors only: other actors get `Contact` empty
// (std::nullopt). Each change is one transaction of the main file's serialised write; all
// functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// The most levels a customer tree has: its top and the customers below it, level by level.
inline constexpr int kMaxCustomerDepth = 8;

struct Customer {
  std::int64_t ID = 0;
  std::string Kind{};       // "customer" (default) or "reseller"
  std::int64_t Parent = 0;  // the customer above, 0 = at the top
  std::string Name{};       // required, not unique
  std::string Company{};
  // Contact data ("email" and the like); read for global actors only, absent for others.
  std::optional<std::map<std::string, std::string>> Contact{};
  std::string Status{};                                // "active" by default
  nlohmann::json Settings = nlohmann::json::object();  // free settings, kept as given
  base::Time Created{};
  base::Time Archived{};  // zero = live
};

struct Identity {
  std::int64_t Customer = 0;
  std::string Kind{};     // "plesk-login", "external", or any other non-empty word
  std::string Value{};    // compared exactly
  std::int64_t Host = 0;  // the host the name is valid on, 0 = any host
};

// Inserts a customer and returns it as stored (contact included). An empty kind becomes
// "customer" and an empty status "active". Errors: read-only scope; forbidden;
// "customer: kind must be customer or reseller, not <quoted kind>"; "customer: a name is
// required"; the invalid "customer: parent #<id> is too deep: a customer tree has at most 8
// levels"; database failures under "customer <name>" (a missing parent: "references
// something that does not exist").
// The name must also pass the rule of names people read (base::name_problem, not as an address
// segment: customers are reached by id): "customer: name: must …".
base::Result<Customer> CreateCustomer(Store& s, const Scope& actor, Customer c, base::Time now);

// CreateCustomer together with the identity that names it (its Customer is the new id): both
// are stored in one transaction, or neither. The identity is checked as AddIdentity checks it
// before anything is written; a name taken on that host ("identity <kind>:<value>: conflict")
// leaves no customer behind.
base::Result<Customer> CreateNamedCustomer(Store& s, const Scope& actor, Customer c, Identity named,
                                           base::Time now);

// Overwrites kind, parent, name, company, contact, status and settings of customer c.ID with
// exactly the given values (no defaults); an archived customer stays archived. Kind and name
// are checked as CreateCustomer checks them (no default kind: the empty kind is refused); a
// parent that is the customer itself or lies below it is refused ("customer: parent #<id> lies
// below customer #<id>"), and so is one that would make the tree deeper than its bound.
// Database failures under "customer"; "customer #<id>: not found" when there is no such row.
base::Result<Customer> UpdateCustomer(Store& s, const Scope& actor, const Customer& c);

// Each customer's top: the customer at the top of its tree (itself when it has no parent).
// For one-off reads by the engine: one read of every customer.
base::Result<std::unordered_map<std::int64_t, std::int64_t>> CustomerTops(Store& s);
// One customer's top, read in one query; the id itself for a customer at the top or unknown.
// Every share the service counts per owner (checks at a destination, delivery threads, channel
// tests) counts per top, through this or CustomerTops.
base::Result<std::int64_t> CustomerTop(Store& s, std::int64_t id);

// How many live customers hold an identity of that kind on that host (a panel's clients).
base::Result<std::int64_t> CustomersNamedOnHost(Store& s, std::string_view kind, std::int64_t host);

// The customer with that id, archived too, within the actor's customer set;
// "customer #<id>: not found".
base::Result<Customer> CustomerByID(Store& s, const Scope& actor, std::int64_t id);

// The actor's customers ordered by name, then id: live ones unless include_archived; only
// children of `parent` when it is not 0; only those holding an identity (any kind, any host)
// whose value equals `identity` when it is not empty.
base::Result<std::vector<Customer>> Customers(Store& s, const Scope& actor, std::int64_t parent,
                                              std::string_view identity, bool include_archived);

// Archives a live customer; nothing else changes. "customer #<id>: not found" when there is
// no live customer with that id.
base::Result<void> ArchiveCustomer(Store& s, const Scope& actor, std::int64_t id, base::Time now);

// Attaches an identity, kind and value stored as given. Errors: "identity: kind and value are
// required"; "identity: value: must …" when the value breaks the rule of names
// (base::name_problem, not as an address segment); under "identity <kind>:<value>" a conflict when
// the name is taken on that host and "references something that does not exist" for a missing
// customer.
base::Result<void> AddIdentity(Store& s, const Scope& actor, const Identity& id);
// Removes the identity equal in customer, kind, value and host; "identity: not found".
base::Result<void> RemoveIdentity(Store& s, const Scope& actor, const Identity& id);
// The identities of a customer the actor sees, ordered by kind, host, value.
base::Result<std::vector<Identity>> Identities(Store& s, const Scope& actor, std::int64_t customer);

// The customer named by (kind, value) on `host`, an identity on that host winning over one on
// host 0; "identity <kind>:<value>: not found" when neither exists. The customer is then read
// with CustomerByID under the actor.
base::Result<Customer> CustomerByIdentity(Store& s, const Scope& actor, std::string_view kind,
                                          std::string_view value, std::int64_t host);

}  // namespace kestrane::store
