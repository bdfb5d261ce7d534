// Instants and spans that people type into forms (maintenance windows, published incidents):
// read strictly, and refused when the clock cannot hold them rather than wrapped around.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::api {

// The text trimmed, then read as RFC 3339 (seconds required, a fraction allowed, "Z" or a
// ±hh:mm offset), else as a local "YYYY-MM-DDTHH:MM", else as a local "YYYY-MM-DDTHH:MM:SS",
// the local ones in the process's time zone. Years outside 1678..2261, which the clock cannot
// hold, are refused. The failure is a bad() message the callers replace with their own.
base::Result<base::Time> parseWhen(std::string_view text);

// An instant as the storage routes read one: RFC 3339, else in the process's zone a date and
// time with or without seconds, with "T" or a blank between them, else a bare date (its local
// midnight); nothing when none of them reads.
std::optional<base::Time> whenOf(std::string_view text);

}  // namespace kestrane::api
