// The token routes: which scopes a writer may mint, how "expires" is read (instants the clock
// cannot hold included), what the listing shows, and revocation.
#include "api/accounts_fixture.hpp"

namespace kestrane::api::testing {
namespace {

class TokenRoutes : public AccountsTest {
 protected:
  std::int64_t count() {
    auto n = store::CountTokens(*st);
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }
};

TEST_F(TokenRoutes, ScopesAWriterMayMint) {
  host("web3");  // exists, outside the writer's scope
  const std::string h1 = std::to_string(web1), h2 = std::to_string(web2);
  const Caller two = bearer(scope_of("host", {web1, web2}), "two");
  struct Case {
    std::string body;
    int status;
    std::string scope;  // the audited scope text, or the error
  };
  const Case cases[] = {
      {R"({"scope":"host","hosts":["web1"]})", 201, "host:" + h1 + " (ro)"},
      {R"({"scope":"host","hosts":["web2","web1"],"write":true,"customers":[1]})", 201,
       "host:" + h2 + "," + h1 + " (rw)"},
      {R"({})", 403,
       "token: scope global (ro) is wider than the creator's host:" + h1 + "," + h2 +
           " (rw): forbidden"},
      {R"({"scope":"host","hosts":["web3"]})", 404, "host web3: not found"},
      {R"({"scope":"host","hosts":["web1","web3"]})", 404, "host web3: not found"},
      {R"({"scope":"host"})", 400, "token: scope host names nothing"},
      {R"({"scope":"hosts","hosts":["web1"]})", 400, "token: unknown scope kind \"hosts\""},
      {R"({"scope":"host","hosts":["web1"],"label":7})", 400,
       "body: field \"label\": a string is expected, not number"},
  };
  for (const Case& tc : cases) {
    const std::int64_t before = count();
    const Reply rep = send(two, "POST", "/tokens", tc.body);
    ASSERT_EQ(rep.code, tc.status) << tc.body << rep.body;
    if (tc.status != 201) {
      EXPECT_EQ(rep.value()["error"], tc.scope) << tc.body;
      EXPECT_EQ(count(), before) << tc.body;
      continue;
    }
    EXPECT_EQ(audits().front(), R"(token.create {"label":"","scope":")" + tc.scope + "\"}");
    const json v = rep.value();
    EXPECT_EQ(v["secret"].get<std::string>().size(), 46u);
    EXPECT_EQ(v["token"]["prefix"], v["secret"].get<std::string>().substr(0, 11));
  }

