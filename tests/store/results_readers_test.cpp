// Results readers: scopes, defaults, paging across hosts and months, the month fallback of
// LastResults, Availability from the first good answer, Average, DropMonth; and the helpers
// that find the files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.hpp"
#include "results_fixture.hpp"
#include "store/frame/scope.hpp"

namespace kestrane::store::testing {

using namespace std::chrono_literals;

namespace {

// Turns rows into text so that one comparison checks both which rows came back and their order.
// Fractions show only when present, as in 11:59:59.999Z beside 13:00:00Z.
std::vector<std::string> stamps(const std::vector<checks::Result>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(base::rfc3339(r.TS, true));
  return out;
}

// Works on a copy, so the caller's result keeps its own host. Rows that do not pass through here
// land in the files of host 0.
checks::Result on(std::int64_t host, checks::Result r) {
  r.Host = host;
  return r;
}

}  // namespace

// Target 1 has a monitor on host 7 for site 1, which was once placed on host 3.
class ResultsReaders : public ResultsStore {
 protected:
  void SetUp() override {
    ResultsStore::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the store is used.
    if (HasFatalFailure()) return;
    addHost(3);
    addHost(7);
    addSite(1);
    addTarget(1);
    addTarget(2);
    addMonitor(1, 7, 1);
    addPlacement(1, 3, 5);
  }
  // The clock is passed in, so windows that default to the time of the call stay fixed in the
  // tests.
  base::Result<std::vector<checks::Result>> results(ResultFilter f, base::Time now) {
    return Results(*s_, Global(), f, now);
  }
};

TEST_F(ResultsReaders, FilesOfATarget) {
  // Host 0 is in the list whatever the inventory says, even for the unknown target 42. Host 7
  // comes from the monitor, and host 3 from the placement that has ended, since rows written back
  // then are still in its files.
  EXPECT_EQ(targetHosts(*s_, 1), (std::vector<std::int64_t>{0, 3, 7}));
  EXPECT_EQ(targetHosts(*s_, 2), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(targetHosts(*s_, 42), (std::vector<std::int64_t>{0}));

  // The month of the end is included even when the end is its very first instant.
  EXPECT_EQ(monthsBetween(rfc3339("2026-01-20T00:00:00Z"), rfc3339("2026-03-01T00:00:00Z")),
            (std::vector<std::string>{"2026-01", "2026-02", "2026-03"}));
  EXPECT_TRUE(
      monthsBetween(rfc3339("2026-03-01T00:00:00Z"), rfc3339("2026-01-01T00:00:00Z")).empty());
  EXPECT_EQ(monthsBetween(rfc3339("2025-12-31T23:00:00Z"), rfc3339("2026-01-01T00:00:00Z")),
            (std::vector<std::string>{"2025-12", "2026-01"}));
  // At the clock's ends the month after the last is no instant: the walk still ends.
  const base::Time last = base::Time::max(), first = base::Time::min();
  // The clock ends on 2262-04-11, so 40 days earlier is 2 March and the walk has to stop at April
  // without computing the start of May.
  EXPECT_EQ(monthsBetween(last - 24h * 40, last), (std::vector<std::string>{"2262-03", "2262-04"}));
  EXPECT_EQ(monthsBetween(first, first + 24h * 20),
            (std::vector<std::string>{"1677-09", "1677-10"}));

  add({on(10, R(1, rfc3339("2026-03-01T00:00:00Z"))),
       on(2, R(1, rfc3339("2026-01-01T00:00:00Z")))});
  // Two decoys for hostDirs: a directory whose name is not a number, and a plain file whose name
  // is one.
  std::filesystem::create_directories(dir_ / "results" / "x1");
  std::ofstream(dir_ / "results" / "33") << "not a directory";
  auto hosts = hostDirs(*s_);
  ASSERT_TRUE(hosts);
  // Hosts come in the order of their names as text, so 10 stands before 2. The months below are
  // merged over the hosts and sorted, although March was written first.
  EXPECT_EQ(*hosts, (std::vector<std::int64_t>{10, 2}));
  auto months = Months(*s_);
  ASSERT_TRUE(months);
  EXPECT_EQ(*months, (std::vector<std::string>{"2026-01", "2026-03"}));
}

TEST_F(ResultsReaders, Guards) {
  auto none = results({}, rfc3339("2026-03-10T00:00:00Z"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "results: a target is required");

  // This scope holds only host 999, while target 1 is monitored on host 7. The readers must answer
  // as if the target did not exist, not with an empty list.
  Scope other{"host", {999}, false};
  ResultFilter f;
  f.Target = 1;
  const auto now = rfc3339("2026-03-10T00:00:00Z");
  for (auto err : {Results(*s_, other, f, now).error(), LastResults(*s_, other, 1, now).error(),
                   Availability(*s_, other, 1, now - 1h, now).error()}) {
    EXPECT_TRUE(err.is(base::ErrKind::not_found));
    EXPECT_EQ(err.message(), "target #1: not found");
  }
  Scope mine{"host", {7}, false};
  EXPECT_TRUE(Results(*s_, mine, f, now));

  f.Target = 42;  // a global actor sees every id; one that does not exist has no rows
  auto rows = results(f, now);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(ResultsReaders, DefaultsAndLimits) {
  const auto now = rfc3339("2026-03-10T12:00:00Z");
  // The default window is the 24 hours before now, with the end left out: the row 25 hours old and
  // the one exactly at now are dropped, the ones at 23 hours and 1 ms are kept.
  add({R(1, now - 25h), R(1, now - 23h), R(1, now - 1ms), R(1, now)});
  ResultFilter f;
  f.Target = 1;
  auto rows = results(f, now);
  ASSERT_TRUE(rows);
  EXPECT_EQ(stamps(*rows),
            (std::vector<std::string>{"2026-03-09T13:00:00Z", "2026-03-10T11:59:59.999Z"}));

  std::vector<checks::Result> many;
  // The 1001 rows span one second and all lie inside the default window, so only the default limit
  // of 1000 can drop one. Zero and negative limits both mean that default.
  for (int i = 0; i < 1001; ++i) many.push_back(R(2, now - 1h + i * 1ms));
  add(many);
  for (int limit : {0, -5}) {
    ResultFilter g;
    g.Target = 2;
    g.Limit = limit;
    auto r = results(g, now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1000u);
  }
}

TEST_F(ResultsReaders, PagingAcrossHostsAndMonths) {
  // The rows are spread so that neither host order nor insertion order gives the sorted result;
  // the reader has to merge the hosts by time within a month and then go on to the next month.
  add({R(1, rfc3339("2026-02-27T10:00:00Z")), on(3, R(1, rfc3339("2026-02-27T09:00:00Z"))),
       on(7, R(1, rfc3339("2026-03-02T08:00:00Z"))), R(1, rfc3339("2026-03-02T09:00:00Z")),
       on(3, R(1, rfc3339("2026-03-02T10:00:00Z"))), on(7, R(1, rfc3339("2026-03-02T11:00:00Z")))});
  ResultFilter f;
  f.Target = 1;
  f.From = rfc3339("2026-02-01T00:00:00Z");
  f.To = rfc3339("2026-04-01T00:00:00Z");
  auto all = results(f, f.To);
  ASSERT_TRUE(all);
  EXPECT_EQ(stamps(*all),
            (std::vector<std::string>{"2026-02-27T09:00:00Z", "2026-02-27T10:00:00Z",
                                      "2026-03-02T08:00:00Z", "2026-03-02T09:00:00Z",
                                      "2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z"}));

  // Newest first in pages of 3, each continued from the last row's time.
  f.Desc = true;
  f.Limit = 3;
  std::vector<std::string> pages;
  // Two full pages and one empty one. The second page starts with the 08:00 row of March and goes
  // on into February, so it crosses the month boundary.
  for (int i = 0; i < 3; ++i) {
    auto page = results(f, f.To);
    ASSERT_TRUE(page);
    for (auto& s : stamps(*page)) pages.push_back(s);
    if (page->empty()) break;
    // The bound is strict, so the last row is not repeated. This relies on the six times being
    // distinct: a row sharing the time of the page's last one would be passed over.
    f.Before = page->back().TS;
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"2026-03-02T11:00:00Z", "2026-03-02T10:00:00Z",
                                             "2026-03-02T09:00:00Z", "2026-03-02T08:00:00Z",
                                             "2026-02-27T10:00:00Z", "2026-02-27T09:00:00Z"}));

  // A page that the newest month fills opens no file of the older month.
  ASSERT_TRUE(s_->Close());
  auto reopened = support::open_store(dir_);
  ASSERT_TRUE(reopened);
  s_ = std::move(*reopened);
  f.Before = {};
  auto page = results(f, f.To);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 3u);
  EXPECT_EQ(s_->openMonths(), 3u);  // March of hosts 0, 3 and 7

  // Filters; Before is a strict bound in either order.
  f.Desc = false;
  f.Limit = 0;
  // Four rows are earlier than 10:00 on 2 March: two from February, and those of 08:00 and 09:00.
  // The row at the bound itself is left out.
  f.Before = rfc3339("2026-03-02T10:00:00Z");
  auto before = results(f, f.To);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 4u);
}

