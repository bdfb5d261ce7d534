// Every act stays on its actor's side: a customer (by token, and one of its people by a console
// session) reads the operators' monitor of its site, but its acknowledgement, pause, edit,
// archive, check-now and window never reach what the operators' side is sent or reads; its own
// monitor is its own to act on, and a site's keeper acts for the operators' side as before.
// The operators' monitors of one URL on two customers' sites never share a check, and a site
// handed to another customer takes its old customer's monitors along.
#include "api/fleet_fixture.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

const std::string kShared = R"({"url":"https://shared.example/"})";

class SidesTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    if (HasFatalFailure()) return;
    hostID("h-one", {"127.0.0.2"});
    custA = customer("A");
    custB = customer("B");
    siteA = site("a.example", custA);
    siteB = site("b.example", custB);
    opsA = monitor("ops on a", 0, siteA, kShared);
    opsB = monitor("ops on b", 0, siteB, kShared);
    ownA = monitor("a's own", custA, siteA, R"({"url":"https://a.example/own"})");
  }

  std::int64_t customer(const std::string& name) {
    store::Customer c;
    c.Name = name;
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  std::int64_t site(const std::string& domain, std::int64_t owner) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    auto put = store::PutSite(*st, store::Global(), s, "h-one", "manual", now);
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }
  std::int64_t monitor(const std::string& name, std::int64_t owner, std::int64_t on,
                       const std::string& params) {
    store::Target t;
    t.Kind = "http";
    t.Key = "http:" + params;
    t.Params = params;
    store::Monitor m;
    m.Name = name;
    m.Owner = owner;
    m.Site = on;
    m.Timeout = 10;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  store::Monitor mon(std::int64_t id) {
    auto m = store::MonitorByID(*st, store::Global(), id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : store::Monitor{};
  }
  std::string keyOf(std::int64_t monitor) {
    auto t = store::TargetByID(*st, store::Global(), mon(monitor).Target);
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->Key : "";
  }
  // An open incident of the monitor's check, acknowledged by the operators with a note.
  std::int64_t ackedByOperators(std::int64_t monitor) {
    auto inc = store::OpenIncident(*st, mon(monitor).Target, now - 10min, "critical", "http",
                                   "it broke", "");
    EXPECT_TRUE(inc) << inc.error().message();
    if (!inc) return 0;
    EXPECT_TRUE(store::AckIncident(*st, store::Global(), inc->ID, "ops", "ops note", now));
    return inc->ID;
  }

  std::int64_t custA = 0, custB = 0, siteA = 0, siteB = 0, opsA = 0, opsB = 0, ownA = 0;
};

TEST_F(SidesTest, TheOperatorsMonitorsOnTwoCustomersSitesShareNoCheck) {
  EXPECT_NE(mon(opsA).Target, mon(opsB).Target);
  EXPECT_EQ(keyOf(opsA), "http:" + kShared + "|site-customer:" + std::to_string(custA));
  EXPECT_EQ(store::KeyOwner(keyOf(opsA)), 0);
  EXPECT_EQ(store::KeySiteCustomer(keyOf(opsA)), custA);
  EXPECT_EQ(store::BaseKey(keyOf(opsB)), "http:" + kShared);
  // A's timeout stays A's site's check's own.
  store::Monitor m = mon(opsA);
  m.Timeout = 20;
  ASSERT_TRUE(store::UpdateMonitor(*st, store::Global(), m, now));
  ASSERT_TRUE(core().load());
  auto a = core().entry(mon(opsA).Target);
  auto b = core().entry(mon(opsB).Target);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Timeout, 20);
  EXPECT_EQ(b->Timeout, 10);
  // An operators' monitor moved to another site moves to that site's customer's check.
  m = mon(opsA);
  m.Site = siteB;
  auto moved = store::UpdateMonitor(*st, store::Global(), m, now);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Target, mon(opsB).Target);
}

