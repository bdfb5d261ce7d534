// Alerting: the sentence of a check, message texts, alert rules and routing, redundancy,
// dispatch and delivery at a real HTTP receiver, reminders, releases and subscriptions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/alert/message.hpp"
#include "engine/fixture.hpp"
#include "engine/impl.hpp"
#include "engine/settle/internal.hpp"
#include "notify/notify.hpp"
#include "peers/http_receiver.hpp"
#include "platform/net/socket.hpp"
#include "secrets/key.hpp"
#include "store/access/users.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/subscriptions.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine::testing {
namespace {

using base::ErrKind;

TEST(Asks, SentencesByKind) {
  struct Case {
    std::string kind;
    json params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"dns",
       {{"resolver", "ns1.example.net"},
        {"no_authoritative", true},
        {"family", 6},
        {"types", {"SOA", "A", "AAAA"}},
        {"name", "example.net"}},
       "asks ns1.example.net over IPv6 for SOA, A, AAAA of example.net"},
      {"dns",
       {{"all_ns", true}, {"name", "example.net"}},
       "asks every name server of the delegation for the usual records of example.net"},
      {"dns",
       {{"resolver", "9.9.9.9"}, {"name", "a.test"}, {"types", {1, 2}}},
       "asks 9.9.9.9, and the authoritative servers for  of a.test"},
      {"dns",
       {{"name", "a.test"}},
       "asks the configured resolvers and the authoritative servers for the usual records of "
       "a.test"},
      {"http", {{"url", "https://a.test/"}, {"family", 6}}, "fetches https://a.test/ over IPv6"},
      {"http", {{"url", "https://a.test/"}, {"family", 6.0}}, "fetches https://a.test/ over IPv6"},
      {"http", {{"url", "https://a.test/"}, {"family", "6"}}, "fetches https://a.test/"},
      {"http",
       {{"url", "https://ops:s3cret@a.test:8443/health"}},
       "fetches https://ops:***@a.test:8443/health"},
      {"port", {{"host", "a.test"}, {"port", 25}, {"closed", "true"}}, "connects to a.test:25"},
      {"port",
       {{"host", "a.test"}, {"port", 25.9}, {"closed", true}, {"family", 4}},
       "expects a.test:25 over IPv4 to refuse a connection"},
      {"tls", {{"host", "a.test"}}, "opens a TLS session with a.test:0"},
      {"mysql",
       {{"host", "db.test"}, {"port", 3306}, {"family", 4}},
       "runs a query on the database of db.test:3306"},
      {"rdap", {{"domain", "a.test"}}, "asks the registry about a.test"},
      {"ping", {{"host", "h.test"}}, "pings h.test"},
      {"disk", json::object(), "reads what the agent measured on the machine"},
      {"raid", json::object(), ""},
      {"http", json::array({1, 2}), "fetches "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asks(c.kind, c.params.dump()), c.want) << c.kind << " " << c.params.dump();
  }
  EXPECT_EQ(asks("http", "{not json"), "fetches ");
}

TEST(AlertTexts, SpansTimesAndSegments) {
  using namespace std::chrono;
  struct Case {
    base::Duration d, unit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {90s, minutes(1), "2m0s"},
      {89s, minutes(1), "1m0s"},
      {30s, minutes(1), "1m0s"},
      {29s, minutes(1), "0s"},
      {42s, seconds(1), "42s"},
      {milliseconds(1500), seconds(1), "2s"},
      {0s, seconds(1), "0s"},
      {hours(1) + minutes(5), seconds(1), "1h5m0s"},
      {hours(26), minutes(1), "26h0m0s"},
      {-90s, seconds(1), "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(spanText(c.d, c.unit), c.want) << c.d.count();
  EXPECT_EQ(utcMinute(base::from_unix(1772892300 + 59)), "2026-03-07 14:05 UTC");
  EXPECT_EQ(escapeSegment("web1.example.net"), "web1.example.net");
  EXPECT_EQ(escapeSegment("../x?y#z/ä"), "..%2Fx%3Fy%23z%2F%C3%A4");
  EXPECT_EQ(clampUrgency(7), 5);
  EXPECT_EQ(clampUrgency(-1), 1);
}

TEST(AlertRules, StoredReadBackAndRefused) {
  support::TempDir dir("alert-rules");
  auto st = support::open_store(dir.path() / "state");
  ASSERT_TRUE(st);
  store::Store& s = **st;
  const auto g = store::Global();
  const base::Time t = base::from_unix(1'700'000'000);

  store::AlertRule none{.ScopeKind = "global", .Channels = std::vector<std::int64_t>{}};
  ASSERT_TRUE(store::PutAlertRule(s, g, none, t));
  store::AlertRule host{.ScopeKind = "host", .ScopeRef = 4, .Note = "only a note"};
  ASSERT_TRUE(store::PutAlertRule(s, g, host, t));
  store::AlertRule mon{.ScopeKind = "monitor",
                       .ScopeRef = 9,
                       .Channels = std::vector<std::int64_t>{3, 1},
                       .Importance = {{"site", 1}, {"all", -2}}};
  ASSERT_TRUE(store::PutAlertRule(s, g, mon, t));
  auto rules = store::AlertRules(s, g);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].ScopeKind, "global");
  ASSERT_TRUE((*rules)[0].Channels);
  EXPECT_TRUE((*rules)[0].Channels->empty());
  EXPECT_FALSE((*rules)[1].Channels);
  EXPECT_TRUE((*rules)[1].Importance.empty());
  EXPECT_EQ((*rules)[2].Channels, (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(store::ImportanceFor((*rules)[2].Importance, "site"), 1);
  EXPECT_EQ(store::ImportanceFor((*rules)[2].Importance, "host"), -2);
  EXPECT_EQ((*rules)[2].Updated, t);

  // A rule that carries nothing removes the stored one.
  ASSERT_TRUE(store::PutAlertRule(s, g, store::AlertRule{.ScopeKind = "host", .ScopeRef = 4}, t));
  EXPECT_EQ(store::AlertRules(s, g)->size(), 2u);

  // Refusals are the caller's mistakes.
  const std::vector<std::pair<store::AlertRule, std::string>> bad = {
      {{.ScopeKind = "planet"},
       "alert rule: \"planet\" is not a scope (monitor, site, host, group, global)"},
      {{.ScopeKind = "global", .Importance = {{"disk", 1}}},
       "alert rule: \"disk\" is not a kind of monitoring (all, core, host, site)"},
      {{.ScopeKind = "global", .Importance = {{"all", 3}}},
       "alert rule: importance is a shift from -2 to 2"},
  };
  for (const auto& [r, want] : bad) {
    auto put = store::PutAlertRule(s, g, r, t);
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().is(ErrKind::invalid));
    EXPECT_EQ(put.error().message(), want);
  }
  store::Scope reader = g;
  reader.Write = false;
  EXPECT_TRUE(store::PutAlertRule(s, reader, mon, t).error().is(ErrKind::read_only));

  EXPECT_EQ(store::parseImportance("2"), (store::ImportanceMap{{"all", 2}}));
  EXPECT_EQ(store::parseImportance("{}"), std::nullopt);
  EXPECT_EQ(store::parseImportance("[1]"), std::nullopt);
  EXPECT_EQ(store::parseImportance(""), std::nullopt);

  // Subscriptions: the floor defaults to "warning"; refusals are invalid.
  auto sub = store::AddSubscription(s, {.User = 3, .SubjectKind = "all"}, t);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->MinSeverity, "warning");
  EXPECT_EQ(sub->Created, t);
  auto wrong = store::AddSubscription(s, {.User = 3, .SubjectKind = "planet"}, t);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrKind::invalid));
  EXPECT_TRUE(store::AddSubscription(s, {.User = 3, .SubjectKind = "all", .MinSeverity = "loud"}, t)
                  .error()
                  .is(ErrKind::invalid));
  EXPECT_EQ(store::Subscriptions(s, 3)->size(), 1u);
  EXPECT_EQ(store::Subscriptions(s, 4)->size(), 0u);
  (void)s.Close();
}

