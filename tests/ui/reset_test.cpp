// The forgotten-password flow against an SMTP peer on loopback: asking for a link, the mail,
// the new-password form and what spends or keeps a link.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.hpp"
#include "peers/smtp_peer.hpp"
#include "store/history/events.hpp"
#include "support/time.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

// A relay that offers no STARTTLS (so the loopback conversation stays plain); stalled when asked.
peers::SmtpOptions plainRelay(bool stall = false) {
  peers::SmtpOptions o;
  o.offer_starttls = false;
  o.stall = stall;
  return o;
}

using namespace std::chrono_literals;

constexpr const char* kPublic = "http://127.0.0.1:17460";
constexpr const char* kSent =
    "If that account has an email address, a link to choose a new password is on its way.";
constexpr const char* kSpent = "This link is spent or expired.";

class ResetTest : public UITest {
 protected:
  void SetUp() override {
    cfg.mail.smtp = "127.0.0.2:" + std::to_string(peer->port());
    cfg.mail.from = "kestrane@example.test";
    cfg.public_url = kPublic;
    UITest::SetUp();
    if (HasFatalFailure()) return;
    admin = account("admin", store::Global());
    ASSERT_TRUE(store::SetEmail(*st, admin.ID, "admin@example.test"));
  }

  Reply ask(const std::string& who, std::uint16_t port = 40000) {
    return call("POST", "/login/forgot", {}, form_encode({{"who", who}}), port);
  }
  Reply choose(const std::string& token, const std::string& password) {
    return call("POST", "/login/reset", {},
                form_encode({{"token", token}, {"password", password}}));
  }
  // The mails delivered so far, once there are n (or after 10 s).
  std::vector<peers::SmtpSession> mails(std::size_t n) {
    for (int i = 0; i < 1000 && peer->delivered().size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return peer->delivered();
  }
  // The token of the link in a mail.
  static std::string token_of(const peers::SmtpSession& m) {
    std::smatch got;
    static const std::regex re("/login/reset\\?token=([A-Za-z0-9_-]{24})\r\n");
    return std::regex_search(m.data, got, re) ? got[1].str() : "";
  }
  std::string mailed_token(const std::string& who) {
    const std::size_t before = peer->delivered().size();
    EXPECT_EQ(ask(who).code, 200);
    const auto got = mails(before + 1);
    if (got.size() <= before) return "";
    return token_of(got.back());
  }
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    auto events = store::Events(*st, store::Global(), store::EventFilter{.AuditOnly = true});
    if (events) {
      for (const auto& e : *events) out.push_back(e.Summary);
    }
    return out;
  }
  bool password_is(const std::string& password) {
    auto creds = store::UserCredentials(*st, "admin");
    return creds && auth::VerifyPassword(creds->password_hash, password);
  }

  std::unique_ptr<peers::SmtpPeer> peer = std::make_unique<peers::SmtpPeer>(plainRelay());
  store::User admin;
};

TEST_F(ResetTest, KnownAndUnknownLoginsAnswerTheSameBytes) {
  const Reply unknown = ask("nobody");
  const Reply known = ask("  Admin ");
  ASSERT_EQ(known.code, 200);
  EXPECT_EQ(known.body, unknown.body);
  EXPECT_NE(known.body.find(kSent), std::string::npos);

  const auto got = mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt, std::vector<std::string>{"TO:<admin@example.test>"});
  // "Kestrane — a new password" in the encoded-word form of a header.
  EXPECT_NE(got[0].data.find("Subject: =?utf-8?B?S2VzdHJhbmUg4oCUIGEgbmV3IHBhc3N3b3Jk?=\r\n"),
            std::string::npos)
      << got[0].data;
  const std::string token = token_of(got[0]);
  ASSERT_EQ(token.size(), 24u) << got[0].data;
  EXPECT_NE(got[0].data.find(
                "\r\n\r\nSomebody — you, we hope — asked for a new password for the Kestrane "
                "account admin.\r\n\r\nChoose it here, within thirty minutes:\r\n" +
                std::string(kPublic) + "/login/reset?token=" + token +
                "\r\n\r\nIf it was not you, nothing changes: the link expires on its own.\r\n"),
            std::string::npos)
      << got[0].data;
  EXPECT_EQ(UITestPeer::resetCount(*ui), 1u);
  EXPECT_EQ(audits(), std::vector<std::string>{"user.reset_requested"});

  // By address, in any case, once the person may be mailed again.
  clock.advance(5min);
  EXPECT_EQ(mailed_token("ADMIN@example.test").size(), 24u);
}

