// The account administration routes: creation rules, managed accounts (kept inside their
// creator's reach by POST and by PUT alike) and the step-by-step update.
#include <thread>

#include "api/accounts_fixture.hpp"
#include "auth/password.hpp"

namespace kestrane::api::testing {
namespace {

class UserRoutes : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    admin = bearer(store::Global(), "admin");
    acmeWriter = session("acme", scope_of("customer", {acme}));
    acmeID = idOf("acme");
  }
  std::int64_t idOf(const std::string& login) {
    auto c = store::UserCredentials(*st, login);
    EXPECT_TRUE(c) << login;
    return c ? c->user.ID : 0;
  }
  store::User stored(std::int64_t id) {
    auto u = store::UserByID(*st, store::Global(), 0, id);
    EXPECT_TRUE(u);
    return u.value_or(store::User{});
  }
  static std::string body(const std::string& login, const std::string& rest) {
    return R"({"login":")" + login + R"(","password":"12345678")" + rest + "}";
  }
  Caller admin, acmeWriter;
  std::int64_t acmeID = 0;
};

TEST_F(UserRoutes, CreationByAGlobalActor) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // "kind role write" of the new account, or the error
  };
  const Case cases[] = {
      {R"({"login":"p7","password":"1234567"})", 400, "a password is at least 8 characters"},
      {R"({"login":"p8","password":"12345678","write":true})", 201, "global admin true"},
      // Counted in bytes: four two-byte letters are eight.
      {R"({"login":"p4","password":"éééé"})", 201, "global viewer false"},
      {body("w1", R"(,"scope":"host","hosts":["web1"],"write":true)"), 201, "host editor true"},
      {body("w2", R"(,"scope":"site","sites":["b.test"],"role":"chief")"), 201, "site chief false"},
      {body("P8", ""), 409, "user P8: conflict"},
      {body("x@y", ""), 400,
       "user: a login is not an email address \xE2\x80\x94 email is a separate field"},
      {body("w3", R"(,"scope":"host","hosts":["nohost"])"), 404, "host nohost: not found"},
      {body("w4", R"(,"scope":"customer")"), 400, "scope customer names nothing"},
  };
  for (const Case& tc : cases) {
    const Reply rep = send(admin, "POST", "/users", tc.body);
    ASSERT_EQ(rep.code, tc.status) << tc.body << rep.body;
    const json v = rep.value();
    if (tc.status != 201) {
      EXPECT_EQ(v["error"], tc.want) << tc.body;
      continue;
    }
    const json u = v["user"];
    EXPECT_EQ(u["scope"]["kind"].get<std::string>() + " " + u["role"].get<std::string>() + " " +
                  (u["scope"]["write"].get<bool>() ? "true" : "false"),
              tc.want)
        << tc.body;
    EXPECT_FALSE(u.contains("created_by"));
  }
  EXPECT_EQ(audits().front(),
            R"(user.create {"login":"w2","scope":"site:)" + std::to_string(bSite) + " (ro)\"}");
}

