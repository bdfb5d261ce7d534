// The site routes over a real store: the domain of the path, the derived parent of a new
// subdomain, the preset, PUT replacing what it names, the check URL from both routes, archive
// and restore, pausing, the site view and its list, and the scopes.
#include "api/fleet_fixture.hpp"
#include "engine/status/problems.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/customers.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(FleetTest, PutSiteNormalisesAndAppliesThePreset) {
  hostID("web1", {"127.0.0.2"});
  Reply r = as_admin("PUT", "/sites/Site1.TEST.", R"({"host_name":"web1"})");
  ASSERT_EQ(r.code, 201) << r.body;
  json v = r.value();
  EXPECT_EQ(v["site"]["domain"], "site1.test");
  EXPECT_EQ(v["site"]["type"], "principal");
  EXPECT_EQ(v["created"], true);
  EXPECT_EQ(v["url"], "/sites/site1.test");
  std::set<std::string> sources;
  for (const auto& m : v["monitors_created"]) sources.insert(m["source"].get<std::string>());
  EXPECT_EQ(sources,
            (std::set<std::string>{"preset:http", "preset:dns", "preset:rdap", "preset:sitemap"}));
  EXPECT_NE(v["site"]["host"], nullptr);
  EXPECT_TRUE(core().takeReload());

  r = as_admin("PUT", "/sites/site1.test", R"({"host_name":"web1","preset":false})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["created"], false);
  EXPECT_TRUE(r.value()["monitors_created"].is_null());

  auto evs = audits();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Summary, "site.put");
  EXPECT_EQ(json::parse(evs[1].Data),
            json({{"domain", "site1.test"}, {"host", "web1"}, {"created", true}}));

  r = as_admin("PUT", "/sites/not_a domain", "{}");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(as_admin("PUT", "/sites/x.example", R"({"type":"mirror"})").code, 400);
}

