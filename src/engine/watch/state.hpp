// What the watch keeps: the blindness record and the sweeper of the reference watch, and the
// self check's readings. A base of EngineImpl, so the engine's parts name these fields as their
// own; nothing else includes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "checks/result.hpp"
#include "engine/watch/blind.hpp"
#include "store/results/results.hpp"

namespace kestrane::selfstat {
class Reader;
}

namespace kestrane::engine {

// One results file that refuses rows: the runs lost there since it last took rows, and why
// its latest write was refused (the store's words, cut).
struct FileLosses {
  std::int64_t lost = 0;
  std::string cause;
};

// How the results' writes fare, as the self check reads them: the worst of the files that
// refuse rows. Each file counts on its own, so rows another file takes clear nothing here.
struct ResultWrites {
  std::int64_t refused = 0;  // runs whose results the store refused, since the start
  std::int64_t lost = 0;     // the runs lost in the worst file since it last took rows
  std::string cause;         // why the worst file's latest write was refused
  std::string file;          // the worst file ("results/3/2026-03.db"); empty when none
  int failing = 0;           // how many files refuse rows
};

struct WatchState {
  WatchState();
  ~WatchState();

  // The reference watch's record (guarded by its own `mu`); its sweeps write it.
  blindness blind;

  // The reference watch's one task that runs the sweeps in turn.
  std::mutex sweepMu_;
  std::condition_variable_any sweepCv_;
  bool sweepAsked_ = false;             // guarded by sweepMu_: a sweep waits to start
  std::vector<std::string> sweepRefs_;  // guarded by sweepMu_: the references to sweep
  bool sweeperUp_ = false;              // guarded by sweepMu_
  std::atomic<std::int64_t> sweeps_{0};

  // The self check's state: the process reader and the scheduler's totals as of the previous
  // self check. Nothing takes selfMu_ while holding another lock.
  std::mutex selfMu_;
  std::unique_ptr<selfstat::Reader> selfReader_;  // guarded by selfMu_
  std::int64_t selfSkipped_ = 0;                  // guarded by selfMu_
  std::int64_t selfPostponed_ = 0;                // guarded by selfMu_
  std::int64_t selfSlides_ = 0;                   // guarded by selfMu_
  // The schedule lags past the self check's warning level and it has been logged.
  bool selfBehind_ = false;  // guarded by selfMu_

  // The results' writes, and the newest result of each of the service's own checks by target,
  // kept whether or not the store took it. Taken alone, briefly.
  mutable std::mutex writesMu_;
  std::int64_t writesRefused_ = 0;  // guarded by writesMu_
  // The files that refuse rows; a file leaves when it takes rows again, when a later month of
  // its host does (no run writes to it any more), or when its host left the plan.
  std::map<store::ResultsFile, FileLosses> losing_;    // guarded by writesMu_
  std::map<std::int64_t, checks::Result> ownResults_;  // guarded by writesMu_
};

}  // namespace kestrane::engine
