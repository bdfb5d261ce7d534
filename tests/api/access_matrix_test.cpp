// Every customer, token, account and own-account route, called by five scopes (global
// read-write, global read-only, Acme's customer scope, the shared host web1, Acme's site) as a
// token and as a console session: the status each gets, and every reply walked for what the
// caller may not see (Beta's names, sites and contacts; anyone's contacts for a non-global
// caller) and for secrets, which no reply, audit row or log record holds beyond a minted
// token's 201 and a second-factor enrolment's answer.
#include <algorithm>
#include <array>

#include "api/accounts_fixture.hpp"
#include "base/text.hpp"

namespace kestrane::api::testing {
namespace {

constexpr std::size_t kScopes = 5;
using Statuses = std::array<int, kScopes>;

struct Row {
  std::string method, path, body;
  Statuses token, session;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class AccessMatrix : public AccountsTest {};

TEST_F(AccessMatrix, StatusesAndNothingOutsideSight) {
  const std::array<store::Scope, kScopes> scopes = {
      scope_of("global", {}), scope_of("global", {}, false), scope_of("customer", {acme}),
      scope_of("host", {web1}), scope_of("site", {aSite})};
  // What each scope must never be shown: Beta and its estate, and contacts for all but the
  // global scopes. The host scope shares web1 with Beta, yet none of these routes shows it
  // Beta's records.
  const std::array<std::vector<std::string>, kScopes> hidden = {{
      {},
      {},
      {"beta", "b.test", "c.test", "ops@"},
      {"acme", "beta", "ops@", "c.test"},
      {"acme", "beta", "ops@", "b.test", "c.test"},
  }};
  const std::string B = std::to_string(betaToken), U = std::to_string(betaUser),
                    A = std::to_string(acme), Bc = std::to_string(beta);
  const std::vector<Row> rows = {
      {"GET", "/customers", "", {200, 200, 200, 200, 200}, {200, 200, 200, 200, 200}},
      {"GET",
       "/customers?identity=acme&tree=1",
       "",
       {200, 200, 200, 200, 200},
       {200, 200, 200, 200, 200}},
      {"GET",
       "/customers?identity=beta&tree=1",
       "",
       {200, 200, 200, 200, 200},
       {200, 200, 200, 200, 200}},
      {"GET", "/customers/" + A, "", {200, 200, 200, 404, 404}, {200, 200, 200, 404, 404}},
      {"GET", "/customers/" + Bc, "", {200, 200, 404, 404, 404}, {200, 200, 404, 404, 404}},
      {"POST",
       "/customers",
       R"({"name":"Gamma"})",
       {201, 403, 403, 403, 403},
       {201, 403, 403, 403, 403}},
      {"PUT",
       "/customers/" + A,
       R"({"status":"active"})",
       {200, 403, 403, 404, 404},
       {200, 403, 403, 404, 404}},
      {"PUT",
       "/customers/" + Bc,
       R"({"status":"active"})",
       {200, 403, 404, 404, 404},
       {200, 403, 404, 404, 404}},
      {"DELETE", "/customers/999", "", {404, 403, 403, 403, 403}, {404, 403, 403, 403, 403}},
      {"POST",
       "/customers/" + A + "/identities",
       R"({"kind":"external"})",
       {400, 403, 403, 403, 403},
       {400, 403, 403, 403, 403}},
      {"DELETE",
       "/customers/" + A + "/identities",
       R"({"kind":"external","value":"none"})",
       {404, 403, 403, 403, 403},
       {404, 403, 403, 403, 403}},
      {"GET", "/tokens", "", {200, 200, 200, 200, 200}, {200, 200, 200, 200, 200}},
      {"POST",
       "/tokens",
       R"({"scope":"host","hosts":["web1"]})",
       {201, 403, 403, 201, 403},
       {201, 403, 403, 201, 403}},
      {"POST",
       "/tokens",
       R"({"scope":"host","hosts":["web2"]})",
       {201, 403, 404, 404, 404},
       {201, 403, 404, 404, 404}},
      {"DELETE", "/tokens/" + B, "", {200, 403, 404, 404, 404}, {200, 403, 404, 404, 404}},
      {"GET", "/users", "", {200, 200, 403, 403, 403}, {200, 200, 200, 200, 200}},
      {"POST",
       "/users",
       R"({"login":"v-{who}","password":"12345678","scope":"customer","customers":[)" + A + "]}",
       {201, 403, 403, 403, 403},
       {201, 403, 201, 404, 404}},
      {"PUT",
       "/users/" + U,
       R"({"email":"x@example.test"})",
       {200, 403, 404, 404, 404},
       {200, 403, 404, 404, 404}},
      {"GET", "/account", "", {400, 400, 400, 400, 400}, {200, 200, 200, 200, 200}},
      {"PUT",
       "/account",
       R"({"login":"{who}"})",
       {400, 403, 400, 400, 400},
       {200, 403, 200, 200, 200}},
      {"PUT",
       "/account/prefs",
       R"({"theme":"dark"})",
       {400, 400, 400, 400, 400},
       {200, 200, 200, 200, 200}},
      {"POST", "/account/totp", "", {400, 403, 400, 400, 400}, {200, 403, 200, 200, 200}},
      {"PUT",
       "/account/totp",
       R"({"secret":"","code":"000000"})",
       {400, 403, 400, 400, 400},
       {403, 403, 403, 403, 403}},
      {"DELETE", "/account/totp", "", {400, 403, 400, 400, 400}, {200, 403, 200, 200, 200}},
  };

  std::vector<std::string> secrets{betaSecret};
  auto secretOf = [&](const Caller& c) {
    if (c.header == "Authorization") secrets.push_back(c.value.substr(7));
    return c;
  };
  for (int as_session = 0; as_session < 2; ++as_session) {
    for (std::size_t i = 0; i < kScopes; ++i) {
      const std::string who = (as_session ? "ses-" : "tok-") + std::to_string(i);
      const Caller c = as_session ? session(who, scopes[i]) : secretOf(bearer(scopes[i], who));
      for (const Row& row : rows) {
        const std::string body = replaced(row.body, "{who}", who);
        const Reply rep = send(c, row.method, row.path, body);
        const int want = as_session ? row.session[i] : row.token[i];
        const std::string what = who + " " + row.method + " " + row.path + " " + body;
        EXPECT_EQ(rep.code, want) << what << "\n" << rep.body;
        const std::string text = base::to_lower(rep.body);
        for (const auto& word : hidden[i]) {
          EXPECT_EQ(text.find(word), std::string::npos) << what << " shows " << word << "\n"
                                                        << rep.body;
        }
        const bool mints = rep.code == 201 && row.path == "/tokens";
        const bool enrols = rep.code == 200 && row.path == "/account/totp" && row.method == "POST";
        EXPECT_EQ(rep.value().contains("secret"), mints || enrols) << what << "\n" << rep.body;
        if (mints) secrets.push_back(rep.value()["secret"].get<std::string>());
        for (const auto& s : secrets) {
          if (mints && rep.value()["secret"] == s) continue;
          EXPECT_EQ(rep.body.find(s), std::string::npos) << what << " shows a token secret";
        }
        for (const char* word :
             {"$argon2", "sealed:", "12345678", "password_hash", "totp_secret"}) {
          EXPECT_EQ(rep.body.find(word), std::string::npos) << what << " shows " << word;
        }
      }
    }
  }
  // Neither the audit trail nor the log holds a password, a hash or a token secret.
  std::vector<std::string> trail = audits();
  const auto logged_lines = lines();
  trail.insert(trail.end(), logged_lines.begin(), logged_lines.end());
  EXPECT_FALSE(trail.empty());
  for (const auto& line : trail) {
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
    for (const char* word : {"$argon2", "sealed:", "12345678"}) {
      EXPECT_EQ(line.find(word), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace kestrane::api::testing
