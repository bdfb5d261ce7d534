// The run views the API reads from the engine: the cost of each check kind and the upcoming
// runs of the schedule.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.hpp"

namespace kestrane::engine {

// The cost of one check kind's runs since the previous Costs call.
struct KindCost {
  std::string Kind;  // "kind"
  std::int64_t Runs = 0;
  double WallMs = 0;  // milliseconds with microsecond resolution
};

// One upcoming run (the API's schedule view and the bus's "planned" payload).
struct UpcomingRun {
  base::Time At{};             // "at"
  std::int64_t Target = 0;     // "target"
  std::int64_t Monitor = 0;    // "monitor", left out when 0
  std::string Kind;            // "kind"
  std::string Name;            // "name": the first monitor's name, else kind, blank and key
  int Interval = 0;            // "interval", seconds
  std::string Reason;          // "reason", left out when empty
  std::string LastStatus;      // "last_status", left out when empty
  int Family = 0;              // "family", left out when 0
  std::int64_t LastMs = 0;     // "last_ms", left out when 0
  std::int64_t LastRTTMs = 0;  // "last_rtt_ms", left out when 0
};
// The JSON object of an upcoming run, keys as listed above.
std::string UpcomingJSON(const UpcomingRun& u);

}  // namespace kestrane::engine
