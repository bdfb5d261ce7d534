// Placements: a site's stays on hosts (the main file's `placements` table).
//
// A placement is open while its end is zero. It is either confirmed or pending: a placement
// made by a person, the API or an import is confirmed at once and moves the site; one reported
// by a hosting inventory ("plesk" or "agent") for a host other than the site's confirmed host
// stays pending beside it until the engine sees the site answer from the new host
// (ConfirmPlacementOn). A site's current host is its open confirmed placement, else its newest
// open pending one.
//
// Kept by every writer: a site has at most one open confirmed placement and at most one open
// pending placement per host; confirming a placement ends every other open one of the site.
// Writes run in the main file's serialised write; Placements reads through the pool. All
// functions are safe to call from several threads.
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

struct Placement {
  std::int64_t ID = 0;
  std::int64_t Site = 0;
  std::int64_t Host = 0;
  base::Time From{};
  base::Time To{};       // zero while open
  std::string Source{};  // "agent", "plesk", "manual", "file" or "api"
  bool Confirmed = false;
  std::string Note{};
};

// Inside the caller's main-file write: records that `site` lives on `host`. On the site's
// confirmed host nothing new is made (an inventory source replaces a "file" source there);
// a confirmed placement ends every open placement of the site and opens a new one; a pending
// one is added beside the confirmed one unless the site already has one pending on that host.
// Database refusals are under "placement".
base::Result<void> placeTx(platform::sqlite::Tx& tx, std::int64_t site, std::int64_t host,
                           std::string_view source, bool confirmed, base::Time now);

// Confirms the site's pending placement on `host`, restarting it at now and ending every other
// open placement of the site; false (and nothing changed) when there is no such pending row.
base::Result<bool> ConfirmPlacementOn(Store& s, std::int64_t site, std::int64_t host,
                                      base::Time now);

// Ends every open placement of the site at now. Needs the write flag, then a global actor.
base::Result<void> Unplace(Store& s, const Scope& actor, std::int64_t site, base::Time now);

// Ends the site's open placements on one host at now, leaving those on other hosts. Needs the
// write flag, then a global actor.
base::Result<void> UnplaceOn(Store& s, const Scope& actor, std::int64_t site, std::int64_t host,
                             base::Time now);

// The placements of the site the actor sees by that domain, newest start first;
// "site <domain>: not found" when the actor does not see it.
base::Result<std::vector<Placement>> Placements(Store& s, const Scope& actor,
                                                std::string_view domain);

// How many live sites the host's inventories made: those whose first placement is on the host
// from an inventory source, wherever they are now and whether or not an inventory still names
// them.
base::Result<std::int64_t> SitesMadeByInventories(Store& s, std::int64_t host);

}  // namespace kestrane::store
