// The plan rebuild: helpers, thresholds, destinations, grid spreading, first looks and the
// removal of checks that went away.
#include <gtest/gtest.h>

#include "engine/impl.hpp"
#include "engine/run/internal.hpp"
#include "fixture.hpp"
#include "store/access/settings.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

store::Target target(const json& params) {
  store::Target t;
  t.Params = params.dump();
  return t;
}

TEST(PlanHelpers, TargetHost) {
  struct Case {
    json params;
    std::string want;
  } cases[] = {
      {{{"host", "a.test"}, {"name", "b.test"}}, "a.test"},
      {{{"host", ""}, {"name", "b.test"}}, "b.test"},
      {{{"url", "https://www.c.test:8443/x?y"}}, "www.c.test"},
      {{{"url", "https://c.test?q=1"}}, "c.test"},
      {{{"url", "https://user:pw@host.test/"}}, "host.test"},
      {{{"url", "http://a@b@host.test:80/p@q"}}, "host.test"},
      {{{"url", "c.test/no-scheme"}}, ""},
      {{{"url", 7}}, ""},
      {json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(targetHost(target(c.params)), c.want) << c.params;
}

TEST(PlanHelpers, RegistryIntAndFloat) {
  EXPECT_EQ(registryOf(" Example.TEST. "), "test");
  EXPECT_EQ(registryOf("localhost"), "localhost");
  EXPECT_EQ(intOf(json(2.9)), 2);
  EXPECT_EQ(intOf(json(-2.9)), -2);
  EXPECT_EQ(intOf(json("2")), 0);
  EXPECT_EQ(intOf(json(5)), 5);
  EXPECT_EQ(intOf(json(1e300)), 0);
  EXPECT_DOUBLE_EQ(floatOf(json("1.5")), 1.5);
  EXPECT_DOUBLE_EQ(floatOf(json("2e1")), 20);
  EXPECT_DOUBLE_EQ(floatOf(json("1.5x")), 0);
  EXPECT_DOUBLE_EQ(floatOf(json(3)), 3);
  EXPECT_DOUBLE_EQ(floatOf(json(true)), 0);
  EXPECT_EQ(hostOf("https://[2001:db8::1]:8443/x"), "2001:db8::1");
  EXPECT_EQ(hostOf("http://user:pw@A.test/"), "a.test");
  EXPECT_EQ(hostOf("not a url"), "not a url");
}

TEST(PlanHelpers, GridDue) {
  const auto at = [](std::int64_t s) { return base::from_unix(s); };
  const base::Duration every = std::chrono::seconds(300);
  // Three checks of one group: offsets 0, 100 s and 200 s.
  EXPECT_EQ(gridDue(every, 0, 3, at(1'700'000'050)), at(1'700'000'100));
  EXPECT_EQ(gridDue(every, 1, 3, at(1'700'000'050)), at(1'700'000'200));
  EXPECT_EQ(gridDue(every, 2, 3, at(1'700'000'050)), at(1'700'000'300));
  // A group of one: the next whole multiple after now; exactly on the grid: now + every.
  EXPECT_EQ(gridDue(every, 0, 1, at(1'700'000'050)), at(1'700'000'100));
  EXPECT_EQ(gridDue(every, 0, 1, at(1'700'000'100)), at(1'700'000'400));
  // A long interval with many members does not overflow.
  const base::Duration day = std::chrono::hours(24 * 366);
  EXPECT_GT(gridDue(day, 99'999, 100'000, at(1'700'000'000)), at(1'700'000'000));
}

store::Monitor mon(const json& thresholds, bool enabled = true) {
  store::Monitor m;
  m.Enabled = enabled;
  m.Thresholds = thresholds.dump();
  return m;
}

TEST(PlanHelpers, ThresholdsFromMonitors) {
  Defaults d;
  d.failures = 2;
  d.successes = 1;
  struct Case {
    std::vector<store::Monitor> monitors;
    int failures;
    bool advisory;
  } cases[] = {
      {{mon(json::object()), mon({{"failures", 5}})}, 2, false},
      // A monitor that names no count waits for the configured one, not for the other's.
      {{mon({{"failures", 5}}), mon(json::object())}, 2, false},
      {{mon({{"failures", 5}})}, 5, false},
      {{mon({{"failures", 5}}), mon({{"failures", 3}})}, 3, false},
      {{mon({{"failures", 2.9}})}, 2, false},
      {{mon({{"failures", "4"}})}, 2, false},
      {{mon({{"core", false}}), mon({{"core", false}})}, 2, true},
      {{mon({{"core", false}}), mon({{"core", true}})}, 2, false},
      {{mon({{"core", false}}), mon({{"failures", 9}}, false)}, 2, true},
      {{}, 2, false},
  };
  for (const auto& c : cases) {
    planned p;
    p.monitors = c.monitors;
    deriveFromMonitors(p, d, {});
    EXPECT_EQ(p.failures, c.failures);
    EXPECT_EQ(p.advisory, c.advisory);
  }

  planned p;
  p.monitors = {mon({{"avg_ms", 800}, {"load_warn", "1.5"}, {"slow_ms", 1200}})};
  deriveFromMonitors(p, d, {});
  EXPECT_EQ(p.avgMs, 800);
  EXPECT_EQ(p.avgWindow, std::chrono::hours(1));
  EXPECT_DOUBLE_EQ(p.loadWarn, 1.5);
  EXPECT_EQ(p.slow, std::chrono::milliseconds(1200));
  p.monitors = {mon({{"avg_ms", 800}, {"avg_window", "15m"}})};
  deriveFromMonitors(p, d, {});
  EXPECT_EQ(p.avgWindow, std::chrono::minutes(15));
  p.monitors = {mon({{"avg_ms", 800}, {"avg_window", "soon"}})};
  deriveFromMonitors(p, d, {});
  EXPECT_EQ(p.avgWindow, std::chrono::hours(1));

  // The first monitor naming a site gives the site and its current host; a monitor's own
  // host makes the check host-level only when no host is known yet.
  store::Monitor a = mon(json::object()), b = mon(json::object());
  a.Site = 4;
  b.Host = 9;
  p.monitors = {a, b};
  deriveFromMonitors(p, d, {{4, SiteFacts{7, "", {}}}});
  EXPECT_EQ(p.site, 4);
  EXPECT_EQ(p.host, 7);
  EXPECT_FALSE(p.hostLevel);
}

// One check for several monitors: each monitor's own value (the configured one when it names
// none) counts; cadence, patience and alerting limits take the most eager, the slow and
// average tests the most lenient. One monitor alone keeps exactly its own values.
TEST(PlanHelpers, SharedCheckServesEachMonitorByItsOwnSettings) {
  Defaults d;
  d.failures = 2;
  d.successes = 1;
  d.slow = 5s;
  d.interval = 300s;
  d.certNotice = 29;
  d.certWarn = 14;
  d.certAlert = 7;
  auto m = [](int interval, const json& thresholds, std::int64_t site = 0) {
    store::Monitor out = mon(thresholds);
    out.Interval = interval;
    out.Site = site;
    return out;
  };
  struct Case {
    std::string name;
    std::vector<store::Monitor> monitors;
    base::Duration every;
    int failures, successes;
    base::Duration slow;
  } cases[] = {
      {"hourly A beside B at the default", {m(3600, {}), m(0, {})}, 300s, 2, 1, 5s},
      {"B at the default first", {m(0, {}), m(3600, {})}, 300s, 2, 1, 5s},
      {"a shorter own interval still wins", {m(3600, {}), m(0, {}), m(60, {})}, 60s, 2, 1, 5s},
      {"A's patience", {m(0, {{"failures", 50}, {"successes", 50}}), m(0, {})}, 300s, 2, 1, 5s},
      {"B's own patience", {m(0, {{"failures", 50}}), m(0, {{"failures", 4}})}, 300s, 4, 1, 5s},
      {"A's slow_ms 1", {m(0, {{"slow_ms", 1}}), m(0, {})}, 300s, 2, 1, 5s},
      {"both stricter", {m(0, {{"slow_ms", 1}}), m(0, {{"slow_ms", 800}})}, 300s, 2, 1, 800ms},
      {"one more lenient", {m(0, {}), m(0, {{"slow_ms", 9000}})}, 300s, 2, 1, 9s},
      {"alone: hourly", {m(3600, {})}, 3600s, 2, 1, 5s},
      {"alone: patient and strict",
       {m(0, {{"failures", 50}, {"successes", 50}, {"slow_ms", 1}})},
       300s,
       50,
       50,
       1ms},
  };
  for (const auto& c : cases) {
    planned p;
    p.monitors = c.monitors;
    deriveFromMonitors(p, d, {});
    EXPECT_EQ(p.every, c.every) << c.name;
    EXPECT_EQ(p.failures, c.failures) << c.name;
    EXPECT_EQ(p.successes, c.successes) << c.name;
    EXPECT_EQ(p.slow, c.slow) << c.name;
  }

  // Each site's answers are judged slow by that site's own monitors.
  planned p;
  p.monitors = {m(0, {{"slow_ms", 1}}, 4), m(0, {}, 5), m(0, {{"slow_ms", 20}}, 5)};
  deriveFromMonitors(p, d, {});
  EXPECT_EQ(p.slow, 5s);
  EXPECT_EQ(p.slowFor(4), 1ms);
  EXPECT_EQ(p.slowFor(5), 5s);
  EXPECT_EQ(p.slowFor(6), 5s);

  // An average test runs only when every monitor asks for one, at the highest limit.
  p.monitors = {m(0, {{"avg_ms", 100}}), m(0, {})};
  deriveFromMonitors(p, d, {});
  EXPECT_EQ(p.avgMs, 0);
  p.monitors = {m(0, {{"avg_ms", 100}}), m(0, {{"avg_ms", 900}, {"avg_window", "15m"}})};
  deriveFromMonitors(p, d, {});
  EXPECT_EQ(p.avgMs, 900);
  EXPECT_EQ(p.avgWindow, 15min);

  // Certificate days warn at the soonest any watcher asks; machine limits at the lowest, the
  // check's own counting for a monitor that names none.
  p.monitors = {m(0, {{"cert_warn_days", 3}, {"load_warn", 4.0}}), m(0, {})};
  deriveFromMonitors(p, d, {});
  EXPECT_EQ(p.certWarn, 14);
  EXPECT_DOUBLE_EQ(p.loadWarn, 4.0);
  EXPECT_TRUE(p.loadWarnOwn);
  p.monitors = {m(0, {{"cert_warn_days", 30}, {"load_warn", 4.0}}), m(0, {{"load_warn", 2.0}})};
  deriveFromMonitors(p, d, {});
  EXPECT_EQ(p.certWarn, 30);
  EXPECT_DOUBLE_EQ(p.loadWarn, 2.0);
  EXPECT_FALSE(p.loadWarnOwn);
}

class Plan : public EngineTest {};

TEST_F(Plan, SpreadsEachGroupOnTheEpochGridAndGivesFirstLooks) {
  host("web1", {"127.0.0.2"});
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(monitor("http", {{"url", "http://127.0.0.2/" + std::to_string(i)}}).Target);
  }
  const std::int64_t other = monitor("http", {{"url", "http://127.0.0.2/60"}}, 60).Target;
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  EXPECT_EQ(e.planSize(), 4u);
  std::sort(ids.begin(), ids.end());
  for (std::size_t l = 0; l < ids.size(); ++l) {
    EXPECT_EQ(e.sched().RoutineDue(ids[l]),
              base::from_unix(1'700'000'100 + 100 * static_cast<int64_t>(l)));
  }
  // The 60 s check is a group of its own.
  EXPECT_EQ(e.sched().RoutineDue(other), base::from_unix(1'700'000'100));
  // A check that never ran gets a "first look" 2 s after each rebuild, at priority -1.
  auto rows = e.sched().UpcomingRuns(now(), std::chrono::seconds(3), 0);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.Reason, "first look");
    EXPECT_EQ(r.At, now() + std::chrono::seconds(2));
  }
  // Another rebuild adds none: one first look waits per check.
  ASSERT_TRUE(e.load());
  EXPECT_EQ(e.sched().UpcomingRuns(now(), std::chrono::seconds(3), 0).size(), 4u);
  // Destinations: the host owning the address is unknown here, so the URL's host.
  EXPECT_EQ(e.entry(ids[0])->bucket, "127.0.0.2");
  EXPECT_EQ(e.entry(ids[0])->every, std::chrono::seconds(300));
  EXPECT_EQ(e.entry(ids[0])->failures, 2);
}

// Rebuilds while a check's first look runs queue no further one once the run has settled,
// and a failing first run keeps the confirmation's own delay.
TEST_F(Plan, FirstLookIsDroppedOnceTheCheckHasRun) {
  cfg.checks.confirm = {config::Duration{15s}};
  const auto m = monitor("http", {{"url", "http://127.0.0.2/"}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  auto firstLooks = [&] {
    int n = 0;
    for (const auto& u : e.sched().UpcomingRuns(now(), 1h, 0)) n += u.Reason == "first look";
    return n;
  };
  auto runs = e.sched().Next(now() + 2s, 10);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].Reason, "first look");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(e.load());  // API writes while it runs
  EXPECT_EQ(firstLooks(), 1);

  checks::Result r;
  r.TS = now();
  r.Family = 4;
  r.Status = "down";
  r.ErrorClass = "connect";
  r.Error = "refused";
  r.Address = "127.0.0.2";
  e.settle(e.live(m.Target), runs[0], {r}, {}, now());
  e.sched().Done(m.Target);
  EXPECT_EQ(firstLooks(), 0);
  ASSERT_TRUE(e.load());
  EXPECT_EQ(firstLooks(), 0);
  // The next one-shot is the confirmation, 15 s on.
  auto next = e.sched().Next(now() + 14s, 10);
  EXPECT_TRUE(next.empty());
  next = e.sched().Next(now() + 15s, 10);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].Reason, "confirmation 1");
}

TEST_F(Plan, DestinationsPrioritiesAndHostTables) {
  const auto web = host("web1", {"not-an-ip", "127.0.0.2"});
  const auto db = host("db1", {"127.0.0.9", "127.0.0.2"}, {"SPF-Exempt"});
  const auto pinned =
      monitor("http", {{"url", "https://x.test/"}}, 300, "pinned", json::object(), web).Target;
  const auto onDb =
      monitor("http", {{"url", "https://y.test/"}}, 300, "", json::object(), db).Target;
  const auto rdap = monitor("rdap", {{"domain", "Example.TEST."}}).Target;
  const auto owned = monitor("port", {{"host", "z.test"}}, 300, "", json::object(), 0, db).Target;
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());

  // web1's first address does not parse: no host destination, the URL's host instead.
  EXPECT_EQ(e.entry(pinned)->bucket, "x.test");
  EXPECT_TRUE(e.entry(pinned)->hostLevel);
  EXPECT_EQ(priorityOf(*e.entry(pinned)), 0);
  EXPECT_EQ(e.entry(onDb)->bucket, "127.0.0.9");
  EXPECT_EQ(e.entry(rdap)->bucket, "registry:test");
  EXPECT_EQ(priorityOf(*e.entry(rdap)), 2);
  EXPECT_EQ(e.entry(owned)->host, db);
  EXPECT_TRUE(e.entry(owned)->hostLevel);
  // An address under two hosts maps to the later one in name order.
  EXPECT_EQ(e.atHost().at("127.0.0.2"), "web1");
  EXPECT_TRUE(e.allowed(*platform::net::IP::parse("::ffff:127.0.0.9")));
  EXPECT_FALSE(e.allowed(*platform::net::IP::parse("127.0.0.3")));
  EXPECT_EQ(e.ownNameserver("DB1."), "our own machines");
  EXPECT_EQ(e.ownNameserver("ns.elsewhere.test"), "");
}

TEST_F(Plan, DownCheckKeepsItsEarlierBackOff) {
  const auto down = monitor("http", {{"url", "http://127.0.0.2/a"}}).Target;
  const auto fine = monitor("http", {{"url", "http://127.0.0.2/b"}}).Target;
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  for (auto id : {down, fine}) {
    store::CheckUpdate u;
    u.Target = id;
    u.State = id == down ? "down" : "confirming";
    u.LastRun = now();
    ASSERT_TRUE(store::UpdateCheck(*st, u, now()));
    e.sched().SetNext(id, now() + std::chrono::seconds(10));
  }
  ASSERT_TRUE(e.load());
  EXPECT_EQ(e.sched().RoutineDue(down), now() + std::chrono::seconds(10));
  EXPECT_GT(*e.sched().RoutineDue(fine), now() + std::chrono::seconds(10));
}

TEST_F(Plan, RemovedCheckLeavesWithItsIncidentClosed) {
  const auto m = monitor("http", {{"url", "http://gone.test/"}});
  const auto other = monitor("http", {{"url", "http://stay.test/"}});
  auto inc = store::OpenIncident(*st, m.Target, now(), "warning", "connect", "refused", "outage");
  ASSERT_TRUE(inc);
  store::CheckUpdate u;
  u.Target = m.Target;
  u.Incident = inc->ID;
  ASSERT_TRUE(store::UpdateCheck(*st, u, now()));
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  auto [sub, cancel] = e.Bus.Subscribe();

  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), m.ID, false, now()));
  ASSERT_TRUE(e.load());
  EXPECT_FALSE(e.entry(m.Target));
  EXPECT_TRUE(e.entry(other.Target));
  EXPECT_FALSE(e.sched().Has(m.Target));
  auto read = store::IncidentByID(*st, store::Global(), inc->ID);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->open());

  std::vector<std::string> kinds;
  while (auto up = sub->TryPop()) kinds.push_back(up->Kind + " " + *up->Data);
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_NE(kinds[0].find("event "), std::string::npos);
  EXPECT_NE(
      kinds[0].find("gone.test (http): the check was replaced or stopped, its incident is closed"),
      std::string::npos);
  EXPECT_NE(kinds[0].find(R"("id":0)"), std::string::npos);
  EXPECT_EQ(kinds[1], "incident {\"id\":" + std::to_string(inc->ID) +
                          ",\"state\":\"resolved\",\"target\":" + std::to_string(m.Target) + "}");
  store::EventFilter f;
  f.Kind = "incident.resolved";
  auto events = store::Events(*st, store::Global(), f);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
  cancel();
}

// A paused check's incident closes with it, and its row stops naming it: resumed, the check
// starts with no incident and nothing is logged as a link to heal.
TEST_F(Plan, APausedCheckComesBackWithoutTheIncidentItLeftWith) {
  const auto m = monitor("http", {{"url", "http://paused.test/"}});
  auto inc = store::OpenIncident(*st, m.Target, now(), "warning", "connect", "refused", "outage");
  ASSERT_TRUE(inc);
  store::CheckUpdate u;
  u.Target = m.Target;
  u.State = "down";
  u.Incident = inc->ID;
  ASSERT_TRUE(store::UpdateCheck(*st, u, now()));
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  ASSERT_EQ(e.entry(m.Target)->Incident, inc->ID);

  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), m.ID, false, now()));
  ASSERT_TRUE(e.load());
  EXPECT_FALSE(store::IncidentByID(*st, store::Global(), inc->ID)->open());
  EXPECT_EQ(store::CheckOf(*st, store::Global(), m.Target)->Incident, 0);

  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), m.ID, true, now()));
  ASSERT_TRUE(e.load());
  ASSERT_TRUE(e.entry(m.Target));
  EXPECT_EQ(e.entry(m.Target)->Incident, 0);
  EXPECT_FALSE(logged("check row named an incident"));
}

