/*
 * Checks how customers and their identities are created, read, changed, archived and arranged in
 * trees, against a store that the InventoryStore fixture supplies as s_. The tests make customers
 * through make or a create call and go on with the ids they get back, since parents, scopes and
 * identities refer to customers by id. Reads are repeated through narrower scopes to see what
 * those lose. Refusals are mostly compared by their exact message, so rewording an error in the
 * store breaks these tests. Steps within a test build on the rows left by earlier ones and can't
 * be reordered freely.
 */
#include "store/inventory/customers.hpp"

#include <gtest/gtest.h>

#include "store/sites_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;

class Customers_ : public InventoryStore {
 protected:
  Customer make(const std::string& name, std::int64_t parent = 0, const std::string& kind = "") {
    Customer c;
    c.Name = name;
    c.Kind = kind;
    c.Parent = parent;
    c.Contact = std::map<std::string, std::string>{{"email", name + "@example.com"}};
    auto r = CreateCustomer(*s_, Global(), c, unix_time(100));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Customer{});
  }
};

TEST_F(Customers_, CreateDefaultsAndValidation) {
  Customer c = make("Acme");
  EXPECT_EQ(c.Kind, "customer");
  EXPECT_EQ(c.Status, "active");
  EXPECT_EQ(c.Created, unix_time(100));
  ASSERT_TRUE(c.Contact);
  EXPECT_EQ(c.Contact->at("email"), "Acme@example.com");

  struct Case {
    Customer in;
    std::string message;
  };
  // The name with a NUL is built with an explicit length of 3, because a std::string made from a
  // plain literal would end at the NUL and hold just "a". The invalid UTF-8 name is joined from
  // two strings because a hex escape takes every hex digit that follows it, so "\xffb" would be
  // one escape.
  const Case cases[] = {
      {{.Kind = "Customer", .Name = "x"},
       "customer: kind must be customer or reseller, not \"Customer\""},
      {{.Kind = "reseller", .Name = ""}, "customer: a name is required"},
      {{.Kind = "", .Parent = 999, .Name = "orphan"},
       "customer orphan: references something that does not exist: not found"},
      {{.Name = "a\nb"},
       "customer: name: must not hold control characters (a newline, a tab, NUL)"},
      {{.Name = std::string("a\0b", 3)},
       "customer: name: must not hold control characters (a newline, a tab, NUL)"},
      {{.Name = std::string("a\xff") + "b"}, "customer: name: must be valid UTF-8"},
  };
  for (const Case& tc : cases) {
    auto r = CreateCustomer(*s_, Global(), tc.in, unix_time(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.message);
  }
  // A name of blanks is a name, and so is "..": customers are reached by id.
  EXPECT_TRUE(CreateCustomer(*s_, Global(), {.Name = "  "}, unix_time(1)));
  EXPECT_TRUE(CreateCustomer(*s_, Global(), {.Name = ".."}, unix_time(1)));
}

// A customer made for a name is made with it or not at all.
TEST_F(Customers_, NamedCustomersComeWithTheirIdentity) {
  // The identity's customer id is 0 because the customer has no id until this call makes it. The
  // lookup below, by kind, value and host 7, has to lead to the id returned here.
  auto made = CreateNamedCustomer(*s_, Global(), {.Name = "Joe"}, {0, "plesk-login", "joe", 7},
                                  unix_time(1));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(CustomerByIdentity(*s_, Global(), "plesk-login", "joe", 7)->ID, made->ID);

  // The first row needs the identity made above: its customer is valid by itself and is refused
  // only because plesk-login joe on host 7 is taken. The last row turns this round, with a free
  // identity and a bad customer name.
  const struct {
    Customer c;
    Identity id;
    std::string message;
  } refused[] = {
      {{.Name = "Joe again"}, {0, "plesk-login", "joe", 7}, "identity plesk-login:joe: conflict"},
      {{.Name = "Nobody"}, {0, "plesk-login", "", 7}, "identity: kind and value are required"},
      {{.Name = "Nobody"}, {0, "", "nobody", 7}, "identity: kind and value are required"},
      {{.Name = "a\nb"},
       {0, "plesk-login", "ab", 7},
       "customer: name: must not hold control characters (a newline, a tab, NUL)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.message);
    auto got = CreateNamedCustomer(*s_, Global(), r.c, r.id, unix_time(2));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.message);
  }
  // The list includes archived customers, so a customer left behind by any of the refused calls
  // would raise the count above 1. "Joe again" is the telling case, as only its identity was at
  // fault.
  EXPECT_EQ(Customers(*s_, Global(), 0, "", true)->size(), 1u);
  EXPECT_EQ(*CustomersNamedOnHost(*s_, "plesk-login", 7), 1);
}

TEST_F(Customers_, ChangesNeedGlobalWriter) {
  Customer c = make("Acme");
  // The last argument of scope_of is whether the scope may write. The pair cust and cust_ro differ
  // in nothing else, which separates a refusal for lack of write access from one for lack of
  // reach.
  const Scope ro = scope_of("global", {}, false);
  const Scope cust = scope_of("customer", {c.ID});
  const Scope cust_ro = scope_of("customer", {c.ID}, false);
  EXPECT_TRUE(CreateCustomer(*s_, ro, {.Name = "x"}, unix_time(1)).error().is(ErrKind::read_only));
  EXPECT_TRUE(
      CreateCustomer(*s_, cust, {.Name = "x"}, unix_time(1)).error().is(ErrKind::forbidden));
  // Read-only is checked before the scope.
  EXPECT_TRUE(UpdateCustomer(*s_, cust_ro, c).error().is(ErrKind::read_only));
  // The scope covers this very customer and may write, and is still refused: seeing a customer
  // gives no right to change it.
  EXPECT_TRUE(ArchiveCustomer(*s_, cust, c.ID, unix_time(2)).error().is(ErrKind::forbidden));
  EXPECT_TRUE(AddIdentity(*s_, cust, {c.ID, "external", "x", 0}).error().is(ErrKind::forbidden));
  EXPECT_TRUE(RemoveIdentity(*s_, ro, {c.ID, "external", "x", 0}).error().is(ErrKind::read_only));
}

TEST_F(Customers_, ContactIsForGlobalReadersOnly) {
  Customer c = make("Acme");
  ASSERT_TRUE(AddIdentity(*s_, Global(), {c.ID, "plesk-login", "acme", 0}));

  auto global = CustomerByID(*s_, scope_of("global", {}, false), c.ID);
  ASSERT_TRUE(global);
  ASSERT_TRUE(global->Contact);
  EXPECT_EQ(global->Contact->at("email"), "Acme@example.com");

  // The scope covers the customer itself, so the row is found and keeps its name. Contact alone is
  // left out, as an absent value and not as an error.
  const Scope own = scope_of("customer", {c.ID}, false);
  auto scoped = CustomerByID(*s_, own, c.ID);
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(scoped->Name, "Acme");
  EXPECT_FALSE(scoped->Contact);

  auto listed = Customers(*s_, own, 0, "", false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().Contact);

  // The identity was added for host 0 and is asked for on host 5, so this also passes through the
  // fallback to host 0. Contact has to be withheld on this path as well as on the lookup by id and
  // the list.
  auto by_identity = CustomerByIdentity(*s_, own, "plesk-login", "acme", 5);
  ASSERT_TRUE(by_identity);
  EXPECT_FALSE(by_identity->Contact);
}

// The chain is Reseller, Child, Grandchild, with Other standing apart. A customer scope reaches
// itself and its direct children, so Reseller's scope sees Child but not Grandchild.
TEST_F(Customers_, ScopesSeeOneLevelDown) {
  Customer reseller = make("Reseller", 0, "reseller");
  Customer child = make("Child", reseller.ID);
  Customer grandchild = make("Grandchild", child.ID);
  Customer other = make("Other");

  // Gives the names in the order Customers returns them, and an empty list after a reported
  // failure. The expected lists are alphabetical, not in order of creation: Child comes first
  // although Reseller was made before it.
  auto names = [&](const Scope& actor) {
    std::vector<std::string> out;
    auto r = Customers(*s_, actor, 0, "", false);
    EXPECT_TRUE(r) << r.error().message();
    for (const Customer& c : r.value_or(std::vector<Customer>{})) out.push_back(c.Name);
    return out;
  };
  EXPECT_EQ(names(Global()),
            (std::vector<std::string>{"Child", "Grandchild", "Other", "Reseller"}));
  EXPECT_EQ(names(scope_of("customer", {reseller.ID})),
            (std::vector<std::string>{"Child", "Reseller"}));
  // Host and site scopes get an empty list and no error, even though neither can see a customer.
  EXPECT_TRUE(names(scope_of("host", {1})).empty());
  EXPECT_TRUE(names(scope_of("site", {1})).empty());

  // A customer outside the scope is answered just like an id that doesn't exist, so the caller
  // can't tell from the error that the row is there.
  auto hidden = CustomerByID(*s_, scope_of("customer", {reseller.ID}), grandchild.ID);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "customer #" + std::to_string(grandchild.ID) + ": not found");
  EXPECT_TRUE(CustomerByID(*s_, scope_of("site", {1}), other.ID).error().is(ErrKind::not_found));
  EXPECT_TRUE(Identities(*s_, scope_of("host", {1}), other.ID).error().is(ErrKind::not_found));

  // Filters: parent and identity value (any kind, any host).
  auto kids = Customers(*s_, Global(), reseller.ID, "", false);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ(kids->front().ID, child.ID);
  // The identity is tied to host 42, while the filter below gives the value alone and still finds
  // its customer.
  ASSERT_TRUE(AddIdentity(*s_, Global(), {other.ID, "external", "crm-7", 42}));
  auto found = Customers(*s_, Global(), 0, "crm-7", false);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().ID, other.ID);
}