class Alerting : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto k = secrets::New(std::string(32, 'k'));
    ASSERT_TRUE(k);
    key = std::make_shared<secrets::Key>(*k);
    eng = std::make_unique<Engine>(cfg, *st, nullptr, key, &log);
    eng->Now = [this] { return now(); };
  }

  std::int64_t channel(const std::string& name, const std::string& url, std::int64_t owner = 0,
                       std::int64_t user = 0, store::Accepts accepts = {},
                       std::map<std::string, int> urgency = {}) {
    store::Channel c;
    c.Kind = "webhook";
    c.Name = name;
    c.Owner = owner;
    c.OwnerUser = user;
    c.Accepts = std::move(accepts);
    c.Urgency = std::move(urgency);
    c.Config = *key->Seal(json{{"url", url}}.dump());
    auto put = store::PutChannel(*st, store::Global(), user, c, now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->channel.ID : 0;
  }

  // The plan entry of a monitor's check with a confirmed critical incident.
  planned check(const store::Monitor& m, const std::string& severity = "critical") {
    EXPECT_TRUE(core().load());
    auto p = core().entry(m.Target);
    EXPECT_TRUE(p);
    auto inc = store::OpenIncident(*st, m.Target, now() - 90s, severity, "timeout",
                                   "no answer in 10s", "outage");
    EXPECT_TRUE(inc);
    EXPECT_TRUE(store::ConfirmIncident(*st, inc->ID, now(), 0));
    p->Incident = inc->ID;
    return *p;
  }

  std::vector<store::Alert> records(std::int64_t incident) {
    return store::Alerts(*st, store::Global(), incident).value_or(std::vector<store::Alert>{});
  }

  static std::vector<json> bodies(const peers::HttpReceiver& rx) {
    std::vector<json> out;
    for (const auto& r : rx.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  std::shared_ptr<secrets::Key> key;
};

TEST_F(Alerting, MessageLinesAndLinks) {
  cfg.public_url = "https://mon.example/";
  auto m = monitor("http", {{"url", "https://site1.test/"}}, 60, "shop front");
  planned p = check(m);
  p.hostName = "web/1";
  auto inc = *store::IncidentByID(*st, store::Global(), p.Incident);

  auto open = core().message(p, inc, "open", "", now());
  EXPECT_EQ(open.Title, "DOWN site1.test (http)");
  EXPECT_EQ(open.Severity, "critical");
  EXPECT_EQ(open.Scope, "site");
  const std::vector<std::string> want = {"Check: shop front",
                                         "What it does: fetches https://site1.test/", "Host: web/1",
                                         "Error: timeout", "Since: " + utcMinute(now() - 90s)};
  EXPECT_EQ(open.Lines, want);
  EXPECT_EQ(open.URL, "https://mon.example/incidents/" + std::to_string(inc.ID));
  ASSERT_EQ(open.Links.size(), 2u);
  EXPECT_EQ(open.Links[1].URL, "https://mon.example/hosts/web%2F1");

  auto reminder = core().message(p, inc, "reminder", "", now());
  EXPECT_EQ(reminder.Title, "STILL DOWN site1.test (http)");
  EXPECT_EQ(reminder.Lines[3], "Down for: 2m0s, not acknowledged");
  auto rec = core().message(p, inc, "recovery", "", now());
  EXPECT_EQ(rec.Title, "UP site1.test (http)");
  EXPECT_EQ(rec.Severity, "ok");
  inc.Nature = "warning";
  EXPECT_EQ(core().message(p, inc, "recovery", "", now()).Title, "RESOLVED site1.test (http)");
  EXPECT_EQ(core().message(p, inc, "open", "", now()).Title, "WARNING site1.test (http)");
  store::Incident first;
  first.Opened = now();
  first.Severity = "ok";
  auto up = core().message(p, first, "first", "", now());
  EXPECT_TRUE(up.URL.empty());
  EXPECT_EQ(up.Links.size(), 2u);
  EXPECT_EQ(up.Since, now());
  EXPECT_EQ(up.Duration.count(), 0);

  cfg.public_url.clear();
  auto bare = core().message(p, inc, "changed", "HTTP 500", now());
  EXPECT_TRUE(bare.URL.empty());
  EXPECT_TRUE(bare.Links.empty());
  for (const auto& l : bare.Lines) EXPECT_FALSE(l.starts_with("Acknowledged by")) << l;
}

TEST_F(Alerting, RoutesFollowTheRules) {
  auto m = monitor("http", {{"url", "https://site1.test/"}}, 60);
  store::Monitor mon = m;
  mon.Channels = {7};
  const auto g = store::Global();
  auto put = [&](store::AlertRule r) {
    ASSERT_TRUE(store::PutAlertRule(*st, g, r, now()));
    eng->InvalidateRules();
  };
  // Nothing stored: the monitor's own list, no importance.
  Route r = core().routeFor(mon, 0, 0, "site");
  EXPECT_EQ(r.channels, (std::vector<std::int64_t>{7}));
  EXPECT_FALSE(r.importance);

  put({.ScopeKind = "global",
       .Channels = std::vector<std::int64_t>{},
       .Importance = {{"all", -1}}});
  put({.ScopeKind = "monitor", .ScopeRef = mon.ID, .Importance = {{"site", 1}}});
  r = core().routeFor(mon, 0, 0, "site");
  EXPECT_EQ(r.channels, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(r.importance, 1);
  EXPECT_EQ(core().routeFor(mon, 0, 0, "host").importance, -1);
  mon.Channels.clear();
  // The global [] silences the fallback to the default channels.
  r = core().routeFor(mon, 0, 0, "site");
  ASSERT_TRUE(r.channels);
  EXPECT_TRUE(r.channels->empty());

  // A host rule with only a note routes nothing; a group rule names channels.
  put({.ScopeKind = "host", .ScopeRef = 5, .Note = "later"});
  put({.ScopeKind = "group", .ScopeRef = 8, .Channels = std::vector<std::int64_t>{2}});
  EXPECT_EQ(core().routeFor(mon, 5, 8, "host").channels, (std::vector<std::int64_t>{2}));

  // Without InvalidateRules a change shows within 30 s, not before.
  ASSERT_TRUE(store::PutAlertRule(
      *st, g, {.ScopeKind = "group", .ScopeRef = 8, .Channels = std::vector<std::int64_t>{3}},
      now()));
  EXPECT_EQ(core().routeFor(mon, 5, 8, "host").channels, (std::vector<std::int64_t>{2}));
  advance(31s);
  EXPECT_EQ(core().routeFor(mon, 5, 8, "host").channels, (std::vector<std::int64_t>{3}));
}

TEST_F(Alerting, RedundantGroupsSoften) {
  auto grp = store::PutHostGroup(*st, store::Global(),
                                 store::HostGroup{.Name = "edge", .Redundant = true}, now());
  ASSERT_TRUE(grp);
  std::vector<std::int64_t> hosts;
  for (const char* n : {"e1.test", "e2.test", "e3.test"}) {
    hosts.push_back(host(n, {}));
    ASSERT_TRUE(store::SetHostGroup(*st, store::Global(), hosts.back(), grp->group.ID));
    ASSERT_TRUE(store::SetHostStatus(*st, hosts.back(), "ok", now()));
  }
  ASSERT_TRUE(store::SetHostStatus(*st, hosts[0], "down", now()));
  planned p;
  p.host = hosts[0];
  p.group = grp->group.ID;
  EXPECT_EQ(core().softenForRedundancy(p, "host"),
            (std::pair<int, std::string>{-2, "2 of 3 still answering"}));
  EXPECT_EQ(core().softenForRedundancy(p, "site"), (std::pair<int, std::string>{0, ""}));
  for (auto h : hosts) ASSERT_TRUE(store::SetHostStatus(*st, h, "down", now()));
  EXPECT_EQ(core().softenForRedundancy(p, "core").second,
            "none of the 3 are answering \u2014 the service is gone, not degraded");
  EXPECT_EQ(core().softenForRedundancy(p, "core").first, 0);
}

TEST_F(Alerting, OpenAndRecoveryReachTheReceiver) {
  peers::HttpReceiver rx;
  const auto ch =
      channel("ops", rx.url("/hook"), 0, 0, {.Severities = {"critical"}}, {{"critical", 4}});
  auto m = monitor("http", {{"url", "https://site1.test/"}}, 60);
  planned p = check(m);

  core().alert(p, "open", "HTTP 503", now());
  core().waitDeliveries();
  auto got = bodies(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "open");
  EXPECT_EQ(got[0]["title"], "DOWN site1.test (http)");
  EXPECT_EQ(got[0]["urgency"], 4);
  auto recs = records(p.Incident);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Outcome, "sent");
  EXPECT_EQ(recs[0].Attempts, 1);
  EXPECT_EQ(recs[0].Channel, ch);
  EXPECT_EQ(recs[0].Monitor, m.ID);
  EXPECT_EQ(store::ChannelByID(*st, store::Global(), ch)->LastOutcome, "sent");

  // The routing no longer names the channel: the recovery still reaches it, through the
  // monitor of its opening record, although it accepts only "critical".
  ASSERT_TRUE(store::PutAlertRule(*st, store::Global(),
                                  {.ScopeKind = "global", .Channels = std::vector<std::int64_t>{}},
                                  now()));
  eng->InvalidateRules();
  ASSERT_TRUE(store::ResolveIncident(*st, p.Incident, now()));
  core().alert(p, "recovery", "", now());
  core().waitDeliveries();
  got = bodies(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["kind"], "recovery");
  EXPECT_EQ(got[1]["title"], "UP site1.test (http)");
  recs = records(p.Incident);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].Kind, "recovery");
  EXPECT_EQ(recs[1].Outcome, "sent");
  EXPECT_EQ(recs[1].Monitor, m.ID);

  // Once resolved, nothing but its end goes out: no DOWN after the UP.
  core().alert(p, "reminder", "", now());
  core().waitDeliveries();
  core().alert(p, "open", "late", now());
  core().waitDeliveries();
  EXPECT_EQ(rx.requests().size(), 2u);
  EXPECT_EQ(records(p.Incident).size(), 2u);
}

