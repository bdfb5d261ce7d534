// Browser sessions on a real state directory: sign-in with its cookie and stored digest,
// look-up, the anti-forgery token, and sign-out.
#include "auth/sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "store/access/users.hpp"
#include "store/inventory_fixture.hpp"

namespace kestrane::auth {
namespace {

using namespace std::chrono_literals;
using platform::http::Recorder;
using platform::http::Request;

// Each test gets a new fixture object, so state does not carry over in its members from one test
// to another. Times are written as offsets from now_, which lets a test reach an expiry without
// waiting for it.
class SessionsTest : public store::testing::InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    store::User u;
    u.Login = "alice";
    u.Scope = store::Global();
    auto made = store::CreateUser(st(), store::Global(), u, "hash", now_);
    // A fatal failure in SetUp keeps the test body from running, so no test works with an alice_
    // that was never stored. The stored copy is kept because later checks need its ID.
    ASSERT_TRUE(made);
    alice_ = *made;
  }

  // Signs alice in and answers the cookie's value.
  std::string signIn(Sessions& s, Recorder* out = nullptr) {
    // The value is what stands between "name=" and the first semicolon: "kestrane_session=abc;
    // Path=/" gives "abc". The prefix check does not stop the helper, and a header shorter than
    // the prefix would make substr throw.
    Recorder w;
    EXPECT_TRUE(s.Login(w, alice_, now_));
    const std::string header(w.headers().get("Set-Cookie"));
    if (out) *out = w;
    const std::string prefix = s.Name + "=";
    EXPECT_EQ(header.rfind(prefix, 0), 0u) << header;
    return header.substr(prefix.size(), header.find(';') - prefix.size());
  }

  static Request withCookie(std::string method, std::string target, const std::string& cookie) {
    Request r(std::move(method), std::move(target));
    // The session cookie comes second, so a look-up has to find it by name and not by position.
    // The name is spelled out here, so it must stay equal to kSessionCookie for these requests to
    // be recognised.
    r.headers().set("Cookie", "other=1; kestrane_session=" + cookie);
    return r;
  }

  store::User alice_;
};

TEST_F(SessionsTest, SignInSetsTheCookieAndStoresOnlyItsDigest) {
  // 336 hours are 14 days, or 14 * 86400 = 1209600 seconds, the Max-Age expected below.
  Sessions s(st(), 336h, false, std::string(kSessionCookie));
  Recorder w;
  const std::string token = signIn(s, &w);
  // 32 characters of unpadded base64url carry 32 * 6 / 8 = 24 bytes.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(platform::base64_url_raw_decode(token).has_value());

  const std::string header(w.headers().get("Set-Cookie"));
  for (std::string_view part : {"Path=/", "Max-Age=1209600", "HttpOnly", "SameSite=Lax"}) {
    EXPECT_NE(header.find(part), std::string::npos) << header;
  }
  EXPECT_EQ(header.find("Secure"), std::string::npos);
  EXPECT_EQ(header.find("Expires"), std::string::npos);

  // The queries without a WHERE rely on there being a single row, so they must run before the
  // second Sessions signs alice in again.
  EXPECT_EQ(value<std::string>("SELECT id FROM sessions"), platform::sha256_hex(token));
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM sessions WHERE id = ?", token), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT user FROM sessions"), alice_.ID);
  EXPECT_EQ(value<std::int64_t>("SELECT expires FROM sessions"), base::to_unix(now_ + 336h));
  EXPECT_EQ(value<std::string>("SELECT csrf FROM sessions").size(), 32u);

  Sessions secure(st(), 1h, true, std::string(kSessionCookie));
  Recorder sw;
  signIn(secure, &sw);
  const std::string sh(sw.headers().get("Set-Cookie"));
  EXPECT_NE(sh.find("Secure"), std::string::npos);
  EXPECT_NE(sh.find("Max-Age=3600"), std::string::npos);
}

TEST_F(SessionsTest, LookUp) {
  Sessions s(st(), 1h, false, std::string(kSessionCookie));
  const std::string token = signIn(s);
  const std::string other = signIn(s);
  EXPECT_NE(token, other);

  auto got = s.Get(withCookie("GET", "/", token), now_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, alice_.ID);
  EXPECT_EQ(got->Login, "alice");

  EXPECT_FALSE(s.Get(Request("GET", "/"), now_));
  EXPECT_FALSE(s.Get(withCookie("GET", "/", "nope"), now_));
  // The stored id is no use as a cookie: a presented value is matched by its digest, and the
  // digest of a digest is another value.
  EXPECT_FALSE(s.Get(withCookie("GET", "/", platform::sha256_hex(token)), now_));
  EXPECT_TRUE(s.Get(withCookie("GET", "/", token), now_ + 1h - 1s));
  // The end is exclusive: one second before the hour the session holds, at the full hour it is
  // gone. The look-up just before did not move it.
  EXPECT_FALSE(s.Get(withCookie("GET", "/", token), now_ + 1h));  // not extended by use

  Sessions unnamed(st(), 1h, false, "");
  EXPECT_FALSE(unnamed.Get(withCookie("GET", "/", token), now_));

  // The same cookie at the same now_ was accepted above, so it is the disabled account, not
  // expiry, that ends the session here.
  ASSERT_TRUE(store::SetUserDisabled(st(), store::Global(), alice_.ID, true, now_));
  EXPECT_FALSE(s.Get(withCookie("GET", "/", token), now_));
  EXPECT_EQ(s.CSRF(withCookie("GET", "/", token)), "");
}

