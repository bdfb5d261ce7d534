// A site changing hands: what refers to it goes along (its monitors, whoever owns them, its
// rule's channels, its checks' run and outage), its past stays with the side that wrote it,
// and a preset made for the previous customer never lands on it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <span>

#include "checks/result.hpp"
#include "store/alerting/alert_rules.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "store/inventory/targets.hpp"
#include "store/inventory_fixture.hpp"
#include "store/results/results.hpp"
#include "support/scope.hpp"

namespace kestrane::store::testing {
namespace {

using support::scope_of;

Target http(const std::string& url) {
  const std::string params = R"({"url":")" + url + R"("})";
  return Target{.Kind = "http", .Key = "http:" + params, .Params = params};
}

class HandOverTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (HasFatalFailure()) return;
    r_ = seed_customer("reseller", 0, "reseller");
    a_ = seed_customer("a", r_);
    a2_ = seed_customer("a2", r_);
    b_ = seed_customer("b");
    site_ = seed_site("birch.test", a_);
  }

  Monitor create(Monitor m, const Target& t) {
    auto r = CreateMonitor(st(), Global(), std::move(m), t, now_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Monitor{};
  }
  Monitor monitor(std::int64_t id) {
    auto m = MonitorByID(st(), Global(), id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Monitor{};
  }
  // Hands the site to `to` as the operator's PUT /sites does.
  SitePut handTo(std::int64_t to) {
    auto cur = SiteByID(st(), Global(), site_);
    EXPECT_TRUE(cur);
    Site s = *cur;
    s.Customer = to;
    auto put = PutSite(st(), Global(), s, "", "api", now_);
    EXPECT_TRUE(put) << put.error().message();
    return put ? *put : SitePut{};
  }
  std::int64_t channel(const std::string& name, std::int64_t owner, std::int64_t user = 0) {
    return insert(
        "INSERT INTO channels (owner, owner_user, kind, name, config, created) VALUES (?, ?, "
        "'webhook', ?, x'00', 1)",
        owner, user, name);
  }
  std::string ruleChannels() {
    auto r = st().main()
                 .db()
                 .query(
                     "SELECT channels FROM alert_rules WHERE scope_kind = 'site' AND "
                     "scope_ref = ?",
                     site_)
                 .one<std::string>();
    return r ? *r : std::string("<none>");
  }

  std::int64_t r_ = 0, a_ = 0, a2_ = 0, b_ = 0, site_ = 0;
};

// A site rule's channels that speak for the previous side leave with it, and the put says
// which; the new side's and the operators' stay.
TEST_F(HandOverTest, TheSiteRuleDropsThePreviousSidesChannels) {
  const std::int64_t ops = channel("ops", 0);
  const std::int64_t aHook = channel("a-hook", a_);
  const std::int64_t resellerHook = channel("r-hook", r_);
  const std::int64_t bHook = channel("b-hook", b_);
  ASSERT_TRUE(PutAlertRule(
      st(), Global(),
      AlertRule{.ScopeKind = "site",
                .ScopeRef = site_,
                .Channels = std::vector<std::int64_t>{ops, aHook, resellerHook, bHook}},
      now_));
  // Within the reseller's tree the reseller's channel stays; the client's goes, and so does
  // that of a customer of no side of the site.
  SitePut inTree = handTo(a2_);
  EXPECT_EQ(inTree.dropped_channels, (std::vector<std::int64_t>{aHook, bHook}));
  EXPECT_EQ(ruleChannels(), "[" + std::to_string(ops) + "," + std::to_string(resellerHook) + "]");
  SitePut away = handTo(b_);
  EXPECT_EQ(away.dropped_channels, (std::vector<std::int64_t>{resellerHook}));
  EXPECT_EQ(ruleChannels(), "[" + std::to_string(ops) + "]");

  // A rule that named the previous customer's channel alone inherits again; with nothing
  // else to carry it is gone.
  ASSERT_TRUE(PutAlertRule(
      st(), Global(),
      AlertRule{.ScopeKind = "site", .ScopeRef = site_, .Channels = std::vector{bHook}}, now_));
  EXPECT_EQ(handTo(a_).dropped_channels, (std::vector<std::int64_t>{bHook}));
  EXPECT_EQ(ruleChannels(), "<none>");
  // An unchanged owner drops nothing.
  EXPECT_TRUE(handTo(a_).dropped_channels.empty());
}

// A rule of one of the site's monitors that names the previous side's channel loses it as the
// site rule does: left standing, it overrides the rules above it, the channel is refused at
// delivery, and the new side's check tells nobody.
TEST_F(HandOverTest, AMonitorRuleDropsThePreviousSidesChannels) {
  const std::int64_t ops = channel("ops", 0);
  const std::int64_t aHook = channel("a-hook", a_);
  const Monitor m =
      create(Monitor{.Name = "client's", .Owner = a_, .Site = site_}, http("https://c/"));
  ASSERT_TRUE(PutAlertRule(st(), Global(),
                           AlertRule{.ScopeKind = "monitor",
                                     .ScopeRef = m.ID,
                                     .Channels = std::vector<std::int64_t>{ops, aHook}},
                           now_));
  handTo(b_);
  ASSERT_EQ(monitor(m.ID).Owner, b_);
  auto rule = st().main()
                  .db()
                  .query(
                      "SELECT channels FROM alert_rules WHERE scope_kind = 'monitor' AND "
                      "scope_ref = ?",
                      m.ID)
                  .one<std::string>();
  ASSERT_TRUE(rule);
  EXPECT_EQ(*rule, "[" + std::to_string(ops) + "]");
}

// A monitor's own channel list stands before the site's rule as its rule does: at the site's
// change of hands, and when the operator gives the monitor itself to another customer, it
// loses the previous side's channels and keeps the rest.
TEST_F(HandOverTest, AMonitorsOwnListDropsThePreviousSidesChannels) {
  const std::int64_t ops = channel("ops", 0);
  const std::int64_t aHook = channel("a-hook", a_);
  const std::int64_t bHook = channel("b-hook", b_);
  const Monitor onSite =
      create(Monitor{.Name = "on site", .Owner = a_, .Site = site_, .Channels = {ops, aHook}},
             http("https://c/"));
  const Monitor loose =
      create(Monitor{.Name = "loose", .Owner = a_, .Channels = {aHook}}, http("https://d/"));
  EXPECT_EQ(handTo(b_).dropped_channels, (std::vector<std::int64_t>{aHook}));
  EXPECT_EQ(monitor(onSite.ID).Channels, (std::vector<std::int64_t>{ops}));

  Monitor given = monitor(loose.ID);
  given.Owner = b_;
  auto up = UpdateMonitor(st(), Global(), given, now_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(monitor(loose.ID).Channels.empty());
  // Within its side a list is left alone.
  given = monitor(onSite.ID);
  given.Channels = {ops, bHook};
  ASSERT_TRUE(UpdateMonitor(st(), Global(), given, now_));
  EXPECT_EQ(monitor(onSite.ID).Channels, (std::vector<std::int64_t>{ops, bHook}));
}

// A preset worked out for the site's previous customer is stored for the one it has now,
// whether it is created or updated from a record read before the change of hands.
TEST_F(HandOverTest, APresetIsStoredForTheSitesCustomerOfTheMoment) {
  const Monitor kept =
      create(Monitor{.Name = "birch.test DNS", .Owner = a_, .Site = site_, .Source = "preset:dns"},
             http("https://dns/"));
  Monitor stale = kept;  // read before the handover
  handTo(b_);
  EXPECT_EQ(monitor(kept.ID).Owner, b_);

  // Created with the owner the builder saw when it started.
  const Monitor late =
      create(Monitor{.Name = "birch.test", .Owner = a_, .Site = site_, .Source = "preset:http"},
             http("https://birch.test/"));
  EXPECT_EQ(late.Owner, b_);
  auto t = TargetByID(st(), Global(), late.Target);
  ASSERT_TRUE(t);
  EXPECT_EQ(KeyOwner(t->Key), b_);
  // Updated from the stale record.
  stale.Interval = 600;
  auto saved = UpdateMonitor(st(), Global(), stale, now_);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Owner, b_);
  EXPECT_EQ(saved->Target, monitor(kept.ID).Target);
  // A's side reads none of them.
  MonitorFilter f;
  f.Site = site_;
  auto seen = Monitors(st(), scope_of("customer", {a_}, false), f);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->empty());

  // A manual monitor keeps the owner it is given.
  const Monitor manual =
      create(Monitor{.Name = "by hand", .Owner = 0, .Site = site_}, http("https://hand/"));
  EXPECT_EQ(manual.Owner, 0);
}

// A client's site pause takes only what the client may pause one by one; a handover to
// another tree takes the reseller's monitor to the new customer, and one within the tree
// leaves it the reseller's.
TEST_F(HandOverTest, OtherOwnersMonitorsOnTheSite) {
  const Monitor clients =
      create(Monitor{.Name = "client's", .Owner = a_, .Site = site_}, http("https://c/"));
  const Monitor resellers =
      create(Monitor{.Name = "reseller's", .Owner = r_, .Site = site_}, http("https://r/"));
  const Monitor operators =
      create(Monitor{.Name = "operators'", .Owner = 0, .Site = site_}, http("https://o/"));

  ASSERT_TRUE(SetSiteMonitorsEnabled(st(), scope_of("customer", {a_}), site_, false, now_));
  EXPECT_FALSE(monitor(clients.ID).Enabled);
  EXPECT_TRUE(monitor(resellers.ID).Enabled);
  EXPECT_TRUE(monitor(operators.ID).Enabled);
  // The reseller pauses its tree's site whole but for the operators' monitor.
  ASSERT_TRUE(SetSiteMonitorsEnabled(st(), scope_of("customer", {r_}), site_, false, now_));
  EXPECT_FALSE(monitor(resellers.ID).Enabled);
  EXPECT_TRUE(monitor(operators.ID).Enabled);
  ASSERT_TRUE(SetSiteMonitorsEnabled(st(), Global(), site_, true, now_));

  handTo(a2_);  // within the reseller's tree
  EXPECT_EQ(monitor(clients.ID).Owner, a2_);
  EXPECT_EQ(monitor(resellers.ID).Owner, r_);
  EXPECT_EQ(monitor(operators.ID).Owner, 0);

  handTo(b_);  // to another tree
  EXPECT_EQ(monitor(clients.ID).Owner, b_);
  EXPECT_EQ(monitor(resellers.ID).Owner, b_);
  EXPECT_EQ(monitor(operators.ID).Owner, 0);
  MonitorFilter f;
  f.Site = site_;
  auto resellerSees = Monitors(st(), scope_of("customer", {r_}, false), f);
  ASSERT_TRUE(resellerSees);
  EXPECT_TRUE(resellerSees->empty());
  auto bSees = Monitors(st(), scope_of("customer", {b_}, false), f);
  ASSERT_TRUE(bSees);
  for (const Monitor& m : *bSees) EXPECT_TRUE(m.Owner == b_ || m.Owner == 0) << m.Name;
}

// The operators' check of the site keeps its run and its open incident when the change of
// hands gives it a target of its own; the old one keeps nothing open.
TEST_F(HandOverTest, AHandoverMidOutageKeepsTheOutage) {
  const Monitor ops =
      create(Monitor{.Name = "operators'", .Owner = 0, .Site = site_}, http("https://o/"));
  const Monitor clients =
      create(Monitor{.Name = "client's", .Owner = a_, .Site = site_}, http("https://c/"));
  const base::Time opened = now_ - std::chrono::minutes(7);
  std::map<std::int64_t, std::int64_t> open;
  for (const Monitor* m : {&ops, &clients}) {
    auto made = OpenIncident(st(), m->Target, opened, "", "", "", "");
    ASSERT_TRUE(made) << made.error().message();
    open[m->ID] = made->ID;
    ASSERT_TRUE(UpdateCheck(st(),
                            CheckUpdate{.Target = m->Target,
                                        .State = "down",
                                        .Failures = 3,
                                        .Incident = made->ID,
                                        .LastStatus = "down"},
                            opened));
  }
  // Taken up before the handover: by the operators, and by A for its own check.
  ASSERT_TRUE(AckIncident(st(), Global(), open[ops.ID], "olga", "on it", now_));
  const Scope sideA{.Kind = "customer", .Refs = {a_}, .Write = true};
  ASSERT_TRUE(AckIncident(st(), sideA, open[clients.ID], "alice", "mine", now_));
  // Evidence of A's time, and of B's once the site is B's.
  const auto evidence = [&](std::int64_t incident, base::Time at) {
    Evidence e{.Incident = incident, .ResultTS = at, .Kind = "http", .Size = 1, .Blob = {1}};
    ASSERT_TRUE(AddEvidence(st(), e));
  };
  for (const auto& [monitor, incident] : open) evidence(incident, opened);
  handTo(b_);
  for (const auto& [monitor, incident] : open) evidence(incident, now_ + std::chrono::seconds(2));
  for (const Monitor* m : {&ops, &clients}) {
    const Monitor now = monitor(m->ID);
    ASSERT_NE(now.Target, m->Target) << m->Name;
    auto check = CheckOf(st(), Global(), now.Target);
    ASSERT_TRUE(check) << m->Name;
    EXPECT_EQ(check->State, "down") << m->Name;
    EXPECT_EQ(check->StateSince, opened) << m->Name;
    EXPECT_EQ(check->Failures, 3) << m->Name;
    EXPECT_EQ(check->Incident, open[m->ID]) << m->Name;
    auto inc = IncidentByID(st(), Global(), open[m->ID]);
    ASSERT_TRUE(inc);
    EXPECT_EQ(inc->Target, now.Target) << m->Name;
    EXPECT_TRUE(inc->open()) << m->Name;
    EXPECT_EQ(inc->Opened, opened) << m->Name;
    // Nobody on B's side took it up, and A's moment is not B's to read.
    EXPECT_EQ(inc->AckedAt, base::Time{}) << m->Name;
    EXPECT_EQ(inc->OwnerAckedAt, base::Time{}) << m->Name;
    EXPECT_EQ(inc->OwnerAckedBy, "") << m->Name;
    const Scope sideB{.Kind = "customer", .Refs = {b_}};
    auto seenByB = IncidentEvidence(st(), sideB, open[m->ID]);
    ASSERT_TRUE(seenByB) << m->Name << ": " << seenByB.error().message();
    ASSERT_EQ(seenByB->size(), 1u) << m->Name;
    EXPECT_GT(seenByB->front().ResultTS, now_) << m->Name;
    EXPECT_EQ(IncidentEvidence(st(), Global(), open[m->ID])->size(), 2u) << m->Name;
    EXPECT_EQ(CheckOf(st(), Global(), m->Target)->Incident, 0) << m->Name;
  }
}

// A monitor the operators move by its site alone keeps its check's run and outage: theirs taken
// to a site of another customer or off any site is the same check under another key. One given
// to another owner leaves the outage with the owner it was for.
TEST_F(HandOverTest, AMonitorMovedMidOutage) {
  const std::int64_t other = seed_site("alder.test", b_);
  struct move {
    const char* name;
    std::int64_t owner;
    std::int64_t site;
    bool keeps;
  };
  const move moves[] = {
      {"operators' to another customer's site", 0, other, true},
      {"operators' off its site", 0, 0, true},
      {"customer's given to another owner", b_, other, false},
  };
  int n = 0;
  for (const move& mv : moves) {
    SCOPED_TRACE(mv.name);
    const std::string url = "https://m" + std::to_string(++n) + "/";
    const Monitor m =
        create(Monitor{.Name = url, .Owner = mv.owner == 0 ? 0 : a_, .Site = site_}, http(url));
    const base::Time opened = now_ - std::chrono::minutes(7);
    auto made = OpenIncident(st(), m.Target, opened, "", "", "", "");
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(UpdateCheck(st(),
                            CheckUpdate{.Target = m.Target,
                                        .State = "down",
                                        .Failures = 3,
                                        .Incident = made->ID,
                                        .LastStatus = "down"},
                            opened));
    Monitor moved = monitor(m.ID);
    moved.Owner = mv.owner;
    moved.Site = mv.site;
    ASSERT_TRUE(UpdateMonitor(st(), Global(), moved, now_));
    const Monitor now = monitor(m.ID);
    ASSERT_NE(now.Target, m.Target);
    auto check = CheckOf(st(), Global(), now.Target);
    ASSERT_TRUE(check);
    auto inc = IncidentByID(st(), Global(), made->ID);
    ASSERT_TRUE(inc);
    if (mv.keeps) {
      EXPECT_EQ(check->State, "down");
      EXPECT_EQ(check->Incident, made->ID);
      EXPECT_EQ(inc->Target, now.Target);
      EXPECT_EQ(inc->Opened, opened);
      EXPECT_EQ(CheckOf(st(), Global(), m.Target)->Incident, 0);
    } else {
      EXPECT_EQ(check->Incident, 0);
      EXPECT_EQ(inc->Target, m.Target);
    }
  }
}

// Once its monitors moved away a target's results read as before for the operators and the
// side that owned them, and for nobody else.
TEST_F(HandOverTest, ThePastStaysWithTheSideThatWroteIt) {
  const std::int64_t h = seed_host("web1");
  place(site_, h);
  const Monitor clients =
      create(Monitor{.Name = "client's", .Owner = a_, .Site = site_}, http("https://c/"));
  const Monitor ops =
      create(Monitor{.Name = "operators'", .Owner = 0, .Site = site_}, http("https://o/"));
  std::vector<checks::Result> written;
  for (const Monitor* m : {&clients, &ops}) {
    for (int i = 1; i <= 3; ++i) {
      checks::Result r;
      r.Target = m->Target;
      r.Host = h;
      r.TS = now_ - std::chrono::minutes(10 * i);
      r.Status = i == 1 ? "down" : "ok";
      written.push_back(r);
    }
  }
  ASSERT_TRUE(AddResults(st(), written));
  std::map<std::int64_t, std::int64_t> incidentOf;  // target -> its outage, over before the move
  for (const Monitor* m : {&clients, &ops}) {
    auto made = OpenIncident(st(), m->Target, now_ - std::chrono::minutes(10), "", "", "", "");
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(ResolveIncident(st(), made->ID, now_ - std::chrono::minutes(5)));
    incidentOf[m->Target] = made->ID;
  }
  handTo(b_);
  ASSERT_NE(monitor(clients.ID).Target, clients.Target);

  struct reader {
    const char* name;
    Scope scope;
    bool reads;
  };
  const reader readers[] = {
      {"operators", Global(), true},
      {"old customer's read-only token", scope_of("customer", {a_}, false), true},
      {"old customer's reseller", scope_of("customer", {r_}, false), true},
      {"new customer", scope_of("customer", {b_}, false), false},
      {"another client of the reseller", scope_of("customer", {a2_}, false), false},
  };
  for (const reader& who : readers) {
    // Its side lists the past as it reads it, without naming the targets.
    auto listed = Incidents(st(), who.scope, IncidentFilter{});
    ASSERT_TRUE(listed) << listed.error().message();
    std::set<std::int64_t> ids;
    for (const Incident& inc : *listed) ids.insert(inc.ID);
    for (const Monitor* m : {&clients, &ops}) {
      SCOPED_TRACE(std::string(who.name) + " on " + m->Name);
      EXPECT_EQ(ids.contains(incidentOf[m->Target]), who.reads);
      EXPECT_EQ(IncidentByID(st(), who.scope, incidentOf[m->Target]).has_value(), who.reads);
      ResultFilter f;
      f.Target = m->Target;
      f.From = now_ - std::chrono::hours(1);
      f.To = now_;
      auto rows = Results(st(), who.scope, f, now_);
      auto last = LastResults(st(), who.scope, m->Target, now_);
      auto avail = store::Availability(st(), who.scope, m->Target, f.From, f.To);
      auto target = TargetByID(st(), who.scope, m->Target);
      if (!who.reads) {
        EXPECT_FALSE(rows);
        EXPECT_FALSE(last);
        EXPECT_FALSE(avail);
        EXPECT_FALSE(target);
        continue;
      }
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_EQ(rows->size(), 3u);
      ASSERT_TRUE(last) << last.error().message();
      EXPECT_EQ(last->size(), 1u);
      ASSERT_TRUE(avail) << avail.error().message();
      std::int64_t total = 0;
      for (const auto& [status, n] : *avail) total += n;
      EXPECT_EQ(total, 3);
      EXPECT_TRUE(target);
    }
  }
}

// A target its monitors left says where its rows were filed from its own record, not by a look
// under every host that has results: another host's files are never opened for it, and its
// rows read back whichever way the monitors left (the site handed over, the monitor given to
// another owner and site, moved to another site of the same owner, or its site deleted).
TEST_F(HandOverTest, APastIsFoundWhereItWasFiled) {
  const std::int64_t h = seed_host("web1"), h2 = seed_host("web2"), other = seed_host("web9");
  place(site_, h);
  const std::int64_t second = seed_site("alder.test", a_);
  place(second, h2);
  checks::Result elsewhere;
  elsewhere.Target = insert(
      "INSERT INTO targets (kind, key, params, owner_host, created) VALUES ('http', 'x', '{}', "
      "0, 1)");
  elsewhere.Host = other;
  elsewhere.TS = now_ - std::chrono::minutes(5);
  elsewhere.Status = "ok";
  ASSERT_TRUE(AddResults(st(), std::span<const checks::Result>(&elsewhere, 1)));

  struct leave {
    const char* name;
    std::function<void(const Monitor&)> act;
    std::vector<std::int64_t> hosts;
  };
  const leave ways[] = {
      {"site handed over", [&](const Monitor&) { handTo(b_); }, {0, h}},
      {"monitor given to another owner and site",
       [&](const Monitor& m) {
         Monitor moved = monitor(m.ID);
         moved.Owner = b_;
         moved.Site = seed_site("given.test", b_);
         ASSERT_TRUE(UpdateMonitor(st(), Global(), moved, now_));
       },
       {0, h}},
      {"monitor moved to another site of its owner",
       [&](const Monitor& m) {
         Monitor moved = monitor(m.ID);
         moved.Site = second;
         ASSERT_TRUE(UpdateMonitor(st(), Global(), moved, now_));
       },
       {0, h, h2}},
      {"site deleted",
       [&](const Monitor&) { ASSERT_TRUE(PurgeSite(st(), Global(), "birch.test", now_)); },
       {0, h}},
      // Its monitors lose the site by the foreign key's action, whose conflict rule the
      // record's own write then runs under.
      {"site row removed",
       [&](const Monitor&) {
         ASSERT_TRUE(st().main().writeOne("DELETE FROM sites WHERE id = ?", site_));
       },
       {0, h}},
  };
  int n = 0;
  for (const leave& way : ways) {
    SCOPED_TRACE(way.name);
    if (st().main().db().query("SELECT COUNT(*) FROM sites WHERE id = ?", site_).one<int>() == 0) {
      site_ = seed_site("birch.test", a_);
      place(site_, h);
    }
    const std::string url = "https://c" + std::to_string(++n) + "/";
    const Monitor m = create(Monitor{.Name = url, .Owner = a_, .Site = site_}, http(url));
    checks::Result r;
    r.Target = m.Target;
    r.Host = h;
    r.TS = now_ - std::chrono::minutes(10);
    r.Status = "down";
    ASSERT_TRUE(AddResults(st(), std::span<const checks::Result>(&r, 1)));
    way.act(m);
    if (HasFatalFailure()) return;

    EXPECT_EQ(targetHosts(st(), m.Target), way.hosts);
    ResultFilter f;
    f.Target = m.Target;
    f.From = now_ - std::chrono::hours(1);
    f.To = now_;
    auto rows = Results(st(), Global(), f, now_);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), 1u);
    auto last = LastResults(st(), scope_of("customer", {a_}, false), m.Target, now_);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(last->size(), 1u);
    if (n == 1) handTo(a_);
  }
}

// An account a panel moves to another customer takes its sites along as a site put would,
// but not a site a person gave another customer.
TEST_F(HandOverTest, AnAccountMovedToAnotherCustomerCarriesItsSites) {
  const std::int64_t h = seed_host("web1");
  auto acc = PutAccount(st(), Global(), Account{.Host = h, .Customer = a_, .Name = "acct"}, now_);
  ASSERT_TRUE(acc) << acc.error().message();
  const std::int64_t own = seed_site("own.test", a_, acc->account.ID);
  const std::int64_t given = seed_site("given.test", a2_, acc->account.ID);
  const Monitor m =
      create(Monitor{.Name = "own", .Owner = a_, .Site = own}, http("https://own.test/"));

  Account moved = acc->account;
  moved.Customer = b_;
  ASSERT_TRUE(PutAccount(st(), Global(), moved, now_));
  EXPECT_EQ(SiteByID(st(), Global(), own)->Customer, b_);
  EXPECT_EQ(SiteByID(st(), Global(), given)->Customer, a2_);
  EXPECT_EQ(monitor(m.ID).Owner, b_);
}

}  // namespace
}  // namespace kestrane::store::testing