TEST_F(Alerting, ChannelsOncePerEventAndRefusals) {
  peers::HttpReceiver rx;
  const auto shared = channel("shared", rx.url("/a"));
  const auto off = channel("off", rx.url("/b"));
  ASSERT_TRUE(store::SetChannelEnabled(*st, store::Global(), off, false));
  const auto picky = channel("picky", rx.url("/c"), 0, 0, {.Kinds = {"host"}});
  auto a = monitor("http", {{"url", "https://site1.test/"}}, 60, "a");
  planned p = check(a);
  // Two monitors of the check both name the shared channel.
  store::Monitor second = p.monitors.front();
  second.ID = a.ID + 1000;
  p.monitors.front().Channels = {shared, off, picky};
  second.Channels = {shared};
  p.monitors.push_back(second);

  core().alert(p, "open", "", now());
  core().waitDeliveries();
  ASSERT_EQ(rx.requests().size(), 1u);
  EXPECT_EQ(rx.requests()[0].target, "/a");
  auto recs = records(p.Incident);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Monitor, a.ID);
  EXPECT_EQ(recs[1].Channel, off);
  EXPECT_EQ(recs[1].Outcome, "failed");
  EXPECT_EQ(recs[1].Attempts, 1);
  EXPECT_EQ(recs[1].Detail, "channel off is disabled");
  store::EventFilter f;
  f.Kind = "channel.failed";
  auto evs = store::Events(*st, store::Global(), f);
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 1u);
  EXPECT_EQ((*evs)[0].Summary, "channel delivery failed: channel off is disabled");
  EXPECT_TRUE(store::ChannelByID(*st, store::Global(), off)->LastOutcome.empty());

  // Every monitor disabled: nothing considered, and that is logged.
  for (auto& mon : p.monitors) mon.Enabled = false;
  core().alert(p, "changed", "", now());
  core().waitDeliveries();
  EXPECT_TRUE(logged("alert with no channel"));
}

TEST_F(Alerting, FailingSendsAreRetriedThenRecorded) {
  peers::HttpReceiver rx;
  rx.set_status(500);
  const auto ch = channel("flaky", rx.url("/x"));
  // A customer's channel may not reach the service's private networks.
  const auto owned = channel("theirs", rx.url("/y"), 42);
  auto m = monitor("http", {{"url", "https://site1.test/"}}, 60);
  planned p = check(m);
  p.monitors.front().Channels = {ch, owned};
  const auto t0 = std::chrono::steady_clock::now();
  core().alert(p, "open", "", now());
  core().waitDeliveries();
  // Each channel waits out its own pauses (2 and 4 s), beside the other's; none follows the
  // last try (12 s with one after it).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
  EXPECT_EQ(rx.requests().size(), 3u);  // none from the customer's channel
  auto recs = records(p.Incident);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Outcome, "failed");
  EXPECT_EQ(recs[0].Attempts, 3);
  EXPECT_EQ(recs[0].Detail, "HTTP 500");
  EXPECT_EQ(store::ChannelByID(*st, store::Global(), ch)->LastOutcome, "failed: HTTP 500");
  EXPECT_EQ(recs[1].Attempts, 3);
  EXPECT_NE(recs[1].Detail.find("refused"), std::string::npos) << recs[1].Detail;
}

// Five of the operator's checks fail at once and one of them recovers at once, all to one
// webhook whose server answers with headers only and keeps every connection open, as a
// keep-alive server that frames no body does: the answer's status is all a delivery needs, so
// each message follows the one before it at once instead of after the client's 15 s limit.
TEST_F(Alerting, MessagesDueTogetherGoOutBackToBack) {
  peers::HttpReceiver rx;
  rx.set_keep_open(true);
  const auto ch = channel("ops", rx.url("/hook"));
  std::vector<planned> checks;
  for (int i = 1; i <= 5; ++i) {
    const std::string site = "site" + std::to_string(i) + ".test";
    checks.push_back(check(monitor("http", {{"url", "https://" + site + "/"}}, 60, site)));
  }
  for (const auto& p : checks) core().alert(p, "open", "HTTP 503", now());
  ASSERT_TRUE(store::ResolveIncident(*st, checks[0].Incident, now()));
  core().alert(checks[0], "recovery", "", now());
  core().waitDeliveries();

  const auto got = rx.requests();
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(json::parse(got[i].body)["kind"], i < 5 ? "open" : "recovery") << i;
  }
  // All six within one client limit: a send that waited for the answer's end would take that
  // limit each, five times over.
  EXPECT_LT(got.back().at - got.front().at, 15s);
  for (const auto& p : checks) {
    for (const auto& r : records(p.Incident)) {
      EXPECT_EQ(r.Channel, ch);
      EXPECT_EQ(r.Outcome, "sent") << r.Detail;
      EXPECT_EQ(r.Attempts, 1);
    }
  }
}

// One owner's burst fills its room on a shared channel's lane: another party's message still
// waits behind one of the burst's only, what the burst adds beyond its room is its own loss,
// and an "up" whose "down" still waits cancels with it; each loss is recorded and counted.
TEST_F(Alerting, AFullLaneLosesOnlyTheSendersOwn) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> order;
  const std::string lane = "channel:999";
  core().queueDelivery(lane, "operators", {}, [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  });
  const auto record = [&](std::int64_t incident, const std::string& kind) {
    store::Alert a;
    a.TS = now();
    a.Incident = incident;
    a.Channel = 999;
    a.Kind = kind;
    return store::AddAlert(*st, a).value_or(0);
  };
  const auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
    };
  };
  const auto offer = [&](std::int64_t incident, const std::string& kind, const std::string& party,
                         const std::string& name) {
    const std::int64_t id = record(incident, kind);
    core().queueDelivery(lane, "operators", {id, incident, kind, party}, job(name));
    return id;
  };
  for (int i = 1; i <= 1000; ++i) offer(i, "open", "customers:7", "burst");
  const std::int64_t beyond = offer(1001, "open", "customers:7", "beyond");
  const std::int64_t theirs = offer(5000, "open", "operators", "theirs");
  const std::int64_t up = offer(1, "recovery", "customers:7", "up");
  EXPECT_EQ(core().deliveriesDropped(), 3);
  const struct {
    std::int64_t incident, id;
    std::string detail;
  } lost[] = {
      {1001, beyond, "not sent: too many messages of this sender already wait for this channel"},
      {1, 0, "not sent: the outage ended before its turn came"},
      {1, up, "not sent: the outage ended before its opening went out"},
  };
  const auto log = store::AlertLog(*st, store::Global(), 2000, 0);
  ASSERT_TRUE(log);
  for (const auto& l : lost) {
    bool found = false;
    for (const auto& r : *log) {
      if (r.Incident != l.incident) continue;
      if (r.Detail != l.detail) continue;
      found = true;
      EXPECT_EQ(r.Outcome, "failed");
      if (l.id != 0) {
        EXPECT_EQ(r.ID, l.id);
      }
    }
    EXPECT_TRUE(found) << l.detail;
  }
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  core().waitDeliveries();
  // The other party's message went out second, after one of the burst's.
  ASSERT_EQ(order.size(), 1000u);
  EXPECT_EQ(order[0], "burst");
  EXPECT_EQ(order[1], "theirs");
  const auto after = store::AlertLog(*st, store::Global(), 2000, 0);
  ASSERT_TRUE(after);
  for (const auto& r : *after) {
    if (r.Incident == 5000) {
      EXPECT_EQ(r.ID, theirs);
    }
  }
}