TEST_F(UserRoutes, ManagedAccountsStayInsideTheirCreator) {
  // A managed account is a read-only viewer whatever was asked.
  const Reply made = send(acmeWriter, "POST", "/users",
                          body("v1", R"(,"scope":"customer","customers":[)" + std::to_string(acme) +
                                         R"(],"write":true,"role":"admin")"));
  ASSERT_EQ(made.code, 201) << made.body;
  const json u = made.value()["user"];
  EXPECT_EQ(u["scope"]["write"], false);
  EXPECT_EQ(u["role"], "viewer");
  EXPECT_EQ(u["created_by"], acmeID);
  const std::int64_t v1 = u["id"];

  // web1 carries Beta's site as well as Acme's: a host scope over it would show Beta's.
  const std::string wider = "user: scope host:" + std::to_string(web1) +
                            " (ro) is wider than the creator's customer:" + std::to_string(acme) +
                            " (rw): forbidden";
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::string V1 = "/users/" + std::to_string(v1);
  const Case refused[] = {
      {"POST", "/users", body("v2", R"(,"scope":"host","hosts":["web1"])"), 403,
       "user: scope host:" + std::to_string(web1) + " (ro) is wider than the creator's customer:" +
           std::to_string(acme) + " (rw): forbidden"},
      {"PUT", V1, R"({"scope":"host","hosts":["web1"]})", 403, wider},
      {"PUT", V1, R"({"scope":"site","sites":["a.test"]})", 403,
       "user: scope site:" + std::to_string(aSite) + " (ro) is wider than the creator's customer:" +
           std::to_string(acme) + " (rw): forbidden"},
      {"POST", "/users",
       body("v3", R"(,"scope":"customer","customers":[)" + std::to_string(beta) + "]"), 404,
       "customer #" + std::to_string(beta) + ": not found"},
      {"PUT", V1, R"({"scope":"customer","customers":[)" + std::to_string(beta) + "]}", 404,
       "customer #" + std::to_string(beta) + ": not found"},
      {"POST", "/users", body("v4", ""), 400, "scope: an owner, hosts or sites of yours"},
      {"POST", "/users", body("v4", R"(,"scope":"global")"), 400,
       "scope: an owner, hosts or sites of yours"},
      {"PUT", V1, R"({"role":"admin"})", 400, "a managed account is a viewer on your own tree"},
      {"PUT", V1, R"({"scope":"global"})", 400, "a managed account is a viewer on your own tree"},
      // Its own account, or anybody else's, looks absent to a non-global actor.
      {"PUT", "/users/" + std::to_string(acmeID), R"({"email":"a@b.test"})", 404, "not found"},
      {"PUT", "/users/" + std::to_string(betaUser), R"({"email":"a@b.test"})", 404, "not found"},
      {"PUT", "/users/99999", R"({"email":"a@b.test"})", 404, "not found"},
  };
  for (const Case& tc : refused) {
    const Reply rep = send(acmeWriter, tc.method, tc.path, tc.body);
    EXPECT_EQ(rep.code, tc.status) << tc.method << " " << tc.body << rep.body;
    EXPECT_EQ(rep.value()["error"], tc.error) << tc.method << " " << tc.body;
  }
  EXPECT_EQ(stored(v1).Scope.String(), "customer:" + std::to_string(acme) + " (ro)");
  EXPECT_EQ(stored(betaUser).Email, "");

  // Another customer's writer does not see v1; an API token has no account to manage with.
  const Caller betaWriter = session("beta", scope_of("customer", {beta}));
  EXPECT_EQ(send(betaWriter, "PUT", V1, R"({"disabled":true})").value()["error"], "not found");
  EXPECT_EQ(send(bearer(scope_of("customer", {acme})), "POST", "/users",
                 body("v5", R"(,"scope":"customer","customers":[)" + std::to_string(acme) + "]"))
                .value()["error"],
            "forbidden");

  // Within its tree the creator changes what it likes, still as a viewer.
  const Reply ok = send(acmeWriter, "PUT", V1,
                        R"({"scope":"customer","customers":[)" + std::to_string(acme) +
                            R"(],"write":true,"role":"auditor","disabled":true})");
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(ok.value()["user"]["scope"]["write"], false);
  EXPECT_EQ(ok.value()["user"]["role"], "viewer");
  EXPECT_EQ(ok.value()["user"]["disabled"], true);

  const json listed = send(acmeWriter, "GET", "/users").value();
  EXPECT_EQ(listed["managed"], true);
  ASSERT_EQ(listed["users"].size(), 1u);
  EXPECT_EQ(listed["users"][0]["login"], "v1");
  const json none =
      send(session("acme-ro", scope_of("customer", {acme}, false)), "GET", "/users").value();
  EXPECT_EQ(none, (json{{"users", json::array()}, {"managed", true}}));
}

TEST_F(UserRoutes, UpdateStepsStayDoneWhenALaterOneFails) {
  const std::int64_t id = user("carol", scope_of("host", {web1}, false));
  const std::string path = "/users/" + std::to_string(id);
  ASSERT_TRUE(store::SetEmail(*st, id, "carol@example.test"));
  ASSERT_TRUE(store::SetTOTP(*st, id, "sealed:AAAA"));
  struct Case {
    std::string body;
    int status;
    std::string login, email, scope, role;
    bool totp;
    std::vector<std::string> audited;  // the actions this request recorded, newest first
  };
  const std::string h1 = std::to_string(web1), h2 = std::to_string(web2);
  const Case cases[] = {
      // The rename stays when the scope then fails, and the update is not recorded.
      {R"({"login":"carla","email":"","scope":"host","hosts":["nohost"]})",
       404,
       "carla",
       "",
       "host:" + h1 + " (ro)",
       "viewer",
       true,
       {"user.rename"}},
      {R"({"role":"editor","write":true})",
       200,
       "carla",
       "",
       "host:" + h1 + " (ro)",
       "viewer",
       true,
       {"user.update"}},
      {R"({"scope":"host","hosts":["web2"],"write":true})",
       200,
       "carla",
       "",
       "host:" + h2 + " (rw)",
       "viewer",
       true,
       {"user.update"}},
      {R"({"scope":"host","hosts":["web2"],"role":"editor","totp":true})",
       200,
       "carla",
       "",
       "host:" + h2 + " (rw)",
       "editor",
       true,
       {"user.update"}},
      {R"({"login":"CARLA","email":" c@example.test ","totp":false})",
       200,
       "CARLA",
       "c@example.test",
       "host:" + h2 + " (rw)",
       "editor",
       false,
       {"user.update", "user.totp_off", "user.rename"}},
      {R"({"email":null,"password":"short"})",
       400,
       "CARLA",
       "c@example.test",
       "host:" + h2 + " (rw)",
       "editor",
       false,
       {}},
  };
  for (const Case& tc : cases) {
    const std::size_t before = audits().size();
    const Reply rep = send(admin, "PUT", path, tc.body);
    EXPECT_EQ(rep.code, tc.status) << tc.body << rep.body;
    const store::User u = stored(id);
    EXPECT_EQ(u.Login, tc.login) << tc.body;
    EXPECT_EQ(u.Email, tc.email) << tc.body;
    EXPECT_EQ(u.Scope.String(), tc.scope) << tc.body;
    EXPECT_EQ(u.Role, tc.role) << tc.body;
    EXPECT_EQ(u.TOTP, tc.totp) << tc.body;
    const auto trail = audits();
    std::vector<std::string> actions;
    for (std::size_t i = 0; i + before < trail.size(); ++i) {
      actions.push_back(trail[i].substr(0, trail[i].find(' ')));
    }
    EXPECT_EQ(actions, tc.audited) << tc.body;
  }
  EXPECT_EQ(audits()[1], R"(user.totp_off {"login":"carla"})");
  EXPECT_EQ(send(admin, "PUT", "/users/99999", "{}").value()["error"], "user #99999: not found");
}

