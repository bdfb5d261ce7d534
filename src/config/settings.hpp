// The settings table: every run-time setting an operator may change while the service runs,
// with its key, the rule a value must pass, how the accessors read the value, and the built-in
// default. ValidateOverride and the Config accessors both work from this one table, so a key,
// its rule and its reading cannot drift apart.
//
// The table is constant; every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::config {

// How an accessor turns a stored value into what it returns. A value that does not read is
// treated as absent, so the accessor falls back to the file and then to the default.
enum class Reader {
  text,            // the text as saved
  list,            // a comma or space separated list
  on_off,          // "on" is true, anything else false
  whole,           // a whole number
  positive_whole,  // a whole number above zero
  real,            // a decimal number
  every,           // a duration such as "90s" or "1m30s"
  positive_every,  // the same, above zero
  remind,          // "off" (or blank) for none, else a duration
  span,            // a span of days, months or years
  json,            // a JSON document the accessor decodes itself
};

// The rule a value must pass before it is saved: none, or the refusal (kind invalid).
using Rule = base::Result<void> (*)(std::string_view key, std::string_view value);

struct Setting {
  // The key; for a family, the prefix that ends in "." and is followed by a check kind.
  std::string_view key;
  bool family = false;
  Rule rule = nullptr;
  Reader reader = Reader::text;
  // The built-in default, written as a value of the setting; "" when the configuration file's
  // value (or, for a family, a per-kind rule of the accessor) applies instead.
  std::string_view fallback;
};

// Every setting, single keys first in the order the settings interface shows them, then the
// per-kind families.
std::span<const Setting> setting_table();

// The setting of a key: the single key that equals it, else the family whose prefix begins
// it; null for a key that is not a setting.
const Setting* find_setting(std::string_view key);

// A value read as the setting's reader reads it; none when it does not read, or when the
// reader gives another type.
std::optional<base::Duration> read_duration(const Setting& s, std::string_view value);
std::optional<int64_t> read_whole(const Setting& s, std::string_view value);
std::optional<double> read_real(const Setting& s, std::string_view value);

}  // namespace kestrane::config