// A customer's acts on the operators' monitor of its own site, by token and by one of its
// people in the console: each is refused as outside its scope and changes nothing, while the
// same acts on its own monitor go through, and a site's keeper acts as before.
TEST_F(SidesTest, ACustomersActsOnTheOperatorsMonitorAreRefused) {
  ASSERT_TRUE(core().load());
  const std::int64_t opsInc = ackedByOperators(opsA);
  const std::int64_t ownInc = ackedByOperators(ownA);
  const std::string tok = token(scope_of("customer", {custA}, true), "a");
  const std::string ck = cookie("a-person", scope_of("customer", {custA}, true));
  const std::string keeper = token(scope_of("site", {siteA}, true), "keeper");
  using Send = std::function<Reply(const std::string& method, const std::string& path,
                                   const std::string& body)>;
  const Send byToken = [&](const std::string& method, const std::string& path,
                           const std::string& body) { return ask(tok, method, path, body); };
  const Send byPerson = [&](const std::string& method, const std::string& path,
                            const std::string& body) {
    return call(method, "/api/v1" + path, {{"Cookie", ck}, {"X-Requested-With", "fetch"}}, body);
  };
  struct Act {
    std::string name, method, path, body;
  };
  const std::string ops = "/monitors/" + std::to_string(opsA);
  const std::vector<Act> acts = {
      {"acknowledge", "POST", "/incidents/" + std::to_string(opsInc) + "/ack", R"({"note":"a"})"},
      {"edit", "PUT", ops, R"({"timeout":20,"channels":[],"interval":60})"},
      {"pause", "POST", ops + "/pause", ""},
      {"resume", "POST", ops + "/resume", ""},
      {"check now", "POST", ops + "/check", ""},
      {"window over it", "POST", "/windows",
       R"({"monitor":)" + std::to_string(opsA) + R"(,"duration":"1h"})"},
      {"archive", "DELETE", ops, ""},
  };
  for (const auto& [who, send] :
       std::vector<std::pair<std::string, Send>>{{"token", byToken}, {"person", byPerson}}) {
    for (const auto& act : acts) {
      SCOPED_TRACE(who + ": " + act.name);
      EXPECT_EQ(send("GET", ops, "").code, 200);  // it reads what it may not change
      const Reply r = send(act.method, act.path, act.body);
      EXPECT_EQ(r.code, 403) << r.body;
      const store::Monitor m = mon(opsA);
      EXPECT_TRUE(m.Enabled);
      EXPECT_TRUE(base::is_zero(m.Archived));
      EXPECT_EQ(m.Timeout, 10);
      auto inc = store::IncidentByID(*st, store::Global(), opsInc);
      ASSERT_TRUE(inc);
      EXPECT_EQ(inc->AckNote, "ops note");
      EXPECT_EQ(inc->AckedBy, "ops");
    }
    // Pausing its site pauses its own monitors there and leaves the operators' running.
    EXPECT_EQ(send("POST", "/sites/a.example/pause", "").code, 200);
    EXPECT_TRUE(mon(opsA).Enabled);
    EXPECT_FALSE(mon(ownA).Enabled);
    EXPECT_EQ(send("POST", "/sites/a.example/resume", "").code, 200);
    EXPECT_TRUE(mon(ownA).Enabled);
    // On its own check it acknowledges on its side, beside the operators' and never in its
    // place.
    EXPECT_EQ(send("POST", "/incidents/" + std::to_string(ownInc) + "/ack", "").code, 200);
    auto inc = store::IncidentByID(*st, store::Global(), ownInc);
    ASSERT_TRUE(inc);
    EXPECT_EQ(inc->AckNote, "ops note");
    EXPECT_TRUE(inc->ownerAcked());
  }
  // Its own monitor is its own to act on.
  const std::string own = "/monitors/" + std::to_string(ownA);
  EXPECT_EQ(ask(tok, "PUT", own, R"({"timeout":20})").code, 200);
  EXPECT_EQ(ask(tok, "POST", own + "/pause").code, 200);
  EXPECT_EQ(ask(tok, "POST", own + "/resume").code, 200);
  EXPECT_EQ(
      ask(tok, "POST", "/windows", R"({"monitor":)" + std::to_string(ownA) + R"(,"duration":"1h"})")
          .code,
      201);
  // A site's keeper acts for the operators' side within what it keeps.
  EXPECT_EQ(ask(keeper, "POST", ops + "/pause").code, 200);
  EXPECT_FALSE(mon(opsA).Enabled);
  EXPECT_EQ(ask(keeper, "POST", ops + "/resume").code, 200);
  EXPECT_EQ(
      ask(keeper, "POST", "/incidents/" + std::to_string(opsInc) + "/ack", R"({"note":"keeper"})")
          .code,
      200);
}

