// The agent endpoints: authentication, enrolment, the push's order and sample window, the
// machine facts (differences, rechecks, address adoption), the recorded client address, the
// inventory endpoint without and with its callback, and bodies that are too deep or too large.
#include <string>

#include "base/text.hpp"
#include "checks/ssrf.hpp"
#include "fixture.hpp"
#include "ingress/facts.hpp"
#include "platform/net/ip.hpp"
#include "store/results/sample_readers.hpp"
#include "store/results/samples.hpp"

namespace kestrane::ingress::testing {
namespace {

std::string rfc(base::Time t) { return base::json_time(t); }

TEST_F(IngressTest, Authentication) {
  const std::string cred = enrol("web1");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string error;
    bool challenge;
  };
  const std::vector<Case> cases = {
      {"no header", {}, 401, "an agent credential is required", true},
      {"nothing after the word",
       {{"Authorization", "Bearer "}},
       401,
       "an agent credential is required",
       true},
      {"another case",
       {{"Authorization", "bearer " + cred}},
       401,
       "an agent credential is required",
       true},
      {"two blanks",
       {{"Authorization", "Bearer  " + cred}},
       401,
       "the credential is not valid",
       false},
      {"unknown credential",
       {{"Authorization", "Bearer kta_0000"}},
       401,
       "the credential is not valid",
       false},
      {"the credential", {{"Authorization", "Bearer " + cred}}, 200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/agent/v1/push", "/agent/v1/inventory"}) {
      Reply r = call("POST", path, "{}", c.headers);
      if (c.code == 200) {
        // Past authentication: the push answers, the inventory wants a source.
        EXPECT_NE(r.code, 401) << r.body;
        continue;
      }
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.value(), json({{"error", c.error}, {"status", c.code}}));
      EXPECT_EQ(r.headers.has("WWW-Authenticate"), c.challenge);
      if (c.challenge) {
        EXPECT_EQ(r.headers.get("WWW-Authenticate"), "Bearer realm=\"kestrane-agent\"");
      }
    }
  }
}

TEST_F(IngressTest, EnrolmentExchangesATokenOnceAndReplacesTheHostsAgent) {
  std::vector<std::string> enrolled;
  srv->OnEnrol = [&](const std::string& host) { enrolled.push_back(host); };
  const std::string token = joinToken();
  const json body = {{"token", token},
                     {"name", "Web1"},
                     {"version", "1.0"},
                     {"info", {{"memory", 8}, {"cores", 4}}}};
  Reply r = call("POST", "/agent/v1/enrol", body.dump(), {}, "192.0.2.9");
  ASSERT_EQ(r.code, 201) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  const std::string cred = r.value()["credential"];
  EXPECT_TRUE(cred.starts_with("kta_"));
  EXPECT_EQ(r.body, "{\"credential\":\"" + cred + "\",\"host\":\"web1\"}\n");
  EXPECT_EQ(enrolled, std::vector<std::string>{"web1"});
  EXPECT_EQ(agentOf(cred).Info, json({{"memory", 8}, {"cores", 4}}));
  auto ev = events("agent.enrolled");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Summary, "agent 1.0 enrolled from 192.0.2.9");
  EXPECT_EQ(ev[0].SubjectID, hostNamed("web1").ID);

  r = call("POST", "/agent/v1/enrol", body.dump());
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.value(), json({{"error", "the join token is not valid"}, {"status", 403}}));

  // A token made without a host cannot take the machine over under a folded name.
  r = call("POST", "/agent/v1/enrol",
           json({{"token", joinToken()}, {"name", "WEB1 "}, {"version", "9"}}).dump());
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(push(cred, json::object()).code, 200);

  // An agent reinstalled on its machine enrols again; the earlier credential stops working.
  const std::string again = enrol("web1");
  EXPECT_EQ(push(again, json::object()).code, 200);
  EXPECT_EQ(push(cred, json::object()).value()["error"], "the credential is not valid");

  // Neither secret reaches the log.
  const std::string logged = logText();
  EXPECT_EQ(logged.find(token), std::string::npos);
  EXPECT_EQ(logged.find(cred), std::string::npos);
  EXPECT_NE(logged.find("enrol refused"), std::string::npos);
}