TEST_F(FleetTest, ParentDerivation) {
  const auto customer = store::CreateCustomer(
      *st, store::Global(),
      [] {
        store::Customer c;
        c.Name = "Acme";
        return c;
      }(),
      now);
  ASSERT_TRUE(customer) << customer.error().message();
  store::Site top;
  top.Domain = "example.com";
  top.Customer = customer->ID;
  auto put = store::PutSite(*st, store::Global(), top, "", "manual", now);
  ASSERT_TRUE(put);
  const std::int64_t top_id = put->site.ID;
  siteOn("b.example.com");
  ASSERT_TRUE(store::ArchiveSite(*st, store::Global(), "b.example.com", now));
  siteOn("made.example.com");

  struct Case {
    std::string path;
    std::string body;
    std::string stored_as;
    std::string type;
    std::int64_t parent;
  };
  const std::vector<Case> cases = {
      // A new subdomain hangs under the nearest live site above it, with its customer.
      {"shop.example.com", "{}", "shop.example.com", "subdomain", top_id},
      // An archived site in between is passed over.
      {"a.b.example.com", "{}", "a.b.example.com", "subdomain", top_id},
      // "www." names the site itself.
      {"www.example.com", "{}", "example.com", "principal", 0},
      {"www.fresh.example", "{}", "fresh.example", "principal", 0},
      // Two labels have no candidate; an explicit type or parent derives nothing.
      {"example.org", "{}", "example.org", "principal", 0},
      {"alias.example.com", R"({"type":"alias"})", "alias.example.com", "alias", 0},
      {"www.explicit.example.com", R"({"type":"principal"})", "www.explicit.example.com",
       "principal", 0},
      // A site that exists already is updated as it is.
      {"made.example.com", "{}", "made.example.com", "principal", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = as_admin("PUT", "/sites/" + c.path, c.body);
    ASSERT_TRUE(r.code == 200 || r.code == 201) << r.body;
    const json s = r.value()["site"];
    EXPECT_EQ(s["domain"], c.stored_as);
    EXPECT_EQ(s["type"], c.type);
    EXPECT_EQ(s.value("parent_site", std::int64_t{0}), c.parent);
    if (c.parent != 0) {
      EXPECT_EQ(s["customer"], customer->ID);
    }
  }
}

TEST_F(FleetTest, ParentOfNeverTriesTheLastLabel) {
  siteOn("example.com");
  siteOn("deep.example.com");
  EXPECT_EQ(srv->parentOf(store::Global(), "x.y.deep.example.com")->Domain, "deep.example.com");
  EXPECT_EQ(srv->parentOf(store::Global(), "deep.example.com")->Domain, "example.com");
  EXPECT_FALSE(srv->parentOf(store::Global(), "example.com"));
  EXPECT_FALSE(srv->parentOf(store::Global(), "com"));
  EXPECT_FALSE(srv->parentOf(store::Global(), "other.org"));
  // Outside the scope a parent is not there.
  const std::int64_t none = siteOn("z.example.net").ID;
  EXPECT_FALSE(srv->parentOf(scope_of("site", {none}, true), "shop.example.com"));
}

TEST_F(FleetTest, PutReplacesWhatItNamesAndGuardsTheCheckURL) {
  Reply r = as_admin(
      "PUT", "/sites/a.example",
      R"({"tags":["x"],"note":"n","check_url":"https://a.example/health","preset":false})");
  ASSERT_EQ(r.code, 201) << r.body;
  EXPECT_EQ(stored("a.example").CheckURL, "https://a.example/health");
  EXPECT_EQ(stored("a.example").Tags, std::vector<std::string>{"x"});
  // The preset word travels as text.
  r = as_admin("PUT", "/sites/a.example", R"({"preset":"unhosted","tags":["y"]})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(stored("a.example").Preset, "unhosted");
  // Keys left out are emptied.
  r = as_admin("PUT", "/sites/a.example", R"({"preset":false})");
  ASSERT_EQ(r.code, 200) << r.body;
  const store::Site s = stored("a.example");
  EXPECT_TRUE(s.Tags.empty());
  EXPECT_EQ(s.Note, "");
  EXPECT_EQ(s.CheckURL, "");
  EXPECT_EQ(s.Preset, "");

  for (const std::string url : {"ftp://a.example/", "a.example/health", "javascript:alert(1)",
                                "file:///etc/passwd", "HTTPS://a.example/"}) {
    SCOPED_TRACE(url);
    r = as_admin("PUT", "/sites/a.example", json({{"check_url", url}}).dump());
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.value()["error"], "the url must be absolute, http:// or https://");
    r = as_admin("PUT", "/sites/a.example/check-url", json({{"url", url}}).dump());
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.value(),
              json({{"error", "the url must be absolute, http:// or https://"}, {"status", 400}}));
  }
  EXPECT_EQ(stored("a.example").CheckURL, "");

  r = as_admin("PUT", "/sites/A.example/check-url", R"({"url":" http://a.example/up "})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value(), json({{"domain", "a.example"}, {"check_url", "http://a.example/up"}}));
  EXPECT_EQ(stored("a.example").CheckURL, "http://a.example/up");
  r = as_admin("PUT", "/sites/a.example/check-url", R"({"url":"   "})");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(stored("a.example").CheckURL, "");
  EXPECT_EQ(as_admin("PUT", "/sites/none.example/check-url", R"({"url":""})").code, 404);
  core().stopPresets();
}

TEST_F(FleetTest, DeleteRestoreAndPause) {
  hostID("web1", {"127.0.0.2"});
  ASSERT_EQ(as_admin("PUT", "/sites/a.example", R"({"host_name":"web1"})").code, 201);
  const std::int64_t id = stored("a.example").ID;
  ASSERT_FALSE(monitorsOf(id).empty());

  EXPECT_EQ(as_admin("POST", "/sites/a.example/restore").code, 404);  // live
  EXPECT_EQ(as_admin("DELETE", "/sites/a.example").code, 200);
  EXPECT_EQ(as_admin("DELETE", "/sites/a.example").code, 404);  // archived already
  EXPECT_EQ(as_admin("POST", "/sites/a.example/restore").code, 200);
  const store::Site back = stored("a.example");
  EXPECT_TRUE(base::is_zero(back.Archived));
  EXPECT_EQ(back.Host, 0);  // placed nowhere
  for (const auto& m : monitorsOf(id)) EXPECT_FALSE(m.Enabled) << m.Name;

  EXPECT_EQ(as_admin("POST", "/sites/a.example/resume").value(), json({{"ok", true}}));
  for (const auto& m : monitorsOf(id)) EXPECT_TRUE(m.Enabled) << m.Name;
  EXPECT_EQ(as_admin("POST", "/sites/a.example/pause").code, 200);
  for (const auto& m : monitorsOf(id)) EXPECT_FALSE(m.Enabled) << m.Name;
  auto evs = audits();
  EXPECT_EQ(evs[0].Summary, "site.pause");
  EXPECT_EQ(json::parse(evs[0].Data), json({{"domain", "a.example"}}));
  EXPECT_EQ(evs[2].Summary, "site.restore");
  EXPECT_EQ(evs[3].Summary, "site.delete");
  EXPECT_EQ(json::parse(evs[3].Data), json({{"domain", "a.example"}, {"purge", false}}));

  EXPECT_EQ(as_admin("DELETE", "/sites/a.example?purge=1").code, 200);
  EXPECT_EQ(as_admin("GET", "/sites/a.example").code, 404);
  EXPECT_EQ(as_admin("POST", "/sites/a.example/pause").code, 404);
}

TEST_F(FleetTest, PausingASiteWithoutMonitors) {
  const std::int64_t id = siteOn("bare.example").ID;
  (void)core().takeReload();
  Reply r = as_admin("POST", "/sites/bare.example/pause");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.value(), json({{"ok", true}}));
  EXPECT_TRUE(core().takeReload());
  auto evs = audits();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary, "site.pause");
  EXPECT_EQ(evs[0].SubjectID, id);
}

