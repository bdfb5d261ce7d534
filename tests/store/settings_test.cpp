// Session and setting rows of the main file.
#include "store/access/settings.hpp"

#include <gtest/gtest.h>

#include "store/access/sessions.hpp"
#include "store/frame/errors.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/frame_fixture.hpp"

namespace kestrane::store {
namespace {

using namespace std::chrono_literals;

// Each test gets its own fixture object and opens a store on the base class's dir_, so the row
// counts below start from what a newly opened store holds.
class Rows : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    auto s = support::open_store(dir_);
    ASSERT_TRUE(s) << s.error().message();
    st_ = std::move(*s);
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but still runs TearDown, so st_ may be null
    // here. The store closes before the base class tears down, since it was opened on that class's
    // directory.
    if (st_) (void)st_->Close();
    StateDirTest::TearDown();
  }

  // Inserts the row with plain SQL and returns its id, or 0 after a failed expectation. The hash
  // is filler text, as no test here signs in with a password.
  std::int64_t add_user(std::string_view login, bool disabled = false) {
    auto id = st_->main().write([&](Tx& tx) -> base::Result<std::int64_t> {
      auto r =
          tx.exec("INSERT INTO users (login, password_hash, created, disabled) VALUES (?,?,?,?)",
                  login, "hash", 1, disabled ? 1 : 0);
      if (!r) return base::fail(r.error());
      return r->last_id;
    });
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // Counts stored rows, including expired sessions that GetSession would refuse. The table name is
  // joined into the text because SQL parameters cannot stand for identifiers.
  std::int64_t count(std::string_view table) {
    return st_->main()
        .db()
        .query("SELECT count(*) FROM " + std::string(table))
        .one<std::int64_t>()
        .value();
  }

  std::unique_ptr<Store> st_;
  // A fixed instant handed to the calls as their current time, so expiry does not depend on the
  // real clock.
  const base::Time t0 = base::from_unix(1'800'000'000);
};

TEST_F(Rows, SessionIsValidUntilItsExpiryAndSweptAfter) {
  auto alice = add_user("alice");
  ASSERT_TRUE(PutSession(*st_, "aa", Session{alice, "tok", t0}, t0 - 1h));

  auto got = GetSession(*st_, "aa", t0 - 1s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->session.User, alice);
  EXPECT_EQ(got->session.CSRF, "tok");
  EXPECT_EQ(got->session.Expires, t0);
  EXPECT_EQ(got->user.Login, "alice");

  // At its expiry the session is refused, but a sign-in at that same second keeps the row.
  auto at_expiry = GetSession(*st_, "aa", t0);
  ASSERT_FALSE(at_expiry);
  EXPECT_TRUE(at_expiry.error().is(base::ErrKind::not_found));
  EXPECT_EQ(at_expiry.error().message(), "session: not found");
  // The sweep inside PutSession spares a row whose expiry equals the current time: "aa" expires at
  // t0 and the call is made at t0, so both rows remain.
  ASSERT_TRUE(PutSession(*st_, "bb", Session{alice, "t2", t0 + 1h}, t0));
  EXPECT_EQ(count("sessions"), 2);
  // One second later the next sign-in sweeps it.
  ASSERT_TRUE(PutSession(*st_, "cc", Session{alice, "t3", t0 + 1h}, t0 + 1s));
  // Still two, but now "bb" and "cc": one row was swept and one added.
  EXPECT_EQ(count("sessions"), 2);
  // Asked for at a time when "aa" was still valid earlier in this test, so the refusal comes from
  // the missing row and not from its expiry.
  EXPECT_FALSE(GetSession(*st_, "aa", t0 - 1s));  // the row is gone
}

TEST_F(Rows, SessionOfADisabledOrMissingUser) {
  auto bob = add_user("bob", /*disabled=*/true);
  ASSERT_TRUE(PutSession(*st_, "s1", Session{bob, "x", t0}, t0 - 1h));
  // PutSession accepts a user id that does not exist, just as it accepts a disabled user. The
  // refusal comes when the session is read.
  ASSERT_TRUE(PutSession(*st_, "s2", Session{bob + 100, "x", t0}, t0 - 1h));
  for (const char* id : {"s1", "s2"}) {
    // An hour before expiry, so the user is the reason for the refusal. Both cases give the same
    // message, which differs from that of an expired session.
    auto got = GetSession(*st_, id, t0 - 1h);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(base::ErrKind::not_found));
    EXPECT_EQ(got.error().message(), "session user: not found");
  }
}

TEST_F(Rows, SessionReplaceAndDelete) {
  auto alice = add_user("alice");
  ASSERT_TRUE(PutSession(*st_, "aa", Session{alice, "one", t0}, t0 - 1h));
  ASSERT_TRUE(PutSession(*st_, "aa", Session{alice, "two", t0 + 1h}, t0 - 1h));
  EXPECT_EQ(count("sessions"), 1);
  EXPECT_EQ(GetSession(*st_, "aa", t0 - 1h)->session.CSRF, "two");
  ASSERT_TRUE(DeleteSession(*st_, "aa"));
  // Deleting an id that has no row counts as success, so callers need not check first.
  ASSERT_TRUE(DeleteSession(*st_, "never-there"));
  EXPECT_EQ(count("sessions"), 0);
}

TEST_F(Rows, SettingsSetReplaceDelete) {
  auto empty = Settings(*st_, Global());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(SetSetting(*st_, Global(), "mail.rate", "10"));
  ASSERT_TRUE(SetSetting(*st_, Global(), "alerts.first_up", "on"));
  ASSERT_TRUE(SetSetting(*st_, Global(), "mail.rate", "20"));
  EXPECT_EQ(Settings(*st_, Global()).value(),
            (std::map<std::string, std::string>{{"alerts.first_up", "on"}, {"mail.rate", "20"}}));

  // An empty value removes the row instead of storing an empty string, which leaves only
  // "alerts.first_up" in the count below.
  ASSERT_TRUE(SetSetting(*st_, Global(), "mail.rate", ""));
  EXPECT_EQ(count("settings"), 1);
  ASSERT_TRUE(SetSetting(*st_, Global(), "mail.rate", "5"));
  EXPECT_EQ(Settings(*st_, Global())->at("mail.rate"), "5");
}

TEST_F(Rows, SettingsNeedAGlobalWriter) {
  Scope read_only_global{std::string(kScopeGlobal), {}, false};
  Scope writable_host{std::string(kScopeHost), {1}, true};
  Scope read_only_host{std::string(kScopeHost), {1}, false};
  struct Case {
    const Scope* actor;
    base::ErrKind want;
  };
  // The read-only host scope fails on both grounds and must report read_only, so the write check
  // takes precedence over the one for global scope.
  for (auto c : {Case{&read_only_global, base::ErrKind::read_only},
                 Case{&writable_host, base::ErrKind::forbidden},
                 Case{&read_only_host, base::ErrKind::read_only}}) {
    SCOPED_TRACE(c.actor->String());
    auto r = SetSetting(*st_, *c.actor, "mail.rate", "1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.want)) << r.error().message();
  }
  // Reading needs the global scope but not the right to write, so the read-only global actor
  // succeeds where the writable host is refused.
  EXPECT_TRUE(Settings(*st_, read_only_global));
  auto r = Settings(*st_, writable_host);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrKind::forbidden));
  EXPECT_EQ(count("settings"), 0);
}

}  // namespace
}  // namespace kestrane::store