// What dispatch queued for a channel is owed to it across a stop (the drain's time ran out while
// a receiver stalled) and across a crash (records left "pending"): the next start sends each
// opening of an outage still open once, oldest first and before any end, and an outage that
// ended meanwhile reaches the channel not at all, each record saying why.
TEST_F(Alerting, WhatIsOwedToAChannelGoesOutOnceAfterAStopOrACrash) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "a crash" : "a stop");
    StallingPeer stall;
    peers::HttpReceiver rx;
    const std::int64_t ch = channel(crash ? "ops-c" : "ops-s", stall.rx.url("/hook"));
    ASSERT_TRUE(store::PutAlertRule(
        *st, store::Global(), {.ScopeKind = "global", .Channels = std::vector<std::int64_t>{ch}},
        now()));
    eng->InvalidateRules();
    std::vector<planned> ps;
    for (int i = 0; i < 3; ++i) {
      ps.push_back(check(monitor(
          "http", {{"url", fmt::format("https://{}site{}.test/", crash ? "c" : "s", i)}}, 60)));
    }
    if (crash) {
      // As a kill leaves them: written, never tried, nothing in memory.
      for (const planned& p : ps) {
        store::Alert a;
        a.TS = now();
        a.Incident = p.Incident;
        a.Monitor = p.monitors.front().ID;
        a.Channel = ch;
        a.Kind = "open";
        ASSERT_TRUE(store::AddAlert(*st, a));
      }
    } else {
      for (const planned& p : ps) core().alert(p, "open", "HTTP 500", now());
      ASSERT_TRUE(eventually([&] { return stall.rx.requests().size() == 1; }));
      core().stopDeliveries();
    }
    for (const planned& p : ps) {
      for (const auto& a : records(p.Incident)) EXPECT_EQ(a.Outcome, "pending") << a.Detail;
    }
    // The next start, the receiver answering again; the first outage ended meanwhile.
    eng = std::make_unique<Engine>(cfg, *st, nullptr, key, &log);
    eng->Now = [this] { return now(); };
    channel(crash ? "ops-c" : "ops-s", rx.url("/hook"));
    ASSERT_TRUE(core().load());
    ASSERT_TRUE(store::ResolveIncident(*st, ps[0].Incident, now()));
    core().sendOwed(now());
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(store::ResolveIncident(*st, ps[i].Incident, now()));
      }
      core().alert(ps[i], "recovery", "", now());
    }
    core().waitDeliveries();
    std::vector<std::string> got;
    for (const auto& b : bodies(rx)) got.push_back(b["title"].get<std::string>());
    EXPECT_EQ(got,
              (std::vector<std::string>{fmt::format("DOWN {}site1.test (http)", crash ? "c" : "s"),
                                        fmt::format("DOWN {}site2.test (http)", crash ? "c" : "s"),
                                        fmt::format("UP {}site1.test (http)", crash ? "c" : "s"),
                                        fmt::format("UP {}site2.test (http)", crash ? "c" : "s")}));
    // The ended outage: neither its opening nor its end, and why.
    std::map<std::string, std::string> first;
    for (const auto& a : records(ps[0].Incident)) first[a.Kind] = a.Outcome + ": " + a.Detail;
    EXPECT_EQ(first["open"], "failed: not sent: the outage ended before its opening went out");
    EXPECT_EQ(first["recovery"], "failed: not sent: the outage's opening did not go out to it");
    for (std::size_t i = 1; i < ps.size(); ++i) {
      for (const auto& a : records(ps[i].Incident)) EXPECT_EQ(a.Outcome, "sent") << a.Kind;
    }
    stall.release();
    core().waitDeliveries();
    ASSERT_TRUE(store::DeleteAlertRule(*st, store::Global(), "global", 0));
    eng->InvalidateRules();
  }
}

// A crash while a message is being sent: its record, marked before the try, says it was on its
// way. The next start sends it again in the words it had, and an end owed behind it goes out
// after it, also when the outage ended meanwhile (the opening may have reached the channel) and
// when the monitor was paused meanwhile (its check no longer runs): the channel gets the
// opening once more, then the end, never the end alone and never nothing.
TEST_F(Alerting, AMessageInFlightAtACrashGoesOutAgainInItsWordsBeforeItsEnd) {
  const struct Case {
    std::string name;
    bool ends;    // the outage ended before the crash, its end queued behind the opening
    bool paused;  // the monitor was paused while the service was down
  } cases[] = {
      {"outage still on", false, false},
      {"outage over", true, false},
      {"outage over, monitor paused", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallingPeer stall;
    peers::HttpReceiver rx;
    const std::string name = "ops-" + std::to_string(&c - cases);
    const std::int64_t ch = channel(name, stall.rx.url("/hook"));
    ASSERT_TRUE(store::PutAlertRule(
        *st, store::Global(), {.ScopeKind = "global", .Channels = std::vector<std::int64_t>{ch}},
        now()));
    eng->InvalidateRules();
    const auto m = monitor("http", {{"url", fmt::format("https://f{}.test/", &c - cases)}}, 60);
    const planned p = check(m);
    const std::string down = fmt::format("DOWN f{}.test (http)", &c - cases);
    const std::string up = fmt::format("UP f{}.test (http)", &c - cases);
    // Dispatch words the opening with the fault the incident recorded.
    core().alert(p, "open", "no answer in 10s", now());
    ASSERT_TRUE(eventually([&] { return stall.rx.requests().size() == 1; }));
    // On its way: the record says so before the receiver has answered.
    auto held = records(p.Incident);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].Outcome, "pending");
    EXPECT_EQ(held[0].Attempts, 1);
    if (c.ends) {
      ASSERT_TRUE(store::ResolveIncident(*st, p.Incident, now()));
      core().alert(p, "recovery", "", now());
      held = records(p.Incident);
      ASSERT_EQ(held.size(), 2u);
    }
    // The crash: what the records said then is all that is left of it.
    stall.release();
    core().waitDeliveries();
    for (const store::Alert& a : held) {
      ASSERT_TRUE(store::UpdateAlert(*st, a.ID, a.Outcome, a.Attempts, a.Detail));
    }
    if (c.paused) {
      ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), m.ID, false, now()));
    }
    // The next start, the receiver answering at once.
    eng = std::make_unique<Engine>(cfg, *st, nullptr, key, &log);
    eng->Now = [this] { return now(); };
    channel(name, rx.url("/hook"));
    ASSERT_TRUE(core().load());
    ASSERT_EQ(core().live(m.Target) == nullptr, c.paused);
    core().sendOwed(now());
    core().waitDeliveries();
    const auto got = bodies(rx);
    std::vector<std::string> titles;
    for (const auto& b : got) titles.push_back(b["title"].get<std::string>());
    const std::vector<std::string> want =
        c.ends ? std::vector<std::string>{down, up} : std::vector<std::string>{down};
    EXPECT_EQ(titles, want);
    // The opening sent again reads as it did the first time.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0]["text"], json::parse(stall.rx.requests()[0].body)["text"]);
    for (const auto& a : records(p.Incident)) {
      EXPECT_EQ(a.Outcome, "sent") << a.Kind << ": " << a.Detail;
    }
    EXPECT_EQ(records(p.Incident)[0].Attempts, 2);
    ASSERT_TRUE(store::DeleteAlertRule(*st, store::Global(), "global", 0));
    eng->InvalidateRules();
  }
}

// A stop while a receiver holds a message: the stop's drain has begun, and the receiver then
// takes it. The record says what happened: sent, not failed, and not owed to the next start.
TEST_F(Alerting, ASendThatGoesThroughDuringTheStopIsRecordedSent) {
  StallingPeer stall;
  channel("ops", stall.rx.url("/hook"));
  const planned p = check(monitor("http", {{"url", "https://drain.test/"}}, 60));
  core().alert(p, "open", "no answer in 10s", now());
  ASSERT_TRUE(eventually([&] { return stall.rx.requests().size() == 1; }));
  core().drainDeliveries();
  stall.release();
  core().stopDeliveries();
  const auto recs = records(p.Incident);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Outcome, "sent") << recs[0].Detail;
  EXPECT_EQ(recs[0].Attempts, 1);
  EXPECT_TRUE(store::PendingAlerts(*st)->empty());
}

