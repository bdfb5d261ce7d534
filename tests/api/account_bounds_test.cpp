// What one account may store is bounded: a subscription asked for twice is stored once, and
// the channels, subscriptions, tokens and open windows one account or limited scope may hold
// stop at their figure with a 409 naming it, while other accounts go on.
#include <thread>

#include "api/alerting_admin_fixture.hpp"
#include "store/access/tokens.hpp"
#include "store/access/trees.hpp"
#include "store/access/users.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/alerting/windows.hpp"
#include "store/frame/bounds.hpp"

namespace kestrane::api::testing {
namespace {

class AccountBounds : public AlertAdminTest {};

TEST_F(AccountBounds, ARepeatedSubscriptionIsStoredOnce) {
  Account ann = account("ann", scope_of("host", {hostID("web1")}, false), "ann@example.org");
  const std::string body = R"({"subject_kind":"host","host":"web1","channel":0})";
  const Reply first = as(ann, "POST", "/subscriptions", body);
  ASSERT_EQ(first.code, 201) << first.body;
  const Reply again = as(ann, "POST", "/subscriptions", body);
  ASSERT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(again.value()["existing"], true);
  EXPECT_EQ(again.value()["subscription"]["id"], first.value()["subscription"]["id"]);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 8; ++i) {
      senders.emplace_back([&] { as(ann, "POST", "/subscriptions", body); });
    }
  }
  EXPECT_EQ(store::Subscriptions(*st, ann.id)->size(), 1u);
  // Another floor is another wish.
  EXPECT_EQ(as(ann, "POST", "/subscriptions",
               R"({"subject_kind":"host","host":"web1","channel":0,"min_severity":"critical"})")
                .code,
            201);
}

