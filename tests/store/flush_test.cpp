// Flushing a period out of the month files, and removing whole month files.
#include "store/results/flush.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "samples_fixture.hpp"
#include "store/frame/scope.hpp"
#include "store/history/deletions.hpp"
#include "store/history/events.hpp"
#include "support/time.hpp"

namespace kestrane::store::testing {
namespace {

using namespace std::chrono_literals;
using support::utc;
namespace fs = std::filesystem;

// Write access is cleared but the scope still covers all hosts, so a refusal with it comes from
// the missing write right and not from reach.
Scope readOnlyGlobal() {
  Scope s = Global();
  s.Write = false;
  return s;
}

Scope hostScope(bool write) {
  Scope s;
  s.Kind = kScopeHost;
  s.Refs = {1};
  s.Write = write;
  return s;
}

class Upkeep : public SamplesStore {
 protected:
  const base::Time ten = utc(2026, 3, 10, 10);

  // Opens and closes an empty month file, with the kind picked from the path, so the removal tests
  // have real files without pushing data. The handle ends with the call, so it does not keep the
  // file in use. A failed ASSERT here leaves only this helper and the calling test runs on.
  void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    auto f =
        openFile(path, path.find("/metrics/") != std::string::npos ? kKindMetrics : kKindResults);
    ASSERT_TRUE(f) << f.error().message();
  }
  // The stored value of an extra key as a reader sees it in force at t.
  std::string extraAt(const std::string& key, base::Time t) {
    // The month is fixed, so t has to lie in March 2026. A file that cannot be opened and a key
    // with no value both give "".
    auto f = metrics("2026-03");
    if (!f) return "";
    auto got = slotExtra(base::Context::background(), *f, key, base::to_millis(t),
                         base::to_millis(t + 1min));
    EXPECT_TRUE(got) << got.error().message();
    return got && *got ? (*got)->Extra : "";
  }
};

TEST_F(Upkeep, RefusalsComeInTheirOrderAndChangeNothing) {
  push({Smp(ten, "", 1)});
  struct Case {
    Scope actor;
    std::string kind;
    base::Time from, to;
    base::ErrKind want;
    std::string text;
  };
  // Cases that break several rules at once pin the order of the checks. The host scope without
  // write is told "forbidden", not "read-only", and the read-only global scope is told so before
  // its bad kind "logs" is reported.
  const Case cases[] = {
      {hostScope(false), "metrics", ten, ten + 1h, base::ErrKind::forbidden, "forbidden"},
      {hostScope(true), "metrics", ten, ten + 1h, base::ErrKind::forbidden, "forbidden"},
      {readOnlyGlobal(), "logs", ten, ten + 1h, base::ErrKind::read_only, "read-only scope"},
      {Global(), "logs", ten, ten + 1h, base::ErrKind::invalid,
       "kind \"logs\": results or metrics: invalid"},
      {Global(), "metrics", ten, ten, base::ErrKind::invalid,
       "flush: a period, oldest first: invalid"},
      {Global(),
       "metrics",
       {},
       ten,
       base::ErrKind::invalid,
       "flush: a period, oldest first: invalid"},
      {Global(), "metrics", ten + 1h, ten, base::ErrKind::invalid,
       "flush: a period, oldest first: invalid"},
  };
  for (const Case& c : cases) {
    auto r = Flush(*s_, c.actor, c.kind, 0, c.from, c.to);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().is(c.want)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The one sample sits at ten, inside the period of the first four cases, so a refusal that came
  // after the delete would show here.
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM samples"), 1);
  // Only a four-digit year and a real two-digit month pass: a short month, a full date, a path and
  // month 13 are each refused, with the text quoted back.
  for (const char* month : {"2024-5", "2024-05-01", "../x", "2024-13"}) {
    auto r = DropMonthOf(*s_, Global(), "metrics", 0, month);
    ASSERT_FALSE(r) << month;
    EXPECT_EQ(r.error().message(), "month \"" + std::string(month) + "\": YYYY-MM: invalid");
  }
}

TEST_F(Upkeep, MetricsFlushRebuildsTheTouchedMinutesFromWhatRemains) {
  std::vector<Sample> batch;
  // Both ends are included: 09:59:00 to 10:07:00 in steps of 30 s gives 17 samples.
  for (base::Time t = ten - 1min; t <= ten + 7min; t += 30s) batch.push_back(Smp(t, "", 100));
  push(batch);
  std::int64_t counted = -1;
  // The start is included and the end is not: 10:00:30 up to 10:05:00 is 10 samples, and the one
  // at exactly 10:05:30 stays. counted starts at -1 so that an output left unset cannot pass for a
  // count.
  auto n = Flush(*s_, Global(), "metrics", 0, ten + 30s, ten + 5min + 30s, &counted);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 10);
  EXPECT_EQ(counted, 10);
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM samples"), 17 - 10);
  // SUM over no rows is NULL, which COALESCE turns into 0, so a minute whose row is gone and one
  // with n = 0 read the same.
  auto minute = [&](base::Duration d) {
    return mcount("2026-03", "SELECT COALESCE(SUM(n), 0) FROM samples_1m WHERE ts = " +
                                 std::to_string(base::to_millis(ten + d)));
  };
  EXPECT_EQ(minute(0min), 1);  // 10:00:00 stays, 10:00:30 went
  for (auto d : {1min, 2min, 3min, 4min}) EXPECT_EQ(minute(d), 0);
  EXPECT_EQ(minute(5min), 1);  // 10:05:30 stays
  EXPECT_EQ(minute(6min), 2);
  // A period where the host has no file flushes nothing.
  EXPECT_EQ(*Flush(*s_, Global(), "metrics", 1, utc(2025, 1, 1), utc(2025, 1, 2)), 0);
}

TEST_F(Upkeep, AnExtraInForceAfterThePeriodIsCarriedToItsEnd) {
  // Extras are stored only when they change: the kernel and the uptime of 10:02 stand until
  // 10:10, where nothing new was stored.
  push({Smp(ten - 1h, R"({"kernel":"5.1","uptime":100})")});
  push({Smp(ten + 2min, R"({"kernel":"6.0","uptime":50})")});
  // An uptime of 50 s at 10:02 and of 530 s at 10:10 both put the start at 10:01:10, so the later
  // sample brings no change to store.
  push({Smp(ten + 10min, R"({"kernel":"6.0","uptime":530})")});
  // Two stored kernel states, 09:00 and 10:02, prove the premise. Were 10:10 stored as well, the
  // checks below would pass without any carrying.
  ASSERT_EQ(stateTimes("2026-03", "kernel").size(), 2u);

  // This period holds the only stored row of kernel 6.0. If it were simply deleted, a reader at
  // 10:10 would fall back to the 5.1 of 09:00.
  ASSERT_TRUE(Flush(*s_, Global(), "metrics", 1, ten + 1min, ten + 5min));
  EXPECT_EQ(extraAt("kernel", ten + 10min), R"({"kernel":"6.0"})");
  EXPECT_EQ(extraAt("uptime", ten + 10min), R"({"uptime":530})");
  // Before the period nothing changed.
  EXPECT_EQ(extraAt("kernel", ten - 30min), R"({"kernel":"5.1"})");
}

TEST_F(Upkeep, ResultsFlushDeletesThePeriodOnEveryHost) {
  addHost(2);
  add({R(1, ten, "ok"), R(1, ten + 1min, "down")});
  checks::Result other = R(2, ten + 30s, "ok");
  other.Host = 2;
  add({other});
  // Host 0 stands for every host. The results at 10:00 and, on host 2, at 10:00:30 go; the one at
  // 10:01 is the excluded end and stays.
  auto n = Flush(*s_, Global(), "results", 0, ten, ten + 1min);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(count(0, "2026-03", "SELECT COUNT(*) FROM results"), 1);
  EXPECT_EQ(count(2, "2026-03", "SELECT COUNT(*) FROM results"), 0);
}

TEST_F(Upkeep, DropMonthOfRemovesEveryHostsFileAndForgetsIt) {
  for (std::int64_t h : {1, 2, 10}) touch(path(h, "2026-01", "metrics"));
  touch(path(1, "2026-02", "metrics"));
  auto n = DropMonthOf(*s_, Global(), "metrics", 0, "2026-01");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  for (std::int64_t h : {1, 2, 10}) EXPECT_FALSE(fs::exists(path(h, "2026-01", "metrics")));
  EXPECT_TRUE(fs::exists(path(1, "2026-02", "metrics")));
  // A month with no files left is a success with 0, not an error, so a repeated removal does no
  // harm.
  EXPECT_EQ(*DropMonthOf(*s_, Global(), "metrics", 0, "2026-01"), 0);
}

TEST_F(Upkeep, AFileInUseIsNotRemoved) {
  push({Smp(ten, "", 1)});
  // The open handle is what makes the file count as in use; it must live until the refusal has
  // been checked.
  auto held = metrics("2026-03");
  ASSERT_TRUE(held);
  auto r = DropMonthOf(*s_, Global(), "metrics", 1, "2026-03");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrKind::conflict)) << r.error().message();
  EXPECT_EQ(r.error().message(), "store: " + path(1, "2026-03", "metrics") + ": in use");
  // The refused removal must leave the holder's file readable.
  EXPECT_TRUE(held->db().query("SELECT COUNT(*) FROM samples").one<std::int64_t>());
  held.reset();
  EXPECT_EQ(*DropMonthOf(*s_, Global(), "metrics", 1, "2026-03"), 1);
}

