// What settling keeps: the machine tables, the release notes and the destination marks of the
// incident lifecycle, and the reverse-name cache of where a site is served from. A base of
// EngineImpl, so the engine's parts name these fields as their own; nothing else includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace kestrane::engine {

struct SettleState {
  // The machine tables: the open incident of each host's machine checks and of its
  // reachability check.
  std::map<std::int64_t, std::int64_t> hostInc_;   // guarded by mu_ (the engine's lock)
  std::map<std::int64_t, std::int64_t> hostDown_;  // guarded by mu_
  // The release note of each check let go from under a parent incident.
  std::map<std::int64_t, std::string> released_;  // guarded by mu_
  // Open incidents whose confirmation the history lost and the check's row gave back, saying
  // the opening was announced: a start does not announce them again.
  std::set<std::int64_t> toldByRow_;  // guarded by mu_
  // Open incidents marking each destination (see markDestination).
  std::map<std::string, int> marks_;  // guarded by mu_
  // The customers' checks that a split of shared targets made and that the address guard
  // refuses (the old check reached an address only the operators' checks may), with the
  // guard's words: their refusal is told as what it is, not as an outage.
  std::map<std::int64_t, std::string> splitRefused_;  // guarded by mu_

  // When what the history file refused was last tried again (settle/owed.cpp), in Unix
  // milliseconds of the engine's clock.
  std::atomic<std::int64_t> owedTried_{0};

  // What settling could not do (a store write refused), said once per kind a minute
  // (settle/evidence.cpp's cannot): the records' messages, each with the engine-clock time it
  // was last written and how many were held back since.
  struct troubleSaid {
    base::Time at{};
    std::int64_t held = 0;
  };
  std::mutex troubleMu_;
  std::map<std::string, troubleSaid, std::less<>> trouble_;  // guarded by troubleMu_; fixed kinds

  // The reverse-name cache (settle/pointing.cpp).
  struct reverse {
    std::string name;  // "" when the look-up failed or found none
    base::Time until{};
  };
  std::mutex revMu_;
  std::map<std::string, reverse> rev_;   // guarded by revMu_
  std::vector<std::string> revServers_;  // guarded by revMu_; empty = /etc/resolv.conf
};

}  // namespace kestrane::engine
