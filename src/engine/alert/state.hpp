// What alerting keeps: the alert-rule cache (a whole map swapped under the write lock), the
// per-check alert locks (one event of a check at a time), the delivery lanes with the alert
// records still on their way, the minute job of reminders and releases, and the announcer's
// one-slot wake-up. A base of EngineImpl, so the engine's parts name
// these fields as their own; nothing else includes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/lanes.hpp"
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
  // Deliveries: one lane per channel (and one per account's mail), so a channel's messages go
  // out in the order of their events while a channel that fails or stalls holds up no other.
  // One customer tree's channels, however many of its people own them, take at most a few of
  // the threads (see dispatch.cpp); a lane that cannot keep up refuses what it cannot hold.
  base::Lanes deliveries_{base::Lanes::Options{
      .threads = 32, .per_owner = 4, .idle = std::chrono::seconds(60), .per_lane = 1000}};
  std::mutex pendingMu_;
  std::set<std::int64_t> pending_;  // guarded by pendingMu_: alert records queued or being sent
  // Ends when the deliveries are told to finish (shutdown): retries stop and what is still
  // queued gets one try within kDrainLimit. drainEnd_ is zero until then.
  std::mutex drainMu_;
  base::Context drain_ = base::Context::background().with_cancel();  // guarded by drainMu_
  std::chrono::steady_clock::time_point drainEnd_{};                 // guarded by drainMu_
  // Every send's context descends from it; it ends when the drain's time is up, so nothing
  // still being sent then holds the stop longer.
  base::Context cut_ = base::Context::background().with_cancel();  // guarded by drainMu_
  // Cuts cut_ when the drain's time is up, unless drained_ ends first.
  base::Context drained_ = base::Context::background();  // guarded by drainMu_
  std::jthread cutter_;                                  // guarded by drainMu_
  std::mutex choresMu_;
  std::jthread chores_;                     // guarded by choresMu_
  std::atomic<bool> choresRunning_{false};  // atomic, no lock
  // The announcer's wake-up: a kick sets the flag (a pending one absorbs further kicks) and
  // the announcer's idle wait takes it.
  std::mutex announceMu_;
  std::condition_variable_any announceCv_;
  bool announceKick_ = false;                   // guarded by announceMu_
  std::atomic<std::int64_t> announceReads_{0};  // passes that asked for the next mail
};

}  // namespace kestrane::engine
