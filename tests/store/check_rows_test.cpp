// Check rows: the schedule derived from monitors, the scheduler's feed, loads and run updates.
#include "store/inventory/check_rows.hpp"

#include <gtest/gtest.h>

#include "store/inventory/monitors.hpp"
#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;
using std::chrono::milliseconds;

// The key identifies the target: monitors created with the same key share one target and therefore
// one check row.
Target target(const std::string& key, const std::string& kind = "http") {
  return Target{.Kind = kind, .Key = key};
}

class CheckRowsTest : public InventoryTest {
 protected:
  // A failure here does not stop the test but gives an empty Monitor, so the checks that follow
  // would run against target 0.
  Monitor create(Monitor m, const Target& t) {
    auto r = CreateMonitor(st(), Global(), std::move(m), t, now_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Monitor{};
  }
  // Reads under the global scope, so what an actor may see plays no part; the test of CheckOf
  // calls it directly for that.
  Check row(std::int64_t target) {
    auto r = CheckOf(st(), Global(), target);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Check{};
  }
  // Leaves State empty, which keeps the stored state and changes the run times. The ASSERT inside
  // ends only this helper, not the calling test.
  void ran(std::int64_t target, base::Time last_run, base::Time next_due) {
    ASSERT_TRUE(UpdateCheck(
        st(), CheckUpdate{.Target = target, .LastRun = last_run, .NextDue = next_due}, now_));
  }
};

TEST_F(CheckRowsTest, ScheduleFromTheLiveEnabledMonitors) {
  struct Case {
    std::vector<std::pair<int, int>> monitors;  // interval, timeout
    int interval, timeout;
  };
  // The interval is the smallest one that is not 0, and 0 only if every monitor has 0. The timeout
  // is the largest, whichever monitor it comes from: in the first case 60 comes from the third
  // monitor and 30 from the second.
  const std::vector<Case> cases = {
      {{{0, 10}, {300, 30}, {60, 10}}, 60, 30},
      {{{0, 10}, {0, 20}}, 0, 20},
      {{{120, 10}, {0, 30}}, 120, 30},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // A key of its own for every case, or the monitors of earlier cases would count in the later
    // schedules.
    const Target t = target("http:case" + std::to_string(n++));
    std::int64_t id = 0;
    for (auto [interval, timeout] : c.monitors) {
      // All monitors of a case land on the same target, so keeping the last id is enough.
      id = create(Monitor{.Interval = interval, .Timeout = timeout}, t).Target;
    }
    const Check ch = row(id);
    EXPECT_EQ(ch.Interval, c.interval);
    EXPECT_EQ(ch.Timeout, c.timeout);
    EXPECT_TRUE(ch.Enabled);
  }
}

TEST_F(CheckRowsTest, NewRowIsDueAtItsCreationInstant) {
  // The 250 milliseconds show that the due time is stored in milliseconds: in whole seconds the
  // column would lose them.
  now_ = utc(2026, 3, 2, 12, 0, 0, 250);
  const Monitor m = create(Monitor{.Interval = 60}, target("http:new"));
  const Check c = row(m.Target);
  EXPECT_EQ(base::to_millis(c.NextDue), base::to_millis(now_));
  EXPECT_EQ(c.State, "unknown");
  EXPECT_TRUE(base::is_zero(c.LastRun));
  EXPECT_EQ(value<std::int64_t>("SELECT next_due FROM checks WHERE target = ?", m.Target),
            1772452800250);
}

TEST_F(CheckRowsTest, LastMonitorGoingKeepsTheStateAndReturningMakesItDue) {
  const Monitor m = create(Monitor{.Interval = 60}, target("http:x"));
  // Puts the next run an hour ahead and sets failures and an incident, so that the steps below can
  // tell what archiving keeps and what the return resets.
  ASSERT_TRUE(UpdateCheck(st(),
                          CheckUpdate{.Target = m.Target,
                                      .State = "down",
                                      .LastRun = now_,
                                      .NextDue = now_ + std::chrono::hours(1),
                                      .Failures = 3,
                                      .Incident = 9},
                          now_));
  // This was the target's only monitor, so its row is disabled but not deleted.
  ASSERT_TRUE(ArchiveMonitor(st(), Global(), m.ID, now_));
  Check c = row(m.Target);
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.State, "down");
  EXPECT_EQ(c.Failures, 3);
  EXPECT_EQ(c.Incident, 9);
  EXPECT_EQ(c.Interval, 60);  // the schedule of a disabled row is left as it was

  now_ += std::chrono::minutes(3);
  // The same key finds the old target and its row. The row is due now instead of in the remaining
  // 57 minutes, takes the new interval and keeps its state "down" until a run says otherwise.
  create(Monitor{.Interval = 120}, target("http:x"));
  c = row(m.Target);
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.NextDue, now_);
  EXPECT_EQ(c.Interval, 120);
  EXPECT_EQ(c.State, "down");
}