TEST_F(Upkeep, TheLogGoesBeforeTheFile) {
  // A "-wal" that cannot be removed stops the removal: the file itself must still be there,
  // never a log left beside a file that a later write creates afresh.
  touch(path(1, "2026-01", "metrics"));
  const std::string wal = path(1, "2026-01", "metrics") + "-wal";
  fs::remove(wal);
  // A directory with something in it cannot be removed by a plain file removal, which makes the
  // log's removal fail on demand.
  fs::create_directories(wal + "/held");
  auto r = DropMonthOf(*s_, Global(), "metrics", 1, "2026-01");
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::exists(path(1, "2026-01", "metrics")));
  fs::remove_all(wal);
}

TEST_F(Upkeep, DropOlderThanKeepsTheCutOffsMonthAndOtherHosts) {
  for (std::int64_t h : {1, 2}) {
    for (const char* m : {"2026-01", "2026-02", "2026-03"}) touch(path(h, m, "results"));
  }
  // The cut-off lies inside March, so that file is kept whole, days before the 20th included; only
  // January and February of host 1 go.
  auto n = DropOlderThan(*s_, Global(), "results", 1, utc(2026, 3, 20));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(fs::exists(path(1, "2026-02", "results")));
  EXPECT_TRUE(fs::exists(path(1, "2026-03", "results")));
  EXPECT_TRUE(fs::exists(path(2, "2026-01", "results")));
  // Host 1 has nothing older left, so the 2 are the January and February files of host 2.
  EXPECT_EQ(*DropOlderThan(*s_, Global(), "results", 0, utc(2026, 3, 20)), 2);
  EXPECT_TRUE(fs::exists(path(2, "2026-03", "results")));
}

