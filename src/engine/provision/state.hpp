// What provisioning keeps: the preset queue and its drain task, the per-domain preset locks
// and the core-check lock. Presets of one site are applied one at a time (a per-domain lock),
// core check passes one at a time (one mutex). A base of EngineImpl, so the engine's parts name
// these fields as their own; nothing else includes it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/tasks.hpp"

namespace kestrane::engine {

struct ProvisionState {
  // presetMu_ guards the preset queue, its flag, the stop flag and the drain task's handle.
  mutable std::mutex presetMu_;
  std::deque<std::string> presetQ_;  // guarded by presetMu_
  bool presetOn_ = false;            // guarded by presetMu_; true exactly while a drain task runs
  bool presetStopped_ = false;  // guarded by presetMu_; the service stops: no further drain task
  std::jthread presetTask_;     // guarded by presetMu_
  // Cancelled when the service stops; the parent of every queued preset's context.
  base::Context presetCtx_ = base::Context::background().with_cancel();
  // siteLocksMu_ guards the per-domain preset locks and their user counts.
  std::mutex siteLocksMu_;
  struct siteLockEntry {
    std::shared_ptr<base::TimedMutex> mu;
    int users = 0;
  };
  std::map<std::string, siteLockEntry> siteLocks_;  // guarded by siteLocksMu_
  // Held for a whole core-check pass.
  base::TimedMutex coreMu_;
};

}  // namespace kestrane::engine
