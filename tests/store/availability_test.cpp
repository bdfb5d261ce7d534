// The daily availability roll-up, the hour view and the maintenance spans they shade with.
#include "store/results/availability.hpp"

#include <gtest/gtest.h>

#include "results_fixture.hpp"
#include "store/frame/scope.hpp"
#include "store/results/spans.hpp"
#include "support/time.hpp"

namespace kestrane::store::testing {
namespace {

using namespace std::chrono_literals;
using support::utc;

// The host decides which host's file the result belongs to, and the pair tells a "warm" result
// from the ordinary "single" one.
checks::Result at(std::int64_t target, base::Time ts, std::string status, std::int64_t host = 0,
                  std::string pair = "single") {
  checks::Result r = R(target, ts, std::move(status));
  r.Host = host;
  r.Pair = std::move(pair);
  return r;
}

class Availability : public ResultsStore {
 protected:
  // Midnight UTC, so that day + 13h reads as 13:00 of the day under test.
  const base::Time day = utc(2026, 3, 10);

  // A closed time left out is the zero time and means the window was never closed early.
  void window(const std::string& kind, std::int64_t ref, base::Time from, base::Time to,
              const std::string& recurrence = "", base::Time closed = {}) {
    insert(
        "INSERT INTO maintenance_windows (scope_kind, scope_ref, from_ts, to_ts, recurrence, "
        "created, closed) VALUES (?,?,?,?,?,1,?)",
        kind, ref, base::to_unix(from), base::to_unix(to), recurrence, base::to_unix(closed));
  }
  // Gives -1 when the day has no marker, which keeps "never rolled" apart from "rolled with 0
  // targets".
  std::int64_t rolledTargets(base::Time d) {
    auto n = s_->rollups()
                 .db()
                 .query("SELECT targets FROM rolled WHERE day = ?", base::to_unix(d))
                 .one<std::int64_t>();
    return n.value_or(-1);
  }
  // Targets without counts have no entry in the map. The tests index it with [], which then yields
  // an empty list, so they assert the size before taking an element.
  std::map<std::int64_t, std::vector<AvailDay>> rows(base::Time from, base::Time to) {
    const std::int64_t ids[] = {1, 2, 3};
    auto r = AvailDaysOf(*s_, Global(), ids, from, to);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(std::map<std::int64_t, std::vector<AvailDay>>{});
  }

