// History pruning: what goes and what stays across the five tables, the same rows whatever
// the batch size, a failing table stopping the prune, writers of other threads carrying on
// while a large prune runs, and a prune stopped between batches by its context.
#include "store/history/prune.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using std::chrono::hours;
using namespace std::chrono_literals;

constexpr auto kDay = hours(24);
constexpr const char* kTables[] = {"evidence", "incidents", "events", "alerts", "snapshots"};

using Counts = std::map<std::string, std::int64_t>;
using Ids = std::map<std::string, std::vector<std::int64_t>>;

class PruneTest : public HistoryTest {
 protected:
  // Unix seconds of `days` days before now.
  std::int64_t ago(int days) { return base::to_unix(now_ - days * kDay); }
  std::int64_t agoMs(int days) { return base::to_millis(now_ - days * kDay); }

  void SetUp() override {
    HistoryTest::SetUp();
    if (HasFatalFailure()) return;
    // An incident open for years: it stays, its old evidence goes, its fresh evidence stays.
    openOld = incident(targetA, ago(3000));
    oldEvidence = evidence(openOld, agoMs(400));
    freshEvidence = evidence(openOld, agoMs(10));
    // A long resolved incident: it goes, with its evidence; its fresh alert stays.
    resolvedOld = incident(targetB, ago(2100), ago(2000));
    evidence(resolvedOld, agoMs(100));
    resolvedFresh = incident(targetB, ago(20), ago(10));
    alertOld = alert(resolvedOld, ago(2000));
    alertFresh = alert(resolvedOld, ago(5));
    eventOld = event(ago(1900));
    eventFresh = event(ago(1));
    dnsOld1 = snapshot(1, "dns", ago(3000));
    dnsOld2 = snapshot(1, "dns", ago(2500));
    rdapOnly = snapshot(1, "rdap", ago(3000));
    otherOld = snapshot(2, "dns", ago(2500));
    otherNew = snapshot(2, "dns", ago(3));
  }

  std::int64_t evidence(std::int64_t inc, std::int64_t ms) {
    return hinsert(
        "INSERT INTO evidence (incident, result_ts, kind, size, blob) VALUES (?, ?, 'http', 0, "
        "x'')",
        inc, ms);
  }
  std::int64_t alert(std::int64_t inc, std::int64_t ts) {
    return hinsert("INSERT INTO alerts (ts, incident, channel, kind) VALUES (?, ?, 1, 'open')", ts,
                   inc);
  }
  std::int64_t event(std::int64_t ts) {
    return hinsert("INSERT INTO events (ts, kind) VALUES (?, 'site.status')", ts);
  }
  std::int64_t snapshot(std::int64_t domain, const std::string& kind, std::int64_t ts) {
    return hinsert("INSERT INTO snapshots (domain, kind, ts, data) VALUES (?, ?, ?, '{}')", domain,
                   kind, ts);
  }
  std::vector<std::int64_t> idsOf(const std::string& table) {
    auto r =
        st().history().db().query("SELECT id FROM " + table + " ORDER BY id").all<std::int64_t>();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::int64_t>{};
  }
  Ids everything() {
    Ids out;
    for (const char* t : kTables) out[t] = idsOf(t);
    return out;
  }

  base::Result<Counts> prune(int evidence_days = 366, int history_days = 1830,
                             std::int64_t batch = kDeleteBatchRows,
                             const base::Context& ctx = base::Context::background()) {
    return PruneHistory(st(), ctx, now_, evidence_days * kDay, history_days * kDay, batch);
  }