TEST_F(Plan, RemovedCheckWhoseIncidentIsAlreadyResolvedIsStillRemoved) {
  const auto m = monitor("http", {{"url", "http://gone.test/"}});
  auto inc = store::OpenIncident(*st, m.Target, now(), "warning", "connect", "refused", "outage");
  ASSERT_TRUE(inc);
  store::CheckUpdate u;
  u.Target = m.Target;
  u.Incident = inc->ID;
  ASSERT_TRUE(store::UpdateCheck(*st, u, now()));
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  ASSERT_EQ(e.entry(m.Target)->Incident, inc->ID);
  // Resolved after the rebuild read it (a rebuild read before this would unlink it).
  ASSERT_TRUE(store::ResolveIncident(*st, inc->ID, now()));
  ASSERT_TRUE(store::ArchiveMonitor(*st, store::Global(), m.ID, now()));
  ASSERT_TRUE(e.load());
  EXPECT_FALSE(e.entry(m.Target));
  EXPECT_TRUE(logged("closing the incident of a check that went away"));
}

TEST_F(Plan, RefusedSettingsStillReapplyTheBudgets) {
  monitor("http", {{"url", "http://a.test/"}});
  cfg.budget.per_kind["http"] = config::Rate{3};
  ASSERT_TRUE(store::SetSetting(*st, store::Global(), "no.such.setting", "1"));
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  EXPECT_TRUE(logged("saved settings refused"));
  EXPECT_EQ(e.sched().KindRates().at("http"), 3);
}

TEST_F(Plan, FailedReadLeavesThePlanAsItWas) {
  const auto m = monitor("http", {{"url", "http://a.test/"}});
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  ASSERT_TRUE(st->Close());
  EXPECT_FALSE(e.load());
  EXPECT_TRUE(e.entry(m.Target));
}

}  // namespace
}  // namespace kestrane::engine