TEST_F(ResetTest, WithoutAPublicURLNothingIsSent) {
  cfg.public_url = "";
  const Reply form = get("/login/forgot");
  EXPECT_NE(form.body.find("This server sends no mail yet"), std::string::npos);
  EXPECT_NE(form.body.find("disabled>Send me a link"), std::string::npos);

  const Reply known = ask("admin", 40001);
  EXPECT_NE(known.body.find(kSent), std::string::npos);
  EXPECT_EQ(known.body, ask("nobody", 40002).body);
  EXPECT_TRUE(logged("password reset mail"));
  EXPECT_TRUE(logged("no public URL"));
  EXPECT_EQ(UITestPeer::resetCount(*ui), 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer->greeted(), 0);

  // With everything configured the form is live; the request's host never makes a link.
  cfg.public_url = kPublic;
  const Reply live = get("/login/forgot");
  EXPECT_EQ(live.body.find("This server sends no mail yet"), std::string::npos);
  EXPECT_NE(live.body.find("<button type=\"submit\">Send me a link"), std::string::npos);
}

TEST_F(ResetTest, DisabledAndAddresslessAccountsAreNeverMailed) {
  const store::User bare = account("bare", store::Global());
  const store::User gone = account("gone", store::Global());
  ASSERT_TRUE(store::SetEmail(*st, gone.ID, "gone@example.test"));
  ASSERT_TRUE(store::SetUserDisabled(*st, store::Global(), gone.ID, true, clock.now()));
  for (const std::string who : {"bare", "gone", "gone@example.test", ""}) {
    EXPECT_NE(ask(who).body.find(kSent), std::string::npos) << who;
  }
  EXPECT_EQ(UITestPeer::resetCount(*ui), 0u);
  EXPECT_EQ(audits(), std::vector<std::string>{});
  (void)bare;
}

TEST_F(ResetTest, TheEleventhRequestOfAMinuteWaits) {
  for (int i = 0; i < 10; ++i) EXPECT_NE(ask("nobody").body.find(kSent), std::string::npos) << i;
  const Reply eleventh = ask("admin");
  EXPECT_NE(eleventh.body.find("Too many attempts from this address; try again in 60 seconds."),
            std::string::npos);
  EXPECT_EQ(UITestPeer::resetCount(*ui), 0u);
  clock.advance(61s);
  EXPECT_NE(ask("nobody").body.find(kSent), std::string::npos);
}

TEST_F(ResetTest, TheFormKeepsTheLinkUntilAPasswordIsSaved) {
  const std::string token = mailed_token("admin");
  ASSERT_EQ(token.size(), 24u);
  for (int i = 0; i < 2; ++i) {
    const Reply form = get("/login/reset?token=" + token);
    EXPECT_NE(form.body.find("admin · choose a new password"), std::string::npos) << i;
  }
  const Reply short7 = choose(token, "short77");
  EXPECT_NE(short7.body.find("A password is at least 8 characters."), std::string::npos);
  EXPECT_NE(short7.body.find("value=\"" + token + "\""), std::string::npos);

  const Reply saved = choose(token, "eight888");
  EXPECT_EQ(saved.code, 302);
  EXPECT_EQ(saved.header("Location"), "/");
  EXPECT_NE(saved.header("Set-Cookie").find("kestrane_session="), std::string::npos);
  EXPECT_TRUE(password_is("eight888"));

  const Reply again = choose(token, "eight888");
  EXPECT_NE(again.body.find(kSpent), std::string::npos);
  EXPECT_NE(get("/login/reset?token=" + token).body.find(kSpent), std::string::npos);
  EXPECT_EQ(audits(), (std::vector<std::string>{"user.reset", "user.reset_requested"}));
}

TEST_F(ResetTest, AnExpiredOrUnknownLinkIsBad) {
  const std::string token = mailed_token("admin");
  ASSERT_EQ(token.size(), 24u);
  EXPECT_NE(get("/login/reset?token=nonsense").body.find(kSpent), std::string::npos);
  EXPECT_NE(get("/login/reset").body.find(kSpent), std::string::npos);
  clock.advance(30min);
  EXPECT_NE(get("/login/reset?token=" + token).body.find(kSpent), std::string::npos);
  EXPECT_NE(choose(token, "eight888").body.find(kSpent), std::string::npos);
  EXPECT_FALSE(password_is("eight888"));
}

TEST_F(ResetTest, ASecondFactorAccountStillSignsInWithItsCode) {
  ASSERT_TRUE(store::SetTOTP(*st, admin.ID, "JBSWY3DPEHPK3PXP"));
  const std::string token = mailed_token("admin");
  ASSERT_EQ(token.size(), 24u);
  const Reply r = choose(token, "eight888");
  EXPECT_EQ(r.code, 302);
  EXPECT_EQ(r.header("Location"),
            "/login?flash=Your%20password%20is%20changed%3A%20sign%20in%20with%20it%20and%20your%"
            "20code.");
  EXPECT_EQ(r.header("Set-Cookie"), "");
  EXPECT_TRUE(password_is("eight888"));
  EXPECT_NE(choose(token, "eight888").body.find(kSpent), std::string::npos);
  const Reply login = get(r.header("Location"));
  EXPECT_NE(login.body.find("Your password is changed: sign in with it and your code."),
            std::string::npos);
}

