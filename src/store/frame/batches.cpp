#include "store/frame/batches.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

namespace kestrane::store {

namespace {

// The table's highest id, none when it is empty.
base::Result<std::optional<std::int64_t>> topId(file& f, const std::string& table) {
  return f.db().query("SELECT max(id) FROM " + table).one<std::optional<std::int64_t>>();
}

using Clock = std::chrono::steady_clock;

// The size of the next batch: halved after a batch that held the lock longer than
// kDeleteBatchTime, doubled again (up to the removal's own size) after one that took less
// than half of it. The floor keeps a slow disk from turning a large removal into millions of
// tiny writes.
class BatchSize {
 public:
  explicit BatchSize(std::int64_t most)
      : most_(most), now_(most), least_(std::max<std::int64_t>(1, most / 16)) {}
  std::int64_t rows() const { return now_; }
  void took(Clock::duration held) {
    if (held > kDeleteBatchTime) {
      now_ = std::max(least_, now_ / 2);
    } else if (held < kDeleteBatchTime / 2) {
      now_ = std::min(most_, now_ * 2);
    }
  }

 private:
  const std::int64_t most_;
  std::int64_t now_;
  const std::int64_t least_;
};

// Runs one batch as a write of its own; answers the rows it deleted and tells `size` how long
// it held the lock (from the statement to the commit, not the wait for the lock).
base::Result<std::int64_t> deleteBatch(file& f, const BatchDelete& d, const std::string& sql,
                                       const sql::Args& args, BatchSize& size) {
  Clock::time_point began{};
  auto n = f.write([&](Tx& tx) -> base::Result<std::int64_t> {
    began = Clock::now();
    auto del = tx.exec(sql, args);
    if (!del) return base::fail(del.error());
    if (d.counted) {
      if (auto c = d.counted(tx, del->changes); !c) return base::fail(c.error());
    }
    return del->changes;
  });
  if (n) size.took(Clock::now() - began);
  return n;
}

// The gap after a batch: the pause, then more of it while writers wait for the lock (up to
// kDeleteBatchYield). Fails with ctx's error once ctx has ended.
base::Result<void> betweenBatches(file& f, const base::Context& ctx) {
  if (ctx.sleep_for(kDeleteBatchPause)) return base::fail(ctx.err());
  const auto until = Clock::now() + kDeleteBatchYield;
  while (f.writersWaiting() && Clock::now() < until) {
    if (ctx.sleep_for(std::chrono::milliseconds(1))) return base::fail(ctx.err());
  }
  return base::ok();
}

}  // namespace

base::Result<std::int64_t> deleteInBatches(file& f, const base::Context& ctx,
                                           const BatchDelete& d) {
  if (ctx.done()) return base::fail(ctx.err());
  BatchSize size(d.rows > 0 ? d.rows : kDeleteBatchRows);
  auto top = topId(f, d.table);
  if (!top) return base::fail(top.error());
  if (!*top) return 0;
  const std::int64_t end = **top;
  std::int64_t deleted = 0;

  if (d.indexed) {
    // Each batch takes the first matches the index gives; the rows it deletes leave the index,
    // so the next batch starts where this one ended. `+id` keeps the planner on the
    // condition's index rather than the row id range.
    const std::string sql = "DELETE FROM " + d.table + " WHERE id IN (SELECT id FROM " + d.table +
                            " WHERE (" + d.where + ") AND +id <= ? LIMIT ?)";
    for (;;) {
      const std::int64_t rows = size.rows();
      sql::Args args = d.args;
      args.emplace_back(end);
      args.emplace_back(rows);
      auto n = deleteBatch(f, d, sql, args, size);
      if (!n) return base::fail(n.error());
      deleted += *n;
      if (*n < rows) return deleted;
      if (auto go = betweenBatches(f, ctx); !go) return base::fail(go.error());
    }
  }

  // Windows of as many ids as a batch takes, read on the pool before the batch takes the lock.
  const std::string bound =
      "SELECT id FROM " + d.table + " WHERE id >= ? AND id <= ? ORDER BY id LIMIT 1 OFFSET ?";
  const std::string sql =
      "DELETE FROM " + d.table + " WHERE id >= ? AND id <= ? AND (" + d.where + ")";
  std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    auto next = f.db().query(bound, lo, end, size.rows() - 1).one<std::int64_t>();
    if (!next && !next.error().is(base::ErrKind::no_rows)) return base::fail(next.error());
    const std::int64_t hi = next ? *next : end;
    sql::Args args{lo, hi};
    args.insert(args.end(), d.args.begin(), d.args.end());
    auto n = deleteBatch(f, d, sql, args, size);
    if (!n) return base::fail(n.error());
    deleted += *n;
    if (hi >= end) return deleted;
    lo = hi + 1;
    if (auto go = betweenBatches(f, ctx); !go) return base::fail(go.error());
  }
}

}  // namespace kestrane::store