TEST_F(AccountBounds, WhatOneAccountOwnsStopsAtItsFigure) {
  const std::int64_t web1 = hostID("web1");
  const std::int64_t acme = customer("acme");
  Account ann = account("ann", scope_of("host", {web1}, false), "ann@example.org");
  Account bob = account("bob", scope_of("host", {web1}, false), "bob@example.org");
  const store::Scope acmeWriter = scope_of("customer", {acme}, true);
  const std::string acmeTok = token(acmeWriter, "acme-ops");

  // Each bound filled to its figure through the store, the way many earlier requests would.
  for (int i = 0; i < store::kMaxSubscriptions; ++i) {
    store::Subscription s;
    s.User = ann.id;
    s.SubjectKind = "monitor";
    s.SubjectRef = 1000 + i;
    ASSERT_TRUE(store::AddSubscription(*st, s, now));
  }
  for (int i = 0; i < store::kMaxOwnChannels; ++i) {
    channel("c" + std::to_string(i), R"({"url":"http://127.0.0.2:9/c"})", 0, ann.id);
  }
  // The token that fills the scope's bound is one of them, so room is left for one less.
  for (int i = 0; i + 1 < store::kMaxOwnTokens; ++i) {
    store::Token t;
    t.Scope = scope_of("customer", {acme}, false);
    ASSERT_TRUE(store::CreateToken(*st, acmeWriter, t, now));
  }
  for (int i = 0; i < store::kMaxScopedWindows; ++i) {
    store::MaintenanceWindow w;
    w.ScopeKind = "customer";
    w.ScopeRef = acme;
    w.To = now + std::chrono::hours(1);
    w.DeclaredBy = "acme-ops";
    ASSERT_TRUE(store::DeclareWindow(*st, acmeWriter, w, now));
  }

  struct Case {
    std::string what;
    std::function<Reply()> over;   // one more by the full owner
    std::function<Reply()> other;  // the same by another owner
    std::string error;
  };
  const std::vector<Case> cases = {
      {"subscription",
       [&] { return as(ann, "POST", "/subscriptions", R"({"subject_kind":"all","channel":0})"); },
       [&] { return as(bob, "POST", "/subscriptions", R"({"subject_kind":"all","channel":0})"); },
       "subscription: at most 200 subscriptions an account; remove one first"},
      {"channel",
       [&] {
         return as(ann, "PUT", "/channels/more",
                   R"({"kind":"webhook","config":{"url":"http://127.0.0.2:9/m"}})");
       },
       [&] {
         return as(bob, "PUT", "/channels/more",
                   R"({"kind":"webhook","config":{"url":"http://127.0.0.2:9/m"}})");
       },
       "channel more: at most 100 channels an account; remove one first"},
      {"token",
       [&] {
         return ask(acmeTok, "POST", "/tokens",
                    R"({"scope":"customer","customers":[)" + std::to_string(acme) + "]}");
       },
       [&] { return ask(admin, "POST", "/tokens", R"({"label":"ops"})"); },
       "token: at most 100 live tokens within a limited scope; remove one first"},
      {"window",
       [&] {
         return ask(acmeTok, "POST", "/windows",
                    R"({"customer":)" + std::to_string(acme) + R"(,"duration":"1h"})");
       },
       [&] {
         return ask(admin, "POST", "/windows",
                    R"({"customer":)" + std::to_string(acme) + R"(,"duration":"1h"})");
       },
       "window: at most 200 open windows a declarer; remove one first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply over = c.over();
    EXPECT_EQ(over.code, 409) << over.body;
    EXPECT_EQ(over.value()["error"], c.error);
    const Reply other = c.other();
    EXPECT_TRUE(other.code == 200 || other.code == 201) << other.body;
  }
}

// A customer's accounts and tokens are bounded as one: the accounts scoped to its tree, and the
// open windows its many tokens declare, stop at the tree's figure even when each declarer is
// far below its own; the operators go on.
TEST_F(AccountBounds, WhatOneCustomerTreeHoldsStopsAtItsFigure) {
  const std::int64_t acme = customer("acme");
  const store::Scope acmeWriter = scope_of("customer", {acme}, true);
  for (int i = 0; i < store::kMaxTreeUsers; ++i) {
    store::User u;
    u.Login = "acme" + std::to_string(i);
    u.Scope = scope_of("customer", {acme}, false);
    u.CreatedBy = 1;  // the customer's manager
    auto made = store::CreateUser(*st, acmeWriter, u, "x", now);
    ASSERT_TRUE(made) << made.error().message();
  }
  for (int i = 0; i < store::kMaxTreeWindows; ++i) {
    store::MaintenanceWindow w;
    w.ScopeKind = "customer";
    w.ScopeRef = acme;
    w.To = now + std::chrono::hours(1);
    w.DeclaredBy = "acme-token-" + std::to_string(i % 4);  // each far below its own bound
    ASSERT_TRUE(store::DeclareWindow(*st, acmeWriter, w, now));
  }
  const std::string acmeTok = token(acmeWriter, "acme-new");

  store::User more;
  more.Login = "acme-more";
  more.Scope = scope_of("customer", {acme}, false);
  more.CreatedBy = 1;
  auto refused = store::CreateUser(*st, acmeWriter, more, "x", now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "user acme-more: at most 100 accounts one customer's accounts hold; remove one first");
  EXPECT_TRUE(store::CreateUser(*st, store::Global(), more, "x", now));  // an operator's

  const std::string window = R"({"customer":)" + std::to_string(acme) + R"(,"duration":"1h"})";
  const Reply over = ask(acmeTok, "POST", "/windows", window);
  EXPECT_EQ(over.code, 409) << over.body;
  EXPECT_EQ(over.value()["error"],
            "window: at most 400 open windows one customer's accounts hold; remove one first");
  const Reply other = ask(admin, "POST", "/windows", window);
  EXPECT_EQ(other.code, 201) << other.body;
}

// A tree is its top and every customer below it, at any depth: a reseller, its customer and
// that customer's own customer share one bound, whichever of them declares, and a customer of
// another tree goes on.
TEST_F(AccountBounds, ATreeOfThreeCustomersSharesOneBound) {
  const auto child = [&](const std::string& name, std::int64_t parent) {
    store::Customer c;
    c.Name = name;
    c.Kind = "reseller";
    c.Parent = parent;
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  };
  const std::int64_t top = customer("top");
  const std::int64_t mid = child("mid", top);
  const std::int64_t low = child("low", mid);
  const std::int64_t other = customer("other");
  int declared = 0;
  const auto declare = [&](std::int64_t who) {
    store::MaintenanceWindow w;
    w.ScopeKind = "customer";
    w.ScopeRef = who;
    w.To = now + std::chrono::hours(1);
    w.DeclaredBy = "token-" + std::to_string(declared++ % 8);  // each far below its own bound
    return store::DeclareWindow(*st, scope_of("customer", {who}, true), w, now);
  };
  // The lowest customer's windows fill the tree: its parent and its top are refused too.
  for (int i = 0; i < store::kMaxTreeWindows; ++i) {
    auto w = declare(i % 2 == 0 ? low : mid);
    ASSERT_TRUE(w) << i << ": " << w.error().message();
  }
  for (const std::int64_t who : {top, mid, low}) {
    SCOPED_TRACE(who);
    auto refused = declare(who);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "window: at most 400 open windows one customer's accounts hold; remove one first");
  }
  EXPECT_TRUE(declare(other));
  // The streams of all three count against one top.
  for (const std::int64_t who : {top, mid, low}) {
    auto t = store::customerTreeTop(*st, scope_of("customer", {who}, false));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, top);
  }
}

}  // namespace
}  // namespace kestrane::api::testing
