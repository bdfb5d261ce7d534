// Settling runs: the state cases, the incident lifecycle with a machine's ping check, the
// folding of a site's upper layers, evidence, and the restore of the incident bookkeeping.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "checks/http.hpp"
#include "engine/impl.hpp"
#include "engine/settle/internal.hpp"
#include "fixture.hpp"
#include "peers/http_receiver.hpp"
#include "secrets/key.hpp"
#include "store/access/users.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/history/reserve.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

class Settle : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    cfg.checks.confirm = {config::Duration{2s}, config::Duration{7s}};
    cfg.checks.failures = 2;
    cfg.checks.successes = 1;
  }

  checks::Result res(const std::string& status, const std::string& cls = "",
                     const std::string& err = "", int family = 4) {
    checks::Result r;
    r.TS = now();
    r.Family = family;
    r.Status = status;
    r.ErrorClass = cls;
    r.Error = err;
    r.Address = family == 6 ? "::1" : "127.0.0.2";
    r.Total = 40ms;
    return r;
  }

  std::int64_t siteOn(const std::string& domain, const std::string& hostName) {
    store::Site s;
    s.Domain = domain;
    auto put = store::PutSite(*st, store::Global(), s, hostName, "", now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }

  // A monitor of a site: its target is the check.
  std::int64_t siteCheck(const std::string& kind, std::int64_t site, const json& params,
                         const json& thresholds = json::object()) {
    store::Target t;
    t.Kind = kind;
    t.Params = params.dump();
    t.Key = kind + ":" + t.Params;
    store::Monitor m;
    m.Interval = 300;
    m.Site = site;
    m.Thresholds = thresholds.dump();
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->Target : 0;
  }

  void run(std::int64_t id, const std::vector<checks::Result>& results,
           const std::vector<checks::HTTPOutcome>& outcomes = {}) {
    auto p = core().live(id);
    ASSERT_TRUE(p) << "target " << id << " is not planned";
    scheduler::Run r;
    r.ID = id;
    core().settle(p, r, results, outcomes, now());
    core().sched().Done(id);  // as the loop ends a run once it is settled
    // What the run sent is on the delivery lanes: the tests read it once it has gone out.
    core().waitDeliveries();
  }

  store::Check row(std::int64_t id) {
    auto c = store::CheckOf(*st, store::Global(), id);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : store::Check{};
  }

  std::vector<store::Incident> incidents(std::int64_t target) {
    store::IncidentFilter f;
    f.Target = target;
    auto got = store::Incidents(*st, store::Global(), f);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<store::Incident>{};
  }

  std::vector<store::Event> events(const std::string& kind) {
    store::EventFilter f;
    f.Kind = kind;
    auto got = store::Events(*st, store::Global(), f);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<store::Event>{};
  }

  // The one-shot runs of a target within a day, soonest first (the plan's first looks aside).
  std::vector<scheduler::Upcoming> oneShots(std::int64_t id) {
    std::vector<scheduler::Upcoming> out;
    for (auto& u : core().sched().UpcomingRuns(now(), 24h, 0)) {
      if (u.ID == id && u.OneShot && u.Reason != "first look") out.push_back(u);
    }
    return out;
  }

  // The engine with a sealing key and an operator webhook to rx, which every check's alerts
  // reach (no rule names another).
  EngineImpl& withWebhook(const peers::HttpReceiver& rx) {
    auto k = secrets::New(std::string(32, 'k'));
    EXPECT_TRUE(k);
    key_ = std::make_shared<secrets::Key>(*k);
    eng = std::make_unique<Engine>(cfg, *st, nullptr, key_, &log);
    eng->Now = [this] { return now(); };
    store::Channel c;
    c.Kind = "webhook";
    c.Name = "ops";
    c.Enabled = true;
    c.Config = *key_->Seal(json{{"url", rx.url("/hook")}}.dump());
    auto put = store::PutChannel(*st, store::Global(), 0, c, now());
    EXPECT_TRUE(put) << put.error().message();
    return core();
  }

  std::vector<store::Alert> records(std::int64_t incident) {
    if (eng) core().waitDeliveries();
    return store::Alerts(*st, store::Global(), incident).value_or(std::vector<store::Alert>{});
  }

  std::vector<json> bodies(const peers::HttpReceiver& rx) {
    if (eng) core().waitDeliveries();
    std::vector<json> out;
    for (const auto& r : rx.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  // A maintenance window over a site from a minute ago for `span`; gives its id.
  std::int64_t window(std::int64_t site, base::Duration span) {
    store::MaintenanceWindow w;
    w.ScopeKind = "site";
    w.ScopeRef = site;
    w.From = now() - 1min;
    w.To = now() + span;
    auto made = store::DeclareWindow(*st, store::Global(), w, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }

  // Drops the one-shot runs queued so far (hands them out and ends them).
  void drain() {
    // One run per check at a time, and a destination's tokens refill with time: each round
    // hands out the next one a minute later.
    for (int round = 0; round < 10; ++round) {
      for (const auto& r : core().sched().Next(now() + 48h + round * 1min, 100000)) {
        core().sched().Done(r.ID);
      }
    }
  }

  std::shared_ptr<secrets::Key> key_;
};

TEST(SettleHelpers, CertRungSpansAndRenewal) {
  EXPECT_EQ(certRung(21, 14, 7, 90), 7);
  EXPECT_EQ(certRung(21, 14, 7, 30), 2);
  EXPECT_EQ(certRung(21, 14, 7, 0), 7);
  EXPECT_EQ(certRung(21, 14, 7, 5), 1);  // never below a day
  EXPECT_EQ(spanText(3725s), "1h2m5s");
  EXPECT_EQ(spanText(240s), "4m0s");
  EXPECT_EQ(spanText(45s), "45s");
  EXPECT_EQ(spanText(3600s), "1h0m0s");
  EXPECT_EQ(spanText(1499ms), "1s");

  const base::Time t0 = base::from_unix(1'700'000'000);
  EXPECT_FALSE(renewalDue("", t0));
  EXPECT_FALSE(renewalDue("[1]", t0));
  EXPECT_FALSE(renewalDue(R"({"rdap":{"days_left":0}})", t0));
  EXPECT_FALSE(renewalDue(R"({"rdap":{"days_left":"3"}})", t0));
  EXPECT_EQ(renewalDue(R"({"rdap":{"days_left":3}})", t0), base::Duration(72h));
  EXPECT_EQ(renewalDue(R"({"rdap":{"days_left":3,"expires":"2023-11-14T23:13:20Z"}})", t0),
            base::Duration(1h));
}

TEST_F(Settle, OutageIsConfirmedThenRecoveredWithItsDuration) {
  cfg.checks.failures = 3;
  const auto m =
      monitor("port", {{"host", "127.0.0.2"}, {"port", 1}}, 60, "db port", {{"successes", 2}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  const std::int64_t id = m.Target;
  const store::Check before = row(id);

  run(id, {});  // an empty run changes nothing
  EXPECT_EQ(row(id).LastRun, before.LastRun);
  EXPECT_TRUE(incidents(id).empty());

  // Below the threshold: confirming, with the n-th confirmation after the n-th delay, the
  // last delay repeating.
  const base::Time opened = now();
  run(id, {res("down", "connect", "connection refused")});
  store::Check c = row(id);
  EXPECT_EQ(c.State, "confirming");
  EXPECT_EQ(c.Failures, 1);
  ASSERT_EQ(incidents(id).size(), 1u);
  EXPECT_TRUE(base::is_zero(incidents(id)[0].Confirmed));
  auto shots = oneShots(id);
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].Reason, "confirmation 1");
  EXPECT_EQ(shots[0].At, now() + 2s);
  drain();
  advance(2s);
  run(id, {res("down", "connect", "connection refused")});
  shots = oneShots(id);
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].Reason, "confirmation 2");
  EXPECT_EQ(shots[0].At, now() + 7s);
  drain();
  advance(7s);

  // The threshold: down, confirmed, announced, backed off.
  run(id, {res("down", "connect", "connection refused")});
  c = row(id);
  EXPECT_EQ(c.State, "down");
  EXPECT_EQ(c.Failures, 3);
  EXPECT_EQ(c.NextDue, now() + 2min);
  EXPECT_EQ(e.sched().RoutineDue(id), now() + 2min);
  auto inc = incidents(id);
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_FALSE(base::is_zero(inc[0].Confirmed));
  EXPECT_EQ(inc[0].Severity, "warning");
  auto opened_ev = events("incident.opened");
  ASSERT_EQ(opened_ev.size(), 1u);
  EXPECT_EQ(opened_ev[0].Summary, "127.0.0.2 (port) down: connection refused");
  EXPECT_TRUE(logged("kind=open"));

  // An unknown run during the incident changes nothing.
  run(id, {res("unknown", "protocol", "cannot tell")});
  c = row(id);
  EXPECT_EQ(c.State, "down");
  EXPECT_EQ(c.Failures, 3);
  EXPECT_EQ(c.Successes, 0);

  // Recovery: one good run is not enough, the second resolves.
  drain();
  run(id, {res("ok")});
  c = row(id);
  EXPECT_EQ(c.State, "recovering");
  EXPECT_EQ(c.Failures, 0);
  EXPECT_EQ(c.Successes, 1);
  shots = oneShots(id);
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].Reason, "recovery confirmation");
  EXPECT_EQ(shots[0].At, now() + 2s);
  set_now(opened + 3725s);
  run(id, {res("ok")});
  c = row(id);
  EXPECT_EQ(c.State, "ok");
  EXPECT_EQ(c.Incident, 0);
  inc = incidents(id);
  EXPECT_FALSE(inc[0].open());
  auto resolved = events("incident.resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].Summary, "127.0.0.2 (port) recovered after 1h2m5s of connection refused");
  EXPECT_TRUE(logged("kind=recovery"));
  EXPECT_FALSE(e.entry(id)->confirmedNow);
}

TEST_F(Settle, GoodRunsWarmResultsNoticesAndBlindness) {
  cfg.checks.confirm.clear();
  const auto m = monitor("port", {{"host", "127.0.0.2"}, {"port", 2}}, 60, "mail port");
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  const std::int64_t id = m.Target;

  // A warm result takes no part in the verdict or the family statuses, yet its pause holds.
  auto warm = res("down", "timeout", "slow warm");
  warm.Pair = "warm";
  warm.RetryAfter = 1h;
  run(id, {res("ok"), warm});
  store::Check c = row(id);
  EXPECT_EQ(c.State, "ok");
  EXPECT_EQ(c.LastStatus, "ok");
  EXPECT_EQ(c.V4, "ok");
  EXPECT_EQ(c.LastTotal, 40ms);
  EXPECT_GE(e.sched().RoutineDue(id), now() + 1h);
  EXPECT_EQ(base::to_unix(c.StateSince), base::to_unix(now()));

  // One degraded run keeps "ok"; the second makes it degraded, with one warning notice at
  // the first (the state stayed) and a "no longer" line when the reason clears.
  const base::Time since = now();
  advance(10s);
  run(id, {res("degraded", "", "slow answer")});
  c = row(id);
  EXPECT_EQ(c.State, "ok");
  EXPECT_EQ(c.LastStatus, "degraded");
  EXPECT_EQ(base::to_unix(c.StateSince), base::to_unix(since));  // the word did not change
  advance(10s);
  run(id, {res("degraded", "", "slow answer")});
  EXPECT_EQ(row(id).State, "degraded");
  advance(10s);
  run(id, {res("ok")});
  auto notices = events("port.notice");
  ASSERT_EQ(notices.size(), 2u);  // newest first
  EXPECT_EQ(notices[1].Summary, "127.0.0.2 (port): slow answer");
  EXPECT_EQ(notices[1].Severity, "warning");
  EXPECT_EQ(notices[0].Summary, "127.0.0.2 (port): no longer slow answer");
  EXPECT_EQ(notices[0].Severity, "info");

  // Unknown without an incident counts as a good run.
  run(id, {res("unknown", "protocol", "")});
  c = row(id);
  EXPECT_EQ(c.State, "unknown");
  EXPECT_EQ(c.Successes, 5);

  // Blind: the failure is counted, nothing else happens.
  {
    std::unique_lock lock(e.blind.mu);
    e.blind.on = true;
    e.blind.reason = "no reference address answered: 192.0.2.1";
  }
  run(id, {res("down", "connect", "refused")});
  run(id, {res("down", "connect", "refused")});
  c = row(id);
  EXPECT_EQ(c.Failures, 2);
  EXPECT_EQ(c.State, "unknown");
  EXPECT_EQ(c.Incident, 0);
  EXPECT_TRUE(incidents(id).empty());
}

TEST_F(Settle, TLSClassConfirmsAtOnceAndCertificateRaisesOnce) {
  const auto m = monitor("tls", {{"host", "site.test"}}, 300, "site cert");
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  const std::int64_t id = m.Target;

  // An expiring certificate: a warning incident at the first degraded run.
  auto cert = [&](int left) {
    auto r = res("degraded", "", "certificate expires in " + std::to_string(left) + " days");
    r.Extra = json{{"cert", {{"days_left", left}, {"issued_for_days", 90}}}}.dump();
    return r;
  };
  run(id, {cert(10)});
  store::Check c = row(id);
  EXPECT_EQ(c.State, "degraded");
  ASSERT_EQ(incidents(id).size(), 1u);
  EXPECT_EQ(incidents(id)[0].Severity, "warning");
  EXPECT_EQ(incidents(id)[0].Nature, "warning");
  EXPECT_FALSE(base::is_zero(incidents(id)[0].Confirmed));
  // Under the rung (7 days of a 90-day certificate): raised to critical, once.
  run(id, {cert(6)});
  run(id, {cert(5)});
  EXPECT_EQ(incidents(id)[0].Severity, "critical");
  int changed = 0;
  for (const auto& l : lines()) changed += l.find("kind=changed") != std::string::npos;
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(e.entry(id)->certLoud);

  // A handshake failure of another check confirms at its first failure.
  const auto m2 = monitor("tls", {{"host", "other.test"}}, 300, "other cert");
  ASSERT_TRUE(e.load());
  run(m2.Target, {res("down", "tls", "handshake failed")});
  EXPECT_EQ(row(m2.Target).State, "down");
  EXPECT_EQ(row(m2.Target).Failures, 1);
}

// The overview's diff follows the machines too: a host check moves its host, a site's check
// its site and the machine it runs on.
TEST_F(Settle, ASettledRunMovesTheRevisionsOfItsSiteAndItsHost) {
  const std::int64_t web1 = host("web1", {"127.0.0.2"});
  const auto ping = monitor("ping", {{"host", "127.0.0.2"}}, 60, "web1 ping", json::object(), web1);
  const std::int64_t site = siteOn("site1.test", "web1");
  const std::int64_t http = siteCheck("http", site, {{"url", "http://site1.test/"}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());

  const std::int64_t r0 = e.Revision();
  run(ping.Target, {res("down", "timeout", "no answer")});
  const Changes afterPing = e.ChangesSince(r0);
  EXPECT_TRUE(afterPing.Sites.empty());
  EXPECT_EQ(afterPing.Hosts, (std::set<std::int64_t>{web1}));
  EXPECT_GT(afterPing.Counter, r0);

  run(http, {res("ok")});
  const Changes afterSite = e.ChangesSince(afterPing.Counter);
  EXPECT_EQ(afterSite.Sites, (std::set<std::int64_t>{site}));
  EXPECT_EQ(afterSite.Hosts, (std::set<std::int64_t>{web1}));
}

TEST_F(Settle, SiteIncidentFoldsUnderThePingAndIsReleasedWhenItResolves) {
  const std::int64_t web1 = host("web1", {"127.0.0.2"});
  const auto ping =
      monitor("ping", {{"host", "127.0.0.2"}}, 60, "web1 ping", {{"failures", 1}}, web1);
  const std::int64_t site = siteOn("site1.test", "web1");
  const std::int64_t http = siteCheck("http", site, {{"url", "http://site1.test/"}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  ASSERT_EQ(e.entry(http)->host, web1);
  ASSERT_FALSE(e.entry(http)->hostLevel);
  ASSERT_TRUE(e.entry(ping.Target)->hostLevel);

  // The site fails twice; the machine is asked first (its ping never ran).
  run(http, {res("down", "connect", "connection refused")});
  drain();
  run(http, {res("down", "connect", "connection refused")});
  EXPECT_EQ(row(http).State, "confirming");
  auto pingShots = oneShots(ping.Target);
  ASSERT_EQ(pingShots.size(), 1u);
  EXPECT_EQ(pingShots[0].Reason, "a check on this machine is failing");
  auto httpShots = oneShots(http);
  ASSERT_EQ(httpShots.size(), 1u);
  EXPECT_EQ(httpShots[0].Reason, "confirmation once the machine has been asked");
  const base::Duration wait =
      std::max<base::Duration>(10s, std::chrono::seconds(e.entry(ping.Target)->Timeout) + 5s);
  EXPECT_EQ(httpShots[0].At, now() + wait);
  drain();

  // The ping fails: the machine is down, and announced.
  advance(5s);
  run(ping.Target, {res("down", "timeout", "no echo")});
  const std::int64_t pingInc = row(ping.Target).Incident;
  ASSERT_NE(pingInc, 0);
  EXPECT_EQ(e.hostDownMap()[web1], pingInc);
  EXPECT_EQ(incidents(ping.Target)[0].Severity, "critical");

  // The site's next failure confirms it folded under the machine, without an alert and
  // without asking the machine again.
  advance(5s);
  run(http, {res("down", "connect", "connection refused")});
  EXPECT_EQ(row(http).State, "down");
  auto child = incidents(http);
  ASSERT_EQ(child.size(), 1u);
  EXPECT_EQ(child[0].Parent, pingInc);
  EXPECT_TRUE(logged("alert folded under the host's incident"));
  EXPECT_TRUE(oneShots(ping.Target).empty());

  // The machine comes back: the site is released and re-run at once.
  drain();
  advance(30s);
  run(ping.Target, {res("ok")});
  EXPECT_TRUE(e.hostDownMap().empty());
  EXPECT_EQ(e.releasedMap()[http], "its machine came back");
  httpShots = oneShots(http);
  ASSERT_EQ(httpShots.size(), 1u);
  EXPECT_EQ(httpShots[0].Reason, "the incident it folded under has closed");
  EXPECT_EQ(httpShots[0].At, now());

  // Still failing: it stands alone now and alerts with what happened.
  auto opensOf = [&](std::int64_t target) {
    int n = 0;
    const std::string mark = "target=" + std::to_string(target) + " kind=open";
    for (const auto& l : lines()) n += l.find(mark) != std::string::npos;
    return n;
  };
  const int before = opensOf(http);
  run(http, {res("down", "connect", "connection refused")});
  EXPECT_EQ(incidents(http)[0].Parent, 0);
  EXPECT_EQ(opensOf(http), before + 1);  // its own "open" goes out at last
  EXPECT_TRUE(e.releasedMap().empty());
}

TEST_F(Settle, TLSIncidentFoldsUnderTheSitesHTTPIncident) {
  host("web1", {"127.0.0.2"});
  const std::int64_t site = siteOn("site1.test", "web1");
  const std::int64_t http =
      siteCheck("http", site, {{"url", "http://site1.test/"}}, {{"failures", 1}});
  const std::int64_t tls = siteCheck("tls", site, {{"host", "site1.test"}});
  const std::int64_t dns = siteCheck("dns", site, {{"name", "site1.test"}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());

  run(http, {res("down", "timeout", "no answer in 20s")});
  ASSERT_EQ(row(http).State, "down");
  const std::int64_t httpInc = row(http).Incident;
  ASSERT_NE(httpInc, 0);
  // A timeout of the plain HTTP check lets the TLS check wait, never the DNS check.
  EXPECT_GT(*e.sched().RoutineDue(tls), now() + 299s);

  run(tls, {res("down", "tls", "handshake failed")});
  EXPECT_EQ(row(tls).State, "down");
  EXPECT_EQ(incidents(tls)[0].Parent, httpInc);
  int opens = 0;
  for (const auto& l : lines()) opens += l.find("kind=open") != std::string::npos;
  EXPECT_EQ(opens, 1);  // only the HTTP incident's
  (void)dns;
}

TEST_F(Settle, EvidenceKeepsTheAnswerAndIsPaced) {
  const auto m = monitor("port", {{"host", "127.0.0.2"}, {"port", 3}}, 30, "x", {{"failures", 1}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  const std::int64_t id = m.Target;

  // An HTTP answer: status line, headers, a blank line and the body, gzipped.
  checks::HTTPOutcome o;
  o.Result = res("down", "http", "HTTP 503");
  o.Result.HTTPStatus = 503;
  o.Headers = std::vector<platform::net::Header>{{"Server", "nginx"}, {"Retry-After", "5"}};
  o.Body = "busy";
  const std::string want = "HTTP 503\nServer: nginx\nRetry-After: 5\n\nbusy";
  EXPECT_EQ(answerText(o), want);

  auto withExtra = [&](const std::string& status) {
    auto r = res(status, status == "down" ? "connect" : "", status == "down" ? "refused" : "");
    r.Extra = R"({"port":3})";
    return r;
  };
  run(id, {withExtra("down")}, {o});
  const std::int64_t inc = row(id).Incident;
  ASSERT_NE(inc, 0);
  auto ev = store::IncidentEvidence(*st, store::Global(), inc);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->size(), 1u);
  EXPECT_EQ((*ev)[0].Kind, "http");
  EXPECT_EQ((*ev)[0].Encoding, "gzip");
  EXPECT_EQ((*ev)[0].Size, static_cast<std::int64_t>(want.size()));
  std::string inflated(want.size() + 16, '\0');
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  auto blob = (*ev)[0].Blob;
  zs.next_in = blob.data();
  zs.avail_in = static_cast<uInt>(blob.size());
  zs.next_out = reinterpret_cast<Bytef*>(inflated.data());
  zs.avail_out = static_cast<uInt>(inflated.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  inflated.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(inflated, want);

  // Confirmed and failing every 30 s: every second run keeps evidence (extras now).
  for (int i = 0; i < 4; ++i) {
    advance(30s);
    run(id, {withExtra("down")});
  }
  ev = store::IncidentEvidence(*st, store::Global(), inc);
  ASSERT_EQ(ev->size(), 3u);
  EXPECT_EQ(ev->back().Kind, "port");
  EXPECT_EQ(ev->back().Encoding, "none");
  // A recovery keeps its own, at once.
  advance(5s);
  run(id, {withExtra("ok")});
  ev = store::IncidentEvidence(*st, store::Global(), inc);
  ASSERT_EQ(ev->size(), 4u);
  EXPECT_EQ(ev->back().Kind, "port-recovered");
}

TEST_F(Settle, RestoreRebuildsTheMachineTablesAndClosesOrphans) {
  const std::int64_t web1 = host("web1", {"127.0.0.2"});
  const auto ping = monitor("ping", {{"host", "127.0.0.2"}}, 60, "web1 ping", json::object(), web1);
  const auto load = monitor("load", {{"host", "web1"}}, 60, "web1 load", json::object(), web1);
  const auto disk = monitor("disk", {{"host", "web1"}}, 60, "web1 disk", json::object(), web1);
  const auto raid = monitor("raid", {{"host", "web1"}}, 60, "web1 raid", json::object(), web1);
  const auto site = monitor("http", {{"url", "http://a.test/"}}, 60, "a");
  const auto site2 = monitor("http", {{"url", "http://b.test/"}}, 60, "b");

  auto open = [&](std::int64_t target, const std::string& summary, std::int64_t parent = 0,
                  bool confirmed = true) {
    auto inc = store::OpenIncident(*st, target, now(), "critical", "", summary, "outage");
    EXPECT_TRUE(inc);
    if (confirmed) {
      EXPECT_TRUE(store::ConfirmIncident(*st, inc->ID, now(), parent));
    }
    return inc->ID;
  };
  const std::int64_t raidInc = open(raid.Target, "array degraded");
  const std::int64_t loadInc = open(load.Target, "load high");
  const std::int64_t diskInc = open(disk.Target, "disk full");  // newer: the machine's
  const std::int64_t pingInc = open(ping.Target, "no echo");
  // b's parent was resolved while the service was down; a's parent is open.
  const std::int64_t gonePa = open(site2.Target, "old", 0, true);
  ASSERT_TRUE(store::ResolveIncident(*st, gonePa, now()));
  const std::int64_t childA = open(site.Target, "a down", pingInc);
  (void)childA;
  // An orphan: its check is no longer enabled. And one without any words.
  const auto gone = monitor("port", {{"host", "c.test"}, {"port", 1}}, 60, "c");
  const std::int64_t orphan = open(gone.Target, "c refused");
  const auto gone2 = monitor("port", {{"host", "d.test"}, {"port", 1}}, 60, "d");
  const std::int64_t orphan2 = open(gone2.Target, "");
  const std::int64_t unconfirmed = open(gone2.Target + 1000, "x", 0, false);
  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), gone.ID, false, now()));
  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), gone2.ID, false, now()));
  const std::int64_t childB = open(site2.Target, "b down", gonePa);
  (void)childB;

  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  ASSERT_TRUE(e.restoreIncidents());
  EXPECT_EQ(e.hostDownMap()[web1], pingInc);
  EXPECT_EQ(e.hostIncMap()[web1], diskInc);
  (void)loadInc;
  (void)raidInc;
  auto released = e.releasedMap();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[site2.Target], "what it folded under was closed");

  auto closed = store::IncidentByID(*st, store::Global(), orphan);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->open());
  auto still = store::IncidentByID(*st, store::Global(), unconfirmed);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->open());
  std::vector<std::string> summaries;
  for (const auto& ev : events("incident.resolved")) summaries.push_back(ev.Summary);
  EXPECT_NE(std::find(summaries.begin(), summaries.end(),
                      "an incident was closed (c refused): the check behind it no longer runs"),
            summaries.end());
  EXPECT_NE(std::find(summaries.begin(), summaries.end(),
                      "an incident was closed (no reason recorded): the check behind it no "
                      "longer runs"),
            summaries.end());
  EXPECT_TRUE(logged("incident closed: its check no longer runs"));
  (void)orphan2;
}