// A stop while a receiver holds one opening, a second queued behind it and a third dispatched
// once the stop has begun: the stop waits for the one on the wire and records it sent, and
// starts neither of the others, which stay owed, untried. The next start sends those two once
// each and not the first again. Past the first, the receiver holds what it gets until the test
// ends: a send started in the stop would be cut by the stop's limit after the receiver had
// taken it, and the next start would send it again.
TEST_F(Alerting, AStopWaitsForTheSendOnTheWireAndStartsNoOther) {
  struct Metered {
    Metered() {
      rx.set_responder([this](const peers::ReceivedRequest&) {
        std::unique_lock lock(mu);
        const int mine = seen++;
        cv.wait(lock, [&] { return mine < allowed || gone; });
        return peers::Reply{.status = 200};
      });
    }
    ~Metered() { allow(1 << 20, true); }
    void allow(int n, bool end = false) {
      {
        std::lock_guard lock(mu);
        allowed = n;
        gone = end;
      }
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    int seen = 0, allowed = 0;  // guarded by mu
    bool gone = false;          // guarded by mu
    peers::HttpReceiver rx;     // last, so its handler ends before what it waits on
  } held;
  channel("ops", held.rx.url("/hook"));
  const struct {
    std::string name;
    planned p;
  } outages[] = {
      {"on the wire", check(monitor("http", {{"url", "https://wire.test/"}}, 60))},
      {"queued behind it", check(monitor("http", {{"url", "https://queued.test/"}}, 60))},
      {"dispatched in the stop", check(monitor("http", {{"url", "https://late.test/"}}, 60))},
  };
  core().alert(outages[0].p, "open", "no answer in 10s", now());
  ASSERT_TRUE(eventually([&] { return held.rx.requests().size() == 1; }));
  core().alert(outages[1].p, "open", "no answer in 10s", now());
  core().drainDeliveries();
  core().alert(outages[2].p, "open", "no answer in 10s", now());
  held.allow(1);
  core().stopDeliveries();
  EXPECT_EQ(held.rx.requests().size(), 1u);
  const struct {
    std::string outcome;
    int attempts;
  } atTheStop[] = {{"sent", 1}, {"pending", 0}, {"pending", 0}};
  for (std::size_t i = 0; i < std::size(outages); ++i) {
    SCOPED_TRACE(outages[i].name);
    const auto recs = records(outages[i].p.Incident);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Outcome, atTheStop[i].outcome) << recs[0].Detail;
    EXPECT_EQ(recs[0].Attempts, atTheStop[i].attempts);
  }
  // The next start, the receiver answering at once.
  peers::HttpReceiver rx;
  eng = std::make_unique<Engine>(cfg, *st, nullptr, key, &log);
  eng->Now = [this] { return now(); };
  channel("ops", rx.url("/hook"));
  ASSERT_TRUE(core().load());
  core().sendOwed(now());
  core().waitDeliveries();
  std::vector<std::string> told;
  for (const auto* r : {&held.rx, &rx}) {
    for (const auto& b : bodies(*r)) told.push_back(b["title"].get<std::string>());
  }
  EXPECT_EQ(told, (std::vector<std::string>{"DOWN wire.test (http)", "DOWN queued.test (http)",
                                            "DOWN late.test (http)"}));
  for (const auto& o : outages) {
    SCOPED_TRACE(o.name);
    for (const auto& a : records(o.p.Incident)) EXPECT_EQ(a.Outcome, "sent") << a.Detail;
  }
  EXPECT_TRUE(store::PendingAlerts(*st)->empty());
}

// A crash between an outage's confirmation and its dispatch leaves it confirmed with no opening
// on record for anyone: the next start announces it, so its end never goes out alone. An
// outage whose opening is on record, or that is folded under another, is not announced again.
TEST_F(Alerting, AnOutageConfirmedButNeverAnnouncedIsAnnouncedAtTheNextStart) {
  peers::HttpReceiver rx;
  channel("ops", rx.url("/hook"));
  planned told = check(monitor("http", {{"url", "https://told.test/"}}, 60));
  planned lost = check(monitor("http", {{"url", "https://lost.test/"}}, 60));
  planned folded = check(monitor("http", {{"url", "https://folded.test/"}}, 60));
  core().alert(told, "open", "HTTP 500", now());
  core().waitDeliveries();
  ASSERT_TRUE(store::SetIncidentParent(*st, folded.Incident, told.Incident));
  // The next start.
  eng = std::make_unique<Engine>(cfg, *st, nullptr, key, &log);
  eng->Now = [this] { return now(); };
  ASSERT_TRUE(core().load());
  ASSERT_TRUE(core().restoreIncidents());
  core().sendOwed(now());
  core().announceUnsent(now());
  core().waitDeliveries();
  ASSERT_TRUE(store::ResolveIncident(*st, lost.Incident, now()));
  core().alert(lost, "recovery", "", now());
  core().waitDeliveries();
  std::vector<std::string> got;
  for (const auto& b : bodies(rx)) got.push_back(b["title"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"DOWN told.test (http)", "DOWN lost.test (http)",
                                           "UP lost.test (http)"}));
  // A second start finds the opening on record and says nothing more.
  eng = std::make_unique<Engine>(cfg, *st, nullptr, key, &log);
  eng->Now = [this] { return now(); };
  ASSERT_TRUE(core().load());
  ASSERT_TRUE(core().restoreIncidents());
  core().announceUnsent(now());
  core().waitDeliveries();
  EXPECT_EQ(rx.requests().size(), 3u);
  EXPECT_TRUE(records(folded.Incident).empty());
}

TEST_F(Alerting, RemindersAndReleases) {
  peers::HttpReceiver rx;
  channel("ops", rx.url("/hook"));
  auto m = monitor("http", {{"url", "https://site1.test/"}}, 60);
  planned p = check(m);
  const base::Context ctx = base::Context::background();

  // Unset: no reminder ever.
  core().alert(p, "open", "", now());
  core().waitDeliveries();
  advance(2h);
  core().remind(ctx, now());
  core().waitDeliveries();
  EXPECT_EQ(rx.requests().size(), 1u);

  ASSERT_TRUE(cfg.SetOverrides({{"alerts.remind", "1h"}}));
  core().remind(ctx, now());
  core().waitDeliveries();
  ASSERT_EQ(rx.requests().size(), 2u);
  EXPECT_EQ(bodies(rx)[1]["kind"], "reminder");
  advance(30min);
  core().remind(ctx, now());  // counted from the reminder's own record
  core().waitDeliveries();
  EXPECT_EQ(rx.requests().size(), 2u);
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), p.Incident, "ann", "", now()));
  advance(2h);
  core().remind(ctx, now());
  core().waitDeliveries();
  EXPECT_EQ(rx.requests().size(), 2u);

  // A held opening is released once no window holds the check.
  auto m2 = monitor("http", {{"url", "https://site2.test/"}}, 60);
  planned q = check(m2);
  store::Alert held{.TS = now(),
                    .Incident = q.Incident,
                    .Kind = "open",
                    .Outcome = "held",
                    .Detail = "maintenance window #1"};
  ASSERT_TRUE(store::AddAlert(*st, held));
  core().releaseHeld(ctx, now());
  core().waitDeliveries();
  auto recs = records(q.Incident);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Outcome, "released");
  EXPECT_EQ(recs[1].Kind, "open");
  EXPECT_EQ(recs[1].Outcome, "sent");
  EXPECT_NE(rx.requests().back().body.find("still down after the maintenance window"),
            std::string::npos);
  EXPECT_TRUE(logged("alert released"));
}

TEST_F(Alerting, ChoresRunOneAtATimeBesideTheLoop) {
  peers::HttpReceiver rx;
  channel("ops", rx.url("/hook"));
  auto m = monitor("http", {{"url", "https://site1.test/"}}, 60);
  planned p = check(m);
  core().alert(p, "open", "", now());
  core().waitDeliveries();
  ASSERT_TRUE(cfg.SetOverrides({{"alerts.remind", "1h"}}));
  rx.set_delay(1500ms);
  // The pass is held inside its reminder (the deliveries no longer hold it: they have lanes of
  // their own) until the test has ticked again.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  const auto loopThread = std::this_thread::get_id();
  core().RulesRead = [&] {
    if (std::this_thread::get_id() == loopThread) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  };
  const base::Context ctx = base::Context::background();
  advance(2h);
  const auto t0 = std::chrono::steady_clock::now();
  core().housekeeping(ctx, now());
  // The loop is not held up by the slow pass, and a tick meeting the running pass starts
  // no second one (which would remind again, three hours on).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  core().housekeeping(ctx, now() + 3h);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  core().joinAlertChores();
  core().waitDeliveries();
  auto got = bodies(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["kind"], "reminder");
}