TEST_F(IngressTest, EnrolmentRefusals) {
  json big = json::object();
  big["blob"] = std::string(20000, 'x');
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string error;  // exact, or a prefix when it ends with "…"
  };
  const std::vector<Case> cases = {
      {"no token", R"({"name":"web1"})", 400, "a join token is required"},
      {"null body", "null", 400, "a join token is required"},
      {"not JSON", "{\"token\":", 400, "bad JSON: …"},
      {"a list", "[]", 400, "bad JSON: a JSON object is expected, not array"},
      {"wrong type", R"({"token":7})", 400, "bad JSON: token: a string is expected, not number"},
      {"facts not an object", R"({"token":"ktj_x","info":[1]})", 400,
       "bad JSON: info: an object is expected, not array"},
      {"facts too large", json({{"token", "ktj_x"}, {"info", big}}).dump(), 400,
       "agent info: 20011 bytes is not a host description"},
      {"too large", std::string(kEnrolLimit + 1, ' '), 400,
       "bad JSON: the body is larger than 65536 bytes"},
      {"too deep", std::string(10000, '['), 400, "bad JSON: nested deeper than 256 levels"},
      {"unknown token", R"({"token":"ktj_0123","name":"web1"} trailing)", 403,
       "the join token is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("POST", "/agent/v1/enrol", c.body);
    EXPECT_EQ(r.code, c.code);
    const std::string error = r.value().value("error", "");
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
      EXPECT_EQ(error.find("last read"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_TRUE(events("agent.enrolled").empty());
}

TEST_F(IngressTest, TooManySamplesStillRefreshAgentAndFacts) {
  const std::string cred = enrol("web1");
  std::vector<std::int64_t> changed;
  srv->OnMachineChanged = [&](std::int64_t host) { changed.push_back(host); };
  json samples = json::array();
  for (int i = 0; i < 5001; ++i) samples.push_back({{"ts", rfc(now())}, {"load1", i}});
  Reply r = push(
      cred,
      {{"version", "2.0"}, {"interval", 30}, {"info", {{"memory", 16}}}, {"samples", samples}});
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.value()["error"], "too many samples in one push (5000 at most)");
  const store::Agent a = agentOf(cred);
  EXPECT_EQ(a.Version, "2.0");
  EXPECT_EQ(a.Interval, 30);
  EXPECT_EQ(a.LastSeen, now());
  EXPECT_EQ(a.Info, json({{"memory", 16}}));
  EXPECT_EQ(changed, std::vector<std::int64_t>{a.Host});
  auto stored = store::Samples(*st, store::Global(), a.Host, now() - 1h, now() + 1h, 0);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());

  // An interval of zero or less is taken as 15 s.
  EXPECT_EQ(push(cred, {{"interval", -3}}).code, 200);
  EXPECT_EQ(agentOf(cred).Interval, 15);
}

// One agent may not make its host's pages cost gigabytes: a sample's accounts are stored
// folded to the busiest, and a list of hardware past its bound refuses the push, naming it.
TEST_F(IngressTest, SamplesAreHeldToTheirBounds) {
  const std::string cred = enrol("web1");
  json users = json::array();
  for (int i = 0; i < 2000; ++i) {
    users.push_back({{"name", "u" + std::to_string(i)}, {"uid", i}, {"cpu", i % 7}, {"n", 1}});
  }
  json samples = json::array();
  for (int i = 0; i < 3; ++i) {
    samples.push_back({{"ts", rfc(now() - std::chrono::seconds(60 * i))},
                       {"extra", {{"users", users}, {"temps", {{"cpu", 41}}}}}});
  }
  Reply r = push(cred, {{"samples", samples}});
  ASSERT_EQ(r.code, 200) << r.body;
  const std::int64_t host = agentOf(cred).Host;
  auto walks = store::UserWalks(base::Context::background(), *st, store::Global(), host, now() - 1h,
                                now() + 1min, 60'000);
  ASSERT_TRUE(walks) << walks.error().message();
  ASSERT_EQ(walks->size(), 3u);
  for (const auto& w : *walks) {
    // The busiest by CPU and by memory may be the same accounts: at most 300 are kept.
    const json read = json::parse(w.Extra)["users"];
    ASSERT_LE(read.size(), store::kSampleAccounts + 1);
    int procs = 0, others = 0;
    for (const json& u : read) {
      procs += u["n"].get<int>();
      if (u["name"] == "others" && u["uid"] == -1) ++others;
    }
    EXPECT_EQ(others, 1);
    EXPECT_EQ(procs, 2000);  // nothing lost: the rest is summed
  }

  json sensors = json::object();
  for (int i = 0; i < 60'000; ++i) sensors["s" + std::to_string(i)] = 40;
  r = push(cred, {{"samples", {{{"ts", rfc(now())}, {"extra", {{"temps", sensors}}}}}}});
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.value()["error"], "bad JSON: samples[0]: extra.temps: 60000 entries, 1024 at most");
}

TEST_F(IngressTest, SampleWindowKeepsBothBounds) {
  const std::string cred = enrol("web1");
  EXPECT_EQ(push(cred, {{"samples", json::array()}}).body, "{\"dropped\":0,\"stored\":0}\n");
  const json samples = {
      {{"ts", rfc(now() + 5min)}, {"load1", 1}},
      {{"ts", rfc(now() + 5min + 1s)}, {"load1", 2}},
      {{"load1", 3}},
      nullptr,
      {{"ts", rfc(now() - 7 * 24h)}, {"load1", 4}},
      {{"ts", rfc(now() - 7 * 24h - 1s)}, {"load1", 5}},
      {{"ts", rfc(now())}, {"load1", 157}, {"extra", {{"temps", {{"cpu", 41}}}}}},
  };
  Reply r = push(cred, {{"samples", samples}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value(), json({{"dropped", 4}, {"stored", 3}}));
  auto stored =
      store::Samples(*st, store::Global(), agentOf(cred).Host, now() - 8 * 24h, now() + 1h, 0);
  ASSERT_TRUE(stored) << stored.error().message();
  std::vector<std::int64_t> loads;
  for (const auto& s : *stored) loads.push_back(s.Load1);
  EXPECT_EQ(loads, (std::vector<std::int64_t>{4, 157, 1}));

  // A sample that does not read is the whole push's fault, before anything is recorded.
  r = push(cred, {{"samples", {{{"ts", "yesterday"}}}}});
  EXPECT_EQ(r.code, 400);
  EXPECT_TRUE(r.value()["error"].get<std::string>().starts_with("bad JSON: samples[0]: "))
      << r.body;
}

TEST_F(IngressTest, FactsDifferencesAndRechecks) {
  const std::string cred = enrol("web1");  // no facts at enrolment
  std::vector<std::int64_t> changed;
  srv->OnMachineChanged = [&](std::int64_t host) { changed.push_back(host); };
  const json full = {{"cpu", "Xeon"},  {"cores", 4},      {"memory", 8},
                     {"os", "Debian"}, {"kernel", "6.1"}, {"hostname", "web1"}};
  struct Step {
    const char* name;
    json facts;
    bool recheck;
    std::string event;  // "" = none
  };
  json memory16 = full;
  memory16["memory"] = 16;
  json kernelLatest = memory16;
  kernelLatest["kernel_latest"] = "6.2";
  json huge = kernelLatest;
  huge["memory"] = 1000000;
  const std::vector<Step> steps = {
      {"first facts", full, true, ""},
      {"the same again", full, false, ""},
      {"more memory", memory16, true, "the machine changed: memory 8 \u2192 16"},
      {"a newer kernel offered", kernelLatest, true, ""},
      {"a large number", huge, true, "the machine changed: memory 16 \u2192 1e+06"},
      {"facts emptied", json::object(), true,
       "the machine changed: cpu Xeon \u2192 <nil>; cores 4 \u2192 <nil>; memory 1e+06 \u2192 "
       "<nil>; os Debian \u2192 <nil>; kernel 6.1 \u2192 <nil>; hostname web1 \u2192 <nil>"},
      {"full again after empty", full, true, ""},
  };
  const std::int64_t host = agentOf(cred).Host;
  std::size_t eventsBefore = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    changed.clear();
    clock.advance(kChangedEvery);  // each change far enough from the last one told
    ASSERT_EQ(push(cred, {{"info", s.facts}}).code, 200);
    EXPECT_EQ(changed, s.recheck ? std::vector<std::int64_t>{host} : std::vector<std::int64_t>{});
    auto ev = events("host.changed");
    if (s.event.empty()) {
      EXPECT_EQ(ev.size(), eventsBefore);
    } else {
      ASSERT_EQ(ev.size(), eventsBefore + 1);
      EXPECT_EQ(ev[0].Summary, s.event);
      EXPECT_EQ(ev[0].SubjectID, host);
    }
    eventsBefore = ev.size();
    EXPECT_EQ(agentOf(cred).Info, s.facts);
  }
  // A push without facts leaves them as they are.
  ASSERT_EQ(push(cred, {{"info", nullptr}}).code, 200);
  EXPECT_EQ(agentOf(cred).Info, full);
}

// Facts that change on every push: at most one host.changed event per host per kChangedEvery,
// the changes in between folded into the next event, which tells the difference from what the
// last one told; every push still asks for the recheck and stores its facts.
TEST_F(IngressTest, ChangesOnEveryPushAreFoldedIntoOneEventAWhile) {
  const std::string cred = enrol("web1", {{"memory", 1}, {"cores", 1}});
  std::size_t rechecks = 0;
  srv->OnMachineChanged = [&](std::int64_t) { ++rechecks; };
  const auto facts = [](int memory) { return json{{"memory", memory}, {"cores", 1}}; };
  // An hour of pushes every 15 s, the memory different each time.
  for (int k = 2; k <= 241; ++k) {
    clock.advance(15s);
    ASSERT_EQ(push(cred, {{"info", facts(k)}}).code, 200);
  }
  EXPECT_EQ(rechecks, 240u);
  EXPECT_EQ(agentOf(cred).Info, facts(241));
  const auto told = events("host.changed");
  ASSERT_EQ(told.size(), 6u) << "one event per ten minutes, not 240";
  EXPECT_EQ(told.back().Summary, "the machine changed: memory 1 \u2192 2");
  // The next one tells where the memory went from the last value told, whatever came between.
  EXPECT_EQ(told[told.size() - 2].Summary, "the machine changed: memory 2 \u2192 42");
  // A change after a quiet while is told at once; one back to what was told is no change.
  clock.advance(kChangedEvery);
  ASSERT_EQ(push(cred, {{"info", facts(5)}}).code, 200);
  ASSERT_EQ(events("host.changed").size(), 7u);
  EXPECT_EQ(events("host.changed").front().Summary, "the machine changed: memory 202 \u2192 5");
  clock.advance(1min);
  ASSERT_EQ(push(cred, {{"info", facts(6)}}).code, 200);
  clock.advance(kChangedEvery);
  ASSERT_EQ(push(cred, {{"info", facts(5)}}).code, 200);
  EXPECT_EQ(events("host.changed").size(), 7u);
}

TEST_F(IngressTest, PublicAddressesAreAdoptedOnlyByAHostWithoutAny) {
  const json facts = {{"addresses",
                       {"10.0.0.5", "2a01:4f8::7", "fe80::1", "198.7.7.7", "127.0.0.1", "garbage",
                        7, "2a01:4f8::7"}}};
  const std::string bare = enrol("bare");
  ASSERT_EQ(push(bare, {{"info", facts}}).code, 200);
  EXPECT_EQ(hostNamed("bare").Addresses, (std::vector<std::string>{"198.7.7.7", "2a01:4f8::7"}));
  EXPECT_TRUE(events("host.address").empty());

  store::Host declared;
  declared.Name = "declared";
  declared.Addresses = {"198.7.7.7"};
  ASSERT_TRUE(store::PutHost(*st, store::Global(), declared, now()));
  const std::string cred = enrol("declared");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(push(cred, {{"info", facts}}).code, 200);
    clock.advance(kChangedEvery);  // told again while pushes still show it, once a while
  }
  EXPECT_EQ(hostNamed("declared").Addresses, std::vector<std::string>{"198.7.7.7"});
  auto ev = events("host.address");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Summary, "the machine answers on 2a01:4f8::7, which is not declared here");
}