TEST_F(Settle, MachineReadingsFoldUnderThePingAndHardwareStandsAlone) {
  peers::HttpReceiver rx;
  const std::int64_t web1 = host("web1", {"127.0.0.2"});
  const json once = {{"failures", 1}};
  const auto ping = monitor("ping", {{"host", "127.0.0.2"}}, 60, "web1 ping", once, web1);
  const auto load = monitor("load", {{"host", "web1"}}, 60, "web1 load", once, web1);
  const auto disk = monitor("disk", {{"host", "web1"}}, 60, "web1 disk", once, web1);
  const auto raid = monitor("raid", {{"host", "web1"}}, 60, "web1 raid", once, web1);
  EngineImpl& e = withWebhook(rx);
  ASSERT_TRUE(e.load());

  run(ping.Target, {res("down", "timeout", "no echo")});
  const std::int64_t pingInc = row(ping.Target).Incident;
  ASSERT_NE(pingInc, 0);
  ASSERT_EQ(rx.requests().size(), 1u);  // the machine's own "open"

  // While the machine is down, its load and disk readings fold under it without a word; a
  // hardware reading does not speak for the machine and stands alone.
  advance(5s);
  run(load.Target, {res("degraded", "", "load 9.1 above 4")});
  run(disk.Target, {res("down", "", "/ is 99% full")});
  run(raid.Target, {res("down", "", "array degraded")});
  for (const auto& [target, parent] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {load.Target, pingInc}, {disk.Target, pingInc}, {raid.Target, 0}}) {
    auto inc = incidents(target);
    ASSERT_EQ(inc.size(), 1u) << target;
    EXPECT_FALSE(base::is_zero(inc[0].Confirmed)) << target;
    EXPECT_EQ(inc[0].Parent, parent) << target;
    EXPECT_EQ(records(inc[0].ID).size(), parent == 0 ? 1u : 0u) << target;
  }
  EXPECT_EQ(rx.requests().size(), 2u);
  // The first machine incident below the ping is the machine's incident.
  EXPECT_EQ(e.hostIncMap()[web1], row(load.Target).Incident);

  // The machine answers again: the readings are released and re-run, the raid left alone.
  advance(1min);
  run(ping.Target, {res("ok")});
  auto got = bodies(rx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["kind"], "recovery");
  auto released = e.releasedMap();
  EXPECT_EQ(released,
            (std::map<std::int64_t, std::string>{{load.Target, "its machine came back"},
                                                 {disk.Target, "its machine came back"}}));
  ASSERT_EQ(oneShots(disk.Target).size(), 1u);

  // The disk is still full: it stands alone now and says so once.
  run(disk.Target, {res("down", "", "/ is 99% full")});
  EXPECT_EQ(incidents(disk.Target)[0].Parent, 0);
  got = bodies(rx);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3]["kind"], "open");
  EXPECT_NE(got[3].dump().find("still down after its machine came back: / is 99% full"),
            std::string::npos)
      << got[3].dump();
}

