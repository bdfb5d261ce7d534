// Sign-in, the second step, sign-in links, sign-out and the refusal of cross-site posts.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "auth/admission.hpp"
#include "auth/password.hpp"
#include "auth/totp.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/server.hpp"
#include "store/history/events.hpp"
#include "support/raw_http.hpp"
#include "support/scope.hpp"
#include "support/time.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui {

namespace testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "JBSWY3DPEHPK3PXP";

std::string hidden_token(const std::string& body) {
  std::smatch m;
  static const std::regex re("name=\"token\" value=\"([^\"]+)\"");
  return std::regex_search(body, m, re) ? m[1].str() : "";
}

class SigninTest : public UITest {
 protected:
  Reply post(const std::string& path, std::vector<std::pair<std::string, std::string>> fields,
             Headers h = {}, std::uint16_t port = 40000) {
    return call("POST", path, std::move(h), form_encode(fields), port);
  }
  // The code of the secret for the step of t shifted by `shift` steps.
  std::string code(base::Time t, int shift = 0) {
    const auto raw = platform::base32_std_raw_decode(kSecret);
    EXPECT_TRUE(raw);
    return auth::totp(*raw, std::uint64_t(base::to_unix(t) / 30 + shift));
  }
  Reply codeStep(const store::User& u, const std::string& c, const std::string& next = "/") {
    const std::string token = UITestPeer::pending(*ui, u, clock.now());
    return post("/login", {{"token", token}, {"code", c}, {"next", next}});
  }
};

TEST(SafeNext, OnlyAPathOnThisSite) {
  for (auto [next, want] :
       std::vector<std::pair<std::string, std::string>>{{"/sites/a?x=1", "/sites/a?x=1"},
                                                        {"//evil.test", "/"},
                                                        {"/\\evil.test", "/"},
                                                        {"/a\\b", "/"},
                                                        {"https://evil.test/", "/"},
                                                        {"", "/"},
                                                        {"sites", "/"},
                                                        {"/a\tb", "/"},
                                                        {std::string("/a\x7f"), "/"},
                                                        {"/history?a=1&b=2", "/history?a=1&b=2"}}) {
    EXPECT_EQ(safeNext(next), want) << next;
  }
}

TEST_F(SigninTest, PasswordStepAndTheWayBack) {
  const store::User admin = account("admin", store::Global());
  const Reply ok = post(
      "/login", {{"login", " ADMIN "}, {"password", "correct horse 9"}, {"next", "/sites/a?x=1"}});
  EXPECT_EQ(ok.code, 302);
  EXPECT_EQ(ok.header("Location"), "/sites/a?x=1");
  const std::string cookie = ok.header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("kestrane_session=")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);

  const Reply evil = post(
      "/login", {{"login", "admin"}, {"password", "correct horse 9"}, {"next", "//evil.test"}});
  EXPECT_EQ(evil.header("Location"), "/");

  auto events = store::Events(*st, store::Global(), store::EventFilter{.AuditOnly = true});
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->front().Summary, "user.login");
  // The record names the client's address (behind a named proxy, the one it forwarded).
  EXPECT_NE(events->front().Data.find("\"from\":\"192.0.2.7\""), std::string::npos)
      << events->front().Data;

  // Signed in already: the sign-in page sends the browser home.
  const Reply again = get("/login", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(again.code, 302);
  EXPECT_EQ(again.header("Location"), "/");
  (void)admin;
}

TEST_F(SigninTest, EveryFailureOfThePasswordStepReadsTheSame) {
  const store::User off = account("off", store::Global());
  ASSERT_TRUE(store::SetUserDisabled(*st, store::Global(), off.ID, true, clock.now()));
  for (auto [login, password] : std::vector<std::pair<std::string, std::string>>{
           {"off", "correct horse 9"}, {"nobody", "correct horse 9"}, {"off", "wrong"}, {"", ""}}) {
    const Reply got = post("/login", {{"login", login}, {"password", password}, {"next", "/x"}});
    EXPECT_EQ(got.code, 200) << login;
    EXPECT_NE(got.body.find("Wrong login or password."), std::string::npos) << login;
    EXPECT_NE(got.body.find("value=\"/x\""), std::string::npos) << login;
    EXPECT_TRUE(got.header("Set-Cookie").empty());
  }
}

