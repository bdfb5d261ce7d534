/*
 * Exercises how a site's host history is recorded as rows that are open while to_ts is 0. Reports
 * go in through PutSite, and the tests then read the table directly or ask SiteByDomain for the
 * current host. An "api" report of a new host moves the site at once, while a "plesk" one waits as
 * an unconfirmed row beside the confirmed host until ConfirmPlacementOn. Times are small Unix
 * seconds, so each expected from_ts or to_ts names the step that wrote it.
 */
#include "store/inventory/placements.hpp"

#include <gtest/gtest.h>

#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "store/sites_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

class Placements_ : public InventoryStore {
 protected:
  void SetUp() override {
    InventoryStore::SetUp();
    host(1, "a");
    host(2, "b");
    host(3, "c");
  }
  // Puts the site with a host from a source at time t; the site's id.
  std::int64_t put(const std::string& host_name, const std::string& source, std::int64_t t) {
    // Every call uses the same domain, so repeated puts add to one site's history. A failed put is
    // reported and gives id 0.
    auto r =
        PutSite(*s_, Global(), Site{.Domain = "shop.example"}, host_name, source, unix_time(t));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->site.ID : 0;
  }
  std::int64_t current() { return SiteByDomain(*s_, Global(), "shop.example")->Host; }
  std::int64_t rows() { return num("SELECT COUNT(*) FROM placements"); }
  std::int64_t open_rows() { return num("SELECT COUNT(*) FROM placements WHERE to_ts = 0"); }
};

// A repeated host never adds a row; only the source can change. Here "plesk" replaces "file", but
// a later "agent" does not replace "plesk".
TEST_F(Placements_, SameHostAddsNothingAndInventoryUpgradesAFileSource) {
  put("a", "file", 10);
  for (const char* source : {"api", "manual", "file"}) {
    put("a", source, 20);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(text("SELECT source FROM placements"), "file") << source;
  }
  put("a", "plesk", 30);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(text("SELECT source FROM placements"), "plesk");
  put("a", "agent", 40);
  EXPECT_EQ(text("SELECT source FROM placements"), "plesk");
}

TEST_F(Placements_, ConfirmedMoveEndsEveryOpenRow) {
  put("a", "api", 10);
  put("b", "plesk", 20);  // pending beside a
  EXPECT_EQ(open_rows(), 2);
  // The move to c closes both the confirmed row of a and the pending row of b at 30, leaving one
  // open row.
  put("c", "api", 30);
  EXPECT_EQ(open_rows(), 1);
  EXPECT_EQ(num("SELECT COUNT(*) FROM placements WHERE to_ts = 30"), 2);
  EXPECT_EQ(current(), 3);
}

TEST_F(Placements_, InventoryReportStaysPendingUntilConfirmed) {
  const std::int64_t site = put("a", "api", 10);
  put("b", "plesk", 20);
  put("b", "plesk", 25);  // no second pending row
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(num("SELECT COUNT(*) FROM placements WHERE confirmed = 0 AND host = 2"), 1);
  EXPECT_EQ(current(), 1);

  // Host 3 has no pending row, so the call succeeds with false and both open rows stay.
  auto none = ConfirmPlacementOn(*s_, site, 3, unix_time(30));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(open_rows(), 2);

  auto moved = ConfirmPlacementOn(*s_, site, 2, unix_time(40));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(current(), 2);
  // The confirmed row starts at the confirmation time, 40, not at the first report, 20, so it
  // meets the end of host 1's row.
  EXPECT_EQ(num("SELECT from_ts FROM placements WHERE host = 2"), 40);
  EXPECT_EQ(num("SELECT to_ts FROM placements WHERE host = 1"), 40);
  EXPECT_EQ(open_rows(), 1);
}

TEST_F(Placements_, InventoryWithoutAConfirmedHostConfirms) {
  put("a", "agent", 10);
  EXPECT_EQ(num("SELECT confirmed FROM placements"), 1);
}

TEST_F(Placements_, PendingHostBecomesCurrentWhenTheConfirmedHostIsArchived) {
  put("a", "api", 10);
  put("b", "plesk", 20);
  // With host 1's row closed, the only open row is b's unconfirmed one, and that is enough to make
  // host 2 current.
  exec(
      "UPDATE hosts SET archived = 30 WHERE id = 1; "
      "UPDATE placements SET to_ts = 30 WHERE host = 1 AND to_ts = 0;");
  EXPECT_EQ(current(), 2);
}

TEST_F(Placements_, Unplace) {
  const std::int64_t site = put("a", "api", 10);
  put("b", "plesk", 20);
  // A host scope is refused even though it covers host 1, the site's confirmed host.
  EXPECT_TRUE(
      Unplace(*s_, scope_of("host", {1}), site, unix_time(30)).error().is(ErrKind::forbidden));
  EXPECT_TRUE(Unplace(*s_, scope_of("global", {}, false), site, unix_time(30))
                  .error()
                  .is(ErrKind::read_only));
  ASSERT_TRUE(Unplace(*s_, Global(), site, unix_time(30)));
  EXPECT_EQ(open_rows(), 0);
  EXPECT_EQ(current(), 0);
  // Unplacing a site with no open rows still succeeds.
  EXPECT_TRUE(Unplace(*s_, Global(), site, unix_time(40)));
}

TEST_F(Placements_, HistoryNewestFirstWithinScope) {
  put("a", "api", 10);
  put("b", "api", 20);
  auto list = Placements(*s_, Global(), "Shop.Example");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Host, 2);
  EXPECT_TRUE(base::is_zero((*list)[0].To));
  EXPECT_TRUE((*list)[0].Confirmed);
  EXPECT_EQ((*list)[0].Source, "api");
  EXPECT_EQ((*list)[1].Host, 1);
  EXPECT_EQ((*list)[1].To, unix_time(20));

  // The site has moved to host 2, so a scope of host 1 gets "not found" despite the closed row
  // there.
  auto hidden = Placements(*s_, scope_of("host", {1}), "shop.example");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "site shop.example: not found");

  ASSERT_TRUE(PutSite(*s_, Global(), Site{.Domain = "bare.example"}, "", "", unix_time(1)));
  auto empty = Placements(*s_, Global(), "bare.example");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Placements_, RestoredSiteStaysUnplaced) {
  put("a", "api", 10);
  ASSERT_TRUE(ArchiveSite(*s_, Global(), "shop.example", unix_time(20)));
  EXPECT_EQ(num("SELECT to_ts FROM placements"), 20);
  // Restoring does not reopen the row closed at 20; the site has no host until the next put.
  ASSERT_TRUE(RestoreSite(*s_, Global(), "shop.example"));
  EXPECT_EQ(current(), 0);
  put("a", "api", 30);
  EXPECT_EQ(current(), 1);
}

}  // namespace
}  // namespace kestrane::store::testing
