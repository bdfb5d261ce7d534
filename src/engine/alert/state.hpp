// What alerting keeps: the alert-rule cache (a whole map swapped under the write lock), the
// per-check alert locks (one event of a check at a time), the minute job of reminders and
// releases, and the announcer's wake-up. A base of EngineImpl, so the engine's parts name these
// fields as their own; nothing else includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/time.hpp"

namespace kestrane::store {
struct AlertRule;
}

namespace kestrane::engine {

struct AlertState {
  mutable std::shared_mutex rulesMu_;
  base::Time rulesAt_{};        // guarded by rulesMu_; zero = stale
  std::uint64_t rulesGen_ = 0;  // guarded by rulesMu_; counts invalidations
  std::shared_ptr<const std::map<std::string, store::AlertRule>> rulesByID_;  // rulesMu_
  std::mutex alertLocksMu_;
  std::map<std::int64_t, std::shared_ptr<std::mutex>> alertLocks_;  // guarded by alertLocksMu_
  std::mutex choresMu_;
  std::jthread chores_;                     // guarded by choresMu_
  std::atomic<bool> choresRunning_{false};  // atomic, no lock
  std::atomic<bool> announceKick_{false};   // atomic, no lock
};

}  // namespace kestrane::engine
