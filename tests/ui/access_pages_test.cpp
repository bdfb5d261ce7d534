// The access pages over a real store: the scope words, the tabs and who reaches them, the
// account page, and the one-time sign-in link with who may mint it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "store/access/tokens.hpp"
#include "store/access/users.hpp"
#include "store/history/events.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/sites.hpp"
#include "support/scope.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using support::scope_of;

// Builds accounts, hosts and customers straight in the store, then requests the pages as different
// viewers and compares status codes, body text, audit events and the number of sign-in links the
// UI holds. The tests start from the customer that SetUp creates and share the fixture's clock, so
// advancing that clock is what ages a link. Minting takes two steps: csrfOf reads the token from a
// page fetched with the viewer's cookie, and mint posts it back with a cookie. linkIn then takes
// the link out of the answer, and a test opens it as a separate request without a cookie.
class AccessPagesTest : public AdminUITest {
 protected:
  void SetUp() override {
    AdminUITest::SetUp();
    // A fatal assertion in the base SetUp merely returns from that function, so without this check
    // the lines below would go on to use a store that may not be open.
    if (HasFatalFailure()) return;
    store::Customer c;
    c.Name = "Acme";
    acme = store::CreateCustomer(*st, store::Global(), c, clock.now())->ID;
  }
  // Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a
  // value. On failure the error is recorded and 0 is returned; the message is evaluated just in
  // that case, so error() is not asked of a success.
  std::int64_t machine(const std::string& name) {
    store::Host h;
    h.Name = name;
    auto put = store::PutHost(*st, store::Global(), h, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->host.ID : 0;
  }
  // An account made by `by` (a managed account, read-only within the maker's scope).
  store::User madeBy(const store::User& by, const std::string& login, const store::Scope& scope) {
    store::User u;
    u.Login = login;
    u.Scope = scope;
    u.CreatedBy = by.ID;
    // Runs under the maker's scope, not the global one, and CreatedBy records the maker. That link
    // is what tells this account from one of equal scope made through account().
    auto made = store::CreateUser(*st, by.Scope, u, "hash", clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(store::User{});
  }
  // The anti-forgery token the page hands the viewer.
  std::string csrfOf(const std::string& who) {
    const std::string page = get("/wall", {{"Cookie", who}}).body;
    // The match holds iterators into `page`, so the body must be a named string that outlives it.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page, m, std::regex("name=\"csrf\" value=\"([^\"]+)\"")));
    // Without a match this is "", which mint turns into a request with no token at all.
    return m.size() > 1 ? m[1].str() : "";
  }
  // `extra` is taken by value so that the cookie can be appended to it. An empty csrf sends an
  // empty body, not an empty field.
  Reply mint(std::int64_t id, const std::string& who, const std::string& csrf, Headers extra = {}) {
    extra.emplace_back("Cookie", who);
    return call("POST", "/access/users/" + std::to_string(id) + "/signin", std::move(extra),
                csrf.empty() ? "" : form_encode({{"csrf", csrf}}));
  }
  // Counts over the whole store of the test, so the figure adds up across earlier mints.
  int audited(const std::string& action) {
    auto events = store::Events(*st, store::Global(), store::EventFilter{.AuditOnly = true});
    int n = 0;
    for (const auto& e : *events) n += e.Summary == action ? 1 : 0;
    return n;
  }
  // Returns the first href that contains "/login?as=", or "" when the page offers no link; callers
  // that go on to cut the link up check for "" first.
  static std::string linkIn(const std::string& body) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("href=\"([^\"]*/login\\?as=[^\"]*)\""))) return "";
    return m[1].str();
  }

  std::int64_t acme = 0;
};

