// The agent routes (the enrolled agents, join tokens) and the host pack routes (applying a
// pack, listing the packs), with their scope rules and audit events.
#include <regex>

#include "api/fixture.hpp"
#include "store/history/events.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/hosts.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

// The helpers put hosts straight into the store, send requests with a bearer token and read the
// newest audit event back, so a test can hold a route's reply against what was recorded. The tests
// reuse one reply variable, and the audit helper sees just the latest event, so checks on either
// must come before the next request.
class AgentsAndPacks : public APITest {
 protected:
  // A failed write is recorded as a test failure and gives 0, as the fatal ASSERT macros cannot be
  // used in a function that returns a value.
  std::int64_t putHost(const std::string& name, std::vector<std::string> addrs) {
    store::Host h;
    h.Name = name;
    h.Addresses = std::move(addrs);
    auto put = store::PutHost(*st, store::Global(), h, now);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->host.ID : 0;
  }
  Reply post(const std::string& tok, const std::string& path, const json& body) {
    return call("POST", "/api/v1" + path, {{"Authorization", "Bearer " + tok}}, body.dump());
  }
  Reply get(const std::string& tok, const std::string& path) {
    return call("GET", "/api/v1" + path, {{"Authorization", "Bearer " + tok}});
  }
  // Takes row 0 as the latest event, so it depends on the store listing newest first. Gives null
  // when the query fails or nothing has been audited.
  json lastAudit() {
    store::EventFilter f;
    f.AuditOnly = true;
    auto evs = store::Events(*st, store::Global(), f);
    EXPECT_TRUE(evs);
    if (!evs || evs->empty()) return nullptr;
    json out = {{"action", (*evs)[0].Summary}, {"subject_id", (*evs)[0].SubjectID}};
    // Parsing with exceptions off turns malformed data into a discarded value, so the caller's
    // comparison fails instead of the test throwing.
    out["data"] = json::parse((*evs)[0].Data, nullptr, false);
    return out;
  }
};

TEST_F(AgentsAndPacks, JoinTokens) {
  const std::string admin = token(store::Global());
  const auto web1 = putHost("web1", {"127.0.0.2"});
  putHost("web2", {});

  Reply r = post(admin, "/agents/tokens", json::object());
  ASSERT_EQ(r.code, 201) << r.body;
  const std::string first = r.value()["token"];
  EXPECT_TRUE(std::regex_match(first, std::regex("^ktj_[0-9a-f]{48}$"))) << first;
  EXPECT_EQ(r.value()["host"], "");
  EXPECT_EQ(r.value()["expires"], base::json_time(now + 24h));

  struct Case {
    json body;
    base::Time expires;
    std::string host;
  };
  // A negative lifetime gets the same 24 hours as an empty body, and "WEB1" is answered with the
  // stored name "web1". Keep the labelled case last: the audit checks after the loop expect its
  // values.
  const std::vector<Case> cases = {
      {{{"ttl_hours", -5}}, now + 24h, ""},
      {{{"ttl_hours", 2}, {"host", "WEB1"}, {"label", "rack 4"}}, now + 2h, "web1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    r = post(admin, "/agents/tokens", c.body);
    ASSERT_EQ(r.code, 201) << r.body;
    EXPECT_EQ(r.value()["expires"], base::json_time(c.expires));
    EXPECT_EQ(r.value()["host"], c.host);
    EXPECT_NE(r.value()["token"], first);
  }
  // The audit keeps the name as it was sent, never the secret.
  const json audit = lastAudit();
  EXPECT_EQ(audit["action"], "agent.join-token");
  EXPECT_EQ(audit["subject_id"], 0);
  EXPECT_EQ(audit["data"],
            json({{"host", "WEB1"}, {"label", "rack 4"}, {"expires", base::json_time(now + 2h)}}));
  // Here r still holds the loop's last reply, whose token belongs to the newest audit event.
  EXPECT_EQ(lastAudit().dump().find(r.value()["token"].get<std::string>()), std::string::npos);

  // A year at most; more is refused naming the field, however large.
  r = post(admin, "/agents/tokens", {{"ttl_hours", 8760}});
  ASSERT_EQ(r.code, 201) << r.body;
  // 8760 is 365 * 24, the largest value accepted.
  EXPECT_EQ(r.value()["expires"], base::json_time(now + 8760h));
  // One hour over the limit, then values that could overflow: 10^12 hours is 3.6 * 10^24
  // nanoseconds, and the last is the largest signed 64-bit integer. A limit tested after such a
  // conversion could let a wrapped value through.
  for (const json& hours : {json(8761), json(1'000'000'000'000), json(9223372036854775807)}) {
    r = post(admin, "/agents/tokens", {{"ttl_hours", hours}});
    EXPECT_EQ(r.code, 400) << r.body;
    EXPECT_EQ(r.value()["error"], "ttl_hours: at most 8760 (a year)");
  }

  // A misspelt field is refused; ignoring it would issue a token tied to no host.
  EXPECT_EQ(post(admin, "/agents/tokens", {{"hosts", "web1"}}).code, 400);
  EXPECT_EQ(post(admin, "/agents/tokens", {{"host", "nosuch"}}).code, 404);
  // A scoped actor: a host it does not see is not found before the scope is refused.
  const std::string scoped = token(scope_of("host", {web1}));
  r = post(scoped, "/agents/tokens", {{"host", "web2"}});
  EXPECT_EQ(r.code, 404);
  // This actor does see web1, so the lookup succeeds and the refusal is for its scope.
  r = post(scoped, "/agents/tokens", {{"host", "web1"}});
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.value()["error"], "forbidden");
}

