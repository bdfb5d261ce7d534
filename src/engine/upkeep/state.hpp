// What the storage upkeep keeps: the two background jobs over the month files (the compaction
// and the DNS evidence trim), each with its running flag and progress note, and the context
// a job started before Run ran under. A base of EngineImpl; nothing else includes it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"

namespace kestrane::engine {

// A text many threads read and one job writes.
class sharedText {
 public:
  std::string get() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

struct UpkeepState {
  std::atomic<bool> compacting_{false};
  sharedText compactNote_;  // "metrics, host #3, 2026-01" while a compaction runs
  std::atomic<bool> dnsCompacting_{false};
  sharedText dnsNote_;  // "host #3, 2026-01" while a trim runs
  sharedText dnsDone_;  // the summary of the last trim that walked every month

  // The jobs run under Run's context; one kicked before Run has none yet and runs under this
  // one, which ends when Run ends or the engine goes.
  std::mutex jobsMu_;
  std::optional<base::Context> runCtx_;                                   // guarded by jobsMu_
  base::Context serviceCtx_ = base::Context::background().with_cancel();  // set once
};

}  // namespace kestrane::engine
