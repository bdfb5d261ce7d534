// Two customers watch one URL, each through a monitor of its own: each customer's monitor has a
// check of its own, which runs, confirms, recovers and judges by that customer's settings,
// whatever the other one (or the operators, watching the same URL) set.
#include <gtest/gtest.h>

#include "engine/impl.hpp"
#include "fixture.hpp"
#include "peers/http_receiver.hpp"
#include "secrets/key.hpp"
#include "store/alerting/channels.hpp"
#include "store/history/incidents.hpp"
#include "store/history/splits.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine::testing {
namespace {

class SharedSettings : public EngineTest {
 protected:
  // The main file as the release before the split kept it: what later steps added is taken
  // out, so that the next start runs them again.
  void backToSchema35() {
    for (const char* trigger : {"monitors_left_upd", "monitors_left_del", "sites_left_del"}) {
      sql(std::string("DROP TRIGGER ") + trigger);
    }
    sql("DROP TABLE target_hosts");
    sql("DROP INDEX targets_side");
    sql("ALTER TABLE targets DROP COLUMN side");
    sql("DROP TABLE target_splits");
    sql("ALTER TABLE sites DROP COLUMN customer_since");
    sql("UPDATE meta SET value = '35' WHERE key = 'schema_version'");
  }

  void SetUp() override {
    EngineTest::SetUp();
    // The shipped defaults: a 5-minute cadence, two failures, one success, confirmations
    // after 15 s and then 45 s.
    cfg.checks.confirm = {config::Duration{15s}, config::Duration{45s}};
    cfg.checks.failures = 2;
    cfg.checks.successes = 1;
    cfg.checks.paired = "off";
    cfg.checks.ping = false;
    host("web1", {"127.0.0.2"});
    customerA = customer("a");
    customerB = customer("b");
    siteA = site("alder.test", customerA);
    siteB = site("birch.test", customerB);
    auto k = secrets::New(std::string(32, 'k'));
    ASSERT_TRUE(k);
    key_ = std::make_shared<secrets::Key>(*k);
  }

