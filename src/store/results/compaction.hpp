// Month-file compaction: rewriting older month files into the packed forms, and trimming the
// DNS evidence kept in results.
//
// Each operation works on one existing month file in small batches, each batch one write
// transaction of that file followed by a short pause, so live writes to the same file go on
// between batches. Cursors only move forward and a batch changes only rows the next run would
// select again, so a run that was stopped (or a process that died) is finished by running it
// again. What a batch adds to caches (the run's extra marks and account ids) is kept only
// once that batch committed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/file.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store {

class Store;

// The outcome of one month's rewrite. Host and month are set at once, so a failed rewrite
// still names its file; the counts hold what was done before a failure.
struct MonthCompaction {
  std::int64_t Host = 0;
  std::string Month;
  std::int64_t Rows = 0;         // rows rewritten, moved or deleted
  std::int64_t BytesBefore = 0;  // the file and its "-wal"
  std::int64_t BytesAfter = 0;   // set only when the rewrite completed
};

// One results row handed to a DNS rewrite.
struct ResultExtra {
  std::int64_t Target = 0;
  base::Time TS{};
  std::int64_t Family = 0;
  std::string Pair;
  std::string Extra;  // JSON text
};
// The new extra for a row, or nothing to leave it as it is.
using DNSRewrite = std::function<std::optional<std::string>(const ResultExtra&)>;

// Moves legacy sample extras into the change-only extras, packs text extras and legacy
// per-account rows, then vacuums when rows changed or the file is mostly free. Global writing
// actors only ("forbidden" before "read-only scope"); a month without a file gives the outcome
// with host and month only and creates nothing.
base::Result<void> CompactMetricsMonth(Store& s, const base::Context& ctx, const Scope& actor,
                                       std::int64_t host, std::string_view month,
                                       MonthCompaction& out);
// Packs the text extras of results; the same rules.
base::Result<void> CompactResultsMonth(Store& s, const base::Context& ctx, const Scope& actor,
                                       std::int64_t host, std::string_view month,
                                       MonthCompaction& out);
// Hands every result holding DNS views to rewrite (outside any transaction) and stores what it
// returns; vacuums only when rows changed.
base::Result<void> CompactDNSMonth(Store& s, const base::Context& ctx, const Scope& actor,
                                   std::int64_t host, std::string_view month,
                                   const DNSRewrite& rewrite, MonthCompaction& out);

// The two metrics steps, on an open metrics file; each returns the rows it changed.
base::Result<std::int64_t> packExtras(const base::Context& ctx, file& f);
base::Result<std::int64_t> packWalks(const base::Context& ctx, file& f);

// The pause after each batch, so that live writes of the file interleave.
inline constexpr std::chrono::milliseconds kCompactPause{25};

}  // namespace kestrane::store
