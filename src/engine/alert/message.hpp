// The pure pieces of alerting, public for the engine's parts and tests: the plain sentence of
// what a check does, the duration and time texts of alert messages, link escaping and the
// urgency arithmetic.
#pragma once

#include <string>
#include <string_view>

#include "base/time.hpp"

namespace kestrane::store {
struct Incident;
}

namespace kestrane::engine {

// The nature of an incident: its own, else "warning" for a certificate expiry or a warning
// without a cause, else "outage" (rows older than the column carry none).
std::string natureOf(const store::Incident& inc);

// One lower-case sentence, without a closing stop, saying what a check of the kind with the
// parameters (JSON object text) does; empty for kinds that have none.
std::string asks(std::string_view kind, std::string_view params);
// A span rounded to a whole `unit` (halves away from zero) and written in hours, minutes and
// seconds with leading zero units left out: "1h5m0s", "5m0s", "42s", "0s".
std::string spanText(base::Duration d, base::Duration unit);
// "2026-03-07 14:05 UTC".
std::string utcMinute(base::Time t);
// One URL path segment: everything but unreserved characters percent-escaped.
std::string escapeSegment(std::string_view s);
// A level clamped to 1..5.
int clampUrgency(int level);
// The floor rank of a severity: info 1, warning 2, down 3, critical 4, anything else 0.
int severityRank(std::string_view severity);

}  // namespace kestrane::engine
