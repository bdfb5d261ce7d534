/*
 * Exercises the life of an agent: a join token is made, Enrol trades its secret for an agent with
 * its own credential, and the agent then reports through TouchAgent and SetAgentInfo. A token
 * works once, and a failed enrolment must leave both the token and the host table as they were.
 * The tests therefore check the used_by column and the row counts after refusals, not just the
 * returned error. Most enrolments run at 1001 or soon after, inside the hour for which the
 * fixture's tokens are valid from 1000.
 */
#include "store/inventory/agents.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "store/sites_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using base::ErrKind;
using nlohmann::json;
using namespace std::chrono_literals;

// Accepts the prefix followed by exactly 48 lower-case hex digits, so a "ktj_" secret is 52
// characters long. The size is checked first, which keeps the substr below within the string.
bool is_secret(const std::string& s, std::string_view prefix) {
  if (s.size() != prefix.size() + 48 || s.rfind(prefix, 0) != 0) return false;
  for (char c : s.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class Agents_ : public InventoryStore {
 protected:
  // With the defaults a token made at 1000 expires at 4600, which is why tests that enrol at 1001
  // to 1200 need not think about expiry.
  JoinTokenMade token(std::string_view host = "", base::Duration validity = 1h,
                      base::Time now = unix_time(1000)) {
    auto t = CreateJoinToken(*s_, Global(), host, "lbl", validity, now);
    EXPECT_TRUE(t) << t.error().message();
    return t.value_or(JoinTokenMade{});
  }
};

TEST_F(Agents_, SecretsAreStoredOnlyAsDigests) {
  // The blanks and capitals are there to show that the bound host name is trimmed and lower-cased
  // before it is stored.
  JoinTokenMade t = token(" Web1.Example ");
  EXPECT_TRUE(is_secret(t.secret, "ktj_")) << t.secret;
  EXPECT_EQ(t.token.Host, "web1.example");
  EXPECT_EQ(t.token.Label, "lbl");
  EXPECT_EQ(text("SELECT token_hash FROM join_tokens"), platform::sha256_hex(t.secret));
  // In LIKE the underscore matches any one character, so this looks for "ktj" plus one more. A hex
  // digest cannot contain a k, so a match would mean the secret itself was stored.
  EXPECT_EQ(num("SELECT COUNT(*) FROM join_tokens WHERE token_hash LIKE '%ktj_%'"), 0);

  auto e = Enrol(*s_, t.secret, "ignored", "1.2", json{{"os", "linux"}}, unix_time(1001));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(is_secret(e->credential, "kta_")) << e->credential;
  EXPECT_EQ(text("SELECT token_hash FROM agents"), platform::sha256_hex(e->credential));
  EXPECT_EQ(e->agent.Info["os"], "linux");
  EXPECT_EQ(e->agent.Interval, 15);
  EXPECT_EQ(e->agent.Enrolled, unix_time(1001));
  EXPECT_EQ(e->agent.LastSeen, unix_time(1001));
  // The token's bound name wins over the one the agent sent; the host is made for it.
  EXPECT_EQ(text("SELECT name FROM hosts WHERE id = " + std::to_string(e->agent.Host)),
            "web1.example");
  EXPECT_EQ(text("SELECT provider FROM hosts"), "agent");
  // Records which agent consumed the token; the other tests read 0 here as unused.
  EXPECT_EQ(num("SELECT used_by FROM join_tokens"), e->agent.ID);

  auto found = AgentByCredential(*s_, e->credential);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, e->agent.ID);
  // A join secret does not double as an agent credential, even after it has been used to enrol.
  EXPECT_EQ(AgentByCredential(*s_, t.secret).error().message(), "agent: not found");
}

TEST_F(Agents_, TokenValidity) {
  // A validity of zero, like the negative one below, falls back to one day of 86400 seconds
  // instead of making a token that is already expired.
  EXPECT_EQ(token("", 0s, unix_time(1000)).token.Expires, unix_time(1000 + 86400));
  EXPECT_EQ(token("", -5s, unix_time(1000)).token.Expires, unix_time(1000 + 86400));
  // A validity beyond the clock's range is capped, not wrapped into the past.
  EXPECT_GT(token("", base::Duration::max() - 1s, unix_time(1000)).token.Expires, unix_time(1000));
  JoinTokenMade t = token("", 10s, unix_time(1000));
  EXPECT_EQ(t.token.Expires, unix_time(1010));

  // Accepted in its expiry second, refused one second later.
  auto late = Enrol(*s_, t.secret, "h1", "", json::object(), unix_time(1011));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "join token: expired: forbidden");
  EXPECT_TRUE(late.error().is(ErrKind::forbidden));
  EXPECT_TRUE(Enrol(*s_, t.secret, "h1", "", json::object(), unix_time(1010)));

  // Uses the same second that was just accepted, so the refusal can only be due to the earlier use
  // and not to expiry.
  auto used = Enrol(*s_, t.secret, "h1", "", json::object(), unix_time(1010));
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(), "join token: already used: forbidden");
  EXPECT_EQ(Enrol(*s_, "ktj_nope", "h1", "", json::object(), unix_time(1)).error().message(),
            "join token: not found");
}

