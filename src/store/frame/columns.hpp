// Column conventions shared by every store operation: JSON text in TEXT columns, stored
// names, and the zero time.
//
// Times are stored as 64-bit integers through base::to_unix / base::from_unix (seconds) and
// base::to_millis / base::from_millis (milliseconds); 0 is the zero time both ways. All
// functions here are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/time.hpp"

namespace kestrane::store {

// JSON text kept as it is (a column that already holds JSON, an extra object).
struct RawJSON {
  std::string_view text;
};

// The JSON text of a value for a TEXT column: "[]" for an empty list, "{}" for an empty map
// or empty raw JSON; raw JSON is stored as it is. Texts that are not valid UTF-8 have the
// faulty bytes replaced by U+FFFD.
std::string jsonText(std::span<const std::string> list);
std::string jsonText(std::span<const std::int64_t> list);
std::string jsonText(const std::map<std::string, std::string>& m);
std::string jsonText(const std::map<std::string, std::int64_t>& m);
std::string jsonText(RawJSON raw);

// Tag-like columns store the empty text rather than "[]" for an empty list.
std::string tagList(std::span<const std::string> list);

// A list decoded from a column. The empty text gives an empty list; malformed JSON gives an
// empty list and elements of the wrong type read as "" or 0; faults are not reported.
std::vector<std::string> strings_(std::string_view text);
std::vector<std::int64_t> ints_(std::string_view text);

// Trimmed and lower-cased: how names of hosts and the like are stored.
inline std::string lower(std::string_view s) { return base::lower(s); }

}  // namespace kestrane::store