// An agent that lists many undeclared addresses on every push adds one short event a while,
// not one event of every address per push.
TEST_F(IngressTest, UndeclaredAddressesAreToldOnceAWhileAndCut) {
  store::Host declared;
  declared.Name = "many";
  declared.Addresses = {"198.7.7.7"};
  ASSERT_TRUE(store::PutHost(*st, store::Global(), declared, now()));
  const std::string cred = enrol("many");
  json listed = json::array();
  for (int i = 0; i < 1200; ++i) {
    listed.push_back("93." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1");
  }
  const json facts = {{"addresses", listed}};
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(push(cred, {{"info", facts}}).code, 200);
    clock.advance(1s);
  }
  auto ev = events("host.address");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_LE(ev[0].Summary.size(), base::kPeerTextMax + 80);
  EXPECT_TRUE(ev[0].Summary.starts_with("the machine answers on 93.0.0.1, ")) << ev[0].Summary;
  clock.advance(kChangedEvery);
  ASSERT_EQ(push(cred, {{"info", facts}}).code, 200);
  EXPECT_EQ(events("host.address").size(), 2u);
}

// What an agent may declare is what the address guard would dial: every special-purpose
// address (and the mapped, NAT64 and 6to4 forms of one) is left out, whatever its kind, and the
// guard itself is asked what it refuses.
// The change note quotes the agent's facts cut like any peer's words, and still tells what
// changed.
TEST(FactsDifference, AgentWordsAreCut) {
  const json was = {{"os", std::string(10'000, 'a')}, {"memory", 8}};
  const json is = {{"os", std::string(10'000, 'b')}, {"memory", 16}};
  const std::string note = factsDifference(was, is);
  EXPECT_LE(note.size(), 2 * base::kPeerTextMax + 40);
  EXPECT_TRUE(note.starts_with("memory 8 \u2192 16; os aaa")) << note.substr(0, 40);
  EXPECT_NE(note.find("\u2026 \u2192 bbb"), std::string::npos);
  EXPECT_TRUE(machineChanged(was, is, note));
}

TEST(AdoptedAddresses, OnlyWhatTheGuardCallsPublic) {
  const std::pair<const char*, bool> cases[] = {
      {"100.64.0.1", false},
      {"0.1.2.3", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"240.0.0.1", false},
      {"192.0.0.9", false},
      {"198.51.100.4", false},
      {"203.0.113.4", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"192.168.1.1", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:192.168.1.1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::a00:1", false},
      {"2002:a00:1::1", false},
      {"100::1", false},
      {"2001:db8::1", false},
      {"fd00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"8.8.8.8", true},
      {"198.7.7.7", true},
      {"::ffff:8.8.8.8", true},
      {"2a01:4f8::7", true},
      {"2002:808:808::1", true},
  };
  for (const auto& [text, adopted] : cases) {
    SCOPED_TRACE(text);
    const auto ip = platform::net::IP::parse(text);
    ASSERT_TRUE(ip);
    const bool guardDials = !checks::Validate(*ip, checks::Options{}).has_value();
    EXPECT_EQ(guardDials, adopted);
    const auto got = publicAddresses(json{{"addresses", {text}}});
    EXPECT_EQ(!got.empty(), guardDials);
  }
}

// The recorded address is the request's client address: the header is read by the server
// (for the proxies it names) and never by the ingress, whoever the peer is.
TEST_F(IngressTest, RecordedAddressIsTheClientAddress) {
  const std::string cred = enrol("web1");
  struct Case {
    const char* name;
    std::string peer;
    std::string forwarded;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"no proxy", "192.0.2.50", "", "192.0.2.50"},
      {"local peer's header", "127.0.0.1", "203.0.113.9", "127.0.0.1"},
      {"remote peer's header", "192.0.2.50", "203.0.113.9", "192.0.2.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.forwarded.empty()) h.emplace_back("X-Forwarded-For", c.forwarded);
    ASSERT_EQ(push(cred, json::object(), h, c.peer).code, 200);
    EXPECT_EQ(agentOf(cred).LastAddr, c.recorded);
  }
}

// A version is a short word: a long one, from the enrolment or any push, is stored, listed
// and told cut at a character boundary, so the agents' record never holds what a push sent.
TEST_F(IngressTest, TheVersionIsCutLikeTheOtherAgentTexts) {
  const std::string cut = std::string(store::kAgentVersionBytes - 3, 'v') + "\u2026";
  const std::string euros = std::string(62, 'e') + "\u20ac\u20ac";  // 68 bytes, cut in a character
  struct Case {
    const char* name;
    std::string sent;
    std::string stored;
  } cases[] = {
      {"short", "2.4.1-rc2", "2.4.1-rc2"},
      {"at the bound", std::string(store::kAgentVersionBytes, 'v'),
       std::string(store::kAgentVersionBytes, 'v')},
      {"one past", std::string(store::kAgentVersionBytes + 1, 'v'), cut},
      {"seven megabytes", std::string(7u << 20, 'v'), cut},
      {"a character across the bound", euros, std::string(61, 'e') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An enrolment body is at most 64 KiB; a push may carry the whole text.
    const std::string atEnrol = c.sent.substr(0, 32u << 10);
    json body = {{"token", joinToken("web1")}, {"name", "web1"}, {"version", atEnrol}};
    const Reply enrolled = call("POST", "/agent/v1/enrol", body.dump());
    ASSERT_EQ(enrolled.code, 201) << enrolled.body.substr(0, 200);
    const std::string cred = enrolled.value().value("credential", "");
    EXPECT_EQ(agentOf(cred).Version, c.stored);
    ASSERT_EQ(push(cred, json::object()).code, 200);
    ASSERT_EQ(push(cred, {{"version", c.sent}}).code, 200);
    EXPECT_EQ(agentOf(cred).Version, c.stored);
    const auto told = events("agent.enrolled");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front().Summary, "agent " + c.stored + " enrolled from 192.0.2.50");
    EXPECT_LT(logText().size(), 1u << 20) << "the log tells the cut version";
  }
}

TEST_F(IngressTest, InventoryWaitsForItsCallback) {
  const std::string cred = enrol("panel1");
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + cred}};
  const json doc = {
      {"source", "plesk"},
      {"clients", {{{"id", 1}, {"login", "admin"}, {"type", "admin"}}}},
      {"domains", {{{"id", 5}, {"name", "a.test"}}, {{"id", 6}, {"name", "b.test"}}}}};
  Reply r = call("POST", "/agent/v1/inventory", doc.dump(), auth);
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.value()["error"], "the server is not taking inventories");

  json noSource = doc;
  noSource["source"] = "";
  EXPECT_EQ(call("POST", "/agent/v1/inventory", noSource.dump(), auth).value()["error"],
            "inventory: a source is required");
  r = call("POST", "/agent/v1/inventory", R"({"source":"plesk","domains":[{"id":"5"}]})", auth);
  EXPECT_EQ(r.value()["error"],
            "inventory: domains[0].id: a whole number within 64 bits is "
            "expected, not string");
  // Only the first 8 MiB are read: a longer document breaks off.
  std::string longDoc =
      R"({"source":"plesk","problems":[")" + std::string(kInventoryLimit, 'x') + R"("]})";
  r = call("POST", "/agent/v1/inventory", longDoc, auth);
  EXPECT_EQ(r.code, 400);
  EXPECT_TRUE(r.value()["error"].get<std::string>().starts_with("inventory: ")) << r.body;

  std::string taken;
  srv->OnInventory = [&](std::int64_t, const std::string& name,
                         const inventory::Inventory& inv) -> base::Result<void> {
    taken = name + ": " + std::to_string(inv.Domains.size());
    if (inv.Method == "fail") return base::fail("panel <b> & co said no");
    if (inv.Method == "busy") return base::fail(base::ErrKind::conflict, "another apply runs");
    if (inv.Domains.empty()) return base::fail(base::ErrKind::invalid, "domains: none");
    return {};
  };
  r = call("POST", "/agent/v1/inventory", doc.dump(), auth);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "{\"clients\":1,\"domains\":2,\"ok\":true}\n");
  EXPECT_EQ(taken, "panel1: 2");

  json failing = doc;
  failing["method"] = "fail";
  r = call("POST", "/agent/v1/inventory", failing.dump(), auth);
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body,
            "{\"error\":\"inventory: panel \\u003cb\\u003e \\u0026 co said no\",\"status\":500}\n");

  // What the document or the moment got wrong is the sender's to know, never a 500.
  const struct {
    json doc;
    int code;
    std::string error;
  } refused[] = {
      {{{"source", "plesk"}}, 400, "inventory: domains: none"},
      {{{"source", "plesk"}, {"domains", json::array()}}, 400, "inventory: domains: none"},
      {{{"source", "plesk"}, {"method", "busy"}, {"domains", doc["domains"]}},
       409,
       "inventory: another apply runs"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.doc.dump());
    r = call("POST", "/agent/v1/inventory", c.doc.dump(), auth);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.value()["error"], c.error);
  }
}

TEST_F(IngressTest, RouterAnswersOtherMethodsAndPaths) {
  Reply r = call("GET", "/agent/v1/push", "");
  EXPECT_EQ(r.code, 405);
  EXPECT_EQ(r.headers.get("Allow"), "POST");
  r = call("POST", "/agent/v1/nowhere", "{}");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(IngressTest, DeepAndLargePushBodiesAreRefusedUnread) {
  const std::string cred = enrol("web1");
  const base::Time seen = agentOf(cred).LastSeen;
  clock.advance(1min);
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + cred}};
  std::string deep = R"({"samples":[{"ts":"2026-03-14T12:00:00Z","extra":)";
  deep += std::string(200000, '[') + std::string(200000, ']') + "}]}";
  Reply r = call("POST", "/agent/v1/push", deep, auth);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.value()["error"], "bad JSON: nested deeper than 256 levels");
  r = call("POST", "/agent/v1/push", std::string(kPushLimit + 1, ' '), auth);
  EXPECT_EQ(r.value()["error"], "bad JSON: the body is larger than 8388608 bytes");
  // Refused before anything was recorded.
  EXPECT_EQ(agentOf(cred).LastSeen, seen);
}

}  // namespace
}  // namespace kestrane::ingress::testing
