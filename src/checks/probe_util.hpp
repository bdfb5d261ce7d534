// Small pieces shared by the port, ping, MySQL, registration and sitemap checks: the result
// of a failed resolution, the slow message, and JSON number forms for readings and keys.
// Plain functions; safe on any thread.
#pragma once

#include <string>

#include "base/time.hpp"
#include "checks/checks.hpp"
#include "checks/result.hpp"

namespace kestrane::checks {

// The one "down" result of a target whose name did not resolve or whose address the guard
// refused (class "ssrf", the refusal's text); no family, no address, no problem code.
Result resolve_failure(const Failure& f, base::Time now);

// "slow: " + the duration rounded to the millisecond, as duration text.
std::string slow_message(base::Duration d);

// A duration rounded to the given unit, as duration text ("2m0s", "7s").
std::string rounded_text(base::Duration d, base::Duration unit);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD (peers' texts
// reach results, which are JSON).
std::string valid_utf8(std::string_view s);

// A floating number in its shortest decimal form ("0", "0.5", "0.3333333333333333", "1e-7").
std::string json_number(double v);

}  // namespace kestrane::checks