// One acknowledgement per side on a customer's own incident: whichever side acknowledges first,
// the other's never answers 403 nor replaces it. Each side reads its own; the operators read
// the customer's beside theirs, as the customer's; a keeper reads that the customer's is there.
TEST_F(SidesTest, EachSideAcknowledgesOnItsOwnSide) {
  ASSERT_TRUE(core().load());
  const std::string tok = token(scope_of("customer", {custA}, true), "a");
  const std::string keeper = token(scope_of("site", {siteA}, true), "keeper");
  const std::string other = token(scope_of("customer", {custA}, true), "a's other");
  struct Ack {
    std::string who;  // "a", "ops", "keeper"
    std::string note;
  };
  const std::vector<std::vector<Ack>> orders = {
      {{"a", "a first"}, {"ops", "ops second"}},
      {{"ops", "ops first"}, {"a", "a second"}},
      {{"keeper", "keeper first"}, {"a", "a second"}},
      {{"a", "a first"}, {"ops", "ops second"}, {"a", "a again"}, {"ops", "ops again"}},
  };
  for (const auto& order : orders) {
    std::string trace;
    for (const auto& a : order) trace += a.who + " ";
    SCOPED_TRACE(trace);
    auto opened = store::OpenIncident(*st, mon(ownA).Target, now, "critical", "http", "down", "");
    ASSERT_TRUE(opened) << opened.error().message();
    const std::string path = "/incidents/" + std::to_string(opened->ID);
    std::string mine, ours;  // what a's side and the operators' side last wrote
    std::string mineBy, oursBy;
    for (const auto& a : order) {
      const std::string& t = a.who == "a" ? tok : a.who == "keeper" ? keeper : admin;
      const Reply r = ask(t, "POST", path + "/ack", nlohmann::json{{"note", a.note}}.dump());
      ASSERT_EQ(r.code, 200) << r.body;
      // The answer is the actor's own side's.
      EXPECT_EQ(nlohmann::json::parse(r.body)["incident"].value("ack_note", ""), a.note);
      (a.who == "a" ? mine : ours) = a.note;
      (a.who == "a" ? mineBy : oursBy) = a.who == "a"        ? "a"
                                         : a.who == "keeper" ? "keeper"
                                                             : "admin";
    }
    const auto read = [&](const std::string& t) {
      const Reply r = ask(t, "GET", path);
      EXPECT_EQ(r.code, 200) << r.body;
      return nlohmann::json::parse(r.body)["incident"];
    };
    const nlohmann::json asA = read(tok), asOps = read(admin), asKeeper = read(keeper),
                         asOther = read(other);
    EXPECT_EQ(asA.value("acked_by", ""), mineBy);
    EXPECT_EQ(asA.value("ack_note", ""), mine);
    EXPECT_FALSE(asA.contains("customer_ack"));
    EXPECT_FALSE(asA.dump().find(ours) != std::string::npos) << "a reads nothing of ours";
    // Another token of a's customers reads its side's as a's token does.
    EXPECT_EQ(asOther.value("ack_note", ""), mine);
    EXPECT_EQ(asOps.value("ack_note", ""), ours);
    EXPECT_TRUE(asOps.contains("acked_at"));
    EXPECT_EQ(asOps["customer_ack"].value("by", ""), "a");
    EXPECT_EQ(asOps["customer_ack"].value("note", ""), mine);
    EXPECT_EQ(asKeeper.value("ack_note", ""), oursBy == "keeper" ? ours : "");
    EXPECT_TRUE(asKeeper["customer_ack"].contains("at"));
    EXPECT_FALSE(asKeeper["customer_ack"].contains("note"));
    // Whose reminders stop: each side's by its own side's acknowledgement alone.
    auto p = core().entry(mon(ownA).Target);
    ASSERT_TRUE(p);
    auto whole = store::IncidentByID(*st, store::Global(), opened->ID);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(core().reaches(core().ackReach(*whole, *p, false), engine::Audience{}));
    EXPECT_FALSE(core().reaches(core().ackReach(*whole, *p, false), engine::Audience{{custA}}));
    EXPECT_TRUE(core().reaches(core().ackReach(*whole, *p, true), engine::Audience{{custA}}));
    EXPECT_FALSE(core().reaches(core().ackReach(*whole, *p, true), engine::Audience{}));
    ASSERT_TRUE(store::ResolveIncident(*st, opened->ID, now));
  }
  // An acknowledgement of one side only quiets that side.
  auto opened = store::OpenIncident(*st, mon(ownA).Target, now, "critical", "http", "down", "");
  ASSERT_TRUE(opened);
  ASSERT_EQ(ask(tok, "POST", "/incidents/" + std::to_string(opened->ID) + "/ack").code, 200);
  auto whole = store::IncidentByID(*st, store::Global(), opened->ID);
  auto p = core().entry(mon(ownA).Target);
  ASSERT_TRUE(whole && p);
  const engine::HoldReach both = core().ackReach(*whole, *p);
  EXPECT_FALSE(core().reaches(both, engine::Audience{}));
  EXPECT_TRUE(core().reaches(both, engine::Audience{{custA}}));
}

