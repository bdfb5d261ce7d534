// What provisioning keeps: the preset queue and its drain task, the per-domain and per-host
// preset locks and the core-check lock. Presets of one site are applied one at a time (a
// per-domain lock), host presets and host packs of one host one at a time (a per-host lock
// that both take), core check passes one at a time (one mutex). A base of EngineImpl, so the
// engine's parts name these fields as their own; nothing else includes it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"

namespace kestrane::engine {

struct Pack;

// Locks by name, made on demand: a name has a mutex only while someone holds or waits for it,
// so the table is never larger than the work in progress. Safe from any thread.
class NamedLocks {
 public:
  // A held lock; released, and its name forgotten with its last user, when destroyed.
  class Held {
   public:
    // Made by lock(), which counts the user before and takes the mutex after.
    Held(NamedLocks& table, std::string name, std::shared_ptr<base::TimedMutex> mu)
        : table_(table), name_(std::move(name)), mu_(std::move(mu)) {}
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    friend class NamedLocks;
    NamedLocks& table_;
    std::string name_;
    std::shared_ptr<base::TimedMutex> mu_;
    bool held_ = false;
  };

  // Waits for the lock of `name` in short slices so that ctx can end the wait; the error is
  // the context's, wrapped in `what`.
  base::Result<std::unique_ptr<Held>> lock(const base::Context& ctx, const std::string& name,
                                           std::string_view what);
  // Names that have a lock now (tests).
  std::size_t size() const;

 private:
  struct entry {
    std::shared_ptr<base::TimedMutex> mu;
    int users = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, entry> locks_;  // guarded by mu_
};

struct ProvisionState {
  // presetMu_ guards the preset queue, its flag, the stop flag and the drain task's handle.
  mutable std::mutex presetMu_;
  std::deque<std::string> presetQ_;  // guarded by presetMu_
  bool presetOn_ = false;            // guarded by presetMu_; true exactly while a drain task runs
  bool presetStopped_ = false;  // guarded by presetMu_; the service stops: no further drain task
  std::jthread presetTask_;     // guarded by presetMu_
  // Cancelled when the service stops; the parent of every queued preset's context.
  base::Context presetCtx_ = base::Context::background().with_cancel();
  // The preset locks of sites, by lower-case domain, and of hosts, by lower-case name.
  NamedLocks siteLocks_;
  NamedLocks hostLocks_;
  // Held for a whole core-check pass.
  base::TimedMutex coreMu_;
  // Inventory applies of one host run one at a time, by the host's id (apart from the preset
  // locks, which an apply takes for the host's pack).
  NamedLocks applyLocks_;
  // syncMu_ guards syncing_: an entry exists exactly while a sync of that connector runs.
  std::mutex syncMu_;
  std::map<std::int64_t, bool> syncing_;  // guarded by syncMu_
};

}  // namespace kestrane::engine