TEST_F(FleetTest, SiteViewAndList) {
  const std::int64_t web1 = hostID("web1", {"127.0.0.2"});
  siteOn("bare.example", "web1");
  Reply r = as_admin("GET", "/sites/bare.example");
  ASSERT_EQ(r.code, 200) << r.body;
  json v = r.value();
  EXPECT_EQ(v["monitors"], json::array());
  EXPECT_EQ(v["incidents"], json::array());
  EXPECT_EQ(v["children"], json::array());
  EXPECT_EQ(v["host"]["id"], web1);

  siteOn("sub.bare.example", "", "subdomain");
  ASSERT_TRUE(as_admin("PUT", "/sites/slow.example", "{}").code == 201);
  ASSERT_TRUE(as_admin("PUT", "/sites/quick.example", "{}").code == 201);
  ASSERT_EQ(as_admin("PUT", "/sites/sub.bare.example",
                     R"({"type":"subdomain","parent_site":)" +
                         std::to_string(stored("bare.example").ID) + R"(,"preset":false})")
                .code,
            200);
  // The HTTP preset checks' last totals order the list by response.
  auto total = [&](const std::string& domain, base::Duration d) {
    for (const auto& m : monitorsOf(stored(domain).ID)) {
      if (m.Source != "preset:http") continue;
      store::CheckUpdate u;
      u.Target = m.Target;
      u.LastTotal = d;
      ASSERT_TRUE(store::UpdateCheck(*st, u, now));
    }
  };
  total("slow.example", 900ms);
  total("quick.example", 100ms);
  auto domains = [&](const std::string& q) {
    std::vector<std::string> out;
    const json v = as_admin("GET", "/sites" + q).value();
    for (const auto& s : v["sites"]) out.push_back(s["domain"]);
    return out;
  };
  auto slowest = domains("?sort=response");
  ASSERT_GE(slowest.size(), 2u);
  EXPECT_EQ(slowest[0], "slow.example");
  EXPECT_EQ(slowest[1], "quick.example");
  EXPECT_EQ(domains("?min_ms=500"), std::vector<std::string>{"slow.example"});
  EXPECT_EQ(domains("?min_ms=").size(), 4u);
  EXPECT_EQ(as_admin("GET", "/sites?min_ms=abc").code, 400);
  EXPECT_EQ(domains("?host=web1"), std::vector<std::string>{"bare.example"});
  EXPECT_EQ(domains("?parent=" + std::to_string(stored("bare.example").ID)),
            std::vector<std::string>{"sub.bare.example"});
  EXPECT_EQ(as_admin("GET", "/sites/bare.example").value()["children"].size(), 1u);

  r = as_admin("GET", "/sites/slow.example");
  v = r.value();
  ASSERT_FALSE(v["monitors"].empty());
  EXPECT_EQ(v["incidents"], json::array());
  EXPECT_TRUE(v["host"].is_null());
}

