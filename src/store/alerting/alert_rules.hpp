// Alert rules: the main file's `alert_rules` table, one rule per scope (a monitor, a site, a
// host, a host group or the whole service), each naming channels and importance shifts or
// inheriting them from the next wider scope.
//
// Reads run on the pool; each write is one transaction of the main file's serialised write.
// All functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// Importance kind ("all", "core", "host", "site") → shift from -2 to 2.
using ImportanceMap = std::map<std::string, int, std::less<>>;

struct AlertRule {
  std::string ScopeKind;      // "scope_kind": "monitor", "site", "host", "group" or "global"
  std::int64_t ScopeRef = 0;  // "scope_ref": the record's id, 0 for "global"
  // "channels": none = inherit; an empty list = nowhere; ids = exactly these.
  std::optional<std::vector<std::int64_t>> Channels;
  ImportanceMap Importance;  // "importance": empty = inherit
  std::string Note;          // "note", left out when empty
  base::Time Updated{};      // "updated", left out when zero
};

// The scope kinds in their fixed order: monitor, site, host, group, global.
const std::vector<std::string>& RuleScopes();
// The importance kinds in their fixed order: all, core, host, site.
const std::vector<std::string>& ImportanceKinds();

// Every rule by scope kind, then ref; needs a global actor.
base::Result<std::vector<AlertRule>> AlertRules(Store& s, const Scope& actor);
// Whether the actor may put or remove rules: the writable estate alone (ErrForbidden or
// ErrReadOnly otherwise). Pages ask it before offering the form.
base::Result<void> AlertRuleWritable(const Scope& actor);
// Validates and upserts one rule (updated = now); a rule that carries nothing is deleted
// instead. Validation failures are of kind invalid.
base::Result<void> PutAlertRule(Store& s, const Scope& actor, const AlertRule& r, base::Time now);
// Removes a rule; a missing one is no error.
base::Result<void> DeleteAlertRule(Store& s, const Scope& actor, std::string_view scope_kind,
                                   std::int64_t scope_ref);
// Inside a main-file write, when a site changes hands: takes out of the site's rule, and out
// of the rules and own lists of the monitors on it, every channel of a customer not on `side`
// (a person's channel counts as the customer its person acts for), so that no channel of the
// previous side hears the site's checks and no list of only such channels leaves the new
// side's checks telling nobody. A list emptied so inherits again, and a rule left carrying
// nothing is removed. Returns the ids taken out.
base::Result<std::vector<std::int64_t>> DropSiteRuleChannelsTx(platform::sqlite::Tx& tx,
                                                               std::int64_t site,
                                                               std::span<const std::int64_t> side);
// The same for one monitor given to another owner: its rule and its own list.
base::Result<std::vector<std::int64_t>> DropMonitorChannelsTx(platform::sqlite::Tx& tx,
                                                              std::int64_t monitor,
                                                              std::span<const std::int64_t> side);
// The stored importance text read back: "" → none, a bare integer n → {"all": n}, else a JSON
// object of kind → integer; anything that does not decode, or an empty object, → none.
std::optional<ImportanceMap> parseImportance(std::string_view text);
// The shift for a message scope: the scope's own entry, else that of "all".
std::optional<int> ImportanceFor(const ImportanceMap& imp, std::string_view scope);

}  // namespace kestrane::store