TEST_F(Agents_, CreateNeedsGlobalWriter) {
  EXPECT_TRUE(CreateJoinToken(*s_, scope_of("global", {}, false), "", "", 1h, unix_time(1))
                  .error()
                  .is(ErrKind::read_only));
  // Being allowed to write is not enough: a scope limited to a host is forbidden from making
  // tokens.
  EXPECT_TRUE(CreateJoinToken(*s_, scope_of("host", {1}), "", "", 1h, unix_time(1))
                  .error()
                  .is(ErrKind::forbidden));
  EXPECT_TRUE(Agents(*s_, scope_of("host", {1})).error().is(ErrKind::forbidden));
  // Listing agents needs the global scope but not write access.
  EXPECT_TRUE(Agents(*s_, scope_of("global", {}, false)));
}

// An enrolment makes a host only under a machine's name; a token bound to a name no enrolment
// could make is refused at once, while one bound to a host stored before the rule is not.
TEST_F(Agents_, NewHostsFromEnrolmentsFollowTheHostNameRule) {
  // One unbound token serves all the bad names and the good one at the end, so a refusal that
  // consumed it would break the last enrolment.
  JoinTokenMade t = token();
  // A blank, a slash and a length of 300 each break the rule in a different way.
  for (const std::string& bad : std::vector<std::string>{"my box", "a/b", std::string(300, 'x')}) {
    auto r = Enrol(*s_, t.secret, bad, "", json::object(), unix_time(1001));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrKind::invalid)) << r.error().message();
    EXPECT_TRUE(
        CreateJoinToken(*s_, Global(), bad, "", 1h, unix_time(1)).error().is(ErrKind::invalid))
        << bad;
  }
  EXPECT_EQ(num("SELECT COUNT(*) FROM hosts"), 0);
  EXPECT_EQ(num("SELECT used_by FROM join_tokens"), 0);
  // Written straight to the table, since Enrol would refuse to make a host with a blank in its
  // name.
  exec("INSERT INTO hosts (name, created) VALUES ('old box', 1)");
  JoinTokenMade bound = token(" Old Box");
  // The sent name may be empty here because the token already carries one.
  EXPECT_TRUE(Enrol(*s_, bound.secret, "", "", json::object(), unix_time(1001)));
  EXPECT_TRUE(Enrol(*s_, t.secret, "Web-1.Example", "", json::object(), unix_time(1001)));
}

TEST_F(Agents_, UnboundTokenTakesTheSentNameAndFailuresLeaveNothing) {
  JoinTokenMade t = token();
  auto unnamed = Enrol(*s_, t.secret, "   ", "", json::object(), unix_time(1001));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "enrol: a host name is required");
  EXPECT_EQ(num("SELECT used_by FROM join_tokens"), 0);

  // A failure after the host was made undoes the host and keeps the token available.
  exec(
      "CREATE TRIGGER refuse_agents BEFORE INSERT ON agents BEGIN SELECT RAISE(ABORT, 'no'); "
      "END;");
  // The trigger fires when the agent row is inserted, so the host and token checks below show that
  // the enrolment is undone as a whole.
  ASSERT_FALSE(Enrol(*s_, t.secret, "new-host", "", json::object(), unix_time(1001)));
  EXPECT_EQ(num("SELECT COUNT(*) FROM hosts"), 0);
  EXPECT_EQ(num("SELECT used_by FROM join_tokens"), 0);
  // The trigger has to go before the same token is tried again.
  exec("DROP TRIGGER refuse_agents;");

  auto e = Enrol(*s_, t.secret, "  New-Host ", "", json::object(), unix_time(1001));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(text("SELECT name FROM hosts"), "new-host");
}

TEST_F(Agents_, ReenrolmentReplacesTheAgent) {
  host(7, "web7");
  auto first = Enrol(*s_, token("web7").secret, "web7", "1", json::object(), unix_time(1001));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->agent.Host, 7);
  // Sets an interval of 60 on the first agent so that the check after the second enrolment can
  // tell a fresh record from a reused one.
  ASSERT_TRUE(TouchAgent(*s_, first->agent.ID, "1.1", "192.0.2.1", 60, unix_time(1100)));

  // A second token is needed because the first was used up by the first enrolment.
  auto second = Enrol(*s_, token("web7").secret, "web7", "2", json::object(), unix_time(1200));
  ASSERT_TRUE(second);
  // The old credential stops working at once, so a machine that still holds it has to enrol again.
  EXPECT_EQ(AgentByCredential(*s_, first->credential).error().message(), "agent: not found");
  auto now = AgentByHost(*s_, 7);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->ID, second->agent.ID);
  // Back at the default of 15, not the 60 reported by the replaced agent.
  EXPECT_EQ(now->Interval, 15);
  EXPECT_EQ(num("SELECT COUNT(*) FROM hosts"), 1);
  EXPECT_EQ(AgentByHost(*s_, 8).error().message(), "agent: not found");
}