TEST_F(SigninTest, EveryPostCountsPerAddressWhateverThePort) {
  account("admin", store::Global());
  for (int i = 0; i < 10; ++i) {
    const Reply got = post("/login", {{"token", "nope"}, {"code", "123456"}}, {},
                           static_cast<std::uint16_t>(41000 + i));
    EXPECT_NE(got.body.find("That took too long — sign in again."), std::string::npos);
  }
  const Reply refused =
      post("/login", {{"login", "admin"}, {"password", "correct horse 9"}}, {}, 42000);
  EXPECT_EQ(refused.code, 200);
  EXPECT_NE(refused.body.find("Too many attempts from this address; try again in 60 seconds."),
            std::string::npos);
  EXPECT_TRUE(refused.header("Set-Cookie").empty());
}

TEST_F(SigninTest, BehindANamedProxyEachVisitorHasABudget) {
  // The limiter keys by the client address the server read from a named proxy's header, not
  // by the proxy's own.
  const auto via_proxy = [this](const char* visitor, std::uint16_t port) {
    http::Request r("POST", "/login");
    r.set_client("127.0.0.1", port);
    r.set_client_address(visitor);
    r.headers().set("Content-Type", "application/x-www-form-urlencoded");
    r.set_body("token=nope");
    http::Recorder rec;
    ui->router().serve(r, rec);
    rec.settle();
    return rec.body();
  };
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(via_proxy("198.51.100.9", std::uint16_t(5000 + i)).find("That took too long"),
              std::string::npos);
  }
  EXPECT_NE(via_proxy("198.51.100.9", 6000).find("Too many attempts"), std::string::npos);
  EXPECT_NE(via_proxy("198.51.100.10", 6001).find("That took too long"), std::string::npos);
  // IPv6 visitors too, each by its /64: a neighbour in the same /64 is the same host, one in
  // the next /64 is another visitor.
  for (int i = 0; i < 10; ++i) via_proxy("2001:db8::1", std::uint16_t(7000 + i));
  EXPECT_NE(via_proxy("2001:db8::1", 7100).find("Too many attempts"), std::string::npos);
  EXPECT_NE(via_proxy("2001:db8::2", 7101).find("Too many attempts"), std::string::npos);
  EXPECT_NE(via_proxy("2001:db8:0:1::2", 7102).find("That took too long"), std::string::npos);
}

TEST_F(SigninTest, TheSecondStepAcceptsAStepOnceAndInOrder) {
  store::User u = account("ann", store::Global());
  ASSERT_TRUE(store::SetTOTP(*st, u.ID, *key->SealText(kSecret)));

  const Reply prev = codeStep(u, code(clock.now(), -1), "/wall");
  EXPECT_EQ(prev.code, 302) << prev.body;
  EXPECT_EQ(prev.header("Location"), "/wall");

  // The same step again, and an older one: replays.
  for (int shift : {-1, -2}) {
    const Reply replay = codeStep(u, code(clock.now(), shift));
    EXPECT_EQ(replay.code, 200);
    EXPECT_NE(replay.body.find("Wrong code."), std::string::npos);
    EXPECT_FALSE(hidden_token(replay.body).empty()) << "a fresh token for another try";
  }
  EXPECT_EQ(codeStep(u, code(clock.now(), 0)).code, 302);
  EXPECT_EQ(codeStep(u, code(clock.now(), +1)).code, 302);
  clock.advance(60s);
  EXPECT_EQ(codeStep(u, "12345").code, 200);
  EXPECT_EQ(codeStep(u, code(clock.now(), 0)).code, 302);
}

