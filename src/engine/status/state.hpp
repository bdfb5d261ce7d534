// What the statuses keep: the plan's index by site and by host, the recent change times that
// damp busy subjects, and the change counter with the sites' and hosts' revisions. A base of
// EngineImpl, so the engine's parts name these fields as their own; nothing else includes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "engine/run/planned.hpp"

namespace kestrane::engine {

struct StatusState {
  // The plan entries naming each site and belonging to each host, in target order; rebuilt
  // with the plan so a refresh never walks the whole plan.
  std::map<std::int64_t, std::vector<std::shared_ptr<planned>>> bySite_;  // guarded by mu_
  std::map<std::int64_t, std::vector<std::shared_ptr<planned>>> byHost_;  // guarded by mu_
  // The time of the last pass over the windows (the loop's minute tick alone reads and writes
  // it): a one-off window begun after it has just come into force.
  base::Time windowsSeen_{};
  // Change events: recent change times per "<kind>|<subject kind>|<id>".
  std::mutex flapMu_;
  std::map<std::string, std::vector<base::Time>> flaps_;  // guarded by flapMu_

  // The revision lock (a leaf lock).
  mutable std::mutex changeMu_;
  std::int64_t change_ = 0;                       // guarded by changeMu_
  std::map<std::int64_t, std::int64_t> siteRev_;  // guarded by changeMu_
  std::map<std::int64_t, std::int64_t> hostRev_;  // guarded by changeMu_
};

}  // namespace kestrane::engine