// A token made without a host creates a new host only: proposing an existing host's name, in
// any letter case or with blanks around it, is refused and changes nothing, the token staying
// unused.
TEST_F(Agents_, UnboundTokenNeverTakesOverAnExistingHost) {
  host(7, "web1");
  auto first = Enrol(*s_, token("web1").secret, "", "1", json::object(), unix_time(1001));
  ASSERT_TRUE(first) << first.error().message();
  const JoinTokenMade unbound = token();
  for (const std::string proposed : {"web1", "WEB1 ", " Web1"}) {
    auto taken = Enrol(*s_, unbound.secret, proposed, "2", json::object(), unix_time(1002));
    ASSERT_FALSE(taken) << proposed;
    EXPECT_TRUE(taken.error().is(ErrKind::forbidden)) << taken.error().message();
  }
  // The agent already on the host keeps its credential after the three refused attempts.
  EXPECT_TRUE(AgentByCredential(*s_, first->credential));
  EXPECT_EQ(num("SELECT COUNT(*) FROM agents"), 1);
  EXPECT_EQ(num("SELECT COUNT(*) FROM hosts"), 1);
  EXPECT_EQ(num("SELECT used_by FROM join_tokens WHERE id = " + std::to_string(unbound.token.ID)),
            0);
  // The same token still makes a new machine.
  auto made = Enrol(*s_, unbound.secret, "web2", "2", json::object(), unix_time(1003));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_NE(made->agent.Host, 7);
}

TEST_F(Agents_, Pushes) {
  auto e = Enrol(*s_, token().secret, "h", "1", json::object(), unix_time(1001));
  ASSERT_TRUE(e);
  // An interval of 0 means not reported, so the stored 15 is kept while the version, address and
  // time are updated.
  ASSERT_TRUE(TouchAgent(*s_, e->agent.ID, "1.5", "192.0.2.9", 0, unix_time(2000)));
  ASSERT_TRUE(SetAgentInfo(*s_, e->agent.ID, json{{"cores", 4}}));
  auto a = AgentByHost(*s_, e->agent.Host);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Version, "1.5");
  EXPECT_EQ(a->LastAddr, "192.0.2.9");
  EXPECT_EQ(a->Interval, 15);
  EXPECT_EQ(a->LastSeen, unix_time(2000));
  EXPECT_EQ(a->Info["cores"], 4);
  // Unknown ids change nothing and are no error.
  EXPECT_TRUE(TouchAgent(*s_, 999, "x", "y", 30, unix_time(1)));
  EXPECT_TRUE(SetAgentInfo(*s_, 999, json::object()));
  // A null value is stored as an empty object and replaces the earlier facts, so the column still
  // holds an object.
  ASSERT_TRUE(SetAgentInfo(*s_, e->agent.ID, json()));
  EXPECT_EQ(text("SELECT info FROM agents"), "{}");
}

TEST_F(Agents_, InfoSizeLimit) {
  // {"k":"<n x>"} is n + 8 bytes of JSON.
  auto facts = [](std::size_t bytes) { return json{{"k", std::string(bytes - 8, 'x')}}; };
  // Checks the helper's own arithmetic first: 16376 letters and 8 bytes of framing give 16384, the
  // largest size accepted.
  ASSERT_EQ(facts(16384).dump().size(), 16384u);
  EXPECT_TRUE(AgentInfoValid(facts(16384)));
  auto big = AgentInfoValid(facts(16385));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "agent info: 16385 bytes is not a host description");
}

TEST_F(Agents_, OneTokenEnrolsOnceUnderRace) {
  JoinTokenMade t = token();
  constexpr int kCallers = 8;
  // Filled with a failure beforehand, so a caller that never ran would show up below as a wrong
  // message. Each thread writes just its own element, which needs no lock.
  std::vector<base::Result<Enrolment>> results(kCallers, base::fail("not run"));
  {
    // The threads are joined when this vector goes out of scope, so the results must not be read
    // before the closing brace.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // The index is captured by value because the loop changes i while the threads run.
      callers.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] =
            Enrol(*s_, t.secret, "host-" + std::to_string(i), "", json::object(), unix_time(1001));
      });
    }
  }
  int won = 0;
  for (const auto& r : results) {
    if (r) {
      ++won;
    } else {
      EXPECT_EQ(r.error().message(), "join token: already used: forbidden");
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(num("SELECT COUNT(*) FROM agents"), 1);
  // Every caller sent a different host name, so a loser that left its host behind would raise this
  // count.
  EXPECT_EQ(num("SELECT COUNT(*) FROM hosts"), 1);
}

}  // namespace
}  // namespace kestrane::store::testing
