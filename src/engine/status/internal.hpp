// What the statuses' files share among themselves (and with the engine's tests): the texts of
// status lines and the tests change events pass before they are written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::config {
struct NSSet;
}

namespace kestrane::engine {

// The event severity of a status word.
std::string severityFor(std::string_view status);
// Whether two texts are equal once addresses (and times of day with seconds) are masked.
bool sameNews(std::string_view a, std::string_view b);
// Whether two texts tell the same story once digits, dots and commas are left out.
bool sameStory(std::string_view a, std::string_view b);

// The managed-name-server state ("ours", "mixed" or "other") and detail of a delegation to
// the `parent` names, the zone itself listing `zone`, under the policy ("off", "strict" or
// anything else for "zone") and the configured sets; none when there is nothing to say (policy
// off, no set, no parent name).
std::optional<std::pair<std::string, std::string>> managedNS(std::string_view policy,
                                                             const std::vector<config::NSSet>& sets,
                                                             const std::vector<std::string>& parent,
                                                             const std::vector<std::string>& zone);

}  // namespace kestrane::engine
