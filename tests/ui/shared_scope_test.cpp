// What a customer's console shows of an estate it shares: two customers on one machine, who
// watch one address and so share one target, read the wall, the history and the alert log in
// their own words; and an owner's page is the viewer's scope narrowed to that owner.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/impl.hpp"
#include "store/alerting/channels.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "support/scope.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using support::scope_of;

class SharedScopeTest : public AdminUITest {
 protected:
  std::int64_t customer(const std::string& name, std::int64_t parent = 0,
                        const std::string& kind = "customer") {
    store::Customer c;
    c.Name = name;
    c.Parent = parent;
    c.Kind = kind;
    auto made = store::CreateCustomer(*st, store::Global(), c, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  std::int64_t owned(const std::string& domain, const std::string& on, std::int64_t owner) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    auto put = store::PutSite(*st, store::Global(), s, on, "manual", clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }
  store::Monitor watch(const std::string& name, const std::string& url, std::int64_t site,
                       std::int64_t owner = 0, std::int64_t on = 0) {
    store::Monitor m;
    m.Name = name;
    m.Site = site;
    m.Owner = owner;
    m.Host = on;
    store::Target t;
    t.Kind = "http";
    t.Key = "http:" + url;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(store::Monitor{});
  }
  std::int64_t channelOf(const std::string& name, std::int64_t owner) {
    store::Channel c;
    c.Kind = "webhook";
    c.Name = name;
    c.Owner = owner;
    c.Config = "sealed";
    auto put = store::PutChannel(*st, store::Global(), 0, c, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->channel.ID : 0;
  }
  std::int64_t incidentOn(std::int64_t target, const std::string& summary) {
    auto inc = store::OpenIncident(*st, target, clock.now() - 1h, "critical", "http", summary, "");
    EXPECT_TRUE(inc) << inc.error().message();
    return inc ? inc->ID : 0;
  }
  void alert(std::int64_t incident, std::int64_t monitor, std::int64_t channel,
             const std::string& detail) {
    store::Alert a;
    a.TS = clock.now() - 30min;
    a.Incident = incident;
    a.Monitor = monitor;
    a.Channel = channel;
    a.Kind = "open";
    a.Outcome = "sent";
    a.Detail = detail;
    ASSERT_TRUE(store::AddAlert(*st, a));
  }
};

// Acme and Beta share web1, and their reseller watches one address from both their sites.
// Acme's monitor was first, so the engine
// wrote the target's events in Acme's words; Acme's alerts went through Acme's channel, for its
// site's monitor and for a machine-wide monitor of its own on web1. Beta's user reads none of
// Acme's names, channels or addressees; Acme's and the administrator read them all.
TEST_F(SharedScopeTest, EachCustomerReadsTheSharedEstateInItsOwnWords) {
  (void)host("web1");
  // Their panel watches one address from both clients' sites: one check of the reseller's.
  const std::int64_t panel = customer("Panel", 0, "reseller");
  const std::int64_t acme = customer("Acme", panel), beta = customer("Beta", panel);
  const std::int64_t acmeSite = owned("acme.test", "web1", acme);
  const std::int64_t betaSite = owned("beta.test", "web1", beta);
  const store::Monitor theirs = watch("acme front", "https://cdn.example/", acmeSite, panel);
  const store::Monitor ours = watch("beta front", "https://cdn.example/", betaSite, panel);
  ASSERT_EQ(ours.Target, theirs.Target);
  const std::int64_t web1 = store::HostByName(*st, store::Global(), "web1")->ID;
  const store::Monitor machine =
      watch("acme-backend-probe", "https://backend.example/", 0, acme, web1);
  const std::int64_t pager = channelOf("acme-pager", acme);
  const std::int64_t betas = channelOf("beta-pager", beta);

  const std::int64_t shared = incidentOn(theirs.Target, "acme.test (http) down");
  const std::int64_t backend = incidentOn(machine.Target, "acme-backend-probe (http) down");
  store::Event e;
  e.TS = clock.now() - 50min;
  e.Kind = "incident.opened";
  e.SubjectKind = "target";
  e.SubjectID = theirs.Target;
  e.Summary = "acme.test (http) down: 503";
  ASSERT_TRUE(store::AddEvent(*st, e));
  alert(shared, theirs.ID, pager, "acme-hook-address");
  alert(backend, machine.ID, pager, "acme-hook-address");
  alert(backend, machine.ID, 0, "mail ops@acme.test");
  alert(shared, ours.ID, betas, "beta-hook-address");

  const std::string acmeUser = session(account("acme-ops", scope_of("customer", {acme}, false)));
  const std::string betaUser = session(account("beta-ops", scope_of("customer", {beta}, false)));
  const std::vector<std::string> foreign = {"acme.test", "acme front", "acme-pager",
                                            "acme-hook-address", "ops@acme.test"};
  for (const std::string path : {"/wall", "/history/changes", "/history/alerts"}) {
    SCOPED_TRACE(path);
    const Reply b = page(path, betaUser);
    ASSERT_EQ(b.code, 200);
    for (const auto& word : foreign) {
      EXPECT_EQ(b.body.find(word), std::string::npos) << word;
    }
    const Reply a = page(path, acmeUser);
    ASSERT_EQ(a.code, 200);
    EXPECT_NE(a.body.find(path == "/history/alerts" ? "acme-pager" : "acme.test"),
              std::string::npos);
  }
  // Beta reads its own alert and the event in its own words.
  EXPECT_NE(page("/history/alerts", betaUser).body.find("beta-pager"), std::string::npos);
  EXPECT_NE(page("/history/changes", betaUser).body.find("beta.test (http) down: 503"),
            std::string::npos);
  // The incident page and the API's incident carry the same rule for the alert list.
  const std::string incPath = "/incidents/" + std::to_string(shared);
  const Reply inc = page(incPath, betaUser);
  ASSERT_EQ(inc.code, 200);
  EXPECT_EQ(inc.body.find("acme-hook-address"), std::string::npos);
  EXPECT_NE(inc.body.find("beta-hook-address"), std::string::npos);
  EXPECT_NE(page(incPath).body.find("acme-hook-address"), std::string::npos);

  // The store's readers, for the API: Beta keeps its own alert only, the reader's account
  // adds nothing it does not own.
  auto seen = store::Alerts(*st, scope_of("customer", {beta}, false), shared);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front().Channel, betas);
  auto log = store::AlertLog(*st, scope_of("customer", {beta}, false), 0, 0);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->size(), 1u);
  EXPECT_EQ(store::AlertLog(*st, store::Global(), 0, 0)->size(), 4u);
}

// Acme's own check of web1 (made by the operators for Acme) beside the operators' check of web1:
// Beta, with a site on web1, reads the operators' in its console but nothing of Acme's, as Gamma
// with no site there reads neither; the operators and Acme read Acme's.
TEST_F(SharedScopeTest, ACustomersCheckOfTheMachineIsNotItsNeighboursToRead) {
  (void)host("web1");
  (void)host("web2");
  const std::int64_t web1 = store::HostByName(*st, store::Global(), "web1")->ID;
  const std::int64_t acme = customer("Acme"), beta = customer("Beta"), gamma = customer("Gamma");
  (void)owned("acme.test", "web1", acme);
  (void)owned("beta.test", "web1", beta);
  (void)owned("gamma.test", "web2", gamma);
  const store::Monitor theirs =
      watch("acme-port-2222", "https://web1.example:2222/", 0, acme, web1);
  const store::Monitor ours = watch("ops-port-2223", "https://web1.example:2223/", 0, 0, web1);
  std::map<std::string, std::int64_t> incidentOf;
  for (const store::Monitor* m : {&theirs, &ours}) {
    incidentOf[m->Name] = incidentOn(m->Target, m->Name + " down");
    store::CheckUpdate u;
    u.Target = m->Target;
    u.State = "down";
    u.LastError = "connection refused";
    u.Incident = incidentOf[m->Name];
    ASSERT_TRUE(store::UpdateCheck(*st, u, clock.now()));
    store::Event e;
    e.TS = clock.now() - 50min;
    e.Kind = "incident.opened";
    e.SubjectKind = "target";
    e.SubjectID = m->Target;
    e.Summary = m->Name + " down: connection refused";
    ASSERT_TRUE(store::AddEvent(*st, e));
  }
  // The overview and the services page draw the engine's own view of each machine's checks.
  ASSERT_TRUE(engine::EngineTestPeer::core(*eng).load());
  const struct {
    std::string name, who;
    bool seesTheirs, seesOurs;
  } readers[] = {
      {"the operators", cookie, true, true},
      {"a read-only operator", session(account("viewer", scope_of("global", {}, false))), true,
       true},
      {"Acme", session(account("acme-ops", scope_of("customer", {acme}, false))), true, true},
      {"Beta, a site on web1", session(account("beta-ops", scope_of("customer", {beta}, false))),
       false, true},
      {"Gamma, no site on web1",
       session(account("gamma-ops", scope_of("customer", {gamma}, false))), false, false},
  };
  for (const auto& r : readers) {
    for (const auto& [m, sees] : {std::pair{theirs, r.seesTheirs}, std::pair{ours, r.seesOurs}}) {
      SCOPED_TRACE(r.name + " reading " + m.Name);
      for (const std::string path : {"/", "/services", "/wall", "/history/changes", "/history"}) {
        const Reply got = page(path, r.who);
        ASSERT_EQ(got.code, 200) << path;
        EXPECT_EQ(got.body.find(m.Name) != std::string::npos, sees) << path;
      }
      const Reply hostPage = page("/hosts/web1", r.who);
      if (r.seesOurs) {
        ASSERT_EQ(hostPage.code, 200);
        EXPECT_EQ(hostPage.body.find(m.Name) != std::string::npos, sees) << "/hosts/web1";
      } else {
        EXPECT_EQ(hostPage.code, 404);
      }
      for (const std::string& path : {"/monitors/" + std::to_string(m.ID),
                                      "/incidents/" + std::to_string(incidentOf[m.Name])}) {
        EXPECT_EQ(page(path, r.who).code, sees ? 200 : 404) << path;
      }
    }
  }
}

// A reseller's user opening a client's page sees that client within its own scope: not the
// client's own clients, which lie beyond the reseller's reach.
TEST_F(SharedScopeTest, AnOwnersPageIsTheViewersScopeNarrowed) {
  (void)host("web1");
  const std::int64_t reseller = customer("Reseller", 0, "reseller");
  const std::int64_t client = customer("Client", reseller, "reseller");
  const std::int64_t sub = customer("Grandchild", client);
  (void)owned("clientshop.test", "web1", client);
  (void)owned("deeper.test", "web1", sub);
  const std::string viewer =
      session(account("reseller-ops", scope_of("customer", {reseller}, false)));
  const std::string clientPage = "/customers/" + std::to_string(client);

  const struct {
    std::string name, who;
    std::string path;
    int code;
    bool client_site, sub_site;
  } cases[] = {
      {"the reseller's user on its client", viewer, clientPage, 200, true, false},
      {"the administrator on the client", cookie, clientPage, 200, true, true},
      {"the reseller's user on its own page", viewer, "/customers/" + std::to_string(reseller), 200,
       true, false},
      {"the reseller's user on a client's client", viewer, "/customers/" + std::to_string(sub), 404,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply got = page(c.path, c.who);
    ASSERT_EQ(got.code, c.code);
    if (c.code != 200) continue;
    EXPECT_EQ(got.body.find("clientshop.test") != std::string::npos, c.client_site);
    EXPECT_EQ(got.body.find("deeper.test") != std::string::npos, c.sub_site);
    EXPECT_EQ(got.body.find("Grandchild") != std::string::npos, c.sub_site);
  }
}

// A page offers an act only where the store would take it: a customer's person reads the
// operators' check of its site and its incident without the forms to acknowledge, pause, run
// or edit it (the API refuses them), and a machine's page without the machine's settings and
// window; its own check keeps them, and so do the operators and the machine's keeper.
TEST_F(SharedScopeTest, APageOffersOnlyTheActsTheStoreWouldTake) {
  const std::int64_t web1 = host("web1");
  const std::int64_t acme = customer("Acme");
  const std::int64_t site = owned("acme.test", "web1", acme);
  const store::Monitor ops = watch("ops front", "https://acme.test/ops", site);
  const store::Monitor own = watch("acme front", "https://acme.test/", site, acme);
  const std::int64_t opsInc = incidentOn(ops.Target, "ops front down");
  const std::int64_t ownInc = incidentOn(own.Target, "acme front down");
  auto ackOf = [](std::int64_t inc) {
    return "data-url=\"/api/v1/incidents/" + std::to_string(inc) + "/ack\"";
  };
  auto pauseOf = [](const store::Monitor& m) {
    return "data-url=\"/api/v1/monitors/" + std::to_string(m.ID) + "/pause\"";
  };
  const std::string settings = "href=\"/hosts/web1?tab=settings\"";
  struct Reader {
    std::string name, cookie;
    bool actsOnOps, actsOnOwn, keepsHost, setsRules;
  };
  const Reader readers[] = {
      {"operator", cookie, true, true, true, true},
      {"acme's person", session(account("acme-rw", scope_of("customer", {acme}, true))), false,
       true, false, false},
      {"acme's reader", session(account("acme-ro", scope_of("customer", {acme}, false))), false,
       false, false, false},
      {"web1's keeper", session(account("keeper", scope_of("host", {web1}, true))), true, true,
       true, false},
  };
  const std::string rules = "class=\"alertform";
  for (const Reader& who : readers) {
    SCOPED_TRACE(who.name);
    struct Shown {
      std::string path, form;
      bool offered;
    };
    const std::vector<Shown> shown = {
        {"/incidents/" + std::to_string(opsInc), ackOf(opsInc), who.actsOnOps},
        {"/incidents/" + std::to_string(ownInc), ackOf(ownInc), who.actsOnOwn},
        {"/monitors/" + std::to_string(ops.ID), ackOf(opsInc), who.actsOnOps},
        {"/monitors/" + std::to_string(ops.ID), pauseOf(ops), who.actsOnOps},
        {"/monitors/" + std::to_string(own.ID), ackOf(ownInc), who.actsOnOwn},
        {"/monitors/" + std::to_string(own.ID), pauseOf(own), who.actsOnOwn},
        {"/sites/acme.test", ackOf(opsInc), who.actsOnOps},
        {"/sites/acme.test", ackOf(ownInc), who.actsOnOwn},
        {"/hosts/web1", settings, who.keepsHost},
        // Alert rules are the estate's to set.
        {"/monitors/" + std::to_string(own.ID), rules, who.setsRules},
        {"/sites/acme.test", rules, who.setsRules},
    };
    for (const Shown& s : shown) {
      SCOPED_TRACE(s.path + " " + s.form);
      const Reply r = page(s.path, who.cookie);
      ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
      EXPECT_EQ(r.body.find(s.form) != std::string::npos, s.offered);
    }
  }
}

}  // namespace
}  // namespace kestrane::ui::testing
