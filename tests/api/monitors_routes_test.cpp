// The monitor routes over a real store and an engine whose plan is loaded on demand: creation
// with its shared targets and refusals, the interval warning, updates, archiving, pausing,
// the monitor view, malformed ids, and checks run at once.
#include <tuple>

#include "api/fleet_fixture.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/targets.hpp"
#include "store/results/results.hpp"

namespace kestrane::api::testing {
namespace {

const std::string kHTTP = R"("target":{"kind":"http","params":{"url":"https://a.example/"}})";

TEST_F(FleetTest, CreateSharesTargetsAndRecordsTheKey) {
  Reply r = as_admin("POST", "/monitors", "{" + kHTTP + "}");
  ASSERT_EQ(r.code, 201) << r.body;
  const json first = r.value()["monitor"];
  EXPECT_EQ(first["source"], "api");
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["name"], R"(http:{"url":"https://a.example/"})");
  EXPECT_FALSE(r.value().contains("warning"));
  EXPECT_TRUE(core().takeReload());

  // The same declaration written differently names the same target.
  r = as_admin(
      "POST", "/monitors",
      R"({"name":"second","source":"file","target":{"params":{"insecure":false,"url":"https://a.example/"},"kind":"http"}})");
  ASSERT_EQ(r.code, 201) << r.body;
  EXPECT_EQ(r.value()["monitor"]["target"], first["target"]);
  EXPECT_EQ(r.value()["monitor"]["source"], "file");

  auto evs = audits();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Summary, "monitor.create");
  EXPECT_EQ(evs[1].SubjectID, first["id"]);
  EXPECT_EQ(json::parse(evs[1].Data),
            json({{"name", first["name"]}, {"target", R"(http:{"url":"https://a.example/"})"}}));
}

TEST_F(FleetTest, CreateRefusals) {
  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"target":{"kind":"disk","params":{"host":"web1"}}})", 400,
       "this monitor needs its host"},
      {R"({"target":{"kind":"mysql","params":{"host":"db1"}}})", 400,
       "target: kind must be one of http, tls, port, ping, dns, rdap, sitemap, load, uptime; "
       "MySQL checks come from a host pack: POST /api/v1/hosts/{name}/pack with the pack and "
       "its db_user and db_password, or \"Apply the pack\" on the host's page (/hosts/{name}) "
       "in the console"},
      {R"({"target":{"kind":"http"}})", 400, "target params: unexpected end of JSON input"},
      {R"({"target":{"kind":"http","params":{}}})", 400,
       "target: url must start with http:// or https://"},
      {R"({"target":{"kind":"http","params":{"url":"http://x/","follow":1000000}}})", 400,
       "target: follow must be between 0 and 20"},
      {R"({"target":{"kind":"http","params":{"url":"http://x/"},"extra":1}})", 400,
       "body: field \"target\": unknown field \"extra\""},
      {R"({"target":{"kind":"ping","params":{"host":"a"}},"colour":"red"})", 400,
       "body: unknown field \"colour\""},
      {R"({"target":{"kind":"ping","params":{"host":"a"}},"interval":99999999999})", 400,
       "body: field \"interval\": an integer in range is expected"},
      {R"({"target":{"kind":"ping","params":{"host":"a"}},"site":404})", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = as_admin("POST", "/monitors", c.body);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.value()["error"], c.error);
    }
  }
  EXPECT_TRUE(as_admin("GET", "/monitors?archived=1").value()["monitors"].empty());
  EXPECT_TRUE(audits().empty());
}

TEST_F(FleetTest, AgentFedMonitorsBelongToTheirHost) {
  const std::int64_t web1 = hostID("web1");
  Reply r = as_admin("POST", "/monitors",
                     R"({"host":)" + std::to_string(web1) +
                         R"(,"target":{"kind":"disk","params":{"host":"web1"}}})");
  ASSERT_EQ(r.code, 201) << r.body;
  auto t = store::TargetByID(*st, store::Global(), r.value()["monitor"]["target"]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->OwnerHost, web1);
  EXPECT_EQ(t->Key, R"(disk:{"host":"web1"})");
}

TEST_F(FleetTest, IntervalWarning) {
  cfg.checks.intervals["http"].value = std::chrono::minutes(5);
  cfg.checks.intervals["ping"].value = std::chrono::minutes(5);
  EXPECT_EQ(srv->intervalWarning("http", 0), "");
  EXPECT_EQ(srv->intervalWarning("http", 60), "");
  EXPECT_EQ(srv->intervalWarning("http", 59),
            "every 59 s is fast for a http check (the default is 300 s): a thousand such monitors "
            "would mean 1 requests a minute each on the hosts — fine for a few, costly at scale");
  EXPECT_EQ(srv->intervalWarning("ping", 30),
            "every 30 s is fast for a ping check (the default is 300 s): a thousand such monitors "
            "would mean 2 requests a minute each on the hosts — fine for a few, costly at scale");
  // Below a hundred seconds of default the floor of 20 s rules.
  cfg.checks.intervals["ping"].value = std::chrono::seconds(60);
  EXPECT_EQ(srv->intervalWarning("ping", 20), "");
  EXPECT_NE(srv->intervalWarning("ping", 19), "");
  EXPECT_NE(srv->intervalWarning("ping", 9).find("would mean 7 requests"), std::string::npos);
  // A tie rounds to the even neighbour: 60 / 24 = 2.5.
  EXPECT_NE(srv->intervalWarning("http", 24).find("would mean 2 requests"), std::string::npos);

  Reply r = as_admin("POST", "/monitors", R"({"interval":30,)" + kHTTP + "}");
  ASSERT_EQ(r.code, 201) << r.body;
  EXPECT_NE(r.value()["warning"].get<std::string>().find("would mean 2 requests a minute"),
            std::string::npos);
  const std::string id = std::to_string(r.value()["monitor"]["id"].get<std::int64_t>());
  r = as_admin("PUT", "/monitors/" + id, R"({"interval":120})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_FALSE(r.value().contains("warning"));
  r = as_admin("PUT", "/monitors/" + id, R"({"interval":25})");
  EXPECT_TRUE(r.value().contains("warning"));
}

TEST_F(FleetTest, UpdateMergesThresholdsAndKeepsTheTarget) {
  Reply r = as_admin(
      "POST", "/monitors",
      R"({"name":"a","tags":["x"],"thresholds":{"failures":2,"slow_ms":900},)" + kHTTP + "}");
  ASSERT_EQ(r.code, 201) << r.body;
  const json m = r.value()["monitor"];
  const std::string id = std::to_string(m["id"].get<std::int64_t>());
  r = as_admin("PUT", "/monitors/" + id,
               R"({"thresholds":{"failures":3},"target":999,"id":999,"tags":["y","z"]})");
  ASSERT_EQ(r.code, 200) << r.body;
  const json u = r.value()["monitor"];
  EXPECT_EQ(u["id"], m["id"]);
  EXPECT_EQ(u["target"], m["target"]);
  EXPECT_EQ(u["name"], "a");
  EXPECT_EQ(u["thresholds"], json({{"failures", 3}, {"slow_ms", 900}}));
  EXPECT_EQ(u["tags"], json({"y", "z"}));
  EXPECT_EQ(audits()[0].Summary, "monitor.update");
  EXPECT_EQ(json::parse(audits()[0].Data), json({{"name", "a"}}));
  EXPECT_EQ(as_admin("PUT", "/monitors/" + id, R"({"bogus":1})").code, 400);
  EXPECT_EQ(as_admin("PUT", "/monitors/abc", "{}").code, 404);
}

TEST_F(FleetTest, MalformedIdsAreNotFound) {
  ASSERT_EQ(as_admin("POST", "/monitors", "{" + kHTTP + "}").code, 201);
  for (const std::string id : {"abc", "-1", "+1", "1a", "0", "%201", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(as_admin("GET", "/monitors/" + id).code, 404);
    EXPECT_EQ(as_admin("POST", "/monitors/" + id + "/pause").code, 404);
    EXPECT_EQ(as_admin("POST", "/monitors/" + id + "/check").code, 404);
    EXPECT_EQ(as_admin("DELETE", "/monitors/" + id).code, 404);
  }
  EXPECT_EQ(as_admin("GET", "/monitors/1").code, 200);
}

TEST_F(FleetTest, PauseResumeArchiveAndTheView) {
  Reply r = as_admin("POST", "/monitors", "{" + kHTTP + "}");
  ASSERT_EQ(r.code, 201);
  const std::int64_t id = r.value()["monitor"]["id"];
  const std::string path = "/monitors/" + std::to_string(id);
  EXPECT_EQ(as_admin("POST", path + "/pause").value(), json({{"ok", true}}));
  EXPECT_EQ(as_admin("POST", path + "/pause").code, 200);  // again, and audited again
  EXPECT_EQ(as_admin("GET", path).value()["monitor"]["enabled"], false);
  EXPECT_EQ(as_admin("GET", "/monitors?enabled=false").value()["monitors"].size(), 1u);
  EXPECT_EQ(as_admin("GET", "/monitors?enabled=true").value()["monitors"].size(), 0u);
  EXPECT_EQ(as_admin("GET", "/monitors?enabled=").value()["monitors"].size(), 1u);
  EXPECT_EQ(as_admin("POST", path + "/resume").code, 200);
  EXPECT_EQ(as_admin("GET", path).value()["monitor"]["enabled"], true);
  auto evs = audits();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0].Summary, "monitor.resume");
  EXPECT_EQ(evs[1].Summary, "monitor.pause");
  EXPECT_EQ(evs[2].Summary, "monitor.pause");
  EXPECT_EQ(evs[0].SubjectID, id);

  r = as_admin("GET", path);
  const json v = r.value();
  EXPECT_EQ(v["target"]["key"], R"(http:{"url":"https://a.example/"})");
  EXPECT_EQ(v["monitor"]["check"]["target"], v["target"]["id"]);
  EXPECT_EQ(v["incidents"], json::array());
  EXPECT_TRUE(as_admin("GET", "/monitors?checks=1").value()["monitors"][0].contains("check"));
  EXPECT_FALSE(as_admin("GET", "/monitors").value()["monitors"][0].contains("check"));

  EXPECT_EQ(as_admin("DELETE", path).value(), json({{"ok", true}}));
  EXPECT_TRUE(as_admin("GET", "/monitors").value()["monitors"].empty());
  EXPECT_EQ(as_admin("GET", "/monitors?archived=true").value()["monitors"].size(), 1u);
  EXPECT_EQ(audits()[0].Summary, "monitor.delete");
}

TEST_F(FleetTest, MonitorScopes) {
  const std::int64_t web1 = hostID("web1");
  hostID("web2");
  const std::string host_rw = token(scope_of("host", {web1}, true));
  // A host scope pins its monitors to its own host.
  Reply r = ask(host_rw, "POST", "/monitors",
                R"({"host":)" + std::to_string(web1) +
                    R"(,"target":{"kind":"ping","params":{"host":"127.0.0.2"}}})");
  ASSERT_EQ(r.code, 201) << r.body;
  const std::string mine = std::to_string(r.value()["monitor"]["id"].get<std::int64_t>());
  EXPECT_EQ(
      ask(host_rw, "POST", "/monitors", R"({"target":{"kind":"ping","params":{"host":"x"}}})").code,
      403);
  r = as_admin("POST", "/monitors", "{" + kHTTP + "}");
  const std::string theirs = std::to_string(r.value()["monitor"]["id"].get<std::int64_t>());
  EXPECT_EQ(ask(host_rw, "GET", "/monitors/" + theirs).code, 404);
  EXPECT_EQ(ask(host_rw, "POST", "/monitors/" + theirs + "/pause").code, 404);
  EXPECT_EQ(ask(host_rw, "POST", "/monitors/" + mine + "/pause").code, 200);
  EXPECT_EQ(ask(host_rw, "GET", "/monitors").value()["monitors"].size(), 1u);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/monitors"},
           {"PUT", "/monitors/" + mine},
           {"DELETE", "/monitors/" + mine},
           {"POST", "/monitors/" + mine + "/check"},
           {"POST", "/monitors/" + mine + "/resume"}}) {
    EXPECT_EQ(ask(reader, method, path, "{}").code, 403) << method << " " << path;
  }
  EXPECT_EQ(ask(reader, "GET", "/monitors").value()["monitors"].size(), 2u);
}

