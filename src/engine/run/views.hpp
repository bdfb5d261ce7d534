// The run views the API and the console read from the engine: the cost of each check kind,
// the upcoming runs of the schedule, the core services and the host-level services.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/time.hpp"

namespace kestrane::engine {

// The cost of one check kind's runs since the previous Costs call.
struct KindCost {
  std::string Kind;  // "kind"
  std::int64_t Runs = 0;
  double WallMs = 0;  // milliseconds with microsecond resolution
};

// What changed after a revision: the sites and the hosts settled since, and the counter now.
// A change made after the read carries a revision above Counter.
struct Changes {
  std::set<std::int64_t> Sites;
  std::set<std::int64_t> Hosts;
  std::int64_t Counter = 0;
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

// The checks of the core services (the configuration's infrastructure) by their last status.
struct CoreTally {
  int Ok = 0;         // last status "ok"
  int Wrong = 0;      // any other status
  int Unchecked = 0;  // never ran
};

// One host-level service (a check that belongs to a host).
struct HostService {
  std::int64_t Host = 0;
  std::int64_t Target = 0;
  std::string Name;  // the first of the check's monitors attached to a host; "" when none is
  std::string Kind;
  std::string Status;  // the last status; "unknown" when it never ran
  std::string Error;   // the last error text
  base::Duration Total{};
  base::Duration RTT{};
  bool Advisory = false;      // its failures only warn
  bool Acked = false;         // the open incident is acknowledged
  bool Held = false;          // failing, and a maintenance window in force holds it
  std::int64_t Incident = 0;  // the open incident, only while the status is not "ok"
  std::int64_t Monitor = 0;   // the monitor that gave Name; 0 when none
  std::int64_t Owner = 0;     // whose check it is: its monitors' owner, 0 = the operators'
};

}  // namespace kestrane::engine