TEST_F(ResetTest, AFailedWriteSpendsTheLinkAndKeepsTheStoresWordsInTheLog) {
  const std::string token = mailed_token("admin");
  ASSERT_EQ(token.size(), 24u);
  ASSERT_TRUE(st->main().writeOne(
      "CREATE TRIGGER refuse_password BEFORE UPDATE OF password_hash ON users BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END"));
  const Reply r = choose(token, "eight888");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("The new password could not be saved."), std::string::npos);
  EXPECT_NE(r.body.find(kSpent), std::string::npos);
  EXPECT_EQ(r.body.find("disk says no"), std::string::npos);
  EXPECT_TRUE(logged("disk says no"));
  EXPECT_EQ(r.header("Set-Cookie"), "");
  EXPECT_EQ(UITestPeer::resetCount(*ui), 0u);
}

TEST_F(ResetTest, ABurstOfRequestsMailsAPersonOnceAndWritesOneEvent) {
  // Requests for one person from everywhere, by login and by address, never quick enough for
  // the per-address limiter to step in: one mail and one event for the burst.
  for (int i = 0; i < 40; ++i) {
    const Reply r = ask(i % 2 == 0 ? "admin" : "Admin@Example.test");
    EXPECT_NE(r.body.find(kSent), std::string::npos) << i;
    clock.advance(7s);
  }
  const auto got = mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(UITestPeer::resetCount(*ui), 1u);
  EXPECT_EQ(audits(), std::vector<std::string>{"user.reset_requested"});
  // The link of the burst stays good; another person is mailed meanwhile.
  const store::User other = account("other", store::Global());
  ASSERT_TRUE(store::SetEmail(*st, other.ID, "other@example.test"));
  EXPECT_EQ(mailed_token("other").size(), 24u);
  const std::string first = token_of(got[0]);
  EXPECT_NE(get("/login/reset?token=" + first).body.find("admin · choose a new password"),
            std::string::npos);
  // Five minutes after the first mail the person may be mailed again.
  clock.advance(5min - 40 * 7s);
  EXPECT_EQ(mailed_token("admin").size(), 24u);
  EXPECT_EQ(peer->delivered().size(), 3u);
}

// Two requests for one person read the clock in one instant, or the second to take the lock
// read it first: either way one mail and one event.
TEST_F(ResetTest, RequestsOfOneInstantOrAnEarlierTimeMailOnce) {
  const struct {
    const char* person;
    base::Duration second;  // the second request's time, after the first's
  } cases[] = {{"same", 0ms}, {"earlier", -1ms}, {"much-earlier", -4min}};
  const base::Time start = clock.now();
  for (const auto& c : cases) {
    const store::User u = account(c.person, store::Global());
    ASSERT_TRUE(store::SetEmail(*st, u.ID, std::string(c.person) + "@example.test"));
    clock.set(start);
    EXPECT_NE(ask(c.person).body.find(kSent), std::string::npos) << c.person;
    clock.set(start + c.second);
    EXPECT_NE(ask(c.person, 40001).body.find(kSent), std::string::npos) << c.person;
  }
  EXPECT_EQ(mails(3).size(), 3u);
  EXPECT_EQ(audits(), std::vector<std::string>(3, "user.reset_requested"));
  // Requests racing from many threads at one instant: the new person is mailed once.
  const store::User racer = account("racer", store::Global());
  ASSERT_TRUE(store::SetEmail(*st, racer.ID, "racer@example.test"));
  clock.set(start + 10min);
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&, i] { ask("racer", static_cast<std::uint16_t>(40100 + i)); });
  }
  for (auto& a : askers) a.join();
  EXPECT_EQ(mails(4).size(), 4u);
  EXPECT_EQ(audits(), std::vector<std::string>(4, "user.reset_requested"));
}

TEST_F(ResetTest, AtMostFourMailsInFlight) {
  // A relay that greets and never answers holds every conversation open.
  peer = std::make_unique<peers::SmtpPeer>(plainRelay(true));
  cfg.mail.smtp = "127.0.0.2:" + std::to_string(peer->port());
  std::vector<std::string> people{"admin"};
  for (int i = 1; i < 5; ++i) {
    const store::User u = account("person" + std::to_string(i), store::Global());
    ASSERT_TRUE(store::SetEmail(*st, u.ID, u.Login + "@example.test"));
    people.push_back(u.Login);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(ask(people[i]).body.find(kSent), std::string::npos) << i;
  }
  EXPECT_TRUE(logged("too many in flight"));
  // The mail that never left holds no link, no event and not the person's interval: asked
  // again, it is tried again (and dropped again while the four stall).
  EXPECT_EQ(UITestPeer::resetCount(*ui), 4u);
  EXPECT_EQ(audits(), std::vector<std::string>(4, "user.reset_requested"));
  EXPECT_EQ(logCount("too many in flight", "person4"), 1u);
  EXPECT_NE(ask(people[4], 40001).body.find(kSent), std::string::npos);
  EXPECT_EQ(logCount("too many in flight", "person4"), 2u);
  // The console's end cancels the stalled conversations instead of waiting out their limit.
  const auto start = std::chrono::steady_clock::now();
  ui.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace kestrane::ui::testing
