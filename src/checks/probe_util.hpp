// Small pieces shared by the port, ping, MySQL, registration and sitemap checks: the result
// of a failed resolution, and the slow message.
// Plain functions; safe on any thread.
#pragma once

#include <string>

#include "base/time.hpp"
#include "checks/checks.hpp"
#include "checks/key.hpp"  // valid_utf8, json_number
#include "checks/result.hpp"

namespace kestrane::checks {

// The one "down" result of a target whose name did not resolve or whose address the guard
// refused (class "ssrf", the refusal's text); no family, no address, no problem code.
Result resolve_failure(const Failure& f, base::Time now);

// "slow: " + the duration rounded to the millisecond, as duration text.
std::string slow_message(base::Duration d);

// A duration rounded to the given unit, as duration text ("2m0s", "7s").
std::string rounded_text(base::Duration d, base::Duration unit);

}  // namespace kestrane::checks