TEST_F(SessionsTest, AntiForgeryToken) {
  Sessions s(st(), 1h, false, std::string(kSessionCookie));
  const std::string token = signIn(s);
  const std::string csrf = s.CSRF(withCookie("GET", "/", token));
  ASSERT_EQ(csrf.size(), 32u);
  // Unlike the session token, this one is stored as it is, since it has to be given out again for
  // later pages.
  EXPECT_EQ(csrf, value<std::string>("SELECT csrf FROM sessions"));
  EXPECT_EQ(s.CSRF(Request("GET", "/")), "");

  auto form = [&](std::string body, std::string cookie) {
    Request r = withCookie("POST", "/signout", cookie);
    r.headers().set("Content-Type", "application/x-www-form-urlencoded");
    r.set_body(std::move(body));
    return r;
  };
  auto header = [&](std::string value, std::string cookie) {
    Request r = withCookie("POST", "/x", cookie);
    r.headers().set("X-CSRF-Token", value);
    return r;
  };
  // As long as the real token, so a refusal comes from the content; the "shorter token" case
  // covers a difference in length.
  const std::string wrong = std::string(csrf.size(), 'A');
  const struct {
    const char* what;
    Request r;
    bool ok;
  } cases[] = {
      {"form body", form("a=1&csrf=" + csrf, token), true},
      {"query", withCookie("POST", "/x?csrf=" + csrf, token), true},
      {"header", header(csrf, token), true},
      {"form wins over header",
       [&] {
         // The body holds the wrong token and the header the right one. Refusal shows that a token
         // in the body decides alone, with no second try at the header.
         Request r = form("csrf=" + wrong, token);
         r.headers().set("X-CSRF-Token", csrf);
         return r;
       }(),
       false},
      {"wrong token", header(wrong, token), false},
      {"shorter token", header(csrf.substr(1), token), false},
      {"none presented", withCookie("POST", "/x", token), false},
      {"no session", header(csrf, "gone"), false},
      {"empty against no session", header("", "gone"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.CheckCSRF(c.r), c.ok) << c.what;
}

TEST_F(SessionsTest, SignOut) {
  Sessions s(st(), 1h, false, std::string(kSessionCookie));
  const std::string token = signIn(s);
  // A second session of the same user shows that signing out ends the presented session and not
  // the others.
  const std::string kept = signIn(s);

  Recorder w;
  s.Logout(w, withCookie("POST", "/signout", token));
  const std::string header(w.headers().get("Set-Cookie"));
  // An empty value with Max-Age=0 makes the browser drop its cookie at once.
  EXPECT_EQ(header.rfind("kestrane_session=;", 0), 0u) << header;
  EXPECT_NE(header.find("Max-Age=0"), std::string::npos) << header;
  EXPECT_NE(header.find("HttpOnly"), std::string::npos);
  EXPECT_FALSE(s.Get(withCookie("GET", "/", token), now_));
  EXPECT_TRUE(s.Get(withCookie("GET", "/", kept), now_));
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM sessions"), 1);

  // Without a session cookie there is no row to end, yet the clearing header is still sent.
  Recorder bare;
  s.Logout(bare, Request("POST", "/signout"));
  EXPECT_NE(std::string(bare.headers().get("Set-Cookie")).find("Max-Age=0"), std::string::npos);
}

// A full disk refuses the session row: the sign-in still works (the session lives in memory),
// and the row is written by a later look-up once the disk takes writes; a sign-out ends it.
TEST_F(SessionsTest, ASignInWhileTheDiskIsFullWorksAndIsStoredLater) {
  Sessions s(st(), 1h, false, std::string(kSessionCookie));
  // The trigger makes every insert into sessions fail with SQLite's own text for a full disk,
  // while reads and deletes still work.
  exec(
      "CREATE TRIGGER full_sessions BEFORE INSERT ON sessions BEGIN "
      "SELECT RAISE(ABORT, 'database or disk is full'); END");
  // Three sessions for three fates: one is stored later, one is signed out, and one runs out while
  // it has no row.
  const std::string token = signIn(s);
  const std::string other = signIn(s);
  const std::string late = signIn(s);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM sessions"), 0);
  auto got = s.Get(withCookie("GET", "/", token), now_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, alice_.ID);
  EXPECT_EQ(s.CSRF(withCookie("GET", "/", token)).size(), 32u);
  EXPECT_FALSE(s.Get(withCookie("GET", "/", late), now_ + 1h)) << "it runs out as a row would";

  exec("DROP TRIGGER full_sessions");
  // This look-up is what writes the row. The count below asks for this token's digest alone, so it
  // does not depend on whether the other waiting sessions were written too.
  EXPECT_TRUE(s.Get(withCookie("GET", "/", token), now_ + 10s));
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM sessions WHERE id = ?",
                                platform::sha256_hex(token)),
            1);
  Recorder w;
  // The session must go from memory as well as from the table, or the next look-up would still
  // find it. At 20 seconds it is well inside its hour, so expiry cannot explain the refusal.
  s.Logout(w, withCookie("POST", "/signout", other));
  EXPECT_FALSE(s.Get(withCookie("GET", "/", other), now_ + 20s));
}

}  // namespace
}  // namespace kestrane::auth