  // A customer token keeps only its customers; the hosts are ignored.
  const Reply cust = send(
      bearer(store::Global()), "POST", "/tokens",
      R"({"scope":"customer","customers":[)" + std::to_string(acme) + R"(],"hosts":["web1"]})");
  ASSERT_EQ(cust.code, 201) << cust.body;
  EXPECT_EQ(cust.value()["token"]["scope"],
            (json{{"kind", "customer"}, {"refs", {acme}}, {"write", false}}));
  // A customer that does not exist is the store's not-found, a global read-only token is
  // refused by the frame.
  EXPECT_EQ(
      send(bearer(store::Global()), "POST", "/tokens", R"({"scope":"customer","customers":[999]})")
          .code,
      404);
  EXPECT_EQ(send(bearer(scope_of("global", {}, false)), "POST", "/tokens", R"({"write":false})")
                .value()["error"],
            "read-only scope");
}

TEST_F(TokenRoutes, Expiries) {
  const Caller admin = bearer(store::Global(), "admin");
  struct Case {
    std::string expires;
    int status;
    base::Time want;  // the stored expiry; zero for never
    bool usable;      // the minted secret reads /tokens now
  };
  using std::chrono::hours;
  const Case cases[] = {
      {"", 201, base::Time{}, true},
      {"2030-01-02T03:04:05Z", 201, *base::parse_rfc3339("2030-01-02T03:04:05Z"), true},
      {"2030-01-02T03:04:05+02:00", 201, *base::parse_rfc3339("2030-01-02T01:04:05Z"), true},
      {"1h30m", 201, now + hours(1) + std::chrono::minutes(30), true},
      {"-1h", 201, now - hours(1), false},
      // The first second after the epoch has passed too; it is not "never".
      {"1970-01-01T00:00:00Z", 201, base::from_unix(-1), false},
      {"2200-01-01T00:00:00Z", 201, *base::parse_rfc3339("2200-01-01T00:00:00Z"), true},
      {"tomorrow", 400, {}, false},
      {"99999999999h", 400, {}, false},
      // Instants beyond what the clock holds, which would otherwise wrap around into the past
      // or stand for some other time.
      {"2500000h", 400, {}, false},
      {"9999-12-31T23:59:59Z", 400, {}, false},
      {"2263-01-01T00:00:00Z", 400, {}, false},
      {"2026-02-30T00:00:00Z", 400, {}, false},
  };
  for (const Case& tc : cases) {
    json body{{"label", "e"}};
    if (!tc.expires.empty()) body["expires"] = tc.expires;
    const Reply rep = send(admin, "POST", "/tokens", body.dump());
    ASSERT_EQ(rep.code, tc.status) << tc.expires << rep.body;
    if (tc.status == 400) {
      EXPECT_EQ(rep.value()["error"], "expires: RFC 3339 or a duration") << tc.expires;
      continue;
    }
    const json v = rep.value();
    auto stored = store::Authenticate(*st, v["secret"].get<std::string>(), now);
    EXPECT_EQ(bool(stored), tc.usable) << tc.expires;
    EXPECT_EQ(v["token"].value("expires", ""),
              base::is_zero(tc.want) ? "" : base::json_time(tc.want))
        << tc.expires;
    const Reply read = call("GET", "/api/v1/tokens",
                            {{"Authorization", "Bearer " + v["secret"].get<std::string>()}});
    EXPECT_EQ(read.code, tc.usable ? 200 : 401) << tc.expires;
  }
}

TEST_F(TokenRoutes, ListingAndRevocation) {
  const Caller admin = bearer(store::Global(), "admin");
  const Reply made = send(admin, "POST", "/tokens", R"({"label":"ci","write":true})");
  ASSERT_EQ(made.code, 201);
  const std::string secret = made.value()["secret"];
  const std::string id = std::to_string(made.value()["token"]["id"].get<std::int64_t>());

  const Reply listed = send(admin, "GET", "/tokens");
  EXPECT_EQ(listed.body.find(secret), std::string::npos);
  bool seen = false;
  const json all = listed.value();
  for (const auto& t : all["tokens"]) {
    EXPECT_FALSE(t.contains("secret"));
    if (t["label"] == "ci") seen = t["prefix"] == secret.substr(0, 11);
  }
  EXPECT_TRUE(seen);
  // Acme's writer lists only tokens within its scope and cannot revoke Beta's.
  const Caller acmeWriter = bearer(scope_of("customer", {acme}), "acme-writer");
  const json own = send(acmeWriter, "GET", "/tokens").value();
  EXPECT_FALSE(own["tokens"].empty());
  for (const auto& t : own["tokens"]) {
    EXPECT_EQ(t["scope"]["refs"], json::array({acme}));
  }
  EXPECT_EQ(send(acmeWriter, "DELETE", "/tokens/" + std::to_string(betaToken)).value()["error"],
            "token #" + std::to_string(betaToken) + ": not found");

  EXPECT_EQ(send(admin, "DELETE", "/tokens/" + id).code, 200);
  EXPECT_EQ(send(admin, "DELETE", "/tokens/" + id).code, 200);
  const auto trail = audits();
  ASSERT_GE(trail.size(), 2u);
  EXPECT_EQ(trail[0], "token.revoke null");
  EXPECT_EQ(trail[1], "token.revoke null");
  EXPECT_EQ(call("GET", "/api/v1/tokens", {{"Authorization", "Bearer " + secret}}).code, 401);
  // Revoked tokens are listed only when asked for.
  EXPECT_EQ(send(admin, "GET", "/tokens").body.find("\"ci\""), std::string::npos);
  EXPECT_NE(send(admin, "GET", "/tokens?revoked=1").body.find("\"ci\""), std::string::npos);
  EXPECT_EQ(send(admin, "DELETE", "/tokens/x1").value()["error"], "token #0: not found");
}

}  // namespace
}  // namespace kestrane::api::testing