// A scope with an empty reference list must read as "nothing", not as "everything", and ids
// without a name must still show as numbers.
TEST_F(AccessPagesTest, ScopeWords) {
  const std::int64_t web1 = machine("web1");
  const std::int64_t gone = machine("gone.example");
  // Purging leaves the id in the scope with no name to look up, so "#" and the id are expected.
  // The 17 in the customer case does the same with an id this test does not create.
  ASSERT_TRUE(store::PurgeHost(*st, store::Global(), "gone.example"));
  store::Site s;
  s.Domain = "shop.test";
  const std::int64_t shop = store::PutSite(*st, store::Global(), s, "", "", clock.now())->site.ID;
  const struct {
    store::Scope scope;
    std::string want;
  } cases[] = {
      {support::read_only_global(), "everything (admin) · read-only"},
      {store::Global(), "everything (admin) · read-write"},
      {scope_of("host", {web1, gone}, false),
       "hosts: web1, #" + std::to_string(gone) + " · read-only"},
      {scope_of("host", {}, false), "host: nothing · read-only"},
      {scope_of("customer", {acme, 17}, true), "owner: Acme, #17 · read-write"},
      {scope_of("site", {shop}, false), "sites: shop.test · read-only"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui->scopeWords(c.scope), c.want);
}

// `managed` and `other` have the same scope and differ in who made them, so what the writer sees
// of each depends on the maker and not on the scope.
TEST_F(AccessPagesTest, TabsAndWhoSeesWhichAccount) {
  const std::int64_t web1 = machine("web1");
  const store::User writer = account("cw", scope_of("customer", {acme}, true));
  const store::User managed = madeBy(writer, "cust", scope_of("customer", {acme}, false));
  const store::User other = account("other", scope_of("customer", {acme}, false));
  (void)account("hv", scope_of("host", {web1}, false));
  const std::string cw = session(writer);
  store::Token t;
  t.Label = "client area";
  t.Scope = support::read_only_global();
  auto minted = store::CreateToken(*st, store::Global(), t, clock.now());
  ASSERT_TRUE(minted) << minted.error().message();

  const Reply users = get("/access", {{"Cookie", cookie}});
  ASSERT_EQ(users.code, 200);
  EXPECT_NE(users.body.find("hosts: web1 · read-only"), std::string::npos);
  const Reply tokens = get("/access/tokens", {{"Cookie", cookie}});
  EXPECT_NE(tokens.body.find("client area"), std::string::npos);
  // The listing may show the token's prefix followed by an ellipsis, but not the secret that was
  // returned when it was minted.
  EXPECT_EQ(tokens.body.find(minted->secret), std::string::npos);
  EXPECT_NE(tokens.body.find(minted->token.Prefix + "…"), std::string::npos);
  EXPECT_EQ(get("/access/owners", {{"Cookie", cookie}}).code, 200);
  // A global viewer gets 404 for an unknown tab; the writing customer below gets 200 for the same
  // address, because the tab name is not considered for it.
  EXPECT_EQ(get("/access/bogus", {{"Cookie", cookie}}).code, 404);

  // A writing customer viewer always gets the accounts it made, whatever the tab.
  const Reply asked = get("/access/tokens", {{"Cookie", cw}});
  ASSERT_EQ(asked.code, 200);
  EXPECT_EQ(asked.body.find("Mint a token"), std::string::npos);
  // The angle brackets tie the search to a link's text, so the same word elsewhere in the page
  // does not count.
  EXPECT_NE(asked.body.find(">cust</a>"), std::string::npos);
  EXPECT_EQ(asked.body.find(">other</a>"), std::string::npos);
  EXPECT_EQ(get("/access/bogus", {{"Cookie", cw}}).code, 200);

  // The writer gets for another's account the same 404 as for an id that does not exist, so the
  // answer does not reveal that the account is there. An id that is not a number is a 404 too.
  const struct {
    std::string target, who;
    int code;
  } cases[] = {
      {"/access/users/" + std::to_string(managed.ID), cw, 200},
      {"/access/users/" + std::to_string(other.ID), cw, 404},
      {"/access/users/" + std::to_string(other.ID), cookie, 200},
      {"/access/users/999", cookie, 404},
      {"/access/users/abc", cookie, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get(c.target, {{"Cookie", c.who}}).code, c.code);
  }
}

// The refusals run before the first successful mint, so the zero counts after them show that a
// refusal leaves neither an audit event nor a link.
TEST_F(AccessPagesTest, SigninLinkNeedsTheTokenAndAMinterThatReachesTheAccount) {
  const store::User writer = account("cw", scope_of("customer", {acme}, true));
  const store::User managed = madeBy(writer, "cust", scope_of("customer", {acme}, false));
  const store::User other = account("other", scope_of("customer", {acme}, false));
  const store::User reader = account("ro", support::read_only_global());
  const std::string cw = session(writer), ro = session(reader);

  const struct {
    std::string name;
    std::int64_t id;
    std::string who;
    bool csrf;
    int code;
  } refused[] = {
      {"no token", managed.ID, cookie, false, 400},
      {"read-only global viewer", managed.ID, ro, true, 404},
      {"another's account", other.ID, cw, true, 404},
      {"no such account", 999, cookie, true, 404},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The token comes from the page of the viewer who posts it, so in the 404 cases the token is
    // good and the refusal comes from the viewer's reach.
    const Reply got = mint(c.id, c.who, c.csrf ? csrfOf(c.who) : "");
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.body, c.code == 400 ? "bad request\n" : "404 page not found\n");
  }
  EXPECT_EQ(audited("user.signin_link"), 0);
  EXPECT_EQ(UITestPeer::signinCount(*ui), 0u);
  // Only a viewer who may mint is offered the form.
  EXPECT_EQ(get("/access/users/" + std::to_string(managed.ID), {{"Cookie", ro}})
                .body.find("Make a sign-in link"),
            std::string::npos);

  // The maker of the account mints, twice: both links are good until used.
  const std::string token = csrfOf(cw);
  const Reply first = mint(managed.ID, cw, token);
  ASSERT_EQ(first.code, 200) << first.body;
  // The page carries a link that signs someone in, so it must not be kept by a cache.
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  const Reply second = mint(managed.ID, cw, token);
  const std::string one = linkIn(first.body), two = linkIn(second.body);
  ASSERT_FALSE(one.empty()) << first.body;
  // 24 characters from a 64-character alphabet carry 24 × 6 = 144 bits.
  EXPECT_TRUE(
      std::regex_match(one, std::regex("https://console\\.test/login\\?as=[A-Za-z0-9_-]{24}")))
      << one;
  EXPECT_NE(one, two);
  EXPECT_EQ(audited("user.signin_link"), 2);
  for (const std::string& link : {one, two}) {
    // Cuts the scheme and host off, leaving the path and query, such as "/login?as=…", that get
    // expects.
    const Reply in = get(link.substr(link.find("/login")));
    EXPECT_EQ(in.code, 302);
    EXPECT_EQ(in.header("Location"), "/");
  }
  const Reply spent = get(one.substr(one.find("/login")));
  EXPECT_NE(spent.body.find("This sign-in link is spent or expired."), std::string::npos);

  // A link minted eleven minutes ago is pruned by the next minting.
  (void)mint(managed.ID, cw, token);
  // The first two links were spent by being opened, so the one counted here is the third.
  ASSERT_EQ(UITestPeer::signinCount(*ui), 1u);
  clock.advance(11min);
  const std::string fresh = csrfOf(cookie);
  ASSERT_EQ(mint(managed.ID, cookie, fresh).code, 200);
  // The admin's new link replaces the expired one in the count; without pruning this would be 2.
  EXPECT_EQ(UITestPeer::signinCount(*ui), 1u);
}

