// Checks of the monitoring service itself: Self judges the process's share of the machine's
// CPU and memory, its open descriptors and its concurrent tasks, and reports the scheduler's
// and the store's figures alongside; Storage judges the free space of the state directory's
// file system and how long a synced write took there.
//
// The engine gathers the readings (the process and storage readings, its scheduler figures,
// costs, store files and fleet summary) and calls these plain functions; each returns one
// Result with TS at the run time, no address and no timings, and Extra always written (keys
// in lexical order, shares rounded to three decimals). Safe on any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "checks/result.hpp"
#include "selfstat/selfstat.hpp"

namespace kestrane::checks {

// Check key "self:" and the canonical JSON; every field left out when 0, and 0 or less means
// the default.
struct SelfParams {
  double CPUWarn = 0;         // "cpu_warn": share of the machine's CPU for degraded; 0.25
  double CPUCrit = 0;         // "cpu_crit": the same for down; 0.5
  double MemWarn = 0;         // "mem_warn": resident share of the machine's memory; 0.15
  double MemCrit = 0;         // "mem_crit": 0.3
  double FDWarn = 0;          // "fd_warn": open descriptors as a share of the limit; 0.7
  double FDCrit = 0;          // "fd_crit": 0.9
  int64_t GoroutineWarn = 0;  // "goroutine_warn": concurrent tasks for degraded; 5000
  int64_t GoroutineCrit = 0;  // "goroutine_crit": 20000

  double cpu_warn() const { return CPUWarn > 0 ? CPUWarn : 0.25; }
  double cpu_crit() const { return CPUCrit > 0 ? CPUCrit : 0.5; }
  double mem_warn() const { return MemWarn > 0 ? MemWarn : 0.15; }
  double mem_crit() const { return MemCrit > 0 ? MemCrit : 0.3; }
  double fd_warn() const { return FDWarn > 0 ? FDWarn : 0.7; }
  double fd_crit() const { return FDCrit > 0 ? FDCrit : 0.9; }
  int64_t goroutine_warn() const { return GoroutineWarn > 0 ? GoroutineWarn : 5000; }
  int64_t goroutine_crit() const { return GoroutineCrit > 0 ? GoroutineCrit : 20000; }
  std::string Key() const;
};

// Check key "storage:" and the canonical JSON; fields left out when 0, 0 or less means the
// default.
struct StorageParams {
  double FreeWarn = 0;     // "free_warn": free share at or under which it is degraded; 0.15
  double FreeCrit = 0;     // "free_crit": at or under which it is down; 0.05
  double WriteWarnMs = 0;  // "write_warn_ms": synced write at or over this is degraded; 250
  double WriteCritMs = 0;  // "write_crit_ms": down; 2000

  double free_warn() const { return FreeWarn > 0 ? FreeWarn : 0.15; }
  double free_crit() const { return FreeCrit > 0 ? FreeCrit : 0.05; }
  double write_warn_ms() const { return WriteWarnMs > 0 ? WriteWarnMs : 250; }
  double write_crit_ms() const { return WriteCritMs > 0 ? WriteCritMs : 2000; }
  std::string Key() const;
};

// What the engine hands to Self.
struct SelfInput {
  int64_t CPU = 0;  // thousandths of one core since the previous reading
  int64_t CPUs = 0;
  int64_t RSS = 0;
  int64_t MemTotal = 0;
  int64_t HeapAlloc = 0;  // allocator bytes in use
  int64_t HeapSys = 0;    // allocator bytes held from the system
  double GCPauseMs = 0;   // no collector here: 0
  int64_t Tasks = 0;      // concurrent tasks (the process's threads)
  int64_t Threads = 0;
  int64_t FDs = 0;
  int64_t FDLimit = 0;
  base::Duration Uptime{};
  base::Duration Slide{};  // how far runs slid behind their due times
  // How long the oldest run the schedule owes has waited since it first fell due: the
  // schedule's slide as it stands, which falls again once the backlog is worked off.
  base::Duration Lag{};
  int64_t Waiting = 0;  // checks that owe a run
  // Of the results files that refuse rows, the worst: the runs lost there since it last took
  // rows, why its latest write was refused and its name (empty: not named), and how many other
  // files refuse rows too; results that are not kept are the service failing at its job.
  int64_t Unstored = 0;
  std::string UnstoredCause;
  std::string UnstoredFile;
  int64_t UnstoredOthers = 0;
  // What is wrong with the reserve that keeps what the history file refuses (rows it could not
  // keep, a reserve that could not be read): history the service failed to keep.
  std::string HistoryTrouble;
  // When the disk first refused a store write for want of space, of the files whose last write
  // it refused so (zero: none), and the state directory's space read at this check: the
  // service then keeps nothing new, whatever its readings.
  base::Time SpaceRefused{};
  selfstat::StorageReading Space;
  std::string Dir;
  int64_t Skipped = 0;    // since the previous self check
  int64_t Postponed = 0;  // since the previous self check
  int64_t Queue = 0;      // runs waiting
  std::vector<selfstat::KindCost> Kinds;
  std::vector<selfstat::StoreFile> Files;
  std::string Fleet = "null";  // the fleet summary as compact JSON, passed through
  bool HasWindow = false;      // the CPU figure covers a real interval
};

// How both checks begin their words for writes the full disk refused.
inline constexpr std::string_view kSpaceRefusedWords =
    "the disk holding the state directory is full";

// What the engine hands to Storage: the state directory and its reading.
struct StorageInput {
  std::string Dir;
  selfstat::StorageReading Reading;
  base::Time SpaceRefused{};  // as SelfInput's: a refusal now makes the storage down
};

// How far the schedule may slide before Self says so (Lag at or past these levels): far beyond
// an ordinary run's jitter (a tick, a burst after a plan rebuild, a slow peer), and short
// enough that confirmations and alerts held up that long are noticed.
inline constexpr base::Duration kLagWarn = std::chrono::minutes(1);
inline constexpr base::Duration kLagCrit = std::chrono::minutes(5);

// Judges writes the full disk refused and results the store refused first (down whenever there
// are any, whatever the other readings), then CPU, memory, descriptors and tasks against the
// parameters, then the schedule's lag against kLagWarn and kLagCrit.
Result Self(const SelfParams& p, const SelfInput& in, base::Time now);
Result Storage(const StorageParams& p, const StorageInput& in, base::Time now);

// A byte count for people in powers of 1024: "1.5 TB", "1.5 GB", "12 MB", "2 kB", "1023 B"
// (halves rounded to even).
std::string bytesHuman(int64_t bytes);

base::Result<SelfParams> DecodeSelfParams(std::string_view json_text);
base::Result<StorageParams> DecodeStorageParams(std::string_view json_text);

}  // namespace kestrane::checks
