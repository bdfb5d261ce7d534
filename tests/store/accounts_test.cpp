/*
 * Exercises how accounts are stored, archived and listed, checking returned values as well as the
 * rows left in the tables. Each test starts from two hosts and a three-level chain of customers,
 * writes through PutAccount and ArchiveAccount, and reads back through Accounts, AccountByID or
 * plain SQL. The scope passed in decides the outcome: refused writes fail as forbidden or
 * read_only, while reads leave out what the scope does not cover. Times are small fixed Unix
 * seconds, so an expectation can tell which write set a value.
 */
#include "store/inventory/accounts.hpp"

#include <gtest/gtest.h>

#include "store/sites_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

class Accounts_ : public InventoryStore {
 protected:
  void SetUp() override {
    InventoryStore::SetUp();
    host(1, "web1");
    host(2, "web2");
    // Customer 11 is a child of 10 and 12 a child of 11, which gives a scope on 10 one level below
    // it to see and one that stays hidden.
    customer(10, 0, "reseller");
    customer(11, 10);
    customer(12, 11);
  }
  // Uses EXPECT rather than ASSERT because a fatal assertion can only return from a void function.
  // After a failure the test carries on with a default Account, so later expectations may fail as
  // a consequence.
  Account put(std::int64_t host_id, const std::string& name, std::int64_t customer_id = 0,
              const Scope& actor = Global()) {
    auto r = PutAccount(*s_, actor, {.Host = host_id, .Customer = customer_id, .Name = name},
                        unix_time(100));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->account : Account{};
  }
  // Keeps the order in which Accounts returns the rows, so comparing with a literal list checks
  // the sorting as well as the content.
  std::vector<std::string> names(const Scope& actor, std::string_view host_name = "",
                                 bool all = false) {
    std::vector<std::string> out;
    auto r = Accounts(*s_, actor, host_name, all);
    EXPECT_TRUE(r) << r.error().message();
    for (const Account& a : r.value_or(std::vector<Account>{})) out.push_back(a.Name);
    return out;
  }
};

TEST_F(Accounts_, PutIsAnUpsertByHostAndName) {
  auto first = PutAccount(*s_, Global(),
                          {.Host = 1,
                           .Customer = 11,
                           .ProviderRef = "plesk:1",
                           .Name = "acme",
                           .Plan = "gold",
                           .PlanSync = "synced"},
                          unix_time(100));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  // No status was given above, so this is the default a new account gets.
  EXPECT_EQ(first->account.Status, "active");

  // Customer is left out on purpose: the second put must replace the whole record, not merge into
  // the stored one.
  auto second = PutAccount(*s_, Global(),
                           {.Host = 1,
                            .ProviderRef = "plesk:2",
                            .Name = "acme",
                            .Status = "suspended",
                            .Plan = "silver",
                            .PlanSync = "custom"},
                           unix_time(200));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->account.ID, first->account.ID);
  // The stored 11 is cleared to 0 because the second put named no customer. A caller changing one
  // field has to send the others too.
  EXPECT_EQ(second->account.Customer, 0);
  EXPECT_EQ(second->account.ProviderRef, "plesk:2");
  EXPECT_EQ(second->account.Status, "suspended");
  EXPECT_EQ(second->account.Plan, "silver");
  EXPECT_EQ(second->account.PlanSync, "custom");
  // The creation time stays at 100 from the first put although the second ran at 200.
  EXPECT_EQ(second->account.Created, unix_time(100));
  EXPECT_EQ(num("SELECT COUNT(*) FROM accounts"), 1);

  // The same name on another host is another account.
  EXPECT_NE(put(2, "acme").ID, first->account.ID);
}

TEST_F(Accounts_, PutRefusals) {
  EXPECT_EQ(PutAccount(*s_, Global(), {.Host = 0, .Name = "x"}, unix_time(1)).error().message(),
            "account: a host and a name are required");
  EXPECT_EQ(PutAccount(*s_, Global(), {.Host = 1, .Name = ""}, unix_time(1)).error().message(),
            "account: a host and a name are required");
  // Both required fields are present, so this gets past the first check and fails on host 99,
  // which SetUp never made.
  EXPECT_EQ(PutAccount(*s_, Global(), {.Host = 99, .Name = "x"}, unix_time(1)).error().message(),
            "account x: references something that does not exist: not found");
  // Has to come before the successful put further down, as it proves that the three refusals above
  // wrote nothing.
  EXPECT_EQ(num("SELECT COUNT(*) FROM accounts"), 0);

  // The scope covers host 1 but may not write, so the refusal is read_only rather than forbidden.
  EXPECT_TRUE(PutAccount(*s_, scope_of("host", {1}, false), {.Host = 1, .Name = "x"}, unix_time(1))
                  .error()
                  .is(ErrKind::read_only));
  // The same host with write access succeeds, so the refusals around it come from the write flag
  // and the host id alone.
  EXPECT_TRUE(PutAccount(*s_, scope_of("host", {1}), {.Host = 1, .Name = "x"}, unix_time(1)));
  EXPECT_TRUE(PutAccount(*s_, scope_of("host", {1}), {.Host = 2, .Name = "x"}, unix_time(1))
                  .error()
                  .is(ErrKind::forbidden));
  EXPECT_TRUE(PutAccount(*s_, scope_of("customer", {10}), {.Host = 1, .Name = "y"}, unix_time(1))
                  .error()
                  .is(ErrKind::forbidden));
}

