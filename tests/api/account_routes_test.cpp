// The own-account routes: changes to one's own account, preferences, and the second factor's
// enrolment, confirmation (which steps are accepted, how the secret is kept) and removal.
#include <functional>
#include <optional>

#include "api/accounts_fixture.hpp"
#include "auth/limiter.hpp"
#include "auth/password.hpp"
#include "store/frame/store.hpp"

namespace kestrane::api::testing {
namespace {

class AccountRoutes : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    me = session("dana", scope_of("customer", {acme}));
    id = store::UserCredentials(*st, "dana")->user.ID;
    auto hash = auth::HashPassword(kPassword);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(store::SetPassword(*st, id, *hash));
  }
  static constexpr const char* kPassword = "old-pass-123";
  // Turns the second factor on with a fresh secret, which it returns.
  std::string enrol() {
    const std::string secret = send(me, "POST", "/account/totp").value()["secret"];
    const Reply on =
        send(me, "PUT", "/account/totp",
             json{{"secret", secret}, {"code", codeFor(secret)}, {"current_password", kPassword}}
                 .dump());
    EXPECT_EQ(on.code, 200) << on.body;
    return secret;
  }
  store::UserCreds creds() {
    auto u = store::UserByID(*st, store::Global(), 0, id);
    EXPECT_TRUE(u);
    auto c = store::UserCredentials(*st, u ? u->Login : "");
    EXPECT_TRUE(c);
    return c.value_or(store::UserCreds{});
  }
  Caller me;
  std::int64_t id = 0;
};

json prefs(std::size_t n) {
  json p = json::object();
  for (std::size_t i = 0; i < n; ++i) p["k" + std::to_string(i)] = i;
  return p;
}

TEST_F(AccountRoutes, TokensHaveNoAccount) {
  const Caller tok = bearer(store::Global(), "label");
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/account"},
                                                        {"PUT", "/account"},
                                                        {"PUT", "/account/prefs"},
                                                        {"POST", "/account/totp"},
                                                        {"PUT", "/account/totp"},
                                                        {"DELETE", "/account/totp"}}) {
    const std::string body = method == "PUT" ? "{}" : "";
    EXPECT_EQ(send(tok, method, path, body).value()["error"],
              "no account for this session (a token has none)")
        << method << " " << path;
  }
  // The preference count is checked before the account is looked for.
  EXPECT_EQ(send(tok, "PUT", "/account/prefs", prefs(65).dump()).value()["error"],
            "too many preferences");
}

