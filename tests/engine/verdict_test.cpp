// The verdict of a run over recorded result sets, the readings of a run's results, where a
// site is served from (fixture hosts, sites and placements), reverse names from a loopback DNS
// server, and the protected-answer rule against a real nginx.
#include "engine/settle/verdict.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cdn/cdn.hpp"
#include "checks/http.hpp"
#include "fixture.hpp"
#include "peers/dns_responder.hpp"
#include "peers/nginx.hpp"
#include "store/history/events.hpp"
#include "store/inventory/placements.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/results/results.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

// One recorded result, written the way the cases read.
struct R {
  // The order of these fields matters because the cases fill them by position: {4, "down", "x", 0,
  // "", "warm"} sets family, status, error, code, address and pair, and leaves the rest at their
  // defaults. A new field belongs at the end, or the values in existing cases shift.
  int family = 4;
  std::string status = "ok";
  std::string error;
  int code = 0;
  std::string address;
  // "warm" is the other value the cases use. Such a result stays out of the verdict and its
  // problem codes, yet its Extra is still read for the certificate and the "says" text.
  std::string pair = "single";
  std::vector<std::string> problems = {};
  std::string signature = "";
  std::string extra = "";

  // Only these nine fields are carried over. A case that needs a target, a time or a duration sets
  // it on the returned result, as the average test does.
  checks::Result result() const {
    checks::Result r;
    r.Family = family;
    r.Status = status;
    r.Error = error;
    r.HTTPStatus = code;
    r.Address = address;
    r.Pair = pair;
    r.Problems = problems;
    r.Signature = signature;
    r.Extra = extra;
    return r;
  }
};

// Keeps the order of the list, which the cases rely on: between two results of equal rank the
// earlier one gives the reason.
std::vector<checks::Result> run(const std::vector<R>& rs) {
  std::vector<checks::Result> out;
  for (const auto& r : rs) out.push_back(r.result());
  return out;
}

