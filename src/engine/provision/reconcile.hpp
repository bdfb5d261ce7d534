// Inventory reconciliation: what one apply of a hosting inventory reports, and the pure steps
// of the apply that the engine's tests reach directly.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine {

// The counts and lists of one apply; stored on a connector and answered by the sync route.
struct SyncReport {
  int Clients = 0;                    // panel clients taken (the admin left out)
  int CustomersCreated = 0;           // customers made in this apply
  int Accounts = 0;                   // accounts stored
  int Sites = 0;                      // sites stored by the per-site apply
  int SitesCreated = 0;               // of those, new ones
  int Subdomains = 0;                 // domains with a base handed to the per-site apply
  int Aliases = 0;                    // web aliases handed to the per-site apply
  int Skipped = 0;                    // top-level domains named like the host itself
  std::vector<std::string> Vanished;  // sorted; each list ends at 51 entries, "…" last
  std::vector<std::string> Changed;
  std::vector<std::string> Problems;
};

nlohmann::ordered_json ToJSON(const SyncReport& r);

// The most live customers a host's inventories make over time (its panel's clients): a
// hosting server's clients are in the low thousands; past it a client is reported, not made.
inline constexpr int kInventoryCustomers = 2000;

// Appends while the list holds fewer than 50 entries; at exactly 50 appends "…" instead;
// drops the entry after that.
void appendBounded(std::vector<std::string>& list, std::string entry);
// A panel date: "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DD" or RFC 3339, the first that reads with a
// year after 1990 (UTC when no zone is written); none for empty or zero dates.
std::pair<base::Time, bool> panelDay(std::string_view text);
// The nearest live site named by a proper suffix of `name` that keeps at least two labels:
// a.b.c.d tries b.c.d, then c.d.
std::pair<store::Site, bool> suffixParent(const std::map<std::string, store::Site>& sites,
                                          std::string_view name);
// The word a panel-state change is told with (after "active" became the empty state).
std::string panelWord(std::string_view state, std::string_view author);
// The tags with `tag` added when absent / with every copy of `tag` removed.
std::vector<std::string> withTag(std::vector<std::string> tags, std::string_view tag);
std::vector<std::string> without(std::vector<std::string> tags, std::string_view tag);
// The status word of a panel client's status code: 0 and 4 "active", 256 "expired", else
// "suspended".
std::string clientStatus(std::int64_t code);

}  // namespace kestrane::engine
