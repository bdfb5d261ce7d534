// The availability bars of status page lines: hourly and daily strips over seeded counts in
// the Berlin zone (labels local, day keys UTC), the carried reading, the live class of the
// current period, the word rules, and one fetch per target against a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "checks/result.hpp"
#include "store/inventory/monitors.hpp"
#include "store/results/results.hpp"
#include "support/time.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using support::utc;

// Checks the wording and class rules as plain tables, then builds strips for a fixed moment and
// compares their classes, titles and totals. Most strip tests mark their targets as already
// fetched and fill the hourly or daily rows by hand, so days() works on known counts; the last one
// lets it read results from the store. Rows are built from UTC times, while the hours in the
// expected titles are Berlin's, one hour ahead on these dates.
TEST(BarWords, ShareTable) {
  // Degraded targets still count as operational: with 1 up and 1 degraded of 3, the text says 2 of
  // 3. Only when the two together reach the total does it speak of degraded ones. Maintenance
  // decides the class only if nothing is up; with 1 of 3 up the line stays partial.
  const struct {
    std::int64_t up, degraded, total;
    bool maint;
    std::string cls, words;
  } cases[] = {
      {0, 0, 0, false, "unknown", "No data"},
      {3, 0, 3, false, "ok", "Operational"},
      {0, 0, 2, true, "maint", "Maintenance"},
      {0, 0, 2, false, "down", "Down"},
      {2, 1, 3, false, "warn", "Operational — 1 of 3 degraded"},
      {1, 1, 3, false, "warn", "Partial — 2 of 3 operational"},
      {1, 0, 3, true, "warn", "Partial — 1 of 3 operational"},
      {0, 2, 2, false, "warn", "Operational — 2 of 2 degraded"},
  };
  for (const auto& c : cases) {
    const auto [cls, words] = share(c.up, c.degraded, c.total, c.maint);
    EXPECT_EQ(cls, c.cls) << c.up << "/" << c.degraded << "/" << c.total;
    EXPECT_EQ(words, c.words) << c.up << "/" << c.degraded << "/" << c.total;
  }
}

TEST(BarWords, PercentAndLengthTexts) {
  // Shares are rounded to two decimals and lose their trailing zeros, so 0.99999 becomes "100 %"
  // although it is below 1.
  const struct {
    double r;
    const char* want;
  } pcts[] = {{0.99987, "99.99 %"}, {0.999, "99.9 %"}, {1, "100 %"},  {0.99999, "100 %"},
              {0, "0 %"},           {0.5, "50 %"},     {0.1, "10 %"}, {0.12345, "12.35 %"}};
  for (const auto& c : pcts) EXPECT_EQ(pctOf(c.r), c.want) << c.r;
  // Zero and negative lengths fall back to 24 hours. Above 72 hours the length is given in days,
  // rounded up: 73 hours are 4 days and 100 are 5.
  const struct {
    int h;
    const char* want;
  } lengths[] = {{0, "24 hours"}, {-5, "24 hours"}, {24, "24 hours"}, {72, "72 hours"},
                 {73, "4 days"},  {100, "5 days"},  {168, "7 days"}};
  for (const auto& c : lengths) EXPECT_EQ(barsText(c.h), c.want) << c.h;
  // Both lower limits belong to the better class: 0.999 is still ok and 0.95 still warn.
  const struct {
    double r;
    const char* want;
  } classes[] = {{1, "ok"}, {0.999, "ok"}, {0.998, "warn"}, {0.95, "warn"}, {0.949, "down"}};
  for (const auto& c : classes) EXPECT_EQ(classOfShare(c.r), c.want) << c.r;
}

class BarsTest : public UITest {
 protected:
  // 11:30 in Berlin (CET).
  const base::Time now = utc(2026, 3, 7, 10, 30);
  // The first hour of a 24-hour strip: 6 Mar 12:00 in Berlin.
  const base::Time start = utc(2026, 3, 6, 11);
  support::ZoneFor zone{"Europe/Berlin"};

  // Bars whose rows are seeded instead of fetched.
  statusBars seeded(int barHours) {
    statusBars b(*ui, now, barHours);
    // A target in this set is not read from the store, so one without seeded rows, such as target
    // 2, simply has no data.
    for (const std::int64_t t : {1, 2, 3, 4, 5, 6}) b.fetched.insert(t);
    return b;
  }
  // The count n includes the maintenance runs, so the runs that are measured are n less maint.
  static store::AvailHour hour(base::Time h, std::int64_t n, std::int64_t down,
                               std::int64_t maint = 0) {
    return {h + 30min, n, down, maint};  // the store stamps the bucket's middle
  }
  static store::AvailDay day(base::Time d, std::int64_t ok, std::int64_t down,
                             std::int64_t unknown = 0) {
    store::AvailDay r;
    r.Day = d;
    r.OK = ok;
    r.Down = down;
    r.Unknown = unknown;
    return r;
  }
};