TEST_F(CheckRowsTest, IntervalChangesMoveTheDueTimeOnlyEarlier) {
  const Monitor m = create(Monitor{.Interval = 3600}, target("http:y"));
  // The last run was 10 minutes ago, so with an hourly interval the next is due in 50 minutes.
  const base::Time last = now_ - std::chrono::minutes(10);
  const base::Time due = last + std::chrono::hours(1);
  ran(m.Target, last, due);

  Monitor shorter = m;
  shorter.Interval = 60;
  ASSERT_TRUE(UpdateMonitor(st(), Global(), shorter, now_));
  // Counted from the last run and not from now: ten minutes ago plus 60 seconds is already past,
  // so the check is overdue at once.
  EXPECT_EQ(row(m.Target).NextDue, last + std::chrono::seconds(60));

  Monitor longer = m;
  longer.Interval = 7200;
  ASSERT_TRUE(UpdateMonitor(st(), Global(), longer, now_));
  // Last run plus two hours would be later than the stored due time, and the earlier of the two
  // wins.
  EXPECT_EQ(row(m.Target).NextDue, last + std::chrono::seconds(60));

  // A default cadence (0) makes the smaller value the last run itself: due at once.
  Monitor dflt = m;
  dflt.Interval = 0;
  ASSERT_TRUE(UpdateMonitor(st(), Global(), dflt, now_));
  EXPECT_EQ(row(m.Target).NextDue, last);
}

TEST_F(CheckRowsTest, UpdateCheckWritesTheRunAndKeepsWhatWasNotMeasured) {
  const Monitor m = create(Monitor{}, target("http:z"));
  const base::Time t0 = utc(2026, 3, 2, 11);
  // Fills nearly every field with a value that can be recognised, so the later updates, which
  // leave most of them out, show which ones are kept and which are overwritten.
  ASSERT_TRUE(UpdateCheck(st(),
                          CheckUpdate{.Target = m.Target,
                                      .State = "down",
                                      .LastRun = t0,
                                      .NextDue = t0 + milliseconds(60500),
                                      .Failures = 1,
                                      .LastStatus = "down",
                                      .LastError = "boom",
                                      .Problems = {"a", "b"},
                                      .LastTotal = milliseconds(120),
                                      .LastRTT = std::chrono::microseconds(40700),
                                      .LastAddress = "192.0.2.1",
                                      .SeenOK = t0,
                                      .V4 = "down",
                                      .V4Ms = milliseconds(110),
                                      .V4RTT = milliseconds(40),
                                      .V6RTT = milliseconds(41)},
                          t0));
  Check c = row(m.Target);
  EXPECT_EQ(c.State, "down");
  // The instant comes from the time passed to the call, here the same as the last run.
  EXPECT_EQ(c.StateSince, t0);
  EXPECT_EQ(c.LastRun, t0);
  EXPECT_EQ(c.NextDue, t0 + milliseconds(60500));
  EXPECT_EQ(c.Problems, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.LastTotal, milliseconds(120));
  EXPECT_EQ(c.LastRTT, milliseconds(40));  // whole milliseconds
  EXPECT_EQ(c.SeenOK, t0);

  struct Step {
    std::string state;
    bool since_moves;
  };
  // Each step builds on the one before. The same state again does not move the start of the state,
  // an empty one keeps the state as it is, and only the change from "down" to "ok" moves it.
  const std::vector<Step> steps = {{"down", false}, {"", false}, {"ok", true}};
  base::Time since = c.StateSince;
  for (const Step& s : steps) {
    SCOPED_TRACE("state '" + s.state + "'");
    now_ += std::chrono::minutes(1);
    // Carries no last run, timings or problems, like a run that measured nothing.
    ASSERT_TRUE(UpdateCheck(st(), CheckUpdate{.Target = m.Target, .State = s.state}, now_));
    c = row(m.Target);
    // Moved to the time of this update, since a real change starts a new state.
    if (s.since_moves) since = now_;
    EXPECT_EQ(c.StateSince, since);
    if (!s.state.empty()) {
      EXPECT_EQ(c.State, s.state);
    }
  }
  EXPECT_EQ(c.State, "ok");
  // The runs above measured nothing: timings, address, family words and seen_ok stay; the
  // problems are cleared and stored as empty text.
  EXPECT_EQ(c.LastRTT, milliseconds(40));
  EXPECT_EQ(c.V4RTT, milliseconds(40));
  EXPECT_EQ(c.V6RTT, milliseconds(41));
  EXPECT_EQ(c.LastAddress, "192.0.2.1");
  EXPECT_EQ(c.V4, "down");
  EXPECT_EQ(c.SeenOK, t0);
  EXPECT_TRUE(c.Problems.empty());
  EXPECT_EQ(value<std::string>("SELECT problems FROM checks WHERE target = ?", m.Target), "");
  // Unlike the timings, the error and the last run are written as given, so leaving them out
  // clears them.
  EXPECT_EQ(c.LastError, "");
  EXPECT_TRUE(base::is_zero(c.LastRun));

  // A target without a row changes nothing and is no error.
  EXPECT_TRUE(UpdateCheck(st(), CheckUpdate{.Target = 999, .State = "ok"}, now_));
}