TEST_F(Alerting, WindowsHoldRecoveriesOnlyOfUnheardOutages) {
  auto m = monitor("http", {{"url", "https://site1.test/"}}, 60);
  planned p = check(m);
  store::MaintenanceWindow w;
  w.ScopeKind = "monitor";
  w.ScopeRef = m.ID;
  w.From = now() - 1h;
  w.To = now() + 1h;
  ASSERT_TRUE(store::DeclareWindow(*st, store::Global(), w, now()));
  EXPECT_TRUE(core().holdsRecovery(p, p.Incident, now()));
  ASSERT_TRUE(store::AddAlert(
      *st, {.TS = now(), .Incident = p.Incident, .Channel = 1, .Kind = "open", .Outcome = "sent"}));
  EXPECT_FALSE(core().holdsRecovery(p, p.Incident, now()));
}

TEST_F(Alerting, BlindnessHoldsNewsOfOutagesButNotTheirEnds) {
  peers::HttpReceiver rx;
  channel("ops", rx.url("/hook"));
  planned p = check(monitor("http", {{"url", "https://site1.test/"}}, 60));
  planned q = check(monitor("http", {{"url", "https://site2.test/"}}, 60));
  {
    std::unique_lock lock(core().blind.mu);
    core().blind.on = true;
    core().blind.reason = "no reference address answered: 192.0.2.1";
  }
  // What monitoring sees while blind may be its own fault: nothing new goes out.
  for (const char* kind : {"open", "changed", "reminder"}) core().alert(p, kind, "", now());
  core().waitDeliveries();
  EXPECT_TRUE(rx.requests().empty());
  EXPECT_TRUE(records(p.Incident).empty());
  EXPECT_TRUE(logged("alert held: monitoring blind"));

  // The end of what was seen before still goes out.
  ASSERT_TRUE(store::ResolveIncident(*st, p.Incident, now()));
  core().alert(p, "recovery", "", now());
  core().waitDeliveries();
  ASSERT_TRUE(store::ResolveIncident(*st, q.Incident, now()));
  core().alert(q, "closed", "the panel has this site suspended", now());
  core().waitDeliveries();
  auto got = bodies(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["kind"], "recovery");
  EXPECT_EQ(got[1]["kind"], "closed");
}

TEST_F(Alerting, SubscribersOncePerPersonAndChannel) {
  peers::HttpReceiver rx;
  // Personal channels are vetted: they name a public address the dialer carries to the
  // receiver.
  carryTo(rx);
  auto m = monitor("http", {{"url", "https://site1.test/"}}, 60);
  planned p = check(m);
  auto ann = store::CreateUser(*st, store::Global(),
                               store::User{.Login = "ann", .Scope = store::Global()}, "x", now());
  ASSERT_TRUE(ann) << ann.error().message();
  auto bob = store::CreateUser(*st, store::Global(),
                               store::User{.Login = "bob", .Scope = store::Global()}, "x", now());
  ASSERT_TRUE(bob);
  const auto annCh = channel("ann's", publicURL(rx, "/ann"), 0, ann->ID);
  const auto bobCh = channel("bob's", publicURL(rx, "/bob"), 0, bob->ID);
  auto sub = [&](store::Subscription s) { ASSERT_TRUE(store::AddSubscription(*st, s, now())); };
  sub({.User = ann->ID, .SubjectKind = "all", .Channel = annCh});
  sub({.User = ann->ID, .SubjectKind = "monitor", .SubjectRef = m.ID, .Channel = annCh});
  sub({.User = bob->ID, .SubjectKind = "all", .Channel = bobCh, .MinSeverity = "critical"});
  // Bob names Ann's channel: nothing goes there for him, and no mail in its place.
  sub({.User = bob->ID, .SubjectKind = "all", .Channel = annCh});

  core().alert(p, "open", "", now());
  core().waitDeliveries();
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Each channel has a lane of its own: the two arrive in either order.
  std::set<std::string> targets{reqs[0].target, reqs[1].target};
  EXPECT_EQ(targets, (std::set<std::string>{"/ann", "/bob"}));

  // The recovery of a critical incident reaches the "critical" floor.
  ASSERT_TRUE(store::ResolveIncident(*st, p.Incident, now()));
  core().alert(p, "recovery", "", now());
  core().waitDeliveries();
  EXPECT_EQ(rx.requests().size(), 4u);
  // A first-up ("ok") reaches nobody with a floor.
  core().alertFirstUp(p, "", now());
  core().waitDeliveries();
  EXPECT_EQ(rx.requests().size(), 4u);
  for (const auto& r : records(p.Incident)) EXPECT_EQ(r.Outcome, "sent");
}

TEST_F(Alerting, AHeldOpeningWaitsOutBlindness) {
  peers::HttpReceiver rx;
  channel("ops", rx.url("/hook"));
  planned p = check(monitor("http", {{"url", "https://site1.test/"}}, 60));
  ASSERT_TRUE(store::AddAlert(*st, {.TS = now(),
                                    .Incident = p.Incident,
                                    .Kind = "open",
                                    .Outcome = "held",
                                    .Detail = "maintenance window #1"}));
  const base::Context ctx = base::Context::background();
  auto setBlind = [&](bool on) {
    std::unique_lock lock(core().blind.mu);
    core().blind.on = on;
    core().blind.reason = on ? "no reference address answered: 192.0.2.1" : "";
  };

  // The window is over while monitoring is blind: the opening may not go out, and stays held.
  setBlind(true);
  core().releaseHeld(ctx, now());
  core().waitDeliveries();
  EXPECT_TRUE(rx.requests().empty());
  auto recs = records(p.Incident);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Outcome, "held");

  // Sight is back: the next pass releases it.
  setBlind(false);
  advance(1min);
  core().releaseHeld(ctx, now());
  core().waitDeliveries();
  ASSERT_EQ(rx.requests().size(), 1u);
  EXPECT_NE(rx.requests()[0].body.find("still down after the maintenance window"),
            std::string::npos);
  recs = records(p.Incident);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Outcome, "released");
  EXPECT_EQ(recs[1].Outcome, "sent");
}

TEST_F(Alerting, DeclaredHostAddressesAreTheOperatorsAlone) {
  peers::HttpReceiver rx;
  carryTo(rx);
  // A hosting server's private address, declared on an inventory host.
  host("web1", {"10.20.30.40"});
  auto m = monitor("http", {{"url", "https://site1.test/"}}, 60);
  (void)check(m);
  auto ann = store::CreateUser(*st, store::Global(),
                               store::User{.Login = "ann", .Scope = store::Global()}, "x", now());
  ASSERT_TRUE(ann) << ann.error().message();
  const std::string declared = "http://10.20.30.40:" + std::to_string(rx.port());
  struct Case {
    std::string name;
    std::int64_t channel;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"operator's, to a declared host", channel("ops", declared + "/ops"), true},
      {"customer's, to a declared host", channel("theirs", declared + "/c", 42), false},
      {"personal, to a declared host", channel("ann's", declared + "/p", 0, ann->ID), false},
      {"customer's, to a public address", channel("public", publicURL(rx, "/pub"), 42), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = rx.requests().size();
    auto n = core().notifier(c.channel);
    ASSERT_TRUE(n) << n.error().message();
    auto sent = (*n)->Send(base::Context::background().with_timeout(5s),
                           notify::Message{.Kind = "test", .Severity = "info", .Title = "t"});
    EXPECT_EQ(static_cast<bool>(sent), c.reaches) << (sent ? "" : sent.error().message());
    EXPECT_EQ(rx.requests().size(), before + (c.reaches ? 1 : 0));
    if (!c.reaches && !sent) {
      EXPECT_NE(sent.error().message().find("address 10.20.30.40 refused"), std::string::npos)
          << sent.error().message();
    }
  }
}