// The link may not open an account wider than its minter is now: an account widened after it
// was made, or a maker narrowed since, is refused with the plain 404 and nothing is kept.
TEST_F(AccessPagesTest, SigninLinkNeverWiderThanTheMinterNow) {
  store::Customer c;
  c.Name = "Beta";
  const std::int64_t beta = store::CreateCustomer(*st, store::Global(), c, clock.now())->ID;
  const store::User maker = account("maker", store::Global());
  // In the second case the account has Beta as well as Acme while the maker has Acme alone; in the
  // third the two scopes have nothing in common. Both scopes are applied after the account is
  // made.
  const struct {
    std::string name;
    store::Scope account_after, maker_after;
  } cases[] = {
      {"account widened to everything", store::Global(), scope_of("customer", {acme}, true)},
      {"account widened beyond the maker", scope_of("customer", {acme, beta}, false),
       scope_of("customer", {acme}, true)},
      {"maker narrowed to another tree", scope_of("customer", {acme}, false),
       scope_of("customer", {beta}, true)},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One maker serves the three cases, and each leaves it narrowed in the store, so its scope is
    // first put back to everything. The local `maker` is const and keeps the global scope that
    // madeBy passes on.
    ASSERT_TRUE(store::UpdateUserScope(*st, store::Global(), maker.ID, store::Global(), "admin"));
    const store::User made =
        madeBy(maker, "made" + std::to_string(n++), scope_of("customer", {acme}, false));
    ASSERT_TRUE(store::UpdateUserScope(*st, store::Global(), made.ID, tc.account_after, "viewer"));
    ASSERT_TRUE(store::UpdateUserScope(*st, store::Global(), maker.ID, tc.maker_after, "editor"));
    // The session is opened after the scopes change, and the token is valid, so the 404 comes from
    // comparing the scopes as they are now.
    const std::string who = session(maker);
    const Reply got = mint(made.ID, who, csrfOf(who));
    EXPECT_EQ(got.code, 404);
    EXPECT_EQ(got.body, "404 page not found\n");
    EXPECT_EQ(get("/access/users/" + std::to_string(made.ID), {{"Cookie", who}})
                  .body.find("Make a sign-in link"),
              std::string::npos);
  }
  EXPECT_EQ(audited("user.signin_link"), 0);
  EXPECT_EQ(UITestPeer::signinCount(*ui), 0u);
}