TEST_F(Customers_, UpdateWritesExactlyWhatItIsGiven) {
  Customer c = make("Acme");
  // An empty status is stored as empty here, while creation turns it into "active". Kind differs
  // the other way: creation fills in an empty one, and an update refuses it.
  c.Status = "";
  c.Company = "Acme Ltd";
  c.Settings = nlohmann::json{{"quota", 3}};
  auto up = UpdateCustomer(*s_, Global(), c);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->Status, "");
  EXPECT_EQ(up->Company, "Acme Ltd");
  EXPECT_EQ(up->Settings["quota"], 3);

  // Kind and name follow the creation's rules, refused as the caller's mistake before the
  // database's own check could turn them into a failed statement.
  const std::pair<Customer, std::string> refusals[] = {
      {{.Kind = "partner", .Name = "Acme"},
       "customer: kind must be customer or reseller, not \"partner\""},
      {{.Kind = "", .Name = "Acme"}, "customer: kind must be customer or reseller, not \"\""},
      {{.Kind = "reseller", .Name = ""}, "customer: a name is required"},
  };
  // Only kind and name are taken from the table row. The rest comes from the stored customer, so
  // the id is valid and the refusal can't be for a missing row.
  for (const auto& [in, message] : refusals) {
    Customer bad = c;
    bad.Kind = in.Kind;
    bad.Name = in.Name;
    auto refused = UpdateCustomer(*s_, Global(), bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrKind::invalid)) << refused.error().message();
    EXPECT_EQ(refused.error().message(), message);
  }
  // Read back from the store to show that the refused updates left the earlier kind and name in
  // place.
  auto kept = CustomerByID(*s_, Global(), c.ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Kind, "customer");
  EXPECT_EQ(kept->Name, "Acme");

  Customer bad = c;

  bad = c;
  bad.Parent = 999;
  EXPECT_EQ(UpdateCustomer(*s_, Global(), bad).error().message(),
            "customer: references something that does not exist: not found");

  bad = c;
  bad.ID = 999;
  EXPECT_EQ(UpdateCustomer(*s_, Global(), bad).error().message(), "customer #999: not found");
}

