// Registry domains: DNS names as the registry sees them (the main file's `domains` table).
//
// A domain row gives a name a permanent id under which the history file keeps dated
// snapshots of its DNS, registration and certificate data. Rows are made on first use by
// EnsureDomain and never changed afterwards; the registration facts live in the snapshots,
// so the record's registrar, expiry, name servers, DNSSEC flag and last registry look-up
// always read empty. No operation takes an actor: domains are reached through the sites and
// checks an actor may see. All functions are safe to call from several threads; concurrent
// EnsureDomain calls for one new name make one row and all return its id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::store {

class Store;

struct Domain {
  std::int64_t ID = 0;
  std::string Name{};       // trimmed, lower case; unique
  std::int64_t Site = 0;    // the site of that domain when the row was made; 0 = none
  std::string Registrar{};  // always empty
  base::Time Expires{};     // always zero
  std::vector<std::string> Nameservers{};  // always empty
  bool DNSSEC = false;                     // always false
  base::Time LastRDAP{};                   // always zero
  base::Time Created{};
};

// The id of the domain lower(name), made now (linked to the site of that domain, if any) when
// it does not exist. Failures under "domain <lower(name)>".
base::Result<std::int64_t> EnsureDomain(Store& s, std::string_view name, base::Time now);
// The domain lower(name); "domain <name as given>: not found".
base::Result<Domain> DomainByName(Store& s, std::string_view name);
// The domain with that id; "domain #<id>: not found".
base::Result<Domain> DomainByID(Store& s, std::int64_t id);

}  // namespace kestrane::store