  // What one statement per table in a single transaction removes (the prune's rules written
  // as plainly as they read), worked out in a write that is then rolled back; only the first
  // `tables` tables when given.
  struct Outcome {
    Counts counts;
    Ids kept;
  };
  Outcome wholePrune(int evidence_days, int history_days, std::size_t tables = std::size(kTables)) {
    const std::int64_t evidence_cut = agoMs(evidence_days);
    const std::int64_t history_cut = ago(history_days);
    const std::pair<const char*, std::string> statements[] = {
        {"evidence", "DELETE FROM evidence WHERE result_ts < " + std::to_string(evidence_cut)},
        {"incidents",
         "DELETE FROM incidents WHERE resolved <> 0 AND resolved < " + std::to_string(history_cut)},
        {"events", "DELETE FROM events WHERE ts < " + std::to_string(history_cut)},
        {"alerts", "DELETE FROM alerts WHERE ts < " + std::to_string(history_cut)},
        {"snapshots", "DELETE FROM snapshots WHERE ts < " + std::to_string(history_cut) +
                          " AND id NOT IN (SELECT MAX(id) FROM snapshots GROUP BY domain, kind)"},
    };
    Outcome out;
    auto r = st().history().write([&](Tx& tx) -> base::Result<void> {
      for (std::size_t i = 0; i < tables; ++i) {
        const auto& [table, sql] = statements[i];
        auto del = tx.exec(sql);
        if (!del) return base::fail(del.error());
        out.counts[table] = del->changes;
      }
      for (const char* t : kTables) {
        auto ids =
            tx.query("SELECT id FROM " + std::string(t) + " ORDER BY id").all<std::int64_t>();
        if (!ids) return base::fail(ids.error());
        out.kept[t] = *ids;
      }
      return base::fail("rolled back");
    });
    EXPECT_FALSE(r);
    return out;
  }

  // n events of one time in one write.
  void manyEvents(std::int64_t n, std::int64_t ts) {
    ASSERT_TRUE(st().history().write([&](Tx& tx) {
      return tx.exec(
          "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
          "INSERT INTO events (ts, kind, subject_kind, subject_id, summary) "
          "SELECT ?, 'site.status', 'site', i % 100, 'something changed' FROM c",
          n, ts);
    }));
  }

  std::int64_t openOld = 0, oldEvidence = 0, freshEvidence = 0, resolvedOld = 0, resolvedFresh = 0,
               alertOld = 0, alertFresh = 0, eventOld = 0, eventFresh = 0, dnsOld1 = 0, dnsOld2 = 0,
               rdapOnly = 0, otherOld = 0, otherNew = 0;
};

TEST_F(PruneTest, RemovesWhatOutlivedItsRetentionAndKeepsTheRest) {
  auto counts = prune();
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(
      *counts,
      (std::map<std::string, std::int64_t>{
          {"evidence", 1}, {"incidents", 1}, {"events", 1}, {"alerts", 1}, {"snapshots", 2}}));
  // The resolved incident's evidence went with it through the cascade.
  EXPECT_EQ(idsOf("evidence"), (std::vector<std::int64_t>{freshEvidence}));
  EXPECT_EQ(idsOf("incidents"), (std::vector<std::int64_t>{openOld, resolvedFresh}));
  EXPECT_EQ(idsOf("events"), (std::vector<std::int64_t>{eventFresh}));
  EXPECT_EQ(idsOf("alerts"), (std::vector<std::int64_t>{alertFresh}));
  EXPECT_EQ(idsOf("snapshots"), (std::vector<std::int64_t>{dnsOld2, rdapOnly, otherNew}));

  auto again = prune();
  ASSERT_TRUE(again);
  for (const auto& [table, n] : *again) EXPECT_EQ(n, 0) << table;
}

TEST_F(PruneTest, AFailingTableStopsThePruneWithItsOwnRowsIntact) {
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    const std::string table = kTables[i];
    SCOPED_TRACE(table);
    // The tables before it are pruned; the failing batch is rolled back and the tables after
    // it are not reached.
    const Ids want = wholePrune(366, 1830, i).kept;
    ASSERT_TRUE(st().history().write([&](Tx& tx) {
      return tx.script("CREATE TRIGGER broken BEFORE DELETE ON " + table +
                       " BEGIN SELECT RAISE(ABORT, 'damaged table'); END;");
    }));
    auto r = prune();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "prune " + table + ": damaged table");
    EXPECT_EQ(everything(), want);
    ASSERT_TRUE(st().history().write([&](Tx& tx) { return tx.script("DROP TRIGGER broken;"); }));
  }
  const Ids want = wholePrune(366, 1830).kept;
  auto done = prune();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(everything(), want);
}