TEST_F(ResultsReaders, FamilyAndPairFilters) {
  const auto t = rfc3339("2026-03-02T08:00:00Z");
  checks::Result a = R(1, t), b = R(1, t), c = R(1, t + 1s);
  a.Family = 4;
  b.Family = 6;
  c.Family = 4;
  c.Pair = "warm";
  add({a, b, c});
  ResultFilter f;
  f.Target = 1;
  f.From = t;
  f.To = t + 1min;
  f.Family = 4;
  auto rows = results(f, f.To);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  // Row a sets no pair and is still found under single, so an unset pair reads as single. The warm
  // row c drops out.
  f.Pair = "single";
  rows = results(f, f.To);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Family, 4);
}

TEST_F(ResultsReaders, LastResultsFallsBackAMonth) {
  // On the 31st, going back 30 days would still land in March, so the fallback has to step by
  // calendar month to reach February.
  const auto now = rfc3339("2026-03-31T10:00:00Z");
  auto last = LastResults(*s_, Global(), 1, now);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());

  checks::Result f4a = R(1, rfc3339("2026-02-10T00:00:00Z"), "down");
  checks::Result f4b = R(1, rfc3339("2026-02-20T00:00:00Z"), "ok");
  checks::Result f6 = R(1, rfc3339("2026-02-05T00:00:00Z"), "ok");
  checks::Result warm = R(1, rfc3339("2026-02-21T00:00:00Z"), "ok");
  for (auto* r : {&f4a, &f4b}) r->Family = 4;
  f6.Family = 6;
  warm.Family = 4;
  warm.Pair = "warm";
  // The same (family, pair) and time under host 3 with another status: the first host wins.
  checks::Result tie = on(3, f4b);
  tie.Status = "down";
  add({f4a, f4b, f6, warm, tie});
  last = LastResults(*s_, Global(), 1, now);
  ASSERT_TRUE(last);
  // One row for each family and pair, ordered by family and then pair: 4 single, 4 warm, 6 single.
  // For 4 single the row of 20 February beats that of 10 February.
  ASSERT_EQ(last->size(), 3u);
  EXPECT_EQ((*last)[0].TS, f4b.TS);
  EXPECT_EQ((*last)[0].Status, "ok");
  EXPECT_EQ((*last)[1].Pair, "warm");
  EXPECT_EQ((*last)[2].Family, 6);

  // A row of the current month: the previous month is not mixed in.
  add({on(7, R(1, rfc3339("2026-03-01T00:00:00Z")))});
  last = LastResults(*s_, Global(), 1, now);
  ASSERT_TRUE(last);
  // The fallback is decided for the target as a whole. One March row on any of its hosts is enough
  // to hide the February rows of the other families and pairs.
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(last->front().TS, rfc3339("2026-03-01T00:00:00Z"));
}