// Removals of the same files sent at once (a double click, a request sent twice): each file
// is counted, and recorded on the trail, by the one removal that took it; the others answer
// and record 0. Month removals race each other and removals of older months at once.
TEST_F(Upkeep, RemovalsSentAtOnceCountEachFileOnce) {
  constexpr int kRounds = 10, kRacers = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (std::int64_t h : {1, 2, 3}) touch(path(h, "2026-01", "results"));
    touch(path(1, "2025-12", "results"));
    // The count must equal the number of threads started below, 3 of each sort, or they would wait
    // forever.
    std::latch go(2 * kRacers);
    std::atomic<std::int64_t> months{0}, older{0};
    {
      // The jthreads join when this block ends, so both totals are final when read, and the latch
      // and totals outlive the threads using them.
      std::vector<std::jthread> racers;
      const auto racer = [&](const char* action, std::atomic<std::int64_t>& total, auto drop) {
        // action and drop are copied because they are parameters of racer, which returns while the
        // thread still runs; total refers to a counter outside the block.
        return std::jthread([&, action, drop] {
          DeletionRequest req;
          req.Actor = "ann";
          req.Action = action;
          req.SubjectKind = "host";
          req.At = ten;
          go.arrive_and_wait();
          const base::Result<std::int64_t> n = drop(req);
          ASSERT_TRUE(n) << n.error().message();
          total += *n;
        });
      };
      for (int k = 0; k < kRacers; ++k) {
        racers.push_back(racer("data.drop_month", months, [&](const DeletionRequest& req) {
          return RecordedDropMonth(*s_, Global(), req, "results", 0, "2026-01");
        }));
        racers.push_back(racer("data.drop_older", older, [&](const DeletionRequest& req) {
          // The cut-off of 10 January keeps the January files, so these racers compete only for
          // host 1's December file and the month racers for the three January ones.
          return RecordedDropOlder(*s_, Global(), req, "results", 1, utc(2026, 1, 10));
        }));
      }
    }
    EXPECT_EQ(months.load(), 3);
    EXPECT_EQ(older.load(), 1);
  }
  EventFilter f;
  f.Kind = "audit";
  // Well above the 60 records expected, 6 requests in each of 10 rounds, so the limit cuts none
  // off.
  f.Limit = 1000;
  auto trail = Events(*s_, Global(), f);
  ASSERT_TRUE(trail) << trail.error().message();
  std::map<std::string, std::int64_t> recorded;
  std::map<std::string, int> records;
  for (const Event& e : *trail) {
    const auto data = nlohmann::json::parse(e.Data, nullptr, false);
    // The files of all records are summed per action, so a file claimed by two removals would push
    // the sum above the number created.
    recorded[e.Summary] += data.value("files", std::int64_t{0});
    ++records[e.Summary];
  }
  EXPECT_EQ(recorded["data.drop_month"], 3 * kRounds);
  EXPECT_EQ(recorded["data.drop_older"], kRounds);
  EXPECT_EQ(records["data.drop_month"], kRacers * kRounds) << "every request is recorded";
}

}  // namespace
}  // namespace kestrane::store::testing
