// One-minute roll-ups of month files and their back-fill.
//
// Results files keep `results_1m` (per target, family and minute: count, sums and maxima of
// t_total and rtt, downs) beside the raw rows; metrics files keep `samples_1m` (per minute,
// one column per series-column row). Every batch write re-rolls the minutes it touched in the
// same transaction, so a minute row is always recomputed whole from the raw rows. A target
// joins `results_1m` only once it is dense: 4 non-warm results within 120 s (`results_rolled`
// remembers from which minute on). Files written before roll-ups existed carry `meta`
// `rolled_1m` = '0' until BackfillRollups has filled them; readers use minute rows only in
// files where rolled() is true.
//
// rollResults and rollMinutes run inside the caller's write transaction (so under the file's
// write lock). The back-fill runs on a task of its own beside live writers: it writes one day
// per short transaction and pauses after each, and every step can be repeated without harm.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "store/frame/file.hpp"

namespace kestrane::store {

class Store;

inline constexpr std::int64_t kMinuteMs = 60'000;
inline constexpr std::int64_t kDayMs = 86'400'000;

// a / b rounded towards minus infinity (b > 0): the bucket of a time before the epoch too.
std::int64_t floorDiv(std::int64_t a, std::int64_t b);

// Rolls one target's results of a batch: from is the batch's lowest ts, to its highest ts
// plus 1 (unix ms). Starts rolling the target when the entry rule holds; a failure is
// returned and fails the caller's transaction.
base::Result<void> rollResults(Tx& tx, std::int64_t target, std::int64_t from, std::int64_t to);

// Rolls the samples of the minutes touched by [from, to) into `samples_1m`.
base::Result<void> rollMinutes(Tx& tx, std::int64_t from, std::int64_t to);

// Whether the file's minute rows are complete (meta `rolled_1m` is exactly "1"); once true it
// is remembered for the life of the file object.
bool rolled(file& f);

// Fills a file's minute rows and marks it rolled (results: dense targets only; metrics: every
// day that has samples).
base::Result<void> backfill(const base::Context& ctx, file& f);
base::Result<void> backfillResults(const base::Context& ctx, file& f);

// Called once per back-filled file: host, "<month> <kind>", time taken, outcome.
using BackfillReport = std::function<void(std::int64_t host, const std::string& what,
                                          base::Duration took, const base::Result<void>& outcome)>;

// Back-fills every month file that is not rolled yet, newest month first; vacuums results
// files of past months after their back-fill. A failing file is reported and skipped; the run
// stops only when the storage listing fails or the context ends (its error is returned).
base::Result<void> BackfillRollups(Store& s, const base::Context& ctx,
                                   const BackfillReport& report);

}  // namespace kestrane::store