  // Target 1 (host 0) has one result of every class, a warm down and neighbours outside the
  // day; target 2 has results in the files of hosts 1 and 2, where its two monitors sit.
  void seedDay() {
    addHost(1);
    addHost(2);
    addTarget(1);
    addTarget(2);
    // These monitors tie target 2 to both hosts. Without the one on host 2, a window on that host
    // would have no tie to the target.
    addMonitor(2, 2, 0);
    addMonitor(2, 1, 0);
    add({at(1, day + 1h, "ok"), at(1, day + 2h, "down"), at(1, day + 3h, "degraded"),
         at(1, day + 4h, "unknown"), at(1, day + 5h, ""), at(1, day + 6h, "maintenance"),
         at(1, day + 7h, "shielded"), at(1, day + 8h, "down", 0, "warm"), at(1, day - 1ms, "down"),
         at(1, day + 24h, "down")});
    add({at(2, day + 10h, "ok", 1), at(2, day + 12h, "down", 1), at(2, day + 13h, "down", 2),
         at(2, day + 13h + 30min, "down", 2, "warm"), at(2, day + 20h, "down", 2)});
  }
};

TEST_F(Availability, RollUpDayCountsClassesAcrossHostFilesAndShadesSpans) {
  seedDay();
  window("host", 2, day + 12h + 30min, day + 14h);

  // Any instant of the day names the whole day: the result at 20:00 is counted although the call
  // passes 15:00, and the marker is stored under midnight.
  auto n = RollUpDay(*s_, day + 15h);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(rolledTargets(day), 2);

  auto got = rows(day, day);
  ASSERT_EQ(got[1].size(), 1u);
  // Of the ten seeded results seven count, as 1 + 1 + 1 + 2 + 2. The warm down and the two
  // neighbours at day - 1ms and day + 24h are left out; the warm one at 08:00 does not move the
  // last time from 07:00 either.
  EXPECT_EQ(got[1][0], (AvailDay{1, day, 1, 1, 1, 2, 2, day + 1h, day + 7h}));
  // The down of host 2's file inside the window is other; the warm one changes nothing.
  ASSERT_EQ(got[2].size(), 1u);
  // The downs at 12:00 and 20:00 lie outside the window from 12:30 to 14:00 and stay downs; the
  // one at 13:00 moves to other. First and last span both host files.
  EXPECT_EQ(got[2][0], (AvailDay{2, day, 1, 2, 0, 1, 0, day + 10h, day + 20h}));
}

TEST_F(Availability, RollingAgainReplacesCountsAndAnEmptyDayIsMarked) {
  seedDay();
  ASSERT_TRUE(RollUpDay(*s_, day));
  // Without a window the downs at 12:00, 13:00 and 20:00 all count; the warm one at 13:30 still
  // does not.
  EXPECT_EQ(rows(day, day)[2][0].Down, 3);
  // A window declared afterwards: the next roll of the day replaces the counts.
  window("all", 0, day, day + 24h);
  ASSERT_TRUE(RollUpDay(*s_, day));
  EXPECT_EQ(rows(day, day)[2][0].Down, 0);
  EXPECT_EQ(rows(day, day)[2][0].Other, 3);

  // A day without results still gets its marker, with 0 targets, but no rows of counts.
  auto empty = RollUpDay(*s_, day + 5 * 24h);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, 0);
  EXPECT_EQ(rolledTargets(day + 5 * 24h), 0);
  EXPECT_TRUE(rows(day + 5 * 24h, day + 5 * 24h).empty());
}

TEST_F(Availability, MissingDaysRunsThroughToAndSkipsMonthsWithoutFiles) {
  // This one result creates the only month there is, March. February has no file, so its days are
  // never offered.
  add({at(1, utc(2026, 3, 2, 9), "ok")});
  ASSERT_TRUE(RollUpDay(*s_, utc(2026, 3, 2)));
  struct Case {
    base::Time from, to;
    int limit;
    std::vector<base::Time> want;
  };
  // From 27 February to 4 March, the two February days fall away for want of a file and 2 March
  // because it is rolled. That leaves 1, 3 and 4 March, the last one offered although the range
  // ends at 10:00. Limit 0 means no limit; limit 2 keeps the earliest two.
  const Case cases[] = {
      {utc(2026, 2, 27),
       utc(2026, 3, 4, 10),
       0,
       {utc(2026, 3, 1), utc(2026, 3, 3), utc(2026, 3, 4)}},
      {utc(2026, 2, 27), utc(2026, 3, 4, 10), 2, {utc(2026, 3, 1), utc(2026, 3, 3)}},
      {utc(2026, 2, 1), utc(2026, 2, 28, 23), 0, {}},
  };
  for (const Case& c : cases) {
    auto got = MissingDays(*s_, c.from, c.to, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << base::rfc3339(c.from) << " limit " << c.limit;
  }
}

TEST_F(Availability, UnmarkedDaysAreOfferedAgain) {
  add({at(1, day + 1h, "ok")});
  ASSERT_TRUE(RollUpDay(*s_, day));
  EXPECT_TRUE(MissingDays(*s_, day, day, 0)->empty());
  const base::Time days[] = {day};
  // Removes only the marker, which is what MissingDays goes by.
  ASSERT_TRUE(UnmarkRolled(*s_, days));
  EXPECT_EQ(*MissingDays(*s_, day, day, 0), std::vector<base::Time>{day});
  EXPECT_EQ(rows(day, day)[1].size(), 1u);  // the counts stay until rolled anew
}

TEST_F(Availability, PruneKeepsTheDayOfBefore) {
  add({at(1, day + 1h, "ok"), at(1, day + 25h, "ok")});
  ASSERT_TRUE(RollUpDay(*s_, day));
  ASSERT_TRUE(RollUpDay(*s_, day + 24h));
  // The limit is 15:00 on the 11th, yet that whole day stays and only the 10th goes. The marker
  // goes with the counts, as the last check shows.
  auto n = PruneAvailability(*s_, day + 24h + 15h);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto left = rows(day, day + 24h);
  ASSERT_EQ(left[1].size(), 1u);
  EXPECT_EQ(left[1][0].Day, day + 24h);
  EXPECT_EQ(*RolledDays(*s_, day, day + 24h), std::set<std::int64_t>{base::to_unix(day + 24h)});
}

TEST_F(Availability, HoursCountDownsApartInsideSpans) {
  seedDay();
  addTarget(3);
  window("host", 2, day + 12h + 30min, day + 14h);
  const std::int64_t ids[] = {2, 3};
  // The step is in milliseconds, here one hour. Each bucket is stamped with its middle, so results
  // from 10:00 to 11:00 appear at 10:30.
  auto got = AvailHours(base::Context::background(), *s_, Global(), ids, day, day + 24h, 3600000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE((*got)[3].empty());
  // After the time come all results, the downs outside a span and the downs inside one. The down
  // at 12:00 counts as outside because its own time is before 12:30, even though its bucket is
  // stamped 12:30.
  const std::vector<AvailHour> want = {
      {day + 10h + 30min, 1, 0, 0},
      {day + 12h + 30min, 1, 1, 0},
      {day + 13h + 30min, 2, 0, 2},  // the warm down counts here, inside the span too
      {day + 20h + 30min, 1, 1, 0},
  };
  EXPECT_EQ((*got)[2], want);

  // Steps below a second are a second.
  auto fine = AvailHours(base::Context::background(), *s_, Global(), ids, day, day + 24h, 0);
  ASSERT_TRUE(fine) << fine.error().message();
  ASSERT_FALSE((*fine)[2].empty());
  // A step of 0 becomes one second, whose middle is 500ms after 10:00.
  EXPECT_EQ((*fine)[2][0].TS, day + 10h + 500ms);
}

// --- spans ---

MaintenanceWindow win(base::Time from, base::Time to, std::string recurrence = "",
                      base::Time closed = {}) {
  MaintenanceWindow w;
  w.ScopeKind = "all";
  w.From = from;
  w.To = to;
  w.Recurrence = std::move(recurrence);
  w.Closed = closed;
  return w;
}

TEST(Spans, DailyWindowsFollowTheLocalClockAcrossMidnightAndTheClockChange) {
  // Daily windows repeat by the local clock, so the expected spans hold only while this zone is in
  // force.
  support::ZoneFor berlin("Europe/Berlin");
  // 22:00 to 02:00 Berlin time; the clocks go forward in the night to 2026-03-29.
  const base::Time from = support::rfc3339("2026-03-27T23:00:00Z");  // 28th, 00:00 local
  const base::Time to = support::rfc3339("2026-03-29T22:00:00Z");    // 30th, 00:00 local
  struct Case {
    const char* name;
    MaintenanceWindow w;
    std::vector<Span> want;
  };
  const auto t = [](const char* s) { return support::rfc3339(s); };
  // In the first case the evening of the 27th began at 21:00Z and is cut to the start of the
  // range. The next runs from 21:00Z to 01:00Z, the instant the clocks change. On the 29th, 22:00
  // in Berlin is already 20:00Z, and that span is cut at the end of the range. Adding 24 hours
  // each time would start it an hour late.
  const Case cases[] = {
      {"since March",
       win(t("2026-03-01T21:00:00Z"), t("2026-03-02T01:00:00Z"), "daily"),
       {{from, t("2026-03-28T01:00:00Z")},
        {t("2026-03-28T21:00:00Z"), t("2026-03-29T01:00:00Z")},
        {t("2026-03-29T20:00:00Z"), to}}},
      {"starting on the 28th: the evening before does not count",
       win(t("2026-03-28T21:00:00Z"), t("2026-03-29T01:00:00Z"), "daily"),
       {{t("2026-03-28T21:00:00Z"), t("2026-03-29T01:00:00Z")}, {t("2026-03-29T20:00:00Z"), to}}},
      {"an end not after the start",
       win(t("2026-03-01T21:00:00Z"), t("2026-03-01T21:00:00Z"), "daily"),
       {}},
      {"closed on the 28th at noon",
       win(t("2026-03-01T21:00:00Z"), t("2026-03-02T01:00:00Z"), "daily",
           t("2026-03-28T12:00:00Z")),
       {{from, t("2026-03-28T01:00:00Z")}}},
      {"one-off without an end",
       win(t("2026-03-28T10:00:00Z"), {}),
       {{t("2026-03-28T10:00:00Z"), to}}},
      {"one-off closed early",
       win(t("2026-03-28T10:00:00Z"), {}, "", t("2026-03-28T11:00:00Z")),
       {{t("2026-03-28T10:00:00Z"), t("2026-03-28T11:00:00Z")}}},
      {"one-off wholly before the range",
       win(t("2026-03-01T10:00:00Z"), t("2026-03-02T10:00:00Z")),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(spansOf(c.w, from, to), c.want) << c.name;
}

TEST(Spans, MergeJoinsOverlappingAndTouchingSpans) {
  const base::Time t0 = utc(2026, 3, 1);
  // The input is out of order on purpose. 0h-1h and 1h-2h only touch and still join, and 1h30-2h
  // lies inside them; the gap from 2h to 3h keeps the last span apart.
  EXPECT_EQ(
      mergeSpans({{t0 + 3h, t0 + 4h}, {t0, t0 + 1h}, {t0 + 1h, t0 + 2h}, {t0 + 90min, t0 + 2h}}),
      (std::vector<Span>{{t0, t0 + 2h}, {t0 + 3h, t0 + 4h}}));
}

TEST_F(Availability, WindowSpansFollowTheTies) {
  // Target 1: a monitor on site 5 of customer 7, whose parent is reseller 8 under reseller 9;
  // site 5 moved to host 3 at noon. Target 2 is owned by host 3. Target 3 has no monitor.
  addHost(3);
  seed_customer("top", 0, "reseller", 9);
  seed_customer("reseller", 9, "reseller", 8);
  seed_customer("customer", 8, "customer", 7);
  seed_site("s5.example", 7, 0, 5);
  for (std::int64_t id : {1, 2, 3}) addTarget(id);
  addMonitor(1, 0, 5);
  // An end of 0 leaves the placement open, so site 5 is on host 3 from noon onwards.
  insert("INSERT INTO placements (site, host, from_ts, to_ts) VALUES (5, 3, ?, 0)",
         base::to_unix(day + 12h));
  // Ties target 2 to host 3 directly, without any monitor.
  exec("UPDATE targets SET owner_host = 3 WHERE id = 2");

  using Want = std::map<std::int64_t, std::vector<Span>>;
  const Span whole{day, day + 24h};
  struct Case {
    std::string kind;
    std::int64_t ref;
    Want want;
  };
  // Host 3 reaches target 1 only from noon, through the placement, but target 2 all day. A
  // customer window covers the customer and its direct children, so 7 and 8 match while 9, two
  // levels up, does not. An unknown kind matches nothing, and target 3 is reached by "all" alone.
  const Case cases[] = {
      {"host", 3, {{1, {{day + 12h, day + 24h}}}, {2, {whole}}}},
      {"site", 5, {{1, {whole}}}},
      {"customer", 7, {{1, {whole}}}},
      {"customer", 8, {{1, {whole}}}},
      {"customer", 9, {}},
      {"all", 0, {{1, {whole}}, {2, {whole}}, {3, {whole}}}},
      {"team", 3, {}},
  };
  const std::int64_t ids[] = {1, 2, 3};
  for (const Case& c : cases) {
    exec("DELETE FROM maintenance_windows");
    // Wider than the range asked for on both sides, so the expected whole day also shows that
    // spans are cut to the range.
    window(c.kind, c.ref, day - 24h, day + 48h);
    auto got = WindowSpans(*s_, ids, day, day + 24h);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.kind << " " << c.ref;
  }

  // Closed at its own start: nowhere. Two touching windows: one span.
  exec("DELETE FROM maintenance_windows");
  window("all", 0, day + 1h, day + 2h, "", day + 1h);
  EXPECT_TRUE(WindowSpans(*s_, ids, day, day + 24h)->empty());
  // Both windows reach target 1, one by its site and one by the customer, and 02:00-03:00 joins
  // 03:00-04:00.
  window("site", 5, day + 2h, day + 3h);
  window("customer", 7, day + 3h, day + 4h);
  EXPECT_EQ((*WindowSpans(*s_, ids, day, day + 24h))[1], (std::vector<Span>{{day + 2h, day + 4h}}));
}

}  // namespace
}  // namespace kestrane::store::testing
