/*
 * Builds the result of a failed resolution and words durations rounded to a unit, which
 * slow_message uses with milliseconds.
 */
#include "checks/probe_util.hpp"


#include "base/text.hpp"

namespace kestrane::checks {

Result resolve_failure(const Failure& f, base::Time now) {
  Result r;
  r.TS = now;
  r.Pair = "single";
  r.Status = "down";
  Classified c = classify(f);
  r.ErrorClass = f.kind == FaultKind::refused ? "ssrf" : c.cls;
  r.Error = c.message;
  return r;
}

std::string rounded_text(base::Duration d, base::Duration unit) {
  if (unit.count() <= 0) return base::duration_text(d);
  // Halves away from zero, as people round.
  auto n = d / unit;
  // The remainder has the sign of d: 1500 ms by seconds leaves 500 and gives 2s, -1500 ms gives
  // -2s.
  auto rest = d % unit;
  if (rest * 2 >= unit) ++n;
  if (rest * 2 <= -unit) --n;
  return base::duration_text(n * unit);
}

std::string slow_message(base::Duration d) {
  return "slow: " + rounded_text(d, std::chrono::milliseconds(1));
}

}  // namespace kestrane::checks
