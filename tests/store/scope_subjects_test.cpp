// The subjects a scope sees, worked out in memory for the event log's scoped pages: the same
// sets as the scope's clauses, over a table of scopes, and again after each change another
// connection makes to what the scopes see.
#include "store/history/scope_subjects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/history_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using Ids = std::vector<std::int64_t>;

class ScopeSubjectsTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    if (HasFatalFailure()) return;
    // A child customer with an account on host 2 and a site through it; an alias under site
    // A; a site that moved from host 1 to host 2; monitors of no site on the hosts (a network
    // check on each, a machine check) and one owned by a customer alone.
    custC = customer("Gamma", custA);
    acct = seed_account(host2, "acct", custC);
    siteC = site("c.example", 0, acct);
    place(siteC, host2);
    alias = site("alias.example");
    exec("UPDATE sites SET parent_site = " + std::to_string(siteA) +
         " WHERE id = " + std::to_string(alias));
    moved = site("moved.example", custB);
    place(moved, host1, 5);
    place(moved, host2);
    hostedNet = seed_monitor(seed_target("https://h.example/"), 0, host1, 60, 30);
    hostedMachine = seed_monitor(seed_target("disk:/", "disk"), 0, host1, 60, 30);
    pingOnly = seed_monitor(seed_target("ping:h2", "ping"), 0, host2, 60, 30);
    owned = seed_monitor(seed_target("https://o.example/"), 0, 0, 60, 30);
    exec("UPDATE monitors SET owner = " + std::to_string(custB) +
         " WHERE id = " + std::to_string(owned));
  }

  // The scope's sets through its clauses, in the order of heads::kKinds.
  heads::Subjects byClauses(const Scope& scope) {
    heads::Subjects out;
    const clause sets[] = {scope.sitesSQL(), scope.hostsSQL(), scope.monitorsSQL(),
                           scope.targetsSQL()};
    for (std::size_t k = 0; k < out.size(); ++k) {
      auto ids = st().main().db().query(sets[k].text, sets[k].args).all<std::int64_t>();
      EXPECT_TRUE(ids) << ids.error().message();
      if (!ids) continue;
      std::sort(ids->begin(), ids->end());
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
      out[k] = std::move(*ids);
    }
    return out;
  }

  void expectTheClausesSets() {
    const Scope scopes[] = {
        scope_of("customer", {custA}), scope_of("customer", {custB}),
        scope_of("customer", {custC}), scope_of("customer", {custA, custB}),
        scope_of("customer", {9999}),  scope_of("customer", {}),
        scope_of("site", {siteA}),     scope_of("site", {siteC, moved}),
        scope_of("site", {4242}),      scope_of("host", {host1}),
        scope_of("host", {host2}),     scope_of("host", {host1, host2, 9999}),
        scope_of("reseller", {custA}),
    };
    for (const Scope& scope : scopes) {
      SCOPED_TRACE(scope.String());
      auto got = heads::scopeSubjects(st(), scope);
      ASSERT_TRUE(got) << got.error().message();
      const heads::Subjects want = byClauses(scope);
      for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got->subjects[k], want[k]) << heads::kKinds[k];
      }
    }
  }

  std::int64_t custC = 0, acct = 0, siteC = 0, alias = 0, moved = 0;
  std::int64_t hostedNet = 0, hostedMachine = 0, pingOnly = 0, owned = 0;
};

TEST_F(ScopeSubjectsTest, SameSetsAsTheClausesAfterEveryChangeFromElsewhere) {
  expectTheClausesSets();
  if (HasFatalFailure()) return;
  // Each change through a connection of its own, as another process would make it.
  auto other = platform::sqlite::Pool::open(st().main().path());
  ASSERT_TRUE(other) << other.error().message();
  const auto id = [](std::int64_t v) { return std::to_string(v); };
  const std::pair<const char*, std::string> changes[] = {
      {"site to another customer",
       "UPDATE sites SET customer = " + id(custB) + " WHERE id = " + id(siteA)},
      {"account to another customer",
       "UPDATE accounts SET customer = " + id(custB) + " WHERE id = " + id(acct)},
      {"customer loses its parent", "UPDATE customers SET parent = NULL WHERE id = " + id(custC)},
      {"alias loses its principal", "UPDATE sites SET parent_site = NULL WHERE id = " + id(alias)},
      {"placement ended",
       "UPDATE placements SET to_ts = 7 WHERE to_ts = 0 AND site = " + id(siteB)},
      {"new placement", "INSERT INTO placements (site, host, from_ts, to_ts) VALUES (" + id(siteA) +
                            ", " + id(host2) + ", 1, 0)"},
      {"machine check turned network", "UPDATE targets SET kind = 'http' WHERE kind = 'disk'"},
      {"monitor to another target",
       "UPDATE monitors SET target = " + id(targetX) + " WHERE id = " + id(monA)},
      {"monitor to another owner",
       "UPDATE monitors SET owner = " + id(custA) + " WHERE id = " + id(owned)},
      {"a host's network check made a customer's",
       "UPDATE monitors SET owner = " + id(custB) + " WHERE id = " + id(hostedNet)},
      {"monitor moved to a host",
       "UPDATE monitors SET site = NULL, host = " + id(host2) + " WHERE id = " + id(monB)},
      {"new site", "INSERT INTO sites (domain, customer, created) VALUES ('new.example', " +
                       id(custA) + ", 1)"},
      {"site gone", "DELETE FROM sites WHERE id = " + id(siteC)},
      {"placement gone", "DELETE FROM placements WHERE site = " + id(moved)},
      {"customer gone", "DELETE FROM customers WHERE id = " + id(custC)},
  };
  for (const auto& [name, sql] : changes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE((*other)->exec(sql)) << sql;
    expectTheClausesSets();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kestrane::store::testing
