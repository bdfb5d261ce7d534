// The announcement mailer inside a running engine, against an in-test SMTP relay on loopback:
// outcomes and the finished event, the pace, the wake-up, and a stop in the middle of a send.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "base/text.hpp"
#include "engine/fixture.hpp"
#include "peers/smtp_peer.hpp"
#include "store/alerting/announcements.hpp"
#include "store/history/events.hpp"
#include "store/inventory/customers.hpp"

namespace kestrane::engine::testing {
namespace {

using peers::SmtpOptions;
using peers::SmtpPeer;
using peers::SmtpSession;

// Drives a real engine on a second thread and checks the mailer from several sides: the stored
// announcement, the log, the events and the conversations an SMTP peer recorded. A test points cfg
// at the peer, stores customers and an announcement, builds an engine, calls start() and then
// polls with eventually(), because the mailer works at its own time. The thread reaches the engine
// through eng, so stop() has to come before another engine is built. The thread also writes
// pauses_, shared under pauseMu_, and out_, which is read after the join.
class Announcer : public EngineTest {
 protected:
  void TearDown() override {
    // Joins the runner before the base class tears down what Run still uses. It also covers tests
    // that leave early through a failed ASSERT.
    stop();
    EngineTest::TearDown();
  }

  void relay(const SmtpPeer& peer) {
    cfg.mail.smtp = "127.0.0.2:" + std::to_string(peer.port());
    cfg.mail.from = "kestrane@example.test";
  }
  // A top-level customer with a contact address.
  void customer(const std::string& name, const std::string& email) {
    store::Customer c;
    c.Name = name;
    c.Contact = std::map<std::string, std::string>{{"email", email}};
    auto made = store::CreateCustomer(*st, store::Global(), c, now());
    ASSERT_TRUE(made) << made.error().message();
  }
  // An announcement to every customer.
  std::int64_t announce(const std::string& subject) {
    // Recipients are fixed here, so customers have to be created before this call.
    auto to = store::AnnounceRecipients(*st, "");
    EXPECT_TRUE(to);
    store::Announcement a;
    a.Subject = subject;
    // The line holding a lone dot would end the message early in SMTP unless the sender doubles
    // it.
    a.Body = "Tonight, from 22:00.\n.\nThat is all.";
    a.Audience = "all";
    auto made =
        store::CreateAnnouncement(*st, a, to.value_or(std::vector<store::Recipient>{}), now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  // A failed read and an unknown id both give nullopt, which finished() takes as "not yet", so a
  // poll simply tries again.
  std::optional<store::Announcement> run(std::int64_t id) {
    auto runs = store::Announcements(*st, 0);
    if (!runs) return std::nullopt;
    for (const auto& a : *runs) {
      if (a.ID == id) return a;
    }
    return std::nullopt;
  }
  bool finished(std::int64_t id) {
    auto a = run(id);
    return a && !base::is_zero(a->Finished);
  }
  // Returns the summaries and checks the fixed fields on the way, so those expectations run again
  // on each poll. A failed read looks like no events.
  std::vector<std::string> finishedEvents() {
    store::EventFilter f;
    f.Kind = "announce.finished";
    auto evs = store::Events(*st, store::Global(), f);
    std::vector<std::string> out;
    for (const auto& e : evs.value_or(std::vector<store::Event>{})) {
      EXPECT_EQ(e.SubjectKind, "server");
      EXPECT_EQ(e.SubjectID, 0);
      EXPECT_EQ(e.Severity, "info");
      EXPECT_EQ(e.Actor, "server");
      EXPECT_EQ(e.TS, now());
      out.push_back(e.Summary);
    }
    return out;
  }
  static std::size_t accepted(const SmtpPeer& peer) { return peer.delivered().size(); }

  // A fresh engine whose pauses between mails are recorded and not waited out.
  EngineImpl& engine() {
    EngineImpl& e = make();
    // Set before start(), so the runner thread never sees the hook change. It returns at once,
    // reporting whether the context has ended.
    e.AnnouncePause = [this](const base::Context& ctx, base::Duration d) {
      std::lock_guard lock(pauseMu_);
      pauses_.push_back(d);
      return ctx.done();
    };
    return e;
  }
  std::vector<base::Duration> pauses() {
    std::lock_guard lock(pauseMu_);
    return pauses_;
  }

  void start() {
    // A cancelled context stays cancelled, so each start needs a new one.
    ctx_ = base::Context::background().with_cancel();
    // The lambda takes no stop token, so the jthread's own stop request would not end Run;
    // cancelling ctx_ does.
    runner_ = std::jthread([this] { out_ = eng->Run(ctx_); });
  }
  void stop() {
    ctx_.cancel();
    // The check skips the join on a second call, as when a test has stopped the engine and
    // TearDown stops it again.
    if (runner_.joinable()) runner_.join();
  }

  base::Context ctx_ = base::Context::background();
  // The members below are destroyed before this one, so the thread must already be joined by then;
  // TearDown sees to that.
  std::jthread runner_;
  // Written by the runner thread as Run returns; read it after stop().
  base::Result<void> out_;
  std::mutex pauseMu_;
  std::vector<base::Duration> pauses_;  // guarded by pauseMu_
};

TEST_F(Announcer, ARefusedMailFailsAloneAndTheRunFinishes) {
  SmtpPeer peer(SmtpOptions{.offer_starttls = false,
                            .rcpt_refusal = "550 5.1.1 no such user\r\n",
                            .rcpt_refused_for = "b@example.test"});
  relay(peer);
  customer("a", "a@example.test");
  customer("b", "b@example.test");
  customer("c", "c@example.test");
  const std::int64_t id = announce("Works");
  engine();
  start();
  ASSERT_TRUE(eventually([&] { return finished(id); }));

  auto a = run(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Sent, 2);
  EXPECT_EQ(a->Failed, 1);
  EXPECT_EQ(a->Finished, now());  // the engine's clock
  // Finished and the event are awaited separately, as the event may appear a moment after the run
  // is marked finished.
  ASSERT_TRUE(eventually([&] { return !finishedEvents().empty(); }));
  EXPECT_EQ(finishedEvents(), std::vector<std::string>{
                                  "announcement \"Works\" reached 2 of 3 recipients (1 failed)"});
  EXPECT_TRUE(logged("announcement mail failed"));
  EXPECT_TRUE(logged("to=b@example.test"));
  // The relay keeps a conversation once it has closed, a moment after the sender is done.
  ASSERT_TRUE(eventually([&] { return accepted(peer) == 2; }));
  const auto sessions = peer.delivered();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].rcpt, std::vector<std::string>{"TO:<a@example.test>"});
  EXPECT_EQ(sessions[1].rcpt, std::vector<std::string>{"TO:<c@example.test>"});
}

TEST_F(Announcer, AnInjectedHeaderStaysInTheSubjectAndABadAddressFailsAlone) {
  SmtpPeer peer(SmtpOptions{.offer_starttls = false});
  relay(peer);
  // The line break tries to smuggle a second RCPT command into the conversation through the
  // address.
  customer("aa", "evil@example.test\r\nRCPT TO:<x@example.test>");
  customer("bb", "ok@example.test");
  const std::int64_t id = announce("Maintenance\r\nBcc: x@example.test");
  engine();
  start();
  ASSERT_TRUE(eventually([&] { return finished(id); }));

  auto a = run(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Sent, 1);
  EXPECT_EQ(a->Failed, 1);
  ASSERT_TRUE(eventually([&] { return accepted(peer) == 1; }));
  // The bad address never reached the relay.
  for (const auto& s : peer.sessions()) {
    for (const auto& r : s.rcpt) EXPECT_EQ(r.find("evil"), std::string::npos) << r;
  }
  const auto sessions = peer.delivered();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].rcpt, std::vector<std::string>{"TO:<ok@example.test>"});
  const std::string& data = sessions[0].data;
  // Adding 2 keeps the line break of the last header, so each search below finds an end. With no
  // blank line, npos + 2 wraps to 1, the loop ends after one character and the subject count fails
  // the test.
  const std::string head = data.substr(0, data.find("\r\n\r\n") + 2);
  int subjects = 0;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string line = base::to_lower(head.substr(at, end - at));
    subjects += line.starts_with("subject:");
    EXPECT_FALSE(line.starts_with("bcc:")) << line;
    at = end + 2;
  }
  EXPECT_EQ(subjects, 1);
  ASSERT_TRUE(eventually([&] { return !finishedEvents().empty(); }));
  // The summary shows the line break escaped, as backslash letters, so the event stays on one
  // line.
  EXPECT_EQ(finishedEvents(),
            std::vector<std::string>{"announcement \"Maintenance\\r\\nBcc: x@example.test\" "
                                     "reached 1 of 2 recipients (1 failed)"});
}