TEST_F(ResultsReaders, AvailabilityFromTheFirstGoodAnswer) {
  checks::Result warm = R(1, rfc3339("2026-03-02T12:30:00Z"), "down");
  warm.Pair = "warm";
  add({R(1, rfc3339("2026-03-02T10:00:00Z"), "down"), R(1, rfc3339("2026-03-02T11:00:00Z"), "ok"),
       on(3, R(1, rfc3339("2026-03-02T12:00:00Z"), "down")), warm,
       R(2, rfc3339("2026-03-02T10:00:00Z"), "down"),
       R(2, rfc3339("2026-03-02T11:00:00Z"), "shielded")});
  auto a = Availability(*s_, Global(), 1, rfc3339("2026-03-02T09:00:00Z"),
                        rfc3339("2026-03-02T13:00:00Z"));
  ASSERT_TRUE(a);
  // Counting starts at the ok of 11:00, so the down of 10:00 is not held against the target. The
  // down of 12:00 counts although it is in host 3's file; the warm one of 12:30 does not.
  EXPECT_EQ(*a, (std::map<std::string, std::int64_t>{{"down", 1}, {"ok", 1}}));

  // The first good answer at or after the end: nothing to count.
  a = Availability(*s_, Global(), 1, rfc3339("2026-03-02T09:00:00Z"),
                   rfc3339("2026-03-02T11:00:00Z"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());

  // A target that never answered well is counted over the whole span.
  a = Availability(*s_, Global(), 2, rfc3339("2026-03-01T00:00:00Z"),
                   rfc3339("2026-04-01T00:00:00Z"));
  ASSERT_TRUE(a);
  // A shielded status is counted but is not a good answer, so it does not set the start for target
  // 2.
  EXPECT_EQ(*a, (std::map<std::string, std::int64_t>{{"down", 1}, {"shielded", 1}}));
  EXPECT_EQ(firstAnswer(*s_, 1), rfc3339("2026-03-02T11:00:00Z"));
  EXPECT_EQ(firstAnswer(*s_, 2), std::nullopt);
}

TEST_F(ResultsReaders, Average) {
  const auto t = rfc3339("2026-03-02T10:00:00Z");
  checks::Result a = R(1, t), b = R(1, t + 1s), down = R(1, t + 2s, "down"), v6 = R(1, t + 3s),
                 warm = R(1, t + 4s);
  a.Total = 1000us;
  a.TTFB = 3ms;
  b.Total = 1001us;
  b.Family = 4;
  down.Total = 5000us;
  v6.Total = 7000us;
  v6.Family = 6;
  warm.Total = 9000us;
  warm.Pair = "warm";
  add({a, b, down, v6, warm, on(3, R(2, t, "down")), on(3, warm)});

  struct Case {
    std::int64_t target;
    const char* field;
    base::Duration mean;
    int count;
  } cases[] = {
      {1, "total", 1000us, 2},
      {1, "TTFB", 1000us, 2},
      {1, "ttfb", 3ms, 1},
      {2, "total", 0ns, 0},
  };
  for (const auto& c : cases) {
    auto m = Average(*s_, c.target, c.field, t, t + 1min);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Mean, c.mean) << c.field;
    EXPECT_EQ(m->Count, c.count) << c.field;
  }
}

