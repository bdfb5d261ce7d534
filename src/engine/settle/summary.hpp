// The fleet summary: for one access scope, what is wrong right now, host by host.
//
// Built on demand by Engine::Summary from the store (hosts, sites, enabled checks, monitors)
// and the engine (start time, blindness, plan size); nothing is cached. The records are plain
// values; to_json writes them with their JSON keys in declared order.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace kestrane::engine {

// A site that is not well.
struct SiteSummary {
  std::int64_t ID = 0;  // "id"
  std::string Domain;   // "domain"
  std::string Status;   // "status"
  std::string Reason;   // "reason", left out when empty
  base::Time Since{};   // "since", left out when zero
};

// A service (check) that is not well.
struct SvcSummary {
  std::int64_t Monitor = 0;  // "monitor"
  std::string Name;          // "name"
  std::string Host;          // "host", left out when empty (host services only)
  std::string Status;        // "status": the check's state
  std::string Reason;        // "reason", left out when empty: the check's last error
  base::Time Since{};        // "since", left out when zero
  bool Acked = false;        // "acked", left out when false
  bool Held = false;         // "held", left out when false: a window in force holds it
};

struct HostSummary {
  std::int64_t ID = 0;               // "id"; 0 for the entry of sites without a listed host
  std::string Name;                  // "name"
  std::string Status;                // "status"
  base::Time Since{};                // "since", left out when zero
  std::vector<SiteSummary> Wrong;    // "wrong", worst first; always a list
  int Sites = 0;                     // "sites"
  std::vector<SvcSummary> Services;  // "services", worst first; null when none
};

struct Summary {
  std::vector<HostSummary>
      Hosts;  // "hosts": by name, then the entry of unlisted sites; null when empty
  std::vector<SvcSummary> Core;  // "core": null when none
  int Sites = 0;                 // "sites"
  int Down = 0;                  // "down"
  int Degraded = 0;              // "degraded"
  int Unknown = 0;               // "unknown"
  int Targets = 0;               // "targets": checks in the plan, whole fleet
  int InfraWrong = 0;            // "infra_wrong"
  base::Time Since{};            // "since": when the engine started
  bool Blind = false;            // "blind"
  base::Time BlindSince{};       // "blind_since", written also when zero
  std::string BlindWhy;          // "blind_why", left out when empty
};

// The rank of a status in the order of wrongness: "down" and "unreachable" first, then
// "confirming" and "recovering", then "degraded" and "inconsistent", then every other word.
int wrongness(std::string_view status);

nlohmann::ordered_json to_json(const SiteSummary& s);
nlohmann::ordered_json to_json(const SvcSummary& s);
nlohmann::ordered_json to_json(const HostSummary& h);
nlohmann::ordered_json to_json(const Summary& s);

}  // namespace kestrane::engine