TEST_F(AccountRoutes, Preferences) {
  struct Case {
    std::string body;
    int status;
    std::string stored;  // the prefs column afterwards
  };
  const Case cases[] = {
      {prefs(64).dump(), 200, prefs(64).dump()},
      {prefs(65).dump(), 400, prefs(64).dump()},
      {R"({"theme":"dark","rows":[1,2]})", 200, R"({"rows":[1,2],"theme":"dark"})"},
      {"null", 200, "{}"},
      {"[1]", 400, "{}"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(send(me, "PUT", "/account/prefs", tc.body).code, tc.status) << tc.body;
    auto col = st->main().db().query("SELECT prefs FROM users WHERE id = ?", id).one<std::string>();
    ASSERT_TRUE(col);
    EXPECT_EQ(*col, tc.stored) << tc.body;
  }
  // A read-only account saves its preferences too, and nothing is audited.
  const Caller ro = session("erin", scope_of("customer", {acme}, false));
  EXPECT_EQ(send(ro, "PUT", "/account/prefs", R"({"a":1})").code, 200);
  EXPECT_EQ(send(ro, "PUT", "/account", R"({"email":"e@x.test"})").code, 403);
  EXPECT_TRUE(audits().empty());
}

TEST_F(AccountRoutes, ChangesToOnesOwnAccount) {
  // The flag of "user.account" tells a password change from an address change. A new password
  // takes the current one, checked before anything changes.
  struct Case {
    std::string body;
    int status;
    std::string login, email;
    bool rehashed;
    std::vector<std::string> audited;  // newest first
  };
  const std::string pw = kPassword;
  const Case cases[] = {
      {R"({"login":"dana","email":"d@x.test","current_password":")" + pw + "\"}",
       200,
       "dana",
       "d@x.test",
       false,
       {R"(user.account {"login":"dana","password":false})"}},
      {R"({"login":"dora","password":"longer-secret"})", 400, "dana", "d@x.test", false, {}},
      {R"({"login":"dora","password":"longer-secret","current_password":"wrong-pass"})",
       403,
       "dana",
       "d@x.test",
       false,
       {}},
      {R"({"password":"longer-secret","current_password":")" + pw + "\"}",
       200,
       "dana",
       "d@x.test",
       true,
       {R"(user.account {"login":"dana","password":true})"}},
      // A refused request changes nothing: the short password is refused before the rename.
      {R"({"login":"dee","email":null,"password":"1234567","current_password":"longer-secret"})",
       400,
       "dana",
       "d@x.test",
       false,
       {}},
      {R"({"login":"dee","current_password":"longer-secret"})",
       200,
       "dee",
       "d@x.test",
       false,
       {R"(user.account {"login":"dee","password":false})",
        R"(user.rename {"from":"dana","to":"dee"})"}},
      {R"({"login":"beta-user","current_password":"longer-secret"})",
       409,
       "dee",
       "d@x.test",
       false,
       {}},
      {R"({"email":"","current_password":"longer-secret"})",
       200,
       "dee",
       "",
       false,
       {R"(user.account {"login":"dee","password":false})"}},
  };
  for (const Case& tc : cases) {
    const std::size_t before = audits().size();
    const std::string hash = creds().password_hash;
    const Reply rep = send(me, "PUT", "/account", tc.body);
    EXPECT_EQ(rep.code, tc.status) << tc.body << rep.body;
    EXPECT_EQ(rep.body.find("longer-secret"), std::string::npos);
    if (tc.status == 400 && tc.body.find("current_password") == std::string::npos) {
      EXPECT_EQ(rep.value()["error"],
                "current_password: the current password is needed to set a new one");
    }
    const store::UserCreds c = creds();
    EXPECT_EQ(c.user.Login, tc.login) << tc.body;
    EXPECT_EQ(c.user.Email, tc.email) << tc.body;
    EXPECT_EQ(c.password_hash != hash, tc.rehashed) << tc.body;
    const auto trail = audits();
    const auto added = static_cast<std::ptrdiff_t>(trail.size() - before);
    EXPECT_EQ(std::vector<std::string>(trail.begin(), trail.begin() + added), tc.audited)
        << tc.body;
  }
  EXPECT_EQ(send(me, "GET", "/account").value()["user"]["login"], "dee");
}

// A login with a line break, NUL or another control character, or bytes that are not UTF-8, is
// refused by every route that makes or renames one: with a token (the API), with a session (the
// console's forms), and on one's own account. Nothing is made or renamed.
TEST_F(AccountRoutes, NoRouteTakesALoginTheNameRuleRefuses) {
  const Caller api = bearer(store::Global(), "admin");
  const Caller console = session("root", store::Global());
  const std::int64_t carol = user("carol", scope_of("customer", {acme}));
  const std::string control =
      "user: login: must not hold control characters (a newline, a tab, NUL)";
  // The login as it is written inside the JSON string, and the error it gets.
  const struct {
    std::string login, error;
  } bad[] = {
      {R"(eve\nadmin)", control}, {R"(eve\u0000admin)", control}, {R"(eve\tx)", control},
      {R"(eve\rx)", control},     {R"(eve\u007fx)", control},     {R"(eve\u0085x)", control},
      {"eve\xffx", ""},  // not UTF-8: the body does not read
  };
  const auto users = [&] { return store::Users(*st, store::Global())->size(); };
  const std::size_t before = users();
  for (const auto& b : bad) {
    SCOPED_TRACE(b.login);
    const std::string login = "\"login\":\"" + b.login + "\"";
    const auto refused = [&](const Reply& rep) {
      EXPECT_EQ(rep.code, 400) << rep.body;
      if (!b.error.empty()) EXPECT_EQ(rep.value()["error"], b.error);
    };
    for (const Caller* who : {&api, &console}) {
      refused(send(*who, "POST", "/users", "{" + login + R"(,"password":"12345678"})"));
      refused(send(*who, "PUT", "/users/" + std::to_string(carol), "{" + login + "}"));
    }
    refused(
        send(me, "PUT", "/account", "{" + login + R"(,"current_password":")" + kPassword + "\"}"));
  }
  EXPECT_EQ(users(), before);
  EXPECT_EQ(store::UserByID(*st, store::Global(), 0, carol)->Login, "carol");
  EXPECT_EQ(creds().user.Login, "dana");
}

