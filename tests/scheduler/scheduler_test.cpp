#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace kestrane::scheduler {
namespace {

using namespace std::chrono_literals;

const Time T = base::from_unix(1'700'000'000);

Entry entry(int64_t id, Duration interval, std::string bucket = "", Priority prio = 1,
            std::string kind = "") {
  Entry e;
  e.ID = id;
  e.Interval = interval;
  e.Bucket = std::move(bucket);
  e.Priority = prio;
  e.Kind = std::move(kind);
  return e;
}

std::vector<int64_t> ids(const std::vector<Run>& runs) {
  std::vector<int64_t> out;
  for (const auto& r : runs) out.push_back(r.ID);
  return out;
}

void done_all(Scheduler& s, const std::vector<Run>& runs) {
  for (const auto& r : runs) s.Done(r.ID);
}

TEST(Phase, SpreadsByHashOfTheId) {
  struct Case {
    int64_t id;
    Duration span;
    Duration want;
  } cases[] = {
      {1, 60s, 26'074'584'996ns},
      {1, 300s, 206'074'584'996ns},
      {2, 60s, 46'977'353'223ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phase(c.id, c.span), c.want) << "id " << c.id;
  }
  // Negative ids hash their two's-complement bytes and still land inside the span.
  EXPECT_LT(phase(-1, 60s), 60s);
  EXPECT_GE(phase(-1, 60s), 0s);
  EXPECT_EQ(phase(5, 0s), 0s);
}

TEST(Set, FirstRunWithinAMinuteThenPlacedInThePeriod) {
  Scheduler s(50, 2, 0.5);
  s.Set(entry(1, 5min), T);
  s.Set(entry(2, 5min), T);
  EXPECT_EQ(s.NextDue(1), T + 26'074'584'996ns);
  EXPECT_EQ(s.NextDue(2), T + 46'977'353'223ns);

  const Time r = T + 30s;
  auto runs = s.Next(r, 10);
  ASSERT_EQ(ids(runs), std::vector<int64_t>{1});
  EXPECT_EQ(runs[0].Due, T + 26'074'584'996ns);
  EXPECT_FALSE(runs[0].OneShot);
  EXPECT_EQ(s.RoutineDue(1), r + 206'074'584'996ns);

  // Once placed, a check follows its period from its due time; check 2 is still fresh.
  s.Done(1);
  const Time second = r + 206'074'584'996ns;
  EXPECT_EQ(ids(s.Next(second, 10)), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(s.RoutineDue(1), second + 5min);
  EXPECT_EQ(s.RoutineDue(2), second + phase(2, 5min));
}

TEST(Set, IntervalsShapeTheFirstSpread) {
  Scheduler s(50, 2, 0.5);
  s.Set(entry(7, 20s), T);
  EXPECT_EQ(s.NextDue(7), T + phase(7, 20s));
  EXPECT_LT(*s.NextDue(7), T + 20s);

  // An interval of 0 is stored as 5 minutes: the first run within a minute, then the period.
  s.Set(entry(8, 0s), T);
  EXPECT_EQ(s.NextDue(8), T + phase(8, 60s));
  const Time r = T + 61s;
  s.Next(r, 10);
  EXPECT_EQ(s.RoutineDue(8), r + phase(8, 5min));
}

TEST(Set, KnownCheckIsPulledInOnlyWhenItsNextLiesBeyondTheNewInterval) {
  Scheduler s(50, 2, 0.5);
  s.SetAt(entry(5, 15min), T + 10min);
  s.Set(entry(5, 1min), T);
  EXPECT_EQ(s.RoutineDue(5), T + phase(5, 1min));

  s.SetAt(entry(6, 15min), T + 10min);
  s.Set(entry(6, 15min), T);
  EXPECT_EQ(s.RoutineDue(6), T + 10min);
}

TEST(Next, MaxZeroChangesNothing) {
  Scheduler s(50, 2, 0.5);
  s.SetAt(entry(1, 60s, "a"), T);
  s.SetAt(entry(2, 60s, "a"), T + 30s);
  ASSERT_EQ(s.Next(T, 1).size(), 1u);
  // Check 1 is running and due again, check 2 is due: neither a skip nor a run happens.
  const Time later = T + 61s;
  EXPECT_TRUE(s.Next(later, 0).empty());
  EXPECT_TRUE(s.Next(later, -3).empty());
  const auto st = s.Stats(later);
  EXPECT_EQ(st.Skipped, 0);
  EXPECT_EQ(st.Runs, 1);
  EXPECT_EQ(st.Pending, 1);
  EXPECT_EQ(s.RoutineDue(1), T + 60s);
  EXPECT_EQ(s.RoutineDue(2), T + 30s);
}

TEST(Next, RoutineDueWhileRunningIsSkippedAndOneShotsWait) {
  Scheduler s(50, 2, 0.5);
  s.SetAt(entry(1, 60s, "a"), T);
  ASSERT_EQ(s.Next(T, 10).size(), 1u);
  s.Schedule(1, T + 5s, -1, "confirm");

  EXPECT_TRUE(s.Next(T + 125s, 10).empty());
  EXPECT_EQ(s.Stats(T + 125s).Skipped, 1);
  EXPECT_EQ(s.RoutineDue(1), T + 180s);  // past now by whole intervals
  EXPECT_EQ(s.NextDue(1), T + 5s);       // the one-shot still waits

  s.Done(1);
  auto runs = s.Next(T + 126s, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].OneShot);
  EXPECT_EQ(runs[0].Reason, "confirm");
  EXPECT_EQ(runs[0].Priority, -1);
  EXPECT_EQ(runs[0].Slide, 121s);
  EXPECT_EQ(s.RoutineDue(1), T + 180s);  // a one-shot does not move the routine run
}

TEST(Next, RoutineAndOneShotDueTogetherGiveOneRunPerCall) {
  Scheduler s(50, 2, 0.5);
  s.SetAt(entry(1, 60s), T);
  s.Schedule(1, T, -1, "asked for");
  auto first = s.Next(T, 10);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].OneShot);
  s.Done(1);
  auto second = s.Next(T, 10);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].OneShot);
  EXPECT_EQ(second[0].Due, T);
  EXPECT_EQ(s.RoutineDue(1), T + 60s);
}

TEST(OneShots, ScheduleOnceKeepsOnePerReasonAndCancelDropsThem) {
  Scheduler s(50, 2, 0.5);
  s.SetAt(entry(1, 60s), T + 1h);
  EXPECT_TRUE(s.ScheduleOnce(1, T + 2s, -1, "first look"));
  EXPECT_FALSE(s.ScheduleOnce(1, T + 3s, -1, "first look"));
  EXPECT_TRUE(s.ScheduleOnce(1, T + 5s, -1, "confirmation 1"));
  EXPECT_FALSE(s.ScheduleOnce(9, T, -1, "first look"));  // unknown id
  EXPECT_EQ(s.UpcomingRuns(T, 1min, 0).size(), 2u);

  EXPECT_EQ(s.Cancel(1, "first look"), 1);
  EXPECT_EQ(s.Cancel(1, "first look"), 0);
  EXPECT_EQ(s.Cancel(9, "first look"), 0);
  EXPECT_EQ(s.NextDue(1), T + 5s);  // the confirmation keeps its own time
  auto runs = s.Next(T + 5s, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Reason, "confirmation 1");
}

TEST(Next, OrdersByPriorityThenDueThenId) {
  Scheduler s(50, 50, 1);
  s.SetAt(entry(30, 60s, "", 1), T - 5s);
  s.SetAt(entry(20, 60s, "", 1), T - 5s);
  s.SetAt(entry(10, 60s, "", 1), T - 1s);
  s.SetAt(entry(40, 60s, "", 2), T - 9s);
  s.SetAt(entry(50, 60s, "", 0), T);
  s.Schedule(40, T, -1, "asked for");
  EXPECT_EQ(ids(s.Next(T, 10)), (std::vector<int64_t>{40, 50, 20, 30, 10}));
}

TEST(Next, EmptyGlobalBucketStopsAtTheFirstCandidateThatCouldRun) {
  Scheduler s(2, 100, 1);  // the global bucket starts with 2 tokens
  s.SetPerDestination(1);
  s.SetAt(entry(10, 1h, "x", 0), T);
  ASSERT_EQ(ids(s.Next(T, 1)), std::vector<int64_t>{10});  // one token left

  s.Schedule(10, T, -1, "confirm");   // skipped: running
  s.SetAt(entry(11, 1h, "x", 0), T);  // skipped: destination full
  s.SetAt(entry(12, 1h, "y", 1), T);  // takes the last token
  s.SetAt(entry(13, 1h, "z", 1), T);  // ends the selection
  s.SetAt(entry(14, 1h, "", 2), T);
  EXPECT_EQ(ids(s.Next(T, 10)), std::vector<int64_t>{12});
  EXPECT_EQ(s.Stats(T).Runs, 2);
}

TEST(Next, FourInFlightPerDestination) {
  Scheduler s(100, 100, 1);
  for (int64_t id = 1; id <= 5; ++id) s.SetAt(entry(id, 1h, "d", 0), T);
  s.SetAt(entry(6, 1h, "e", 2), T);
  s.SetAt(entry(7, 1h, "", 2), T);
  EXPECT_EQ(ids(s.Next(T, 10)), (std::vector<int64_t>{1, 2, 3, 4, 6, 7}));
  EXPECT_EQ(s.InFlight("d"), 4);
  EXPECT_TRUE(s.Next(T + 1s, 10).empty());
  s.Done(2);
  EXPECT_EQ(ids(s.Next(T + 1s, 10)), std::vector<int64_t>{5});
  EXPECT_EQ(s.InFlight("d"), 4);
}

TEST(Next, RunsChangedWhileWaitingFollowTheirNewTimePriorityAndDestination) {
  Scheduler s(100, 100, 1);
  s.SetPerDestination(1);
  for (int64_t id = 1; id <= 6; ++id) s.SetAt(entry(id, 1h, "d"), T);
  ASSERT_EQ(ids(s.Next(T, 10)), std::vector<int64_t>{1});
  s.Schedule(4, T, -1, "confirm");
  ASSERT_TRUE(s.Next(T + 1s, 10).empty());  // 2 to 6 and the confirmation wait for "d"

  s.SetNext(2, T + 1h);                  // no longer due
  EXPECT_EQ(s.Cancel(4, "confirm"), 1);  // its routine run still waits
  s.Set(entry(3, 1h, "e"), T);           // another destination, with room
  s.SetAt(entry(5, 1h, "d", 0), T);      // a higher priority
  s.Remove(6);
  EXPECT_EQ(ids(s.Next(T + 2s, 10)), std::vector<int64_t>{3});
  s.Done(1);
  EXPECT_EQ(ids(s.Next(T + 3s, 10)), std::vector<int64_t>{5});
  s.Done(5);
  auto last = s.Next(T + 4s, 10);
  ASSERT_EQ(ids(last), std::vector<int64_t>{4});
  EXPECT_FALSE(last[0].OneShot);
  s.Done(4);
  EXPECT_TRUE(s.Next(T + 5s, 10).empty());
  EXPECT_EQ(s.Stats(T + 5s).Pending, 0);
}

TEST(Next, SlidesCountOnlyAboveOneSecond) {
  struct Case {
    Duration wait;
    int64_t counted;
  } cases[] = {{0s, 0}, {1s, 0}, {1500ms, 1}, {90s, 1}};
  for (const auto& c : cases) {
    Scheduler s(50, 2, 0.5);
    s.SetAt(entry(1, 1h), T);
    auto runs = s.Next(T + c.wait, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Slide, c.wait);
    const auto st = s.Stats(T + c.wait);
    EXPECT_EQ(st.Slides, c.counted) << base::duration_text(c.wait);
    EXPECT_EQ(st.SlideSum, c.counted ? c.wait : 0s);
    EXPECT_EQ(st.SlideMax, c.counted ? c.wait : 0s);
  }
}

TEST(Next, MaxSlideDropsAndRephasesALateRoutineRun) {
  Scheduler s(50, 2, 0.5);
  s.SetMaxSlide(10s);
  s.SetAt(entry(1, 60s), T);
  s.SetAt(entry(2, 60s), T + 5s);
  const Time now = T + 11s;
  EXPECT_EQ(ids(s.Next(now, 10)), std::vector<int64_t>{2});
  EXPECT_EQ(s.Stats(now).Skipped, 1);
  EXPECT_EQ(s.RoutineDue(1), now + phase(1, 60s));
}

TEST(Done, ReleasesOnceAndFollowsTheRunsDestination) {
  Scheduler s(100, 100, 1);
  for (int64_t id = 1; id <= 5; ++id) s.SetAt(entry(id, 1h, "d"), T);
  ASSERT_EQ(s.Next(T, 10).size(), 4u);
  s.Done(1);
  s.Done(1);
  EXPECT_EQ(s.InFlight("d"), 3);
  ASSERT_EQ(ids(s.Next(T, 10)), std::vector<int64_t>{5});

  // A check moved to another destination while running releases the one its run holds.
  s.SetAt(entry(2, 1h, "e"), T + 1h);
  s.Done(2);
  EXPECT_EQ(s.InFlight("d"), 3);
  EXPECT_EQ(s.InFlight("e"), 0);

  for (int64_t id : {3, 4, 5, 3, 4, 5, 99}) s.Done(id);
  EXPECT_EQ(s.InFlight("d"), 0);
  EXPECT_EQ(s.Stats(T).Running, 0);
}

TEST(Remove, RunInFlightKeepsAndThenReleasesItsDestination) {
  // Three checks of one destination are running; check 1 leaves the plan while running.
  auto start = [] {
    auto s = std::make_unique<Scheduler>(100, 100, 1);
    for (int64_t id = 1; id <= 3; ++id) s->SetAt(entry(id, 1h, "d"), T);
    EXPECT_EQ(s->Next(T, 10).size(), 3u);
    s->Schedule(1, T + 1h, -1, "confirm");
    s->Remove(1);
    return s;
  };

  {  // Done after Remove releases the slot; a second Done does nothing.
    auto s = start();
    EXPECT_FALSE(s->Has(1));
    EXPECT_EQ(s->InFlight("d"), 3);
    s->Done(1);
    s->Done(1);
    EXPECT_EQ(s->InFlight("d"), 2);
  }
  {  // Registered again before its Done: still running, and the slot is released once.
    auto s = start();
    s->SetAt(entry(1, 1h, "d"), T + 10s);
    EXPECT_EQ(s->NextDue(1), T + 10s);  // the one-shot went with the removal
    EXPECT_TRUE(s->Next(T + 10s, 10).empty());
    EXPECT_EQ(s->Stats(T + 10s).Skipped, 1);
    s->Done(1);
    s->Done(1);
    EXPECT_EQ(s->InFlight("d"), 2);
    s->SetNext(1, T + 20s);
    EXPECT_EQ(ids(s->Next(T + 20s, 10)), std::vector<int64_t>{1});
    EXPECT_EQ(s->InFlight("d"), 3);
  }
  {  // Registered again under another destination: the old run still releases "d".
    auto s = start();
    s->Set(entry(1, 1h, "e"), T);
    s->Done(1);
    EXPECT_EQ(s->InFlight("d"), 2);
    EXPECT_EQ(s->InFlight("e"), 0);
  }
  {  // Registered again after its Done: an ordinary new check.
    auto s = start();
    s->Done(1);
    s->SetAt(entry(1, 1h, "d"), T);
    EXPECT_EQ(ids(s->Next(T, 10)), std::vector<int64_t>{1});
    EXPECT_EQ(s->InFlight("d"), 3);
  }
}

TEST(Stats, LagNamesTheOldestWaitingRunAndWhatHeldItBack) {
  struct Case {
    const char* name;
    double global, per_host;
    std::string bucket2;  // the second check's destination ("d" is the first's)
    std::string kind;     // both checks' kind; "tcp" has a rate of one a second
    int per_dest, max;
    Hold want;
  } cases[] = {
      {"destination budget", 100, 1, "d", "", 4, 10, Hold::destination},
      {"runs in flight", 100, 100, "d", "", 1, 10, Hold::in_flight},
      {"kind budget", 100, 100, "e", "tcp", 4, 10, Hold::kind},
      {"global budget", 1, 1, "e", "", 4, 10, Hold::global},
      {"worker slots", 100, 100, "e", "", 4, 1, Hold::slots},
  };
  for (const auto& c : cases) {
    Scheduler s(c.global, c.per_host, 1);
    s.SetPerDestination(c.per_dest);
    s.SetKindRates({{"tcp", 1}});
    s.SetAt(entry(1, 1h, "d", 1, c.kind), T);
    s.SetAt(entry(2, 1h, c.bucket2, 1, c.kind), T + 1s);
    ASSERT_EQ(ids(s.Next(T + 30s, c.max)), std::vector<int64_t>{1}) << c.name;
    const auto st = s.Stats(T + 40s);
    EXPECT_EQ(st.Lag, 39s) << c.name;
    EXPECT_EQ(st.LagID, 2) << c.name;
    EXPECT_EQ(st.LagHold, c.want) << c.name;
  }
}

TEST(Stats, LagFallsOnceTheBacklogIsWorkedOffWhileSlideMaxStays) {
  Scheduler s(100, 1, 1);
  for (int64_t id = 1; id <= 3; ++id) s.SetAt(entry(id, 1h, "d"), T);
  // Due after the latest Next: nothing has held it back yet.
  s.SetAt(entry(9, 1h, "e"), T + 5s);
  EXPECT_EQ(s.Stats(T).Lag, 0s);
  Time at = T + 90s;
  done_all(s, s.Next(at, 10));
  auto st = s.Stats(at + 1s);
  EXPECT_EQ(st.Lag, 91s);
  EXPECT_EQ(st.LagHold, Hold::destination);
  for (int i = 0; i < 3; ++i) done_all(s, s.Next(at += 1s, 10));
  st = s.Stats(at);
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.Lag, 0s);
  EXPECT_EQ(st.LagID, 0);
  EXPECT_EQ(st.SlideMax, 92s);

  s.SetAt(entry(9, 1h, "e"), at + 5s);
  EXPECT_EQ(s.Stats(at + 20s).LagHold, Hold::none);
  EXPECT_EQ(s.Stats(at + 20s).Lag, 15s);
}

// Check 2's destination gives one run per 1000 s and check 1 took it: check 2's run waits from
// T. However that run is moved later (a failing check below postpones it, a plan rebuild puts
// it back on the grid, a peer's pause defers it), the lag counts from T until a run of it ends.
TEST(Stats, AMovedRunStaysLateFromItsFirstDueTimeUntilARunOfItEnds) {
  struct Case {
    const char* name;
    std::function<void(Scheduler&, Time)> move;
    // Due again at the end: a postponement moves a run no further than an interval after the
    // first one, so from the second on the run stays due.
    bool due = false;
  } cases[] = {
      {"postponed", [](Scheduler& s, Time now) { (void)s.Postpone(2, now); }, true},
      {"rebuilt onto the grid",
       [](Scheduler& s, Time now) { s.SetAt(entry(2, 20s, "d"), now + 7s); }},
      {"deferred", [](Scheduler& s, Time now) { s.Defer(2, now + 7s); }},
      {"moved", [](Scheduler& s, Time now) { s.SetNext(2, now + 7s); }},
  };
  for (const auto& c : cases) {
    Scheduler s(100, 0.001, 1);
    s.SetAt(entry(1, 1h, "d"), T);
    s.SetAt(entry(2, 20s, "d"), T);
    ASSERT_EQ(ids(s.Next(T, 10)), std::vector<int64_t>{1}) << c.name;
    s.Done(1);
    Time at = T;
    // Moved again and again while it waits, it never gets younger.
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(s.Next(at += 30s, 10).empty()) << c.name;
      c.move(s, at);
      const auto st = s.Stats(at + 1s);
      EXPECT_EQ(st.Lag, at + 1s - T) << c.name << " " << i;
      EXPECT_EQ(st.LagID, 2) << c.name;
      EXPECT_EQ(st.LagHold, Hold::destination) << c.name;
      EXPECT_EQ(st.Waiting, 1) << c.name;
    }
    // Nothing is due (the measure still owes it), or the postponed run is due again.
    EXPECT_EQ(s.Stats(at + 1s).Pending, c.due ? 1 : 0) << c.name;
    // The budget lifted, its run goes out: late until that run ends.
    s.SetBudget(100, 100, 1);
    ASSERT_EQ(ids(s.Next(at += 30s, 10)), std::vector<int64_t>{2}) << c.name;
    EXPECT_EQ(s.Stats(at).Lag, at - T) << c.name;
    s.Done(2);
    const auto st = s.Stats(at);
    EXPECT_EQ(st.Lag, 0s) << c.name;
    EXPECT_EQ(st.Waiting, 0) << c.name;
  }
}

// A run moved within the jitter of the ticks was never held back: it owes nothing.
TEST(Stats, ARunMovedAsItFallsDueOwesNothing) {
  Scheduler s(100, 0.001, 1);
  s.SetAt(entry(1, 1h, "d"), T);
  s.SetAt(entry(2, 20s, "d"), T + 30s);
  ASSERT_EQ(ids(s.Next(T, 10)), std::vector<int64_t>{1});
  s.Done(1);
  EXPECT_TRUE(s.Next(T + 30s + 250ms, 10).empty());
  EXPECT_TRUE(s.Postpone(2, T + 30s + 500ms));
  const auto st = s.Stats(T + 40s);
  EXPECT_EQ(st.Lag, 0s);
  EXPECT_EQ(st.Waiting, 0);
}

TEST(Buckets, IncidentShareSlowsADestination) {
  Scheduler s(1000, 10, 0.5);
  s.SetPerDestination(1000);
  for (int64_t id = 1; id <= 40; ++id) s.SetAt(entry(id, 1h, "d"), T);
  auto take = [&](Time at) {
    auto runs = s.Next(at, 1000);
    done_all(s, runs);
    return runs.size();
  };
  EXPECT_EQ(take(T), 10u);
  s.SetIncident("d", true);
  EXPECT_EQ(take(T + 1s), 5u);
  EXPECT_EQ(take(T + 2s), 5u);
  s.SetIncident("d", false);
  EXPECT_EQ(take(T + 3s), 10u);

  // A destination flagged before its bucket exists starts with the lowered capacity.
  for (int64_t id = 100; id <= 120; ++id) s.SetAt(entry(id, 1h, "n"), T);
  s.SetIncident("n", true);
  EXPECT_EQ(take(T + 3s), 5u);
}

TEST(Buckets, ShareOutsideZeroToOneBecomesAHalf) {
  struct Case {
    double share;
    size_t runs;  // the first burst of a flagged destination with per-destination rate 10
  } cases[] = {{0, 5}, {-1, 5}, {1.5, 5}, {1, 10}, {0.25, 2}};
  for (bool via_budget : {false, true}) {
    for (const auto& c : cases) {
      Scheduler s(1000, 10, via_budget ? 1.0 : c.share);
      if (via_budget) s.SetBudget(1000, 10, c.share);
      s.SetPerDestination(1000);
      s.SetIncident("d", true);
      for (int64_t id = 1; id <= 20; ++id) s.SetAt(entry(id, 1h, "d"), T);
      EXPECT_EQ(s.Next(T, 1000).size(), c.runs) << "share " << c.share << " " << via_budget;
    }
  }
}

TEST(Buckets, RatesBelowOneAccrueInFractionsAndHoldOneToken) {
  Scheduler s(1000, 0.5, 1);
  s.SetPerDestination(1000);
  for (int64_t id = 1; id <= 20; ++id) s.SetAt(entry(id, 1h, "d"), T);
  auto take = [&](Time at) {
    auto runs = s.Next(at, 1000);
    done_all(s, runs);
    return runs.size();
  };
  EXPECT_EQ(take(T), 1u);
  EXPECT_EQ(take(T + 1s), 0u);
  EXPECT_EQ(take(T + 2s), 1u);
  EXPECT_EQ(take(T + 60s), 1u);  // never more than one token
}

TEST(Buckets, KindRatesBelowOneAndResets) {
  Scheduler s(1000, 1000, 1);
  auto take = [&](Time at) {
    auto runs = s.Next(at, 1000);
    done_all(s, runs);
    return runs.size();
  };
  s.SetKindRates({{"http", 0.5}, {"dns", 0}, {"tls", -1}});
  EXPECT_EQ(s.KindRates(), (std::map<std::string, double>{{"http", 0.5}}));
  for (int64_t id = 100; id <= 120; ++id) s.SetAt(entry(id, 1h, "", 1, "http"), T);
  for (int64_t id = 200; id <= 202; ++id) s.SetAt(entry(id, 1h, "", 1, "dns"), T);
  EXPECT_EQ(take(T + 60s), 4u);  // one http, every dns
  EXPECT_EQ(take(T + 61s), 0u);
  EXPECT_EQ(take(T + 62s), 1u);
  // New kind rates start the kind buckets again, full.
  s.SetKindRates({{"http", 3}});
  EXPECT_EQ(take(T + 62s), 3u);
}

TEST(Buckets, GlobalBudgetChangesApplyFromTheNextRefill) {
  Scheduler s(4, 100, 1);
  for (int64_t id = 1; id <= 40; ++id) s.SetAt(entry(id, 1h), T);
  auto take = [&](Time at) {
    auto runs = s.Next(at, 1000);
    done_all(s, runs);
    return runs.size();
  };
  EXPECT_EQ(take(T), 4u);
  s.SetBudget(10, 100, 1);
  EXPECT_EQ(take(T), 0u);  // tokens are not touched
  EXPECT_EQ(take(T + 2s), 10u);
}

TEST(Upcoming, SortedByTimeThenIdAndCut) {
  Scheduler s(50, 2, 0.5);
  s.SetAt(entry(3, 1h), T + 10s);
  s.SetAt(entry(1, 1h), T + 10s);
  s.SetAt(entry(2, 1h), T + 5s);
  s.SetAt(entry(4, 1h), T + 100s);
  s.Schedule(2, T + 10s, -1, "asked for");
  s.Schedule(4, T + 200s, -1, "later");
  auto rows = s.UpcomingRuns(T, 60s, 0);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].ID, 2);
  EXPECT_EQ(rows[0].At, T + 5s);
  EXPECT_EQ(rows[1].ID, 1);
  EXPECT_EQ(rows[2].ID, 2);
  EXPECT_TRUE(rows[2].OneShot);
  EXPECT_EQ(rows[2].Reason, "asked for");
  EXPECT_EQ(rows[3].ID, 3);
  EXPECT_EQ(s.UpcomingRuns(T, 60s, 2).size(), 2u);
  EXPECT_EQ(s.UpcomingRuns(T, 1h, 0).size(), 6u);
}

TEST(Upcoming, ACutListIsTheHeadOfTheWholeOne) {
  // Many entries on few instants, with one-shots tying with routine runs: every cut must be
  // exactly the first rows of the uncut list, in the same order.
  Scheduler s(50, 2, 0.5);
  for (int64_t id = 1; id <= 200; ++id) {
    s.SetAt(entry(id, 1h), T + std::chrono::seconds((id * 7) % 13));
    if (id % 3 == 0)
      s.Schedule(id, T + std::chrono::seconds((id * 5) % 13), -1, "r" + std::to_string(id));
  }
  const auto whole = s.UpcomingRuns(T, 60s, 0);
  ASSERT_EQ(whole.size(), 266u);
  for (int cut : {1, 2, 50, 265, 266, 300}) {
    SCOPED_TRACE(cut);
    const auto head = s.UpcomingRuns(T, 60s, cut);
    ASSERT_EQ(head.size(), std::min<size_t>(static_cast<size_t>(cut), whole.size()));
    for (size_t i = 0; i < head.size(); ++i) {
      EXPECT_EQ(head[i].ID, whole[i].ID);
      EXPECT_EQ(head[i].At, whole[i].At);
      EXPECT_EQ(head[i].OneShot, whole[i].OneShot);
      EXPECT_EQ(head[i].Reason, whole[i].Reason);
    }
  }
  for (size_t i = 1; i < whole.size(); ++i) {
    EXPECT_LE(std::tie(whole[i - 1].At, whole[i - 1].ID), std::tie(whole[i].At, whole[i].ID));
    if (whole[i - 1].At == whole[i].At && whole[i - 1].ID == whole[i].ID) {
      EXPECT_FALSE(whole[i - 1].OneShot && !whole[i].OneShot);  // the routine run first
    }
  }
}

TEST(Upcoming, RepeatedAsksFollowEveryChange) {
  Scheduler s(50, 2, 0.5);
  for (int64_t id = 1; id <= 5; ++id) s.SetAt(entry(id, 1h), T + std::chrono::seconds(id));
  auto ids = [&](Time now) {
    std::vector<int64_t> out;
    for (const auto& r : s.UpcomingRuns(now, 60s, 2)) out.push_back(r.ID);
    return out;
  };
  EXPECT_EQ(ids(T), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ids(T + 1s), (std::vector<int64_t>{1, 2}));
  s.SetNext(5, T);
  EXPECT_EQ(ids(T + 1s), (std::vector<int64_t>{5, 1}));
  s.Schedule(3, T - 1s, -1, "asked for");
  EXPECT_EQ(ids(T + 1s), (std::vector<int64_t>{3, 5}));
  auto runs = s.Next(T + 2s, 10);
  ASSERT_FALSE(runs.empty());
  EXPECT_NE(ids(T + 2s), (std::vector<int64_t>{3, 5}));
  // An earlier moment is not answered from a later one.
  s.SetNext(4, T + 30s);
  const auto later = s.UpcomingRuns(T + 40s, 60s, 2);
  EXPECT_EQ(s.UpcomingRuns(T - 30s, 60s, 2).size(), 2u);
  EXPECT_EQ(s.UpcomingRuns(T + 40s, 60s, 2).front().ID, later.front().ID);
}

// A layer below fails and is retried every 3 s, postponing the check above it each time: the
// check still runs once every two intervals to see for itself, and each of its runs starts the
// count again. Before, it never ran while the layer below kept failing.
TEST(Moves, ACheckPostponedAgainAndAgainRunsOnceEveryTwoIntervals) {
  Scheduler s(50, 50, 0.5);
  s.SetAt(entry(1, 20s), T + 20s);
  std::vector<Time> ran;
  for (Time at = T; at < T + 5min; at += 250ms) {
    if ((at - T) % 3s == 0s) (void)s.Postpone(1, at);
    for (const auto& r : s.Next(at, 10)) {
      ran.push_back(at);
      s.Done(r.ID);
    }
  }
  ASSERT_GE(ran.size(), 7u);
  Time prev = T;
  for (const Time t : ran) {
    EXPECT_LE(t - prev, 40s + 250ms);
    prev = t;
  }
  EXPECT_GT(s.Stats(T + 5min).Postponed, 0);
}

TEST(Moves, PostponeDeferSetNextAndUnknownIds) {
  Scheduler s(50, 2, 0.5);
  s.SetAt(entry(1, 60s), T + 120s);
  EXPECT_FALSE(s.Postpone(1, T));  // T + 60 s is not after T + 120 s
  EXPECT_TRUE(s.Postpone(1, T + 90s));
  EXPECT_EQ(s.RoutineDue(1), T + 150s);
  EXPECT_FALSE(s.Postpone(99, T));
  EXPECT_EQ(s.Stats(T).Postponed, 1);

  s.Defer(1, T + 100s);
  EXPECT_EQ(s.RoutineDue(1), T + 150s);
  s.Defer(1, T + 200s);
  EXPECT_EQ(s.RoutineDue(1), T + 200s);
  s.SetNext(1, T + 50s);
  EXPECT_EQ(s.RoutineDue(1), T + 50s);
  s.Schedule(1, T + 40s, -1, "a");
  s.Schedule(1, T + 40s, -1, "b");
  EXPECT_EQ(s.NextDue(1), T + 40s);
  EXPECT_EQ(s.UpcomingRuns(T, 1h, 0).size(), 3u);  // no merging of one-shots

  // Unknown ids are ignored.
  s.Schedule(99, T, -1, "x");
  s.Defer(99, T);
  s.SetNext(99, T);
  s.Done(99);
  EXPECT_FALSE(s.Has(99));
  EXPECT_FALSE(s.NextDue(99).has_value());
  EXPECT_FALSE(s.RoutineDue(99).has_value());
  EXPECT_EQ(s.Stats(T).Entries, 1);
}

TEST(Settings, PerDestinationRefusesValuesBelowOne) {
  Scheduler s(50, 2, 0.5);
  EXPECT_EQ(s.PerDestination(), 4);
  s.SetPerDestination(0);
  EXPECT_EQ(s.PerDestination(), 4);
  s.SetPerDestination(2);
  EXPECT_EQ(s.PerDestination(), 2);
}

// One server behind its budget with failing checks of three owners of different sizes: every
// check runs about as often as the destination's rate allows (its fair share), whatever its
// owner's size, while the failing ones confirm and retry against their own turns.
struct Busy {
  struct Owner {
    int64_t id;
    int checks;
  };
  std::vector<Owner> owners;
  double rate = 2;       // the destination's runs a second
  bool incident = true;  // half of it while an incident is open
  int64_t asker = -1;    // whose checks are all asked for every tick (-1: nobody's)
  Duration span = 600s;
  // The failing checks go the engine's way: a confirmation 2 s after the first failure, then
  // (down) their next routine run 3 s after each run, rather than a confirmation and a retry
  // after every run.
  bool engine_way = false;