// No customer ever lies below itself and no tree grows past its depth, whichever write would
// make it so: an update that closes a loop, or a new customer or a moved subtree too deep.
TEST_F(Customers_, TreesHoldNoLoopAndStayWithinTheirDepth) {
  // The tree starts as a on level 1, b on level 2 and c on level 3.
  const Customer a = make("a", 0, "reseller");
  const Customer b = make("b", a.ID, "reseller");
  const Customer c = make("c", b.ID, "reseller");
  // Takes the customer by value, so a, b and c keep the parents they were made with and can be
  // used again after a refused or an accepted move. The update sends the whole record with just
  // the parent changed.
  const auto reparent = [&](Customer x, std::int64_t parent) {
    x.Parent = parent;
    return UpdateCustomer(*s_, Global(), x);
  };
  // A customer counts as lying below itself, so the same message covers a parent that is the
  // customer itself, its child or its grandchild. The message names the wanted parent first and
  // the moved customer second.
  struct Case {
    const char* name;
    Customer who;
    std::int64_t parent;
    std::string message;
  } loops[] = {
      {"itself", a, a.ID,
       "customer: parent #" + std::to_string(a.ID) + " lies below customer #" +
           std::to_string(a.ID)},
      {"its child", a, b.ID,
       "customer: parent #" + std::to_string(b.ID) + " lies below customer #" +
           std::to_string(a.ID)},
      {"its grandchild", a, c.ID,
       "customer: parent #" + std::to_string(c.ID) + " lies below customer #" +
           std::to_string(a.ID)},
  };
  for (const auto& l : loops) {
    SCOPED_TRACE(l.name);
    auto r = reparent(l.who, l.parent);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrKind::invalid));
    EXPECT_EQ(r.error().message(), l.message);
  }
  EXPECT_EQ(CustomerByID(*s_, Global(), a.ID)->Parent, 0);

  // A chain down to the last level; one more is refused, however it is made.
  std::vector<Customer> chain{a, b, c};
  // The chain already holds three levels, so with a depth of 8 this adds five, named l3 to l7. The
  // index in chain is the level minus one.
  while (static_cast<int>(chain.size()) < kMaxCustomerDepth) {
    chain.push_back(make("l" + std::to_string(chain.size()), chain.back().ID, "reseller"));
  }
  Customer deeper;
  deeper.Name = "too deep";
  deeper.Parent = chain.back().ID;
  auto made = CreateCustomer(*s_, Global(), deeper, unix_time(100));
  ASSERT_FALSE(made);
  // The expected text spells out 8 levels while the chain is built from kMaxCustomerDepth, so the
  // two have to change together.
  EXPECT_EQ(made.error().message(), "customer: parent #" + std::to_string(chain.back().ID) +
                                        " is too deep: a customer tree has at most 8 levels");
  // A top with a child of its own hung below the last level: two levels too many.
  const Customer other = make("other", 0, "reseller");
  make("other's", other.ID);
  // With a depth of 8, chain[6] is on level 7: other would land on level 8 and its child on level
  // 9, which is refused. Under chain[5], on level 6, they take levels 7 and 8 and just fit. The
  // check therefore has to count the levels below the moved customer, not only its own.
  EXPECT_FALSE(reparent(other, chain[kMaxCustomerDepth - 2].ID));
  EXPECT_TRUE(reparent(other, chain[kMaxCustomerDepth - 3].ID));
  // Moving a customer within its own depth stays possible.
  EXPECT_TRUE(reparent(c, a.ID));

  auto tops = CustomerTops(*s_);
  ASSERT_TRUE(tops);
  // The move changed levels but no root, so every customer of the chain, a included, maps to a.
  for (const auto& x : chain) EXPECT_EQ(tops->at(x.ID), a.ID) << x.Name;
  EXPECT_EQ(tops->at(other.ID), a.ID);
}