TEST_F(SigninTest, AnUnsealedSecretIsUsedAsItIs) {
  store::User u = account("bob", store::Global());
  ASSERT_TRUE(store::SetTOTP(*st, u.ID, kSecret));
  EXPECT_EQ(codeStep(u, code(clock.now())).code, 302);
}

TEST_F(SigninTest, PasswordThenCodeThroughTheForms) {
  store::User u = account("ann", store::Global());
  ASSERT_TRUE(store::SetTOTP(*st, u.ID, *key->SealText(kSecret)));
  const Reply first =
      post("/login", {{"login", "ann"}, {"password", "correct horse 9"}, {"next", "/wall"}});
  EXPECT_EQ(first.code, 200);
  EXPECT_TRUE(first.header("Set-Cookie").empty());
  EXPECT_NE(first.body.find("the code from your authenticator app"), std::string::npos);
  const std::string token = hidden_token(first.body);
  ASSERT_EQ(token.size(), 24u);

  const Reply wrong = post("/login", {{"token", token}, {"code", "000000"}, {"next", "/wall"}});
  EXPECT_NE(wrong.body.find("Wrong code."), std::string::npos);
  const std::string fresh = hidden_token(wrong.body);
  EXPECT_NE(fresh, token);

  // The spent token, then the fresh one after five minutes.
  const Reply spent = post("/login", {{"token", token}, {"code", code(clock.now())}});
  EXPECT_NE(spent.body.find("That took too long — sign in again."), std::string::npos);
  clock.advance(5min + 1s);
  const Reply late = post("/login", {{"token", fresh}, {"code", code(clock.now())}});
  EXPECT_NE(late.body.find("That took too long — sign in again."), std::string::npos);
}

TEST_F(SigninTest, PendingEntriesThatNeverComeBackAreSwept) {
  store::User u = account("ann", store::Global());
  for (int i = 0; i < 3; ++i) UITestPeer::pending(*ui, u, clock.now());
  EXPECT_EQ(UITestPeer::pendingCount(*ui), 3u);
  clock.advance(6min);
  UITestPeer::pending(*ui, u, clock.now());
  EXPECT_EQ(UITestPeer::pendingCount(*ui), 1u);
}

TEST_F(SigninTest, CrossSitePostsAreRefused) {
  account("admin", store::Global());
  const auto fields = std::vector<std::pair<std::string, std::string>>{
      {"login", "admin"}, {"password", "correct horse 9"}};
  for (Headers h : std::vector<Headers>{{{"Sec-Fetch-Site", "cross-site"}},
                                        {{"Sec-Fetch-Site", "same-site"}},
                                        {{"Origin", "http://evil.test"}},
                                        {{"Origin", "null"}}}) {
    const Reply got = post("/login", fields, h);
    EXPECT_EQ(got.code, 403) << h[0].second;
    EXPECT_EQ(got.body, "cross-site request refused\n");
    EXPECT_TRUE(got.header("Set-Cookie").empty());
    EXPECT_EQ(post("/logout", {}, h).code, 403);
    EXPECT_EQ(post("/login/forgot", {}, h).code, 403);
  }
  for (Headers h : std::vector<Headers>{
           {{"Sec-Fetch-Site", "same-origin"}}, {{"Origin", "http://console.test"}}, {}}) {
    EXPECT_EQ(post("/login", fields, h).code, 302);
  }
}

TEST_F(SigninTest, SignOutNeedsTheSessionsToken) {
  store::User u = account("ann", store::Global());
  const std::string cookie = session(u);
  const std::string page = get("/wall", {{"Cookie", cookie}}).body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"csrf\" value=\"([^\"]+)\"")));
  const std::string csrf = m[1].str();

  const Reply without = post("/logout", {}, {{"Cookie", cookie}});
  EXPECT_EQ(without.code, 302);
  EXPECT_EQ(without.header("Location"), "/login");
  EXPECT_EQ(get("/wall", {{"Cookie", cookie}}).code, 200);

  const Reply with = post("/logout", {{"csrf", csrf}}, {{"Cookie", cookie}});
  EXPECT_EQ(with.header("Location"), "/login");
  EXPECT_EQ(get("/wall", {{"Cookie", cookie}}).header("Location"), "/login?next=/wall");
}