// The list's site and host filters take a domain or a name as the other routes do, as well as
// an id; one that names nothing the actor sees is not found, never a list of everything.
TEST_F(FleetTest, ListFiltersByNameOrID) {
  const std::int64_t web1 = hostID("web1");
  const std::int64_t web2 = hostID("web2");
  const std::int64_t a = siteOn("a.test", "web1").ID;
  (void)siteOn("b.test", "web2");
  const auto create = [&](const std::string& body) {
    const Reply r = as_admin("POST", "/monitors", body);
    EXPECT_EQ(r.code, 201) << r.body;
  };
  create(R"({"name":"m-a","site":)" + std::to_string(a) +
         R"(,"target":{"kind":"http","params":{"url":"https://a.test/"}}})");
  create(R"({"name":"m-b","site":)" + std::to_string(stored("b.test").ID) +
         R"(,"target":{"kind":"http","params":{"url":"https://b.test/"}}})");
  create(R"({"name":"m-web1","host":)" + std::to_string(web1) +
         R"(,"target":{"kind":"ping","params":{"host":"127.0.0.2"}}})");
  create(R"({"name":"m-web2","host":)" + std::to_string(web2) +
         R"(,"target":{"kind":"ping","params":{"host":"127.0.0.3"}}})");
  const std::string web2Only = token(scope_of("host", {web2}, false));
  struct Case {
    std::string who, query;
    int code;
    std::vector<std::string> names;  // the monitors listed, by name
  };
  const Case cases[] = {
      {admin, "", 200, {"m-a", "m-b", "m-web1", "m-web2"}},
      {admin, "?site=a.test", 200, {"m-a"}},
      {admin, "?site=" + std::to_string(a), 200, {"m-a"}},
      {admin, "?host=web1", 200, {"m-web1"}},
      {admin, "?host=" + std::to_string(web1), 200, {"m-web1"}},
      {admin, "?site=a.test&host=web2", 200, {}},
      {admin, "?site=nosuch.test", 404, {}},
      {admin, "?host=nosuch", 404, {}},
      {admin, "?site=0", 404, {}},
      {admin, "?host=-1", 404, {}},
      {admin, "?target=web1", 400, {}},
      {web2Only, "?host=web2", 200, {"m-web2"}},
      {web2Only, "?host=web1", 404, {}},
      {web2Only, "?site=a.test", 404, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = ask(c.who, "GET", "/monitors" + c.query);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (c.code != 200) continue;
    const json listed = r.value()["monitors"];
    std::vector<std::string> names;
    for (const auto& m : listed) names.push_back(m["name"]);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(FleetTest, ChecksRunAtOnce) {
  Reply r = as_admin("POST", "/monitors", "{" + kHTTP + "}");
  ASSERT_EQ(r.code, 201);
  const std::int64_t target = r.value()["monitor"]["target"];
  const std::string path = "/monitors/" + std::to_string(r.value()["monitor"]["id"].get<int>());
  const std::string id = path.substr(path.rfind('/') + 1);
  const auto asked = [&] {
    int n = 0;
    for (const auto& u : core().Upcoming(std::chrono::hours(1), 0)) {
      n += u.Target == target && u.Reason == "asked for";
    }
    return n;
  };
  // Made a moment ago, not in the plan yet: accepted, and run once the rebuild holds it.
  r = as_admin("POST", path + "/check");
  EXPECT_EQ(r.code, 202) << r.body;
  EXPECT_EQ(r.value(), json({{"ok", true}, {"target", target}, {"queued", true}}));
  EXPECT_EQ(asked(), 0);
  ASSERT_TRUE(core().load());
  EXPECT_EQ(asked(), 1) << "the rebuild that took the check in queued the asked run";
  // Asked again while that run waits: the one run serves both, and the answer says so.
  r = as_admin("POST", path + "/check");
  ASSERT_EQ(r.code, 202) << r.body;
  EXPECT_EQ(r.value(), json({{"ok", true}, {"target", target}, {"queued", true}}));
  EXPECT_EQ(asked(), 1);
  EXPECT_EQ(audits()[0].Summary, "monitor.check");
  // A state the client chose is named to it with 409, whether or not the plan caught up.
  ASSERT_EQ(as_admin("POST", path + "/pause").code, 200);
  for (bool rebuilt : {false, true}) {
    if (rebuilt) {
      ASSERT_TRUE(core().load());
    }
    r = as_admin("POST", path + "/check");
    EXPECT_EQ(r.code, 409) << r.body;
    EXPECT_EQ(r.value(), json({{"error", "monitor #" + id + " is paused"}, {"status", 409}}));
  }
  ASSERT_EQ(as_admin("DELETE", path).code, 200);
  r = as_admin("POST", path + "/check");
  EXPECT_EQ(r.code, 409) << r.body;
  EXPECT_EQ(r.value()["error"], "monitor #" + id + " is archived");

  // A site: its enabled, planned monitors count; a site without monitors gets its preset
  // first, whose monitors are not planned yet.
  hostID("web1", {"127.0.0.2"});
  ASSERT_EQ(as_admin("PUT", "/sites/a.example", R"({"host_name":"web1"})").code, 201);
  ASSERT_TRUE(core().load());
  r = as_admin("POST", "/sites/a.example/check");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_GT(r.value()["checks"].get<int>(), 0);
  EXPECT_EQ(as_admin("POST", "/sites/a.example/pause").code, 200);
  EXPECT_EQ(as_admin("POST", "/sites/a.example/check").value(),
            json({{"ok", true}, {"checks", 0}}));
  EXPECT_EQ(audits()[0].Summary, "site.check");
  EXPECT_EQ(json::parse(audits()[0].Data), json({{"checks", 0}}));

  siteOn("b.example", "web1");
  r = as_admin("POST", "/sites/b.example/check");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["checks"], 0);
  EXPECT_FALSE(monitorsOf(stored("b.example").ID).empty());
  EXPECT_EQ(as_admin("POST", "/sites/none.example/check").code, 404);
}

// Every write to a monitor holds its update's rule. A customer sees the network checks pinned
// to a host its sites share, another customer's and the operators' alike, but may change
// neither: not by pausing, resuming, archiving or running it at once. A refusal changes
// nothing and records nothing.
TEST_F(FleetTest, WritesToAMonitorHoldTheUpdatesRule) {
  const std::int64_t shared = hostID("shared", {"127.0.0.2"});
  auto customer = [&](const std::string& name) { return customerID(name); };
  auto site = [&](const std::string& domain, std::int64_t owner) {
    return customerSite(domain, owner, "shared");
  };
  auto monitor = [&](const std::string& name, std::int64_t owner, std::int64_t on_site,
                     std::int64_t on_host, const std::string& kind, const std::string& params) {
    store::Target t;
    t.Kind = kind;
    t.Key = kind + ":" + params;
    t.Params = params;
    store::Monitor m;
    m.Name = name;
    m.Owner = owner;
    m.Site = on_site;
    m.Host = on_host;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  };
  const std::int64_t custA = customer("A"), custB = customer("B");
  const std::int64_t siteA = site("a.example", custA);
  site("b.example", custB);
  const std::int64_t theirs =
      monitor("b's api", custB, 0, shared, "http", R"({"url":"https://b.example/api"})");
  const std::int64_t ops = monitor("shared ping", 0, 0, shared, "ping", R"({"host":"127.0.0.2"})");
  const std::int64_t own =
      monitor("a's page", custA, siteA, 0, "http", R"({"url":"https://a.example/"})");
  ASSERT_TRUE(core().load());

  const std::string custTok = token(scope_of("customer", {custA}, true));
  const std::string siteTok = token(scope_of("site", {siteA}, true));
  const std::string hostTok = token(scope_of("host", {shared}, true));
  struct Case {
    std::string name;
    std::string tok;
    std::int64_t monitor;
    int code;
  };
  // Refusals first: the allowed rows archive their monitor at the end.
  const std::vector<Case> cases = {
      // Another customer's check of the host is not seen from a site on it at all.
      {"customer, another customer's pinned check", custTok, theirs, 404},
      {"customer, the operators' host check", custTok, ops, 403},
      {"site, another customer's pinned check", siteTok, theirs, 404},
      {"site, the operators' host check", siteTok, ops, 403},
      {"host, a customer's pinned check", hostTok, theirs, 403},
      {"customer, its own check", custTok, own, 200},
      {"host, the host's own check", hostTok, ops, 200},
      {"global, anything", admin, theirs, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/monitors/" + std::to_string(c.monitor);
    // Each one sees what it is refused, but for what it is not to see.
    ASSERT_EQ(ask(c.tok, "GET", path).code, c.code == 404 ? 404 : 200);
    for (const auto& [method, action] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/pause"}, {"POST", "/resume"}, {"POST", "/check"}, {"DELETE", ""}}) {
      SCOPED_TRACE(method + " " + action);
      const std::size_t audited = audits().size();
      Reply r = ask(c.tok, method, path + action);
      EXPECT_EQ(r.code, c.code) << r.body;
      if (c.code != 403 && c.code != 404) continue;
      EXPECT_EQ(r.value()["error"].get<std::string>().find(
                    c.code == 403 ? "forbidden" : "not found") == std::string::npos,
                false);
      auto m = store::MonitorByID(*st, store::Global(), c.monitor);
      ASSERT_TRUE(m);
      EXPECT_TRUE(m->Enabled);
      EXPECT_TRUE(base::is_zero(m->Archived));
      EXPECT_EQ(audits().size(), audited);
    }
  }
  // And the plain edit, which always held this rule, agrees.
  EXPECT_EQ(ask(custTok, "PUT", "/monitors/" + std::to_string(ops), R"({"name":"mine now"})").code,
            403);
}

// A customer's check is held to the address guard's plain rule at every run; a monitor that
// rule refuses is refused when it is made, or handed to a customer, in the guard's own words,
// by every route that makes one. The operators' checks may reach the addresses declared on
// their hosts and are judged at the run.
TEST_F(FleetTest, ACustomersMonitorTheGuardRefusesIsRefusedWhenMade) {
  store::Customer c;
  c.Name = "Acme";
  const auto acme = store::CreateCustomer(*st, store::Global(), c, now);
  ASSERT_TRUE(acme) << acme.error().message();
  const std::string cust = token(scope_of("customer", {acme->ID}, true), "acme");
  const std::string owned = R"("owner":)" + std::to_string(acme->ID) + ",";
  const std::string refusal = " refused: private, local or reserved";
  struct Case {
    std::string who, body;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {cust, R"({"target":{"kind":"http","params":{"url":"http://10.0.0.5/"}}})", 400,
       "target: address 10.0.0.5" + refusal},
      {cust, R"({"target":{"kind":"http","params":{"url":"http://[::1]:8080/"}}})", 400,
       "target: address ::1" + refusal},
      {cust, R"({"target":{"kind":"port","params":{"host":"127.0.0.2","port":22}}})", 400,
       "target: address 127.0.0.2" + refusal},
      {cust, R"({"target":{"kind":"ping","params":{"host":"192.168.1.1"}}})", 400,
       "target: address 192.168.1.1" + refusal},
      {cust, R"({"target":{"kind":"tls","params":{"host":"169.254.169.254"}}})", 400,
       "target: address 169.254.169.254" + refusal},
      {cust, R"({"target":{"kind":"dns","params":{"name":"a.test","resolver":"10.0.0.5:53"}}})",
       400, "target: address 10.0.0.5" + refusal},
      {admin, "{" + owned + R"("target":{"kind":"http","params":{"url":"http://10.0.0.5/"}}})", 400,
       "target: address 10.0.0.5" + refusal},
      // Names are resolved when the check runs; public addresses pass.
      {cust, R"({"target":{"kind":"http","params":{"url":"https://acme.test/"}}})", 201, ""},
      {cust, R"({"target":{"kind":"ping","params":{"host":"93.184.216.34"}}})", 201, ""},
      {admin, R"({"target":{"kind":"http","params":{"url":"http://10.0.0.5/"}}})", 201, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    const std::size_t audited = audits().size();
    const Reply r = ask(k.who, "POST", "/monitors", k.body);
    EXPECT_EQ(r.code, k.code) << r.body;
    if (k.code != 400) continue;
    EXPECT_EQ(r.value()["error"], k.error);
    EXPECT_EQ(audits().size(), audited);
  }
  // The operators' monitor of a private address, handed to the customer, is refused too.
  const json ours = as_admin("GET", "/monitors").value()["monitors"];
  std::int64_t operators = 0;
  for (const auto& m : ours) {
    if (!m.contains("owner")) operators = m["id"].get<std::int64_t>();
  }
  ASSERT_NE(operators, 0);
  const Reply handed = as_admin("PUT", "/monitors/" + std::to_string(operators),
                                R"({"owner":)" + std::to_string(acme->ID) + "}");
  EXPECT_EQ(handed.code, 400);
  EXPECT_EQ(handed.value()["error"], "owner: address 10.0.0.5" + refusal);
  EXPECT_EQ(store::MonitorByID(*st, store::Global(), operators)->Owner, 0);
  // An import by the customer reports the refusal on the entry and makes nothing of it.
  const Reply imported = ask(cust, "POST", "/import",
                             "monitors:\n  - name: inside\n    kind: port\n    params:\n"
                             "      host: 10.0.0.9\n      port: 22\n");
  ASSERT_EQ(imported.code, 200) << imported.body;
  EXPECT_EQ(imported.value()["monitors"], 0);
  EXPECT_EQ(imported.value()["problems"],
            json::array({"monitor inside: target: address 10.0.0.9" + refusal}));
}

// The operators give a monitor to a customer, or make one for it, only on a site of that
// customer's side (its own or a direct client's): a customer's monitor on another tree's site
// would be read through the site by that tree.
TEST_F(FleetTest, ACustomersMonitorStaysOnItsOwnSidesSites) {
  std::int64_t ids[3] = {};  // a reseller, its client, another customer
  for (int i = 0; i < 3; ++i) {
    store::Customer c;
    c.Name = "c" + std::to_string(i);
    c.Parent = i == 1 ? ids[0] : 0;
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    ASSERT_TRUE(made) << made.error().message();
    ids[i] = made->ID;
  }
  const auto [reseller, client, other] = ids;
  store::Site s;
  s.Domain = "client.test";
  s.Customer = client;
  auto site = store::PutSite(*st, store::Global(), s, "", "manual", now);
  ASSERT_TRUE(site) << site.error().message();
  const std::string on = std::to_string(site->site.ID);
  const std::string refusal = "site: belongs to another customer than the monitor's owner";
  struct Case {
    std::int64_t owner;
    int code;
  };
  for (const Case& k : {Case{client, 201}, Case{reseller, 201}, Case{other, 400}}) {
    SCOPED_TRACE(k.owner);
    const Reply r =
        as_admin("POST", "/monitors",
                 R"({"owner":)" + std::to_string(k.owner) + R"(,"site":)" + on +
                     R"(,"target":{"kind":"http","params":{"url":"https://client.test/"}}})");
    EXPECT_EQ(r.code, k.code) << r.body;
    if (k.code == 400) EXPECT_EQ(r.value()["error"], refusal);
  }
  const json mine = as_admin("GET", "/monitors?site=" + on).value()["monitors"];
  ASSERT_FALSE(mine.empty());
  const std::int64_t id = mine.at(0)["id"].get<std::int64_t>();
  const Reply given = as_admin("PUT", "/monitors/" + std::to_string(id),
                               R"({"owner":)" + std::to_string(other) + "}");
  EXPECT_EQ(given.code, 400) << given.body;
  EXPECT_EQ(given.value()["error"], refusal);
  EXPECT_NE(store::MonitorByID(*st, store::Global(), id)->Owner, other);
}

// The secrets of a check are its owner's side's to read. One operators' check pinned to the
// shared host (a customer of that host sees it) and one check of customer A's site, each with
// a secret header, a password in its URL and an incident with evidence, read by every party:
// the owner's side reads the values, anybody else reads that they are set.
TEST_F(FleetTest, AChecksSecretsAreReadOnlyOnItsOwnersSide) {
  const std::int64_t shared = hostID("shared", {"127.0.0.2"});
  auto customer = [&](const std::string& name) { return customerID(name); };
  const std::int64_t custA = customer("A"), custB = customer("B");
  auto site = [&](const std::string& domain, std::int64_t owner) {
    return customerSite(domain, owner, "shared");
  };
  const std::int64_t siteA = site("a.example", custA);
  site("b.example", custB);
  struct Check {
    std::int64_t monitor = 0, target = 0, incident = 0;
  };
  auto check = [&](const std::string& name, std::int64_t owner, std::int64_t on_site,
                   std::int64_t on_host, const std::string& secret) {
    const std::string params =
        json({{"url", "https://ops:" + secret + "@" + name + "/?key=" + secret},
              {"headers", {{"X-Internal-Key", secret}}}})
            .dump();
    store::Target t;
    t.Kind = "http";
    t.Key = "http:" + params;
    t.Params = params;
    store::Monitor m;
    m.Name = name;
    m.Owner = owner;
    m.Site = on_site;
    m.Host = on_host;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now);
    EXPECT_TRUE(made) << made.error().message();
    Check out{made->ID, made->Target, 0};
    auto inc = store::OpenIncident(*st, out.target, now, "critical", "http", "down", "");
    EXPECT_TRUE(inc) << inc.error().message();
    out.incident = inc->ID;
    store::Evidence e;
    e.Incident = inc->ID;
    e.ResultTS = now;
    e.Family = 4;
    e.Kind = "http";
    e.Encoding = "none";
    const std::string text = "HTTP/1.1 500\r\n\r\nbody of " + secret;
    e.Size = static_cast<std::int64_t>(text.size());
    e.Blob.assign(text.begin(), text.end());
    EXPECT_TRUE(store::AddEvidence(*st, e));
    // The result of a run that was sent along a redirect chain carrying the same secrets.
    checks::Result res;
    res.Target = out.target;
    res.TS = now - 1min;
    res.Family = 4;
    res.Pair = "single";
    res.Status = "down";
    res.FinalURL = "https://ops:" + secret + "@" + name + "/next?key=" + secret;
    res.Extra = json({{"hops", json::array({{{"url", "https://" + name + "/?key=" + secret},
                                             {"status", 302},
                                             {"to", res.FinalURL}},
                                            {{"url", res.FinalURL}, {"status", 500}}})}})
                    .dump();
    EXPECT_TRUE(store::AddResults(*st, std::vector<checks::Result>{res}));
    return out;
  };
  const Check ops = check("internal.example", 0, 0, shared, "ops-secret");
  const Check mine = check("a.example", custA, siteA, 0, "a-secret");

  const std::string custATok = token(scope_of("customer", {custA}, false), "a");
  const std::string custBTok = token(scope_of("customer", {custB}, false), "b");
  const std::string hostTok = token(scope_of("host", {shared}, false), "keeper");
  const std::string siteTok = token(scope_of("site", {siteA}, false), "site");
  struct Reader {
    std::string name, tok;
    bool readsOps, readsMine;  // reads the values; a check it does not see is not asked
    bool seesMine;
  };
  const Reader readers[] = {
      {"operator", admin, true, true, true},
      {"customer A", custATok, false, true, true},
      {"customer B", custBTok, false, false, false},
      {"host keeper", hostTok, true, false, true},
      {"site keeper of A's site", siteTok, false, false, true},
  };
  for (const Reader& who : readers) {
    for (const auto& [c, secret, reads, sees] :
         {std::tuple{ops, std::string("ops-secret"), who.readsOps, true},
          std::tuple{mine, std::string("a-secret"), who.readsMine, who.seesMine}}) {
      SCOPED_TRACE(who.name + " reading " + secret);
      const std::vector<std::string> paths = {
          "/targets/" + std::to_string(c.target), "/monitors/" + std::to_string(c.monitor),
          "/incidents/" + std::to_string(c.incident) + "/evidence",
          "/targets/" + std::to_string(c.target) + "/results",
          "/targets/" + std::to_string(c.target) + "/last"};
      for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const Reply r = ask(who.tok, "GET", path);
        if (!sees) {
          EXPECT_EQ(r.code, 404) << r.body;
          continue;
        }
        ASSERT_EQ(r.code, 200) << r.body;
        EXPECT_EQ(r.body.find(secret) != std::string::npos, reads) << r.body;
      }
      if (!sees || reads) continue;
      // What stays: that the header is set, and that evidence was kept.
      const json t = ask(who.tok, "GET", paths[0]).value()["target"];
      EXPECT_EQ(t["params"]["headers"]["X-Internal-Key"], "(set)");
      EXPECT_EQ(t["params"]["url"].get<std::string>().rfind("https://(set)@", 0), 0u);
      EXPECT_NE(t["params"]["url"].get<std::string>().find("/?(set)"), std::string::npos);
      EXPECT_NE(t["key"].get<std::string>().find(R"k("X-Internal-Key":"(set)")k"),
                std::string::npos);
      const json ev = ask(who.tok, "GET", paths[2]).value()["evidence"];
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0]["withheld"], true);
      EXPECT_FALSE(ev[0].contains("text"));
      // Where a run ended and went is shown, its secrets are not.
      const json last = ask(who.tok, "GET", paths[4]).value()["results"];
      ASSERT_EQ(last.size(), 1u);
      EXPECT_EQ(last[0]["final_url"].get<std::string>().rfind("https://(set)@", 0), 0u);
      EXPECT_NE(last[0]["final_url"].get<std::string>().find("/next?(set)"), std::string::npos);
      EXPECT_EQ(last[0]["extra"]["hops"][0]["status"], 302);
    }
    // The inventory a reader exports holds no other side's check at all.
    const Reply exported = ask(who.tok, "GET", "/export");
    ASSERT_EQ(exported.code, 200) << exported.body;
    EXPECT_EQ(exported.body.find("ops-secret") != std::string::npos, who.readsOps);
    EXPECT_EQ(exported.body.find("a-secret") != std::string::npos, who.readsMine);
  }
}

}  // namespace
}  // namespace kestrane::api::testing