// Removing or replacing an enrolled factor takes a code of it or the password; a session alone
// changes nothing.
TEST_F(AccountRoutes, EnrolledFactorChangesNeedItsCodeOrThePassword) {
  const std::string first = enrol();
  const std::string second = send(me, "POST", "/account/totp").value()["secret"];
  const std::string replace_body = json{{"secret", second}, {"code", codeFor(second)}}.dump();
  auto with = [](std::string body, const json& proof) {
    json j = body.empty() ? json::object() : json::parse(body);
    j.update(proof);
    return j.dump();
  };
  struct Case {
    std::string name, method, body;
    int status;
    std::string stored;  // the secret in force afterwards, empty when off
  };
  const Case cases[] = {
      {"removal without proof", "DELETE", "", 400, first},
      {"removal with an empty body", "DELETE", "{}", 400, first},
      {"removal with an old code", "DELETE", with("", {{"current_code", codeFor(first, -5)}}), 403,
       first},
      {"removal with a wrong password", "DELETE", with("", {{"current_password", "wrong-pass"}}),
       403, first},
      {"replacement without proof", "PUT", replace_body, 400, first},
      {"replacement with the new secret's code", "PUT",
       with(replace_body, {{"current_code", codeFor(second)}}), 403, first},
      {"replacement with the password", "PUT",
       with(replace_body, {{"current_password", kPassword}}), 200, second},
      {"removal with a code of the factor", "DELETE",
       with("", {{"current_code", codeFor(second, 1)}}), 200, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t before = audits().size();
    const Reply rep = send(me, tc.method, "/account/totp", tc.body);
    EXPECT_EQ(rep.code, tc.status) << rep.body;
    if (tc.status == 400) {
      EXPECT_TRUE(rep.value()["error"].get<std::string>().starts_with("current_code: "))
          << rep.body;
    }
    const std::string stored = creds().totp_secret;
    if (tc.stored.empty()) {
      EXPECT_EQ(stored, "");
    } else {
      auto opened = key->OpenText(stored);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, tc.stored);
    }
    EXPECT_EQ(audits().size() - before, tc.status == 200 ? 1u : 0u);
  }
}

// A check of the current password counts toward the sign-in attempt limit of the address:
// once spent, even the right password waits.
TEST_F(AccountRoutes, CurrentSecretChecksCountTowardTheAttemptLimit) {
  auth::Limiter attempts;
  srv->Attempts = &attempts;
  const std::string wrong =
      json{{"password", "longer-secret"}, {"current_password", "wrong-pass"}}.dump();
  for (std::size_t i = 0; i < auth::Limiter::kAttempts; ++i) {
    EXPECT_EQ(send(me, "PUT", "/account", wrong).code, 403) << i;
  }
  const Reply right =
      send(me, "PUT", "/account",
           json{{"password", "longer-secret"}, {"current_password", kPassword}}.dump());
  EXPECT_EQ(right.code, 429) << right.body;
  EXPECT_TRUE(auth::VerifyPassword(creds().password_hash, kPassword));
  srv->Attempts = nullptr;
}

