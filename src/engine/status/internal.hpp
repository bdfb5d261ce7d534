// What the statuses' files share among themselves (and with the engine's tests): the texts of
// status lines and the tests change events pass before they are written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrane::engine {

// "none" when empty; up to four joined with ", "; more: the first four, " and ", the number
// of the rest and " more".
std::string list(const std::vector<std::string>& texts);
// The event severity of a status word.
std::string severityFor(std::string_view status);
// Whether two texts are equal once addresses (and times of day with seconds) are masked.
bool sameNews(std::string_view a, std::string_view b);
// Whether two texts tell the same story once digits, dots and commas are left out.
bool sameStory(std::string_view a, std::string_view b);

}  // namespace kestrane::engine
