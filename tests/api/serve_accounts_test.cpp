// The built service end to end over the administration routes: customers made and refused, a
// host token minted, used, revoked and never written down, a customer's account handing out a
// viewer through a console session (and refused a host scope over the machine it shares with
// another customer), and that session enrolling a second factor that is stored sealed and
// whose code the console's sign-in then refuses.
#include "api/serve_fixture.hpp"
#include "auth/totp.hpp"
#include "platform/crypto/crypto.hpp"
#include "store/access/users.hpp"
#include "store/frame/store.hpp"
#include "store/history/events.hpp"

namespace kestrane::api::testing {
namespace {

// Adds two ways to call the service besides ask(): with a given bearer token, or with the console
// session held in cookie_. Extra headers are passed as raw text, so each one carries its own line
// ending.
class ServeAccounts : public ServeTest {
 protected:
  std::pair<int, json> as(const std::string& secret, const std::string& method,
                          const std::string& target, const std::string& body = "") {
    return ask(method, target, body, "Authorization: Bearer " + secret + "\r\n");
  }
  std::pair<int, json> bySession(const std::string& method, const std::string& target,
                                 const std::string& body = "") {
    return ask(method, target, body,
               "Cookie: kestrane_session=" + cookie_ + "\r\nX-Requested-With: curl\r\n");
  }
  // Empty until the test reads a session from the seeding tool's output; bySession() is of no use
  // before that.
  std::string cookie_;
};

// One long scenario in which later steps rely on earlier ones: the two customers share web1, the
// session belongs to the account made for the first, and the closing search looks for the secrets
// gathered on the way.
TEST_F(ServeAccounts, CustomersTokensManagedViewersAndTheSecondFactor) {
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the seeding tool reads it.
  std::ofstream(path("hosts.json")) << R"({"hosts":[{"name":"web1"}]})";
  ASSERT_TRUE(output({SEED_BINARY, path("db"), path("hosts.json")}));
  const std::string cfg = path("kestrane.yaml");
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  std::ofstream(cfg) << "listen: 127.0.0.1:0\nsecret_key: " << path("secret.key") << "\n";
  ASSERT_NO_FATAL_FAILURE(launch(cfg));

  auto [made, acme] = ask("POST", "/api/v1/customers", R"({"name":"Acme"})");
  ASSERT_EQ(made, 201) << acme.dump();
  EXPECT_EQ(acme["customer"]["kind"], "customer");
  EXPECT_EQ(acme["customer"]["status"], "active");
  const std::int64_t acmeID = acme["customer"]["id"];
  EXPECT_EQ(ask("PUT", "/api/v1/customers/" + std::to_string(acmeID), R"({"kind":"shop"})").first,
            400);
  auto [madeOther, other] = ask("POST", "/api/v1/customers", R"({"name":"Other"})");
  ASSERT_EQ(madeOther, 201);
  const std::int64_t otherID = other["customer"]["id"];
  // Both sites are put on web1 but belong to different customers. The refusals of a host scope
  // further down depend on this sharing.
  for (const auto& [domain, owner] : {std::pair{"a.test", acmeID}, std::pair{"b.test", otherID}}) {
    const std::string site =
        R"({"host_name":"web1","preset":false,"customer":)" + std::to_string(owner) + "}";
    EXPECT_EQ(ask("PUT", std::string("/api/v1/sites/") + domain, site).first, 201) << domain;
  }

  // A read-only token for web1: it reads, may not write, and ends at its revocation.
  auto [minted, tok] = ask("POST", "/api/v1/tokens", R"({"scope":"host","hosts":["web1"]})");
  ASSERT_EQ(minted, 201) << tok.dump();
  const std::string secret = tok["secret"];
  EXPECT_EQ(secret.size(), 46u);
  EXPECT_EQ(as(secret, "GET", "/api/v1/hosts").first, 200);
  // A valid token without the right to write gets 403. Once revoked, the same token gets 401,
  // because it no longer identifies anyone.
  EXPECT_EQ(as(secret, "PUT", "/api/v1/hosts/web1", "{}").first, 403);
  const std::string revoke = "/api/v1/tokens/" + std::to_string(tok["token"]["id"].get<int>());
  EXPECT_EQ(ask("DELETE", revoke).first, 200);
  // Revoking again also succeeds, so a client may repeat the call.
  EXPECT_EQ(ask("DELETE", revoke).first, 200);
  EXPECT_EQ(as(secret, "GET", "/api/v1/hosts").first, 401);
  // The text has the form of a duration, but this many hours is over eleven million years, far
  // more than a 64-bit count of nanoseconds can hold. It gets the same message as unreadable text.
  auto [far, farBody] = ask("POST", "/api/v1/tokens", R"({"expires":"99999999999h"})");
  EXPECT_EQ(far, 400);
  EXPECT_EQ(farBody["error"], "expires: RFC 3339 or a duration");

  // Acme's own writing account, signed in through a session the seeding tool opens.
  const std::string password = "acme-password-1";
  auto [acct, acctBody] = ask("POST", "/api/v1/users",
                              json{{"login", "acme"},
                                   {"password", password},
                                   {"scope", "customer"},
                                   {"customers", {acmeID}},
                                   {"write", true}}
                                  .dump());
  ASSERT_EQ(acct, 201) << acctBody.dump();
  std::ofstream(path("sessions.json")) << R"({"sessions":["acme"]})";
  auto seeded = output({SEED_BINARY, path("db"), path("sessions.json")});
  ASSERT_TRUE(seeded);
  ASSERT_TRUE(seeded->starts_with("session acme ")) << *seeded;
  // 13 is the length of "session acme ", which the assertion above has just confirmed. The rest of
  // the line is the cookie's value.
  cookie_ = seeded->substr(13, seeded->find('\n') - 13);

  auto [viewer, v1] = bySession("POST", "/api/v1/users",
                                json{{"login", "v1"},
                                     {"password", "viewer-password"},
                                     {"scope", "customer"},
                                     {"customers", {acmeID}}}
                                    .dump());
  ASSERT_EQ(viewer, 201) << v1.dump();
  // The request did not mention write, so the new account is read-only although its creator may
  // write.
  EXPECT_EQ(v1["user"]["scope"]["write"], false);
  EXPECT_EQ(v1["user"]["role"], "viewer");
  EXPECT_EQ(bySession("POST", "/api/v1/users",
                      R"({"login":"v2","password":"viewer-password","scope":"host",)"
                      R"("hosts":["web1"]})")
                .first,
            403);
  // The same widening tried on an existing account: the viewer made above cannot be moved to a
  // host scope afterwards either.
  EXPECT_EQ(bySession("PUT", "/api/v1/users/" + std::to_string(v1["user"]["id"].get<int>()),
                      R"({"scope":"host","hosts":["web1"]})")
                .first,
            403);

  auto [begun, enrol] = bySession("POST", "/api/v1/account/totp");
  ASSERT_EQ(begun, 200) << enrol.dump();
  const std::string totp = enrol["secret"];
  EXPECT_TRUE(enrol["uri"].get<std::string>().starts_with("otpauth://totp/Kestrane:acme?"));
  // The code is computed from the real clock because the service runs as its own process. Its
  // counter is the number of 30-second steps since 1970; 1,750,000,000 seconds, for example, is
  // step 58,333,333.
  const std::string code = auth::totp(*platform::base32_std_raw_decode(totp),
                                      static_cast<std::uint64_t>(base::to_unix(base::now()) / 30));
  auto [confirmed, on] =
      bySession("PUT", "/api/v1/account/totp",
                json{{"secret", totp}, {"code", code}, {"current_password", password}}.dump());
  EXPECT_EQ(confirmed, 200) << on.dump();
  // An exact comparison, so the reply may not repeat the secret.
  EXPECT_EQ(on, (json{{"totp", true}}));

  // The console's sign-in does not take the code the enrolment took: the password, then it.
  const auto signIn = [&](const std::string& form) {
    RawClient c(addr_);
    auto r =
        c.request("POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n", form);
    return r ? r->body : std::string();
  };
  const std::string first = signIn("login=acme&password=" + password);
  const std::string field = "name=\"token\" value=\"";
  const auto at = first.find(field);
  ASSERT_NE(at, std::string::npos) << first;
  // Cuts out the value between the end of the field's opening text and the next quote. It ties the
  // password step to the code step that follows.
  const std::string pending =
      first.substr(at + field.size(), first.find('"', at + field.size()) - at - field.size());
  EXPECT_NE(signIn("token=" + pending + "&code=" + code).find("Wrong code."), std::string::npos);
  // The service is stopped before its store is opened here, so its log is complete and the two do
  // not share the files.
  ASSERT_EQ(stop(), 0) << logged();

  auto st = store::Open(path("db"));
  ASSERT_TRUE(st) << st.error().message();
  auto creds = store::UserCredentials(**st, "acme");
  ASSERT_TRUE(creds);
  EXPECT_TRUE(creds->totp_secret.starts_with("sealed:"));
  // Neither the event history nor the log holds a secret, a password or the second factor.
  store::EventFilter f;
  // High enough for the events of this run, so that the search below covers them.
  f.Limit = 10000;
  auto events = store::Events(**st, store::Global(), f);
  ASSERT_TRUE(events);
  std::string written = logged();
  for (const auto& e : *events) written += e.Summary + " " + e.Data + "\n";
  // Shows that the collected text really holds events; on empty text the search for secrets would
  // pass without proving anything.
  EXPECT_NE(written.find("token.create"), std::string::npos);
  // The sealed form of the second factor is on the list as well: even that may not appear in an
  // event or in the log.
  for (const std::string& s : {secret, password, totp, creds->totp_secret}) {
    EXPECT_EQ(written.find(s), std::string::npos) << s;
  }
  ASSERT_TRUE((*st)->Close());
}

}  // namespace
}  // namespace kestrane::api::testing