TEST_F(AccountRoutes, SecondFactorEnrolment) {
  const Reply begun = send(me, "POST", "/account/totp");
  ASSERT_EQ(begun.code, 200) << begun.body;
  const std::string secret = begun.value()["secret"];
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(begun.value()["uri"], "otpauth://totp/Kestrane:dana?secret=" + secret +
                                      "&issuer=Kestrane&algorithm=SHA1&digits=6&period=30");
  // Nothing is kept before a code confirms it.
  EXPECT_EQ(send(me, "GET", "/account").value()["user"]["totp"], false);
  EXPECT_TRUE(audits().empty());

  std::string lower = secret;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string secret, code;
    bool accepted;
  };
  const Case cases[] = {
      {secret, codeFor(secret, -2), false},
      {secret, codeFor(secret).substr(0, 5), false},
      {"", codeFor(secret), false},
      {secret, "", false},
      {secret + "====", codeFor(secret, 2), false},
      {secret, codeFor(secret), true},
      {secret, codeFor(secret, -1), true},
      {secret, codeFor(secret, 1), true},
      // Blanks around the code, a secret in lower case with padding: kept exactly as sent.
      {lower + "====", " " + codeFor(secret) + "\t", true},
  };
  for (const Case& tc : cases) {
    const std::string before = creds().totp_secret;
    // From the second one on, a confirmation replaces an enrolled factor, which takes the
    // password.
    const Reply rep = send(
        me, "PUT", "/account/totp",
        json{{"secret", tc.secret}, {"code", tc.code}, {"current_password", kPassword}}.dump());
    const std::string what = tc.secret + " [" + tc.code + "]";
    if (!tc.accepted) {
      EXPECT_EQ(rep.code, 403) << what;
      EXPECT_EQ(rep.value()["error"],
                "the code does not match the secret \xE2\x80\x94 try the app's current code");
      EXPECT_EQ(creds().totp_secret, before) << what;
      continue;
    }
    EXPECT_EQ(rep.code, 200) << what << rep.body;
    EXPECT_EQ(rep.value(), (json{{"totp", true}}));
    const std::string stored = creds().totp_secret;
    ASSERT_TRUE(stored.starts_with("sealed:")) << stored;
    auto opened = key->OpenText(stored);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, tc.secret);
  }
  EXPECT_EQ(send(me, "GET", "/account").value()["user"]["totp"], true);
  EXPECT_FALSE(logged("level=error")) << lines().back();
  for (const auto& line : audits()) {
    EXPECT_EQ(line, R"(user.totp {"enabled":true})");
  }

  for (int i = 0; i < 2; ++i) {
    const Reply off =
        send(me, "DELETE", "/account/totp", json{{"current_password", kPassword}}.dump());
    EXPECT_EQ(off.value(), (json{{"totp", false}}));
    EXPECT_EQ(audits().front(), R"(user.totp {"enabled":false})");
  }
  EXPECT_EQ(creds().totp_secret, "");
}

// A confirmed enrolment spends its code as a sign-in would: the console's next sign-in refuses
// that step, but takes the next one.
TEST_F(AccountRoutes, EnrolmentSpendsItsCode) {
  auth::StepLedger steps;
  srv->Steps = &steps;
  const std::string secret = send(me, "POST", "/account/totp").value()["secret"];
  const std::string code = codeFor(secret);
  ASSERT_EQ(send(me, "PUT", "/account/totp",
                 json{{"secret", secret}, {"code", code}, {"current_password", kPassword}}.dump())
                .code,
            200);
  EXPECT_FALSE(auth::TOTPAccept(steps, id, secret, code, now));
  EXPECT_FALSE(auth::TOTPAccept(steps, id, secret, codeFor(secret, -1), now));
  EXPECT_TRUE(auth::TOTPAccept(steps, id, secret, codeFor(secret, 1), now));

  // A refused code records nothing, and an enrolment never moves a later step back.
  auth::StepLedger fresh;
  srv->Steps = &fresh;
  const std::string stale = codeFor(secret, -5);
  EXPECT_EQ(send(me, "PUT", "/account/totp", json{{"secret", secret}, {"code", stale}}.dump()).code,
            403);
  EXPECT_EQ(fresh.Tracked(), 0u);
  ASSERT_TRUE(fresh.Claim(id, base::to_unix(now) / 30 + 1, now));
  ASSERT_EQ(send(me, "PUT", "/account/totp",
                 json{{"secret", secret}, {"code", code}, {"current_password", kPassword}}.dump())
                .code,
            200);
  EXPECT_FALSE(auth::TOTPAccept(fresh, id, secret, codeFor(secret, 1), now));
  srv->Steps = nullptr;
}

}  // namespace
}  // namespace kestrane::api::testing

