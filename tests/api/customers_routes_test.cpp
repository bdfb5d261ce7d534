// The customer routes: the list's query parameters, the expanded customer, the update that
// merges over the stored record, archiving and identities.
#include "api/accounts_fixture.hpp"

namespace kestrane::api::testing {
namespace {

// The tests send requests as the global admin or as a narrower caller and compare the JSON answers
// with the acme and beta customers that the base fixture provides.
class CustomerRoutes : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    admin = bearer(store::Global(), "admin");
  }
  // Reads the names in answer order, so comparing the result also checks the sorting. Entries come
  // in two shapes: plain customers, or, in a tree listing, objects that hold the customer under
  // "customer" beside its identities.
  std::vector<std::string> names(const Reply& rep, const std::string& key = "customers") {
    std::vector<std::string> out;
    // On a const json, indexing a member that is not there is undefined, so the answer must really
    // hold the key; the caller asserts a 200 first.
    const json v = rep.value();
    for (const auto& c : v[key]) {
      out.push_back(c.contains("customer") ? c["customer"]["name"] : c["name"]);
    }
    return out;
  }
  Caller admin;
};

TEST_F(CustomerRoutes, ListParameters) {
  store::Customer child;
  child.Name = "Acme Shop";
  child.Parent = acme;
  ASSERT_TRUE(store::CreateCustomer(*st, store::Global(), child, now));
  // An identity of another kind with the same value finds its customer too.
  ASSERT_TRUE(store::AddIdentity(*st, store::Global(), {beta, "external", "acme", web1}));
  using V = std::vector<std::string>;
  // identity=acme finds Acme by its own identity and Beta by the external one added above.
  // identity=acm finds nobody, so the value must match in full. Names are expected in alphabetical
  // order.
  const std::pair<std::string, V> cases[] = {
      {"/customers", {"Acme", "Acme Shop", "Beta"}},
      {"/customers?parent=" + std::to_string(acme), {"Acme Shop"}},
      // An empty parent is no filter.
      {"/customers?parent=", {"Acme", "Acme Shop", "Beta"}},
      {"/customers?identity=acme", {"Acme", "Beta"}},
      {"/customers?identity=acm", {}},
      // tree applies only with an identity.
      {"/customers?tree=1", {"Acme", "Acme Shop", "Beta"}},
      {"/customers?identity=beta&tree=1", {"Beta"}},
  };
  for (const auto& [path, want] : cases) {
    const Reply rep = send(admin, "GET", path);
    ASSERT_EQ(rep.code, 200) << path << rep.body;
    EXPECT_EQ(names(rep), want) << path;
    // Worked out from the path itself: entries carry identities only when both parameters are
    // present, so tree=1 alone must give plain entries.
    const bool tree =
        path.find("identity=") != std::string::npos && path.find("tree=1") != std::string::npos;
    const json v = rep.value();
    for (const auto& c : v["customers"]) {
      EXPECT_EQ(c.contains("identities"), tree) << path;
    }
  }
}

TEST_F(CustomerRoutes, ExpandedCustomer) {
  // Acme's account on web2, a machine Acme's own scope does not see.
  account(web2, "acme-far", acme);
  store::Customer child;
  child.Name = "Acme Shop";
  child.Parent = acme;
  ASSERT_TRUE(store::CreateCustomer(*st, store::Global(), child, now));

  // This caller is limited to Acme, so the answer shows what a customer gets to see of itself.
  const Caller own = bearer(scope_of("customer", {acme}, false), "acme");
  const Reply rep = send(own, "GET", "/customers/" + std::to_string(acme));
  ASSERT_EQ(rep.code, 200) << rep.body;
  const json v = rep.value();
  EXPECT_EQ(v["customer"]["name"], "Acme");
  // The contact is left out for the customer's own scope; the admin's request further down proves
  // that it is stored.
  EXPECT_FALSE(v["customer"].contains("contact"));
  ASSERT_EQ(v["identities"].size(), 1u);
  EXPECT_EQ(v["identities"][0]["value"], "acme");
  ASSERT_EQ(v["sites"].size(), 1u);
  EXPECT_EQ(v["sites"][0]["domain"], "a.test");
  std::vector<std::string> accts;
  for (const auto& a : v["accounts"]) accts.push_back(a["name"]);
  // Both accounts are expected, including acme-far on web2: accounts are listed by owner, even on
  // a machine this scope does not see.
  EXPECT_EQ(accts, (std::vector<std::string>{"acme-acct", "acme-far"}));
  ASSERT_EQ(v["children"].size(), 1u);
  EXPECT_EQ(v["children"][0]["name"], "Acme Shop");

  // The global actor sees the contact; an unseen id is the store's not-found text.
  EXPECT_EQ(send(admin, "GET", "/customers/" + std::to_string(acme)).value()["customer"]["contact"],
            (json{{"email", "ops@acme.test"}}));
  const Reply none = send(own, "GET", "/customers/" + std::to_string(beta));
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(none.value()["error"], "customer #" + std::to_string(beta) + ": not found");
}