// Rows of every table whose ages alternate, so that every batch boundary falls between a row
// that goes and one that stays.
class PruneBatchesTest;
struct SeedCase {
  const char* name;
  std::function<void(PruneBatchesTest&)> seed;
  int evidence_days = 366;
  int history_days = 1830;
};

class PruneBatchesTest : public PruneTest,
                         public ::testing::WithParamInterface<std::tuple<SeedCase, int>> {
 public:
  void seedInterleaved() {
    const std::int64_t open = incident(targetA, ago(4000));
    for (int i = 0; i < 12; ++i) {
      const bool old = i % 2 == 0;
      evidence(open, agoMs(old ? 500 + i : 5 + i));
      event(ago(old ? 2000 + i : 100 + i));
      alert(open, ago(old ? 1900 + i : 50 + i));
      // Resolved incidents of both ages, each with evidence that is still fresh.
      const std::int64_t inc = incident(targetB, ago(3000), ago(old ? 1900 + i : 30 + i));
      evidence(inc, agoMs(2 + i));
    }
  }
  void seedSnapshotGroups() {
    // Five domains with two kinds each, written round-robin so that a group's rows are spread
    // over many id windows; domain 13's rdap group has a fresh newest snapshot.
    for (int round = 0; round < 6; ++round) {
      for (int domain = 10; domain < 15; ++domain) {
        for (const char* kind : {"dns", "rdap"}) {
          const bool fresh = domain == 13 && std::string(kind) == "rdap" && round == 5;
          snapshot(domain, kind, ago(fresh ? 1 : 3000 - round));
        }
      }
    }
  }
};

TEST_P(PruneBatchesTest, RemovesWhatOneStatementPerTableRemoves) {
  const auto& [c, batch] = GetParam();
  c.seed(*this);
  if (HasFatalFailure()) return;
  const Outcome want = wholePrune(c.evidence_days, c.history_days);
  auto got = prune(c.evidence_days, c.history_days, batch);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want.counts);
  EXPECT_EQ(everything(), want.kept);
}

const SeedCase kSeedCases[] = {
    {"the base rows", [](PruneBatchesTest&) {}},
    {"interleaved ages", [](PruneBatchesTest& t) { t.seedInterleaved(); }},
    {"snapshot groups", [](PruneBatchesTest& t) { t.seedSnapshotGroups(); }},
    // Evidence kept longer than the incidents: old resolved incidents take theirs along, and
    // those rows are not counted.
    {"evidence outlives its incident", [](PruneBatchesTest& t) { t.seedInterleaved(); }, 5000,
     1830},
    // Everything expired: only open incidents, fresh evidence of nothing and the newest
    // snapshot of each group stay.
    {"everything expired",
     [](PruneBatchesTest& t) {
       t.seedInterleaved();
       t.seedSnapshotGroups();
     },
     0, 0},
    {"nothing expired", [](PruneBatchesTest& t) { t.seedInterleaved(); }, 9000, 9000},
};

INSTANTIATE_TEST_SUITE_P(Cases, PruneBatchesTest,
                         ::testing::Combine(::testing::ValuesIn(kSeedCases),
                                            ::testing::Values(1, 3, 1000)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name + "_" + std::to_string(std::get<1>(info.param));
                         });