namespace kestrane::api::testing {
namespace {

// A body the parser stops in the middle of: its refusal names the failure, never the text
// it stopped at, which here is a password, a code or a secret.
TEST_F(AccountRoutes, RefusedBodiesQuoteNoValue) {
  const Caller admin = bearer(store::Global(), "admin");
  const std::string raw = "hunter22\x01";
  const std::vector<std::pair<Caller, std::pair<std::string, std::string>>> calls = {
      {admin, {"POST", "/users"}},    {admin, {"PUT", "/users/" + std::to_string(id)}},
      {admin, {"POST", "/tokens"}},   {me, {"PUT", "/account"}},
      {me, {"PUT", "/account/totp"}},
  };
  for (const auto& [who, route] : calls) {
    for (const std::string& body : {R"({"password":")" + raw + "\"}", R"({"secret":")" + raw,
                                    R"({"code":"hunter22)" + std::string("\"x")}) {
      const Reply rep = send(who, route.first, route.second, body);
      EXPECT_EQ(rep.code, 400) << route.second << " " << body;
      EXPECT_TRUE(rep.value()["error"].get<std::string>().starts_with("body: ")) << rep.body;
      EXPECT_EQ(rep.body.find("hunter"), std::string::npos) << route.second << " " << rep.body;
    }
  }
}

}  // namespace
}  // namespace kestrane::api::testing

namespace kestrane::api::testing {
namespace {

// An administrator's own account, changed through its own routes and through the account
// administration route: whatever the route, a session alone does not change how the account
// is signed in to or recovered.
class OwnAccountProof : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    me = session("root", store::Global());
    id = store::UserCredentials(*st, "root")->user.ID;
    auto hash = auth::HashPassword(kPassword);
    ASSERT_TRUE(hash);
    hash_ = *hash;
    secret = send(me, "POST", "/account/totp").value()["secret"];
    reset(false);
  }
  // The account as it was: login, no address, the known password, the factor on or off.
  void reset(bool factor) {
    auto u = store::UserByID(*st, store::Global(), 0, id);
    ASSERT_TRUE(u);
    if (u->Login != "root") {
      ASSERT_TRUE(store::RenameUser(*st, id, "root"));
    }
    ASSERT_TRUE(store::SetEmail(*st, id, ""));
    ASSERT_TRUE(store::SetPassword(*st, id, hash_));
    std::string sealed;
    if (factor) {
      auto s = key->SealText(secret);
      ASSERT_TRUE(s);
      sealed = *s;
    }
    ASSERT_TRUE(store::SetTOTP(*st, id, sealed));
  }
  store::UserCreds creds() {
    auto u = store::UserByID(*st, store::Global(), 0, id);
    EXPECT_TRUE(u);
    auto c = store::UserCredentials(*st, u ? u->Login : "");
    EXPECT_TRUE(c);
    return c.value_or(store::UserCreds{});
  }
  static constexpr const char* kPassword = "root-pass-123";
  Caller me;
  std::int64_t id = 0;
  std::string secret, hash_;
};