  std::int64_t customer(const std::string& name) {
    store::Customer c;
    c.Name = name;
    auto made = store::CreateCustomer(*st, store::Global(), c, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }

  std::int64_t site(const std::string& domain, std::int64_t owner) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    auto put = store::PutSite(*st, store::Global(), s, "web1", "", now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }

  // The customer's own monitor of the URL on its site; one owner's monitors of one URL share
  // a target.
  store::Monitor watch(const std::string& name, std::int64_t owner, std::int64_t site,
                       const std::string& url, int interval, const json& thresholds,
                       std::vector<std::int64_t> channels = {}) {
    store::Target t;
    t.Kind = "http";
    t.Params = json{{"url", url}}.dump();
    t.Key = checks::DecodeHTTPParams(t.Params)->Key();
    store::Monitor m;
    m.Name = name;
    m.Owner = owner;
    m.Site = site;
    m.Interval = interval;
    m.Thresholds = thresholds.dump();
    m.Channels = std::move(channels);
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : store::Monitor{};
  }

  // The webhook to rx that B's monitor names (an operator's channel: a customer's may not
  // reach a loopback receiver); the engine opens its sealed settings with key_.
  std::int64_t webhookOfB(const peers::HttpReceiver& rx, const std::string& name) {
    store::Channel c;
    c.Kind = "webhook";
    c.Name = name;
    c.Enabled = true;
    c.Config = *key_->Seal(json{{"url", rx.url("/hook")}}.dump());
    auto put = store::PutChannel(*st, store::Global(), 0, c, now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->channel.ID : 0;
  }

  EngineImpl& start() {
    eng = std::make_unique<Engine>(cfg, *st, nullptr, key_, &log);
    eng->Now = [this] { return now(); };
    EXPECT_TRUE(core().load());
    return core();
  }

  void settle(std::int64_t id, const std::string& status) {
    checks::Result r;
    r.TS = now();
    r.Family = 4;
    r.Status = status;
    if (status == "down") {
      r.ErrorClass = "connect";
      r.Error = "connection refused";
    }
    r.Address = "127.0.0.2";
    r.Total = 40ms;
    scheduler::Run run;
    run.ID = id;
    core().settle(core().live(id), run, {r}, {}, now());
  }

  store::Check row(std::int64_t id) {
    auto c = store::CheckOf(*st, store::Global(), id);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : store::Check{};
  }

  store::Site siteRow(std::int64_t id) {
    auto s = store::SiteByID(*st, store::Global(), id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : store::Site{};
  }

  // The kinds of the alerts rx has received, in order.
  static std::vector<std::string> kinds(const peers::HttpReceiver& rx) {
    std::vector<std::string> out;
    for (const auto& r : rx.requests()) {
      json body = json::parse(r.body, nullptr, false);
      out.push_back(body.is_object() ? body.value("kind", "?") : "?");
    }
    return out;
  }

  std::int64_t customerA = 0, customerB = 0, siteA = 0, siteB = 0;
  std::shared_ptr<secrets::Key> key_;
};

// A's cadence and patience, whichever of the two monitors sorts first, leave B's check
// running at B's interval and B's incident opening and ending at B's own counts.
TEST_F(SharedSettings, OneCustomersCadenceAndPatienceNeverDelayTheOthersAlerts) {
  struct Case {
    std::string nameA, nameB;  // the first by name speaks first
    int intervalA;
    json thresholdsA;
  } cases[] = {
      {"a-first", "b-second", 3600, {{"failures", 50}, {"successes", 50}}},
      {"z-second", "b-first", 3600, {{"failures", 50}, {"successes", 50}}},
      {"a-first", "b-second", 0, {{"failures", 50}}},
      {"a-first", "b-second", 3600, json::object()},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nameA + " " + c.thresholdsA.dump() + " every " + std::to_string(c.intervalA));
    peers::HttpReceiver rx;
    const std::string n = std::to_string(round++);
    const std::int64_t hook = webhookOfB(rx, "b-hook-" + n);
    const std::string url = "https://shared" + n + ".test/";
    const auto a = watch(c.nameA, customerA, siteA, url, c.intervalA, c.thresholdsA);
    const auto b = watch(c.nameB, customerB, siteB, url, 0, json::object(), {hook});
    ASSERT_NE(a.Target, b.Target);
    const std::int64_t id = b.Target;
    EngineImpl& e = start();

    // B's cadence: the kind's default, 5 minutes, however long A's interval; B's view of its
    // check says so, and A's check keeps A's.
    EXPECT_EQ(e.entry(id)->every, cfg.Interval("http"));
    EXPECT_LE(*e.sched().RoutineDue(id), now() + cfg.Interval("http"));
    EXPECT_EQ(row(id).Interval, 0);
    EXPECT_EQ(row(a.Target).Interval, c.intervalA);

    // B's two failures confirm: the second one, the confirmation 15 s after the first.
    settle(id, "down");
    EXPECT_EQ(row(id).State, "confirming");
    advance(15s);
    settle(id, "down");
    const store::Check down = row(id);
    EXPECT_EQ(down.State, "down");
    ASSERT_NE(down.Incident, 0);
    auto inc = store::IncidentByID(*st, store::Global(), down.Incident);
    ASSERT_TRUE(inc);
    EXPECT_FALSE(base::is_zero(inc->Confirmed));
    EXPECT_TRUE(eventually([&] { return kinds(rx) == std::vector<std::string>{"open"}; }))
        << ::testing::PrintToString(kinds(rx));

    // B's one success ends it.
    advance(2min);
    settle(id, "ok");
    EXPECT_EQ(row(id).Incident, 0);
    EXPECT_TRUE(eventually([&] {
      return kinds(rx) == std::vector<std::string>{"open", "recovery"};
    })) << ::testing::PrintToString(kinds(rx));

    // The next case starts from monitors of its own.
    ASSERT_TRUE(store::ArchiveMonitor(*st, store::Global(), a.ID, now()));
    ASSERT_TRUE(store::ArchiveMonitor(*st, store::Global(), b.ID, now()));
    eng.reset();
  }
}

// A's slow threshold of 1 ms: B's check is judged by B's own (the default), so B's check and
// site stay "ok"; A's check and site are told their answers are slow by A's own measure.
//
// The operators declared the receiver's address on web1; both checks are the operators' (no
// owner), since a customer's check may not reach a hosting server's own address.
TEST_F(SharedSettings, OneCustomersSlowThresholdNeverDegradesTheOthersCheck) {
  peers::HttpReceiver target;
  target.set_delay(50ms);  // far above A's 1 ms, far below B's default
  const auto a = watch("a-strict", 0, siteA, target.url("/"), 0, {{"slow_ms", 1}});
  const auto b = watch("b-default", 0, siteB, target.url("/"), 0, json::object());
  // The operators' monitors of one URL on two customers' sites are two checks.
  ASSERT_NE(a.Target, b.Target);
  const std::int64_t id = b.Target;
  EngineImpl& e = start();
  EXPECT_EQ(e.entry(id)->slow, cfg.SlowFor("http"));

  // Two runs in a row: a check turns "degraded" on its second degraded run.
  for (int i = 0; i < 2; ++i) {
    for (const std::int64_t t : {a.Target, b.Target}) {
      e.execute(base::Context::background(), e.live(t), scheduler::Run{}, now());
    }
    advance(cfg.Interval("http"));
  }
  const store::Check c = row(id);
  EXPECT_EQ(c.LastStatus, "ok") << c.LastError;
  EXPECT_EQ(c.State, "ok");
  EXPECT_GT(c.LastTotal, 1ms);

  // The problem tags read the timings the plan holds, which a rebuild refreshes.
  ASSERT_TRUE(e.load());
  e.RefreshSite(siteA, now());
  e.RefreshSite(siteB, now());
  const store::Site sb = siteRow(siteB);
  EXPECT_EQ(sb.Status, "ok") << sb.StatusReason;
  EXPECT_EQ(std::count(sb.Problems.begin(), sb.Problems.end(), "slow"), 0);
  const store::Site sa = siteRow(siteA);
  EXPECT_EQ(std::count(sa.Problems.begin(), sa.Problems.end(), "slow"), 1);
}

// A's site served from elsewhere (its main check says so) does not send the shared check,
// which B's site still needs, to sleep for hours.
TEST_F(SharedSettings, OneCustomersSiteServedElsewhereDoesNotPutTheOthersCheckToSleep) {
  store::Target own;
  own.Kind = "http";
  own.Params = json{{"url", "https://alder.test/"}}.dump();
  own.Key = checks::DecodeHTTPParams(own.Params)->Key();
  store::Monitor main;
  main.Name = "alder.test";
  main.Owner = customerA;
  main.Site = siteA;
  main.Source = "preset:http";
  auto made = store::CreateMonitor(*st, store::Global(), main, own, now());
  ASSERT_TRUE(made) << made.error().message();
  store::CheckUpdate away;
  away.Target = made->Target;
  away.State = "external";
  away.LastStatus = "external";
  away.LastRun = now();
  ASSERT_TRUE(store::UpdateCheck(*st, away, now()));

  const auto a = watch("a-shared", 0, siteA, "https://shared.test/", 0, json::object());
  const auto b = watch("b-shared", 0, siteB, "https://shared.test/", 0, json::object());
  // The operators' two monitors on the customers' sites are two checks.
  ASSERT_NE(a.Target, b.Target);
  EngineImpl& e = start();
  settle(b.Target, "ok");
  EXPECT_EQ(siteRow(siteB).Status, "ok");
  EXPECT_LE(*e.sched().RoutineDue(b.Target), now() + cfg.Interval("http"));

  // The check of A's site alone, which is served elsewhere, needs nothing from here: it waits.
  settle(a.Target, "ok");
  EXPECT_EQ(siteRow(siteA).Status, "external");
  EXPECT_EQ(e.sched().RoutineDue(a.Target), now() + 6h);
}

// The operators watch a page on an address they declared (web1's 127.0.0.2); a customer's
// monitor with the very same parameters gets a check of its own, which the address guard
// refuses by the customer's rule, whatever the operators watch there.
TEST_F(SharedSettings, ACustomersCheckOfTheOperatorsPrivatePageIsRefusedByTheGuard) {
  peers::HttpReceiver page;
  const auto ops = watch("internal status", 0, 0, page.url("/status"), 0, json::object());
  const auto mine = watch("a's try", customerA, siteA, page.url("/status"), 0, json::object());
  ASSERT_NE(ops.Target, mine.Target);
  EngineImpl& e = start();
  for (const std::int64_t id : {ops.Target, mine.Target}) {
    e.execute(base::Context::background(), e.live(id), scheduler::Run{}, now());
  }
  const store::Check own = row(ops.Target);
  EXPECT_EQ(own.LastStatus, "ok") << own.LastError;
  const store::Check refused = row(mine.Target);
  EXPECT_NE(refused.LastStatus, "ok");
  EXPECT_NE(refused.LastError.find("address 127.0.0.2 refused: private, local or reserved"),
            std::string::npos)
      << refused.LastError;
  // Only the operators' check reached the page.
  EXPECT_EQ(page.requests().size(), 1u);
  // A sees its own check and nothing of the operators'.
  store::Scope a;
  a.Kind = "customer";
  a.Refs = {customerA};
  EXPECT_TRUE(store::CheckOf(*st, a, mine.Target));
  EXPECT_FALSE(store::CheckOf(*st, a, ops.Target));
}

// The operators and customers A and B watch one failing URL through one shared check, as the
// release before kept it; each was told "open", B acknowledged. The service stops, the state
// directory is upgraded (the check split by owner) and the service starts again: nobody hears
// a second "open", each hears exactly one "recovery", B reads its own incident acknowledged
// with its note, and A's incident no longer carries B's acknowledgement.
TEST_F(SharedSettings, AnOutageUnderWayAtTheUpgradeIsToldOnceToEachParty) {
  peers::HttpReceiver rxA, rxB, rxOps;
  const std::int64_t hookA = webhookOfB(rxA, "a-hook");
  const std::int64_t hookB = webhookOfB(rxB, "b-hook");
  const std::int64_t hookOps = webhookOfB(rxOps, "ops-hook");
  const std::string url = "https://shared.test/";
  const auto a = watch("a's", customerA, siteA, url, 0, json::object(), {hookA});
  const auto ops = watch("ops'", 0, 0, url, 0, json::object(), {hookOps});
  const auto b = watch("b's", customerB, siteB, url, 0, json::object(), {hookB});
  // As the release before kept them: one target of the checks' own key for all three, with
  // A's (the oldest monitor's) row; the others' rows gone.
  sql("UPDATE monitors SET target = " + std::to_string(ops.Target));
  sql("DELETE FROM checks WHERE target <> " + std::to_string(ops.Target));
  sql("DELETE FROM targets WHERE id <> " + std::to_string(ops.Target));
  const std::int64_t shared = ops.Target;

  start();
  settle(shared, "down");
  advance(15s);
  settle(shared, "down");
  const std::int64_t old = row(shared).Incident;
  ASSERT_NE(old, 0);
  for (const auto* rx : {&rxA, &rxB, &rxOps}) {
    EXPECT_TRUE(eventually([&] { return kinds(*rx) == std::vector<std::string>{"open"}; }))
        << ::testing::PrintToString(kinds(*rx));
  }
  const store::Scope scopeB{.Kind = "customer", .Refs = {customerB}, .Write = true};
  ASSERT_TRUE(store::AckIncident(*st, scopeB, old, "bea", "looking at it", now()));
  eng.reset();

  // Back to the schema before the split, then the upgrade at the next start.
  backToSchema35();
  ASSERT_TRUE(st->Close());
  auto reopened = support::open_store(tmp_.path() / "state");
  ASSERT_TRUE(reopened) << reopened.error().message();
  st = std::move(*reopened);

  std::map<std::int64_t, std::int64_t> targetOf;
  for (const auto& m : {a, ops, b}) {
    auto now_ = store::MonitorByID(*st, store::Global(), m.ID);
    ASSERT_TRUE(now_) << now_.error().message();
    targetOf[m.ID] = now_->Target;
  }
  EXPECT_EQ(targetOf[a.ID], shared);
  EXPECT_NE(targetOf[ops.ID], shared);
  EXPECT_NE(targetOf[b.ID], shared);

  start();
  // Still down on every check: no second "open" for anyone.
  advance(1min);
  for (const auto& [m, t] : targetOf) settle(t, "down");
  advance(1min);
  for (const auto& [m, t] : targetOf) settle(t, "ok");
  for (const auto* rx : {&rxA, &rxB, &rxOps}) {
    EXPECT_TRUE(eventually([&] {
      return kinds(*rx) == std::vector<std::string>{"open", "recovery"};
    })) << ::testing::PrintToString(kinds(*rx));
  }

  // B's own incident carries B's acknowledgement; the kept one has none left.
  auto carried = store::CarriedIncident(*st, scopeB, old);
  ASSERT_TRUE(carried) << carried.error().message();
  auto mine = store::IncidentByID(*st, scopeB, *carried);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->Target, targetOf[b.ID]);
  EXPECT_EQ(mine->AckedBy, "bea");
  EXPECT_EQ(mine->AckNote, "looking at it");
  EXPECT_EQ(store::IncidentByID(*st, store::Global(), old)->AckedBy, "");
  // Settle a little longer: nothing more arrives.
  advance(1min);
  for (const auto& [m, t] : targetOf) settle(t, "ok");
  for (const auto* rx : {&rxA, &rxB, &rxOps}) {
    EXPECT_EQ(kinds(*rx), (std::vector<std::string>{"open", "recovery"}));
  }
}

// Customer A's monitor (the oldest) and the operators' monitors of A's and B's sites shared one
// failing check, as the release before kept it; each was told "open". The upgrade splits the
// check twice: by owner (A keeps it, the operators' monitors move to a new check), then the
// operators' new check by site customer (B's site's monitor moves on again). Every group takes
// the outage under way along: nobody hears a second "open", each hears one "recovery".
TEST_F(SharedSettings, AnOutageUnderWayIsCarriedToEveryGroupOfACheckSplitTwice) {
  peers::HttpReceiver rxA, rxOpsA, rxOpsB;
  const std::int64_t hookA = webhookOfB(rxA, "a-hook");
  const std::int64_t hookOpsA = webhookOfB(rxOpsA, "ops-a-hook");
  const std::int64_t hookOpsB = webhookOfB(rxOpsB, "ops-b-hook");
  const std::string url = "https://shared.test/";
  const auto a = watch("a's", customerA, siteA, url, 0, json::object(), {hookA});
  const auto opsA = watch("ops' of alder", 0, siteA, url, 0, json::object(), {hookOpsA});
  const auto opsB = watch("ops' of birch", 0, siteB, url, 0, json::object(), {hookOpsB});
  sql("UPDATE monitors SET target = " + std::to_string(a.Target));
  sql("DELETE FROM checks WHERE target <> " + std::to_string(a.Target));
  sql("DELETE FROM targets WHERE id <> " + std::to_string(a.Target));
  const std::int64_t shared = a.Target;

  start();
  settle(shared, "down");
  advance(15s);
  settle(shared, "down");
  ASSERT_NE(row(shared).Incident, 0);
  for (const auto* rx : {&rxA, &rxOpsA, &rxOpsB}) {
    EXPECT_TRUE(eventually([&] { return kinds(*rx) == std::vector<std::string>{"open"}; }))
        << ::testing::PrintToString(kinds(*rx));
  }
  eng.reset();

  backToSchema35();
  ASSERT_TRUE(st->Close());
  auto reopened = support::open_store(tmp_.path() / "state");
  ASSERT_TRUE(reopened) << reopened.error().message();
  st = std::move(*reopened);

  std::map<std::int64_t, std::int64_t> targetOf;
  for (const auto& m : {a, opsA, opsB}) {
    auto now_ = store::MonitorByID(*st, store::Global(), m.ID);
    ASSERT_TRUE(now_) << now_.error().message();
    targetOf[m.ID] = now_->Target;
  }
  EXPECT_EQ(targetOf[a.ID], shared);
  EXPECT_NE(targetOf[opsA.ID], shared);
  EXPECT_NE(targetOf[opsB.ID], shared);
  EXPECT_NE(targetOf[opsB.ID], targetOf[opsA.ID]);

  start();
  // Every new check starts on the outage it took along.
  for (const auto& [m, t] : targetOf) EXPECT_NE(row(t).Incident, 0) << "monitor " << m;
  advance(1min);
  for (const auto& [m, t] : targetOf) settle(t, "down");
  advance(1min);
  for (const auto& [m, t] : targetOf) settle(t, "ok");
  for (const auto* rx : {&rxA, &rxOpsA, &rxOpsB}) {
    EXPECT_TRUE(eventually([&] {
      return kinds(*rx) == std::vector<std::string>{"open", "recovery"};
    })) << ::testing::PrintToString(kinds(*rx));
  }
  advance(1min);
  for (const auto& [m, t] : targetOf) settle(t, "ok");
  for (const auto* rx : {&rxA, &rxOpsA, &rxOpsB}) {
    EXPECT_EQ(kinds(*rx), (std::vector<std::string>{"open", "recovery"}));
  }
}

// Customer A's monitor shared the operators' check of a page at an address declared on an
// inventory host. The upgrade gives it a check of its own, which the guard refuses: the start
// names the monitor and its owner in the log, and A's check reads "unknown" with the guard's
// words and what A can do, without an incident or an alert, while the page answers.
TEST_F(SharedSettings, AMonitorTheUpgradeLeavesToTheGuardIsToldWhyNotAlarmed) {
  peers::HttpReceiver page, rx;
  const std::int64_t hook = webhookOfB(rx, "a-hook");
  const auto ops = watch("internal status", 0, 0, page.url("/status"), 0, json::object());
  const auto mine =
      watch("a's try", customerA, siteA, page.url("/status"), 0, json::object(), {hook});
  sql("UPDATE monitors SET target = " + std::to_string(ops.Target));
  sql("DELETE FROM checks WHERE target <> " + std::to_string(ops.Target));
  sql("DELETE FROM targets WHERE id <> " + std::to_string(ops.Target));
  {
    EngineImpl& e = start();
    e.execute(base::Context::background(), e.live(ops.Target), scheduler::Run{}, now());
    ASSERT_EQ(row(ops.Target).LastStatus, "ok") << row(ops.Target).LastError;
    eng.reset();
  }
  backToSchema35();
  ASSERT_TRUE(st->Close());
  auto reopened = support::open_store(tmp_.path() / "state");
  ASSERT_TRUE(reopened) << reopened.error().message();
  st = std::move(*reopened);
  const std::int64_t own = store::MonitorByID(*st, store::Global(), mine.ID)->Target;
  ASSERT_NE(own, ops.Target);

  EngineImpl& e = start();
  e.judgeSplits();
  EXPECT_TRUE(
      logged("the address guard will refuse a monitor the upgrade gave a check of its "
             "own"));
  EXPECT_TRUE(logged("owner=" + std::to_string(customerA)));
  for (int i = 0; i < 3; ++i) {
    e.execute(base::Context::background(), e.live(own), scheduler::Run{}, now());
    advance(20s);
  }
  const store::Check c = row(own);
  EXPECT_EQ(c.LastStatus, "unknown");
  EXPECT_EQ(c.Incident, 0);
  EXPECT_NE(c.LastError.find("not checked: address 127.0.0.2 refused: private, local or reserved"),
            std::string::npos)
      << c.LastError;
  EXPECT_NE(c.LastError.find("point the monitor at the site's public name or address"),
            std::string::npos)
      << c.LastError;
  EXPECT_TRUE(rx.requests().empty());
  // The operators' check still reaches the page.
  e.execute(base::Context::background(), e.live(ops.Target), scheduler::Run{}, now());
  EXPECT_EQ(row(ops.Target).LastStatus, "ok");
}

}  // namespace
}  // namespace kestrane::engine::testing