// Each row gives one run and the pair expected from it. The highest ranking status wins, with one
// exception: a failure over IPv6 alone beside a working IPv4 is lowered to degraded, and its
// reason gets the "IPv6: " prefix unless the text already begins that way.
TEST(VerdictOf, WorstResultAndTheIPv6Rules) {
  struct Case {
    std::string name;
    std::vector<R> results;
    // The IPv4 status stored from earlier, used when the run itself has only IPv6 results. With
    // "down" stored the IPv6 error is given bare, since IPv6 is then not the only family failing;
    // with "ok", "degraded" or nothing stored it is prefixed.
    std::string v4;
    std::string status, reason;
  } cases[] = {
      {"v4 ok, v6 down",
       {{4, "ok"}, {6, "down", "connect: refused"}},
       "",
       "degraded",
       "IPv6: connect: refused"},
      {"v4 ok, v6 down without a text",
       {{4, "ok"}, {6, "down"}},
       "",
       "degraded",
       "IPv6 unreachable"},
      {"v6 text already says IPv6",
       {{6, "down", "IPv6 route missing"}, {4, "ok"}},
       "",
       "degraded",
       "IPv6 route missing"},
      {"both down: the IPv4 reason",
       {{6, "down", "v6 refused"}, {4, "down", "v4 refused"}},
       "",
       "down",
       "v4 refused"},
      {"v4 degraded beside a v6 failure keeps its own word",
       {{4, "degraded", "slow: 3s"}, {6, "down", "x"}},
       "",
       "degraded",
       "slow: 3s"},
      {"only v6 down, stored v4 down: the bare text",
       {{6, "down", "timeout"}},
       "down",
       "down",
       "timeout"},
      {"only v6 down, stored v4 down, no text", {{6, "down"}}, "down", "down", "IPv6 unreachable"},
      {"only v6 down, stored v4 ok", {{6, "down", "timeout"}}, "ok", "down", "IPv6: timeout"},
      {"only v6 down, stored v4 degraded",
       {{6, "down", "timeout"}},
       "degraded",
       "down",
       "IPv6: timeout"},
      {"only v6 down, nothing stored", {{6, "down", "timeout"}}, "", "down", "IPv6: timeout"},
      {"only warm results", {{4, "down", "x", 0, "", "warm"}}, "", "unknown", ""},
      {"no results", {}, "", "unknown", ""},
      {"maintenance outranks shielded",
       {{4, "shielded", "a"}, {0, "maintenance", "b"}},
       "",
       "maintenance",
       "b"},
      {"shielded outranks degraded",
       {{4, "degraded", "a"}, {0, "shielded", "b"}},
       "",
       "shielded",
       "b"},
      {"ties keep the earlier", {{4, "down", "first"}, {0, "down", "second"}}, "", "down", "first"},
      {"a word of no rank does not beat ok", {{4, "ok", "a"}, {0, "weird", "b"}}, "", "ok", "a"},
      {"the signature when there is no error",
       {{4, "maintenance", "", 503, "", "single", {}, "retry-after"}},
       "",
       "maintenance",
       "retry-after"},
      {"warm results never count",
       {{4, "ok"}, {4, "down", "cold start", 0, "", "warm"}},
       "",
       "ok",
       ""},
  };
  for (const auto& c : cases) {
    auto [status, reason] = verdictOf(run(c.results), c.v4);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
  // Maintenance has to outrank shielded, degraded and down. A word outside the ranking gets 0,
  // which is why "weird" cannot displace an earlier "ok" in the table.
  EXPECT_EQ(verdictRank("maintenance"), 4);
  EXPECT_EQ(verdictRank("external"), 0);
}

TEST(Readings, SaysNowAndTheCertificate) {
  // The two numbers differ so that a reading which mixes up the days left and the full validity
  // period shows at once.
  const std::string cert = R"({"cert":{"days_left":12,"issued_for_days":90}})";
  const std::string expired = R"({"cert":{"days_left":-3,"issued_for_days":30}})";
  EXPECT_EQ(saysNow("http", run({{4, "ok", "", 200, "", "single", {}, "", cert}})),
            "HTTP 200, certificate 12 days left");
  EXPECT_EQ(saysNow("http", run({{4, "ok", "", 301}})), "HTTP 301");
  // The warm 500 comes first but is skipped, so the code shown is that of the first result that
  // counts.
  EXPECT_EQ(saysNow("http", run({{4, "ok", "", 500, "", "warm"}, {4, "ok", "", 204}})), "HTTP 204");
  // "says" wins, warm ones included; a broken Extra is passed over.
  EXPECT_EQ(saysNow("http", run({{4, "ok", "", 200, "", "single", {}, "", "{not json"},
                                 {4, "ok", "", 0, "", "warm", {}, "", R"({"says":"hi there"})"}})),
            "hi there");
  // The status code is told for the http kind; a dns check yields no text even when a result
  // carries one.
  EXPECT_EQ(saysNow("dns", run({{4, "ok", "", 200}})), "");
  // An empty "says" counts as absent, and a code of 0 means there was no answer to report, so the
  // text is empty rather than "HTTP 0".
  EXPECT_EQ(saysNow("http", run({{4, "ok", "", 0, "", "single", {}, "", R"({"says":""})"}})), "");

  // Unlike the verdict, the certificate readings accept warm results.
  EXPECT_EQ(certValidFor(run({{4, "ok", "", 0, "", "warm", {}, "", cert}})), 90);
  EXPECT_EQ(certDaysLeft(run({{4, "ok", "", 0, "", "warm", {}, "", cert}})), 12);
  // Three days past expiry is reported as 0, not -3, which keeps negative values free for "no
  // certificate known".
  EXPECT_EQ(certDaysLeft(run({{4, "ok", "", 0, "", "single", {}, "", expired}})), 0);
  EXPECT_EQ(certValidFor(run({{4, "ok", "", 0, "", "single", {}, "", R"({"cert":{}})"}})), 0);
  // Extras with no usable certificate: empty, not an object, a null or a number in place of the
  // certificate, and JSON cut short. None of them may throw.
  for (const char* none : {"", "[1,2]", R"({"cert":null})", R"({"cert":7})", "{\"cert\":"}) {
    const auto rs = run({{4, "ok", "", 0, "", "single", {}, "", none}});
    // -1 means no certificate was seen, while 0 means one that has expired; callers must not treat
    // the two alike.
    EXPECT_EQ(certDaysLeft(rs), -1) << none;
    EXPECT_EQ(certValidFor(rs), 0) << none;
  }
  // Codes keep the order in which they first appear and empty ones are dropped, so the result is
  // b, a and not a sorted list.
  EXPECT_EQ(uniqueCodes({"b", "", "a", "b", "a"}), (std::vector<std::string>{"b", "a"}));
}

// An edge set of the providers given as name -> prefix, read from YAML files as the service
// reads its own.
std::shared_ptr<const cdn::Set> edgeSet(const support::TempDir& dir,
                                        const std::map<std::string, std::string>& prefixes) {
  // One file per provider. The label becomes "alpha Edge" for alpha, and that is the wording the
  // expected reasons quote.
  for (const auto& [name, prefix] : prefixes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the directory is loaded below.
    std::ofstream(dir.path() / (name + ".yaml"))
        << "name: " << name << "\nlabel: " << name << " Edge\nprefixes:\n  - " << prefix << "\n";
  }
  auto set = cdn::Load(nullptr, dir.path().string());
  EXPECT_TRUE(set) << set.error().message();
  return std::make_shared<const cdn::Set>(std::move(*set));
}

class RunVerdict : public EngineTest {
 protected:
  // A hand-made plan entry of the kind; not planned, so only the verdict touches it.
  std::shared_ptr<planned> entry(const std::string& kind) {
    auto p = std::make_shared<planned>();
    p->TargetRow.ID = 77;
    p->TargetRow.Kind = kind;
    // An empty object is valid JSON with no expected status in it, which leaves the
    // protected-answer rule free to apply.
    p->TargetRow.Params = "{}";
    return p;
  }
};

// The refinements build on each other. "slow: 1s" is first reworded to "slow", and only then does
// the panel's word go in front, giving "the panel has this site suspended — slow". The threshold
// is printed in whole milliseconds, so 750ms + 300us reads as 750ms.
TEST_F(RunVerdict, RefinementsInOrder) {
  EngineImpl& e = make();
  support::TempDir edges;
  e.SetEdges(edgeSet(edges, {{"alpha", "127.0.0.64/26"}, {"beta", "127.0.0.128/26"}}), "");

  struct Case {
    std::string name;
    std::string kind;
    // Applied to a fresh entry just before the verdict, to set the stored state that the case
    // depends on.
    std::function<void(planned&)> set;
    std::vector<R> results;
    std::string status, reason;
    std::vector<std::string> problems = {};
  } cases[] = {
      {"slow, past the threshold",
       "http",
       [](planned& p) { p.slow = 1500ms; },
       {{4, "degraded", "slow: 2.1s"}},
       "degraded",
       "slow, past 1.5s"},
      {"slow in milliseconds",
       "http",
       [](planned& p) { p.slow = 750ms + 300us; },
       {{4, "degraded", "slow: 1s"}},
       "degraded",
       "slow, past 750ms"},
      {"slow without a threshold",
       "http",
       [](planned&) {},
       {{4, "degraded", "slow: 1s"}},
       "degraded",
       "slow"},
      {"IPv6 only, stored IPv4 ok",
       "http",
       [](planned& p) { p.V4 = "ok"; },
       {{6, "down", "refused"}},
       "degraded",
       "IPv6: refused"},
      {"IPv6 only, stored IPv4 down",
       "http",
       [](planned& p) { p.V4 = "down"; },
       {{6, "down", "refused"}},
       "down",
       "refused"},
      {"IPv6 only, stored IPv4 degraded",
       "http",
       [](planned& p) { p.V4 = "degraded"; },
       {{6, "down", "refused"}},
       "down",
       "IPv6: refused"},
      {"panel word on degraded",
       "http",
       [](planned& p) { p.panel = "suspended"; },
       {{4, "degraded", "slow: 1s"}},
       "suspended",
       "the panel has this site suspended — slow"},
      {"panel word on unknown without a reason",
       "http",
       [](planned& p) { p.panel = "suspended"; },
       {{4, "unknown"}},
       "suspended",
       "the panel has this site suspended"},
      {"panel word leaves ok alone",
       "http",
       [](planned& p) { p.panel = "suspended"; },
       {{4, "ok"}},
       "ok",
       ""},
      {"edge hides a 500",
       "http",
       [](planned&) {},
       {{4, "down", "HTTP 500", 500, "127.0.0.65"}},
       "unknown",
       "behind alpha Edge, cannot tell: HTTP 500"},
      {"edge reports its origin down with 522",
       "http",
       [](planned&) {},
       {{4, "down", "HTTP 522", 522, "127.0.0.65"}},
       "down",
       "HTTP 522"},
      {"two edge providers",
       "http",
       [](planned&) {},
       {{4, "down", "HTTP 500", 500, "127.0.0.65"}, {0, "down", "HTTP 502", 502, "127.0.0.130"}},
       "down",
       "HTTP 500"},
      {"one answer outside every edge",
       "http",
       [](planned&) {},
       {{4, "down", "HTTP 500", 500, "127.0.0.65"}, {0, "down", "HTTP 500", 500, "127.0.0.9"}},
       "down",
       "HTTP 500"},
      {"not live yet",
       "dns",
       [](planned& p) { p.addrs = {"127.0.0.2"}; },
       {{4, "down", "no such host", 0, "", "single", {"nxdomain", "", "nxdomain"}}},
       "unknown",
       "not live yet: the name does not resolve and the site has never answered — no such host",
       {"nxdomain"}},
      {"not live yet needs a clean record",
       "http",
       [](planned& p) {
         p.addrs = {"127.0.0.2"};
         // A non-zero incident means the site already has a record, so the failure is not excused
         // as "not live yet" and keeps its bare error.
         p.Incident = 4;
       },
       {{4, "down", "no such host", 0, "", "single", {"nxdomain"}}},
       "down",
       "no such host",
       {"nxdomain"}},
      {"codes of warm results stay out, each code once",
       "tls",
       [](planned&) {},
       {{4, "degraded", "a", 0, "", "single", {"x", "y"}},
        {4, "ok", "", 0, "", "warm", {"w"}},
        {6, "ok", "", 0, "", "single", {"y", "z"}}},
       "degraded",
       "a",
       {"x", "y", "z"}},
  };
  for (const auto& c : cases) {
    // A new entry for each case, because the verdict writes to the entry it is given: a good
    // answer sets SeenOK, which would change how later cases are judged.
    auto p = entry(c.kind);
    c.set(*p);
    const Verdict v = e.verdict(p, run(c.results), now());
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.problems, c.problems) << c.name;
  }
}