TEST_F(Settle, LowerLayersMakeTheUpperOnesWait) {
  host("web1", {"127.0.0.2"});
  const std::int64_t site = siteOn("site1.test", "web1");
  const std::int64_t dns = siteCheck("dns", site, {{"name", "site1.test"}});
  const std::int64_t http = siteCheck("http", site, {{"url", "http://site1.test/"}});
  const std::int64_t paired =
      siteCheck("http", site, {{"url", "http://site1.test/"}, {"paired", true}});
  const std::int64_t tls = siteCheck("tls", site, {{"host", "site1.test"}});
  const std::int64_t sitemap =
      siteCheck("sitemap", site, {{"url", "http://site1.test/sitemap.xml"}});
  // A check of another site never waits for this one.
  const std::int64_t other = siteCheck("tls", siteOn("site2.test", "web1"), {{"host", "x.test"}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());

  struct Case {
    std::string name;
    std::int64_t failing;
    std::string cls;
    std::set<std::int64_t> waiting;
  };
  const std::vector<Case> cases = {
      {"dns fails", dns, "dns", {http, paired, tls, sitemap}},
      {"http answers wrongly", http, "http", {}},
      {"http cannot connect", http, "connect", {paired, tls, sitemap}},
      {"http times out", http, "timeout", {paired, tls, sitemap}},
      {"paired http fails", paired, "connect", {}},
      {"tls fails", tls, "tls", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every routine run is due well before now + 300 s once the clock moved an hour on. Each
    // case is an episode of its own: a check held back in the one before is no longer held
    // back past an interval, so its last run is taken as ended.
    advance(1h);
    for (std::int64_t id : {dns, http, paired, tls, sitemap, other}) e.sched().Done(id);
    run(c.failing, {res("down", c.cls, "failed")});
    for (std::int64_t id : {dns, http, paired, tls, sitemap, other}) {
      if (id == c.failing) continue;
      EXPECT_EQ(*e.sched().RoutineDue(id) == now() + 300s, c.waiting.contains(id)) << id;
    }
  }
}

TEST_F(Settle, AWindowHoldsTheOpeningUntilItEndsButNotTheEndOfAHeardOutage) {
  peers::HttpReceiver rx;
  host("web1", {"127.0.0.2"});
  const std::int64_t site1 = siteOn("site1.test", "web1");
  const std::int64_t site2 = siteOn("site2.test", "web1");
  const json once = {{"failures", 1}};
  const std::int64_t a = siteCheck("http", site1, {{"url", "http://site1.test/"}}, once);
  const std::int64_t b = siteCheck("http", site2, {{"url", "http://site2.test/"}}, once);
  EngineImpl& e = withWebhook(rx);
  ASSERT_TRUE(e.load());
  const std::int64_t w1 = window(site1, 1h);
  window(site2, 3h);
  const base::Context ctx = base::Context::background();

  // Both fail inside their windows: confirmed, the opening held with the window named.
  run(a, {res("down", "connect", "connection refused")});
  run(b, {res("down", "connect", "connection refused")});
  const std::int64_t incA = row(a).Incident, incB = row(b).Incident;
  ASSERT_EQ(row(a).State, "down");
  auto recs = records(incA);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Kind, "open");
  EXPECT_EQ(recs[0].Outcome, "held");
  EXPECT_EQ(recs[0].Detail, "maintenance window #" + std::to_string(w1));
  EXPECT_TRUE(rx.requests().empty());
  advance(30min);
  e.releaseHeld(ctx, now());
  e.waitDeliveries();
  EXPECT_TRUE(rx.requests().empty());

  // a's window ends with a still down: the opening goes out at last; b's window still holds.
  advance(1h);
  e.releaseHeld(ctx, now());
  recs = records(incA);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Outcome, "released");
  EXPECT_EQ(recs[1].Kind, "open");
  EXPECT_EQ(recs[1].Outcome, "sent");
  auto got = bodies(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "open");
  EXPECT_NE(got[0].dump().find("still down after the maintenance window"), std::string::npos);
  EXPECT_EQ(records(incB).size(), 1u);

  // A new window over a does not swallow the end of an outage people were told of; b's end
  // stays as quiet as its beginning.
  window(site1, 1h);
  advance(1min);
  run(a, {res("ok")});
  run(b, {res("ok")});
  EXPECT_EQ(row(a).Incident, 0);
  EXPECT_EQ(row(b).Incident, 0);
  got = bodies(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["kind"], "recovery");
  EXPECT_EQ(records(incA).back().Kind, "recovery");
  EXPECT_EQ(records(incB).size(), 1u);
}

TEST_F(Settle, ARebuildClosingAnIncidentTellsOnlyThoseWhoHeardOfIt) {
  peers::HttpReceiver rx;
  const auto heard =
      monitor("port", {{"host", "127.0.0.2"}, {"port", 1}}, 60, "heard", {{"failures", 1}});
  const auto unheard = monitor("port", {{"host", "127.0.0.2"}, {"port", 2}}, 60, "unheard");
  EngineImpl& e = withWebhook(rx);
  ASSERT_TRUE(e.load());
  run(heard.Target, {res("down", "connect", "refused")});
  run(unheard.Target, {res("down", "connect", "refused")});  // confirming: nobody heard
  ASSERT_EQ(rx.requests().size(), 1u);
  const std::int64_t incHeard = row(heard.Target).Incident;
  const std::int64_t incUnheard = row(unheard.Target).Incident;
  ASSERT_NE(incUnheard, 0);

  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), heard.ID, false, now()));
  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), unheard.ID, false, now()));
  ASSERT_TRUE(e.load());
  EXPECT_FALSE(store::IncidentByID(*st, store::Global(), incHeard)->open());
  EXPECT_FALSE(store::IncidentByID(*st, store::Global(), incUnheard)->open());
  ASSERT_TRUE(eventually([&] { return rx.requests().size() >= 2; }));
  std::this_thread::sleep_for(200ms);  // room for a wrong second one
  auto got = bodies(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["kind"], "closed");
  EXPECT_EQ(records(incHeard).back().Kind, "closed");
  EXPECT_TRUE(records(incUnheard).empty());
}

// A machine's checks removed while their incidents are open leave nothing to fold under: the
// machine tables forget them, the machine's incident passes to one still open, and what folded
// under them is released and alerts at its next failure, as after a recovery.
TEST_F(Settle, RemovedMachineChecksReleaseTheMachineTables) {
  peers::HttpReceiver rx;
  const std::int64_t web1 = host("web1", {"127.0.0.2"});
  const json once = {{"failures", 1}};
  const auto ping = monitor("ping", {{"host", "127.0.0.2"}}, 60, "web1 ping", once, web1);
  const auto ssh =
      monitor("port", {{"host", "127.0.0.2"}, {"port", 22}}, 60, "web1 ssh", once, web1);
  const auto smtp =
      monitor("port", {{"host", "127.0.0.2"}, {"port", 25}}, 60, "web1 smtp", once, web1);
  const std::int64_t site = siteOn("site1.test", "web1");
  const std::int64_t folded = siteCheck("http", site, {{"url", "http://site1.test/"}}, once);
  const std::int64_t later = siteCheck("http", site, {{"url", "http://site1.test/b"}}, once);
  EngineImpl& e = withWebhook(rx);
  ASSERT_TRUE(e.load());

  run(ping.Target, {res("down", "timeout", "no echo")});
  const std::int64_t pingInc = row(ping.Target).Incident;
  run(ssh.Target, {res("down", "connect", "refused")});
  const std::int64_t sshInc = row(ssh.Target).Incident;
  run(smtp.Target, {res("down", "connect", "refused")});
  const std::int64_t smtpInc = row(smtp.Target).Incident;
  run(folded, {res("down", "connect", "refused")});
  ASSERT_EQ(incidents(folded)[0].Parent, pingInc);
  ASSERT_EQ(e.hostDownMap()[web1], pingInc);
  ASSERT_EQ(e.hostIncMap()[web1], sshInc);
  ASSERT_EQ(bodies(rx).size(), 1u);  // the ping's own "open"; the rest folded under it
  drain();

  // The ping and the machine's incident go: the machine's incident passes to smtp's.
  ASSERT_TRUE(store::ArchiveMonitor(*st, store::Global(), ping.ID, now()));
  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), ssh.ID, false, now()));
  ASSERT_TRUE(e.load());
  EXPECT_TRUE(e.hostDownMap().empty());
  EXPECT_EQ(e.hostIncMap()[web1], smtpInc);
  ASSERT_TRUE(eventually([&] { return !oneShots(folded).empty(); }));
  EXPECT_EQ(oneShots(folded)[0].Reason, "the incident it folded under has closed");
  EXPECT_EQ(e.releasedMap()[folded], "web1 ping was replaced or stopped");

  // The last machine incident goes too; an incident found closed already is forgotten alike.
  ASSERT_TRUE(store::ResolveIncident(*st, smtpInc, now()));
  ASSERT_TRUE(store::ArchiveMonitor(*st, store::Global(), smtp.ID, now()));
  ASSERT_TRUE(e.load());
  EXPECT_TRUE(e.hostIncMap().empty());

  // The released check still fails: it alerts at last; a new outage on the machine alerts too.
  run(folded, {res("down", "connect", "refused")});
  EXPECT_EQ(incidents(folded)[0].Parent, 0);
  run(later, {res("down", "connect", "refused")});
  EXPECT_EQ(incidents(later)[0].Parent, 0);
  // The ping's opening was heard, so its end is told ("closed").
  ASSERT_TRUE(eventually([&] { return bodies(rx).size() >= 4; }));
  std::this_thread::sleep_for(200ms);  // room for a wrong one
  const auto got = bodies(rx);
  ASSERT_EQ(got.size(), 4u);
  int stillDown = 0, opens = 0;
  for (const auto& b : got) {
    if (b["kind"] != "open") {
      EXPECT_EQ(b["kind"], "closed");
      continue;
    }
    ++opens;
    stillDown += b["text"].get<std::string>().find(
                     "still down after web1 ping was replaced or stopped") != std::string::npos;
  }
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(stillDown, 1);
}