// The updates run in order on one record, so each expected state builds on the one before it.
TEST_F(CustomerRoutes, UpdateMergesOverTheStoredRecord) {
  const std::string path = "/customers/" + std::to_string(acme);
  ASSERT_EQ(send(admin, "PUT", path,
                 R"({"company":"Acme Ltd","settings":{"quota":3,"tier":"gold"},)"
                 R"("contact":{"phone":"555"}})")
                .code,
            200);
  // The values expected after the update, not the ones sent. A null contact or settings stands for
  // a member that is absent or null, because the comparison falls back to an empty json.
  struct Case {
    std::string body;
    json contact, settings;
    std::string company, status;
  };
  // The first update sent only a phone, so the email here shows that contact was merged and not
  // replaced.
  const json two{{"email", "ops@acme.test"}, {"phone", "555"}};
  const json set{{"quota", 3}, {"tier", "gold"}};
  // Maps merge key by key: phone 555 becomes 556, fax is added, and email stays. A null entry
  // removes its key, as with fax, and null for the whole map clears it. Setting quota to 4 leaves
  // tier at gold. Fields that are not sent, such as status in the middle cases, keep their value.
  const Case cases[] = {
      {R"({"status":"paused"})", two, set, "Acme Ltd", "paused"},
      {R"({"contact":{"phone":"556","fax":"1"}})",
       {{"email", "ops@acme.test"}, {"fax", "1"}, {"phone", "556"}},
       set,
       "Acme Ltd",
       "paused"},
      {R"({"contact":{"fax":null},"settings":{"quota":4}})",
       {{"email", "ops@acme.test"}, {"phone", "556"}},
       {{"quota", 4}, {"tier", "gold"}},
       "Acme Ltd",
       "paused"},
      {R"({"contact":null,"settings":null,"company":""})", nullptr, nullptr, "", "paused"},
      // The body's id never moves the update to another customer.
      {R"({"id":)" + std::to_string(beta) + R"(,"status":"active"})", nullptr, nullptr, "",
       "active"},
  };
  for (const Case& tc : cases) {
    const Reply rep = send(admin, "PUT", path, tc.body);
    ASSERT_EQ(rep.code, 200) << tc.body << rep.body;
    const json c = rep.value()["customer"];
    EXPECT_EQ(c["id"], acme);
    EXPECT_EQ(c["name"], "Acme") << tc.body;
    EXPECT_EQ(c.value("contact", json()), tc.contact) << tc.body;
    EXPECT_EQ(c.value("settings", json()), tc.settings) << tc.body;
    EXPECT_EQ(c.value("company", ""), tc.company) << tc.body;
    EXPECT_EQ(c["status"], tc.status) << tc.body;
  }
  auto other = store::CustomerByID(*st, store::Global(), beta);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Status, "active");
  EXPECT_EQ(other->Contact->at("email"), "ops@beta.test");

  // A kind outside the two, or an emptied name, is the caller's mistake, not a server fault.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"kind":"shop"})", "customer: kind must be customer or reseller, not \"shop\""},
      {R"({"name":""})", "customer: a name is required"},
      {R"({"contact":{"phone":5}})", "body: field \"contact\": an object of strings is expected"},
      {R"({"nickname":"x"})", "body: unknown field \"nickname\""},
  };
  for (const auto& [body, message] : refused) {
    const Reply rep = send(admin, "PUT", path, body);
    EXPECT_EQ(rep.code, 400) << body;
    EXPECT_EQ(rep.value()["error"], message);
  }
  // The streamed text is evaluated only when the check fails, that is when a matching line was
  // logged, so back() then has a line to return.
  EXPECT_FALSE(logged("level=error")) << lines().back();
}

TEST_F(CustomerRoutes, CreateArchiveAndIdentities) {
  // The id in the body is ignored and the store gives its own; kind and status are filled in when
  // the body leaves them out.
  const Reply made = send(admin, "POST", "/customers", R"({"name":"Gamma","id":77})");
  ASSERT_EQ(made.code, 201) << made.body;
  EXPECT_EQ(made.value()["customer"]["kind"], "customer");
  EXPECT_EQ(made.value()["customer"]["status"], "active");
  const std::string id = std::to_string(made.value()["customer"]["id"].get<std::int64_t>());
  EXPECT_NE(id, "77");

  // An identity is echoed with the path's customer, whatever the body named.
  const std::string ident = R"({"customer":)" + std::to_string(beta) +
                            R"(,"kind":"external","value":"g-1","host":)" + std::to_string(web1) +
                            "}";
  const Reply added = send(admin, "POST", "/customers/" + id + "/identities", ident);
  ASSERT_EQ(added.code, 201) << added.body;
  EXPECT_EQ(
      added.value()["identity"],
      (json{{"customer", std::stoll(id)}, {"kind", "external"}, {"value", "g-1"}, {"host", web1}}));
  // Adding the same identity twice is a conflict. Removal takes the same body, and a second
  // removal finds nothing.
  EXPECT_EQ(send(admin, "POST", "/customers/" + id + "/identities", ident).code, 409);
  EXPECT_EQ(send(admin, "DELETE", "/customers/" + id + "/identities", ident).code, 200);
  const Reply again = send(admin, "DELETE", "/customers/" + id + "/identities", ident);
  EXPECT_EQ(again.code, 404);
  EXPECT_EQ(again.value()["error"], "identity: not found");

  EXPECT_EQ(send(admin, "DELETE", "/customers/" + id).code, 200);
  // Taken after the successful delete, so the comparison shows that the repeated one, a 404, adds
  // nothing to the trail.
  const std::size_t audited = audits().size();
  EXPECT_EQ(send(admin, "DELETE", "/customers/" + id).code, 404);
  EXPECT_EQ(audits().size(), audited);
  const std::vector<std::string> trail = audits();
  // Only the four accepted changes are there, newest first: create, add and remove an identity,
  // delete. The 409 and both 404 answers left no entry.
  ASSERT_EQ(trail.size(), 4u);
  EXPECT_EQ(trail[0], "customer.delete null");
  // Finding the prefix at position 0 means the entry starts with it; the data after it is not
  // compared.
  EXPECT_EQ(trail[1].rfind("identity.remove ", 0), 0u) << trail[1];
  EXPECT_EQ(trail[2].rfind("identity.add ", 0), 0u) << trail[2];
  EXPECT_EQ(trail[3], R"(customer.create {"name":"Gamma"})");
}

}  // namespace
}  // namespace kestrane::api::testing
