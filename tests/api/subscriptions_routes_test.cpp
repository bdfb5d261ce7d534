// The subscription routes: they belong to the signed-in account, a token has none, a channel
// must be one the account may use, and nobody removes another account's subscription.
#include "api/alerting_admin_fixture.hpp"
#include "store/alerting/subscriptions.hpp"

namespace kestrane::api::testing {
namespace {

// Checks who may hold, see and delete alert subscriptions. The first test lets an account
// subscribe, then shows that tokens get an empty list and a refusal on writes. The second sets up
// hosts, accounts and channels, runs one table of creations in order against the same store, and
// then lists and deletes what the successful rows left behind. Its closing checks depend on which
// rows answer 201, so a change to the table has to be carried through to the counts after it.
class SubscriptionRoutes : public AlertAdminTest {};

TEST_F(SubscriptionRoutes, TokensHaveNoSubscriptions) {
  Account ann = account("ann", store::Global(), "ann@example.org");
  ASSERT_EQ(as(ann, "POST", "/subscriptions", R"({"subject_kind":"all","channel":0})").code, 201);
  const std::string scoped = token(scope_of("customer", {customer("acme")}, true));
  for (const std::string& tok : {admin, scoped}) {
    EXPECT_EQ(ask(tok, "GET", "/subscriptions").value()["subscriptions"], json::array());
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/subscriptions"}, {"DELETE", "/subscriptions/1"}}) {
      // Both methods send the same body. The refusal comes from the kind of caller, so it reads
      // the same whether or not subscription 1 exists.
      Reply r = ask(tok, method, path, R"({"subject_kind":"all"})");
      EXPECT_EQ(r.code, 400) << method;
      EXPECT_EQ(r.value()["error"], "subscriptions belong to accounts: sign in");
    }
  }
  // An administrator's token may name an account; a scoped one's "user" is not read.
  Reply r = ask(admin, "GET", "/subscriptions?user=" + std::to_string(ann.id));
  // The count also shows that the refused requests above neither added to ann's list nor took from
  // it.
  EXPECT_EQ(r.value()["subscriptions"].size(), 1u);
  EXPECT_EQ(
      ask(scoped, "GET", "/subscriptions?user=" + std::to_string(ann.id)).value()["subscriptions"],
      json::array());
}

TEST_F(SubscriptionRoutes, SubjectsChannelsAndOwnership) {
  const std::int64_t web1 = hostID("web1");
  // web2 exists but lies outside ann's scope, so her 404 for it below comes from the scope and not
  // from a missing host.
  hostID("web2");
  // No email is passed for ann, which is what makes her channel 0 row fail with 400; eve has one
  // and gets 201 for the same body.
  Account ann = account("ann", scope_of("host", {web1}, false));
  Account eve = account("eve", scope_of("host", {web1}, true), "eve@example.org");
  Account root = account("root", store::Global(), "root@example.org");
  const std::int64_t anns = channel("anns", R"({"url":"http://127.0.0.2:9/a"})", 0, ann.id).ID;
  const std::int64_t eves = channel("eves", R"({"url":"http://127.0.0.2:9/e"})", 0, eve.id).ID;
  // A channel is usable by its person, by the accounts of its customer, and, for the
  // operators' own, by global accounts; nobody else may have alerts sent through it.
  const std::int64_t acme = customer("acme"), beta = customer("beta");
  Account cus = account("cus", scope_of("customer", {acme}, false));
  const std::int64_t ops = channel("ops", R"({"url":"http://127.0.0.2:9/o"})").ID;
  const std::int64_t acmes = channel("acme", R"({"url":"http://127.0.0.2:9/c"})", acme).ID;
  const std::int64_t betas = channel("beta", R"({"url":"http://127.0.0.2:9/b"})", beta).ID;
  const std::string refused =
      "channel: one the account may use (its own, its customer's, or the operators')";
  auto to = [](std::int64_t channel) {
    return R"({"subject_kind":"all","channel":)" + std::to_string(channel) + "}";
  };

  struct Case {
    const Account* who;
    std::string body;
    int code;
    std::string error;
  };
  // The four rows that expect 201 leave one subscription each for ann, cus, eve and root. Channel
  // 999 was never created, yet it gets the same 403 and text as somebody else's channel, so the
  // reply does not tell the two apart.
  const std::vector<Case> cases = {
      {&ann, R"({"subject_kind":"host","host":"web1","channel":)" + std::to_string(anns) + "}", 201,
       ""},
      {&ann, R"({"subject_kind":"host","host":"web2","channel":)" + std::to_string(anns) + "}", 404,
       ""},
      {&ann, to(eves), 403, refused},
      {&ann, to(acmes), 403, refused},
      {&ann, to(ops), 403, refused},
      {&ann, to(999), 403, refused},
      {&cus, to(betas), 403, refused},
      {&cus, to(ops), 403, refused},
      {&cus, to(acmes), 201, ""},
      {&root, to(eves), 403, refused},
      {&root, to(acmes), 403, refused},
      {&ann, R"({"subject_kind":"all","channel":0})", 400,
       "no email on the account: set one, or choose a channel"},
      {&ann, R"({"subject_kind":"group","channel":0})", 400,
       "subject_kind: all, host, site or monitor"},
      {&eve, R"({"subject_kind":"all","channel":0,"min_severity":"loud"})", 400, ""},
      {&eve, R"({"subject_kind":"all","channel":0})", 201, ""},
      {&root, R"({"subject_kind":"host","host":"web2","channel":)" + std::to_string(ops) + "}", 201,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = as(*c.who, "POST", "/subscriptions", c.body);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.value()["error"], c.error);
    }
  }
  json eves_list = as(eve, "GET", "/subscriptions").value()["subscriptions"];
  // A single entry means the row with severity "loud" stored nothing. This has to be an ASSERT
  // because the lines below index element 0.
  ASSERT_EQ(eves_list.size(), 1u);
  EXPECT_EQ(eves_list[0]["min_severity"], "warning");
  EXPECT_FALSE(eves_list[0].contains("subject_ref"));
  EXPECT_EQ(as(root, "GET", "/subscriptions").value()["subscriptions"][0]["channel"], ops);
  // A scoped person's "user" is not read: they see their own list only.
  EXPECT_EQ(as(ann, "GET", "/subscriptions?user=" + std::to_string(eve.id))
                .value()["subscriptions"][0]["user"],
            ann.id);

  // Nobody removes another account's subscription, an administrator included.
  const std::string eves_sub =
      "/subscriptions/" + std::to_string(eves_list[0]["id"].get<std::int64_t>());
  EXPECT_EQ(as(root, "DELETE", eves_sub).code, 404);
  EXPECT_EQ(as(ann, "DELETE", eves_sub).value()["error"], "not found");
  EXPECT_EQ(as(eve, "DELETE", eves_sub).code, 200);
  EXPECT_EQ(as(eve, "DELETE", eves_sub).code, 404);
  EXPECT_EQ(as(eve, "DELETE", "/subscriptions/x").code, 404);
  auto left = store::Subscriptions(*st, 0);
  ASSERT_TRUE(left);
  // Four creations succeeded and eve's was removed, so 4 - 1 = 3 remain. They belong to three
  // different accounts, so the 0 passed above does not select a single one.
  EXPECT_EQ(left->size(), 3u);
  EXPECT_EQ(audits().front().Summary, "subscription.remove");
}

}  // namespace
}  // namespace kestrane::api::testing
