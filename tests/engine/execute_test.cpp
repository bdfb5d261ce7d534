// Execution: run timeouts, pairing, page-signature verdicts, lenient parameters, the HTTP
// road against a real nginx, and the first settling steps.
#include <gtest/gtest.h>

#include "engine/impl.hpp"
#include "engine/run/internal.hpp"
#include "fixture.hpp"
#include "peers/dns_server.hpp"
#include "peers/nginx.hpp"
#include "signatures/signatures.hpp"
#include "store/results/results.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

// Drives an engine built over a temporary store and checks how one check run is timed, paired,
// judged, settled and published. Pure decisions are called directly with tables of inputs. The
// rest follow a fixed order: configuration and monitors first, then the engine, then load, then a
// bus subscription, and only then settle or execute, so that the run's messages land in the
// subscriber's queue. Time comes from the fixture's clock wherever make() builds the engine, which
// keeps expected due times and pair ids exact.
class Execute : public EngineTest {};

TEST_F(Execute, TimeoutFor) {
  // For http this is both a ceiling and the default: a monitor's own 10 s stands, 30 s is cut to
  // 20 s, and 0 means none was set and gives 20 s. The sitemap and tls rows show kinds with a
  // fixed limit that neither this setting nor the monitor's own number moves.
  cfg.checks.timeout = config::Duration{20s};
  EngineImpl& e = make();
  struct Case {
    std::string kind;
    int own;
    base::Duration want;
  } cases[] = {
      {"http", 10, 10s},    {"http", 30, 20s},   {"http", 0, 20s},
      {"sitemap", 10, 90s}, {"sitemap", 0, 90s}, {"tls", 20, 10s},  // the kind's own 10 s
  };
  for (const auto& c : cases) {
    planned p;
    p.TargetRow.Kind = c.kind;
    p.Timeout = c.own;
    EXPECT_EQ(e.timeoutFor(p), c.want) << c.kind << " " << c.own;
  }
}