TEST_F(PruneTest, WritersOfOtherThreadsCarryOnWhileALargePruneRuns) {
  constexpr std::int64_t kOld = 150'000;
  const auto first = hvalue<std::int64_t>("SELECT max(id) FROM events") + 1;
  manyEvents(kOld, ago(2000));
  const auto last = hvalue<std::int64_t>("SELECT max(id) FROM events");
  // Whether the prune is between two of its batches: the old events go in id order (one time
  // stamp, the time index), so one end of them is gone and the other is not yet. A prune in
  // one transaction never shows this to a reader: it sees all of them or none.
  const auto midway = [&] {
    return hvalue<std::int64_t>("SELECT count(*) FROM events WHERE id IN (?, ?)", first, last) == 1;
  };

  // Three event writers and an alert writer, each writing every few milliseconds, so that
  // several of them wait whenever a batch ends. They wait for the lock as the service's
  // writers do: how long a batch holds it depends on the machine and its load, and that is
  // the benchmarks' to measure; this test asks that the writes land between the batches.
  constexpr int kEventWriters = 3;
  std::atomic<bool> pruning{true};
  std::atomic<int> events{0}, alerts{0}, between{0};
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  auto writeUntilDone = [&](const std::function<base::Result<std::int64_t>()>& write,
                            std::atomic<int>& done) {
    while (pruning.load()) {
      if (auto r = write(); r) {
        ++done;
        if (midway()) ++between;
      } else {
        std::lock_guard lock(mu);
        failures.push_back(r.error().message());
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kEventWriters; ++i) {
      writers.emplace_back([&] {
        writeUntilDone(
            [&] {
              Event e;
              e.TS = now_;
              e.Kind = "site.status";
              e.Summary = "meanwhile";
              return AddEvent(st(), e);
            },
            events);
      });
    }
    writers.emplace_back([&] {
      writeUntilDone(
          [&] {
            Alert a;
            a.TS = now_;
            a.Channel = 1;
            a.Kind = "open";
            return AddAlert(st(), a);
          },
          alerts);
    });
    auto counts = prune();
    pruning.store(false);
    writers.clear();
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->at("events"), kOld + 1);  // with the fixture's own old event
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_GT(between.load(), 0) << "no write landed between two batches";
  EXPECT_GT(events.load(), kEventWriters);
  EXPECT_GT(alerts.load(), 1);
  EXPECT_EQ(hvalue<std::int64_t>("SELECT count(*) FROM events WHERE summary = 'meanwhile'"),
            events.load());
}

TEST_F(PruneTest, ItsContextStopsItBetweenBatches) {
  const Outcome want = wholePrune(366, 1830);
  constexpr std::int64_t kOld = 20'000;
  manyEvents(kOld, ago(2000));

  // Ended before it starts: nothing goes.
  const base::Context ended = base::Context::background().with_cancel();
  ended.cancel();
  const Ids before = everything();
  auto none = prune(366, 1830, 100, ended);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(base::ErrKind::canceled)) << none.error().message();
  EXPECT_EQ(everything(), before);

  // Ended once the events are going: it stops with batches left, before the alerts.
  const base::Context ctx = base::Context::background().with_cancel();
  std::atomic<bool> returned{false};
  std::jthread canceller([&] {
    while (!returned.load() && count("events") > kOld) std::this_thread::sleep_for(1ms);
    ctx.cancel();
  });
  auto stopped = prune(366, 1830, 100, ctx);
  returned.store(true);
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(base::ErrKind::canceled)) << stopped.error().message();
  EXPECT_EQ(stopped.error().message().rfind("prune events: ", 0), 0u) << stopped.error().message();
  const std::int64_t left = count("events");
  EXPECT_GT(left, 1);
  EXPECT_LT(left, kOld);
  EXPECT_EQ(idsOf("alerts"), before.at("alerts"));
  EXPECT_EQ(idsOf("snapshots"), before.at("snapshots"));

  // The next prune carries on to the same end.
  auto rest = prune();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(everything(), want.kept);
}

}  // namespace
}  // namespace kestrane::store::testing