TEST_F(Alerting, ARuleChangeDuringACacheLoadIsNotLost) {
  auto m = monitor("http", {{"url", "https://site1.test/"}}, 60);
  (void)check(m);
  const auto ch = channel("ops", "http://100.200.0.1:1/");
  EXPECT_FALSE(core().rule("monitor", m.ID));
  // A rule is stored and announced while a stale cache is being reloaded from before it.
  ASSERT_TRUE(store::PutAlertRule(*st, store::Global(),
                                  {.ScopeKind = "global", .Channels = std::vector<std::int64_t>{}},
                                  now()));
  advance(1min);
  bool once = true;
  core().RulesRead = [&] {
    if (!once) return;
    once = false;
    ASSERT_TRUE(store::PutAlertRule(
        *st, store::Global(),
        {.ScopeKind = "monitor", .ScopeRef = m.ID, .Channels = std::vector<std::int64_t>{ch}},
        now()));
    eng->InvalidateRules();
  };
  EXPECT_TRUE(core().rule("global", 0));
  auto r = core().rule("monitor", m.ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Channels, std::vector<std::int64_t>{ch});
}

// Two customers watch one target: alder.test's owner (alpha, monitor "a1") and beta ("b1", on
// its own site), each routed by a rule of its own to a webhook of its own.
class SharedCheck : public Alerting {
 protected:
  void SetUp() override {
    Alerting::SetUp();
    cfg.public_url = "https://mon.example";
    carryTo(rx);
    alpha = customer("alpha");
    beta = customer("beta");
    host("web-a", {});
    host("web-b", {});
    const auto alder = ownedSite("alder.test", alpha, "web-a");
    const auto birch = ownedSite("birch.test", beta, "web-b");
    chanA = channel("a-hook", publicURL(rx, "/a"), alpha);
    chanB = channel("b-hook", publicURL(rx, "/b"), beta);
    a1 = ownedMonitor("a1", alpha, alder, "https://alder.test/");
    b1 = ownedMonitor("b1", beta, birch, "https://alder.test/");
    for (const auto& [mon, ch] : {std::pair{a1, chanA}, std::pair{b1, chanB}}) {
      ASSERT_TRUE(store::PutAlertRule(
          *st, store::Global(),
          {.ScopeKind = "monitor", .ScopeRef = mon.ID, .Channels = std::vector<std::int64_t>{ch}},
          now()));
    }
    eng->InvalidateRules();
  }

  // The texts the receiver got at a path, in order.
  std::vector<std::string> texts(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : rx.requests()) {
      if (r.target == path) out.push_back(json::parse(r.body)["text"].get<std::string>());
    }
    return out;
  }
  // Says what the text names of the other customer, "" when nothing.
  std::string namesOther(const std::string& text, const store::Monitor& own,
                         const store::Monitor& other, const std::string& ownSite,
                         const std::string& otherSite) {
    for (const std::string& want : {"Check: " + own.Name, "Site: " + ownSite,
                                    "/monitors/" + std::to_string(own.ID), "/sites/" + ownSite}) {
      if (text.find(want) == std::string::npos) return "missing " + want;
    }
    for (const std::string& leak :
         {"Check: " + other.Name, "Site: " + otherSite, "/monitors/" + std::to_string(other.ID),
          "/sites/" + otherSite, otherSite + " (http)"}) {
      if (text.find(leak) != std::string::npos) return "names " + leak;
    }
    return "";
  }

  peers::HttpReceiver rx;
  std::int64_t alpha = 0, beta = 0, chanA = 0, chanB = 0;
  store::Monitor a1, b1;
  store::Monitor openedThenJoined(planned& p);
  // Ends the outage of `q` and reads its end on beta's channel, worded as its opening was.
  void endsAsTheOpeningSaid(planned& q, std::int64_t incident) {
    q.Incident = incident;
    ASSERT_TRUE(store::ResolveIncident(*st, incident, now()));
    core().alert(q, "recovery", "", now());
    core().waitDeliveries();
    const auto b = texts("/b");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(b.back().starts_with("UP birch.test")) << b.back();
  }
};

// Each customer's monitor of the URL has a check of its own, whose alerts name that monitor
// alone.
TEST_F(SharedCheck, EachCustomerReadsItsOwnMonitor) {
  ASSERT_NE(a1.Target, b1.Target);
  const std::vector<planned> checks = {check(a1), check(b1)};
  for (const planned& p : checks) ASSERT_EQ(p.monitors.size(), 1u);
  ASSERT_TRUE(cfg.SetOverrides({{"alerts.remind", "1h"}}));
  for (const char* kind : {"open", "changed", "reminder", "recovery"}) {
    SCOPED_TRACE(kind);
    for (const planned& p : checks) {
      if (std::string_view(kind) == "recovery") {
        ASSERT_TRUE(store::ResolveIncident(*st, p.Incident, now()));
      }
      core().alert(p, kind, "HTTP 500", now());
    }
    core().waitDeliveries();
    const auto a = texts("/a"), b = texts("/b");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(namesOther(a.back(), a1, b1, "alder.test", "birch.test"), "") << a.back();
    EXPECT_EQ(namesOther(b.back(), b1, a1, "birch.test", "alder.test"), "") << b.back();
  }
  EXPECT_EQ(texts("/a").size(), 4u);
  EXPECT_EQ(texts("/b").size(), 4u);
}

TEST_F(SharedCheck, ARecoveryAfterThePauseOrArchiveStillNamesTheOwnersMonitor) {
  // A second monitor of alpha's keeps the check running; it alerts no channel of its own.
  const store::Monitor a2 = ownedMonitor("a2", alpha, a1.Site, "https://alder.test/");
  ASSERT_EQ(a2.Target, a1.Target);
  ASSERT_TRUE(store::PutAlertRule(
      *st, store::Global(),
      {.ScopeKind = "monitor", .ScopeRef = a2.ID, .Channels = std::vector<std::int64_t>{}}, now()));
  eng->InvalidateRules();
  for (const char* act : {"pause", "archive"}) {
    SCOPED_TRACE(act);
    ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), a1.ID, true, now()));
    planned p = check(a1);
    core().alert(p, "open", "", now());
    if (std::string_view(act) == "pause") core().alert(check(b1), "open", "", now());
    core().waitDeliveries();
    if (std::string_view(act) == "pause") {
      ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), a1.ID, false, now()));
    } else {
      ASSERT_TRUE(store::ArchiveMonitor(*st, store::Global(), a1.ID, now()));
    }
    ASSERT_TRUE(core().load());
    auto q = core().entry(a1.Target);
    ASSERT_TRUE(q);
    q->Incident = p.Incident;
    ASSERT_TRUE(store::ResolveIncident(*st, p.Incident, now()));
    core().alert(*q, "recovery", "", now());
    core().waitDeliveries();
    // alpha hears the end of what it heard of, in its own monitor's words; beta in its own.
    const auto a = texts("/a"), b = texts("/b");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_TRUE(a.back().starts_with("UP alder.test (http)")) << a.back();
    EXPECT_EQ(namesOther(a.back(), a1, b1, "alder.test", "birch.test"), "") << a.back();
    EXPECT_EQ(namesOther(b.back(), b1, a1, "birch.test", "alder.test"), "") << b.back();
  }
}

TEST_F(SharedCheck, AMonitorsListReachesNoOtherCustomersChannel) {
  // Stored by an older version, or around the API: alpha's monitor names beta's channel.
  auto stored = *store::MonitorByID(*st, store::Global(), a1.ID);
  stored.Channels = {chanB, chanA};
  ASSERT_TRUE(store::UpdateMonitor(*st, store::Global(), stored, now()));
  ASSERT_TRUE(store::DeleteAlertRule(*st, store::Global(), "monitor", a1.ID));
  ASSERT_TRUE(store::DeleteAlertRule(*st, store::Global(), "monitor", b1.ID));
  eng->InvalidateRules();
  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), b1.ID, false, now()));
  planned p = check(a1);
  core().alert(p, "open", "", now());
  core().waitDeliveries();
  EXPECT_TRUE(texts("/b").empty());
  EXPECT_EQ(texts("/a").size(), 1u);
  EXPECT_TRUE(logged("alert channel outside the monitor's scope"));
}

