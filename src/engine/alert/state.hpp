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
#include "base/tasks.hpp"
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
  // the threads, the last 8 of the others' threads go only to owners holding none, and the
  // operator's side keeps the last 4 (see dispatch.cpp). An owner whose sends hang or keep
  // failing (a job of 5 s or more) holds one thread and none of the last 8, and while such jobs
  // run up to 32 more threads serve the others, so no number of stalled trees keeps another
  // party's message waiting more than a few seconds. Within a lane the messages wait per
  // owner of their subject, taking turns; an owner whose 1000 wait loses its own beyond them.
  base::Lanes deliveries_{base::Lanes::Options{.threads = 32,
                                               .per_owner = 4,
                                               .idle = std::chrono::seconds(60),
                                               .per_lane = 1000,
                                               .keep_for = "operators",
                                               .kept = 4,
                                               .last = 8,
                                               .slow = std::chrono::seconds(5),
                                               .spare = 32}};
  std::mutex pendingMu_;
  // Guarded by pendingMu_: alert records queued or being sent, with their messages' kinds.
  std::map<std::int64_t, std::string> pending_;
  std::atomic<std::int64_t> deliveriesDropped_{0};
  // Ends when the deliveries are told to finish (shutdown): retries stop, what is still queued
  // is not tried, and the sends on the wire have until drainEnd_. drainEnd_ is zero until then.
  std::mutex drainMu_;
  base::Context drain_ = base::Context::background().with_cancel();  // guarded by drainMu_
  std::chrono::steady_clock::time_point drainEnd_{};                 // guarded by drainMu_
  // Every send's context descends from it; it ends when the drain's time is up, so nothing
  // still being sent then holds the stop longer.
  base::Context cut_ = base::Context::background().with_cancel();  // guarded by drainMu_
  // Cuts cut_ when the drain's time is up, unless drained_ ends first.
  base::Context drained_ = base::Context::background();  // guarded by drainMu_
  std::jthread cutter_;                                  // guarded by drainMu_
  // Channel tests under way: each runs on a task of testPool_ under testsCtx_, which the
  // engine's end cancels. testChannels_ holds the channels being tested, testsBy_ the tests of
  // each asker and owner, testsRunning_ all of them, testsFirst_ those in the slots kept for
  // owners that held none.
  std::mutex testsMu_;
  std::set<std::int64_t> testChannels_;              // guarded by testsMu_
  std::map<std::string, int, std::less<>> testsBy_;  // guarded by testsMu_
  int testsRunning_ = 0;                             // guarded by testsMu_
  int testsFirst_ = 0;                               // guarded by testsMu_
  base::Context testsCtx_ = base::Context::background().with_cancel();
  std::unique_ptr<base::WorkerPool> testPool_;  // guarded by testsMu_; made at the first test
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