TEST_F(SigninTest, SigninLinksAreSpentByTheirFirstUse) {
  store::User u = account("ann", store::Global());
  auto token = ui->addSigninLink(u.ID, "root", clock.now());
  ASSERT_TRUE(token);
  const Reply in = get("/login?as=" + *token);
  EXPECT_EQ(in.code, 302);
  EXPECT_EQ(in.header("Location"), "/");
  EXPECT_FALSE(in.header("Set-Cookie").empty());
  const Reply twice = get("/login?as=" + *token);
  EXPECT_EQ(twice.code, 200);
  EXPECT_NE(twice.body.find("This sign-in link is spent or expired."), std::string::npos);

  auto late = ui->addSigninLink(u.ID, "root", clock.now());
  clock.advance(10min);
  EXPECT_EQ(get("/login?as=" + *late).code, 200);

  auto disabled = ui->addSigninLink(u.ID, "root", clock.now());
  ASSERT_TRUE(store::SetUserDisabled(*st, store::Global(), u.ID, true, clock.now()));
  EXPECT_EQ(get("/login?as=" + *disabled).code, 200);
}

TEST_F(SigninTest, NoAccountYetShowsTheHint) {
  const Reply empty = get("/login?as=");
  EXPECT_EQ(empty.code, 200);
  EXPECT_NE(empty.body.find("No account exists yet."), std::string::npos);
  EXPECT_NE(empty.body.find("<title>Sign in — Kestrane</title>"), std::string::npos);
}

// The sign-in page a visitor without a session gets is prepared once per shape and filled
// with the visitor's texts: it must answer exactly what the whole render does, escaping
// included, with and without accounts, flash and way back.
TEST_F(SigninTest, ThePreparedPageAnswersAsTheWholeRender) {
  const std::vector<std::pair<std::string, std::string>> visits = {
      {"/login", ""},
      {"/login?next=/sites/a%3Fx%3D1", "/sites/a?x=1"},
      {"/login?next=%22%3E%3Cscript%3Ealert(1)%3C/script%3E&flash=%3Cb%3Ehi%3C/b%3E",
       "\"><script>alert(1)</script>"},
      {"/login?flash=It%27s%20%26%20done", ""},
      {"/login?next=javascript:alert(1)", "javascript:alert(1)"},
  };
  for (const bool any : {false, true}) {
    if (any) account("first", store::Global());
    for (const auto& [target, next] : visits) {
      for (const Headers& sent : {Headers{}, Headers{{"X-Requested-With", "fetch"}}}) {
        const Reply got = get(target, sent);
        http::Request r("GET", target);
        r.headers().set("Host", "console.test");
        for (const auto& [k, v] : sent) r.headers().set(k, v);
        r.set_client("192.0.2.7", 40000);
        http::Recorder whole;
        securePage(whole.headers());
        UITestPeer::wholeSignin(*ui, whole, r, next, !any);
        EXPECT_EQ(got.code, whole.code()) << target;
        EXPECT_EQ(got.body, whole.body()) << target;
        EXPECT_EQ(got.headers.fields(), whole.headers().fields()) << target;
      }
    }
  }
  EXPECT_GE(UITestPeer::preparedSignins(*ui), 4u);
}

