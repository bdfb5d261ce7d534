// The service's readings of itself: the process (CPU, memory, descriptors, threads) and the
// state directory's file system (space and the latency of a synced write).
//
// Nothing here fails: what cannot be read is left at zero, and a storage reading reports its
// first failure as text. The figures come from Linux's /proc files, statfs and the memory
// allocator. The process runs no garbage collector, so the collection figures are 0, and its
// concurrent tasks ("goroutines" in the self check) are its threads.
//
// A Reader keeps state between readings: one thread at a time (the owner holds a lock around
// Read). ReadStorage writes a probe file of a fixed name, so two readings of the same directory
// must not overlap.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace kestrane::selfstat {

struct ProcessReading {
  base::Time At{};
  int CPU = 0;  // thousandths of one core since the previous reading (1000 = a whole core)
  int CPUs = 0;
  int64_t MemTotal = 0;    // bytes of the machine's memory
  int64_t RSS = 0;         // resident bytes of the process
  uint64_t HeapAlloc = 0;  // bytes the allocator has handed out and not got back
  uint64_t HeapSys = 0;    // bytes the allocator holds from the system
  uint32_t NumGC = 0;
  double GCPauseMs = 0;
  int Tasks = 0;  // the process's threads
  int Threads = 0;
  int FDs = 0;
  int FDLimit = 0;  // soft limit; 0 when unlimited or unknown
  base::Duration Uptime{};
};

struct StorageReading {
  int64_t DirBytes = 0;   // all files under the state directory
  int64_t FreeBytes = 0;  // available to an unprivileged process
  int64_t TotalBytes = 0;
  double FreeShare = 0;  // FreeBytes / TotalBytes, 0 when the total is 0
  double WriteMs = 0;    // the synced write probe, to the microsecond
  std::string Err;       // the first failure, "" when none
};

// Filled by the engine for its self report.
struct StoreFile {
  std::string Name;   // "name"
  int64_t Bytes = 0;  // "bytes"
};
struct KindCost {
  std::string Kind;   // "kind"
  int Runs = 0;       // "runs"
  double WallMs = 0;  // "wall_ms"
};
void to_json(nlohmann::json& j, const StoreFile& f);
void to_json(nlohmann::json& j, const KindCost& k);

class Reader {
 public:
  explicit Reader(base::Time started, int64_t clock_tck = 100)
      : started_(started), clockTck_(clock_tck) {}

  // Samples the process at now. The first reading has CPU 0; later ones give the CPU used
  // since the previous one.
  ProcessReading Read(base::Time now);

 private:
  base::Time started_;
  base::Time prevTS_{};
  base::Duration prevCPU_{};
  uint32_t prevGC_ = 0;
  bool hasPrev_ = false;
  int64_t clockTck_;
};

// Measures the state directory: file-system space, the size of its files, and a synced write
// of the probe file ".write-probe" (removed afterwards).
StorageReading ReadStorage(std::string_view dir);
// The file-system space of the state directory alone (FreeBytes, TotalBytes, FreeShare, Err):
// cheap enough to read at every self check.
StorageReading ReadSpace(std::string_view dir);

// The parts of /proc/self/stat a reading uses.
struct ProcStat {
  base::Duration cpu{};  // user and system time
  int threads = 0;
  int64_t rss = 0;  // bytes
};
// Reads a /proc/<pid>/stat text: only what follows the last ")" is split, since the process
// name may hold blanks and parentheses. Missing fields count as 0.
ProcStat ParseStat(std::string_view text, int64_t ticks_per_second, int64_t page_size);

}  // namespace kestrane::selfstat
