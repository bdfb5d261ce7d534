// Result series: buckets and their points, the roll-ups of ServiceSeries against raw rows, the
// month turn, the per-target figures of TargetSeries and AverageSeries, extras by field path,
// scopes, and a read whose context ends.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "results_fixture.hpp"
#include "store/frame/scope.hpp"
#include "store/results/result_series.hpp"
#include "support/scope.hpp"

namespace kestrane::store::testing {

using namespace std::chrono_literals;

namespace {

// Rows go to host 5, the host whose monitors the fixture sets up and the one the service and
// average reads below ask for. The total is given in milliseconds, the unit in which the series
// report it, so expected averages can be read straight off the calls.
checks::Result timed(std::int64_t target, base::Time ts, std::int64_t totalMs, int family = 0,
                     std::string pair = "single", std::string status = "ok") {
  checks::Result r = R(target, ts, std::move(status));
  r.Host = 5;
  r.Family = family;
  r.Pair = std::move(pair);
  r.Total = std::chrono::milliseconds(totalMs);
  return r;
}

// The times are compared as text, so a failed check prints readable instants. The flag keeps a
// fraction where there is one: a one-second bucket's middle prints as 59.5 s, a minute's middle as
// plain 30 s.
std::vector<std::string> times(const std::vector<TargetPoint>& points) {
  std::vector<std::string> out;
  for (const auto& p : points) out.push_back(base::rfc3339(p.TS, true));
  return out;
}

}  // namespace

// Targets 1 to 6 with monitors on host 5.
class ResultSeries : public ResultsStore {
 protected:
  void SetUp() override {
    ResultsStore::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // lines below would go on to use a store that may never have been opened.
    if (HasFatalFailure()) return;
    addHost(5);
    // Ids beyond 6 stay unused on purpose: the tests ask for 42 when they need a target that does
    // not exist.
    for (std::int64_t t = 1; t <= 6; ++t) {
      addTarget(t);
      addMonitor(t, 5, 0);
    }
  }
  // A failed read is recorded as a test failure but still returns an empty list, so callers check
  // the size with an ASSERT before they index into the points.
  std::vector<TargetPoint> series(std::int64_t target, base::Time from, base::Time to,
                                  std::int64_t step) {
    auto got = TargetSeries(bg, *s_, Global(), target, from, to, step);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::vector<TargetPoint>{});
  }
};