// A site's view, its monitors with their checks and one monitor's view cost what they show:
// as many reads of the main file for a site of 40 monitors as for one of 160, for every scope
// (a scope is a set of ids the reads are narrowed by, not a read per monitor), and each
// monitor comes with its check and newest result, its secrets withheld from another side.
TEST_F(FleetTest, ASitesReadsCostTheSameWhateverItsMonitors) {
  hostID("web1", {"127.0.0.2"});
  const std::int64_t cust = customerID("big");
  const std::int64_t site = customerSite("big.example", cust, "web1");
  std::int64_t hostOf = stored("big.example").Host;
  int port = 1000;
  // n more port monitors of the customer's on its site, each with a check row and a result.
  auto grow = [&](int n) {
    std::vector<checks::Result> results;
    for (int i = 0; i < n; ++i) {
      const std::string params =
          R"({"host":"127.0.0.2","port":)" + std::to_string(++port) + R"(,"token":"s3"})";
      store::Target t;
      t.Kind = "port";
      t.Key = "port:" + params;
      t.Params = params;
      store::Monitor m;
      m.Name = "p" + std::to_string(port);
      m.Owner = cust;
      m.Site = site;
      m.Timeout = 10;
      auto made = store::CreateMonitor(*st, store::Global(), m, t, now);
      ASSERT_TRUE(made) << made.error().message();
      store::CheckUpdate u;
      u.Target = made->Target;
      u.State = "ok";
      ASSERT_TRUE(store::UpdateCheck(*st, u, now));
      checks::Result r;
      r.Target = made->Target;
      r.Host = hostOf;
      r.TS = now - 1min;
      r.Family = 4;
      r.Status = "ok";
      r.FinalURL = "http://127.0.0.2/?key=s3";
      results.push_back(r);
    }
    ASSERT_TRUE(store::AddResults(*st, results));
  };
  const std::int64_t other = customerID("other");
  const std::vector<std::pair<std::string, std::string>> readers = {
      {"global", admin},
      {"customer", token(scope_of("customer", {cust}, true))},
      {"site", token(scope_of("site", {site}, false))},
      {"host", token(scope_of("host", {stored("big.example").Host}, false))},
      {"another customer", token(scope_of("customer", {other}, false))}};
  const std::vector<std::string> paths = {"/sites/big.example",
                                          "/monitors?site=big.example&checks=1"};
  // The main file's reads of one request.
  auto reads = [&](const std::string& tok, const std::string& path, json& out) {
    const std::uint64_t before = st->main().db().stats().statements;
    const Reply r = ask(tok, "GET", path);
    out = r.value();
    return st->main().db().stats().statements - before;
  };
  std::map<std::pair<std::string, std::string>, std::uint64_t> small;
  grow(40);
  for (const auto& [who, tok] : readers) {
    for (const auto& path : paths) {
      json v;
      small[{who, path}] = reads(tok, path, v);
    }
  }
  grow(120);
  for (const auto& [who, tok] : readers) {
    for (const auto& path : paths) {
      SCOPED_TRACE(who + " " + path);
      json v;
      EXPECT_EQ(reads(tok, path, v), (small[{who, path}])) << "reads grew with the monitors";
      if (who == "another customer") {
        EXPECT_TRUE(v.contains("error")) << v.dump().substr(0, 200);
        continue;
      }
      const json& mons = v["monitors"];
      ASSERT_EQ(mons.size(), 160u);
      for (const json& m : mons) {
        ASSERT_EQ(m["check"]["state"], "ok") << m.dump();
        ASSERT_EQ(m["last"].size(), 1u) << m.dump();
        // The customer's own side and the operators read the check's secrets; the keepers of
        // the site and of the host read that they are set.
        const bool side = who == "global" || who == "customer";
        EXPECT_EQ(m["last"][0]["final_url"],
                  side ? "http://127.0.0.2/?key=s3" : "http://127.0.0.2/?(set)");
      }
    }
  }
}