TEST_F(Execute, AlternatesFamiliesOnDualStackNames) {
  peers::DnsServer dns("127.0.0.3", {{"dual.test", {"127.0.0.2", "2001:db8::5"}},
                                     {"six.test", {"2001:db8::6"}},
                                     {"four.test", {"127.0.0.2"}}});
  host("web1", {"127.0.0.2", "2001:db8::5", "2001:db8::6"});
  cfg.resolvers = {dns.server()};
  const auto m = monitor("http", {{"url", "http://dual.test/"}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  auto p = e.live(m.Target);
  const auto o = e.options(*e.entry(m.Target));
  const auto ctx = base::Context::background();
  // The last argument is the family asked for, with 0 leaving the choice to the engine. The turn
  // is kept on the entry as lastFam, so the calls depend on their order: 4, then 6, then a request
  // for 6 that uses up no turn, then 4 again.
  EXPECT_EQ(e.alternate(ctx, o, p, "dual.test", 0), 4);
  EXPECT_EQ(e.alternate(ctx, o, p, "dual.test", 0), 6);
  EXPECT_EQ(e.alternate(ctx, o, p, "dual.test", 6), 6);  // asked for: as it is, no turn taken
  EXPECT_EQ(e.alternate(ctx, o, p, "dual.test", 0), 4);
  EXPECT_EQ(e.entry(m.Target)->lastFam, 4);
  // A name with addresses of one family gets that family whatever the turn. A name that doesn't
  // resolve, or an empty one, gives 0, meaning no family was chosen.
  EXPECT_EQ(e.alternate(ctx, o, p, "six.test", 0), 6);
  EXPECT_EQ(e.alternate(ctx, o, p, "four.test", 0), 4);
  EXPECT_EQ(e.alternate(ctx, o, p, "missing.test", 0), 0);
  EXPECT_EQ(e.alternate(ctx, o, p, "", 0), 0);
}

// Builds an outcome with just the two fields the pairing cases vary, status and total time.
checks::HTTPOutcome answer(std::string status, base::Duration total) {
  checks::HTTPOutcome o;
  o.Result.Status = std::move(status);
  o.Result.Total = total;
  return o;
}

// In "auto" a run is paired when its second argument is true or when an "ok" answer took longer
// than the threshold. The comparison is strict, so 801 ms against 800 ms pairs and exactly 800 ms
// does not. A slow failure or an empty list never counts as slow. "always" still needs the flag,
// and "off" wins over it.
TEST(Pairing, Decision) {
  const std::vector<checks::HTTPOutcome> slow = {answer("ok", 801ms)};
  const std::vector<checks::HTTPOutcome> edge = {answer("ok", 800ms)};
  const std::vector<checks::HTTPOutcome> down = {answer("down", 5s)};
  EXPECT_TRUE(pairDecision("auto", false, slow, 800ms));
  EXPECT_FALSE(pairDecision("auto", false, edge, 800ms));
  EXPECT_FALSE(pairDecision("auto", false, down, 800ms));
  EXPECT_FALSE(pairDecision("auto", false, {}, 800ms));
  EXPECT_FALSE(pairDecision("always", false, slow, 800ms));
  EXPECT_TRUE(pairDecision("always", true, edge, 800ms));
  EXPECT_TRUE(pairDecision("auto", true, edge, 800ms));
  EXPECT_FALSE(pairDecision("off", true, slow, 800ms));
}

TEST(Params, DecodedLeniently) {
  // A value of the wrong type falls back to the field's default instead of spoiling the rest: the
  // string "3" leaves Follow at 0, while 6.0 is accepted as 6. The unknown key is ignored, and of
  // the two headers only the one with a string value survives. Text that isn't JSON gives default
  // parameters, not an error.
  auto p = lenient_http_params(
      R"({"url":"http://a.test/","follow":"3","paired":true,"family":6.0,"extra":1,
          "headers":{"x":"1","y":2}})");
  EXPECT_EQ(p.URL, "http://a.test/");
  EXPECT_EQ(p.Follow, 0);
  EXPECT_TRUE(p.Paired);
  EXPECT_EQ(p.Family, 6);
  EXPECT_EQ(p.Headers.size(), 1u);
  auto bad = lenient_http_params("[not json");
  EXPECT_TRUE(bad.URL.empty());
  auto t = lenient_tls_params(R"({"host":"b.test","port":8443,"family":"4"})");
  EXPECT_EQ(t.Host, "b.test");
  EXPECT_EQ(t.Port, 8443);
  EXPECT_EQ(t.Family, 0);
}

class Recognise : public EngineTest {
 protected:
  // Builds the engine directly because make() passes no signature set. It also skips make()'s
  // clock hook, so tests using it should not rely on now() matching the engine's time. The fixture
  // owns the result, and TearDown drops it before closing the store.
  EngineImpl& withSignatures() {
    auto set = std::make_shared<signatures::Set>();
    auto added = set->add("test.yaml", R"(
- id: edge-origin
  class: error
  software: EdgeCo
  status: [502, 522]
  headers:
    server: edgeco
- id: parked-page
  class: parked
  software: Parkr
  body_any: ["this domain is parked"]
- id: soon-page
  class: coming-soon
  software: Builder
  body_any: ["launching soon"]
- id: edge-challenge
  class: challenge
  software: EdgeCo
  headers:
    cf-mitigated: challenge
)");
    EXPECT_TRUE(added) << added.error().message();
    eng = std::make_unique<Engine>(cfg, *st, set, nullptr, &log);
    return core();
  }
};

TEST_F(Recognise, SignatureVerdicts) {
  EngineImpl& e = withSignatures();
  // The first four members are what goes into the outcome, and the rest is what recognise must
  // leave there. The same 502 page is read two ways: with the CDN known it is "shielded" and its
  // problem is cleared, without it the site is "down" with class "content". "Server" matches the
  // signature's "server", so header names compare without regard to case.
  struct Case {
    int http;
    std::vector<platform::net::Header> headers;
    std::string body, cdn;
    std::string status, cls, error, signature;
    std::vector<std::string> problems;
  } cases[] = {
      {522,
       {{"Server", "edgeco"}},
       "",
       "",
       "down",
       "connect",
       "EdgeCo could not reach the site (HTTP 522)",
       "edge-origin",
       {"server-error"}},
      {502,
       {{"Server", "edgeco"}},
       "",
       "edgeco",
       "shielded",
       "",
       "EdgeCo error page (edge)",
       "edge-origin",
       {}},
      {502,
       {{"Server", "edgeco"}},
       "",
       "",
       "down",
       "content",
       "EdgeCo error page",
       "edge-origin",
       {"server-error"}},
      {200,
       {},
       "<p>this domain is parked</p>",
       "",
       "down",
       "content",
       "Parkr parked page",
       "parked-page",
       {}},
      {200,
       {},
       "launching soon",
       "",
       "maintenance",
       "",
       "Builder coming-soon page",
       "soon-page",
       {"holding-page"}},
      {403,
       {{"Cf-Mitigated", "challenge"}},
       "",
       "",
       "shielded",
       "",
       "EdgeCo challenge",
       "edge-challenge",
       {}},
      {503,
       {{"Retry-After", "120"}},
       "busy",
       "",
       "maintenance",
       "",
       "503 with Retry-After",
       "retry-after",
       {"holding-page"}},
      {503, {}, "busy", "", "down", "http", "as made", "", {"server-error"}},
  };
  for (const auto& c : cases) {
    checks::HTTPOutcome out;
    out.Result.HTTPStatus = c.http;
    // Each outcome starts as a plain failed check, even in the rows with HTTP 200, so a field that
    // recognise clears or replaces shows up as a difference. The last row matches nothing and must
    // keep these values untouched.
    out.Result.Status = "down";
    out.Result.ErrorClass = "http";
    out.Result.Error = "as made";
    out.Result.Problems = {"server-error"};
    out.Result.CDN = c.cdn;
    out.Headers = c.headers;
    out.Body = c.body;
    e.recognise(out);
    EXPECT_EQ(out.Result.Status, c.status) << c.http << " " << c.body;
    EXPECT_EQ(out.Result.ErrorClass, c.cls) << c.http;
    EXPECT_EQ(out.Result.Error, c.error) << c.http;
    EXPECT_EQ(out.Result.Signature, c.signature) << c.http;
    EXPECT_EQ(out.Result.Problems, c.problems) << c.http;
  }
  // An outcome without an answer is left alone.
  checks::HTTPOutcome none;
  // The body would match parked-page, but no HTTP status is set, so no signature may be applied.
  none.Result.Status = "down";
  none.Body = "this domain is parked";
  e.recognise(none);
  EXPECT_TRUE(none.Result.Signature.empty());
}

TEST_F(Execute, SettlingStoresPublishesMovesTheDestinationAndHonoursRetryAfter) {
  const auto m = monitor("bogus", {{"host", "a.test"}}, 300, "thing");
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  auto p = e.live(m.Target);
  ASSERT_TRUE(p);
  // Before any result the bucket is the host taken from the parameters. Once a run has settled it
  // becomes the address that was reached.
  EXPECT_EQ(e.entry(m.Target)->bucket, "a.test");
  auto [sub, cancel] = e.Bus.Subscribe();

  e.settle(p, scheduler::Run{}, {}, {}, now());
  EXPECT_EQ(sub->Size(), 0u);  // an empty run changes nothing

  checks::Result v6, v4;
  v6.Target = v4.Target = m.Target;
  v6.TS = v4.TS = now();
  v6.Family = 6;
  v6.Address = "2001:db8::1";
  v6.Status = "ok";
  v6.Pair = v4.Pair = "single";
  v4.Family = 4;
  v4.Address = "192.0.2.7";
  v4.Status = "down";
  v4.Total = 40ms;
  // Longer than nothing but shorter than the monitor's 300 s interval; the check below asks only
  // that the next routine run is not due before these 120 s have passed.
  v4.RetryAfter = 120s;
  e.settle(p, scheduler::Run{}, {v6, v4}, {}, now());

  EXPECT_EQ(e.entry(m.Target)->bucket, "192.0.2.7");
  EXPECT_GE(*e.sched().RoutineDue(m.Target), now() + 120s);
  EXPECT_TRUE(logged("asked to wait"));
  std::vector<std::string> kinds;
  json planned;
  // TryPop doesn't wait, so this relies on settle having published everything before it returns.
  while (auto u = sub->TryPop()) {
    kinds.push_back(u->Kind);
    if (u->Kind == "planned") planned = json::parse(*u->Data);
  }
  // Both results go out first, in the order given, followed by one plan message for the pair. Its
  // fields come from the second result: family 4, "down" and 40 ms.
  EXPECT_EQ(kinds, (std::vector<std::string>{"result", "result", "planned"}));
  EXPECT_EQ(planned["name"], "thing");
  EXPECT_EQ(planned["last_status"], "down");
  EXPECT_EQ(planned["family"], 4);
  EXPECT_EQ(planned["last_ms"], 40);
  store::ResultFilter f;
  f.Target = m.Target;
  f.From = now() - 1h;
  f.To = now() + 1h;
  auto stored = store::Results(*st, store::Global(), f, now());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
  cancel();
}

TEST_F(Execute, CostsAndSiteRevisions) {
  EngineImpl& e = make();
  // Three runs of 400 us and five of 240 us both add up to 1.2 ms, which forces the tie between
  // dns and tls. The larger total, http with 5 ms, comes first, and the run with an empty kind is
  // not counted.
  e.spent("tls", 400us);
  e.spent("tls", 400us);
  e.spent("tls", 400us);
  for (int i = 0; i < 5; ++i) e.spent("dns", 240us);
  e.spent("http", 5ms);
  e.spent("", 5ms);
  auto costs = e.Costs();
  ASSERT_EQ(costs.size(), 3u);
  EXPECT_EQ(costs[0].Kind, "http");
  EXPECT_EQ(costs[1].Kind, "dns");  // 1.2 ms each: the kind decides
  EXPECT_DOUBLE_EQ(costs[1].WallMs, 1.2);
  EXPECT_EQ(costs[2].Runs, 3);
  // Reading the costs also empties them, so a second call reports only what was spent in between.
  EXPECT_TRUE(e.Costs().empty());

  const auto r = e.Revision();
  EXPECT_TRUE(e.ChangesSince(r).Sites.empty());
  // Id 0 stands for no site or no host and must not move the counter. Of these five calls only
  // sites 5 and 6 and host 9 count, hence r + 3 below.
  e.touchSite(0);
  e.touchSite(5);
  e.touchSite(6);
  e.touch(0, 9);
  e.touch(0, 0);
  const auto since = e.ChangesSince(r);
  EXPECT_EQ(since.Sites, (std::set<std::int64_t>{5, 6}));
  EXPECT_EQ(since.Hosts, (std::set<std::int64_t>{9}));
  EXPECT_EQ(since.Counter, r + 3);
  // Asking again from the returned counter gives only later changes, so a reader can carry it
  // forward without seeing the same ones twice.
  const auto after = e.ChangesSince(since.Counter);
  EXPECT_TRUE(after.Sites.empty());
  EXPECT_TRUE(after.Hosts.empty());
}

// The service's own checks have no host to name: they speak as their monitor is called, not
// by their key ("DOWN self:{}").
TEST_F(Execute, TheServicesOwnChecksSpeakAsTheirMonitor) {
  const auto self = monitor("self", json::object(), 30, "Kestrane itself");
  const auto storage = monitor("storage", json::object(), 60, "Kestrane's state directory");
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  EXPECT_EQ(e.describe(*e.entry(self.Target)), "Kestrane itself");
  EXPECT_EQ(e.describe(*e.entry(storage.Target)), "Kestrane's state directory");
}

TEST_F(Execute, UnknownKindAndTheDisplayName) {
  const auto m = monitor("bogus", {{"url", "https://user:pw@named.test/"}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  // With no monitor name, the description falls back to the URL's host and the kind. The user and
  // password in the URL must not appear in it.
  EXPECT_EQ(e.describe(*e.entry(m.Target)), "named.test (bogus)");
  auto [sub, cancel] = e.Bus.Subscribe();
  // A kind the engine doesn't know still yields a published result carrying the error, so the
  // failure is visible to subscribers.
  e.execute(base::Context::background(), e.live(m.Target), scheduler::Run{}, now());
  auto u = sub->TryPop();
  ASSERT_TRUE(u);
  auto r = json::parse(*u->Data);
  EXPECT_EQ(r["error"], "unknown check kind bogus");
  EXPECT_EQ(r["name"], "named.test (bogus)");
  cancel();
}

class HTTPRoad : public EngineTest {
 protected:
  // Runs once before the suite's first test, so its tests share one nginx. The port is taken
  // before start because the configuration text contains it. "always" is needed on add_header
  // because nginx otherwise leaves the header off a 503.
  static void SetUpTestSuite() {
    nginx = std::make_unique<peers::Nginx>("127.0.0.2");
    port = nginx->new_port();
    nginx->start("server {\n listen 127.0.0.2:" + std::to_string(port) +
                 ";\n location = /x { return 200 'hello'; }\n"
                 " location = /busy { add_header Retry-After 120 always; return 503 'busy'; }\n"
                 "}\n");
  }
  static void TearDownTestSuite() { nginx.reset(); }
  static std::string url(const std::string& path) {
    return "http://127.0.0.2:" + std::to_string(port) + path;
  }

  // Makes the monitor, runs it once on the calling thread and returns only the "result" messages,
  // in published order. Calling it again in one test replaces the engine, so no reference to the
  // earlier one may be kept.
  std::vector<json> run(const std::string& path, bool paired,
                        const std::function<void(EngineImpl&)>& setup = {}) {
    host("web1", {"127.0.0.2"});
    const auto m = monitor("http", {{"url", url(path)}, {"paired", paired}});
    EngineImpl& e = make();
    // Hooks go in before load and execute so the run already uses them. The test for an empty
    // function matters because calling an empty std::function throws.
    if (setup) setup(e);
    EXPECT_TRUE(e.load());
    auto [sub, cancel] = e.Bus.Subscribe();
    e.execute(base::Context::background(), e.live(m.Target), scheduler::Run{}, now());
    std::vector<json> results;
    while (auto u = sub->TryPop()) {
      if (u->Kind == "result") results.push_back(json::parse(*u->Data));
    }
    cancel();
    return results;
  }

  static inline std::unique_ptr<peers::Nginx> nginx;
  static inline int port = 0;
};

TEST_F(HTTPRoad, PairedRunGivesAColdAndAWarmResult) {
  cfg.checks.paired = "always";
  cfg.checks.ping = false;
  auto results = run("/x", true);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["pair"], "cold");
  EXPECT_FALSE(results[0].contains("pair_id"));
  EXPECT_EQ(results[0]["status"], "ok");
  EXPECT_EQ(results[1]["pair"], "warm");
  // The pair id is the run's start in milliseconds, which can be compared exactly because the test
  // clock stands still. Only the warm result carries it.
  EXPECT_EQ(results[1]["pair_id"], base::to_millis(now()));
  EXPECT_EQ(results[1]["address"], "127.0.0.2");
}

TEST_F(HTTPRoad, UnpairedRunIsSingleAndRetryAfterMeansMaintenance) {
  // The setting overrides the monitor's own paired flag, which is passed as true here. The engine
  // has no signature set in this suite, so the retry-after verdict does not depend on one.
  cfg.checks.paired = "off";
  auto results = run("/busy", true);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["pair"], "single");
  EXPECT_EQ(results[0]["status"], "maintenance");
  EXPECT_EQ(results[0]["signature"], "retry-after");
}

TEST_F(HTTPRoad, BaselineAndWhatEscapesTheCheckStayInsideTheRun) {
  cfg.checks.paired = "off";
  auto measured = run("/x", false, [](EngineImpl& e) {
    e.Burst = [](const base::Context&, const platform::net::IP&) -> std::optional<base::Duration> {
      return 3ms;
    };
  });
  ASSERT_EQ(measured.size(), 1u);
  // The baseline is written in nanoseconds, so 3 ms reads as 3,000,000.
  EXPECT_EQ(measured[0]["rtt"], 3'000'000);

  auto thrown = run("/x", false, [](EngineImpl& e) {
    e.Burst = [](const base::Context&, const platform::net::IP&) -> std::optional<base::Duration> {
      // An exception from inside the run must end as one "unknown" result with its message, not
      // escape from execute.
      throw std::runtime_error("echo layer fell over");
    };
  });
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0]["status"], "unknown");
  EXPECT_EQ(thrown[0]["error"], "internal error: echo layer fell over");
}

}  // namespace
}  // namespace kestrane::engine
