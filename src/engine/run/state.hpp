// What the run room keeps: the plan and its indexes, the reload queue and the loop's wake-up,
// the worker slots, the background tasks and the cost of each kind. A base of EngineImpl, so
// the engine's parts name these fields as their own; nothing else includes it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "engine/run/planned.hpp"
#include "platform/net/ip.hpp"

namespace kestrane::engine {

// Where the runs' time goes, summed since the engine was built: the stages of a run in
// nanoseconds of wall time, what became of the runs, and how late each was handed out. Kept
// with relaxed atomics (a run adds its own figures once), so a reader sees totals that may be
// a run or two apart from one another; the engine's benchmark prints them.
struct RunClock {
  std::atomic<std::int64_t> queue{0};     // handed out by the loop -> its task starts
  std::atomic<std::int64_t> check{0};     // the probe of the kind
  std::atomic<std::int64_t> settle{0};    // settling as a whole, the two below included
  std::atomic<std::int64_t> store{0};     // the results' write to their month file
  std::atomic<std::int64_t> bus{0};       // the run's updates on the bus
  std::atomic<std::int64_t> settled{0};   // runs settled
  std::atomic<std::int64_t> unstored{0};  // settled runs whose results the store refused
  std::atomic<std::int64_t> dropped{0};   // runs cut off by the stop, dropped unsettled

  // Dispatch lag (a run's slide), in buckets of 10 ms up to 10 s, then of 1 s up to 10 min;
  // the last bucket holds everything later.
  static constexpr int kFine = 1000;
  static constexpr int kBuckets = kFine + 590 + 1;
  std::array<std::atomic<std::int64_t>, kBuckets> lag{};

  static int bucketOf(base::Duration slide) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slide).count();
    if (ms < 0) return 0;
    if (ms < kFine * 10) return static_cast<int>(ms / 10);
    return static_cast<int>(std::min<std::int64_t>(kFine + (ms - kFine * 10) / 1000, kBuckets - 1));
  }
  // The upper end of a bucket.
  static base::Duration upperOf(int bucket) {
    if (bucket < kFine) return std::chrono::milliseconds(10 * (bucket + 1));
    return std::chrono::seconds(10 + (bucket - kFine + 1));
  }
  static void add(std::atomic<std::int64_t>& to, base::Duration d) {
    to.fetch_add(d.count(), std::memory_order_relaxed);
  }
};

// How long, and for how many checks at once, a run asked for before the plan held its check
// waits for a rebuild that holds it.
inline constexpr base::Duration kAskedWhenPlanned = std::chrono::minutes(1);
inline constexpr std::size_t kMaxAskedWhenPlanned = 4096;
// The least time between two runs of one check asked for again and again: a client asking
// without pause gets one run per spacing, a quarter of a destination's default start rate, and
// the rest of the destination's budget stays with the routine runs of the checks beside it.
// Short enough that a person retrying a fix by hand waits for no more than a moment.
inline constexpr base::Duration kAskedSpacing = std::chrono::seconds(2);

struct RunState {
  explicit RunState(int slots)
      : workers_(slots), pool_({.threads = static_cast<std::size_t>(slots)}) {}

  std::atomic<bool> running_{false};
  std::atomic<bool> ready_{false};

  mutable std::mutex startedMu_;
  base::Time started_{};  // guarded by startedMu_

  // mu_ (the engine's lock) guards the plan and the host tables.
  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<planned>> plan_;  // guarded by mu_
  std::vector<platform::net::IP> own_;                     // guarded by mu_
  // Replaced whole by each rebuild, so probe options keep the set they captured.
  std::shared_ptr<const std::unordered_set<std::string>> allowed_;  // guarded by mu_
  std::map<std::string, std::string> atHost_;                       // guarded by mu_
  std::set<std::string> hostNames_;                                 // guarded by mu_
  std::set<std::int64_t> spfExempt_;                                // guarded by mu_
  // Checks asked to run before the plan held them (a monitor made a moment ago), with when they
  // were asked: the next rebuild that holds one queues its run; one not held within
  // kAskedWhenPlanned is forgotten. At most kMaxAskedWhenPlanned are kept.
  std::map<std::int64_t, base::Time> askedWhenPlanned_;  // guarded by mu_

  // The one-slot reload queue and the loop's wake-up.
  std::mutex loopMu_;
  std::condition_variable_any loopCv_;
  bool reload_ = false;     // guarded by loopMu_
  bool housekeep_ = false;  // guarded by loopMu_: a housekeeping pass was asked for
  std::atomic<std::int64_t> loads_{0};

  // Worker slots: taken by the loop before a run starts, given back by the run.
  int workers_ = 1;  // set once, at construction
  std::atomic<int> in_flight_{0};
  RunClock clock_;
  // The wait group of run tasks.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int wg_ = 0;  // guarded by wgMu_
  // The worker threads, at most one per slot; their queue is never longer than the free slots.
  base::WorkerPool pool_;
  // Background tasks started by Run and the rebuild; joined before Run returns. Each says when
  // it has finished, so starting a task first joins those that have (a rebuild starts one or
  // two, and thousands of rebuilds must not pile up ended threads).
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<task> tasks_;  // guarded by tasksMu_

  // Day roll-ups of availability: one roll of a day at a time, so a roll that read the windows
  // before a change can never write after the roll that read them after it.
  std::mutex rollMu_;
  std::condition_variable rollCv_;
  std::set<std::int64_t> rolling_;  // days (unix seconds) being rolled, guarded by rollMu_
  // Ends the availability re-rolls between days when the engine stops.
  base::Context rollStop_ = base::Context::background().with_cancel();

  mutable std::mutex costMu_;
  struct kindCost {
    std::int64_t runs = 0;
    base::Duration wall{};
  };
  std::map<std::string, kindCost, std::less<>> cost_;  // guarded by costMu_
};

}  // namespace kestrane::engine
