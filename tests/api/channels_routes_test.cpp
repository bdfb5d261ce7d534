// The channel routes over a real store and a sealing key: what a put accepts and keeps, which
// stored secrets survive an update (only towards the same destination), the signature a test
// send carries at a real receiver, and a person's own channels.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "api/alerting_admin.hpp"
#include "api/alerting_admin_fixture.hpp"
#include "peers/http_receiver.hpp"
#include "peers/tcp_server.hpp"
#include "platform/crypto/crypto.hpp"
#include "store/inventory/hosts.hpp"

namespace kestrane::api::testing {
namespace {

TEST(ChannelConfig, IsEmptyObject) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},    {"null", true},     {"{}", true}, {" { } ", true}, {R"({"a":1})", false},
      {"[]", false}, {R"("{}")", false}, {"{", false},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(isEmptyObject(raw), want) << raw;
  }
}

TEST(ChannelConfig, SecretsKeptOnlyForTheSameKindAndDestination) {
  auto k = secrets::New(std::string(32, '\x11'));
  ASSERT_TRUE(k);
  struct Case {
    std::string kind, stored, given;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"webhook", R"({"url":"http://a/h","secret":"S"})", R"({"url":"http://a/h","secret":""})",
       true},
      {"webhook", R"({"url":"http://a/h","secret":"S"})", R"({"url":"http://a/h"})", true},
      {"webhook", R"({"url":"http://a/h","secret":"S"})", R"({"url":"http://b/h","secret":""})",
       false},
      {"webhook", R"({"url":"http://a/h","secret":"S"})", R"({"url":"http://a/h/","secret":""})",
       false},
      {"matrix", R"({"server":"https://m","room":"!r","token":"S"})",
       R"({"server":"https://m","room":"!x"})", true},
      {"matrix", R"({"server":"https://m","room":"!r","token":"S"})",
       R"({"server":"https://n","room":"!r"})", false},
      {"ntfy", R"({"topic":"t","token":"S"})", R"({"topic":"u","token":""})", true},
      {"ntfy", R"({"topic":"t","token":"S"})", R"({"server":"https://ntfy.sh","topic":"t"})", true},
      {"ntfy", R"({"topic":"t","token":"S"})", R"({"server":"https://evil.example","topic":"t"})",
       false},
      {"email", R"({"to":["a@x"],"smtp":"relay:587","password":"S"})",
       R"({"to":["b@x"],"smtp":"relay:587"})", true},
      {"email", R"({"to":["a@x"],"smtp":"relay:587","password":"S"})",
       R"({"to":["a@x"],"smtp":"other:587"})", false},
      {"email", R"({"to":["a@x"],"smtp":"relay:587","password":"S"})", R"({"to":["a@x"]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.given);
    store::Channel stored;
    stored.Kind = c.kind;
    stored.Config = *k->Seal(c.stored);
    auto merged = keepSecrets(c.given, c.kind, stored, &*k);
    ASSERT_TRUE(merged) << merged.error().message();
    if (c.kept) {
      EXPECT_NE(merged->find("\"S\""), std::string::npos) << *merged;
    } else {
      EXPECT_EQ(*merged, c.given);
    }
  }
  // Another kind never inherits, and a new value replaces the stored one.
  store::Channel hook;
  hook.Kind = "webhook";
  hook.Config = *k->Seal(R"({"url":"https://m","secret":"S"})");
  EXPECT_EQ(*keepSecrets(R"({"server":"https://m","room":"!r"})", "matrix", hook, &*k),
            R"({"server":"https://m","room":"!r"})");
  EXPECT_EQ(*keepSecrets(R"({"url":"https://m","secret":"T"})", "webhook", hook, &*k),
            R"({"url":"https://m","secret":"T"})");
  // A number in place of the secret is left for the factory to judge.
  EXPECT_EQ(*keepSecrets(R"({"url":"https://m","secret":5})", "webhook", hook, &*k),
            R"({"url":"https://m","secret":5})");
}

class ChannelRoutes : public AlertAdminTest {
 protected:
  // Public addresses, which no guard refuses, carried to two peers on loopback: 100.200.0.2 to
  // the quick one, any other to the one that hangs.
  void carry(const peers::TcpServer& hang, const peers::HttpReceiver& quick) {
    core().Dial = [hangPort = hang.port(), quickPort = quick.port()](
                      const base::Context& ctx, const std::string&, const std::string& addr) {
      const bool toQuick = addr.starts_with("100.200.0.2:");
      return platform::net::dial(ctx, *platform::net::IP::parse("127.0.0.2"),
                                 static_cast<std::uint16_t>(toQuick ? quickPort : hangPort));
    };
  }
};

TEST_F(ChannelRoutes, SignedAtTheReceiverAndNeverCarriedToANewAddress) {
  auto first = std::make_unique<peers::HttpReceiver>();
  peers::HttpReceiver second;
  Reply r = as_admin(
      "PUT", "/channels/hook",
      R"({"kind":"webhook","config":{"url":")" + first->url("/h") + R"(","secret":"s1"}})");
  ASSERT_EQ(r.code, 201) << r.body;
  EXPECT_EQ(r.body.find("s1"), std::string::npos);
  EXPECT_EQ(as_admin("GET", "/channels").body.find("s1"), std::string::npos);

  r = as_admin("PUT", "/channels/hook",
               R"({"config":{"url":")" + first->url("/h") + R"(","secret":""}})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["created"], false);
  r = as_admin("POST", "/channels/hook/test");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value(), json({{"ok", true}}));
  auto got = first->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("X-Kestrane-Signature"),
            "sha256=" + platform::hex_encode(platform::hmac_sha256("s1", got[0].body)));

  // Someone who cannot read the secret points the channel elsewhere: the secret stays behind.
  r = as_admin("PUT", "/channels/hook",
               R"({"config":{"url":")" + second.url("/h") + R"(","secret":""}})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(as_admin("POST", "/channels/hook/test").code, 200);
  got = second.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].has("X-Kestrane-Signature"));

  // Back to the first receiver, which then stops: the failed send is a 502 with its reason.
  ASSERT_EQ(
      as_admin("PUT", "/channels/hook", R"({"config":{"url":")" + first->url("/h") + R"("}})").code,
      200);
  first.reset();
  r = as_admin("POST", "/channels/hook/test");
  EXPECT_EQ(r.code, 502) << r.body;
  EXPECT_EQ(r.value()["ok"], false);
  EXPECT_FALSE(r.value()["error"].get<std::string>().empty());
  auto row = store::Channels(*st, store::Global(), false);
  ASSERT_TRUE(row);
  EXPECT_TRUE((*row)[0].LastOutcome.starts_with("failed: ")) << (*row)[0].LastOutcome;
  // Tests are not audited; the puts are.
  for (const auto& ev : audits()) {
    EXPECT_TRUE(ev.Summary.starts_with("channel.put")) << ev.Summary;
  }
}

TEST_F(ChannelRoutes, PutTable) {
  const std::string hook = R"("config":{"url":"http://127.0.0.2:9/h","secret":"k"})";
  ASSERT_EQ(as_admin("PUT", "/channels/ops", R"({"kind":"webhook",)" + hook + "}").code, 201);
  struct Case {
    std::string body;
    int code;
    std::string error;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {R"({"urgency":{"loud":2}})", 400,
       "urgency: loud is not one of critical, down, warning, info, recovery, test"},
      {R"({"urgency":{"critical":6}})", 400, "urgency: critical: a level from 1 to 5"},
      {R"({"urgency":{"critical":-1}})", 400, "urgency: critical: a level from 1 to 5"},
      {R"({"accepts":{"severities":["fatal"]}})", 400, "accepts: \"fatal\" is not a severity"},
      {R"({"accepts":{"kinds":["web"]}})", 400,
       "accepts: \"web\" is not a kind of monitoring (core, host, site)"},
      {R"({"config":{"url":"http://x","bogus":1}})", 400, ""},
      {R"({"colour":"red"})", 400, "body: unknown field \"colour\""},
      {R"({"urgency":{"critical":5,"test":2}})", 200, ""},
      {R"({"urgency":{"critical":0,"test":2}})", 200, ""},
      {R"({"accepts":{"severities":["down"],"kinds":["site"]}})", 200, ""},
      {R"({"config":{}})", 200, ""},
      {R"({"config":null})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = as_admin("PUT", "/channels/ops", c.body);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.value()["error"], c.error);
    }
  }
  // What stuck: critical went back to its default, test kept its level, the filter and the stored
  // configuration survived every update without one.
  Reply r = as_admin("GET", "/channels");
  ASSERT_EQ(r.code, 200);
  json ch = r.value()["channels"][0];
  EXPECT_EQ(ch["urgency"], json({{"test", 2}}));
  EXPECT_EQ(ch["accepts"], json({{"severities", {"down"}}, {"kinds", {"site"}}}));
  EXPECT_EQ(r.value()["kinds"],
            json({"discord", "matrix", "mattermost", "email", "webhook", "ntfy"}));
  EXPECT_FALSE(r.value().contains("mine"));
  EXPECT_EQ(json::parse(openedConfig(ch["id"]))["secret"], "k");

  // A creation with {} is the factory's to refuse; names are matched exactly.
  EXPECT_EQ(as_admin("PUT", "/channels/new", R"({"kind":"webhook","config":{}})").code, 400);
  EXPECT_EQ(as_admin("PUT", "/channels/new", R"({"kind":"webhook"})").code, 400);
  EXPECT_EQ(as_admin("PUT", "/channels/OPS", R"({"kind":"webhook",)" + hook + "}").code, 201);

  // Rename: onto a taken name 409; the same name does nothing and records nothing.
  EXPECT_EQ(as_admin("PUT", "/channels/ops", R"({"rename":"OPS"})").code, 409);
  const auto before = audits().size();
  EXPECT_EQ(as_admin("PUT", "/channels/ops", R"({"rename":"ops"})").code, 200);
  EXPECT_EQ(audits().size(), before + 1);  // the put alone
  r = as_admin("PUT", "/channels/ops", R"({"rename":"pager","enabled":false})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["channel"]["name"], "pager");
  EXPECT_EQ(r.value()["channel"]["enabled"], false);

  // Archived, then put again: the same row comes back, still off, not "created".
  const std::int64_t id = r.value()["channel"]["id"];
  ASSERT_EQ(as_admin("DELETE", "/channels/pager").code, 200);
  EXPECT_EQ(as_admin("DELETE", "/channels/pager").code, 404);
  r = as_admin("PUT", "/channels/pager", R"({"kind":"webhook"})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["created"], false);
  EXPECT_EQ(r.value()["channel"]["id"], id);
  EXPECT_EQ(r.value()["channel"]["enabled"], false);
}

// A channel's kind changes only together with a configuration the channel factory takes for
// the new kind; otherwise nothing changes, the name and the stored configuration included.
TEST_F(ChannelRoutes, AKindChangesOnlyWithAConfigurationForIt) {
  const std::string hook = R"({"url":"http://127.0.0.2:9/h","secret":"k"})";
  const std::int64_t id = channel("ops", hook).ID;
  struct Step {
    std::string body;
    int code;
    std::string error;  // the start of the answer's error when refused
    std::string kind, name;
  };
  const Step steps[] = {
      {R"({"kind":"ntfy"})", 400, "channel ops: a configuration is required", "webhook", "ops"},
      {R"({"kind":"ntfy","config":{}})", 400, "channel ops: a configuration is required", "webhook",
       "ops"},
      {R"({"kind":"ntfy","config":null,"rename":"pager"})", 400,
       "channel ops: a configuration is required", "webhook", "ops"},
      {R"({"kind":"ntfy","config":)" + hook + "}", 400, "", "webhook", "ops"},
      {R"({"kind":"matrix","config":{"topic":"ops-alerts"}})", 400, "", "webhook", "ops"},
      {R"({"kind":"webhook","urgency":{"test":2}})", 200, "", "webhook", "ops"},
      {R"({"kind":"ntfy","config":{"topic":"ops-alerts"}})", 200, "", "ntfy", "ops"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body);
    const std::string before = openedConfig(id);
    const Reply r = as_admin("PUT", "/channels/ops", step.body);
    EXPECT_EQ(r.code, step.code) << r.body;
    const auto stored = store::ChannelByID(*st, store::Global(), id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Kind, step.kind);
    EXPECT_EQ(stored->Name, step.name);
    if (step.code != 200) {
      EXPECT_TRUE(r.value()["error"].get<std::string>().starts_with(step.error)) << r.body;
      EXPECT_EQ(openedConfig(id), before);
    }
  }
  // The new kind holds its own configuration, nothing of the webhook's.
  EXPECT_EQ(json::parse(openedConfig(id)), json({{"topic", "ops-alerts"}}));
}

// A write that answers 4xx changes nothing; a write on a channel found by name updates that
// channel's row, whoever owns it, keeping its owner. Each step's outcome is the whole table of
// channels afterwards.
TEST_F(ChannelRoutes, RefusedWritesChangeNothingAndUpdatesKeepTheOwner) {
  const std::int64_t acme = customer("acme");
  Account bob = account("bob", scope_of("customer", {acme}, true));
  const std::string cfg = R"("config":{"url":"http://127.0.0.2:9/h"})";
  const std::int64_t ops = channel("ops", R"({"url":"http://127.0.0.2:9/o"})").ID;
  (void)channel("spare", R"({"url":"http://127.0.0.2:9/s"})");
  const std::int64_t team = channel("team", R"({"url":"http://127.0.0.2:9/t"})", acme).ID;
  const std::int64_t bobs = channel("bobs", R"({"url":"http://127.0.0.2:9/b"})", 0, bob.id).ID;
  // Every channel as id:owner:owner_user:name, by id.
  auto table = [&] {
    std::map<std::int64_t, std::string> rows;
    const auto all = store::Channels(*st, store::Global(), true);
    EXPECT_TRUE(all) << all.error().message();
    for (const auto& c : all.value_or(std::vector<store::Channel>{})) {
      rows[c.ID] = std::to_string(c.Owner) + ":" + std::to_string(c.OwnerUser) + ":" + c.Name;
    }
    std::string out;
    for (const auto& [id, r] : rows) out += std::to_string(id) + ":" + r + " ";
    return out;
  };
  auto want = [&](const std::string& o, const std::string& t, const std::string& b) {
    return std::to_string(ops) + ":0:0:" + o + " " + std::to_string(ops + 1) + ":0:0:spare " +
           std::to_string(team) + ":" + std::to_string(acme) + ":0:" + t + " " +
           std::to_string(bobs) + ":0:" + std::to_string(bob.id) + ":" + b + " ";
  };
  struct Step {
    std::string name, path, body;
    int code;
    std::string after;
  };
  const std::vector<Step> steps = {
      {"a rename with a refused urgency", "/channels/ops",
       R"({"rename":"pager","urgency":{"loud":1}})", 400, want("ops", "team", "bobs")},
      {"a rename with a refused configuration", "/channels/ops",
       R"({"rename":"pager","config":{"url":"http://x","bogus":1}})", 400,
       want("ops", "team", "bobs")},
      {"a rename onto a taken name", "/channels/ops", R"({"rename":"spare"})", 409,
       want("ops", "team", "bobs")},
      {"a rename-only put on a customer's channel", "/channels/team", R"({"rename":"crew"})", 200,
       want("ops", "crew", "bobs")},
      {"a put without owner on a customer's channel", "/channels/crew",
       R"({"kind":"webhook",)" + cfg + "}", 200, want("ops", "crew", "bobs")},
      {"a rename-only put on a person's channel", "/channels/bobs", R"({"rename":"bob2"})", 200,
       want("ops", "crew", "bob2")},
      {"then a put with a configuration", "/channels/bob2", R"({"kind":"webhook",)" + cfg + "}",
       200, want("ops", "crew", "bob2")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Reply r = as_admin("PUT", step.path, step.body);
    EXPECT_EQ(r.code, step.code) << r.body;
    EXPECT_EQ(table(), step.after);
  }
  // An owner named in the body picks that owner's channel of the name: here a new one.
  const Reply made =
      as_admin("PUT", "/channels/ops",
               R"({"kind":"webhook","owner":)" + std::to_string(acme) + "," + cfg + "}");
  ASSERT_EQ(made.code, 201) << made.body;
  EXPECT_EQ(made.value()["channel"]["owner"], acme);
  EXPECT_EQ(store::ChannelByID(*st, store::Global(), ops)->Name, "ops");
  // The person still finds their channel under its new name.
  EXPECT_EQ(as(bob, "PUT", "/channels/bob2", R"({"enabled":false})").code, 200);
}

TEST_F(ChannelRoutes, EmailChecksTheFilesRelayNotTheSavedOne) {
  const std::string body = R"({"kind":"email","config":{"to":["ops@example.org"]}})";
  ASSERT_TRUE(
      cfg.SetOverrides({{"mail.smtp", "relay.example.org:587"}, {"mail.from", "k@example.org"}}));
  EXPECT_EQ(as_admin("PUT", "/channels/mail", body).code, 400);
  cfg.mail.smtp = "relay.example.org:587";
  cfg.mail.from = "k@example.org";
  EXPECT_EQ(as_admin("PUT", "/channels/mail", body).code, 201);
}

TEST_F(ChannelRoutes, ReadOnlyAdministratorsAreRefusedEveryChange) {
  channel("ops", R"({"url":"http://127.0.0.2:9/h"})");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/channels/ops"}, {"DELETE", "/channels/ops"}, {"POST", "/channels/ops/test"}}) {
    Reply r = ask(reader, method, path, "{}");
    EXPECT_EQ(r.code, 403) << method << " " << path;
    EXPECT_EQ(r.value()["error"], "forbidden");
  }
  EXPECT_EQ(ask(reader, "GET", "/channels").code, 200);
}

// The operator's list grows with the customers and their people, so it is paged: by owner,
// name and id; "next" only while more follow; a limited token's pages hold only its
// customer's channels, and another's channel as the cursor gives nothing.
TEST_F(ChannelRoutes, TheListIsPagedByOwnerAndNameWithinTheScope) {
  const std::int64_t alpha = customer("alpha");
  const std::int64_t beta = customer("beta");
  const std::string tokA = token(scope_of("customer", {alpha}, true), "alpha");
  const Account ann = account("ann", scope_of("customer", {alpha}, true));
  std::vector<store::Channel> made;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "hook-" + std::to_string(100 - i);  // made against name order
    made.push_back(channel(name, R"({"url":"http://127.0.0.2:9/a"})", alpha));
    made.push_back(channel(name, R"({"url":"http://127.0.0.2:9/b"})", beta));
    made.push_back(channel(name, R"({"url":"http://127.0.0.2:9/o"})"));
  }
  // A person's channel shares an operator channel's owner and name: the id settles the order.
  made.push_back(channel("hook-90", R"({"url":"http://127.0.0.2:9/p"})", 0, ann.id));
  std::sort(made.begin(), made.end(), [](const store::Channel& a, const store::Channel& b) {
    return std::tie(a.Owner, a.Name, a.ID) < std::tie(b.Owner, b.Name, b.ID);
  });
  std::vector<std::int64_t> every, alphas;
  std::int64_t aBeta = 0;
  for (const auto& c : made) {
    every.push_back(c.ID);
    if (c.Owner == alpha) alphas.push_back(c.ID);
    if (c.Owner == beta) aBeta = c.ID;
  }
  expectPages("/channels", "channels",
              {{admin, 0, every, {61}},
               {admin, 25, every, {25, 25, 11}},
               {tokA, 9, alphas, {9, 9, 2}},
               {tokA, 20, alphas, {20}}},
              tokA, aBeta);
  // A cursor whose row is gone cannot place the page: it is refused, not taken for the end.
  const std::int64_t gone = made.back().ID + 1000;
  const Reply refused = as_admin("GET", "/channels?before=" + std::to_string(gone));
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.value()["error"], "before: channel #" + std::to_string(gone) +
                                          " is not in the list; list again from "
                                          "the top");
  // A person's own channels stay one answer.
  const json mine = as(ann, "GET", "/channels?limit=1").value();
  EXPECT_EQ(mine["mine"], true);
  EXPECT_EQ(mine["channels"].size(), 1u);
  EXPECT_FALSE(mine.contains("next"));
}

TEST_F(ChannelRoutes, APersonManagesTheirOwnChannels) {
  const std::int64_t acme = customer("acme");
  Account ann = account("ann", scope_of("customer", {acme}, false));
  Account bob = account("bob", scope_of("customer", {acme}, true));
  channel("team", R"({"url":"http://127.0.0.2:9/t"})", acme);
  channel("bobs", R"({"url":"http://127.0.0.2:9/b","secret":"bob-secret"})", 0, bob.id);

  // A read-only person still creates channels of their own.
  Reply r = as(ann, "PUT", "/channels/mine",
               R"({"kind":"webhook","config":{"url":"http://127.0.0.2:9/m"}})");
  ASSERT_EQ(r.code, 201) << r.body;
  EXPECT_EQ(r.value()["channel"]["owner_user"], ann.id);
  EXPECT_FALSE(r.value()["channel"].contains("owner"));

  r = as(ann, "GET", "/channels?archived=1");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.value()["mine"], true);
  ASSERT_EQ(r.value()["channels"].size(), 1u);
  EXPECT_EQ(r.value()["channels"][0]["name"], "mine");

  // Rename and switch off act on the row itself, though the scope cannot see it.
  r = as(ann, "PUT", "/channels/mine", R"({"rename":"pager","enabled":false})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["channel"]["name"], "pager");
  EXPECT_EQ(r.value()["channel"]["enabled"], false);
  auto own = store::ChannelsOfUser(*st, ann.id);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].Name, "pager");
  EXPECT_FALSE((*own)[0].Enabled);

  // Another person's channel of the same name is not a candidate: this is a creation.
  r = as(ann, "PUT", "/channels/bobs",
         R"({"kind":"webhook","config":{"url":"http://127.0.0.2:9/b"}})");
  ASSERT_EQ(r.code, 201) << r.body;
  EXPECT_EQ(json::parse(openedConfig(r.value()["channel"]["id"])).count("secret"), 0u);
  EXPECT_EQ(as(ann, "DELETE", "/channels/team").code, 404);

  EXPECT_EQ(as(ann, "DELETE", "/channels/pager").code, 200);
  EXPECT_EQ(as(ann, "DELETE", "/channels/pager").code, 404);
}

// A channel whose peer accepts and never answers: its test runs on a task of the engine's, the
// request answers at once that it runs on, a second test of the channel is refused at once,
// and each account has a bound of tests running, so that no loop of tests holds the API's
// workers.
TEST_F(ChannelRoutes, TestsOfAChannelThatNeverAnswersHoldNoRequest) {
  auto hang = std::make_unique<peers::TcpServer>(
      "127.0.0.2", [](int, std::stop_token stop) { peers::TcpServer::wait_until_stopped(stop); });
  peers::HttpReceiver quick;
  carry(*hang, quick);
  const std::string hanging = "http://100.200.0.1:" + std::to_string(hang->port()) + "/h";
  channel("hang", R"({"url":")" + hanging + R"("})");
  channel("hang2", R"({"url":")" + hanging + R"("})");
  channel("quick", R"({"url":"http://100.200.0.2:)" + std::to_string(quick.port()) + R"(/q"})");
  const std::int64_t acme = customer("acme");
  Account viewer = account("viewer", scope_of("customer", {acme}, false));
  for (const char* name : {"v1", "v2", "v3"}) {
    ASSERT_EQ(as(viewer, "PUT", std::string("/channels/") + name,
                 R"({"kind":"webhook","config":{"url":")" + hanging + R"("}})")
                  .code,
              201);
  }

  const struct {
    std::function<Reply()> send;
    int code;
    std::string says;
  } steps[] = {
      {[&] { return as_admin("POST", "/channels/hang/test"); }, 202, "still running"},
      {[&] { return as_admin("POST", "/channels/hang/test"); }, 409,
       "a test of this channel is still running"},
      {[&] { return as_admin("POST", "/channels/quick/test"); }, 200, ""},
      {[&] { return as_admin("POST", "/channels/hang2/test"); }, 202, "still running"},
      // The token has two tests running: a third waits for one of them to end.
      {[&] { return as_admin("POST", "/channels/quick/test"); }, 429,
       "too many channel tests are running for you"},
      // A read-only viewer's own channels count against the viewer.
      {[&] { return as(viewer, "POST", "/channels/v1/test"); }, 202, "still running"},
      {[&] { return as(viewer, "POST", "/channels/v1/test"); }, 409, "still running"},
      {[&] { return as(viewer, "POST", "/channels/v2/test"); }, 202, "still running"},
      {[&] { return as(viewer, "POST", "/channels/v3/test"); }, 429, "for you"},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(++n);
    const Reply r = step.send();
    EXPECT_EQ(r.code, step.code) << r.body;
    EXPECT_NE(r.body.find(step.says), std::string::npos) << r.body;
  }
  EXPECT_EQ(quick.requests().size(), 1u);

  // Once the peer goes away the tests end as failures on their channels, and the channel may
  // be tested again.
  hang.reset();
  Reply again;
  for (int i = 0; i < 2000; ++i) {
    again = as_admin("POST", "/channels/hang/test");
    if (again.code != 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(again.code, 502) << again.body;
  auto rows = store::Channels(*st, store::Global(), false);
  ASSERT_TRUE(rows);
  for (const auto& c : *rows) {
    if (c.Name == "hang") {
      EXPECT_TRUE(c.LastOutcome.starts_with("failed: ")) << c.LastOutcome;
    }
  }
}

// Many accounts of four customers, and two read-only viewers kept to a host, test channels
// that never answer: the administrator's own test still runs (the operators keep slots that
// no limited account takes), and so does the test of every customer that holds none.
TEST_F(ChannelRoutes, TestsFromManyAccountsLeaveTheOperatorsAndANewcomerASlot) {
  auto hang = std::make_unique<peers::TcpServer>(
      "127.0.0.2", [](int, std::stop_token stop) { peers::TcpServer::wait_until_stopped(stop); });
  peers::HttpReceiver quick;
  carry(*hang, quick);
  const std::string hanging =
      R"({"url":"http://100.200.0.1:)" + std::to_string(hang->port()) + R"(/h"})";
  const std::string answering =
      R"({"url":"http://100.200.0.2:)" + std::to_string(quick.port()) + R"(/q"})";
  channel("ops-quick", answering);
  const std::int64_t web = store::PutHost(*st, store::Global(), {.Name = "web-h"}, now)->host.ID;

  // Each account tests two hanging channels of its own; the replies are 202 or 429.
  const auto flood = [&](const Account& who, const std::string& tag) {
    for (int i = 0; i < 2; ++i) {
      const std::string name = fmt::format("{}-hang-{}", tag, i);
      channel(name, hanging, 0, who.id);
      const Reply r = as(who, "POST", "/channels/" + name + "/test");
      EXPECT_TRUE(r.code == 202 || r.code == 429) << tag << ": " << r.code << " " << r.body;
    }
  };
  // Two read-only viewers kept to a host first: they are not the operators' side.
  for (int v = 0; v < 2; ++v) {
    flood(account(fmt::format("keeper{}", v), scope_of("host", {web}, false)),
          fmt::format("keeper{}", v));
  }
  Reply r = as_admin("POST", "/channels/ops-quick/test");
  EXPECT_EQ(r.code, 200) << "beside the host's viewers: " << r.body;
  // Then eight accounts of four customers.
  for (int c = 0; c < 4; ++c) {
    const std::int64_t owner = customer(fmt::format("busy{}", c));
    for (int a = 0; a < 2; ++a) {
      flood(account(fmt::format("busy{}-{}", c, a), scope_of("customer", {owner}, false)),
            fmt::format("busy{}-{}", c, a));
    }
  }
  // Fourteen more customers, more than there are slots besides the operators', each testing a
  // channel that hangs (started without waiting for the outcome, so that none of them ends
  // meanwhile): every one holding none gets its test; one that holds one by now gets no second.
  std::vector<store::Scope> newcomers;
  std::vector<std::int64_t> lines;
  for (int c = 0; c < 14; ++c) {
    newcomers.push_back(scope_of("customer", {customer(fmt::format("new{}", c))}, false));
    lines.push_back(channel(fmt::format("new{}-hang", c), hanging).ID);
  }
  const std::int64_t second = channel("new13-hang-again", hanging).ID;
  using Test = engine::Engine::ChannelTest::State;
  for (int c = 0; c < 14; ++c) {
    const auto t = core().StartChannelTest(lines[c], fmt::format("new{}", c), newcomers[c],
                                           std::chrono::seconds(0), now);
    EXPECT_EQ(t.state, Test::running) << "newcomer " << c << ": " << static_cast<int>(t.state);
  }
  EXPECT_EQ(
      core().StartChannelTest(second, "new13", newcomers[13], std::chrono::seconds(0), now).state,
      Test::service_busy);
  const std::int64_t calm = customer("calm");
  Account calmOne = account("calm-one", scope_of("customer", {calm}, false));
  channel("calm-quick", answering, 0, calmOne.id);
  r = as(calmOne, "POST", "/channels/calm-quick/test");
  EXPECT_EQ(r.code, 200) << "a customer holding none: " << r.body;
  r = as_admin("POST", "/channels/ops-quick/test");
  EXPECT_EQ(r.code, 200) << "the operators: " << r.body;
  EXPECT_EQ(quick.requests().size(), 3u);
}

}  // namespace
}  // namespace kestrane::api::testing