// A customer's window over its own site holds its own recipients, never the operators' side
// of the operators' check of that site.
TEST_F(SidesTest, ACustomersWindowOverItsSiteNeverHoldsTheOperatorsSide) {
  const std::string tok = token(scope_of("customer", {custA}, true), "a");
  const Reply r = ask(tok, "POST", "/windows", R"({"site":"a.example","duration":"1h"})");
  ASSERT_EQ(r.code, 201) << r.body;
  ASSERT_TRUE(core().load());
  auto ops = core().entry(mon(opsA).Target);
  auto own = core().entry(mon(ownA).Target);
  ASSERT_TRUE(ops && own);
  const engine::Audience operators{};
  const engine::Audience a{{custA}};
  EXPECT_FALSE(core().heldFor(*ops, operators, now));
  EXPECT_FALSE(core().heldFor(*own, operators, now));
  EXPECT_TRUE(core().heldFor(*own, a, now));
  EXPECT_TRUE(core().heldFor(*ops, a, now));
  // The operators' own window over the site holds their side.
  ASSERT_EQ(as_admin("POST", "/windows", R"({"site":"a.example","duration":"1h"})").code, 201);
  EXPECT_TRUE(core().heldFor(*ops, operators, now));
}

// A site put again for another customer takes the monitors its old customer owned on it, its
// presets among them, to the new customer's targets, and the operators' monitor to the checks
// of the new customer's site; the history stays with the old targets, and the old customer
// reads nothing of the site afterwards.
TEST_F(SidesTest, ASiteHandedOverTakesItsMonitorsAlong) {
  ASSERT_EQ(as_admin("POST", "/sites/a.example/preset").code, 200);
  store::MonitorFilter f;
  f.Site = siteA;
  auto before = store::Monitors(*st, store::Global(), f);
  ASSERT_TRUE(before);
  std::map<std::int64_t, std::int64_t> oldTarget;
  int presets = 0;
  for (const auto& m : *before) {
    oldTarget[m.ID] = m.Target;
    if (m.Source.starts_with("preset:")) {
      ++presets;
      EXPECT_EQ(m.Owner, custA) << m.Name;
    }
  }
  ASSERT_GT(presets, 0);
  const std::int64_t oldInc =
      store::OpenIncident(*st, mon(ownA).Target, now - 1h, "critical", "http", "broke", "")
          .value()
          .ID;

  const std::string tokA = token(scope_of("customer", {custA}, false), "a");
  const std::string tokB = token(scope_of("customer", {custB}, false), "b");
  const Reply put =
      as_admin("PUT", "/sites/a.example", R"({"customer":)" + std::to_string(custB) + R"(})");
  ASSERT_EQ(put.code, 200) << put.body;

  auto after = store::Monitors(*st, store::Global(), f);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), before->size());
  for (const auto& m : *after) {
    SCOPED_TRACE(m.Name);
    EXPECT_NE(m.Target, oldTarget[m.ID]);
    const std::string key = store::TargetByID(*st, store::Global(), m.Target).value().Key;
    if (m.ID == opsA) {
      EXPECT_EQ(m.Owner, 0);
      EXPECT_EQ(key, "http:" + kShared + "|site-customer:" + std::to_string(custB));
      EXPECT_EQ(m.Target, mon(opsB).Target);  // B's site's operators' check of that URL
    } else {
      EXPECT_EQ(m.Owner, custB);
      EXPECT_EQ(store::KeyOwner(key), custB);
    }
  }
  // A reads nothing of the site: not the site, its monitors, the new checks; the outage the
  // check was in went along with it, so B reads it and A no longer does.
  EXPECT_EQ(ask(tokA, "GET", "/sites/a.example").code, 404);
  EXPECT_EQ(ask(tokA, "GET", "/monitors/" + std::to_string(ownA)).code, 404);
  EXPECT_EQ(ask(tokA, "GET", "/incidents/" + std::to_string(oldInc)).code, 404);
  EXPECT_EQ(ask(tokB, "GET", "/monitors/" + std::to_string(ownA)).code, 200);
  EXPECT_EQ(ask(tokB, "GET", "/incidents/" + std::to_string(oldInc)).code, 200);
  auto kept = store::IncidentByID(*st, store::Global(), oldInc);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Target, mon(ownA).Target);
}