TEST_F(RunVerdict, ProtectedAnswerUntilTheFirstGoodOne) {
  EngineImpl& e = make();
  auto p = entry("http");
  const auto forbidden = run({{4, "down", "HTTP 403", 403, "127.0.0.2"}});
  Verdict v = e.verdict(p, forbidden, now());
  EXPECT_EQ(v.status, "ok");
  EXPECT_EQ(v.reason, "answers HTTP 403 — protected, its usual state since it was first seen");
  // The "ok" given to a protected answer must not count as a good answer. If it set SeenOK, the
  // next 403 would be reported as an outage.
  EXPECT_TRUE(base::is_zero(p->SeenOK));

  // The IPv4 code replaces the first one: 401 from IPv4 after a 500 over IPv6.
  v = e.verdict(p, run({{6, "down", "HTTP 500", 500}, {4, "down", "HTTP 401", 401}}), now());
  EXPECT_EQ(v.reason, "answers HTTP 401 — protected, its usual state since it was first seen");

  // An expected status set by a person means the 403 is judged as it is.
  p->TargetRow.Params = R"({"status":" 200 "})";
  EXPECT_EQ(e.verdict(p, forbidden, now()).status, "down");
  // A status of blanks only is the same as none set, so the protected-answer rule applies again.
  p->TargetRow.Params = R"({"status":"  "})";
  EXPECT_EQ(e.verdict(p, forbidden, now()).status, "ok");

  // One good answer is remembered, and from then on a refusal is an outage.
  v = e.verdict(p, run({{4, "ok", "", 200}}), now());
  EXPECT_EQ(v.seenOK, now());
  EXPECT_EQ(p->SeenOK, now());
  // Moving the clock separates the remembered time from the current one, so the check below shows
  // that a refusal leaves seenOK at the first good answer.
  advance(1h);
  v = e.verdict(p, forbidden, now());
  EXPECT_EQ(v.status, "down");
  EXPECT_EQ(v.reason, "HTTP 403");
  EXPECT_EQ(v.seenOK, now() - 1h);

  // DNS checks are marked by any run that is neither down nor unknown.
  auto d = entry("dns");
  // An unknown run leaves the entry unmarked, so the degraded run on the next line is the one that
  // sets the time.
  EXPECT_TRUE(base::is_zero(e.verdict(d, run({{4, "unknown"}}), now()).seenOK));
  EXPECT_EQ(e.verdict(d, run({{4, "degraded", "x"}}), now()).seenOK, now());
}