  struct Outcome {
    std::map<int64_t, int> runs;          // per owner
    std::map<int64_t, Duration> widest;   // per check: the widest wait between its runs
    std::map<int64_t, Duration> settled;  // the same once the start's first round is over
    std::map<int64_t, int64_t> owner_of;  // per check
    std::map<int64_t, Duration> late;     // per owner: the longest a one-shot run waited
    Duration fair{0};                     // a check's period stretched to the destination's rate
  };

  Outcome run() const {
    const std::string dest = "203.0.113.9";
    const Duration every = 20s;
    Scheduler s(100, rate, 0.5);
    Outcome out;
    int64_t id = 0;
    for (const Owner& o : owners) {
      for (int i = 0; i < o.checks; ++i) {
        Entry e = entry(++id, every, dest);
        e.Owner = o.id;
        s.SetAt(e, T + phase(id, every));
        out.owner_of[id] = o.id;
      }
    }
    // Runs a second the checks ask for, divided once so that the fair wait comes out whole.
    const double demand = static_cast<double>(id) / 20;
    if (incident) s.SetIncident(dest, true);
    const double served = incident ? rate * 0.5 : rate;
    out.fair = std::chrono::duration_cast<Duration>(every * std::max(1.0, demand / served));
    std::map<int64_t, Time> last;
    for (const auto& [check, owner] : out.owner_of) last[check] = T;
    Time now = T;
    std::vector<int64_t> finishing;
    std::map<int64_t, int> failures;  // per check
    for (; now < T + span; now += 250ms) {
      for (int64_t c : finishing) {
        s.Done(c);
        // Every other check answers 500: it confirms 2 s later, then retries 3 s after that.
        if (c % 2 != 0) continue;
        if (!engine_way) {
          s.ScheduleOnce(c, now + 2s, -1, "confirm");
          s.ScheduleOnce(c, now + 3s, -1, "retry");
        } else if (++failures[c] == 1) {
          s.Schedule(c, now + 2s, -1, "confirm");
        } else {
          s.SetNext(c, now + 3s);
        }
      }
      finishing.clear();
      for (const auto& [check, owner] : out.owner_of) {
        if (owner == asker) s.Ask(check, now, -1, "asked for", 1s);
      }
      for (const Run& r : s.Next(now, 16)) {
        out.widest[r.ID] = std::max(out.widest[r.ID], now - last[r.ID]);
        if (last[r.ID] >= T + 2 * out.fair) {
          out.settled[r.ID] = std::max(out.settled[r.ID], now - last[r.ID]);
        }
        last[r.ID] = now;
        ++out.runs[out.owner_of[r.ID]];
        if (r.OneShot) {
          Duration& late = out.late[out.owner_of[r.ID]];
          late = std::max(late, r.Slide);
        }
        finishing.push_back(r.ID);
      }
    }
    for (const auto& [check, at] : last) {
      out.widest[check] = std::max(out.widest[check], now - at);
    }
    return out;
  }
};

struct BusyCase {
  const char* name;
  Busy busy;
};

TEST(Owners, ABusyDestinationServesEveryCheckWithinItsFairShare) {
  constexpr int64_t kA = 11, kB = 12, kOps = 0;
  BusyCase cases[] = {
      {"incident share, 40/6/4", Busy{{{kA, 40}, {kB, 6}, {kOps, 4}}}},
      {"full rate, 120/6/4", Busy{{{kA, 120}, {kB, 6}, {kOps, 4}}, 2, false}},
      {"one check beside 60", Busy{{{kA, 60}, {kB, 1}}, 2, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Busy::Outcome got = c.busy.run();
    int total = 0;
    for (const auto& [owner, n] : got.runs) total += n;
    for (const Busy::Owner& o : c.busy.owners) {
      int all = 0;
      for (const Busy::Owner& p : c.busy.owners) all += p.checks;
      // Each owner gets about its checks' part of the runs, extra runs of failing checks or not.
      const double want = static_cast<double>(o.checks) / all;
      EXPECT_NEAR(static_cast<double>(got.runs.at(o.id)) / total, want, 0.05 + want * 0.1)
          << "owner " << o.id << " ran " << got.runs.at(o.id) << " of " << total;
    }
    // Every check runs about as often as the rate allows it: within half as long again while
    // the checks that all fell due at the start find their places, and after that within its
    // owner's round and half of another (a healthy check and a failing one of the same turn go
    // by priority, so a healthy check's place in the round may move by up to half a round).
    for (const auto& [check, wait] : got.widest) {
      EXPECT_LE(wait, got.fair * 8 / 5 + 5s)
          << "check " << check << " of owner " << got.owner_of.at(check) << " waited "
          << base::duration_text(wait) << ", its share " << base::duration_text(got.fair);
      EXPECT_LE(got.settled.at(check), got.fair * 3 / 2 + 2s)
          << "check " << check << " of owner " << got.owner_of.at(check) << " waited "
          << base::duration_text(got.settled.at(check)) << " after the start";
    }
  }
}

// A failing check's confirmation comes within a few seconds whatever the size of its owner, a
// customer with two checks on the server included: it waits neither for its check's turn nor
// for its owner's, and its owner's other checks pay for it.
TEST(Owners, ConfirmationsComePromptlyAtABusyDestination) {
  constexpr int64_t kA = 11, kB = 12, kOps = 0;
  Busy busy{{{kA, 40}, {kB, 2}, {kOps, 4}}};
  busy.engine_way = true;
  const Busy::Outcome got = busy.run();
  for (const Busy::Owner& o : busy.owners) {
    EXPECT_LE(got.late.at(o.id), 5s)
        << "owner " << o.id << "'s confirmation waited " << base::duration_text(got.late.at(o.id))
        << ", a fair wait " << base::duration_text(got.fair);
  }
  // And once the first rounds are over every check runs within its share, the failing ones
  // with their confirmations.
  for (const auto& [check, wait] : got.settled) {
    EXPECT_LE(wait, got.fair * 11 / 10 + 2s)
        << "check " << check << " of owner " << got.owner_of.at(check) << " waited "
        << base::duration_text(wait);
  }
}

// Half of every owner's checks on a busy server start failing together: the small owners'
// confirmations, a few runs, are carried by the destination rather than by their owners' other
// checks, so a customer with 6 checks and the operators with 4 wait about their share from the
// very start, not half as long again while their first round carries its confirmations.
TEST(Owners, SmallOwnersWaitAboutTheirShareWhileTheirChecksStartFailing) {
  constexpr int64_t kA = 11, kB = 12, kOps = 0;
  BusyCase cases[] = {
      {"incident share, 40/6/4, the engine's way", Busy{{{kA, 40}, {kB, 6}, {kOps, 4}}}},
      {"full rate, 200/6/4, a confirmation and a retry after every failure",
       Busy{{{kA, 200}, {kB, 6}, {kOps, 4}}, 2, false}},
  };
  cases[0].busy.engine_way = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Busy::Outcome got = c.busy.run();
    for (const auto& [check, wait] : got.widest) {
      if (got.owner_of.at(check) == kA) continue;
      EXPECT_LE(wait, got.fair * 11 / 10 + 3s)
          << "check " << check << " of owner " << got.owner_of.at(check) << " waited "
          << base::duration_text(wait) << ", its share " << base::duration_text(got.fair);
    }
  }
}

// An owner asking for every one of its checks again and again takes its own turns only: the
// others' checks wait no longer than without the asking, give or take a few seconds.
TEST(Owners, AnOwnersAskedRunsDelayNoOtherOwnersRoutineRuns) {
  constexpr int64_t kA = 11, kB = 12, kOps = 0;
  Busy quiet{{{kA, 40}, {kB, 6}, {kOps, 4}}};
  Busy asking = quiet;
  asking.asker = kA;
  const Busy::Outcome before = quiet.run();
  const Busy::Outcome after = asking.run();
  for (const auto& [check, owner] : before.owner_of) {
    if (owner == kA) continue;
    EXPECT_LE(after.widest.at(check), before.widest.at(check) + 5s)
        << "check " << check << " of owner " << owner;
  }
  // The asker's own checks, every one asked for at every tick, keep their places in its
  // round: each runs about as often as its share allows, the healthy beside the failing.
  for (const auto& [check, owner] : after.owner_of) {
    if (owner != kA) continue;
    EXPECT_LE(after.widest.at(check), after.fair * 11 / 10 + 2s)
        << "check " << check << " waited " << base::duration_text(after.widest.at(check))
        << ", its share " << base::duration_text(after.fair);
  }
}

}  // namespace
}  // namespace kestrane::scheduler

