// Month files: one SQLite file per host, UTC month and kind ("results" or "metrics"),
// reached through the Store's cache of open month files (Store::month, Store::closeMonths,
// Store::removeMonth). This header holds the pieces that need no Store.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace kestrane::store {

// The month key of a time: its UTC year and month, "2026-03".
std::string monthKey(base::Time t);
// The key of a calendar month: "YYYY-MM".
std::string monthKey(std::chrono::year_month ym);

// The calendar month of a key written exactly "YYYY-MM" (month 01 to 12); nothing otherwise.
std::optional<std::chrono::year_month> parseMonthKey(std::string_view key);

// The most month files the cache keeps open, both kinds together.
inline constexpr std::size_t kMaxOpenMonths = 256;

}  // namespace kestrane::store