// The destination's incident mark is lifted where it was set, and only when no open incident
// still needs it: a dual-stack check recovering on the other family, two checks sharing one
// destination, and a removed check.
TEST_F(Settle, DestinationMarksFollowTheIncidentsThatSetThem) {
  const json once = {{"failures", 1}};
  const auto a = monitor("http", {{"url", "http://dual.test/a"}}, 60, "a", once);
  const auto b = monitor("http", {{"url", "http://dual.test/b"}}, 60, "b", once);
  const auto c = monitor("http", {{"url", "http://other.test/"}}, 60, "c", once);
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  auto& s = e.sched();

  run(a.Target, {res("down", "connect", "refused", 4)});
  EXPECT_TRUE(s.Marked("127.0.0.2"));
  run(b.Target, {res("down", "connect", "refused", 4)});
  // a recovers over IPv6: its destination follows, the mark stays where b still needs it.
  run(a.Target, {res("ok", "", "", 6)});
  EXPECT_EQ(e.entry(a.Target)->bucket, "::1");
  EXPECT_FALSE(s.Marked("::1"));
  EXPECT_TRUE(s.Marked("127.0.0.2"));
  run(b.Target, {res("ok", "", "", 6)});
  EXPECT_FALSE(s.Marked("127.0.0.2"));

  // A check removed with its incident open lifts its mark.
  run(c.Target, {res("down", "connect", "refused", 4)});
  EXPECT_TRUE(s.Marked("127.0.0.2"));
  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), c.ID, false, now()));
  ASSERT_TRUE(e.load());
  EXPECT_FALSE(s.Marked("127.0.0.2"));

  // A restart marks the destination of the incident as it was restored, and recovery lifts
  // that one even when the plan's destination is another.
  run(a.Target, {res("down", "connect", "refused", 6)});
  ASSERT_TRUE(s.Marked("::1"));
  eng.reset();
  EngineImpl& again = make();
  ASSERT_TRUE(again.load());
  ASSERT_TRUE(again.restoreIncidents());
  const std::string restored = again.entry(a.Target)->bucket;
  EXPECT_TRUE(again.sched().Marked(restored));
  run(a.Target, {res("ok", "", "", 4)});
  EXPECT_FALSE(again.sched().Marked(restored));
  EXPECT_FALSE(again.sched().Marked("127.0.0.2"));
}

// A check that reached its peer (a certificate, an HTTP status, a banner) fails on its own
// account: it is not folded under the machine's incident or the site's DNS incident. Under a
// lower site layer it still folds, and the log says which layer.
TEST_F(Settle, ACheckThatReachedItsPeerIsNotFoldedUnderTheMachineOrDNS) {
  const std::int64_t web1 = host("web1", {"127.0.0.2"});
  const json once = {{"failures", 1}};
  // A host-level port check whose banner did not match: the machine's incident.
  const auto banner = monitor("port", {{"host", "127.0.0.2"}, {"port", 22}, {"banner", "SSH-"}}, 60,
                              "web1 ssh", once, web1);
  const std::int64_t site = siteOn("site1.test", "web1");
  const std::int64_t dns = siteCheck("dns", site, {{"name", "other.test"}}, once);
  const std::int64_t tls = siteCheck("tls", site, {{"host", "site1.test"}});
  const std::int64_t http = siteCheck("http", site, {{"url", "http://site1.test/"}}, once);
  const std::int64_t tls2 = siteCheck("tls", site, {{"host", "www.site1.test"}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());

  auto bannerRes = res("down", "protocol", "banner \"220 smtp\"");
  bannerRes.Extra = R"({"banner":"\"220 smtp\""})";
  run(banner.Target, {bannerRes});
  ASSERT_EQ(e.hostIncMap()[web1], row(banner.Target).Incident);
  run(dns, {res("down", "dns", "no such name")});
  ASSERT_EQ(row(dns).State, "down");

  auto expired = res("down", "tls", "certificate has expired");
  expired.Problems = {"cert-bad"};
  run(tls, {expired});
  ASSERT_EQ(row(tls).State, "down");
  EXPECT_EQ(incidents(tls)[0].Parent, 0);

  // The site's plain HTTP check answers 502: a lower layer of the site that did fail, under
  // which the second certificate check's incident folds.
  auto bad = res("down", "http", "HTTP 502");
  bad.HTTPStatus = 502;
  run(http, {bad});
  ASSERT_EQ(incidents(http)[0].Parent, 0);
  run(tls2, {expired});
  EXPECT_EQ(incidents(tls2)[0].Parent, row(http).Incident);
  EXPECT_TRUE(logged("alert folded under the site's incident"));

  EXPECT_TRUE(reachedPeer({bannerRes}));
  EXPECT_TRUE(reachedPeer({bad}));
  EXPECT_FALSE(reachedPeer({res("down", "connect", "refused")}));
}

// A check row naming an incident that is not its own open one (resolved by a run that crashed
// before the row was written, another target's, or gone) is unlinked by the rebuild, and the
// check's next failure opens its own.
TEST_F(Settle, RebuildUnlinksAnIncidentThatIsNotTheChecksOwn) {
  const json once = {{"failures", 1}};
  const auto a = monitor("http", {{"url", "http://a.test/"}}, 60, "a", once);
  const auto b = monitor("http", {{"url", "http://b.test/"}}, 60, "b", once);
  const auto c = monitor("http", {{"url", "http://c.test/"}}, 60, "c", once);
  auto resolvedOwn = store::OpenIncident(*st, a.Target, now(), "warning", "", "old", "outage");
  ASSERT_TRUE(resolvedOwn);
  ASSERT_TRUE(store::ResolveIncident(*st, resolvedOwn->ID, now()));
  auto othersOpen = store::OpenIncident(*st, c.Target, now(), "warning", "", "c's", "outage");
  ASSERT_TRUE(othersOpen);
  struct Case {
    std::int64_t target;
    std::int64_t incident;
  } cases[] = {{a.Target, resolvedOwn->ID}, {b.Target, othersOpen->ID}};
  for (const auto& k : cases) {
    store::CheckUpdate u;
    u.Target = k.target;
    u.LastRun = now();
    u.LastStatus = "down";
    u.State = "down";
    u.Failures = 3;
    u.Incident = k.incident;
    ASSERT_TRUE(store::UpdateCheck(*st, u, now()));
  }
  store::CheckUpdate missing;
  missing.Target = c.Target;
  missing.LastRun = now();
  missing.Incident = 999;
  ASSERT_TRUE(store::UpdateCheck(*st, missing, now()));

  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  for (std::int64_t id : {a.Target, b.Target, c.Target}) {
    EXPECT_EQ(row(id).Incident, 0) << "target " << id;
    EXPECT_EQ(e.entry(id)->Incident, 0) << "target " << id;
  }
  run(b.Target, {res("down", "connect", "refused")});
  const std::int64_t own = row(b.Target).Incident;
  EXPECT_NE(own, 0);
  EXPECT_NE(own, othersOpen->ID);
  EXPECT_EQ(store::IncidentByID(*st, store::Global(), own)->Target, b.Target);
  EXPECT_TRUE(store::IncidentByID(*st, store::Global(), othersOpen->ID)->open());
}

