// What the status page and publication routes share beyond the frame: the instants people
// type into a publication, numeric path values, and subjects given by name.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/api.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace kestrane::api {

// "now" in any letter case (blanks around it allowed) is now; anything else is read by
// parseWhen (RFC 3339, or a local date and time in the process's zone). The failure is a bad()
// message the callers replace with their own.
base::Result<base::Time> parseMoment(std::string_view text, base::Time now);

// The named path value as a decimal number of ASCII digits; 0 when it is empty, holds any
// other character or does not fit.
std::int64_t pathInt64(const http::Request& r, std::string_view name);

// The id of the host ("host"), site ("site") or host group ("group") of that name as the
// actor's scope finds it; bad("host \"x\": not found") (or "site", "host group") when it does
// not. Any other failure of the look-up is returned as it is.
base::Result<std::int64_t> subjectID(store::Store& s, const store::Scope& actor,
                                     std::string_view kind, std::string_view name);

}  // namespace kestrane::api