// Every password hash of the API runs in the process's bounded slots: with all of them taken
// a creation is answered 503 after a bounded wait, and parallel creations never hash more
// than the slots at once.
TEST_F(UserRoutes, PasswordHashesRunInTheBoundedSlots) {
  {
    std::vector<std::unique_ptr<auth::HashSlot>> held;
    for (int i = 0; i < auth::kHashSlots; ++i) {
      held.push_back(std::make_unique<auth::HashSlot>());
      ASSERT_TRUE(*held.back());
    }
    const std::int64_t before = auth::hashLoad().done;
    const Reply busy = send(admin, "POST", "/users", body("busy1", ""));
    EXPECT_EQ(busy.code, 503) << busy.body;
    EXPECT_EQ(busy.value()["error"], "password hashing is busy; try again shortly");
    EXPECT_EQ(busy.headers.get("Retry-After"), "2");
    EXPECT_EQ(auth::hashLoad().done, before);
    EXPECT_FALSE(store::UserCredentials(*st, "busy1"));
  }

  auth::resetHashPeak();
  constexpr int kParallel = 16;
  std::vector<int> codes(kParallel);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kParallel; ++i) {
      senders.emplace_back([&, i] {
        codes[static_cast<std::size_t>(i)] =
            send(admin, "POST", "/users", body("par" + std::to_string(i), "")).code;
      });
    }
  }
  for (int code : codes) EXPECT_TRUE(code == 201 || code == 503) << code;
  EXPECT_GE(std::count(codes.begin(), codes.end(), 201), 1);
  EXPECT_LE(auth::hashLoad().peak, auth::kHashSlots);
}

// A creation that the store would refuse costs no hash: a login taken already, or taken by a
// creation still under way, is refused at once.
TEST_F(UserRoutes, DuplicateCreationsAreRefusedBeforeTheHash) {
  ASSERT_EQ(send(admin, "POST", "/users", body("dup", "")).code, 201);
  std::int64_t before = auth::hashLoad().done;
  for (const std::string login : {"dup", "DUP", " dup "}) {
    const Reply again = send(admin, "POST", "/users", body(login, ""));
    EXPECT_EQ(again.code, 409) << again.body;
  }
  EXPECT_EQ(auth::hashLoad().done, before);

  // The first creation of "twin" waits for a slot while holding its login; a second one
  // meanwhile is refused without waiting, and the first then completes.
  std::vector<std::unique_ptr<auth::HashSlot>> held;
  for (int i = 0; i < auth::kHashSlots; ++i) held.push_back(std::make_unique<auth::HashSlot>());
  before = auth::hashLoad().done;
  int first = 0;
  std::jthread creating([&] { first = send(admin, "POST", "/users", body("twin", "")).code; });
  while (auth::hashLoad().waiting == 0) std::this_thread::yield();
  const Reply second = send(admin, "POST", "/users", body("Twin", ""));
  EXPECT_EQ(second.code, 409) << second.body;
  EXPECT_EQ(second.value()["error"], "user Twin: conflict");
  held.clear();
  creating.join();
  // Only a machine too slow to get here within the slot's wait makes the first one busy.
  EXPECT_TRUE(first == 201 || first == 503) << first;
  EXPECT_EQ(auth::hashLoad().done, before + (first == 201 ? 1 : 0));
}

}  // namespace
}  // namespace kestrane::api::testing