// A host other than localhost gets https without a forwarded header. Localhost, with or without a
// port, gets http unless X-Forwarded-Proto is exactly "https"; the upper-case spelling is not
// accepted.
TEST_F(AccessPagesTest, SigninLinkScheme) {
  const store::User u = account("ann", scope_of("customer", {acme}, false));
  const std::string token = csrfOf(cookie);
  const struct {
    Headers headers;
    std::string start;
  } cases[] = {
      {{{"Host", "mon.example.org"}}, "https://mon.example.org/login?as="},
      {{{"Host", "localhost:8080"}}, "http://localhost:8080/login?as="},
      {{{"Host", "localhost"}}, "http://localhost/login?as="},
      {{{"Host", "localhost:8080"}, {"X-Forwarded-Proto", "https"}},
       "https://localhost:8080/login?as="},
      {{{"Host", "localhost"}, {"X-Forwarded-Proto", "HTTPS"}}, "http://localhost/login?as="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const Reply got = mint(u.ID, cookie, token, c.headers);
    ASSERT_EQ(got.code, 200);
    EXPECT_TRUE(linkIn(got.body).starts_with(c.start)) << linkIn(got.body);
  }
}

// On one's own account page the forms that change how it is signed in to carry a field for the
// current password; another account's page keeps its plain forms and its one-click "Turn off".
TEST_F(AccessPagesTest, OwnAccountPageAsksTheCurrentPassword) {
  const store::User other = account("other", store::Global());
  // Both accounts have a second factor, so the difference between the two pages comes from whose
  // page it is.
  for (const auto& u : {admin, other}) ASSERT_TRUE(store::SetTOTP(*st, u.ID, "sealed:x"));
  // The page's API forms, each as the text from its opening tag to its end.
  const auto forms = [](const std::string& body) {
    std::vector<std::string> out;
    for (std::size_t at = body.find("<form"); at != std::string::npos;
         at = body.find("<form", at + 1)) {
      const std::size_t end = body.find("</form>", at);
      if (end == std::string::npos) break;
      std::string f = body.substr(at, end - at);
      // Looks for the attribute in the opening tag alone, up to the first ">", so forms that do
      // not go through the API are left out.
      if (f.substr(0, f.find('>')).find("data-api=") != std::string::npos) out.push_back(f);
    }
    return out;
  };
  // The field as it must look when the password is mandatory; `asks` below matches the shorter
  // name and so accepts an optional field too.
  const std::string proof = R"(name="current_password" required autocomplete="current-password")";
  const struct {
    std::string name;
    store::User u;
    bool own;
  } cases[] = {{"own", admin, true}, {"another's", other, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply got = page("/access/users/" + std::to_string(c.u.ID));
    ASSERT_EQ(got.code, 200);
    const auto fs = forms(got.body);
    int login = 0, password = 0, factor = 0;
    for (const std::string& f : fs) {
      // The closing quote after the id keeps account 1 from matching the address of account 12.
      EXPECT_NE(f.find("/api/v1/users/" + std::to_string(c.u.ID) + "\""), std::string::npos) << f;
      const bool asks = f.find(R"(name="current_password")") != std::string::npos;
      if (f.find(R"(name="login")") != std::string::npos) {
        ++login;
        EXPECT_EQ(asks, c.own) << f;
        // Scope and role changes need no proof, so here the field may stay empty.
        EXPECT_EQ(f.find(proof), std::string::npos) << f;
      } else if (f.find(R"(name="password")") != std::string::npos) {
        ++password;
        EXPECT_EQ(asks, c.own) << f;
        if (c.own) {
          EXPECT_NE(f.find(proof), std::string::npos) << f;
        }
      } else if (f.find(R"(name="totp")") != std::string::npos) {
        ++factor;
        EXPECT_NE(f.find(R"(value="false" data-bool)"), std::string::npos) << f;
        EXPECT_NE(f.find(proof), std::string::npos) << f;
      } else {
        ADD_FAILURE() << "an unexpected form: " << f;
      }
    }
    // The counts catch a form that is missing or doubled, which the loop alone would let pass.
    // Turning the factor off is a form on one's own page and a plain button on another's.
    EXPECT_EQ(login, 1);
    EXPECT_EQ(password, 1);
    EXPECT_EQ(factor, c.own ? 1 : 0);
    const bool button = got.body.find(R"(data-body='{"totp":false}')") != std::string::npos;
    EXPECT_EQ(button, !c.own);
  }
}

}  // namespace
}  // namespace kestrane::ui::testing