TEST_F(BarsTest, HourlyStripCarriesReadingsAndShowsTheLiveHour) {
  statusBars b = seeded(24);
  // The hours at 13:00 and 18:00 local time are left out on purpose, so that the reading before
  // them has to be carried over.
  b.hourRows[1] = {hour(start, 1000, 0), hour(start + 2h, 1001, 0, 1), hour(start + 3h, 3, 0, 3),
                   hour(start + 4h, 20, 1), hour(start + 5h, 10, 5)};
  const std::int64_t one[] = {1};
  const barStrip s = b.days(one, "warn");
  ASSERT_EQ(s.bars.size(), 24u);
  const std::vector<statusDay> head = {
      {"ok", "6 Mar 12:00 — 100 %"},
      {"ok", "6 Mar 13:00 — no run this hour; the reading of 6 Mar 12:00 holds"},
      {"maint", "6 Mar 14:00 — 100 % · maintenance"},
      {"maint", "6 Mar 15:00 — maintenance"},
      {"warn", "6 Mar 16:00 — 95 %"},
      {"down", "6 Mar 17:00 — 50 %"},
      {"down", "6 Mar 18:00 — no run this hour; the reading of 6 Mar 17:00 holds"},
  };
  EXPECT_EQ(std::vector<statusDay>(s.bars.begin(), s.bars.begin() + 7), head);
  // The current hour has no row, so it takes the class passed to days() instead of carrying the
  // "down" of 17:00.
  EXPECT_EQ(s.bars.back(), (statusDay{"warn", "7 Mar 11:00 — now"}));
  EXPECT_EQ(s.measured, 4);  // the maintenance-only hour is not measured
  // Measured runs are 1000, 1000 (1001 less one in maintenance), 0, 20 and 10, in all 2030. Six of
  // them were down, which leaves 2024.
  EXPECT_EQ(s.availability, pctOf(2024.0 / 2030.0));
  EXPECT_EQ(s.availability, "99.7 %");
}

TEST_F(BarsTest, CurrentHourAndTheDayBeforeTheStrip) {
  statusBars b = seeded(24);
  // Target 3 last read down five hours before the strip; targets 4 and 5 share one hour.
  b.hourRows[3] = {hour(start - 5h, 5, 5)};
  b.hourRows[4] = {hour(start, 10, 0)};
  b.hourRows[5] = {hour(start, 10, 10)};
  const std::int64_t none[] = {2}, carried[] = {3}, merged[] = {4, 5};

  const barStrip empty = b.days(none, "unknown");
  EXPECT_EQ(empty.bars.back(), (statusDay{"none", "7 Mar 11:00 — no data"}));
  EXPECT_EQ(empty.availability, "");
  EXPECT_EQ(empty.measured, 0);
  // Like "unknown", the class "ext" says nothing about the current hour, so the bar stays "none";
  // "warn" below does colour it.
  EXPECT_EQ(b.days(none, "ext").bars.back().Class, "none");
  EXPECT_EQ(b.days(none, "warn").bars.back(), (statusDay{"warn", "7 Mar 11:00 — now"}));

  // The last reading is at 06:00 UTC, 07:00 in Berlin, and holds from the first bar to the current
  // one because the live class is unknown. Carried hours are shown but not measured.
  const barStrip held = b.days(carried, "unknown");
  EXPECT_EQ(
      held.bars.front(),
      (statusDay{"down", "6 Mar 12:00 — no run this hour; the reading of 6 Mar 07:00 holds"}));
  EXPECT_EQ(held.bars.back().Class, "down");
  EXPECT_EQ(held.measured, 0);

  // The counts are added before they are judged: 10 of 20 runs were up, so the hour is at 50 % and
  // "down", though one target had no failure.
  const barStrip both = b.days(merged, "ok");
  EXPECT_EQ(both.bars.front(), (statusDay{"down", "6 Mar 12:00 — 50 %"}));
  EXPECT_EQ(both.availability, "50 %");
}