// A host keeper's put describes and places the site; naming no owner, it keeps the site's
// customer and account. A name that only holds a site's domain in part (an encoded "/", "?"
// or "#") is refused, and nothing of the site it starts with changes.
TEST_F(FleetTest, AKeepersPutKeepsTheOwnersAndANameIsNeverReadInPart) {
  const std::int64_t web1 = hostID("web1", {"127.0.0.2"});
  store::Customer c;
  c.Name = "Acme";
  const auto acme = store::CreateCustomer(*st, store::Global(), c, now);
  ASSERT_TRUE(acme) << acme.error().message();
  for (const char* domain : {"acme.test", "bravo.test"}) {
    store::Site site;
    site.Domain = domain;
    site.Customer = acme->ID;
    site.Note = "as made";
    ASSERT_TRUE(store::PutSite(*st, store::Global(), site, "web1", "manual", now));
  }
  const std::string keeper = token(scope_of("host", {web1}, true), "keeper");
  struct Case {
    std::string path, body;
    int code;
    std::string note;  // acme.test's note afterwards
  };
  const Case cases[] = {
      {"/sites/acme.test", R"({"note":"kept","preset":false})", 200, "kept"},
      {"/sites/acme.test", R"({"note":"placed","host_name":"web1","preset":false})", 200, "placed"},
      {"/sites/acme.test%2F..%2Fbravo.test", R"({"note":"x","preset":false})", 400, "placed"},
      {"/sites/acme.test%2f..%2fbravo.test", R"({"note":"x","preset":false})", 400, "placed"},
      {"/sites/acme.test%3F.bravo.test", R"({"note":"x","preset":false})", 400, "placed"},
      {"/sites/acme.test%23bravo.test", R"({"note":"x","preset":false})", 400, "placed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + " " + k.body);
    const Reply r = ask(keeper, "PUT", k.path, k.body);
    EXPECT_EQ(r.code, k.code) << r.body;
    const store::Site after = stored("acme.test");
    EXPECT_EQ(after.Customer, acme->ID);
    EXPECT_EQ(after.Note, k.note);
    EXPECT_EQ(stored("bravo.test").Note, "as made");
  }
  // Every route that names a site or a host by the path refuses the same.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/sites/acme.test%2F..%2Fbravo.test"},
           {"DELETE", "/sites/acme.test%2F..%2Fbravo.test"},
           {"POST", "/sites/acme.test%2Fx/pause"},
           {"PUT", "/sites/acme.test%2Fx/check-url"},
           {"GET", "/hosts/web1%2F..%2Fweb2"},
           {"PUT", "/alerting/site/acme.test%2Fx"}}) {
    EXPECT_EQ(as_admin(method, path, "{}").code, 400) << method << " " << path;
  }
  EXPECT_EQ(stored("acme.test").Customer, acme->ID);
}

