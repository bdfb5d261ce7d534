// History pruning: what goes and what stays across the five tables, and a failing statement
// leaving every table as it was.
#include "store/history/prune.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/history_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using std::chrono::hours;

constexpr auto kDay = hours(24);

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
  std::map<std::string, std::vector<std::int64_t>> everything() {
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const char* t : {"evidence", "incidents", "events", "alerts", "snapshots"}) {
      out[t] = idsOf(t);
    }
    return out;
  }

  base::Result<std::map<std::string, std::int64_t>> prune() {
    return PruneHistory(st(), now_, 366 * kDay, 1830 * kDay);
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

TEST_F(PruneTest, AFailingStatementLeavesAllFiveTablesUnchanged) {
  const auto before = everything();
  for (const std::string table : {"evidence", "incidents", "events", "alerts", "snapshots"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(st().history().write([&](Tx& tx) {
      return tx.script("CREATE TRIGGER broken BEFORE DELETE ON " + table +
                       " BEGIN SELECT RAISE(ABORT, 'damaged table'); END;");
    }));
    auto r = prune();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "prune " + table + ": damaged table");
    EXPECT_EQ(everything(), before);
    ASSERT_TRUE(st().history().write([&](Tx& tx) { return tx.script("DROP TRIGGER broken;"); }));
  }
}

}  // namespace
}  // namespace kestrane::store::testing