TEST_F(BarsTest, StripLengthDecidesHoursOrDays) {
  const std::int64_t none[] = {2};
  // 72 hours is the longest hourly strip; 73 already gives four daily bars, from 4 to 7 March. The
  // current period is included, so 72 bars ending at 11:00 on 7 March begin at 12:00 on 4 March.
  const struct {
    int barHours;
    std::size_t bars;
    std::string first;
  } cases[] = {
      {0, 24, "6 Mar 12:00 — no data"},  {-1, 24, "6 Mar 12:00 — no data"},
      {72, 72, "4 Mar 12:00 — no data"}, {73, 4, "4 Mar — no data"},
      {168, 7, "1 Mar — no data"},
  };
  for (const auto& c : cases) {
    statusBars b = seeded(c.barHours);
    const barStrip s = b.days(none, "unknown");
    ASSERT_EQ(s.bars.size(), c.bars) << c.barHours;
    EXPECT_EQ(s.bars.front().Title, c.first) << c.barHours;
  }
}

TEST_F(BarsTest, DailyStripScoresDaysAndToday) {
  statusBars b = seeded(96);
  // The shares lie around the class limits: 998 of 1000 is just below ok and 949 just below warn.
  b.dayRows[1] = {day(utc(2026, 3, 4), 999, 1), day(utc(2026, 3, 5), 998, 2),
                  day(utc(2026, 3, 6), 949, 51), day(utc(2026, 3, 7), 0, 0, 12)};
  // Two targets' rows of one day add up.
  b.dayRows[2] = {day(utc(2026, 3, 4), 1000, 0)};
  const std::int64_t both[] = {1, 2}, quiet[] = {3};
  const barStrip s = b.days(both, "warn");
  const std::vector<statusDay> want = {
      {"ok", "4 Mar — 99.95 %"},
      {"warn", "5 Mar — 99.8 %"},
      {"down", "6 Mar — 94.9 %"},
      // Only unknown results today: no data, whatever the line says now.
      {"none", "7 Mar — no data"},
  };
  EXPECT_EQ(s.bars, want);
  EXPECT_EQ(s.measured, 3);
  // On 4 March the two targets give 1999 of 2000, and the next two days add 1000 runs each, hence
  // 4000. Today's 12 unknown results are in neither number.
  EXPECT_EQ(s.availability, pctOf((1999.0 + 998 + 949) / 4000.0));

  // This target has no row at all for today, so the live class applies, unlike above, where a row
  // with only unknown results kept the bar at "none".
  const barStrip live = b.days(quiet, "warn");
  EXPECT_EQ(live.bars.back(), (statusDay{"warn", "7 Mar — today"}));
  EXPECT_EQ(live.bars.front(), (statusDay{"none", "4 Mar — no data"}));
  EXPECT_EQ(b.days(quiet, "unknown").bars.back().Class, "none");
}

TEST_F(BarsTest, WarmReadsEachTargetOnceFromTheStore) {
  store::Target t;
  t.Kind = "http";
  t.Key = "http:https://a.test/";
  t.Params = R"({"url":"https://a.test/"})";
  store::Monitor m;
  m.Name = "a";
  auto made = store::CreateMonitor(*st, store::Global(), m, t, now - 48h);
  ASSERT_TRUE(made) << made.error().message();
  const std::int64_t target = made->Target;
  const auto result = [&](base::Time ts, const char* status) {
    checks::Result r;
    r.Target = target;
    r.TS = ts;
    r.Status = status;
    return r;
  };
  // The first two results are a minute apart in the same hour, one ok and one down, which makes
  // that hour 50 %.
  const std::vector<checks::Result> first = {
      result(now - 2h, "ok"), result(now - 2h + 1min, "down"), result(now - 1h, "ok")};
  ASSERT_TRUE(store::AddResults(*st, first));

  statusBars b(*ui, now, 24);
  const std::int64_t ids[] = {target};
  const barStrip s = b.days(ids, "unknown");
  EXPECT_EQ(s.measured, 2);
  // Index 23 is the current hour, 11:00 in Berlin, so 21 is 09:00 and 22 is 10:00.
  EXPECT_EQ(s.bars[21], (statusDay{"down", "7 Mar 09:00 — 50 %"}));
  EXPECT_EQ(s.bars[22], (statusDay{"ok", "7 Mar 10:00 — 100 %"}));

  // Counts stored after the first fetch are not read again in the same rendering.
  const std::vector<checks::Result> later = {result(now - 3h, "down")};
  ASSERT_TRUE(store::AddResults(*st, later));
  EXPECT_EQ(b.days(ids, "unknown").measured, 2);
  // A new object starts with nothing fetched and reads the store again, so the added hour brings
  // the measured count to 3.
  statusBars fresh(*ui, now, 24);
  EXPECT_EQ(fresh.days(ids, "unknown").measured, 3);
}

}  // namespace
}  // namespace kestrane::ui::testing