TEST_F(Accounts_, ArchiveTakesHostedSitesAndPlacements) {
  Account a = put(1, "acme");
  // Three sites cover the cases: site 1 has an open placement on the host, site 2 was archived
  // earlier at 50, and site 3 left the host at 20 but is not archived.
  exec(
      "INSERT INTO sites (id, domain, account, created, archived) VALUES "
      "(1, 'one.example', " +
      std::to_string(a.ID) +
      ", 1, 0), "
      "(2, 'two.example', " +
      std::to_string(a.ID) +
      ", 1, 50), "
      "(3, 'three.example', " +
      std::to_string(a.ID) +
      ", 1, 0);"
      "INSERT INTO placements (site, host, from_ts) VALUES (1, 1, 10);"
      "INSERT INTO placements (site, host, from_ts, to_ts) VALUES (3, 1, 10, 20);");

  EXPECT_TRUE(ArchiveAccount(*s_, scope_of("host", {2}), a.ID, unix_time(300))
                  .error()
                  .is(ErrKind::forbidden));
  EXPECT_TRUE(ArchiveAccount(*s_, scope_of("host", {1}, false), a.ID, unix_time(300))
                  .error()
                  .is(ErrKind::read_only));
  // Runs at 300, a time used nowhere in the rows above, so a 300 found below was written by this
  // call.
  ASSERT_TRUE(ArchiveAccount(*s_, scope_of("host", {1}), a.ID, unix_time(300)));
  EXPECT_EQ(num("SELECT archived FROM accounts"), 300);
  EXPECT_EQ(num("SELECT archived FROM sites WHERE id = 1"), 300);
  // A site archived earlier keeps its own time instead of being stamped again.
  EXPECT_EQ(num("SELECT archived FROM sites WHERE id = 2"), 50);
  // Off every host already: watched as unhosted, not archived with the account.
  EXPECT_EQ(num("SELECT archived FROM sites WHERE id = 3"), 0);
  EXPECT_EQ(num("SELECT to_ts FROM placements WHERE site = 1"), 300);
  // Only the open placement is closed at 300; one that had ended keeps its end.
  EXPECT_EQ(num("SELECT to_ts FROM placements WHERE site = 3"), 20);

  // Archiving is not repeatable: an account already archived is reported as not found, even to the
  // global scope.
  auto again = ArchiveAccount(*s_, Global(), a.ID, unix_time(400));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "account #" + std::to_string(a.ID) + ": not found");

  // Putting it again revives it with its id; its sites stay archived.
  EXPECT_EQ(put(1, "acme").ID, a.ID);
  EXPECT_EQ(num("SELECT archived FROM accounts"), 0);
  EXPECT_EQ(num("SELECT archived FROM sites WHERE id = 1"), 300);
}

TEST_F(Accounts_, WhatEachScopeSees) {
  // Inserted out of alphabetical order, so the sorted lists below cannot come from insertion
  // order.
  Account a1 = put(1, "b-acct", 11);
  Account a2 = put(1, "a-acct", 12);
  Account a3 = put(2, "c-acct", 10);
  exec("INSERT INTO sites (id, domain, account, created) VALUES (1, 'one.example', " +
       std::to_string(a3.ID) + ", 1);");

  EXPECT_EQ(names(Global()), (std::vector<std::string>{"a-acct", "b-acct", "c-acct"}));
  // The host was stored as web1, so the host filter ignores letter case.
  EXPECT_EQ(names(Global(), "WEB1"), (std::vector<std::string>{"a-acct", "b-acct"}));
  EXPECT_EQ(names(scope_of("host", {2})), (std::vector<std::string>{"c-acct"}));
  // A site scope reaches the account its site belongs to, here a3 through site 1.
  EXPECT_EQ(names(scope_of("site", {1})), (std::vector<std::string>{"c-acct"}));
  // Customer 10 sees its own and its children's (11), not grandchildren's (12).
  EXPECT_EQ(names(scope_of("customer", {10})), (std::vector<std::string>{"b-acct", "c-acct"}));

  EXPECT_TRUE(AccountByID(*s_, scope_of("customer", {10}), a1.ID));
  // A read outside the scope is answered with not_found, where the writes tested above answer
  // forbidden.
  EXPECT_EQ(AccountByID(*s_, scope_of("customer", {10}), a2.ID).error().message(),
            "account #" + std::to_string(a2.ID) + ": not found");
  EXPECT_TRUE(AccountByID(*s_, scope_of("site", {1}), a1.ID).error().is(ErrKind::not_found));

  ASSERT_TRUE(ArchiveAccount(*s_, Global(), a1.ID, unix_time(5)));
  EXPECT_EQ(names(Global()), (std::vector<std::string>{"a-acct", "c-acct"}));
  EXPECT_EQ(names(Global(), "", true), (std::vector<std::string>{"a-acct", "b-acct", "c-acct"}));
  // An archived account drops out of the default list but can still be fetched by its id.
  EXPECT_EQ(AccountByID(*s_, Global(), a1.ID)->Archived, unix_time(5));
}

}  // namespace
}  // namespace kestrane::store::testing
