// Two customers sharing a machine, for the administration routes: Acme (a.test on web1) and
// Beta (b.test on web1, c.test on web2), each with a hosting account on web1, an identity, a
// token and a console account of its own; Beta's records all carry "beta" in their names so a
// reply that shows any of them to one of Acme's actors is easy to spot. The engine holds a
// sealing key, as the service's does.
#pragma once

#include <memory>
#include <string>

#include "api/estate.hpp"
#include "auth/totp.hpp"
#include "platform/crypto/crypto.hpp"
#include "secrets/key.hpp"
#include "store/history/events.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/customers.hpp"

namespace kestrane::api::testing {

class AccountsTest : public EstateTest {
 protected:
  void SetUp() override {
    EstateTest::SetUp();
    srv.reset();
    eng.reset();
    auto k = secrets::New(std::string(32, 'k'));
    ASSERT_TRUE(k);
    key = std::make_shared<const secrets::Key>(*k);
    eng = std::make_unique<engine::Engine>(cfg, *st, nullptr, key, &log);
    srv = New(*eng, &log);
    srv->Now = [this] { return now; };
    srv->Session = [this](const http::Request& r) { return sessions->Get(r, now); };

    acme = customer("Acme", "ops@acme.test");
    beta = customer("Beta", "ops@beta.test");
    web1 = host("web1");
    web2 = host("web2");
    aSite = site("a.test", "web1", acme);
    bSite = site("b.test", "web1", beta);
    site("c.test", "web2", beta);
    account(web1, "acme-acct", acme);
    account(web1, "beta-acct", beta);
    ASSERT_TRUE(store::AddIdentity(*st, store::Global(), {acme, "plesk-login", "acme", 0}));
    ASSERT_TRUE(store::AddIdentity(*st, store::Global(), {beta, "plesk-login", "beta", 0}));
    betaSecret = token(scope_of("customer", {beta}), "beta-token");
    betaToken = lastTokenID;
    betaUser = user("beta-user", scope_of("customer", {beta}, false));
  }

  std::int64_t customer(const std::string& name, const std::string& email) {
    store::Customer c;
    c.Name = name;
    c.Contact = std::map<std::string, std::string>{{"email", email}};
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  std::int64_t site(const std::string& domain, const std::string& on, std::int64_t owner) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    auto put = store::PutSite(*st, store::Global(), s, on, "manual", now);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }
  void account(std::int64_t on, const std::string& name, std::int64_t owner) {
    store::Account a;
    a.Host = on;
    a.Name = name;
    a.Customer = owner;
    auto put = store::PutAccount(*st, store::Global(), a, now);
    EXPECT_TRUE(put) << put.error().message();
  }
  std::int64_t user(const std::string& login, const store::Scope& scope) {
    store::User u;
    u.Login = login;
    u.Scope = scope;
    auto made = store::CreateUser(*st, store::Global(), u, "$argon2id$x", now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }

  // Who calls: a bearer token or a console session (which sends X-Requested-With).
  struct Caller {
    std::string header, value;
  };
  Caller bearer(const store::Scope& scope, const std::string& label = "t") {
    return {"Authorization", "Bearer " + token(scope, label)};
  }
  Caller session(const std::string& login, const store::Scope& scope) {
    return {"Cookie", cookie(login, scope)};
  }
  Reply send(const Caller& c, const std::string& method, const std::string& path,
             const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> h{{c.header, c.value}};
    if (c.header == "Cookie") h.emplace_back("X-Requested-With", "fetch");
    return call(method, "/api/v1" + path, h, body);
  }

  // The code an authenticator shows for the secret, `steps` periods away from now.
  std::string codeFor(const std::string& secret, int steps = 0) const {
    auto raw = platform::base32_std_raw_decode(secret);
    EXPECT_TRUE(raw) << secret;
    return auth::totp(raw.value_or(""),
                      static_cast<std::uint64_t>(base::to_unix(now) / 30 + steps));
  }

  // The audit rows written so far, newest first, each as its action, a blank and its data.
  std::vector<std::string> audits() {
    store::EventFilter f;
    f.AuditOnly = true;
    f.Limit = 10000;
    auto rows = store::Events(*st, store::Global(), f);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    for (const auto& e : rows.value_or(std::vector<store::Event>{})) {
      out.push_back(e.Summary + " " + e.Data);
    }
    return out;
  }

  std::shared_ptr<const secrets::Key> key;
  std::int64_t acme = 0, beta = 0, web1 = 0, web2 = 0, aSite = 0, bSite = 0;
  std::int64_t betaToken = 0, betaUser = 0;
  std::string betaSecret;
};

}  // namespace kestrane::api::testing