// A customer's site preset fetches the check URL for the customer: one the address guard
// refuses for a customer is refused when it is set, in the guard's words, from either route;
// the operators' own sites keep their check URLs as before.
TEST_F(FleetTest, ACustomersCheckURLTheGuardRefusesIsRefusedOrWarnedWhenSet) {
  store::Customer c;
  c.Name = "Acme";
  const auto acme = store::CreateCustomer(*st, store::Global(), c, now);
  ASSERT_TRUE(acme) << acme.error().message();
  store::Site site;
  site.Domain = "acme.test";
  site.Customer = acme->ID;
  ASSERT_TRUE(store::PutSite(*st, store::Global(), site, "", "manual", now));
  siteOn("ours.test");
  const std::string refused = "check_url: address 10.0.0.5 refused: private, local or reserved";
  // The customer's own side cannot make such a URL work: refused, nothing stored.
  const std::string mine = token(scope_of("customer", {acme->ID}, true));
  Reply r = ask(mine, "PUT", "/sites/acme.test/check-url", R"({"url":"http://10.0.0.5/up"})");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.value()["error"], refused);
  r = ask(mine, "PUT", "/sites/acme.test",
          json({{"check_url", "http://10.0.0.5/up"}, {"preset", false}}).dump());
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.value()["error"], refused);
  EXPECT_EQ(stored("acme.test").CheckURL, "");
  // The operators' side is told the guard's words and the site is stored as asked.
  r = as_admin("PUT", "/sites/acme.test/check-url", R"({"url":"http://10.0.0.5/up"})");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.value()["warning"], refused);
  r = as_admin(
      "PUT", "/sites/acme.test",
      json({{"customer", acme->ID}, {"check_url", "http://10.0.0.5/up"}, {"preset", false}})
          .dump());
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.value()["warning"], refused);
  EXPECT_EQ(stored("acme.test").CheckURL, "http://10.0.0.5/up");
  r = as_admin("PUT", "/sites/acme.test/check-url", R"({"url":"http://acme.test/up"})");
  EXPECT_EQ(r.code, 200);
  EXPECT_FALSE(r.value().contains("warning"));
  r = as_admin("PUT", "/sites/ours.test/check-url", R"({"url":"http://10.0.0.5/up"})");
  EXPECT_EQ(r.code, 200);
  EXPECT_FALSE(r.value().contains("warning"));
  core().stopPresets();
}

TEST_F(FleetTest, SiteScopes) {
  const std::int64_t a = siteOn("a.example").ID;
  siteOn("b.example");
  const std::string site_rw = token(scope_of("site", {a}, true));
  const std::string site_ro = token(scope_of("site", {a}, false));
  // A site scope sees and changes its own site only, and creates none.
  EXPECT_EQ(ask(site_rw, "GET", "/sites/b.example").code, 404);
  EXPECT_EQ(ask(site_rw, "GET", "/sites").value()["sites"].size(), 1u);
  EXPECT_EQ(ask(site_rw, "PUT", "/sites/c.example", R"({"preset":false})").code, 403);
  EXPECT_EQ(ask(site_rw, "PUT", "/sites/a.example", R"({"note":"mine","preset":false})").code, 200);
  EXPECT_EQ(ask(site_rw, "POST", "/sites/a.example/pause").code, 200);
  EXPECT_EQ(ask(site_rw, "POST", "/sites/b.example/pause").code, 404);
  EXPECT_EQ(ask(site_rw, "DELETE", "/sites/a.example").code, 403);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"PUT", "/sites/a.example"},
                                                        {"DELETE", "/sites/a.example"},
                                                        {"POST", "/sites/a.example/pause"},
                                                        {"POST", "/sites/a.example/check"},
                                                        {"PUT", "/sites/a.example/check-url"}}) {
    EXPECT_EQ(ask(site_ro, method, path, "{}").value(),
              json({{"error", "read-only scope"}, {"status", 403}}))
        << method << " " << path;
  }
  EXPECT_EQ(ask(site_ro, "GET", "/problems").value()["problems"].size(), 23u);
  const json first = ask(site_ro, "GET", "/problems").value()["problems"][0];
  EXPECT_EQ(first["tag"], engine::ProblemCatalogue()[0].Tag);
  for (const char* key : {"tag", "label", "means", "do", "whose"}) EXPECT_TRUE(first.contains(key));
}

}  // namespace
}  // namespace kestrane::api::testing