namespace kestrane::scheduler {
namespace {

// A client asking for one check without pause: the check keeps one asked-for run, runs at most
// once per spacing, and another check on the same destination runs on time all the while, on a
// budget the asked-for runs would otherwise take whole.
TEST(Ask, OneCheckAskedAgainAndAgainLeavesItsNeighboursOnTime) {
  Scheduler s(100, 1, 0.5);
  s.Set(entry(1, 300s, "203.0.113.9"), T);
  s.Set(entry(2, 30s, "203.0.113.9"), T);
  Time now = T;
  int added = 0;
  int askedRuns = 0;
  Duration worst{0};
  for (int tick = 0; tick < 1200; ++tick, now += 100ms) {
    for (int i = 0; i < 10; ++i) added += s.Ask(1, now, -1, "asked for", 10s) ? 1 : 0;
    for (const scheduler::Run& r : s.Next(now, 8)) {
      if (r.ID == 1 && r.OneShot) ++askedRuns;
      if (r.ID == 2) worst = std::max(worst, r.Slide);
      s.Done(r.ID);
    }
  }
  // Two minutes of asking: a run every 10 s, each asked for once.
  EXPECT_GE(askedRuns, 11);
  EXPECT_LE(askedRuns, 13);
  EXPECT_EQ(added, askedRuns + 1);  // the last one still waits
  EXPECT_LE(worst, 1s) << "the neighbour waited " << base::duration_text(worst);
  EXPECT_FALSE(s.Ask(99, now, -1, "asked for", 10s));  // unknown check
}

// One owner's many checks on a server, asked for or not, and another owner's one routine check
// there: the destination serves the two owners by their routine demand, so the other's check
// runs as often as the rate allows any check there (its interval when there is room), and the
// first owner's asked-for runs and first looks come out of its own share, never the other's.
TEST(Owners, OneOwnersBurstLeavesAnotherOwnersRoutineRunOnTime) {
  constexpr int64_t kA = 7, kB = 9;
  const std::string dest = "198.51.100.7";
  struct Case {
    const char* name;
    int checks;  // A's checks on the destination
    int asked;   // how many of them A asks for every tick
    bool fresh;  // A's checks are new (Set: each takes a first look)
    int runsA;   // the least A runs meanwhile
  } cases[] = {
      // Beyond the destination's 2 runs a second: A keeps what B leaves.
      {"500 routine monitors", 500, 0, false, 2 * 180 - 17},
      {"500 asked for every tick", 500, 500, false, 2 * 180 - 17},
      {"500 new ones with first looks", 500, 0, true, 2 * 180 - 17},
      // Each asked-for check runs once per 10 s.
      {"8 asked again and again", 8, 8, false, 8 * 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler s(100, 2, 0.5);
    for (int64_t id = 1; id <= c.checks; ++id) {
      Entry e = entry(id, 60s, dest);
      e.Owner = kA;
      if (c.fresh) {
        s.Set(e, T);
        s.ScheduleOnce(id, T, -1, "first look");
      } else {
        s.SetAt(e, T - phase(id, 60s));
      }
    }
    Entry b = entry(1000, 20s, dest);
    b.Owner = kB;
    s.SetAt(b, T + 5s);
    Time now = T;
    Time lastB = T - 15s;
    Duration widest{0};
    int runsA = 0;
    std::vector<int64_t> finishing;
    for (int tick = 0; tick < 4 * 180; ++tick, now += 250ms) {
      for (int64_t id = 1; id <= c.asked; ++id) s.Ask(id, now, -1, "asked for", 10s);
      for (int64_t id : finishing) s.Done(id);
      finishing.clear();
      for (const scheduler::Run& r : s.Next(now, 8)) {
        if (r.ID == 1000) {
          widest = std::max(widest, now - lastB);
          lastB = now;
        } else {
          ++runsA;
        }
        finishing.push_back(r.ID);
      }
    }
    widest = std::max(widest, now - lastB);
    const double demand = c.checks / 60.0 + 1 / 20.0;
    const auto fair = std::chrono::duration_cast<Duration>(20s * std::max(1.0, demand / 2));
    EXPECT_LE(widest, fair + 1s) << "B's 20-s check waited " << base::duration_text(widest)
                                 << ", its share " << base::duration_text(fair);
    EXPECT_GE(runsA, c.runsA);
  }
}

// Turns interleave the owners, and within each owner its checks; runs whose turns tie go in
// priority order, then due time.
TEST(Owners, TurnsInterleaveOwnersAndKeepEachOwnersOrder) {
  Scheduler s(100, 100, 0.5);
  s.SetPerDestination(100);
  const auto add = [&](int64_t id, int64_t owner, Priority prio, Duration late) {
    Entry e = entry(id, 300s, "d", prio);
    e.Owner = owner;
    s.SetAt(e, T - late);
  };
  add(1, 1, 1, 9s);
  add(2, 1, 0, 1s);
  add(3, 1, 1, 8s);
  add(4, 2, 2, 1s);
  add(5, 2, 1, 2s);
  add(6, 0, 1, 0s);
  // The three owners' first turns tie and their first runs order them; then each owner's
  // second run, in the same way (within an owner the checks' first turns tie too).
  EXPECT_EQ(ids(s.Next(T, 100)), (std::vector<int64_t>{2, 5, 6, 1, 4, 3}));
}

}  // namespace
}  // namespace kestrane::scheduler