TEST_F(SigninTest, ArgonRunsAreBounded) {
  account("admin", store::Global());
  std::vector<std::unique_ptr<auth::HashSlot>> held;
  for (int i = 0; i < auth::kHashSlots; ++i) held.push_back(std::make_unique<auth::HashSlot>());
  const auto start = std::chrono::steady_clock::now();
  const Reply got = post("/login", {{"login", "admin"}, {"password", "correct horse 9"}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, auth::kKnownWait);
  // The real wait, and no blame on the password.
  EXPECT_NE(got.body.find("The service is busy checking other sign-ins; try again in 2 seconds."),
            std::string::npos);
  EXPECT_EQ(got.body.find("Wrong login or password."), std::string::npos);
  held.pop_back();
  EXPECT_EQ(post("/login", {{"login", "admin"}, {"password", "correct horse 9"}}).code, 302);
}

// A flood of anonymous sign-ins from fresh addresses holds the anonymous hashing; a person
// signing in to their own login from an address that has not failed still gets in, six at once
// from one address too, and an outsider reads the same for an unknown login as for a wrong
// password. An address that failed lately joins the crowd.
TEST_F(SigninTest, SigninsGetThroughAnAnonymousFlood) {
  account("admin", store::Global());
  std::vector<std::unique_ptr<auth::HashSlot>> flood;
  for (int i = 0; i < auth::kAnonymousSlots; ++i) {
    flood.push_back(std::make_unique<auth::HashSlot>(auth::Asker::anonymous));
  }
  const auto from = [this](const std::string& ip, const std::string& login,
                           const std::string& password) {
    http::Request r("POST", "/login");
    r.set_client(ip, 40000);
    r.headers().set("Content-Type", "application/x-www-form-urlencoded");
    r.set_body(form_encode({{"login", login}, {"password", password}}));
    http::Recorder rec;
    ui->router().serve(r, rec);
    rec.settle();
    return std::pair(rec.code(), rec.body());
  };
  std::vector<std::future<std::pair<int, std::string>>> six;
  for (int i = 0; i < 6; ++i) {
    six.push_back(std::async(std::launch::async,
                             [&] { return from("198.51.100.20", "admin", "correct horse 9"); }));
  }
  for (auto& got : six) EXPECT_EQ(got.get().first, 302);

  const std::string wrong = "Wrong login or password.";
  EXPECT_NE(from("[2001:db8:1::1]", "nobody", "x").second.find(wrong), std::string::npos);
  EXPECT_NE(from("[2001:db8:2::1]", "admin", "x").second.find(wrong), std::string::npos);
  // The second address failed just now: it is checked with the crowd, and the crowd is busy,
  // whatever the login.
  const std::string busy = "The service is busy checking other sign-ins; try again in 2 seconds.";
  EXPECT_NE(from("[2001:db8:2::1]", "admin", "correct horse 9").second.find(busy),
            std::string::npos);
  EXPECT_NE(from("[2001:db8:2::1]", "nobody", "x").second.find(busy), std::string::npos);
  flood.clear();
  EXPECT_EQ(from("[2001:db8:2::1]", "admin", "correct horse 9").first, 302);
}

// A flood of wrong sign-ins over a few logins, every check held up, waits holding no worker of
// the console's: on a console of four workers and no queue, a signed-in person's page and the
// sign-in page still answer, and once the checks run every sender hears its answer.
TEST_F(SigninTest, TheConsoleAnswersBesideAFloodOfSignins) {
  const store::User admin = account("admin", store::Global());
  const std::string cookie = session(admin);
  http::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.logger = &log;
  auto proxies = http::TrustedProxies::parse({"127.0.0.1"});
  ASSERT_TRUE(proxies);
  o.trusted_proxies = *proxies;
  http::Mount m;
  m.name = "console";
  m.handler = ui->router().handler();
  m.workers = 4;
  m.queue = 0;
  http::Server server(o, std::vector<http::Mount>{m});
  ASSERT_TRUE(server.start());

  std::vector<std::unique_ptr<auth::HashSlot>> held;
  for (int i = 0; i < auth::kHashSlots; ++i) held.push_back(std::make_unique<auth::HashSlot>());
  const char* logins[] = {"admin", "ghost1", "ghost2"};
  const std::size_t senders = 12;
  std::vector<std::unique_ptr<support::RawClient>> flood;
  for (std::size_t i = 0; i < senders; ++i) {
    const std::string body = form_encode({{"login", logins[i % 3]}, {"password", "wrong"}});
    auto c = std::make_unique<support::RawClient>(server.address(), 60s);
    ASSERT_TRUE(c->send("POST /login HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 203.0.113." +
                        std::to_string(i + 1) +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    flood.push_back(std::move(c));
    // The next is sent once this one waits for its check (or for a slot, on a checker's
    // thread): with no queue, a sign-in still on a worker would have the next one refused.
    ASSERT_TRUE(support::eventually(
        [&] {
          return UITestPeer::signinsWaiting(*ui, false) +
                     static_cast<std::size_t>(auth::hashLoad().waiting) ==
                 i + 1;
        },
        60s))
        << i;
  }
  ASSERT_EQ(UITestPeer::signinsWaiting(*ui, false), senders - auth::Signins::kLaneThreads);
  // A signed-in person's page, and the sign-in page of somebody who is not.
  for (const std::string& cookies : {"Cookie: " + cookie + "\r\n", std::string()}) {
    support::RawClient page(server.address());
    const auto got = page.request("GET", cookies.empty() ? "/login" : "/", cookies);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->head;
  }
  held.clear();
  for (auto& c : flood) {
    const auto got = c->read_response();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    // Those held longest may have been told to come back.
    EXPECT_TRUE(got->body.find("Wrong login or password.") != std::string::npos ||
                got->body.find("busy checking other sign-ins") != std::string::npos)
        << got->body;
  }
  support::RawClient person(server.address());
  const auto in = person.request(
      "POST", "/login",
      "X-Forwarded-For: 198.51.100.7\r\nContent-Type: application/x-www-form-urlencoded\r\n",
      form_encode({{"login", "admin"}, {"password", "correct horse 9"}}));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 302);
  server.close();
}

// Senders who take a fresh address of one network for every guess are soon checked with the
// crowd of those that failed, whose checks are held up here: the person whose login they flood
// still gets in from an address of another network meanwhile.
TEST_F(SigninTest, AFloodedPersonStillGetsIn) {
  account("admin", store::Global());
  const auto from = [this](const std::string& ip, const std::string& password) {
    http::Request r("POST", "/login");
    r.set_client(ip, 40000);
    r.headers().set("Content-Type", "application/x-www-form-urlencoded");
    r.set_body(form_encode({{"login", "admin"}, {"password", password}}));
    http::Recorder rec;
    ui->router().serve(r, rec);
    rec.settle();
    return std::pair(rec.code(), rec.body());
  };
  const std::string wrong = "Wrong login or password.";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(from("203.0.113." + std::to_string(i), "guess").second.find(wrong),
              std::string::npos);
  }
  std::vector<std::unique_ptr<auth::HashSlot>> held;
  for (int i = 0; i < auth::kAnonymousSlots; ++i) {
    held.push_back(std::make_unique<auth::HashSlot>(auth::Asker::anonymous));
  }
  std::vector<std::future<std::pair<int, std::string>>> flood;
  for (int i = 10; i < 18; ++i) {
    flood.push_back(std::async(std::launch::async,
                               [&, i] { return from("203.0.113." + std::to_string(i), "guess"); }));
  }
  ASSERT_TRUE(support::eventually([&] { return UITestPeer::signinsWaiting(*ui, true) >= 4; }, 60s));
  EXPECT_EQ(from("198.51.100.7", "correct horse 9").first, 302);
  // The crowd's checks found no slot: each was told to come back, none waited on.
  for (auto& f : flood) {
    EXPECT_NE(f.get().second.find("The service is busy checking other sign-ins"),
              std::string::npos);
  }
  held.clear();
}

}  // namespace
}  // namespace testing
}  // namespace kestrane::ui
