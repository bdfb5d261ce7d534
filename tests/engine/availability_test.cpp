// Availability in the engine: the hourly roll-up and the nightly retention on the local clock of
// housekeeping, the start-up roll-up beside the loop, and the re-roll after a window moved.
#include "store/results/availability.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "store/alerting/windows.hpp"
#include "store/frame/file.hpp"
#include "store/results/results.hpp"

namespace kestrane::engine {
namespace {

using testing::EngineTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Availability : public EngineTest {
 protected:
  void addResults(std::int64_t target, std::int64_t host, base::Time from, int count,
                  const std::string& status, base::Duration every = 1h) {
    std::vector<checks::Result> batch;
    for (int i = 0; i < count; ++i) {
      checks::Result r;
      r.Target = target;
      r.Host = host;
      r.TS = from + i * every;
      r.Status = status;
      batch.push_back(r);
    }
    auto r = store::AddResults(*st, batch);
    ASSERT_TRUE(r) << r.error().message();
  }
  // An empty month file of a kind, as a host's writes would have left it.
  void monthFile(const std::string& kind, std::int64_t host, const std::string& month) {
    auto f = st->month(host, month, kind, true);
    ASSERT_TRUE(f) << f.error().message();
  }
  std::int64_t rolledCount() {
    return st->rollups().db().query("SELECT COUNT(*) FROM rolled").one<std::int64_t>().value_or(-1);
  }
  store::AvailDay dayOf(std::int64_t target, base::Time day) {
    const std::int64_t ids[] = {target};
    auto rows = store::availDays(*st, ids, day, day);
    if (!rows || (*rows)[target].empty()) return {};
    return (*rows)[target][0];
  }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(Availability, HousekeepingRollsAtLocalMinute17AndRetainsAt0407) {
  support::ZoneFor kolkata("Asia/Kolkata");  // UTC+05:30: local minute 17 is UTC minute 47
  // Results of the 13th: every day of December up to yesterday is missing (its month has a
  // file), and the roll-up takes the 14 oldest.
  addResults(1, 0, support::utc(2026, 12, 13), 3, "ok");
  EngineImpl& e = make();
  const auto ctx = base::Context::background();

  struct Tick {
    const char* local;
    bool rolls;
  };
  const Tick ticks[] = {
      {"2026-12-15T10:16:30+05:30", false},
      {"2026-12-15T10:18:30+05:30", false},
      {"2026-12-15T10:17:30Z", false},  // 15:47 local
      {"2026-12-15T10:17:30+05:30", true},
  };
  for (const Tick& t : ticks) {
    e.housekeeping(ctx, support::rfc3339(t.local));
    EXPECT_EQ(count("availability rolled up"), t.rolls ? 14u : 0u) << t.local;
  }
  EXPECT_EQ(rolledCount(), 14);
  EXPECT_EQ(dayOf(1, support::utc(2026, 12, 13)).OK, 3);

  // 04:07 local: a results month and a metrics month 14 months old go, the next one stays.
  host("h1", {"127.0.0.2"});
  monthFile("results", 0, "2025-10");
  monthFile("results", 0, "2025-11");
  monthFile("metrics", 1, "2025-10");
  monthFile("metrics", 1, "2025-11");
  e.housekeeping(ctx, support::rfc3339("2026-12-16T04:07:30+05:30"));
  EXPECT_TRUE(logged("retention: dropped month\" month=2025-10"));
  EXPECT_TRUE(logged("retention: dropped metrics month\" month=2025-10 files=1"));
  EXPECT_TRUE(logged("retention: history pruned\" rows="));
  EXPECT_FALSE(logged("month=2025-11"));
  EXPECT_FALSE(fs::exists(st->monthPath(0, "2025-10", "results")));
  EXPECT_FALSE(fs::exists(st->monthPath(1, "2025-10", "metrics")));
  EXPECT_TRUE(fs::exists(st->monthPath(1, "2025-11", "metrics")));
  // The retention rolled first: the 14 oldest days within the results retention that have a
  // month file, those of November 2025.
  EXPECT_EQ(count("availability rolled up"), 14u + 14u);
  EXPECT_TRUE(logged("day=2025-11-07"));
}

TEST_F(Availability, StartUpRollsUpToFourteenMissingDaysBesideTheLoop) {
  // Results of a month that ended: the start-up rolls its 14 oldest days, each start the next.
  const base::Time now = base::now();
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  const auto last = std::chrono::year_month{ymd.year(), ymd.month()} - std::chrono::months{1};
  const base::Time first = std::chrono::sys_days{last / 1};
  addResults(1, 0, first + 1h, 1, "ok");
  set_now(now);
  for (int start = 1; start <= 2; ++start) {
    make();
    auto ctx = base::Context::background().with_cancel();
    std::jthread runner([&] { (void)eng->Run(ctx); });
    EXPECT_TRUE(eventually([&] { return rolledCount() == 14 * start; }, 30s)) << rolledCount();
    ctx.cancel();
    runner.join();
    eng.reset();
  }
  EXPECT_EQ(count("availability rolled up"), 28u);
  EXPECT_EQ(dayOf(1, first).OK, 1);
}

class Moved : public Availability {
 protected:
  // Yesterday (system clock): downs from 10:00 to 13:00 on host 1's check, rolled already.
  void SetUp() override {
    Availability::SetUp();
    hostID = host("h1", {"127.0.0.2"});
    target =
        monitor("ping", {{"host", "127.0.0.2"}}, 60, "", nlohmann::json::object(), hostID).Target;
    addResults(target, hostID, yesterday + 10h, 4, "down");
    ASSERT_TRUE(store::RollUpDay(*st, yesterday));
    ASSERT_EQ(dayOf(target, yesterday).Down, 4);
  }
  store::MaintenanceWindow declare() {
    store::MaintenanceWindow w;
    w.ScopeKind = "host";
    w.ScopeRef = hostID;
    w.From = yesterday + 9h;
    w.To = yesterday + 12h + 30min;
    auto stored = store::DeclareWindow(*st, store::Global(), w, base::now());
    EXPECT_TRUE(stored) << stored.error().message();
    return stored.value_or(w);
  }

  const base::Time yesterday = store::dayOf(base::now()) - 24h;
  std::int64_t hostID = 0;
  std::int64_t target = 0;
};

TEST_F(Moved, AHostWindowOverPastDownsCountsThemAsOther) {
  EngineImpl& e = make();
  eng->WindowMoved(store::MaintenanceWindow{}, declare());
  EXPECT_TRUE(e.takeReload());
  ASSERT_TRUE(eventually([&] { return logged("window: availability rolled again"); }));
  const store::AvailDay d = dayOf(target, yesterday);
  EXPECT_EQ(d.Down, 1);  // 13:00 lies after the window
  EXPECT_EQ(d.Other, 3);
}

TEST_F(Moved, AnInterruptedReRollLeavesItsDaysToTheNextRollUp) {
  EngineImpl& e = make();
  e.stopRolls();  // as at shutdown: the task stops before its first day
  eng->WindowMoved(store::MaintenanceWindow{}, declare());
  eng.reset();  // joins the task
  EXPECT_EQ(dayOf(target, yesterday).Down, 4);
  auto missing = store::MissingDays(*st, yesterday, yesterday, 0);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, std::vector<base::Time>{yesterday});
}

TEST_F(Moved, WindowsOfTodayOrBeyondTheRetentionRollNothing) {
  make();
  store::MaintenanceWindow w;
  w.ScopeKind = "all";
  w.From = store::dayOf(base::now()) + 1min;
  w.To = w.From + 1h;
  eng->WindowMoved(store::MaintenanceWindow{}, w);
  w.From = base::now() - 500 * 24h;
  w.To = w.From + 2h;
  eng->WindowMoved(store::MaintenanceWindow{}, w);
  w.From = yesterday;
  w.Recurrence = "daily";
  eng->WindowMoved(store::MaintenanceWindow{}, w);
  eng.reset();
  EXPECT_FALSE(logged("rolled again"));
}

}  // namespace
}  // namespace kestrane::engine
