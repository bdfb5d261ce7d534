// Minute roll-ups written with each batch, and the back-fill of files written without them.
#include <gtest/gtest.h>

#include <chrono>

#include "base/context.hpp"
#include "results_fixture.hpp"
#include "store/results/rollup_1m.hpp"

namespace kestrane::store::testing {

using namespace std::chrono_literals;

namespace {

// One row of results_1m. The s_ fields are sums and the x_ fields maxima, in microseconds; n
// counts the rows and down those with that status. The defaulted comparison lets a test check a
// whole row at once.
struct Minute {
  std::int64_t target, family, ts, n, s_total, x_total, s_rtt, x_rtt, down;
  bool operator==(const Minute&) const = default;
};

std::vector<Minute> minutes(file& f, std::int64_t target) {
  auto rows =
      f.db()
          .query(
              "SELECT target, family, ts, n, s_total, x_total, s_rtt, x_rtt, down "
              "FROM results_1m WHERE target = ? ORDER BY family, ts",
              target)
          .all([](const Row& r) {
            Minute m;
            // The arguments must follow the column order of the SELECT. They are all of one type,
            // so a swap would compile and only show as wrong numbers.
            r.scan(m.target, m.family, m.ts, m.n, m.s_total, m.x_total, m.s_rtt, m.x_rtt, m.down);
            return m;
          });
  EXPECT_TRUE(rows) << rows.error().message();
  return rows.value_or(std::vector<Minute>{});
}

std::int64_t ms(const char* t) { return base::to_millis(rfc3339(t)); }

// Inserts raw rows without rolling them (as a file of an older version holds them).
void insertRaw(file& f, std::int64_t target, std::vector<std::int64_t> ts,
               const char* pair = "single") {
  // Writes straight to the results table, past AddResults, so the roll-up that goes with a batch
  // does not run for these rows.
  auto r = f.write([&](Tx& tx) -> base::Result<void> {
    for (std::int64_t t : ts) {
      auto e = tx.exec("INSERT INTO results (target, ts, pair, status, t_total) VALUES (?,?,?,?,?)",
                       target, t, pair, "ok", 1000);
      if (!e) return base::fail(e.error());
    }
    return base::ok();
  });
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace

using ResultsRollup = ResultsStore;

TEST_F(ResultsRollup, EntryRuleAndWarmRows) {
  // Three results are one short of the entry rule, so the batch leaves neither minutes nor a
  // rolled target.
  add({R(1, rfc3339("2026-03-10T12:00:00Z")), R(1, rfc3339("2026-03-10T12:00:20Z")),
       R(1, rfc3339("2026-03-10T12:00:40Z"))});
  auto f = monthFile(0, "2026-03");
  ASSERT_TRUE(f);
  EXPECT_TRUE(minutes(*f, 1).empty());
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results_rolled"), 0);

  // A warm result never counts towards the entry rule.
  checks::Result warm = R(1, rfc3339("2026-03-10T12:00:50Z"));
  warm.Pair = "warm";
  add({warm});
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results_rolled"), 0);

  // The 4th non-warm result within 120 s starts rolling at the minute of the batch's first.
  checks::Result fourth = R(1, rfc3339("2026-03-10T12:01:30Z"));
  fourth.Total = 2ms;
  add({fourth, warm});
  // The batch reaches from the warm row at 12:00:50 to 12:01:30, so its earliest minute is 12:00
  // although the row listed first lies in 12:01.
  EXPECT_EQ(count(0, "2026-03", "SELECT since FROM results_rolled WHERE target = 1"),
            ms("2026-03-10T12:00:00Z") + 0);
  auto rows = minutes(*f, 1);
  ASSERT_EQ(rows.size(), 2u);
  // The minute is computed from the raw rows, so the three results of the first batch are counted
  // although they came before rolling began. The warm rows at 12:00:50 are not in n.
  EXPECT_EQ(rows[0], (Minute{1, 0, ms("2026-03-10T12:00:00Z"), 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rows[1], (Minute{1, 0, ms("2026-03-10T12:01:00Z"), 1, 2000, 2000, 0, 0, 0}));
}

TEST_F(ResultsRollup, AggregatesOfAMinute) {
  std::vector<checks::Result> batch;
  const char* status[] = {"ok", "down", "down", "ok"};
  const std::chrono::microseconds total[] = {1000us, 0us, 3000us, 0us};
  // Four results 10 seconds apart meet the entry rule within a single batch, so the minute is
  // written at once.
  for (int i = 0; i < 4; ++i) {
    checks::Result r =
        R(2, rfc3339("2026-03-10T12:00:00Z") + std::chrono::seconds(10 * i), status[i]);
    r.Total = total[i];
    r.Family = 4;
    batch.push_back(r);
  }
  batch[3].RTT = 250us;
  add(batch);
  auto f = monthFile(0, "2026-03");
  ASSERT_TRUE(f);
  auto rows = minutes(*f, 2);
  ASSERT_EQ(rows.size(), 1u);
  // The sum is 1000 + 3000 and the maximum 3000. The 3000 belongs to a down result, so times are
  // added up whatever the status; the one RTT set gives both 250s.
  EXPECT_EQ(rows[0], (Minute{2, 4, ms("2026-03-10T12:00:00Z"), 4, 4000, 3000, 250, 250, 2}));
}

// The span a batch re-rolls ends at its newest result rounded up to a whole minute; raw rows
// put in by hand show which minutes were recomputed.
TEST_F(ResultsRollup, ReRollBounds) {
  std::vector<checks::Result> start;
  // Four results within four seconds get target 3 rolling, so the single-row batches below are
  // rolled without meeting the entry rule again.
  for (int i = 0; i < 4; ++i) start.push_back(R(3, rfc3339("2026-03-10T11:50:00Z") + i * 1s));
  add(start);
  auto f = monthFile(0, "2026-03");
  ASSERT_TRUE(f);
  insertRaw(*f, 3, {ms("2026-03-10T12:01:00.500Z")});

  // The newest result rounds up to 12:01:00, where the span ends, so the hand-made row half a
  // second later stays uncounted. The two minutes are 11:50 and 12:00.
  add({R(3, rfc3339("2026-03-10T12:00:59.999Z"))});
  auto rows = minutes(*f, 3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.back().ts, ms("2026-03-10T12:00:00Z"));

  // A result exactly on the minute is the edge case: if 12:01:00.000 rounded to itself, the span
  // would end before the row. It has to reach 12:02, which also brings in the hand-made row.
  add({R(3, rfc3339("2026-03-10T12:01:00.000Z"))});
  rows = minutes(*f, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.back().ts, ms("2026-03-10T12:01:00Z"));
  EXPECT_EQ(rows.back().n, 2);  // the hand-made row is counted with the batch's
}

// A file written before roll-ups existed: dense targets are rolled, sparse ones are not, the
// file is marked rolled and, being of a past month, vacuumed. A file of the current month is
// back-filled but not vacuumed, and a file born rolled is left alone.
TEST_F(ResultsRollup, BackfillOfAPastMonth) {
  // Fixes the clock in March, which makes 2026-01 a past month and 2026-03 the current one
  // whenever the test runs.
  s_->Now = [] { return rfc3339("2026-03-15T00:00:00Z"); };
  auto past = s_->month(0, "2026-01", "results", true);
  auto current = s_->month(0, "2026-03", "results", true);
  ASSERT_TRUE(past && *past && current && *current);
  add({R(50, rfc3339("2026-02-10T00:00:00Z"))});  // 2026-02: written rolled

  const std::int64_t t0 = ms("2026-01-10T00:00:00Z");
  std::vector<std::int64_t> dense, thin;
  // Both series run from 0 to exactly 59 minutes, as the division comes last. They differ by one
  // row: 90 within the hour is dense enough to roll, 89 is not.
  for (std::int64_t i = 0; i < 90; ++i) dense.push_back(t0 + i * 59 * 60000 / 89);
  for (std::int64_t i = 0; i < 89; ++i) thin.push_back(t0 + i * 59 * 60000 / 88);
  for (file* f : {past->get(), current->get()}) {
    // Moves the same data to 10 March for the current month's file, so both files are judged on
    // identical spacing.
    std::int64_t shift = f == past->get() ? 0 : ms("2026-03-10T00:00:00Z") - t0;
    std::vector<std::int64_t> d = dense, th = thin, garbage;
    for (auto& v : d) v += shift;
    for (auto& v : th) v += shift;
    insertRaw(*f, 10, d);
    insertRaw(*f, 11, th);
    insertRaw(*f, 12, {t0 + shift, t0 + shift + 600000});
    // These 3000 rows are deleted again below to leave free pages in the file, which only a vacuum
    // gives back.
    for (std::int64_t i = 0; i < 3000; ++i) garbage.push_back(t0 + shift + i);
    insertRaw(*f, 99, garbage);
    auto del = f->write([](Tx& tx) -> base::Result<void> {
      if (auto e = tx.exec("DELETE FROM results WHERE target = 99"); !e)
        return base::fail(e.error());
      // Clears the mark that a new file is born with, so that the back-fill takes this file for
      // one still to be rolled.
      return tx.script("UPDATE meta SET value = '0' WHERE key = 'rolled_1m'");
    });
    ASSERT_TRUE(del) << del.error().message();
  }
  // Makes sure there are free pages to begin with; otherwise the zero expected after the back-fill
  // would prove nothing.
  ASSERT_GT((*past)->db().query("PRAGMA freelist_count").one<std::int64_t>().value_or(0), 0);

  std::vector<std::string> reported;
  auto r = BackfillRollups(*s_, base::Context::background(),
                           [&](std::int64_t host, const std::string& what, base::Duration,
                               const base::Result<void>& outcome) {
                             EXPECT_TRUE(outcome) << outcome.error().message();
                             reported.push_back(std::to_string(host) + " " + what);
                           });
  ASSERT_TRUE(r) << r.error().message();
  // Files are handled newest month first. February is missing because its file still carries the
  // mark.
  EXPECT_EQ(reported, (std::vector<std::string>{"0 2026-03 results", "0 2026-01 results"}));

  for (file* f : {past->get(), current->get()}) {
    EXPECT_TRUE(rolled(*f));
    auto ids = f->db().query("SELECT target FROM results_rolled").all<std::int64_t>();
    EXPECT_EQ(ids.value_or(std::vector<std::int64_t>{}), std::vector<std::int64_t>{10});
    auto n = f->db().query("SELECT SUM(n) FROM results_1m WHERE target = 10").one<std::int64_t>();
    // The minutes add up to the 90 raw rows, so none was lost or counted twice at a minute's edge.
    EXPECT_EQ(n.value_or(0), 90);
  }
  EXPECT_EQ((*past)->db().query("PRAGMA freelist_count").one<std::int64_t>().value_or(-1), 0);
  EXPECT_GT((*current)->db().query("PRAGMA freelist_count").one<std::int64_t>().value_or(0), 0);

  reported.clear();
  ASSERT_TRUE(BackfillRollups(*s_, base::Context::background(),
                              [&](std::int64_t, const std::string& what, base::Duration,
                                  const base::Result<void>&) { reported.push_back(what); }));
  // The first run set the mark in both files, so a second run finds nothing to do and calls back
  // for none.
  EXPECT_TRUE(reported.empty());
}

TEST_F(ResultsRollup, BackfillOfMetrics) {
  auto f = s_->month(4, "2026-01", "metrics", true);
  ASSERT_TRUE(f && *f);
  // Samples 20 seconds apart from 23:59:30 fall two on each side of midnight, with cpu 100 and 200
  // before it and 300 and 400 after.
  const std::int64_t t0 = ms("2026-01-10T23:59:30Z");
  auto ins = (*f)->write([&](Tx& tx) -> base::Result<void> {
    for (std::int64_t i = 0; i < 4; ++i) {
      auto e = tx.exec("INSERT INTO samples (ts, cpu, cpu_mhz_min) VALUES (?, ?, ?)",
                       t0 + i * 20000, 100 * (i + 1), i == 1 ? 1 : 0);
      if (!e) return base::fail(e.error());
    }
    return tx.script("UPDATE meta SET value = '0' WHERE key = 'rolled_1m'");
  });
  ASSERT_TRUE(ins) << ins.error().message();
  // Confirms that the cleared mark is seen, so the same check after the run shows a real change.
  EXPECT_FALSE(rolled(**f));

  int reports = 0;
  ASSERT_TRUE(BackfillRollups(*s_, base::Context::background(),
                              [&](std::int64_t host, const std::string& what, base::Duration,
                                  const base::Result<void>& outcome) {
                                EXPECT_EQ(host, 4);
                                EXPECT_EQ(what, "2026-01 metrics");
                                EXPECT_TRUE(outcome);
                                ++reports;
                              }));
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(rolled(**f));
  struct M {
    std::int64_t ts, n, s_cpu;
    // Optional because the column is NULL for a minute without a nonzero reading.
    std::optional<std::int64_t> i_min;
  };
  auto rows = (*f)->db()
                  .query("SELECT ts, n, s_cpu, i_cpu_mhz_min FROM samples_1m ORDER BY ts")
                  .all([](const Row& r) {
                    M m;
                    r.scan(m.ts, m.n, m.s_cpu, m.i_min);
                    return m;
                  });
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);  // minute 23:59 of one day, minute 00:00 of the next
  EXPECT_EQ((*rows)[0].n, 2);
  EXPECT_EQ((*rows)[0].s_cpu, 300);
  // The readings of this minute are 0 and 1. Zero is passed over as no reading, otherwise the
  // minimum would be 0.
  EXPECT_EQ((*rows)[0].i_min, 1);
  EXPECT_EQ((*rows)[1].i_min, std::nullopt);  // every reading of the minute was 0
}

}  // namespace kestrane::store::testing