TEST_F(Announcer, EveryMailIsFollowedByTheRatesPause) {
  SmtpPeer peer(SmtpOptions{.offer_starttls = false});
  relay(peer);
  customer("a", "a@example.test");
  customer("b", "b@example.test");
  // The pause is a minute divided by the rate: 60 s / 600 = 100 ms, and 60 s / 7 = 8.571428571 s,
  // cut to whole nanoseconds. The default of 2 s equals 30 mails a minute.
  struct Case {
    const char* rate;  // "" = the default
    base::Duration pause;
  } cases[] = {
      {"600", std::chrono::milliseconds(100)},
      {"7", std::chrono::nanoseconds(8'571'428'571)},
      {"", std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    std::map<std::string, std::string> over;
    if (*c.rate != '\0') over["mail.rate"] = c.rate;
    // In the last round the map is empty and has to displace the 7 of the round before, or the
    // default would not show.
    ASSERT_TRUE(cfg.SetOverrides(over));
    {
      std::lock_guard lock(pauseMu_);
      pauses_.clear();
    }
    const std::int64_t id = announce("Works");
    engine();
    start();
    // Two mails give two pauses, as the last mail is followed by one too. That pause may be
    // recorded after the run has finished, hence both conditions.
    ASSERT_TRUE(eventually([&] { return finished(id) && pauses().size() == 2; }));
    EXPECT_EQ(pauses(), (std::vector<base::Duration>{c.pause, c.pause}));
    stop();
  }
}

TEST_F(Announcer, AKickWakesTheIdleMailerButNeverShortensAPause) {
  SmtpPeer peer(SmtpOptions{.offer_starttls = false});
  relay(peer);
  customer("a", "a@example.test");
  customer("b", "b@example.test");
  // One mail a minute, waited for real.
  ASSERT_TRUE(cfg.SetOverrides({{"mail.rate", "1"}}));
  // Uses make() and not engine(), which would replace the real pause with one that returns at
  // once.
  EngineImpl& e = make();
  start();
  // Idle: the first look found nothing, and the next is 30 s away unless kicked.
  ASSERT_TRUE(eventually([&] { return e.announceReads() >= 1; }));
  const std::int64_t id = announce("Works");
  for (int i = 0; i < 100; ++i) eng->KickAnnouncer();  // never blocks; one wake-up is kept
  // The 10 s limit lies well below the 30 s between looks, so a mail arriving in time was brought
  // by the kick.
  ASSERT_TRUE(eventually([&] { return accepted(peer) == 1; }, 10s));

  // Now in the minute's pause: kicks do not bring the second mail forward.
  eng->KickAnnouncer();
  // Gives a wrongly woken mailer time to send, yet is far shorter than the 60 s pause.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(accepted(peer), 1u);
  EXPECT_FALSE(finished(id));
  // The pause ends with the service.
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  // Most of the minute was still left, so a quick join shows that the cancel interrupts the pause.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(out_);
}

TEST_F(Announcer, AMailCutOffByTheStopGoesFirstAfterTheRestart) {
  // Held by pointer so that it can be destroyed in mid-test, before the second relay takes over.
  auto stalled = std::make_unique<SmtpPeer>(SmtpOptions{.offer_starttls = false, .stall = true});
  relay(*stalled);
  customer("a", "a@example.test");
  const std::int64_t id = announce("Works");
  engine();
  start();
  // Once greeted, the mail is in flight, so the stop below lands in the middle of a send.
  ASSERT_TRUE(eventually([&] { return stalled->greeted() == 1; }));
  stop();
  ASSERT_TRUE(out_);
  // Neither sent nor failed: still pending.
  auto a = run(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Sent + a->Failed, 0);
  auto next = store::NextAnnouncementMail(*st);
  // Two checks: the read succeeded, and it returned a mail.
  ASSERT_TRUE(next && *next);
  EXPECT_FALSE(logged("announcement mail failed"));
  stalled.reset();

  SmtpPeer peer(SmtpOptions{.offer_starttls = false});
  relay(peer);
  engine();
  start();
  ASSERT_TRUE(eventually([&] { return finished(id); }));
  a = run(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Sent, 1);
  EXPECT_EQ(a->Failed, 0);
  ASSERT_TRUE(eventually([&] { return accepted(peer) == 1; }));
}

TEST_F(Announcer, AMailWhoseOutcomeWasNotRecordedIsOfferedAgain) {
  SmtpPeer peer(SmtpOptions{.offer_starttls = false});
  relay(peer);
  customer("a", "a@example.test");
  const std::int64_t id = announce("Works");
  // Recording outcomes fails while the guard row exists.
  auto guard = st->history().write([](store::Tx& tx) -> base::Result<void> {
    for (const char* sql :
         {"CREATE TABLE hold_marks (n INTEGER)", "INSERT INTO hold_marks VALUES (1)",
          "CREATE TRIGGER hold_mark BEFORE UPDATE ON announcement_mails WHEN (SELECT count(*) "
          "FROM hold_marks) > 0 BEGIN SELECT RAISE(ABORT, 'held'); END"}) {
      if (auto r = tx.exec(sql); !r) return base::fail(r.error());
    }
    return {};
  });
  ASSERT_TRUE(guard) << guard.error().message();
  EngineImpl& e = engine();
  // Replaces the recording hook with a short real wait, so the repeated sends do not spin while
  // the guard holds.
  e.AnnouncePause = [](const base::Context& ctx, base::Duration) { return ctx.sleep_for(20ms); };
  start();
  ASSERT_TRUE(eventually([&] { return logged("announcer mark"); }));
  EXPECT_FALSE(finished(id));
  ASSERT_TRUE(st->history().writeOne("DELETE FROM hold_marks"));
  ASSERT_TRUE(eventually([&] { return finished(id); }));
  auto a = run(id);
  ASSERT_TRUE(a);
  // Counts recipients and not sends: one, although the relay took the mail at least twice.
  EXPECT_EQ(a->Sent, 1);
  // Sent again: the first outcome was lost.
  EXPECT_TRUE(eventually([&] { return accepted(peer) >= 2; }));
}

}  // namespace
}  // namespace kestrane::engine::testing