// A site rule naming another side's channel (left from before the site changed hands) reaches
// none of the site's checks of this side, the customer's or the operators'; the site's own
// customer's channel in the same rule still hears them.
TEST_F(SharedCheck, ASiteRuleReachesNoOtherSidesChannel) {
  ASSERT_TRUE(store::DeleteAlertRule(*st, store::Global(), "monitor", a1.ID));
  ASSERT_TRUE(store::DeleteAlertRule(*st, store::Global(), "monitor", b1.ID));
  const store::Monitor ops = ownedMonitor("ops", 0, b1.Site, "https://birch.test/");
  ASSERT_TRUE(store::PutAlertRule(*st, store::Global(),
                                  {.ScopeKind = "site",
                                   .ScopeRef = b1.Site,
                                   .Channels = std::vector<std::int64_t>{chanA, chanB}},
                                  now()));
  eng->InvalidateRules();
  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), a1.ID, false, now()));
  for (const store::Monitor* m : {static_cast<const store::Monitor*>(&b1), &ops}) {
    core().alert(check(*m), "open", "", now());
  }
  core().waitDeliveries();
  EXPECT_TRUE(texts("/a").empty()) << texts("/a").front();
  EXPECT_EQ(texts("/b").size(), 2u);
}

// An outage that went with its check to the site's new customer (the customer's own check, and
// the operators' check of the site) ends for the new side alone: the previous customer's
// channel that heard the opening is not told how it ended, and the record says why.
TEST_F(SharedCheck, AHandedOverOutageEndsForTheNewSideAlone) {
  ASSERT_TRUE(store::DeleteAlertRule(*st, store::Global(), "monitor", b1.ID));
  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), a1.ID, false, now()));
  const store::Monitor ops = ownedMonitor("ops", 0, b1.Site, "https://birch.test/");
  ASSERT_TRUE(store::PutAlertRule(
      *st, store::Global(),
      {.ScopeKind = "site", .ScopeRef = b1.Site, .Channels = std::vector<std::int64_t>{chanB}},
      now()));
  eng->InvalidateRules();
  std::map<std::int64_t, std::int64_t> incidentOf;  // monitor -> its outage
  for (const store::Monitor* m : {static_cast<const store::Monitor*>(&b1), &ops}) {
    const planned p = check(*m);
    core().alert(p, "open", "", now());
    incidentOf[m->ID] = p.Incident;
  }
  core().waitDeliveries();
  ASSERT_EQ(texts("/b").size(), 2u);

  auto site = store::SiteByID(*st, store::Global(), b1.Site);
  ASSERT_TRUE(site);
  site->Customer = alpha;
  ASSERT_TRUE(store::PutSite(*st, store::Global(), *site, "", "api", now()));
  ASSERT_TRUE(core().load());
  eng->InvalidateRules();
  for (const store::Monitor* m : {static_cast<const store::Monitor*>(&b1), &ops}) {
    SCOPED_TRACE(m->Name);
    auto moved = store::MonitorByID(*st, store::Global(), m->ID);
    ASSERT_TRUE(moved);
    ASSERT_NE(moved->Target, m->Target);
    auto q = core().entry(moved->Target);
    ASSERT_TRUE(q);
    q->Incident = incidentOf[m->ID];
    ASSERT_TRUE(store::ResolveIncident(*st, q->Incident, now()));
    core().alert(*q, "recovery", "", now());
  }
  core().waitDeliveries();
  EXPECT_EQ(texts("/b").size(), 2u) << texts("/b").back();
  for (const auto& [monitor, incident] : incidentOf) {
    bool said = false;
    for (const store::Alert& a : records(incident)) {
      if (a.Channel != chanB || a.Kind != "recovery") continue;
      EXPECT_EQ(a.Outcome, "failed");
      said = a.Detail.find("changed hands") != std::string::npos;
    }
    EXPECT_TRUE(said) << "monitor " << monitor;
  }
}

// The end of an outage is worded through the monitor that carried its opening to the channel,
// though another of the owner's monitors on another site joined the check since.
// beta's check opened on its own channel through b1 (birch.test), then joined by another of
// beta's monitors on aspen.test whose name comes first.
store::Monitor SharedCheck::openedThenJoined(planned& p) {
  EXPECT_TRUE(store::DeleteAlertRule(*st, store::Global(), "monitor", b1.ID));
  eng->InvalidateRules();
  p = check(b1);
  core().alert(p, "open", "", now());
  core().waitDeliveries();
  EXPECT_EQ(texts("/b").size(), 1u);
  if (!texts("/b").empty()) {
    EXPECT_TRUE(texts("/b").front().starts_with("DOWN birch.test")) << texts("/b").front();
  }
  const auto aspen = ownedSite("aspen.test", beta, "web-b");
  const store::Monitor joined = ownedMonitor("a0 aspen", beta, aspen, "https://alder.test/");
  EXPECT_EQ(joined.Target, b1.Target);
  return joined;
}

TEST_F(SharedCheck, TheEndNamesThePartTheOpeningNamed) {
  planned p;
  const store::Monitor joined = openedThenJoined(p);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(core().load());
  auto q = core().entry(b1.Target);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->monitors.front().ID, joined.ID);
  endsAsTheOpeningSaid(*q, p.Incident);
}

// The same when the monitor that carried the opening was archived during the outage: the end
// still names the part that was told as failed, not the part left on the check.
TEST_F(SharedCheck, TheEndNamesThePartOfAnOpeningWhoseMonitorWasArchived) {
  planned p;
  openedThenJoined(p);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(store::ArchiveMonitor(*st, store::Global(), b1.ID, now()));
  ASSERT_TRUE(core().load());
  auto q = core().entry(b1.Target);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->monitors.size(), 1u);
  endsAsTheOpeningSaid(*q, p.Incident);
}

// A channel routed to the check only after its opening went out elsewhere (a rule changed, a
// site handed back) was not told of the outage: it is not told of its end either.
TEST_F(SharedCheck, AChannelRoutedToSinceTheOpeningHearsNoEnd) {
  planned p = check(b1);
  core().alert(p, "open", "", now());
  core().waitDeliveries();
  ASSERT_EQ(texts("/b").size(), 1u);
  const std::int64_t late = channel("ops-late", publicURL(rx, "/o"), 0);
  ASSERT_TRUE(store::PutAlertRule(*st, store::Global(),
                                  {.ScopeKind = "monitor",
                                   .ScopeRef = b1.ID,
                                   .Channels = std::vector<std::int64_t>{chanB, late}},
                                  now()));
  eng->InvalidateRules();
  ASSERT_TRUE(store::ResolveIncident(*st, p.Incident, now()));
  core().alert(p, "recovery", "", now());
  core().waitDeliveries();
  EXPECT_EQ(texts("/b").size(), 2u);
  EXPECT_TRUE(texts("/o").empty()) << texts("/o").front();
  bool said = false;
  for (const store::Alert& a : records(p.Incident)) {
    if (a.Channel == late)
      said = a.Outcome == "failed" && a.Detail.find("did not go out") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

TEST_F(SharedCheck, FailingChannelsOfOneCustomerHoldUpNoOther) {
  // Five more channels of alpha, at a peer that holds every request until released.
  StallingPeer stall;
  carryTo(rx, stall);
  std::vector<std::int64_t> failing;
  for (int i = 0; i < 5; ++i) {
    failing.push_back(channel("a-fail-" + std::to_string(i), stall.url("/f"), alpha));
  }
  failing.push_back(chanA);
  ASSERT_TRUE(store::PutAlertRule(*st, store::Global(),
                                  {.ScopeKind = "monitor", .ScopeRef = a1.ID, .Channels = failing},
                                  now()));
  eng->InvalidateRules();
  planned p = check(a1);  // alpha's check is alerted first: its channels are routed first
  core().alert(p, "open", "", now());
  core().alert(check(b1), "open", "", now());
  // beta's webhook hears while alpha's failing peers still hold their requests.
  ASSERT_TRUE(eventually([&] { return texts("/b").size() == 1; }));
  EXPECT_FALSE(stall.rx.requests().empty());
  for (const auto& r : records(p.Incident)) {
    if (r.Channel != chanB && r.Channel != chanA) {
      EXPECT_EQ(r.Outcome, "pending");
    }
  }
  stall.release();
  core().waitDeliveries();
}

TEST_F(SharedCheck, OneChannelHearsItsEventsInOrder) {
  // The opening is slow to be taken; the recovery queued behind it still comes second.
  rx.set_delay(300ms);
  planned p = check(b1);
  core().alert(p, "open", "", now());
  ASSERT_TRUE(store::ResolveIncident(*st, p.Incident, now()));
  core().alert(p, "recovery", "", now());
  core().waitDeliveries();
  const auto b = texts("/b");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(b[0].starts_with("DOWN ")) << b[0];
  EXPECT_TRUE(b[1].starts_with("UP ")) << b[1];
}

}  // namespace
}  // namespace kestrane::engine::testing