TEST_F(OwnAccountProof, EveryOwnChangeTakesTheCurrentPassword) {
  const std::string users = "/users/" + std::to_string(id);
  struct Change {
    std::string name, path;
    json body;
    bool factor;        // a second factor is enrolled beforehand
    std::string field;  // the field a missing proof is refused with
    std::function<bool(const store::UserCreds&)> took;
  };
  const auto email = [](const store::UserCreds& c) { return c.user.Email == "new@x.test"; };
  const auto login = [](const store::UserCreds& c) { return c.user.Login == "root2"; };
  const auto password = [](const store::UserCreds& c) {
    return auth::VerifyPassword(c.password_hash, "brand-new-pass");
  };
  const auto on = [](const store::UserCreds& c) { return !c.totp_secret.empty(); };
  const auto off = [](const store::UserCreds& c) { return c.totp_secret.empty(); };
  const Change changes[] = {
      {"address by /account",
       "/account",
       {{"email", "new@x.test"}},
       false,
       "current_password",
       email},
      {"login by /account", "/account", {{"login", "root2"}}, false, "current_password", login},
      {"password by /account",
       "/account",
       {{"password", "brand-new-pass"}},
       false,
       "current_password",
       password},
      {"first factor by /account/totp",
       "/account/totp",
       {{"secret", secret}, {"code", codeFor(secret)}},
       false,
       "current_password",
       on},
      {"address by /users", users, {{"email", "new@x.test"}}, false, "current_password", email},
      {"login by /users", users, {{"login", "root2"}}, false, "current_password", login},
      {"password by /users",
       users,
       {{"password", "brand-new-pass"}},
       false,
       "current_password",
       password},
      {"factor off by /users", users, {{"totp", false}}, true, "current_code", off},
  };
  struct Proof {
    std::string name;
    std::optional<std::string> password;
    int status;
  };
  const Proof proofs[] = {
      {"no current password", std::nullopt, 400},
      {"a wrong one", "wrong-pass", 403},
      {"the right one", kPassword, 200},
  };
  for (const Change& c : changes) {
    for (const Proof& p : proofs) {
      SCOPED_TRACE(c.name + " with " + p.name);
      reset(c.factor);
      const std::size_t before = audits().size();
      json body = c.body;
      if (p.password) body["current_password"] = *p.password;
      const Reply rep = send(me, "PUT", c.path, body.dump());
      EXPECT_EQ(rep.code, p.status) << rep.body;
      EXPECT_EQ(c.took(creds()), p.status == 200);
      const std::string error = rep.value().value("error", "");
      if (p.status == 400) {
        EXPECT_TRUE(error.starts_with(c.field + ": ")) << error;
      } else if (p.status == 403) {
        EXPECT_EQ(error, "the current password or code is wrong");
      }
      if (p.status != 200) {
        EXPECT_EQ(audits().size(), before);
      }
      EXPECT_EQ(rep.body.find(kPassword), std::string::npos);
    }
  }

  // What needs no proof: preferences, a login and an address as they are, another account's
  // administration, and a token, which has no account of its own.
  reset(false);
  EXPECT_EQ(send(me, "PUT", "/account/prefs", R"({"theme":"dark"})").code, 200);
  EXPECT_EQ(send(me, "PUT", "/account", R"({"login":"root","email":" "})").code, 200);
  EXPECT_EQ(send(me, "PUT", users, R"({"login":"root","role":"admin","scope":"global"})").code,
            200);
  const std::string other = "/users/" + std::to_string(betaUser);
  EXPECT_EQ(send(me, "PUT", other, R"({"email":"b@x.test","password":"given-pass-1"})").code, 200);
  const Caller admin = bearer(store::Global(), "admin");
  EXPECT_EQ(send(admin, "PUT", users, R"({"email":"by-token@x.test"})").code, 200);
  EXPECT_EQ(creds().user.Email, "by-token@x.test");
}

// The checks of the current password on every route share the sign-in attempt limit.
TEST_F(OwnAccountProof, WrongPasswordsOnEveryRouteCountTowardTheAttemptLimit) {
  auth::Limiter attempts;
  srv->Attempts = &attempts;
  const std::string users = "/users/" + std::to_string(id);
  const std::pair<std::string, json> wrong[] = {
      {"/account", {{"email", "new@x.test"}, {"current_password", "wrong-pass"}}},
      {users, {{"login", "root2"}, {"current_password", "wrong-pass"}}},
      {"/account/totp",
       {{"secret", secret}, {"code", codeFor(secret)}, {"current_password", "wrong-pass"}}},
  };
  for (std::size_t i = 0; i < auth::Limiter::kAttempts; ++i) {
    const auto& [path, body] = wrong[i % std::size(wrong)];
    EXPECT_EQ(send(me, "PUT", path, body.dump()).code, 403) << i << " " << path;
  }
  const Reply right =
      send(me, "PUT", users, json{{"email", "new@x.test"}, {"current_password", kPassword}}.dump());
  EXPECT_EQ(right.code, 429) << right.body;
  EXPECT_EQ(creds().user.Email, "");
  srv->Attempts = nullptr;
}

}  // namespace
}  // namespace kestrane::api::testing