TEST_F(Customers_, ArchiveKeepsIdentities) {
  Customer c = make("Acme");
  ASSERT_TRUE(AddIdentity(*s_, Global(), {c.ID, "plesk-login", "acme", 0}));
  ASSERT_TRUE(ArchiveCustomer(*s_, Global(), c.ID, unix_time(500)));
  // An archived customer counts as not found for a second archiving, and the check on Archived
  // below shows that the first time, 500, stays.
  auto again = ArchiveCustomer(*s_, Global(), c.ID, unix_time(600));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "customer #" + std::to_string(c.ID) + ": not found");

  // A lookup by identity still leads to the archived customer, while the plain list leaves it out
  // unless its last argument asks for archived ones.
  auto found = CustomerByIdentity(*s_, Global(), "plesk-login", "acme", 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Archived, unix_time(500));
  auto live = Customers(*s_, Global(), 0, "", false);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
  auto all = Customers(*s_, Global(), 0, "", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(Customers_, Identities) {
  Customer a = make("A");
  Customer b = make("B");
  ASSERT_TRUE(AddIdentity(*s_, Global(), {a.ID, "plesk-login", "joe", 0}));
  ASSERT_TRUE(AddIdentity(*s_, Global(), {b.ID, "plesk-login", "joe", 7}));

  // The host-specific identity wins on its host; elsewhere the host-0 one answers.
  EXPECT_EQ(CustomerByIdentity(*s_, Global(), "plesk-login", "joe", 7)->ID, b.ID);
  EXPECT_EQ(CustomerByIdentity(*s_, Global(), "plesk-login", "joe", 8)->ID, a.ID);
  EXPECT_EQ(CustomerByIdentity(*s_, Global(), "external", "joe", 7).error().message(),
            "identity external:joe: not found");

  // Kind, value and host together may be held once. On host 7 the name joe belongs to b, so a is
  // refused there, but a may take the same name on host 9.
  auto taken = AddIdentity(*s_, Global(), {a.ID, "plesk-login", "joe", 7});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "identity plesk-login:joe: conflict");
  EXPECT_TRUE(AddIdentity(*s_, Global(), {a.ID, "plesk-login", "joe", 9}));
  EXPECT_EQ(AddIdentity(*s_, Global(), {999, "external", "x", 0}).error().message(),
            "identity external:x: references something that does not exist: not found");
  EXPECT_EQ(AddIdentity(*s_, Global(), {a.ID, "", "x", 0}).error().message(),
            "identity: kind and value are required");
  // A login of another system is a name like the logins of this one.
  const std::string control =
      "identity: value: must not hold control characters (a newline, a "
      "tab, NUL)";
  // Each value breaks one rule. The one with C2 85 is valid UTF-8 for the control character
  // U+0085, so a check of single ASCII bytes would miss it. Its literal is split because the
  // following e is a hex digit and would be read into the escape.
  const struct {
    std::string value, message;
  } badValues[] = {
      {"jo\nadmin", control},
      {std::string("jo\0e", 4), control},
      {"jo\te", control},
      {"jo\x7f", control},
      {"jo\xc2\x85"
       "e",
       control},
      {"jo\xff", "identity: value: must be valid UTF-8"},
  };
  for (const auto& bad : badValues) {
    SCOPED_TRACE(bad.value);
    auto refused = AddIdentity(*s_, Global(), {a.ID, "plesk-login", bad.value, 7});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), bad.message);
  }

  auto list = Identities(*s_, Global(), a.ID);
  ASSERT_TRUE(list);
  // The two are those on hosts 0 and 9; none of the refused attempts left a row.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Host, 0);
  EXPECT_EQ((*list)[1].Host, 9);

  // Removal needs the exact host. A lookup on host 3 would fall back to the identity of host 0,
  // but removing for host 3 must not take that one away.
  auto wrong_host = RemoveIdentity(*s_, Global(), {a.ID, "plesk-login", "joe", 3});
  ASSERT_FALSE(wrong_host);
  EXPECT_EQ(wrong_host.error().message(), "identity: not found");
  EXPECT_TRUE(RemoveIdentity(*s_, Global(), {a.ID, "plesk-login", "joe", 9}));
  EXPECT_EQ(Identities(*s_, Global(), a.ID)->size(), 1u);
}

}  // namespace
}  // namespace kestrane::store::testing