// What a check wrote about its site stays with that check's owner, and what was said of the
// site before it changed hands stays with the old customer: the new customer's event log shows
// the site's own events from the handover on and its own checks' notices, never the old
// customer's checks' (nor those of the operators' check it no longer has) nor the site's
// earlier lines, and a notice written before checks were recorded is the operators' alone.
TEST_F(SidesTest, AHandedOverSitesOldEventsStayWithTheChecksThatWroteThem) {
  auto said = [&](const std::string& summary, std::int64_t by) {
    store::Event e;
    e.TS = now;
    e.Kind = by == 0 ? "site.status" : "http.notice";
    e.SubjectKind = "site";
    e.SubjectID = siteA;
    e.Summary = summary;
    e.Target = by;
    ASSERT_TRUE(store::AddEvent(*st, e));
  };
  said("a's check said", mon(ownA).Target);
  said("the operators' check said", mon(opsA).Target);
  said("the site said", 0);
  said("some check said long ago", store::kProducerUnknown);
  const std::string tokA = token(scope_of("customer", {custA}, false), "a");
  const std::string tokB = token(scope_of("customer", {custB}, false), "b");
  auto summaries = [&](const std::string& tok, const std::string& query) {
    std::set<std::string> out;
    const Reply r = ask(tok, "GET", "/events" + query);
    EXPECT_EQ(r.code, 200) << r.body;
    const json page = r.value();
    for (const auto& e : page["events"]) out.insert(e["summary"].get<std::string>());
    return out;
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(summaries(tokA, ""),
            (Set{"a's check said", "the operators' check said", "the site said"}));
  ASSERT_EQ(
      as_admin("PUT", "/sites/a.example", R"({"customer":)" + std::to_string(custB) + "}").code,
      200);
  said("b's check said", mon(ownA).Target);
  now += 1s;
  said("the site said since", 0);
  const std::vector<std::string> queries = {
      "",
      "?subject_kind=site",
      "?subject_kind=site&subject_id=" + std::to_string(siteA),
      "?kind=http.notice",
      "?kind=site.status",
      "?since=2000-01-01T00:00:00Z"};
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    EXPECT_EQ(summaries(tokB, query).count("a's check said"), 0u);
    EXPECT_EQ(summaries(tokB, query).count("the operators' check said"), 0u);
    EXPECT_EQ(summaries(tokB, query).count("some check said long ago"), 0u);
    EXPECT_EQ(summaries(tokB, query).count("the site said"), 0u);
    EXPECT_EQ(summaries(tokA, query), Set{});
  }
  EXPECT_EQ(summaries(tokB, ""), (Set{"b's check said", "the site said since"}));
  EXPECT_EQ(summaries(tokB, "?kind=site.status"), Set{"the site said since"});
  // The operators read them all.
  const std::set<std::string> all = summaries(admin, "");
  for (const char* said : {"a's check said", "the operators' check said", "the site said",
                           "some check said long ago", "b's check said", "the site said since"}) {
    EXPECT_EQ(all.count(said), 1u) << said;
  }
}

// A put of a site by a scope that may not change its owners (a site's keeper, the customer
// itself, by token or in the console) is refused when it names another owner, with the words
// of a write outside the scope, and changes nothing; naming the owners it has is no change.
TEST_F(SidesTest, APutNamingAnotherOwnerIsRefusedNotIgnored) {
  const std::string keeper = token(scope_of("site", {siteA}, true), "keeper");
  const std::string custTok = token(scope_of("customer", {custA}, true), "a");
  const std::string ck = cookie("keeper-person", scope_of("site", {siteA}, true));
  struct Case {
    std::string who;
    std::function<Reply(const std::string&)> put;
  };
  const std::vector<Case> cases = {
      {"site keeper",
       [&](const std::string& body) { return ask(keeper, "PUT", "/sites/a.example", body); }},
      {"customer",
       [&](const std::string& body) { return ask(custTok, "PUT", "/sites/a.example", body); }},
      {"site keeper in the console",
       [&](const std::string& body) {
         return call("PUT", "/api/v1/sites/a.example",
                     {{"Cookie", ck}, {"X-Requested-With", "fetch"}}, body);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const Reply r = c.put(R"({"customer":)" + std::to_string(custB) + "}");
    EXPECT_EQ(r.code, 403) << r.body;
    EXPECT_EQ(r.value()["error"],
              "site a.example: customer #" + std::to_string(custB) + ": forbidden");
    auto kept = store::SiteByID(*st, store::Global(), siteA);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Customer, custA);
    EXPECT_EQ(mon(ownA).Owner, custA);
    EXPECT_EQ(c.put(R"({"customer":)" + std::to_string(custA) + R"(,"note":"n"})").code, 200);
    EXPECT_EQ(c.put(R"({"note":"m"})").code, 200);
  }
}

}  // namespace
}  // namespace kestrane::api::testing