TEST_F(AgentsAndPacks, AgentsList) {
  const std::string admin = token(store::Global());
  const auto web1 = putHost("web1", {});
  // With no agents the reply carries an empty array, not null or a missing key.
  EXPECT_EQ(get(admin, "/agents").value(), json({{"agents", json::array()}}));
  // Going through the store keeps the join secret and the credential at hand for the leak checks
  // below.
  auto tok = store::CreateJoinToken(*st, store::Global(), "web1", "", 1h, now);
  ASSERT_TRUE(tok);
  auto enrolled = store::Enrol(*st, tok->secret, "", "1.2", json({{"cores", 4}}), now);
  ASSERT_TRUE(enrolled);
  Reply r = get(admin, "/agents");
  ASSERT_EQ(r.code, 200);
  const json rows = r.value()["agents"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["host"], web1);
  EXPECT_EQ(rows[0]["host_name"], "web1");
  EXPECT_EQ(rows[0]["version"], "1.2");
  EXPECT_EQ(rows[0]["info"], json({{"cores", 4}}));
  // Searching the raw body catches a secret under whatever key it might appear.
  EXPECT_EQ(r.body.find(enrolled->credential), std::string::npos);
  EXPECT_EQ(r.body.find(tok->secret), std::string::npos);

  // Even an actor scoped to the agent's own host is refused outright, not given a filtered list.
  const std::string scoped = token(scope_of("host", {web1}, false));
  r = get(scoped, "/agents");
  EXPECT_EQ(r.code, 403);
}

TEST_F(AgentsAndPacks, ApplyAndListPacks) {
  const std::string admin = token(store::Global());
  const auto web1 = putHost("web1", {"127.0.0.2"});
  Reply r = post(admin, "/hosts/web1/pack", {{"pack", "plesk"}});
  ASSERT_EQ(r.code, 200) << r.body;
  // The pack has 12 checks and two are skipped: web1 has just an IPv4 address, and no database
  // variables were sent. That leaves 10 monitors.
  EXPECT_EQ(r.value()["monitors"].size(), 10u);
  EXPECT_EQ(r.value()["monitors"][0]["host"], web1);
  EXPECT_EQ(r.value()["skipped"], json({"resolver6 (no IPv6 address)", "db"}));
  // The audit event stores the number of monitors created, where the reply lists them.
  EXPECT_EQ(lastAudit()["data"], json({{"host", "web1"},
                                       {"pack", "plesk"},
                                       {"created", 10},
                                       {"skipped", {"resolver6 (no IPv6 address)", "db"}}}));

  // An unknown pack is the caller's mistake, not the server's.
  r = post(admin, "/hosts/web1/pack", {{"pack", "nosuch"}});
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.value()["error"], "no pack named \"nosuch\"");
  // A variable must be a string; the number 7 is refused, not converted.
  EXPECT_EQ(post(admin, "/hosts/web1/pack", {{"pack", "plesk"}, {"vars", {{"db_user", 7}}}}).code,
            400);
  EXPECT_EQ(post(admin, "/hosts/nosuch/pack", {{"pack", "plesk"}}).code, 404);
  // A global reader can see web1, hence 403 and not 404.
  EXPECT_EQ(post(token(support::read_only_global()), "/hosts/web1/pack", {{"pack", "plesk"}}).code,
            403);

  // Every actor sees the same catalogue.
  r = get(token(scope_of("host", {web1}, false)), "/packs");
  ASSERT_EQ(r.code, 200);
  const json packs = r.value()["packs"];
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]["name"], "plesk");
  ASSERT_EQ(packs[0]["checks"].size(), 12u);
  // The catalogue shows the templates themselves, with {host} left unfilled. These checks go by
  // position, so reordering the pack breaks them.
  EXPECT_EQ(packs[0]["checks"][0],
            json({{"role", "web"},
                  {"kind", "http"},
                  {"name", "{host} web"},
                  {"params", {{"status", "200-399"}, {"url", "https://{host}/"}}}}));
  EXPECT_EQ(packs[0]["checks"][9]["core"], false);
  EXPECT_EQ(packs[0]["checks"][9]["group"], "POP3");
  EXPECT_EQ(packs[0]["checks"][9]["interval"], "port");
  // Both variables were absent from the first request, which is why "db" was among its skipped
  // checks.
  EXPECT_EQ(packs[0]["checks"][11]["requires"], json({"db_user", "db_password"}));
}

}  // namespace
}  // namespace kestrane::api::testing