TEST_F(ResultsReaders, DropMonth) {
  add({R(1, rfc3339("2026-03-02T10:00:00Z")), on(3, R(1, rfc3339("2026-03-02T10:00:00Z"))),
       R(1, rfc3339("2026-04-02T10:00:00Z"))});
  auto metrics = s_->month(0, "2026-03", "metrics", true);
  ASSERT_TRUE(metrics && *metrics);
  // Lets go of the handle, so that the test itself does not hold the metrics file during the
  // drops.
  metrics->reset();
  // Without a -wal file here, the later check that it was removed would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(path(0, "2026-03") + "-wal"));

  // The month becomes part of a file path, so a name such as ../../x must be refused before any
  // path is used. 2026-13 has the right shape but is no month.
  for (const char* bad : {"2026-3", "../../x", "2026-13", "2026-03.db", ""}) {
    auto r = DropMonth(*s_, base::Context::background(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(base::ErrKind::invalid));
  }
  // Dropping a month that has no files succeeds.
  ASSERT_TRUE(DropMonth(*s_, base::Context::background(), "2025-01"));

  ASSERT_TRUE(DropMonth(*s_, base::Context::background(), "2026-03"));
  for (std::int64_t host : {0, 3}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(path(host, "2026-03") + suffix)) << host << suffix;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(path(0, "2026-04")));
  EXPECT_TRUE(std::filesystem::exists(path(0, "2026-03", "metrics")));
  ResultFilter f;
  f.Target = 1;
  f.From = rfc3339("2026-03-01T00:00:00Z");
  f.To = rfc3339("2026-05-01T00:00:00Z");
  auto rows = results(f, f.To);
  ASSERT_TRUE(rows);
  // Only the April row is left; reading across the dropped month is not an error.
  EXPECT_EQ(rows->size(), 1u);
}

// A file held by another task is removed only once it is let go; a drop whose context ends
// first leaves the file in place.
TEST_F(ResultsReaders, DropMonthWaitsForHolders) {
  add({R(1, rfc3339("2026-03-02T10:00:00Z"))});
  auto held = monthFile(0, "2026-03");
  ASSERT_TRUE(held);

  // The context is cancelled before the call, so the drop meets the held file and gives up with a
  // conflict, without a timed wait.
  auto ctx = base::Context::background().with_cancel();
  ctx.cancel();
  auto r = DropMonth(*s_, ctx, "2026-03");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrKind::conflict));
  EXPECT_TRUE(std::filesystem::exists(path(0, "2026-03")));

  std::atomic<bool> dropped{false};
  std::jthread dropper([&] {
    auto d = DropMonth(*s_, base::Context::background(), "2026-03");
    EXPECT_TRUE(d) << d.error().message();
    dropped = true;
  });
  // Until held is released, use only EXPECT here. An early return would destroy dropper first, as
  // it was declared after held, and its destructor would join a thread still waiting for held to
  // be let go.
  auto n = held->db().query("SELECT COUNT(*) FROM results").one<std::int64_t>();
  EXPECT_EQ(n.value_or(0), 1);  // the holder's statements still run on the file
  EXPECT_TRUE(std::filesystem::exists(path(0, "2026-03")));
  // This holds whether the thread is already waiting or has not started yet, so the check needs no
  // sleep.
  EXPECT_FALSE(dropped);
  held.reset();
  dropper.join();
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(std::filesystem::exists(path(0, "2026-03")));
}

}  // namespace kestrane::store::testing
