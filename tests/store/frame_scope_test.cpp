/*
 * Tests how a Scope, built from a kind, a list of ids and a write flag, limits what queries return
 * and what callers may do. The ScopeTest cases open a store whose main file is built by
 * fixtureSteps, turn scopes into SQL clauses and run them against the fixture rows. The plain
 * Scope cases need no store and check text, validation, the guards and the SQL that restrict
 * writes. The expected ids follow from the inserted rows, so a changed row means working through
 * those tables again.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/frame_fixture.hpp"

namespace kestrane::store {
namespace {

using base::ErrKind;
using Ids = std::vector<std::int64_t>;

// Just the columns the id sets read. Customers 1 > 2 > 3 form a reseller chain; site 103 is an
// alias under 100; site 104 moved from host 7 to host 9; monitor 1001 is a machine check.
std::span<const Migration> fixtureSteps(std::string_view kind) {
  // The caller gets a span into this vector, so it must outlive the call; a plain local would
  // leave the span dangling.
  static const std::vector<Migration> main = {{1, R"(
    CREATE TABLE customers (id INTEGER PRIMARY KEY, parent INTEGER);
    CREATE TABLE accounts (id INTEGER PRIMARY KEY, customer INTEGER);
    CREATE TABLE sites (id INTEGER PRIMARY KEY, parent_site INTEGER, customer INTEGER,
                        account INTEGER);
    CREATE TABLE hosts (id INTEGER PRIMARY KEY);
    CREATE TABLE placements (site INTEGER, host INTEGER, to_ts INTEGER);
    CREATE TABLE targets (id INTEGER PRIMARY KEY, kind TEXT);
    CREATE TABLE monitors (id INTEGER PRIMARY KEY, owner INTEGER, site INTEGER, host INTEGER,
                           target INTEGER);
    INSERT INTO customers VALUES (1, NULL), (2, 1), (3, 2), (4, NULL);
    INSERT INTO accounts VALUES (10, 2);
    INSERT INTO sites VALUES (100, NULL, 1, NULL), (101, NULL, NULL, 10), (102, NULL, 3, NULL),
                             (103, 100, NULL, NULL), (104, NULL, 4, NULL);
    INSERT INTO hosts VALUES (7), (8), (9);
    INSERT INTO placements VALUES (100, 7, 0), (101, 8, 0), (103, 7, 0), (104, 7, 5),
                                  (104, 9, 0);
    INSERT INTO targets VALUES (500, 'http'), (501, 'disk'), (502, 'ping'), (503, 'http');
    INSERT INTO monitors VALUES (1000, NULL, 100, NULL, 500), (1001, NULL, NULL, 7, 501),
                                (1002, NULL, 0, 7, 502), (1003, 1, NULL, NULL, 503);
  )"}};
  if (kind == "kestrane") return main;
  return testing::tinySteps(kind);
}

class ScopeTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    auto s = support::open_store(dir_, fixtureSteps);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // The ids a clause admits when used as restrict uses it, sorted; kAll for the empty clause.
  Ids ids(const clause& c) {
    // An empty clause means no limit. It maps to -999, which the query below cannot yield, as it
    // counts from 0 to 2000.
    if (c.empty()) return {-999};
    // The counter supplies the candidates, so an id the clause yields twice appears once and an id
    // above 2000 would go unseen. The highest fixture id is 1003.
    auto r = store_->main()
                 .db()
                 .query(
                     "WITH RECURSIVE n(v) AS (SELECT 0 UNION ALL SELECT v + 1 FROM n "
                     "WHERE v < 2000) SELECT v FROM n WHERE v IN (" +
                         c.text + ") ORDER BY v",
                     c.args)
                 .all<std::int64_t>();
    EXPECT_TRUE(r) << r.error().message() << " in " << c.text;
    return r ? *r : Ids{};
  }
  std::unique_ptr<Store> store_;
};

const Ids kAll = {-999};

TEST_F(ScopeTest, IdSets) {
  struct Case {
    Scope scope;
    // The first two differ for site and host scopes: customersSQL sets no limit there (kAll),
    // while customersOrNone admits no customer at all.
    Ids customers, customersOrNone, sites, hosts, monitors, targets;
  };
  // For customer 1, site 100 is its own and 101 comes through account 10 of customer 2, while 102
  // belongs to customer 3. Placements with to_ts 0 then give hosts 7 and 8. Monitor 1000 comes by
  // its site, 1002 by host 7 and 1003 by its owner, but 1001 is a machine check and stays out. The
  // targets are those of the three monitors.
  const Case cases[] = {
      // A reseller sees its direct customers, not theirs.
      {{"customer", {1}, false},
       {1, 2},
       {1, 2},
       {100, 101},
       {7, 8},
       {1000, 1002, 1003},
       {500, 502, 503}},
      // A principal site brings its alias; its host's network checks, not machine checks.
      {{"site", {100}, false}, kAll, {}, {100, 103}, {7}, {1000, 1002}, {500, 502}},
      // A host sees its machine checks and the sites placed on it now.
      {{"host", {7}, false}, kAll, {}, {100, 103}, {7}, {1000, 1001, 1002}, {500, 501, 502}},
      {{"host", {9}, true}, kAll, {}, {104}, {9}, {}, {}},
      {{"global", {7}, false}, kAll, kAll, kAll, kAll, kAll, kAll},
      {{"", {}, false}, kAll, kAll, kAll, kAll, kAll, kAll},
  };
  for (const Case& c : cases) {
    const std::string n = c.scope.String();
    EXPECT_EQ(ids(c.scope.customersSQL()), c.customers) << n;
    EXPECT_EQ(ids(c.scope.customersOrNone()), c.customersOrNone) << n;
    EXPECT_EQ(ids(c.scope.sitesSQL()), c.sites) << n;
    EXPECT_EQ(ids(c.scope.hostsSQL()), c.hosts) << n;
    EXPECT_EQ(ids(c.scope.monitorsSQL()), c.monitors) << n;
    EXPECT_EQ(ids(c.scope.targetsSQL()), c.targets) << n;
  }
}

TEST_F(ScopeTest, SiteLeavesHostScopeWhenItMoves) {
  Scope host7{"host", {7}, false};
  // A to_ts of 0 marks a current placement, so 9 ends this one. Site 103 has its own row on host 7
  // and stays. Monitor 1000 was reached through site 100 and drops out; 1001 and 1002 name host 7
  // themselves.
  ASSERT_TRUE(store_->main().db().exec("UPDATE placements SET to_ts = 9 WHERE site = 100"));
  EXPECT_EQ(ids(host7.sitesSQL()), (Ids{103}));
  EXPECT_EQ(ids(host7.monitorsSQL()), (Ids{1001, 1002}));
}

TEST_F(ScopeTest, TargetFilters) {
  Scope host7{"host", {7}, false};
  // The repeated 502 shows that filtering keeps order and duplicates; 503 goes because its only
  // monitor has an owner but no site or host.
  const Ids given = {502, 503, 502, 501};
  auto seen = store_->visibleTargets(host7, given);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (Ids{502, 502, 501}));
  EXPECT_EQ(*store_->visibleTargets(Global(), given), given);
  EXPECT_EQ(*store_->visibleTargets(host7, Ids{}), Ids{});

  auto all = store_->targetsIn(host7);
  ASSERT_TRUE(all);
  // Callers must read limited before ids: host 9 gives an empty list that admits nothing, while
  // the global scope has no limit.
  EXPECT_TRUE(all->limited);
  Ids sorted = all->ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Ids{500, 501, 502}));

  auto none = store_->targetsIn(Scope{"host", {9}, false});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->limited);
  EXPECT_TRUE(none->ids.empty());

  auto global = store_->targetsIn(Global());
  ASSERT_TRUE(global);
  EXPECT_FALSE(global->limited);
}

TEST(Scope, TextValidationAndMachineData) {
  struct Case {
    Scope scope;
    std::string text;
    std::string invalid;  // "" when valid
    // True for a global scope or a host scope that lists 7. In site:7 and customer:7 the number
    // matches but names another kind of thing.
    bool sees7;
  };
  const Case cases[] = {
      {Global(), "global (rw)", "", true},
      {{"", {}, false}, "global (ro)", "", true},
      {{"host", {3, 7}, true}, "host:3,7 (rw)", "", true},
      {{"host", {3}, false}, "host:3 (ro)", "", false},
      {{"site", {7}, false}, "site:7 (ro)", "", false},
      {{"customer", {7}, true}, "customer:7 (rw)", "", false},
      {{"host", {}, false}, "host: (ro)", "scope host names nothing", false},
      {{"group", {1}, false}, "group:1 (ro)", "unknown scope kind \"group\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.scope.String(), c.text);
    auto v = c.scope.Validate();
    if (c.invalid.empty()) {
      EXPECT_TRUE(v) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.invalid);
      EXPECT_TRUE(v.error().is(ErrKind::invalid));
    }
    EXPECT_EQ(c.scope.SeesMachine(7), c.sees7) << c.text;
  }
  EXPECT_EQ((Scope{"host", {3, 7}, true}).refsJSON(), "[3,7]");
  EXPECT_EQ(Global().refsJSON(), "[]");
}

TEST(Scope, Guards) {
  struct Case {
    Scope scope;
    ErrKind write, global, global_write;
  };
  const Case cases[] = {
      {Global(), ErrKind::none, ErrKind::none, ErrKind::none},
      {{"global", {}, false}, ErrKind::read_only, ErrKind::none, ErrKind::read_only},
      {{"host", {1}, true}, ErrKind::none, ErrKind::forbidden, ErrKind::forbidden},
      // Forbidden is reported before read-only.
      {{"host", {1}, false}, ErrKind::read_only, ErrKind::forbidden, ErrKind::forbidden},
  };
  // Success becomes ErrKind::none, so one table column holds both passes and refusals.
  auto kind = [](const base::Result<void>& r) { return r ? ErrKind::none : r.error().kind(); };
  for (const Case& c : cases) {
    EXPECT_EQ(kind(needWrite(c.scope)), c.write) << c.scope.String();
    EXPECT_EQ(kind(needGlobal(c.scope)), c.global) << c.scope.String();
    EXPECT_EQ(kind(needGlobalWrite(c.scope)), c.global_write) << c.scope.String();
  }
  auto ro = needWrite(Scope{"host", {1}, false});
  EXPECT_EQ(ro.error().message(), "read-only scope");
  EXPECT_EQ(needGlobal(Scope{"host", {1}, true}).error().message(), "forbidden");
}

TEST(Scope, PlaceholdersAndRestrict) {
  // With no values the list reads IN (NULL), which is valid SQL and true for no row.
  EXPECT_EQ(placeholders(0), "NULL");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");

  std::string q = "SELECT id FROM hosts WHERE archived = ?";
  platform::sqlite::Args args{std::int64_t{0}};
  restrict(q, args, "id", Global().hostsSQL());
  EXPECT_EQ(q, "SELECT id FROM hosts WHERE archived = ?");
  // Placeholders bind by position: the 0 for archived stays first and the clause adds 4 and 5,
  // three arguments in all.
  restrict(q, args, "id", Scope{"host", {4, 5}, false}.hostsSQL());
  EXPECT_EQ(q,
            "SELECT id FROM hosts WHERE archived = ? AND id IN (SELECT id FROM hosts WHERE id "
            "IN (?,?))");
  EXPECT_EQ(args.size(), 3u);

  std::string w = "SELECT id FROM sites";
  platform::sqlite::Args none;
  // This query has no WHERE yet, so Join::Where starts one instead of adding AND. The clause lists
  // its ids for both id and parent_site, so one id takes two arguments.
  restrict(w, none, "id", Scope{"site", {4}, false}.sitesSQL(), Join::Where);
  EXPECT_EQ(w,
            "SELECT id FROM sites WHERE id IN (SELECT id FROM sites WHERE id IN (?) OR "
            "parent_site IN (?))");
  EXPECT_EQ(none.size(), 2u);
}

}  // namespace
}  // namespace kestrane::store