TEST_F(ResultSeries, BucketsAndTheirMiddles) {
  // Rows at 59.999 s and 60 s into a day.
  const base::Time day = rfc3339("2026-03-02T00:00:00Z");
  // The two rows are one millisecond apart, yet they lie on both sides of a second boundary and of
  // a minute boundary. Each step in the table must therefore give two points: with 60000 the
  // buckets start at 00:00 and 00:01 and their middles are 00:00:30 and 00:01:30.
  add({timed(1, day + 59999ms, 10), timed(1, day + 60000ms, 20)});
  struct Case {
    std::int64_t step;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Steps below a second are a second.
      {0, {"2026-03-02T00:00:59.5Z", "2026-03-02T00:01:00.5Z"}},
      {-1, {"2026-03-02T00:00:59.5Z", "2026-03-02T00:01:00.5Z"}},
      {999, {"2026-03-02T00:00:59.5Z", "2026-03-02T00:01:00.5Z"}},
      {60000, {"2026-03-02T00:00:30Z", "2026-03-02T00:01:30Z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(times(series(1, day, day + 1h, c.step)), c.want) << "step " << c.step;
  }
  // An odd step: the point stands half the step, rounded down, after the bucket's start.
  auto odd = series(1, day, day + 1h, 1001);
  ASSERT_FALSE(odd.empty());
  const std::int64_t ts = base::to_millis(day + 59999ms);
  // Buckets are counted from the epoch, not from the start of the range. The integer division
  // finds the bucket's start, and 1001 / 2 rounds down to 500.
  EXPECT_EQ(base::to_millis(odd.front().TS), ts / 1001 * 1001 + 500);
}

TEST_F(ResultSeries, TargetSeriesKeepsPairsAndCountsStatuses) {
  const base::Time t0 = rfc3339("2026-03-02T10:00:00Z");
  // Target 1 falls into three groups inside one minute: family 4 single with two rows, family 4
  // warm with one, family 6 single with one. The 99 ms row of target 2 would raise a count or a
  // maximum if the read did not keep to its target.
  add({timed(1, t0, 10, 4), timed(1, t0 + 1s, 30, 4, "single", "down"),
       timed(1, t0 + 2s, 20, 4, "warm", "degraded"), timed(1, t0 + 3s, 40, 6, "single", "shielded"),
       timed(2, t0, 99)});
  auto points = series(1, t0, t0 + 1min, 60000);
  ASSERT_EQ(points.size(), 3u);
  // The points come ordered by family and then pair, so index 0 is family 4 single: (10 + 30) / 2
  // = 20 ms, with the down row's time counted in the average like the ok row's.
  const nlohmann::ordered_json single = to_json(points[0]);
  EXPECT_EQ(single["family"], 4);
  EXPECT_EQ(single["pair"], "single");
  EXPECT_EQ(single["n"], 2);
  EXPECT_DOUBLE_EQ(single["total"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(single["total_min"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(single["total_max"].get<double>(), 30.0);
  EXPECT_EQ(single["down"], 1);
  // A status count of zero is left out of the JSON instead of being written as 0.
  EXPECT_FALSE(single.contains("degraded"));
  EXPECT_EQ(points[1].Pair, "warm");
  EXPECT_EQ(points[1].Degraded, 1);
  EXPECT_EQ(points[2].Family, 6);
  // A status outside the known ones, here "shielded", is counted as unknown and its row is kept.
  EXPECT_EQ(points[2].Unknown, 1);

  // A target without results: an empty list, written "[]".
  auto none = series(3, t0, t0 + 1min, 60000);
  EXPECT_TRUE(none.empty());

  // An id that does not exist is not found for a global actor too, as is a target the actor
  // does not see.
  for (const Scope& actor : {Global(), support::scope_of("host", {99})}) {
    auto missing = TargetSeries(bg, *s_, actor, actor.IsGlobal() ? 42 : 1, t0, t0 + 1min, 60000);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(base::ErrKind::not_found)) << missing.error().message();
  }
}

TEST_F(ResultSeries, MinIsTheSmallestPositiveMinimumAcrossMonths) {
  // One 7-day bucket holds the turn of the month; February's rows include a zero total.
  const base::Time turn = rfc3339("2026-03-01T00:00:00Z");
  // Each month file gives one minimum, and zeros take part in it. Target 1 has 0 and 25 in
  // February and 12 in March, so the smallest positive month minimum is 12. Target 2 has 0 and 8
  // in March alone: that month's minimum is 0, no positive one is left, and the 8 is not reported.
  add({timed(1, turn - 1h, 0), timed(1, turn - 30min, 25), timed(1, turn + 1h, 12),
       timed(2, turn + 1h, 0), timed(2, turn + 2h, 8)});
  const std::int64_t week = 7 * 86'400'000LL;
  auto across = series(1, turn - 24h, turn + 24h, week);
  ASSERT_EQ(across.size(), 1u);
  // The row with the zero total still counts towards N, though it cannot become the minimum.
  EXPECT_EQ(across[0].N, 3);
  EXPECT_DOUBLE_EQ(across[0].Min, 12.0);
  EXPECT_DOUBLE_EQ(across[0].Max, 25.0);
  auto zero = series(2, turn, turn + 24h, week);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].Min, 0.0);
  // A minimum of 0 means that there is none, so the JSON has no "total_min" at all.
  EXPECT_FALSE(to_json(zero[0]).contains("total_min"));
}

TEST_F(ResultSeries, ServiceSeriesSplitsABucketAtTheMonthTurn) {
  const base::Time turn = rfc3339("2026-03-01T00:00:00Z");
  // One ordinary row lies in February's file and one in March's. Unlike TargetSeries, which merges
  // the two months into one point, ServiceSeries returns a point per month file, earlier month
  // first.
  add({timed(1, turn - 1h, 10), timed(1, turn + 1h, 30), timed(1, turn + 2h, 50, 0, "warm")});
  const std::int64_t ids[] = {1};
  struct Case {
    std::int64_t step;
    std::vector<std::int64_t> counts;
    bool sameTS;
  };
  // 1 March 2026 is no multiple of 7 days since the epoch, so its week bucket straddles it.
  const Case cases[] = {{7 * 86'400'000LL, {1, 1}, true}, {86'400'000LL, {1, 1}, false}};
  for (const Case& c : cases) {
    auto got = ServiceSeries(bg, *s_, Global(), 5, ids, turn - 24h, turn + 24h, c.step);
    ASSERT_TRUE(got) << got.error().message();
    // Indexing the map adds an empty list when the key is absent, so a missing series shows up in
    // the size check below and not as a crash.
    const auto& points = (*got)[ServiceKey{1, 0}];
    ASSERT_EQ(points.size(), c.counts.size()) << c.step;
    // With the week step both halves carry the middle of the same bucket, 26 February to 5 March,
    // which is 1 March 12:00. With the day step the rows are in different buckets and the times
    // differ.
    EXPECT_EQ(points[0].TS == points[1].TS, c.sameTS) << c.step;
    EXPECT_DOUBLE_EQ(points[0].Total, 10.0);
    EXPECT_DOUBLE_EQ(points[1].Total, 30.0);  // the warm row is no service reading
  }
}

// Targets 1 and 2 get the same rows; target 2's roll-ups are taken away so that it is read
// raw. Target 1 is rolled from 10:03 only, as a target that became dense then.
class ServiceRollups : public ResultSeries {
 protected:
  void SetUp() override {
    ResultSeries::SetUp();
    if (HasFatalFailure()) return;
    std::vector<checks::Result> rows;
    // 150 rows at 10 s spacing run from 10:00:00 to 10:24:50. The remainders 2, 5, 11 and 23 drift
    // against each other, so family, pair, status and total mix differently from minute to minute
    // and a wrong roll-up is unlikely to match by chance.
    for (int i = 0; i < 150; ++i) {
      for (std::int64_t t : {1, 2}) {
        checks::Result r =
            timed(t, t0 + std::chrono::seconds(10 * i), 5 + (i * 7) % 23, 4 + 2 * (i % 2),
                  i % 5 == 0 ? "warm" : "single", i % 11 == 0 ? "down" : "ok");
        r.RTT = std::chrono::microseconds(1000 + 37 * i);
        rows.push_back(r);
      }
    }
    add(rows);
    auto f = monthFile(5, "2026-03");
    ASSERT_TRUE(f);
    const std::int64_t since = base::to_millis(t0 + 3min);
    // The rows are written first and the roll-ups cut back afterwards. For target 1 the minute
    // rows before 10:03 must go along with the moved "since": a reader that ignored "since" would
    // then miss those minutes and disagree with target 2.
    for (const std::string& sql : std::vector<std::string>{
             "DELETE FROM results_rolled WHERE target = 2",
             "DELETE FROM results_1m WHERE target = 2",
             "UPDATE results_rolled SET since = " + std::to_string(since) + " WHERE target = 1",
             "DELETE FROM results_1m WHERE target = 1 AND ts < " + std::to_string(since)}) {
      ASSERT_TRUE(f->db().exec(sql)) << sql;
    }
  }
  std::map<ServiceKey, std::vector<ServicePoint>> read(std::int64_t step) {
    const std::int64_t ids[] = {1, 2};
    // The range runs from 10:00:30 to 10:20:10, so it begins and ends inside a minute. Those
    // partial minutes have no exact minute row and must come from the raw rows, even for target 1.
    auto got = ServiceSeries(bg, *s_, Global(), 5, ids, t0 + 30s, t0 + 20min + 10s, step);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::map<ServiceKey, std::vector<ServicePoint>>{});
  }
  const base::Time t0 = rfc3339("2026-03-02T10:00:00Z");
};

TEST_F(ServiceRollups, RolledReadingEqualsRawReading) {
  // One and five minutes can be put together from minute rows. 90 s cannot, because every other
  // bucket edge falls inside a minute.
  for (std::int64_t step : {60000LL, 300000LL, 90000LL}) {
    auto got = read(step);
    for (int family : {4, 6}) {
      const auto& rolledPoints = got[ServiceKey{1, family}];
      // Taking a second reference is fine here: inserting into a std::map leaves references to its
      // other elements valid.
      const auto& rawPoints = got[ServiceKey{2, family}];
      ASSERT_EQ(rolledPoints.size(), rawPoints.size()) << step;
      // Two empty series would compare equal and prove nothing.
      ASSERT_FALSE(rawPoints.empty());
      for (std::size_t i = 0; i < rawPoints.size(); ++i) {
        nlohmann::ordered_json a = to_json(rolledPoints[i]);
        nlohmann::ordered_json b = to_json(rawPoints[i]);
        // The target id is the one field that must differ. Everything else has to match, including
        // which fields the JSON leaves out.
        a.erase("target");
        b.erase("target");
        EXPECT_EQ(a, b) << "step " << step << " point " << i;
      }
    }
  }
}

TEST_F(ServiceRollups, OnlyWholeMinuteStepsReadTheRollups) {
  // Doctored minute rows show whether a reading used them.
  auto f = monthFile(5, "2026-03");
  // Only the counts are multiplied, and only for target 1. If a reading touches the minute rows,
  // its sum of N moves away from target 2's raw sum; if it reads raw rows, the sums stay equal.
  ASSERT_TRUE(f->db().exec("UPDATE results_1m SET n = n * 100 WHERE target = 1"));
  struct Case {
    std::int64_t step;
    bool rolled;
  };
  for (const Case c : {Case{300000, true}, Case{90000, false}}) {
    std::int64_t n1 = 0, n2 = 0;
    auto got = read(c.step);
    for (const auto& p : got[ServiceKey{1, 4}]) n1 += p.N;
    for (const auto& p : got[ServiceKey{2, 4}]) n2 += p.N;
    EXPECT_EQ(n1 != n2, c.rolled) << c.step << ": " << n1 << " vs " << n2;
  }
}

TEST_F(ResultSeries, AverageMedianAndP90FromFiveValues) {
  const base::Time t0 = rfc3339("2026-03-02T10:00:00Z");
  // Values 5, 1, 4, 2, 3 ms; target 5 has a TTFB, which is its value instead of its total.
  std::vector<checks::Result> rows = {timed(1, t0, 5), timed(2, t0, 1), timed(3, t0, 4),
                                      timed(4, t0, 2), timed(5, t0, 90)};
  // The last row is target 5. Its total of 90 ms would be the largest value if it were used; with
  // the TTFB it counts as 3 ms.
  rows.back().TTFB = 3ms;
  add(rows);
  struct Case {
    std::vector<std::int64_t> ids;
    double median, p90;
  };
  // Sorted, the five values are 1, 2, 3, 4, 5: the median is 3 and P90 is 5, one of the values and
  // not an interpolated 4.6. With four targets both stay 0, the sign that there are too few
  // values.
  const Case cases[] = {{{1, 2, 3, 4, 5}, 3, 5}, {{1, 2, 3, 4}, 0, 0}};
  for (const Case& c : cases) {
    auto got = AverageSeries(bg, *s_, Global(), 5, c.ids, t0, t0 + 1min, 60000);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    const AveragePoint& p = got->front();
    // The number of targets is reported even when there are too few of them for a median.
    EXPECT_EQ(p.Targets, static_cast<std::int64_t>(c.ids.size()));
    EXPECT_DOUBLE_EQ(p.Median, c.median);
    EXPECT_DOUBLE_EQ(p.P90, c.p90);
    EXPECT_EQ(to_json(p).contains("median"), c.median != 0);
  }
  // Ids outside the scope are dropped; none left is an empty list, no error.
  auto none = AverageSeries(bg, *s_, support::scope_of("host", {99}), 5,
                            std::vector<std::int64_t>{1, 2}, t0, t0 + 1min, 60000);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(ResultSeries, ExtraSeriesReadsFieldPaths) {
  const base::Time t0 = rfc3339("2026-03-02T10:00:00Z");
  std::vector<checks::Result> rows;
  for (int i = 0; i < 3; ++i) {
    checks::Result r = timed(1, t0 + std::chrono::seconds(i), 10);
    r.Extra = "{\"tls\":{\"days_left\":" + std::to_string(10 + i) + "}}";
    rows.push_back(r);
  }
  checks::Result other = timed(1, t0 + 2min, 10);
  other.Extra = R"({"other":1})";
  rows.push_back(other);
  add(rows);

  // The two names that cannot be read are dropped without an error as long as one readable name is
  // left.
  const std::vector<std::string> fields = {"tls.days_left", "Bad.Field", "a..b"};
  auto got = ExtraSeries(bg, *s_, Global(), 1, fields, t0, t0 + 5min, 60000);
  ASSERT_TRUE(got) << got.error().message();
  // The range spans five minutes but two of them hold rows: minutes without rows give no point.
  // The first has 10, 11 and 12 days, so the average is 11 and the maximum 12.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].N, 3);
  EXPECT_EQ((*got)[0].Avg, (std::map<std::string, double>{{"tls.days_left", 11}}));
  EXPECT_EQ((*got)[0].Max, (std::map<std::string, double>{{"tls.days_left", 12}}));
  // Rows without any asked field still count, with empty maps.
  EXPECT_EQ((*got)[1].N, 1);
  EXPECT_EQ(to_json((*got)[1]).dump(), R"({"t":"2026-03-02T10:02:30Z","n":1,"avg":{},"max":{}})");

  const std::vector<std::string> unreadable = {"Bad.Field", "a..b"};
  auto refused = ExtraSeries(bg, *s_, Global(), 1, unreadable, t0, t0 + 5min, 60000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrKind::not_found));
  EXPECT_EQ(refused.error().message(), "no readable field asked for: not found");
  auto unknown = ExtraSeries(bg, *s_, Global(), 42, fields, t0, t0 + 5min, 60000);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(base::ErrKind::not_found));
}

TEST(JsonNumberAt, WalksObjectsOnly) {
  const auto doc = nlohmann::json::parse(R"({"a":{"b":true,"c":false,"n":2.5,"s":"7","z":null},
                                             "x":"7","arr":[1]})");
  struct Case {
    const char* path;
    std::optional<double> want;
  };
  // Booleans count as 1 and 0. Text such as "7" is not converted, and a path that runs on through
  // a value that is no object, as a.b.c does through true, finds nothing.
  const Case cases[] = {
      {"a.b", 1.0},
      {"a.c", 0.0},
      {"a.n", 2.5},
      {"a", std::nullopt},
      {"x", std::nullopt},
      {"a.s", std::nullopt},
      {"a.z", std::nullopt},
      {"arr", std::nullopt},
      {"a.b.c", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonNumberAt(doc, c.path), c.want) << c.path;
}

TEST_F(ResultSeries, AReadWhoseContextEndedGivesNoPoints) {
  const base::Time t0 = rfc3339("2026-03-02T10:00:00Z");
  add({timed(1, t0, 10)});
  const base::Context done = base::Context::background().with_cancel();
  // Cancelling before the first read keeps the test free of timing. Each read must fail with
  // canceled, since an empty list would look like a target without results.
  done.cancel();
  const std::int64_t ids[] = {1};
  auto target = TargetSeries(done, *s_, Global(), 1, t0, t0 + 1min, 60000);
  ASSERT_FALSE(target);
  EXPECT_TRUE(target.error().is(base::ErrKind::canceled)) << target.error().message();
  auto service = ServiceSeries(done, *s_, Global(), 5, ids, t0, t0 + 1min, 60000);
  ASSERT_FALSE(service);
  EXPECT_TRUE(service.error().is(base::ErrKind::canceled)) << service.error().message();
  const std::vector<std::string> fields = {"x"};
  auto extra = ExtraSeries(done, *s_, Global(), 1, fields, t0, t0 + 1min, 60000);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().is(base::ErrKind::canceled)) << extra.error().message();
}

}  // namespace kestrane::store::testing
