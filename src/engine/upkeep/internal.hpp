// The storage upkeep's own helpers; only the upkeep room includes this.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/snapshots.hpp"
#include "engine/upkeep/state.hpp"
#include "store/results/compaction.hpp"
#include "store/results/results_storage.hpp"

namespace kestrane::engine {

// A DNS result's extra in the compact form the DNS check writes today, with the views the old
// form held as a snapshot detail; none when the extra does not parse, holds neither a present
// view nor a readable delegation (texts that are not UTF-8 are written with replacements).
struct trimmedExtra {
  std::string extra;
  dnsDetail detail;
};
std::optional<trimmedExtra> trimmedDNS(std::string_view extra);

// Ends a job on every way out: its note is cleared before its flag, so the note of a job the
// next kick starts is never wiped.
class jobEnd {
 public:
  jobEnd(sharedText& note, std::atomic<bool>& running) : note_(note), running_(running) {}
  ~jobEnd() {
    note_.set("");
    running_.store(false);
  }
  jobEnd(const jobEnd&) = delete;
  jobEnd& operator=(const jobEnd&) = delete;

 private:
  sharedText& note_;
  std::atomic<bool>& running_;
};

// The order both jobs walk the month files in: month ascending (oldest first), then host.
void oldestFirst(std::vector<store::StorageRow>& rows);

inline constexpr std::int64_t kMiB = 1'048'576;

// What a job tells at its end: the months it counted and their rows and bytes.
struct monthTotals {
  std::int64_t files = 0;
  std::int64_t rows = 0;
  std::int64_t before = 0;
  std::int64_t after = 0;
  void add(const store::MonthCompaction& m) {
    ++files;
    rows += m.Rows;
    before += m.BytesBefore;
    after += m.BytesAfter;
  }
};

}  // namespace kestrane::engine