TEST_F(CheckRowsTest, EnabledChecksFeedTheSchedulerSoonestFirst) {
  const Monitor late = create(Monitor{.Interval = 60}, target("http:late"));
  const Monitor soon = create(Monitor{.Interval = 60}, target("ping:soon", "ping"));
  const Monitor off = create(Monitor{.Interval = 60}, target("http:off"));
  // Created first but due last, so the order of the feed has to come from the due time and not
  // from the ids.
  ran(late.Target, now_, now_ + std::chrono::minutes(5));
  ran(soon.Target, now_, now_ + std::chrono::minutes(1));
  ASSERT_TRUE(SetMonitorEnabled(st(), Global(), off.ID, false, now_));

  auto feed = EnabledChecks(st());
  ASSERT_TRUE(feed) << feed.error().message();
  ASSERT_EQ(feed->size(), 2u);
  EXPECT_EQ((*feed)[0].Target, soon.Target);
  // The feed brings the target's own row along with the check, so kind and key are at hand without
  // a second lookup.
  EXPECT_EQ((*feed)[0].TargetRow.ID, soon.Target);
  EXPECT_EQ((*feed)[0].TargetRow.Kind, "ping");
  EXPECT_EQ((*feed)[0].TargetRow.Key, "ping:soon");
  EXPECT_EQ((*feed)[1].Target, late.Target);
  EXPECT_EQ((*feed)[1].Interval, 60);
}

TEST_F(CheckRowsTest, CheckLoadPerSource) {
  // The target http:1 has a monitor from each source and counts once for each of them.
  create(Monitor{.Interval = 60, .Source = "preset:http"}, target("http:1"));
  create(Monitor{.Interval = 120, .Source = "preset:http"}, target("http:2"));
  create(Monitor{.Interval = 0, .Source = "preset:http"}, target("http:3"));
  create(Monitor{.Interval = 60, .Source = "manual"}, target("http:1"));
  const Monitor off = create(Monitor{.Interval = 30, .Source = "manual"}, target("http:4"));
  // A disabled monitor adds nothing, so http:4 is missing from the manual source below.
  ASSERT_TRUE(SetMonitorEnabled(st(), Global(), off.ID, false, now_));

  auto loads = CheckLoads(st());
  ASSERT_TRUE(loads);
  ASSERT_EQ(loads->size(), 2u);
  const CheckLoad& preset = loads->at("preset:http");
  EXPECT_EQ(preset.Targets, 3);
  // 1/60 + 1/120 = 0.025 runs a second. The monitor with interval 0 has no rate of its own; it is
  // counted as defaulted instead, though its target is among the 3.
  EXPECT_DOUBLE_EQ(preset.PerSec, 0.025);
  EXPECT_EQ(preset.Defaulted, 1);
  const CheckLoad& manual = loads->at("manual");
  EXPECT_EQ(manual.Targets, 1);
  EXPECT_DOUBLE_EQ(manual.PerSec, 1.0 / 60);
  EXPECT_EQ(manual.Defaulted, 0);
}

TEST_F(CheckRowsTest, CheckOfFollowsTheActorsTargets) {
  const std::int64_t c = customer("c");
  const Monitor mine = create(Monitor{.Owner = c}, target("http:mine"));
  const Monitor theirs = create(Monitor{}, target("http:theirs"));
  // Without the write right, as reading a check does not need it.
  const Scope actor = scope_of("customer", {c}, false);
  EXPECT_TRUE(CheckOf(st(), actor, mine.Target));
  auto hidden = CheckOf(st(), actor, theirs.Target);
  ASSERT_FALSE(hidden);
  // The row exists, but its only monitor belongs to no customer of the actor, so the answer is the
  // same as for a missing one.
  EXPECT_TRUE(hidden.error().is(ErrKind::not_found));
  EXPECT_EQ(hidden.error().message(),
            "check of target #" + std::to_string(theirs.Target) + ": not found");
}

TEST_F(CheckRowsTest, RecomputeEveryTarget) {
  const Monitor m = create(Monitor{.Interval = 60}, target("http:a"));
  // A target made without a monitor gets a disabled row with the idle schedule.
  const std::int64_t bare =
      insert("INSERT INTO targets (kind, key, created) VALUES ('http', 'http:bare', 1)");
  // Changed behind the back of UpdateMonitor, so the check row still says 60 until the schedule is
  // computed again.
  insert("UPDATE monitors SET interval = 300 WHERE id = ?", m.ID);
  // Goes over the targets inside one write transaction, those without a monitor included.
  auto r = st().main().write([&](Tx& tx) { return recomputeChecksTx(tx, now_); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(row(m.Target).Interval, 300);
  const Check b = row(bare);
  EXPECT_FALSE(b.Enabled);
  // Not taken from the monitor above, which also has 300 now: that one belongs to another target,
  // and this is the idle schedule.
  EXPECT_EQ(b.Interval, 300);
  EXPECT_EQ(b.Timeout, 30);
}

}  // namespace
}  // namespace kestrane::store::testing