// The history file refusing incident changes, as a full disk or a damaged file would.
class RefusedHistory : public Settle {
 protected:
  void onHistory(const std::string& statement) {
    auto r = st->history().write([&](store::Tx& tx) -> base::Result<void> {
      auto x = tx.exec(statement);
      if (!x) return base::fail(x.error());
      return base::ok();
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  void refuse() {
    onHistory(
        "CREATE TRIGGER full BEFORE UPDATE ON incidents BEGIN "
        "SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  void allow() { onHistory("DROP TRIGGER full"); }

  // A port check of its own confirmed down: gives its target and incident.
  std::pair<std::int64_t, std::int64_t> outage() {
    const auto m = monitor("port", {{"host", "127.0.0.2"}, {"port", ++port_}}, 60, "db port");
    EngineImpl& e = make();
    EXPECT_TRUE(e.load());
    run(m.Target, {res("down", "connect", "connection refused")});
    advance(2s);
    run(m.Target, {res("down", "connect", "connection refused")});
    const auto inc = incidents(m.Target);
    EXPECT_EQ(inc.size(), 1u);
    EXPECT_FALSE(inc.empty() || base::is_zero(inc[0].Confirmed));
    return {m.Target, inc.empty() ? 0 : inc[0].ID};
  }

  std::optional<store::Incident> incident(std::int64_t id) {
    auto got = store::IncidentByID(*st, store::Global(), id);
    if (!got) return std::nullopt;
    return *got;
  }
  // The row as the history file holds it, without what the store still owes it.
  store::Incident written(std::int64_t id) {
    auto got = st->history()
                   .db()
                   .query("SELECT " + store::incidentColumns() + " FROM incidents WHERE id = ?", id)
                   .one(store::scanIncident);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(store::Incident{});
  }

  // The "incident" messages the bus carried since `sub` subscribed: the states, in order.
  static std::vector<std::string> states(const std::shared_ptr<Subscription>& sub) {
    std::vector<std::string> out;
    while (auto u = sub->TryPop()) {
      if (u->Kind == "incident") out.push_back(json::parse(*u->Data).value("state", ""));
    }
    return out;
  }

  int port_ = 0;
};

// A recovery while the history file refuses writes is written, as of the recovery, once the
// file takes writes again: at the target's next run or at the next housekeeping pass,
// whichever comes first. Readers (and the bus) have it at once. The next outage, while the
// file still refuses, gets an incident of its own with its own start, never the stale one.
TEST_F(RefusedHistory, ARecoveryIsWrittenOnceTheFileTakesWrites) {
  for (const std::string settleBy : {"the next run", "housekeeping"}) {
    SCOPED_TRACE(settleBy);
    const auto [target, first] = outage();
    auto [sub, cancel] = eng->Bus.Subscribe();
    refuse();
    advance(1min);
    const base::Time recovered = now();
    run(target, {res("ok")});
    EXPECT_EQ(row(target).State, "ok");
    EXPECT_FALSE(incident(first)->open());
    EXPECT_EQ(written(first).Resolved, base::Time{});
    // Failing again while the file still refuses: an incident of its own.
    advance(1min);
    const base::Time failed = now();
    run(target, {res("down", "connect", "connection refused")});
    const std::int64_t next = row(target).Incident;
    EXPECT_NE(next, 0);
    EXPECT_NE(next, first);
    EXPECT_EQ(core().entry(target)->Incident, next);
    advance(1min);
    const base::Time nextEnded = now();
    run(target, {res("ok")});
    EXPECT_EQ(states(sub), (std::vector<std::string>{"resolved", "resolved"}));

    allow();
    advance(1min);
    if (settleBy == "housekeeping") {
      core().housekeeping(base::Context::background(), now());
      core().joinAlertChores();
    } else {
      run(target, {res("ok")});
    }
    EXPECT_FALSE(store::HistoryOwes(*st));
    EXPECT_EQ(written(first).Resolved, base::from_unix(base::to_unix(recovered)));
    const store::Incident second = written(next);
    EXPECT_EQ(second.Opened, base::from_unix(base::to_unix(failed)));
    EXPECT_EQ(second.Resolved, base::from_unix(base::to_unix(nextEnded)));
    EXPECT_TRUE(states(sub).empty());

    // The next outage is an incident of its own.
    advance(1min);
    run(target, {res("down", "connect", "connection refused")});
    const std::int64_t third = row(target).Incident;
    EXPECT_NE(third, 0);
    EXPECT_NE(third, next);
    cancel();
    eng.reset();
  }
}

// A storm of failures while the history file refuses every write (a full disk): each check
// still opens its incident, as readers see it, and what settling cannot do (here: keep the
// evidence of each incident) is said once per kind a minute, with how many were held back,
// not once per incident.
TEST_F(RefusedHistory, AStormSaysWhatItCannotDoOncePerKindAMinute) {
  std::vector<std::int64_t> targets;
  for (int i = 0; i < 30; ++i) {
    targets.push_back(monitor("port", {{"host", "127.0.0.2"}, {"port", 2000 + i}}, 60,
                              "db port " + std::to_string(i))
                          .Target);
  }
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  for (const std::string table : {"incidents", "evidence", "events"}) {
    onHistory("CREATE TRIGGER full_" + table + " BEFORE INSERT ON " + table +
              " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  refuse();
  auto down = [&] {
    checks::Result r = res("down", "connect", "connection refused");
    r.Extra = R"({"tried":["127.0.0.2"]})";
    return r;
  };
  auto said = [&](const std::string& what) {
    int n = 0;
    for (const auto& l : lines()) {
      if (l.find("level=ERROR msg=" + what + " ") != std::string::npos) ++n;
    }
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    for (std::int64_t t : targets) run(t, {down()});
    advance(2s);
  }
  for (std::int64_t t : targets) EXPECT_NE(row(t).Incident, 0) << "target " << t;
  EXPECT_EQ(said("evidence"), 1);
  advance(1min);
  for (std::int64_t t : targets) run(t, {down()});
  EXPECT_EQ(said("evidence"), 2);
  bool counted = false;
  for (const auto& l : lines()) {
    counted = counted || (l.find("msg=evidence ") != std::string::npos &&
                          l.find("held_back=") != std::string::npos);
  }
  EXPECT_TRUE(counted) << "the second line says how many were held back";
}

// A storm of failures while the history file takes each write into memory and refuses it only
// at the commit, as a full disk does: every try to write what is owed pays for the rows it
// offers before the refusal. The openings of the storm cost the same however much is owed:
// the last hundred openings offer the file no more rows than an earlier hundred.
TEST_F(RefusedHistory, AStormsOpeningsCostTheSameAsWhatIsOwedGrows) {
  std::vector<std::int64_t> targets;
  for (int i = 0; i < 600; ++i) {
    targets.push_back(monitor("port", {{"host", "127.0.0.2"}, {"port", 2000 + i}}, 60,
                              "db port " + std::to_string(i))
                          .Target);
  }
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  // Every row written leaves a deferred reference to nothing, which only the commit checks.
  onHistory("CREATE TABLE gate_key (id INTEGER PRIMARY KEY)");
  onHistory(
      "CREATE TABLE gate (key INTEGER REFERENCES gate_key(id) DEFERRABLE INITIALLY DEFERRED)");
  for (const std::string table : {"incidents", "alerts", "events", "evidence"}) {
    onHistory("CREATE TRIGGER gate_" + table + " AFTER INSERT ON " + table +
              " BEGIN INSERT INTO gate VALUES (0); END");
  }
  onHistory(
      "CREATE TRIGGER gate_changes AFTER UPDATE ON incidents BEGIN INSERT INTO gate "
      "VALUES (0); END");
  // Each opening a second after the one before: each may try what is owed again.
  const auto offered = [&](std::size_t from, std::size_t to) {
    const std::int64_t before = store::HistoryOffered(*st);
    for (std::size_t i = from; i < to; ++i) {
      run(targets[i], {res("down", "connect", "connection refused")});
      advance(1s);
    }
    return store::HistoryOffered(*st) - before;
  };
  (void)offered(0, 200);
  const std::int64_t early = offered(200, 300);
  (void)offered(300, 500);
  const std::int64_t last = offered(500, 600);
  for (std::int64_t t : targets) ASSERT_NE(row(t).Incident, 0) << "target " << t;
  EXPECT_TRUE(store::HistoryOwes(*st));
  EXPECT_EQ(store::HistoryDropped(*st), 0);
  EXPECT_GT(early, 0) << "what is owed is tried";
  EXPECT_LE(last, early + early / 4) << "openings 200 to 300 offered " << early;
}

// A restart before the file took the recovery: the incident is closed as of the check's
// recovery, whether the file takes writes at once or only later (then the housekeeping
// writes it). The next outage gets a new incident.
TEST_F(RefusedHistory, ARestartClosesTheIncidentItsCheckLetGoOf) {
  for (const bool fullAtRestart : {false, true}) {
    SCOPED_TRACE(fullAtRestart ? "still refused at the restart" : "writes back at the restart");
    const auto [target, first] = outage();
    refuse();
    advance(1min);
    const base::Time recovered = now();
    run(target, {res("ok")});
    ASSERT_EQ(written(first).Resolved, base::Time{});
    advance(5min);
    run(target, {res("ok")});

    eng.reset();  // the service stops
    if (!fullAtRestart) allow();
    advance(1min);
    EngineImpl& e = make();
    ASSERT_TRUE(e.load());
    ASSERT_TRUE(e.restoreIncidents());
    if (fullAtRestart) {
      EXPECT_EQ(written(first).Resolved, base::Time{});
      allow();
      e.housekeeping(base::Context::background(), now());
      e.joinAlertChores();
    }
    const auto closed = incident(first);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->open());
    EXPECT_EQ(closed->Resolved, base::from_unix(base::to_unix(recovered)));
    EXPECT_TRUE(e.hostDownMap().empty());

    run(target, {res("down", "connect", "connection refused")});
    const std::int64_t next = row(target).Incident;
    EXPECT_NE(next, 0);
    EXPECT_NE(next, first);
    EXPECT_EQ(written(first).Resolved, base::from_unix(base::to_unix(recovered)));
    eng.reset();
  }
}

// A full disk refuses the history file's incident rows, alert records and events, and the
// main file's check rows, while an outage starts, is confirmed or ends; the service may stop,
// stop just after space returns, or crash (dropped without its stop path) in between. Every
// alert goes out exactly once on each channel, and each incident row ends with its true times.
class FullDisk : public RefusedHistory {
 protected:
  static constexpr const char* kTables[] = {"incidents", "alerts", "events"};

  // The history file full; the main file's check rows too unless the history alone is.
  void fillDisk(bool checksToo = true) {
    for (const char* table : kTables) {
      for (const char* op : {"INSERT", "UPDATE"}) {
        onHistory(std::string("CREATE TRIGGER full_") + op + "_" + table + " BEFORE " + op +
                  " ON " + table + " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
      }
    }
    checksFull_ = checksToo;
    if (!checksToo) return;
    sql("CREATE TRIGGER full_checks BEFORE UPDATE ON checks BEGIN "
        "SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  void makeRoom() {
    for (const char* table : kTables) {
      for (const char* op : {"INSERT", "UPDATE"}) {
        onHistory(std::string("DROP TRIGGER full_") + op + "_" + table);
      }
    }
    if (checksFull_) sql("DROP TRIGGER full_checks");
  }

  // A fresh state directory of its own, as a new installation.
  void fresh(int n) {
    eng.reset();
    if (st) (void)st->Close();
    dir_ = tmp_.path() / ("state-" + std::to_string(n));
    auto opened = support::open_store(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
    heardBefore_ = rx.requests().size();
  }
  // The engine; on a fresh directory with the operator's two webhooks, which every check's
  // alerts reach.
  EngineImpl& start(bool channels) {
    if (!key_) key_ = std::make_shared<secrets::Key>(*secrets::New(std::string(32, 'k')));
    eng = std::make_unique<Engine>(cfg, *st, nullptr, key_, &log);
    eng->Now = [this] { return now(); };
    for (const char* path : {"/hook", "/second"}) {
      if (!channels) break;
      store::Channel c;
      c.Kind = "webhook";
      c.Name = path + 1;
      c.Enabled = true;
      c.Config = *key_->Seal(json{{"url", rx.url(path)}}.dump());
      auto put = store::PutChannel(*st, store::Global(), 0, c, now());
      EXPECT_TRUE(put) << put.error().message();
    }
    return core();
  }
  // A new process over the same state directory: the store opened again, the engine loaded.
  // A clean stop takes the engine's stop path first; a crash does not, and leaves the store
  // as it is (no close).
  // `stopped` runs while no process has the directory open, `opened` once the store is
  // open again, before the engine loads.
  void restart(bool clean, const std::function<void()>& stopped = {},
               const std::function<void()>& opened_ = {}) {
    if (clean) (void)core().settleOwed(now(), true, true);
    core().waitDeliveries();
    eng.reset();
    if (clean) (void)st->Close();
    st.reset();
    if (stopped) stopped();
    auto opened = support::open_store(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
    if (opened_) opened_();
    EngineImpl& e = start(false);
    ASSERT_TRUE(e.load());
    ASSERT_TRUE(e.restoreIncidents());
    // The start's own rebuild (the core checks' pass asks for one), over check rows the full
    // disk left behind.
    ASSERT_TRUE(e.load());
  }
  // What each webhook heard since the directory was made: "path kind" lines.
  std::multiset<std::string> heard() {
    if (eng) core().waitDeliveries();
    std::multiset<std::string> out;
    const auto all = rx.requests();
    for (std::size_t i = heardBefore_; i < all.size(); ++i) {
      out.insert(all[i].target + " " + json::parse(all[i].body).value("kind", "?"));
    }
    return out;
  }

  peers::HttpReceiver rx;
  std::filesystem::path dir_;
  std::size_t heardBefore_ = 0;
  bool checksFull_ = false;
};

TEST_F(FullDisk, EveryAlertOnceAndEveryIncidentTrueWhateverStops) {
  cfg.checks.failures = 2;
  enum class Stop { none, whileFull, justAfter, crash };
  enum class Case { confirm, resolve, resolveThenFail, open };
  const std::pair<Stop, const char*> stops[] = {{Stop::none, "no stop"},
                                                {Stop::whileFull, "stop while full"},
                                                {Stop::justAfter, "stop just after space returns"},
                                                {Stop::crash, "crash while full"}};
  const std::pair<Case, const char*> cases[] = {
      {Case::confirm, "confirmation refused"},
      {Case::resolve, "resolution refused"},
      {Case::resolveThenFail, "resolution, then a new outage, refused"},
      {Case::open, "opening refused"}};
  int cell = 0;
  for (const auto& [kase, caseName] : cases) {
    for (const auto& [stop, stopName] : stops) {
      SCOPED_TRACE(std::string(caseName) + ", " + stopName);
      fresh(++cell);
      const auto m = monitor("port", {{"host", "127.0.0.2"}, {"port", ++port_}}, 60, "db port");
      EngineImpl& e = start(true);
      ASSERT_TRUE(e.load());
      const auto down = [&] { run(m.Target, {res("down", "connect", "connection refused")}); };
      const auto up = [&] { run(m.Target, {res("ok")}); };
      struct Times {
        base::Time opened, confirmed, resolved;
      };
      std::vector<Times> want;  // each incident's true times, oldest first
      // An outage from its first failure to its confirmation.
      const auto newOutage = [&] {
        want.push_back({now(), {}, {}});
        down();
        advance(2s);
        want.back().confirmed = now();
        down();
      };
      std::multiset<std::string> expect;
      const auto told = [&](const char* kind, int n) {
        for (const char* path : {"/hook", "/second"}) {
          for (int i = 0; i < n; ++i) expect.insert(std::string(path) + " " + kind);
        }
      };

      // Up to the refusal.
      if (kase != Case::open) {
        want.push_back({now(), {}, {}});
        down();
        advance(2s);
        if (kase != Case::confirm) {
          want.back().confirmed = now();
          down();
        }
      }
      fillDisk();
      advance(3s);
      switch (kase) {
        case Case::confirm:
          want.back().confirmed = now();
          down();
          break;
        case Case::resolve:
          want.back().resolved = now();
          up();
          break;
        case Case::resolveThenFail:
          want.back().resolved = now();
          up();
          advance(30s);
          newOutage();
          break;
        case Case::open:
          newOutage();
          break;
      }
      // While the disk is full, what happened was told at once.
      told("open", kase == Case::resolveThenFail ? 2 : 1);
      told("recovery", kase == Case::resolve || kase == Case::resolveThenFail ? 1 : 0);
      EXPECT_EQ(heard(), expect);

      advance(5s);
      switch (stop) {
        case Stop::none:
          makeRoom();
          (void)core().settleOwed(now(), true);
          break;
        case Stop::whileFull:
          restart(true);
          makeRoom();
          break;
        case Stop::justAfter:
          makeRoom();
          restart(true);
          break;
        case Stop::crash:
          restart(false);
          makeRoom();
          break;
      }
      // Written without waiting for the target's next run.
      EXPECT_TRUE(core().settleOwed(now(), true));
      // What still goes on fails once more and ends; an outage that ended stays ended.
      advance(10s);
      if (kase == Case::resolve) {
        up();
      } else {
        down();
        advance(10s);
        want.back().resolved = now();
        up();
        told("recovery", 1);
      }
      EXPECT_EQ(heard(), expect);

      auto got = incidents(m.Target);
      std::reverse(got.begin(), got.end());
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("incident " + std::to_string(i + 1));
        EXPECT_EQ(got[i].Opened, base::from_unix(base::to_unix(want[i].opened)));
        EXPECT_EQ(got[i].Confirmed, base::from_unix(base::to_unix(want[i].confirmed)));
        EXPECT_EQ(got[i].Resolved, base::from_unix(base::to_unix(want[i].resolved)));
        // The incident page shows what went out.
        int sent = 0;
        for (const auto& a : records(got[i].ID)) sent += a.Outcome == "sent" ? 1 : 0;
        EXPECT_EQ(sent, 4) << "open and recovery on both channels";
      }
      EXPECT_FALSE(store::HistoryOwes(*st));
      eng.reset();
    }
  }
}

// The history reserve lost in a crash while the history file refused writes and incidents
// were owed (the check rows, in the main file, name them): after a restart with writes
// allowed, each incident is back under its id with the times its check's row gives, and every
// outage is told "open" once and "recovery" once on both webhooks.
TEST_F(FullDisk, AReserveLostInACrashAnnouncesNothingTwice) {
  cfg.checks.failures = 2;
  namespace fs = std::filesystem;
  const auto put = [](const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  };
  const std::pair<const char*, std::function<void(const fs::path&)>> losses[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"a foreign file", [&](const fs::path& p) { put(p, "notes someone left here\n"); }},
      {"a directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 100); }},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"damaged",
       [&](const fs::path& p) {
         std::ifstream in(p, std::ios::binary);
         std::string b(std::istreambuf_iterator<char>(in), {});
         for (const std::size_t half : {std::size_t{0}, std::size_t{16} << 20}) {
           for (std::size_t i = half + 64; i < half + 8192 && i < b.size(); ++i) {
             b[i] = static_cast<char>(i * 13);
           }
         }
         put(p, b);
       }},
  };
  int cell = 100;
  for (const auto& [lossName, lose] : losses) {
    SCOPED_TRACE(lossName);
    fresh(++cell);
    const char* names[] = {"alpha port", "bravo port", "charlie port"};
    std::vector<std::int64_t> targets;
    for (const char* name : names) {
      targets.push_back(
          monitor("port", {{"host", "127.0.0.2"}, {"port", ++port_}}, 60, name).Target);
    }
    const std::int64_t a = targets[0], b = targets[1], c = targets[2];
    // Results name their target, as the engine's runs make them: the opening is read there.
    const auto down = [&](std::int64_t t) {
      auto r = res("down", "connect", "refused");
      r.Target = t;
      run(t, {r});
    };
    const auto up = [&](std::int64_t t) {
      auto r = res("ok");
      r.Target = t;
      run(t, {r});
    };
    // What each webhook heard, per check: "path kind name".
    const auto told = [&] {
      if (eng) core().waitDeliveries();
      std::multiset<std::string> out;
      const auto all = rx.requests();
      for (std::size_t i = heardBefore_; i < all.size(); ++i) {
        const json body = json::parse(all[i].body);
        const std::string text = body.dump();
        std::string who = "?";
        for (const char* name : names) {
          if (text.find(name) != std::string::npos) who = name;
        }
        out.insert(all[i].target + " " + body.value("kind", "?") + " " + who);
      }
      return out;
    };
    std::multiset<std::string> expect;
    const auto add = [&](const char* kind, const char* name) {
      for (const char* path : {"/hook", "/second"}) {
        expect.insert(std::string(path) + " " + kind + " " + name);
      }
    };

    EngineImpl& e = start(true);
    ASSERT_TRUE(e.load());
    // charlie's incident is written, unconfirmed; its confirmation is then owed.
    down(c);
    const base::Time cOpened = now();
    fillDisk(false);
    advance(2s);
    // alpha opened and confirmed while owed (announced); bravo opened, not confirmed yet.
    const base::Time aOpened = now();
    down(a);
    down(b);
    const base::Time bOpened = now();
    advance(2s);
    const base::Time confirmed = now();
    down(a);
    down(c);
    add("open", "alpha port");
    add("open", "charlie port");
    EXPECT_EQ(told(), expect);
    const std::int64_t ia = row(a).Incident, ib = row(b).Incident, ic = row(c).Incident;
    ASSERT_TRUE(ia != 0 && ib != 0 && ic != 0);
    EXPECT_EQ(std::set<std::int64_t>({ia, ib, ic}).size(), 3u);
    ASSERT_TRUE(store::HistoryOwes(*st));

    // The crash, the reserve lost, space back before the start.
    advance(5s);
    restart(
        false, [&] { lose(dir_ / "history.reserve"); }, [&] { makeRoom(); });
    EXPECT_NE(store::HistoryReserveTrouble(*st), "");
    EXPECT_EQ(told(), expect) << "the start announces nothing";
    const auto back = [&](std::int64_t id, std::int64_t target) {
      auto got = store::IncidentByID(*st, store::Global(), id);
      EXPECT_TRUE(got) << "incident #" << id << ": " << got.error().message();
      EXPECT_TRUE(!got || (got->Target == target && got->open()));
      return got.value_or(store::Incident{});
    };
    const store::Incident ra = back(ia, a), rb = back(ib, b), rc = back(ic, c);
    // alpha's row says when it was confirmed; its results when it first failed.
    EXPECT_EQ(ra.Opened, base::from_unix(base::to_unix(aOpened)));
    EXPECT_EQ(ra.Confirmed, base::from_unix(base::to_unix(confirmed)));
    EXPECT_EQ(rb.Opened, base::from_unix(base::to_unix(bOpened)));
    EXPECT_EQ(rb.Confirmed, base::Time{});
    EXPECT_EQ(rc.Opened, base::from_unix(base::to_unix(cOpened)));
    EXPECT_EQ(rc.Confirmed, base::from_unix(base::to_unix(confirmed)));

    // Still failing: bravo is confirmed and announced now; alpha and charlie were already.
    advance(10s);
    for (std::int64_t t : targets) down(t);
    add("open", "bravo port");
    EXPECT_EQ(told(), expect);
    advance(10s);
    for (std::int64_t t : targets) up(t);
    for (const char* name : names) add("recovery", name);
    EXPECT_EQ(told(), expect);
    EXPECT_FALSE(store::HistoryOwes(*st));

    // The rows are in the file under their ids, once each, and the next id is above them.
    for (std::int64_t id : {ia, ib, ic}) {
      EXPECT_FALSE(written(id).open()) << "incident #" << id;
    }
    for (std::int64_t t : targets) EXPECT_EQ(incidents(t).size(), 1u) << "target " << t;
    auto next = store::OpenIncident(*st, targets[0], now(), "", "", "", "");
    ASSERT_TRUE(next);
    EXPECT_GT(next->ID, std::max({ia, ib, ic}));
    // alpha and bravo were restored whole, charlie's confirmation alone.
    EXPECT_EQ(events("incident.changed").size(), 2u);
    eng.reset();
  }
}

// A check row naming an incident id nothing ever handed out (a damaged row), small or beyond
// any id the store gives, while it says the check is down: no crash, no second "open", one
// "recovery", and later ids stay sane and above it.
TEST_F(FullDisk, ACheckRowNamingAnIdNeverHandedOutAnnouncesNothingTwice) {
  int cell = 200;
  for (const std::int64_t named : {std::int64_t{5000}, std::int64_t{1} << 62}) {
    SCOPED_TRACE(named);
    fresh(++cell);
    const auto m = monitor("port", {{"host", "127.0.0.2"}, {"port", ++port_}}, 60, "db port");
    ASSERT_TRUE(start(true).load());
    ASSERT_TRUE(store::OpenIncident(*st, m.Target + 1000, now(), "", "", "", ""));
    sql("UPDATE checks SET state = 'down', failures = 3, incident = " + std::to_string(named) +
        ", state_since = " + std::to_string(base::to_unix(now())) +
        " WHERE target = " + std::to_string(m.Target));
    restart(false);
    const std::int64_t live = core().entry(m.Target)->Incident;
    auto inc = store::IncidentByID(*st, store::Global(), live);
    ASSERT_TRUE(inc) << inc.error().message();
    EXPECT_EQ(inc->Target, m.Target);
    EXPECT_FALSE(base::is_zero(inc->Confirmed));
    if (named <= store::kIncidentIdCeiling) {
      EXPECT_EQ(live, named);
    }
    EXPECT_LE(live, store::kIncidentIdCeiling);
    advance(10s);
    run(m.Target, {res("down", "connect", "refused")});
    advance(10s);
    run(m.Target, {res("ok")});
    std::multiset<std::string> expect = {"/hook recovery", "/second recovery"};
    EXPECT_EQ(heard(), expect);
    auto next = store::OpenIncident(*st, m.Target, now(), "", "", "", "");
    ASSERT_TRUE(next);
    EXPECT_GT(next->ID, live);
    EXPECT_LE(next->ID, store::kIncidentIdCeiling);
    eng.reset();
  }
}

TEST_F(Settle, StartUpRefreshesOnlySitesNoCheckCovers) {
  host("web1", {"127.0.0.2"});
  const std::int64_t bare = siteOn("bare.test", "web1");
  const std::int64_t covered = siteOn("covered.test", "web1");
  const std::int64_t unknown = siteOn("unknown.test", "web1");
  siteCheck("http", covered, {{"url", "http://covered.test/"}});
  for (std::int64_t s : {bare, covered}) {
    ASSERT_TRUE(store::SetSiteStatus(*st, s, "ok", "", now()));
  }
  ASSERT_TRUE(store::SetSiteStatus(*st, unknown, "unknown", "", now()));
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  e.refreshUnchecked(now());
  auto status = [&](std::int64_t id) { return store::SiteByID(*st, store::Global(), id)->Status; };
  EXPECT_EQ(status(bare), "paused");  // nothing watches it any more
  EXPECT_EQ(status(covered), "ok");
  EXPECT_EQ(status(unknown), "unknown");
}

}  // namespace
}  // namespace kestrane::engine

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Two customers and the operators watch one URL, each owner through a check of its own; each
// customer routes its monitor to its own webhook, and the operator's monitor goes to the
// operator's. What one customer's window or acknowledgement holds is that customer's alone.
//
// The address guard refuses a customer's channel a loopback address: theirs name a public one,
// and the engine's dialer carries every delivery to the one receiver.
class SharedWindow : public Settle {
 protected:
  struct Heard {
    std::vector<std::string> a, b, ops;  // the kinds each webhook got, in order
  };

  void SetUp() override {
    Settle::SetUp();
    cfg.checks.failures = 1;
    host("web1", {"127.0.0.2"});
    custA = customer("a");
    custB = customer("b");
    siteA = siteOf("alder.test", custA);
    siteB = siteOf("birch.test", custB);
    const json url = {{"url", "http://alder.test/"}};
    monA = monitorOf(siteA, custA, url);
    monB = monitorOf(siteB, custB, url);
    monOps = monitorOf(0, 0, url);
    targetA = store::MonitorByID(*st, store::Global(), monA)->Target;
    targetB = store::MonitorByID(*st, store::Global(), monB)->Target;
    targetOps = store::MonitorByID(*st, store::Global(), monOps)->Target;
    ASSERT_NE(targetA, targetB);
    ASSERT_NE(targetA, targetOps);
    ASSERT_NE(targetB, targetOps);
    withWebhook(rx);  // the operator's channel, every check's default
    carryTo(rx);
    chA = channelOf("a-hook", custA);
    chB = channelOf("b-hook", custB);
    rule(monA, chA);
    rule(monB, chB);
    ASSERT_TRUE(core().load());
  }

  std::int64_t customer(const std::string& name) {
    store::Customer c;
    c.Name = name;
    auto made = store::CreateCustomer(*st, store::Global(), c, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  std::int64_t siteOf(const std::string& domain, std::int64_t owner) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    auto put = store::PutSite(*st, store::Global(), s, "web1", "", now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }
  std::int64_t monitorOf(std::int64_t site, std::int64_t owner, const json& params,
                         std::string name = "") {
    store::Target t;
    t.Kind = "http";
    t.Params = params.dump();
    t.Key = "http:" + t.Params;
    store::Monitor m;
    m.Name = !name.empty() ? name : site == siteA ? "alder" : site == siteB ? "birch" : "ops";
    m.Interval = 300;
    m.Site = site;
    m.Owner = owner;
    m.Thresholds = json{{"failures", 1}}.dump();
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  std::int64_t channelOf(const std::string& name, std::int64_t owner) {
    store::Channel c;
    c.Kind = "webhook";
    c.Name = name;
    c.Owner = owner;
    c.Enabled = true;
    c.Config = *key_->Seal(json{{"url", publicURL(rx, "/" + name)}}.dump());
    auto put = store::PutChannel(*st, store::Global(), 0, c, now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->channel.ID : 0;
  }
  void rule(std::int64_t monitor, std::int64_t channel) {
    store::AlertRule r{.ScopeKind = "monitor",
                       .ScopeRef = monitor,
                       .Channels = std::vector<std::int64_t>{channel}};
    ASSERT_TRUE(store::PutAlertRule(*st, store::Global(), r, now()));
    core().InvalidateRules();
  }
  store::Scope customerScope(std::int64_t c) {
    store::Scope s;
    s.Kind = "customer";
    s.Refs = {c};
    s.Write = true;
    return s;
  }
  std::int64_t declare(const store::Scope& by, const std::string& kind, std::int64_t ref,
                       const std::string& title) {
    store::MaintenanceWindow w;
    w.ScopeKind = kind;
    w.ScopeRef = ref;
    w.Title = title;
    w.From = now() - 1min;
    w.To = now() + 1h;
    auto made = store::DeclareWindow(*st, by, w, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  // What each webhook heard since the last call, once what was sent has gone out.
  Heard heard() {
    core().waitDeliveries();
    Heard h;
    const auto& got = rx.requests();
    for (std::size_t i = seen; i < got.size(); ++i) {
      const std::string kind = json::parse(got[i].body).value("kind", "");
      if (got[i].target == "/a-hook") h.a.push_back(kind);
      if (got[i].target == "/b-hook") h.b.push_back(kind);
      if (got[i].target == "/hook") h.ops.push_back(kind);
    }
    seen = got.size();
    return h;
  }

  peers::HttpReceiver rx;
  std::size_t seen = 0;
  std::int64_t custA = 0, custB = 0, siteA = 0, siteB = 0, monA = 0, monB = 0, monOps = 0;
  std::int64_t targetA = 0, targetB = 0, targetOps = 0, chA = 0, chB = 0;
  // Each owner's check, in the order the tests run them.
  std::vector<std::int64_t> all() const { return {targetA, targetB, targetOps}; }
  void runAll(const std::vector<checks::Result>& results) {
    for (std::int64_t t : all()) run(t, results);
  }
};

TEST_F(SharedWindow, OneCustomersWindowHoldsOnlyItsOwnAlerts) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string declarer;  // "a" (customer a's scope) or "ops"
    std::string kind;
    bool aHeld, opsHeld;  // b is held only by the operator's window
  };
  const std::vector<Case> cases = {
      {"a's window over its site", "a", "site", true, false},
      {"the operator's window over a's site", "ops", "site", true, false},
      {"a's customer window", "a", "customer", true, false},
      {"the operator's window over the machine", "ops", "all", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    advance(2h);
    const std::int64_t ref = c.kind == "site" ? siteA : c.kind == "customer" ? custA : 0;
    const std::int64_t w = declare(c.declarer == "a" ? customerScope(custA) : store::Global(),
                                   c.kind, ref, "A's secret works");
    runAll({res("down", "connect", "connection refused")});
    const std::int64_t inc = row(targetA).Incident;
    ASSERT_NE(inc, 0);
    Heard h = heard();
    EXPECT_EQ(h.a, c.aHeld ? V{} : V{"open"});
    EXPECT_EQ(h.b, c.opsHeld ? V{} : V{"open"});
    EXPECT_EQ(h.ops, c.opsHeld ? V{} : V{"open"});
    // The held opening is on record, naming the window, on the incidents it held alone.
    auto heldOnRecord = [&](std::int64_t incident) {
      bool held = false;
      for (const auto& a : records(incident)) {
        if (a.Outcome != "held") continue;
        held = true;
        EXPECT_EQ(a.Detail, "maintenance window #" + std::to_string(w));
      }
      return held;
    };
    EXPECT_EQ(heldOnRecord(inc), c.aHeld);
    EXPECT_EQ(heldOnRecord(row(targetB).Incident), c.opsHeld);
    // B's site never reads "maintenance" from A's window, only from the operator's.
    EXPECT_EQ(core().siteStatus(siteB, now()).first == "maintenance", c.opsHeld);
    EXPECT_TRUE(
        core().Held(customerScope(custB), std::vector<std::int64_t>{targetB}, now()).empty() !=
        c.opsHeld);

    // The recovery inside the window: those who heard of the outage hear of its end.
    runAll({res("ok")});
    h = heard();
    EXPECT_EQ(h.a, V{});
    EXPECT_EQ(h.b, c.opsHeld ? V{} : V{"recovery"});
    EXPECT_EQ(h.ops, c.opsHeld ? V{} : V{"recovery"});
    ASSERT_TRUE(store::CloseWindow(*st, store::Global(), w, now()));
  }
}

TEST_F(SharedWindow, AHeldOpeningGoesToTheHeldCustomerAloneWhenItsWindowEnds) {
  using V = std::vector<std::string>;
  const std::int64_t w = declare(customerScope(custA), "site", siteA, "A's works");
  runAll({res("down", "connect", "connection refused")});
  const std::int64_t inc = row(targetA).Incident;
  Heard h = heard();
  EXPECT_EQ(h.a, V{});
  EXPECT_EQ(h.b, V{"open"});
  const base::Context ctx = base::Context::background();
  core().releaseHeld(ctx, now());
  core().waitDeliveries();
  EXPECT_EQ(rx.requests().size(), seen) << "the window still holds A's";
  ASSERT_TRUE(store::CloseWindow(*st, store::Global(), w, now()));
  advance(1min);
  core().releaseHeld(ctx, now());
  h = heard();
  EXPECT_EQ(h.a, V{"open"});
  EXPECT_EQ(h.b, V{});
  EXPECT_EQ(h.ops, V{});
  for (const auto& a : records(inc)) EXPECT_NE(a.Outcome, "held") << a.Channel;
  core().releaseHeld(ctx, now());
  core().waitDeliveries();
  EXPECT_EQ(rx.requests().size(), seen) << "released once";
}

TEST_F(SharedWindow, AnAcknowledgementSpeaksForItsMaker) {
  using V = std::vector<std::string>;
  ASSERT_TRUE(cfg.SetOverrides({{"alerts.remind", "1h"}}));
  // A person of B's subscribed to B's monitor through a channel of their own.
  auto bob = store::CreateUser(
      *st, store::Global(), store::User{.Login = "bob", .Scope = customerScope(custB)}, "x", now());
  ASSERT_TRUE(bob) << bob.error().message();
  store::Channel own;
  own.Kind = "webhook";
  own.Name = "bob's";
  own.OwnerUser = bob->ID;
  own.Enabled = true;
  own.Config = *key_->Seal(json{{"url", publicURL(rx, "/bob")}}.dump());
  auto bobCh = store::PutChannel(*st, store::Global(), bob->ID, own, now());
  ASSERT_TRUE(bobCh) << bobCh.error().message();
  ASSERT_TRUE(store::AddSubscription(
      *st,
      {.User = bob->ID, .SubjectKind = "monitor", .SubjectRef = monB, .Channel = bobCh->channel.ID},
      now()));
  runAll({res("down", "connect", "connection refused")});
  const std::int64_t inc = row(targetA).Incident;
  const std::int64_t incB = row(targetB).Incident;
  ASSERT_NE(inc, incB);
  ASSERT_EQ(heard().b, V{"open"});
  // Reminders are of critical outages.
  for (std::int64_t t : all()) {
    ASSERT_TRUE(
        store::UpdateIncident(*st, row(t).Incident, "critical", "connect", "connection refused"));
  }
  const base::Context ctx = base::Context::background();

  // The operators' acknowledgement of A's incident is the operators' side's: A is still
  // reminded, and A's own acknowledgement after it is A's, beside it.
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), inc, "admin", "ops look", now()));
  advance(2h);
  core().remind(ctx, now());
  EXPECT_EQ(heard().a, V{"reminder"});

  // A's acknowledgement stops A's reminders alone.
  ASSERT_TRUE(store::AckIncident(*st, customerScope(custA), inc, "a", "our vendor", now()));
  EXPECT_EQ(store::IncidentByID(*st, store::Global(), inc)->AckNote, "ops look");
  EXPECT_EQ(store::IncidentByID(*st, store::Global(), inc)->OwnerAckNote, "our vendor");
  advance(2h);
  core().remind(ctx, now());
  Heard h = heard();
  EXPECT_EQ(h.a, V{});
  EXPECT_EQ(h.b, V{"reminder"});
  EXPECT_EQ(h.ops, V{"reminder"});
  // B never reads A's incident; B's own is not acknowledged. B's site is still down, A's is
  // acknowledged.
  auto asB = store::IncidentByID(*st, customerScope(custB), inc);
  ASSERT_FALSE(asB);
  EXPECT_TRUE(asB.error().is(base::ErrKind::not_found));
  auto ownB = store::IncidentByID(*st, customerScope(custB), incB);
  ASSERT_TRUE(ownB);
  EXPECT_TRUE(ownB->AckedBy.empty());
  EXPECT_TRUE(base::is_zero(ownB->AckedAt));
  core().RefreshIncident(inc, now());
  EXPECT_EQ(core().siteStatus(siteB, now()).first, "down");
  EXPECT_EQ(core().siteStatus(siteA, now()).first, "acknowledged");

  // A "changed" alert names who acknowledged only to A: B's webhook, B's subscriber and the
  // operator hear of their own checks' changes without A's name or note.
  const std::size_t before = rx.requests().size();
  for (std::int64_t t : all()) {
    auto p = core().entry(t);
    ASSERT_TRUE(p);
    core().alert(*p, "changed", "500 now", now());
  }
  core().waitDeliveries();
  const auto got = rx.requests();
  std::set<std::string> changed;
  for (std::size_t i = before; i < got.size(); ++i) {
    const auto& r = got[i];
    if (json::parse(r.body).value("kind", "") != "changed") continue;
    changed.insert(r.target);
    if (r.target == "/a-hook") {
      EXPECT_NE(r.body.find("Acknowledged by: a"), std::string::npos) << r.body;
      continue;
    }
    EXPECT_EQ(r.body.find("Acknowledged by"), std::string::npos) << r.target;
    EXPECT_EQ(r.body.find("our vendor"), std::string::npos) << r.target;
  }
  EXPECT_EQ(changed, (std::set<std::string>{"/a-hook", "/b-hook", "/bob", "/hook"}));
  heard();

  // B's acknowledgement is of B's incident: A's keeps A's name and note, and the other way
  // round.
  ASSERT_TRUE(store::AckIncident(*st, customerScope(custB), incB, "b", "b's note", now()));
  auto asA = store::IncidentByID(*st, customerScope(custA), inc);
  ASSERT_TRUE(asA);
  EXPECT_EQ(asA->AckedBy, "a");
  EXPECT_EQ(asA->AckNote, "our vendor");
  EXPECT_EQ(store::IncidentByID(*st, customerScope(custB), incB)->AckNote, "b's note");
  advance(2h);
  core().remind(ctx, now());
  h = heard();
  EXPECT_EQ(h.a, V{});
  EXPECT_EQ(h.b, V{});
  EXPECT_EQ(h.ops, V{"reminder"});

  // The estate's acknowledgement stops everyone's.
  for (std::int64_t t : all()) {
    ASSERT_TRUE(store::AckIncident(*st, store::Global(), row(t).Incident, "admin", "", now()));
  }
  advance(2h);
  core().remind(ctx, now());
  h = heard();
  EXPECT_EQ(h.a, V{});
  EXPECT_EQ(h.b, V{});
  EXPECT_EQ(h.ops, V{});
}

TEST_F(SharedWindow, ACustomerCannotAcknowledgeTheOperatorsOwnCheck) {
  // The machine's ping is the operator's alone, though a customer with a site there sees it.
  store::Target t;
  t.Kind = "ping";
  t.Params = json{{"host", "127.0.0.2"}}.dump();
  t.Key = "ping:127.0.0.2";
  t.OwnerHost = store::HostByName(*st, store::Global(), "web1")->ID;
  store::Monitor m;
  m.Name = "web1 ping";
  m.Interval = 60;
  m.Host = t.OwnerHost;
  auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
  ASSERT_TRUE(made) << made.error().message();
  auto inc = store::OpenIncident(*st, made->Target, now(), "critical", "", "down", "");
  ASSERT_TRUE(inc);
  ASSERT_TRUE(store::IncidentByID(*st, customerScope(custA), inc->ID)) << "a sees it";
  auto refused = store::AckIncident(*st, customerScope(custA), inc->ID, "a", "", now());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrKind::forbidden)) << refused.error().message();
  EXPECT_TRUE(store::IncidentByID(*st, store::Global(), inc->ID)->AckedBy.empty());
  // Its own check it may acknowledge.
  auto own = store::OpenIncident(*st, targetA, now(), "", "", "", "");
  ASSERT_TRUE(own);
  EXPECT_TRUE(store::AckIncident(*st, customerScope(custA), own->ID, "a", "", now()));
}

// A's check watched from two of A's sites, its channel told through both monitors: a window
// over one site leaves the other part uncovered, whichever of the monitors sorts first by
// name, and windows over both hold it; B's window over B's site holds nothing of A's.
TEST_F(SharedWindow, AWindowOverOneOfTheChecksSitesLeavesTheOther) {
  using V = std::vector<std::string>;
  const std::int64_t siteA2 = siteOf("aspen.test", custA);
  const std::int64_t first =
      monitorOf(siteA2, custA, json{{"url", "http://alder.test/"}}, "aardvark");
  ASSERT_EQ(store::MonitorByID(*st, store::Global(), first)->Target, targetA);
  rule(first, chA);
  ASSERT_TRUE(core().load());
  struct Case {
    std::string name;
    std::string declarer;
    std::vector<std::int64_t> sites;
    bool aHeld, bHeld;
  };
  const std::vector<Case> cases = {
      {"a's window over the site of its second monitor by name", "a", {siteA}, false, false},
      {"a's window over the site of its first monitor by name", "a", {siteA2}, false, false},
      {"a's windows over both its sites", "a", {siteA, siteA2}, true, false},
      {"the operator's window over a's second site", "ops", {siteA}, false, false},
      {"the operator's windows over both a's sites", "ops", {siteA2, siteA}, true, false},
      {"b's window over its own site", "b", {siteB}, false, true},
      {"the operator's window over b's site", "ops", {siteB}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    advance(2h);
    const store::Scope by = c.declarer == "a"   ? customerScope(custA)
                            : c.declarer == "b" ? customerScope(custB)
                                                : store::Global();
    std::vector<std::int64_t> declared;
    for (std::int64_t site : c.sites) declared.push_back(declare(by, "site", site, "works"));
    runAll({res("down", "connect", "connection refused")});
    Heard h = heard();
    EXPECT_EQ(h.a, c.aHeld ? V{} : V{"open"});
    EXPECT_EQ(h.b, c.bHeld ? V{} : V{"open"});
    EXPECT_EQ(h.ops, V{"open"});
    runAll({res("ok")});
    heard();
    for (std::int64_t w : declared) ASSERT_TRUE(store::CloseWindow(*st, store::Global(), w, now()));
  }
}

// Two owners' machine and site checks on one machine: A's port check of the machine failing
// says nothing to B, whose site checks open and alert on their own; A's own site check folds
// under it; and under the estate's ping every owner's site check folds.
TEST_F(SharedWindow, ASiteCheckFoldsOnlyUnderTheEstatesOrItsOwnersMachineIncident) {
  using V = std::vector<std::string>;
  const std::int64_t web1 = store::HostByName(*st, store::Global(), "web1")->ID;
  const auto machineCheck = [&](const std::string& kind, const json& params, std::int64_t owner) {
    store::Target t;
    t.Kind = kind;
    t.Params = params.dump();
    t.Key = kind + ":" + t.Params;
    store::Monitor m;
    m.Name = kind + " of web1";
    m.Interval = 60;
    m.Host = web1;
    m.Owner = owner;
    m.Thresholds = json{{"failures", 1}}.dump();
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : store::Monitor{};
  };
  const store::Monitor portA = machineCheck("port", {{"host", "127.0.0.2"}, {"port", 2222}}, custA);
  rule(portA.ID, chA);
  ASSERT_TRUE(core().load());

  run(portA.Target, {res("down", "connect", "connection refused")});
  const std::int64_t aMachine = row(portA.Target).Incident;
  ASSERT_NE(aMachine, 0);
  ASSERT_EQ(core().hostIncMap()[web1], aMachine);
  EXPECT_EQ(heard().a, V{"open"});

  advance(5s);
  run(targetB, {res("down", "connect", "connection refused")});
  run(targetA, {res("down", "timeout", "no answer")});
  EXPECT_EQ(incidents(targetB)[0].Parent, 0) << "B's site check stands alone";
  EXPECT_EQ(incidents(targetA)[0].Parent, aMachine) << "A's folds under A's machine check";
  Heard h = heard();
  EXPECT_EQ(h.b, V{"open"});
  EXPECT_EQ(h.a, V{});

  // The estate's ping of the machine: B's next outage folds under it.
  runAll({res("ok")});
  run(portA.Target, {res("ok")});
  heard();
  const store::Monitor ping = machineCheck("ping", {{"host", "127.0.0.2"}}, 0);
  ASSERT_TRUE(core().load());
  advance(10min);
  run(ping.Target, {res("down", "timeout", "no echo")});
  const std::int64_t down = row(ping.Target).Incident;
  ASSERT_NE(down, 0);
  advance(5s);
  run(targetB, {res("down", "connect", "connection refused")});
  EXPECT_EQ(incidents(targetB)[0].Parent, down);
  EXPECT_EQ(heard().b, V{});
}

// B's failing name lookup of its site holds back and takes as parent B's own page check of the
// site, never the operators' check of that page; the operators' name lookup holds back and
// takes both.
TEST_F(SharedWindow, ASiteCheckWaitsBehindOnlyTheEstatesOrItsOwnersNameLookup) {
  const std::int64_t opsOnB =
      monitorOf(siteB, 0, {{"url", "http://birch.test/ops"}}, "ops on birch");
  const std::int64_t httpOps = store::MonitorByID(*st, store::Global(), opsOnB)->Target;
  const auto nameLookup = [&](std::int64_t owner) {
    store::Target t;
    t.Kind = "dns";
    t.Params = json{{"name", "birch.test"}}.dump();
    t.Key = "dns:" + t.Params;
    store::Monitor m;
    m.Name = "birch name";
    m.Interval = 300;
    m.Site = siteB;
    m.Owner = owner;
    m.Thresholds = json{{"failures", 1}}.dump();
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->Target : 0;
  };
  const std::int64_t dnsB = nameLookup(custB), dnsOps = nameLookup(0);
  ASSERT_NE(dnsB, dnsOps);
  ASSERT_TRUE(core().load());
  const auto due = [&](std::int64_t id) { return core().sched().RoutineDue(id).value(); };

  struct Case {
    std::string name;
    std::int64_t dns;
    bool opsWaits;  // B's own page check waits behind either
  };
  const std::vector<Case> cases = {
      {"B's name lookup", dnsB, false},
      {"the operators' name lookup", dnsOps, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    advance(10min);
    const base::Time opsDue = due(httpOps), bDue = due(targetB);
    ASSERT_LT(opsDue, now() + 300s);
    ASSERT_LT(bDue, now() + 300s);
    run(c.dns, {res("down", "dns", "no such name")});
    const std::int64_t lookup = row(c.dns).Incident;
    ASSERT_NE(lookup, 0);
    if (c.opsWaits) {
      EXPECT_GE(due(httpOps), now() + 300s);
    } else {
      EXPECT_EQ(due(httpOps), opsDue) << "the operators' check runs on time";
    }
    EXPECT_GE(due(targetB), now() + 300s);

    run(httpOps, {res("down", "dns", "no such name")});
    run(targetB, {res("down", "dns", "no such name")});
    EXPECT_EQ(incidents(httpOps)[0].Parent, c.opsWaits ? lookup : 0);
    EXPECT_EQ(incidents(targetB)[0].Parent, lookup);

    for (std::int64_t t : {c.dns, httpOps, targetB}) run(t, {res("ok")});
    heard();
  }
}

// One check over a reseller's site and its sub-customer's on two machines, and the operators'
// check over the sub-customer's two sites on two machines: a recipient is held only when every
// part of the check it hears for (each monitor it is told through, on its site and machine)
// lies under a window that speaks for it; one part left uncovered and it is told, once.
TEST_F(SharedWindow, AWindowHoldsARecipientOnlyForThePartItHearsFor) {
  using V = std::vector<std::string>;
  store::Customer sub;
  sub.Name = "a's client";
  sub.Parent = custA;
  auto subC = store::CreateCustomer(*st, store::Global(), sub, now());
  ASSERT_TRUE(subC) << subC.error().message();
  host("web2", {"127.0.0.3"});
  store::Site s;
  s.Domain = "cedar.test";
  s.Customer = subC->ID;
  auto cedar = store::PutSite(*st, store::Global(), s, "web2", "", now());
  ASSERT_TRUE(cedar) << cedar.error().message();
  s.Domain = "cypress.test";
  auto cypress = store::PutSite(*st, store::Global(), s, "web1", "", now());
  ASSERT_TRUE(cypress) << cypress.error().message();
  // A's own monitor of its URL from its client's site too: one check of A's over two sites on
  // two machines. The client hears of it through a channel of its own.
  const std::int64_t onCedar =
      monitorOf(cedar->site.ID, custA, json{{"url", "http://alder.test/"}}, "cedar");
  ASSERT_EQ(store::MonitorByID(*st, store::Global(), onCedar)->Target, targetA);
  const std::int64_t chSub = channelOf("sub-hook", subC->ID);
  store::AlertRule r{.ScopeKind = "monitor",
                     .ScopeRef = onCedar,
                     .Channels = std::vector<std::int64_t>{chA, chSub}};
  ASSERT_TRUE(store::PutAlertRule(*st, store::Global(), r, now()));
  // The operators' check of one URL from both of the client's sites, each monitor sending to
  // the operators' channel and the client's.
  std::int64_t chOps = 0;
  const auto channels = store::Channels(*st, store::Global(), false);
  ASSERT_TRUE(channels);
  for (const auto& c : *channels) {
    if (c.Name == "ops") chOps = c.ID;
  }
  ASSERT_NE(chOps, 0);
  const json opsURL = {{"url", "http://cypress.test/x"}};
  std::int64_t targetOpsSub = 0;
  for (const auto* site : {&cedar->site, &cypress->site}) {
    const std::int64_t m = monitorOf(site->ID, 0, opsURL, "ops on " + site->Domain);
    store::AlertRule both{
        .ScopeKind = "monitor", .ScopeRef = m, .Channels = std::vector<std::int64_t>{chOps, chSub}};
    ASSERT_TRUE(store::PutAlertRule(*st, store::Global(), both, now()));
    const std::int64_t t = store::MonitorByID(*st, store::Global(), m)->Target;
    if (targetOpsSub != 0) {
      ASSERT_EQ(t, targetOpsSub) << "one check over both sites";
    }
    targetOpsSub = t;
  }
  core().InvalidateRules();
  ASSERT_TRUE(core().load());
  const std::int64_t web1 = store::HostByName(*st, store::Global(), "web1")->ID;
  const std::int64_t web2 = store::HostByName(*st, store::Global(), "web2")->ID;
  store::Scope keeper;
  keeper.Kind = "host";
  keeper.Refs = {web1};
  keeper.Write = true;

  struct Window {
    std::string declarer;  // "a", "sub", "keeper" (of web1) or "ops"
    std::string kind;
    std::int64_t ref;
  };
  // What each of a-hook, sub-hook and the operators' hook gets of the opening: 'T' told, 'H'
  // held, '-' not one of the check's recipients.
  struct Case {
    std::string name;
    std::vector<Window> windows;
    std::int64_t target;
    std::string a, sub, ops;
  };
  const std::int64_t cedarID = cedar->site.ID, cypressID = cypress->site.ID;
  const std::vector<Case> cases = {
      // A hears through both of its monitors: a window over one of its sites leaves the other.
      {"a's window over its own site", {{"a", "site", siteA}}, targetA, "T", "T", "-"},
      {"the operators' window over a's site", {{"ops", "site", siteA}}, targetA, "T", "T", "-"},
      // Over the client's site it speaks for the client's tree, not for its reseller.
      {"the operators' window over the client's site",
       {{"ops", "site", cedarID}},
       targetA,
       "T",
       "H",
       "-"},
      {"a host window over a's machine", {{"ops", "host", web1}}, targetA, "T", "T", "-"},
      {"a host window over the client's machine", {{"ops", "host", web2}}, targetA, "T", "H", "-"},
      {"host windows over both machines",
       {{"ops", "host", web1}, {"ops", "host", web2}},
       targetA,
       "H",
       "H",
       "-"},
      {"a's customer window", {{"a", "customer", custA}}, targetA, "H", "H", "-"},
      // The operators' check over the client's two sites on two machines.
      {"a keeper's window over one machine",
       {{"keeper", "host", web1}},
       targetOpsSub,
       "-",
       "T",
       "T"},
      {"the operators' window over one site",
       {{"ops", "site", cypressID}},
       targetOpsSub,
       "-",
       "T",
       "T"},
      {"the client's window over one site",
       {{"sub", "site", cypressID}},
       targetOpsSub,
       "-",
       "T",
       "T"},
      {"the client's customer window",
       {{"sub", "customer", subC->ID}},
       targetOpsSub,
       "-",
       "H",
       "T"},
      {"the operators' windows over both sites",
       {{"ops", "site", cypressID}, {"ops", "site", cedarID}},
       targetOpsSub,
       "-",
       "H",
       "H"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    advance(2h);
    std::vector<std::int64_t> declared;
    for (const auto& w : c.windows) {
      const store::Scope by = w.declarer == "a"        ? customerScope(custA)
                              : w.declarer == "sub"    ? customerScope(subC->ID)
                              : w.declarer == "keeper" ? keeper
                                                       : store::Global();
      declared.push_back(declare(by, w.kind, w.ref, "works"));
    }
    std::map<std::string, std::string> bodies;
    const auto heardNow = [&] {
      core().waitDeliveries();
      std::map<std::string, V> got;
      const auto& all = rx.requests();
      bodies.clear();
      for (std::size_t i = seen; i < all.size(); ++i) {
        got[all[i].target].push_back(json::parse(all[i].body).value("kind", ""));
        bodies[all[i].target] += all[i].body;
      }
      seen = all.size();
      return got;
    };
    run(c.target, {res("down", "connect", "connection refused")});
    const std::int64_t inc = row(c.target).Incident;
    ASSERT_NE(inc, 0);
    const auto expect = [&](std::map<std::string, V>& got, const std::string& kind) {
      EXPECT_EQ(got["/a-hook"], c.a == "T" ? V{kind} : V{});
      EXPECT_EQ(got["/sub-hook"], c.sub == "T" ? V{kind} : V{});
      EXPECT_EQ(got["/hook"], c.ops == "T" ? V{kind} : V{});
    };
    auto got = heardNow();
    expect(got, "open");
    // Told while a window holds one of the parts it hears through, it is told of the other.
    if (c.target == targetOpsSub && c.windows.size() == 1 &&
        (c.windows[0].ref == web1 || c.windows[0].ref == cypressID)) {
      const std::vector<std::string> toldOfCedar =
          c.windows[0].declarer == "sub" ? std::vector<std::string>{"/sub-hook"}
                                         : std::vector<std::string>{"/sub-hook", "/hook"};
      for (const std::string& hook : toldOfCedar) {
        EXPECT_NE(bodies[hook].find("Site: cedar.test"), std::string::npos) << hook << bodies[hook];
        EXPECT_EQ(bodies[hook].find("Site: cypress.test"), std::string::npos)
            << hook << bodies[hook];
      }
    }
    // Held from everyone only when nobody was told.
    const bool told = c.a == "T" || c.sub == "T" || c.ops == "T";
    for (const auto& a : records(inc)) {
      EXPECT_FALSE(told && a.Outcome == "held" && a.Channel == 0) << a.Detail;
    }
    // The end reaches whoever heard the opening, once, and nobody else.
    run(c.target, {res("ok")});
    got = heardNow();
    expect(got, "recovery");
    for (std::int64_t w : declared) ASSERT_TRUE(store::CloseWindow(*st, store::Global(), w, now()));
  }
}

}  // namespace
}  // namespace kestrane::engine
