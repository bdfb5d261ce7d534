// The services listing's reads: the check rows machines answer for and the monitors that name
// them, narrowed to the columns a listing line shows, so that a fleet of thousands of host
// checks costs two reads and no decoding of parameters, tags or channels.
//
// Both read under the actor's scope and never write; safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// An enabled check row with its target's kind and owner host, and its last run's figures.
struct ServiceCheck {
  std::int64_t Target = 0;
  std::string Kind;
  std::int64_t OwnerHost = 0;  // 0 = none
  int Interval = 0;            // seconds; 0 = the kind's configured default
  std::int64_t Incident = 0;   // the open incident, 0 = none
  std::string LastStatus;
  std::string LastError;
  base::Time LastRun{};
  base::Duration LastTotal{};
  base::Duration LastRTT{};
};

// A live monitor pinned to a host or made by a core preset, as a listing names it.
struct ServiceMonitor {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Host = 0;  // 0 = none
  std::int64_t Target = 0;
  std::string Source;
  std::string Thresholds;  // the stored text as it is; "" when none
};

// The enabled check rows soonest due first (ties by target) whose target is owned by a host
// the actor sees, is watched by a live monitor pinned to a host the actor sees, or is watched
// by one of the actor's live monitors from a core preset ("preset:core:…"). A superset of what
// a listing keeps: the caller still decides which machine a row belongs to.
base::Result<std::vector<ServiceCheck>> ServiceChecks(Store& s, const Scope& actor);

// The actor's live monitors pinned to a host or from a core preset, by name, then id: the
// order and the selection Monitors gives, less the monitors neither pinned nor core.
base::Result<std::vector<ServiceMonitor>> ServiceMonitors(Store& s, const Scope& actor);

}  // namespace kestrane::store
