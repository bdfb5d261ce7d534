// A check pinned to a host, not to a site, is read from the sites on that host only when it is
// the operators' (their check of the machine the sites live on). A customer's own check of the
// host stays on its owner's side: a neighbour on the same host, the neighbour's sub-customer
// and that neighbour's site keeper read nothing of it, on any reader route.
#include "api/fleet_fixture.hpp"
#include "checks/result.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/results/results.hpp"

namespace kestrane::api::testing {
namespace {

class HostCheckSides : public FleetTest {
 protected:
  std::int64_t customer(const std::string& name, std::int64_t parent = 0) {
    store::Customer c;
    c.Name = name;
    c.Parent = parent;
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }

  struct Check {
    std::int64_t monitor = 0, target = 0, incident = 0;
  };
  // A port check of the host owned by `owner` (0: the operators'), with a result, an open
  // incident with evidence and the incident's event.
  Check portCheck(const std::string& name, std::int64_t owner, std::int64_t on_host, int port) {
    const std::string params = json({{"host", "127.0.0.2"}, {"port", port}}).dump();
    store::Target t;
    t.Kind = "port";
    t.Key = "port:" + params;
    t.Params = params;
    store::Monitor m;
    m.Name = name;
    m.Owner = owner;
    m.Host = on_host;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return {};
    Check c{made->ID, made->Target, 0};
    checks::Result r;
    r.Target = c.target;
    r.TS = now - 1min;
    r.Family = 4;
    r.Status = "down";
    r.ErrorClass = "connect";
    r.Error = "connection refused";
    EXPECT_TRUE(store::AddResults(*st, std::vector<checks::Result>{r}));
    auto inc =
        store::OpenIncident(*st, c.target, now - 1min, "critical", "connect", name + " down", "");
    EXPECT_TRUE(inc) << inc.error().message();
    c.incident = inc ? inc->ID : 0;
    store::CheckUpdate u;
    u.Target = c.target;
    u.State = "down";
    u.LastError = "connection refused";
    u.Incident = c.incident;
    EXPECT_TRUE(store::UpdateCheck(*st, u, now));
    store::Evidence e;
    e.Incident = c.incident;
    e.ResultTS = now - 1min;
    e.Family = 4;
    e.Kind = "port";
    e.Encoding = "none";
    const std::string text = "connection refused by " + name;
    e.Size = static_cast<std::int64_t>(text.size());
    e.Blob.assign(text.begin(), text.end());
    EXPECT_TRUE(store::AddEvidence(*st, e));
    store::Event ev;
    ev.TS = now - 1min;
    ev.Kind = "incident.opened";
    ev.SubjectKind = "target";
    ev.SubjectID = c.target;
    ev.Summary = name + " down: connection refused";
    ev.Actor = "server";
    EXPECT_TRUE(store::AddEvent(*st, ev));
    return c;
  }
};

// Customer A's port check of h-one (made by the operators for A) and the operators' own port
// check of h-one, read by every party: the operators' by everyone with a site on h-one, A's only
// by A's side and the operators'.
TEST_F(HostCheckSides, ACustomersCheckOfAHostIsReadOnlyOnItsOwnersSide) {
  const std::int64_t hOne = hostID("h-one", {"127.0.0.2"});
  hostID("h-two", {"127.0.0.3"});
  const std::int64_t custA = customer("A"), custB = customer("B"), custC = customer("C");
  const std::int64_t custS = customer("S", custB);
  customerSite("a.example", custA, "h-one");
  const std::int64_t siteB = customerSite("b.example", custB, "h-one");
  customerSite("s.example", custS, "h-one");
  customerSite("c.example", custC, "h-two");
  const Check mine = portCheck("a-port-2222", custA, hOne, 2222);
  const Check ops = portCheck("ops-port-2223", 0, hOne, 2223);

  struct Reader {
    std::string name, tok;
    bool seesMine, seesOps;
  };
  const Reader readers[] = {
      {"operator", admin, true, true},
      {"read-only operator", reader, true, true},
      {"customer A", token(scope_of("customer", {custA}, false), "a"), true, true},
      {"customer B, a site on h-one", token(scope_of("customer", {custB}, false), "b"), false,
       true},
      {"B's sub-customer S, a site on h-one", token(scope_of("customer", {custS}, false), "s"),
       false, true},
      {"customer C, no site on h-one", token(scope_of("customer", {custC}, false), "c"), false,
       false},
      {"h-one's keeper", token(scope_of("host", {hOne}, false), "keeper"), true, true},
      {"the keeper of B's site", token(scope_of("site", {siteB}, false), "site"), false, true},
  };
  for (const Reader& who : readers) {
    for (const auto& [c, name, sees] :
         {std::tuple{mine, std::string("a-port-2222"), who.seesMine},
          std::tuple{ops, std::string("ops-port-2223"), who.seesOps}}) {
      SCOPED_TRACE(who.name + " reading " + name);
      const std::string t = std::to_string(c.target), i = std::to_string(c.incident);
      for (const std::string& path :
           {"/monitors/" + std::to_string(c.monitor), "/targets/" + t, "/targets/" + t + "/results",
            "/targets/" + t + "/last", "/targets/" + t + "/series",
            "/targets/" + t + "/availability", "/incidents/" + i,
            "/incidents/" + i + "/evidence"}) {
        const Reply r = ask(who.tok, "GET", path);
        EXPECT_EQ(r.code, sees ? 200 : 404) << path << "\n" << r.body;
      }
      // The lists and pages that gather checks name it only for the readers that see it.
      for (const std::string& path : std::vector<std::string>{
               "/monitors", "/incidents", "/events", "/status", "/export", "/hosts/h-one",
               "/events?subject_kind=target&subject_id=" + t}) {
        const Reply r = ask(who.tok, "GET", path);
        if (path == "/hosts/h-one" && !who.seesOps) {
          EXPECT_EQ(r.code, 404) << r.body;  // C has nothing on h-one
          continue;
        }
        ASSERT_EQ(r.code, 200) << path << "\n" << r.body;
        // The export holds only the reader's own side's checks (their secrets are its side's).
        if (path == "/export" && sees) continue;
        EXPECT_EQ(r.body.find(name) != std::string::npos, sees) << path << "\n" << r.body;
      }
    }
  }
}

}  // namespace
}  // namespace kestrane::api::testing