TEST_F(RunVerdict, SlowAverageNeedsThreeResultsAboveTheThreshold) {
  const auto m = monitor("http", {{"url", "http://avg.test/"}});
  EngineImpl& e = make();
  auto p = entry("http");
  // The average is taken from stored results, so the entry has to carry the ID of the target they
  // are stored under.
  p->TargetRow.ID = m.Target;
  p->avgMs = 1000;
  p->avgWindow = 1h;
  auto add = [&](base::Duration total, base::Duration ago) {
    checks::Result r = R{4, "ok"}.result();
    r.Target = m.Target;
    r.TS = now() - ago;
    r.Total = total;
    // ASSERT_TRUE returns from the lambda only, not from the test, and needs the lambda to return
    // void.
    ASSERT_TRUE(store::AddResults(*st, std::vector<checks::Result>{r}));
  };
  // The run itself is good, so any degraded status below comes from the stored average alone.
  const auto good = run({{4, "ok"}});
  add(1500ms, 10min);
  add(1500ms, 20min);
  add(1500ms, 2h);  // outside the window
  EXPECT_EQ(e.verdict(p, good, now()).status, "ok") << "two results are never enough";
  add(1000ms, 40min);
  add(500ms, 50min);
  // 1500 + 1500 + 1000 + 500 over four: 1125 ms.
  Verdict v = e.verdict(p, good, now());
  EXPECT_EQ(v.status, "degraded");
  // Counting the result from two hours ago would give 6000 / 5 = 1200 ms, so this text also proves
  // that the window is kept.
  EXPECT_EQ(v.reason, "average 1.125s over 1h0m0s, above 1000 ms");
  // The comparison is strict: a mean of 1125 ms has to exceed the threshold, not just reach it.
  p->avgMs = 1125;
  EXPECT_EQ(e.verdict(p, good, now()).status, "ok") << "a mean exactly at the threshold";
  EXPECT_EQ(e.verdict(p, run({{4, "down", "x"}}), now()).reason, "x");
}

}  // namespace
}  // namespace kestrane::engine
