/*
 * Condenses the raw rows of month files into one-minute rows, both as writes arrive and for rows
 * already stored. rollResults and rollMinutes run inside a caller's write transaction and redo the
 * minutes it touched; BackfillRollups walks the files Storage lists, sums each unmarked one a day
 * at a time and marks it in its meta table. Result minutes are recomputed whole from the stored
 * rows and replaced, so repeating a span does no harm, but its bounds must fall on whole minutes.
 */
#include "store/results/rollup_1m.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "store/frame/month.hpp"
#include "store/frame/store.hpp"
#include "store/results/results_storage.hpp"
#include "store/results/series.hpp"

namespace kestrane::store {

namespace {

using namespace std::chrono_literals;

// The entry rule: this many non-warm results within kEntryWindowMs make a target rolled.
constexpr std::int64_t kEntryCount = 4;
constexpr std::int64_t kEntryWindowMs = 120'000;

// A ts of 125000 lands in minute 120000, the third column, which GROUP BY 3 names. An absent
// timing adds 0 to the sums yet still counts in n.
constexpr std::string_view kRollResults =
    "INSERT OR REPLACE INTO results_1m (target, family, ts, n, s_total, x_total, s_rtt, x_rtt, "
    "down) SELECT target, family, (ts/60000)*60000, COUNT(*), SUM(COALESCE(t_total, 0)), "
    "MAX(COALESCE(t_total, 0)), SUM(COALESCE(rtt, 0)), MAX(COALESCE(rtt, 0)), "
    "SUM(CASE WHEN status = 'down' THEN 1 ELSE 0 END) FROM results WHERE target = ? AND "
    "ts >= ? AND ts < ? AND pair != 'warm' GROUP BY target, family, 3";

constexpr std::string_view kMarkRolled =
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('rolled_1m', '1')";

// Only a positive answer is cached; a file not yet marked is asked again, as a backfill may mark
// it later.
struct rolledCache {
  std::mutex mu;      // rolledMu
  bool done = false;  // rolledDone, guarded by mu
};

std::int64_t floorTo(std::int64_t v, std::int64_t unit) { return floorDiv(v, unit) * unit; }
// Rounds up by flooring the negated value: 61000 gives 120000 for a minute, and 120000 stays as it
// is.
std::int64_t ceilTo(std::int64_t v, std::int64_t unit) { return -floorTo(-v, unit); }

// Both bounds must be minute-aligned: REPLACE would overwrite a full minute with the sum of only
// part of it.
Result<void> rollSpan(Tx& tx, std::int64_t target, std::int64_t from, std::int64_t to) {
  auto r = tx.exec(kRollResults, target, from, to);
  if (!r) {
    return base::fail(
        r.error().wrap("roll results " + std::to_string(from) + "-" + std::to_string(to)));
  }
  return base::ok();
}

Result<void> markRolled(file& f) {
  return f.write([](Tx& tx) -> Result<void> {
    auto r = tx.exec(kMarkRolled);
    if (!r) return base::fail(r.error());
    return base::ok();
  });
}

Result<void> backfillMetrics(const base::Context& ctx, file& f) {
  struct Span {
    // MIN and MAX over an empty table give one row of NULLs; such a file has nothing to sum and is
    // only marked.
    std::optional<std::int64_t> lo, hi;
  };
  auto span = f.db().query("SELECT MIN(ts), MAX(ts) FROM samples").one([](const Row& r) {
    return Span{r.get<std::optional<std::int64_t>>(0), r.get<std::optional<std::int64_t>>(1)};
  });
  if (!span) return base::fail(span.error());
  if (span->lo && span->hi) {
    for (std::int64_t day = floorTo(*span->lo, kDayMs); day <= *span->hi; day += kDayMs) {
      if (ctx.done()) return base::fail(ctx.err());
      // One transaction per day, with a pause after it, lets other writers take the file's lock in
      // between.
      auto r = f.write([&](Tx& tx) { return rollMinutes(tx, day, day + kDayMs); });
      if (!r) return r;
      ctx.sleep_for(50ms);
    }
  }
  return markRolled(f);
}

}  // namespace

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero: -7 / 2 gives -3 with a remainder, and this step makes it
  // -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The new rows must already be inserted in this transaction, since both the count and the sums
// read them back from the table. The bound to is exclusive.
Result<void> rollResults(Tx& tx, std::int64_t target, std::int64_t from, std::int64_t to) {
  auto since =
      tx.query("SELECT since FROM results_rolled WHERE target = ?", target).one<std::int64_t>();
  if (!since) {
    if (!since.error().is(base::ErrKind::no_rows)) return base::fail(since.error());
    // Covers the two minutes before to: for 300000 it counts ts from 180000 through 299999.
    auto n = tx.query(
                   "SELECT COUNT(*) FROM results WHERE target = ? AND ts > ? AND ts <= ? AND "
                   "pair != 'warm'",
                   target, to - kEntryWindowMs - 1, to - 1)
                 .one<std::int64_t>();
    if (!n) return base::fail(n.error());
    if (*n < kEntryCount) return base::ok();
    // Rolling starts at the first minute of this write; a from of 130000 gives 120000.
    since = floorTo(from, kMinuteMs);
    auto ins = tx.exec("INSERT INTO results_rolled (target, since) VALUES (?,?)", target, *since);
    if (!ins) return base::fail(ins.error());
  }
  // Minutes before since are left alone. If the whole write lies before it, start passes the end
  // and the statement selects nothing.
  std::int64_t start = floorTo(std::max(*since, from), kMinuteMs);
  return rollSpan(tx, target, start, ceilTo(to, kMinuteMs));
}

Result<void> rollMinutes(Tx& tx, std::int64_t from, std::int64_t to) {
  std::int64_t start = floorTo(from, kMinuteMs);
  std::int64_t end = ceilTo(to, kMinuteMs);
  auto r = tx.exec(series_statements().roll_minutes, start, end);
  if (!r) {
    return base::fail(
        r.error().wrap("roll minutes " + std::to_string(start) + "-" + std::to_string(end)));
  }
  return base::ok();
}

bool rolled(file& f) {
  auto& c = f.ext<rolledCache>();
  {
    std::lock_guard lock(c.mu);
    if (c.done) return true;
  }
  auto v = f.meta("rolled_1m");
  if (!v || *v != "1") return false;
  std::lock_guard lock(c.mu);
  c.done = true;
  return true;
}

Result<void> backfillResults(const base::Context& ctx, file& f) {
  struct Dense {
    std::int64_t target, lo, hi;
  };
  // Keeps targets averaging at least 1.5 rows a minute. Rows from 0 to 540000 span ten minutes, so
  // 15 are needed: 15 * 120000 = 3 * 600000.
  auto dense =
      f.db()
          .query(
              "SELECT target, MIN(ts), MAX(ts) FROM results WHERE pair != 'warm' "
              "GROUP BY target HAVING COUNT(*) * 2 * 60000 >= "
              "3 * (MAX(ts) - MIN(ts) + 60000)")
          .all([](const Row& r) {
            return Dense{r.get<std::int64_t>(0), r.get<std::int64_t>(1), r.get<std::int64_t>(2)};
          });
  if (!dense) return base::fail(dense.error());
  for (const Dense& d : *dense) {
    std::int64_t since = floorTo(d.lo, kMinuteMs);
    // Replaces a later since left by rollResults, and commits before the sums so that writes
    // arriving meanwhile already roll these older minutes.
    auto mark = f.write([&](Tx& tx) -> Result<void> {
      auto r = tx.exec("INSERT OR REPLACE INTO results_rolled (target, since) VALUES (?,?)",
                       d.target, since);
      if (!r) return base::fail(r.error());
      return base::ok();
    });
    if (!mark) return mark;
    for (std::int64_t day = since; day <= d.hi; day += kDayMs) {
      if (ctx.done()) return base::fail(ctx.err());
      auto r = f.write([&](Tx& tx) { return rollSpan(tx, d.target, day, day + kDayMs); });
      if (!r) return r;
      ctx.sleep_for(10ms);
    }
  }
  return base::ok();
}

// The mark comes last, so a cancelled or failed pass leaves the file unmarked and the next one
// starts it over.
Result<void> backfill(const base::Context& ctx, file& f) {
  if (f.kind() == kKindMetrics) return backfillMetrics(ctx, f);
  if (auto r = backfillResults(ctx, f); !r) return r;
  return markRolled(f);
}

// A file's failure goes to the report and the pass moves on; only a failed listing or an ended ctx
// stops it.
Result<void> BackfillRollups(Store& s, const base::Context& ctx, const BackfillReport& report) {
  auto rows = Storage(s);
  if (!rows) return base::fail(rows.error());
  for (const StorageRow& row : *rows) {
    for (std::string_view kind : {kKindMetrics, kKindResults}) {
      std::int64_t bytes = kind == kKindMetrics ? row.Metrics : row.Results;
      if (bytes == 0) continue;
      auto f = s.month(row.Host, row.Month, kind, false);
      if (!f || !*f || rolled(**f)) continue;

      auto started = std::chrono::steady_clock::now();
      Result<void> outcome = backfill(ctx, **f);
      // vacuum blocks the file's writers for its whole length, so the current month is left out.
      if (outcome && kind == kKindResults && row.Month != monthKey(s.now())) {
        outcome = vacuum(**f);
      }
      auto took =
          std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - started);
      if (report) report(row.Host, row.Month + " " + std::string(kind), took, outcome);
      // Tested after the report, so the file that was interrupted is reported too.
      if (ctx.done()) return base::fail(ctx.err());
    }
  }
  return base::ok();
}

}  // namespace kestrane::store
