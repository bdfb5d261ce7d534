// The host routes over a real store: putting a host with and without its preset, what the
// body may carry, scopes, archiving against purging, the host view, accounts and placements.
#include "api/fleet_fixture.hpp"
#include "store/inventory/accounts.hpp"

namespace kestrane::api::testing {
namespace {

TEST_F(FleetTest, PutHostCreatesThenUpdatesAndAppliesItsPreset) {
  Reply r = as_admin("PUT", "/hosts/Web1", R"({"addresses":["127.0.0.2"]})");
  ASSERT_EQ(r.code, 201) << r.body;
  json v = r.value();
  EXPECT_EQ(v["host"]["name"], "web1");
  EXPECT_EQ(v["created"], true);
  const std::int64_t id = v["host"]["id"];
  // The host preset gave it its ping, and the plan was asked to follow.
  store::MonitorFilter f;
  f.Host = id;
  auto mons = store::Monitors(*st, store::Global(), f);
  ASSERT_TRUE(mons);
  ASSERT_EQ(mons->size(), 1u);
  EXPECT_EQ((*mons)[0].Name, "web1 ping");
  EXPECT_TRUE(core().takeReload());

  r = as_admin("PUT", "/hosts/web1", R"({"addresses":["127.0.0.2"]})");
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["created"], false);

  // Keys of the host's form that are not stored are accepted and change nothing.
  r = as_admin("PUT", "/hosts/web1", R"({"id":99,"status":"down","name":"other","note":"n"})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["host"]["id"], id);
  EXPECT_EQ(r.value()["host"]["status"], "unknown");
  EXPECT_EQ(r.value()["host"]["name"], "web1");
  EXPECT_EQ(r.value()["host"]["note"], "n");

  auto evs = audits();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2].Summary, "host.put");
  EXPECT_EQ(evs[2].SubjectID, id);
  EXPECT_EQ(json::parse(evs[2].Data), json({{"name", "web1"}, {"created", true}}));
}

TEST_F(FleetTest, PutHostWithoutPresetAndRefusedBodies) {
  Reply r = as_admin("PUT", "/hosts/web2", R"({"addresses":["127.0.0.3"],"preset":false})");
  ASSERT_EQ(r.code, 201) << r.body;
  store::MonitorFilter f;
  f.Host = r.value()["host"]["id"];
  EXPECT_TRUE(store::Monitors(*st, store::Global(), f)->empty());

  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"addr":["127.0.0.2"]})", "body: unknown field \"addr\""},
      {R"({"addresses":"127.0.0.2"})",
       "body: field \"addresses\": a array is expected, not string"},
      {R"({"addresses":[1]})", "body: field \"addresses\": a list of strings is expected"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply bad_put = as_admin("PUT", "/hosts/web2", c.body);
    EXPECT_EQ(bad_put.code, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(bad_put.value()["error"], c.error);
    }
  }
}

// A path name that is no machine's name is refused before anything is stored.
TEST_F(FleetTest, PutHostRefusesNamesNoMachineHas) {
  const auto count = [&] { return as_admin("GET", "/hosts").value()["hosts"].size(); };
  const std::size_t before = count();
  for (const std::string& name :
       std::vector<std::string>{"a%20b", "a%00b", std::string(300, 'a'), "a..b"}) {
    SCOPED_TRACE(name);
    Reply r = as_admin("PUT", "/hosts/" + name, R"({"preset":false})");
    EXPECT_EQ(r.code, 400) << r.body;
    EXPECT_TRUE(r.value()["error"].get<std::string>().starts_with("host name \"")) << r.body;
  }
  // A name holding an encoded "/" is refused by the router before any handler reads it.
  Reply split = as_admin("PUT", "/hosts/a%2Fb", R"({"preset":false})");
  EXPECT_EQ(split.code, 400);
  EXPECT_EQ(split.body, "400 Bad Request: an encoded \"/\" inside a name of the path\n");
  EXPECT_EQ(count(), before);
}

TEST_F(FleetTest, HostWritesFollowTheScope) {
  const std::int64_t web1 = hostID("web1");
  const std::string host_rw = token(scope_of("host", {web1}, true));
  // A host scope updates its own host, never creates one.
  EXPECT_EQ(ask(host_rw, "PUT", "/hosts/web1", R"({"note":"mine"})").code, 200);
  Reply r = ask(host_rw, "PUT", "/hosts/web9", "{}");
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.value()["error"], "host web9: forbidden");
  EXPECT_EQ(ask(host_rw, "DELETE", "/hosts/web1").code, 403);
  // Read-only tokens are turned away by the frame; reads answer within the scope.
  EXPECT_EQ(ask(reader, "PUT", "/hosts/web1", "{}").code, 403);
  EXPECT_EQ(ask(reader, "GET", "/hosts/web1").code, 200);
  const std::int64_t web2 = hostID("web2");
  const std::string other = token(scope_of("host", {web2}, false));
  EXPECT_EQ(ask(other, "GET", "/hosts/web1").code, 404);
  r = ask(other, "GET", "/hosts");
  ASSERT_EQ(r.value()["hosts"].size(), 1u);
  EXPECT_EQ(r.value()["hosts"][0]["name"], "web2");
}

TEST_F(FleetTest, DeleteArchivesOrPurges) {
  hostID("web1");
  hostID("web2");
  hostID("web3");
  EXPECT_EQ(as_admin("DELETE", "/hosts/nope").code, 404);
  EXPECT_EQ(as_admin("DELETE", "/hosts/web1?purge=on").code, 400);   // no answer to "purge?"
  EXPECT_EQ(as_admin("DELETE", "/hosts/web1?purge=no").code, 200);   // archives
  EXPECT_EQ(as_admin("DELETE", "/hosts/web2?purge=yes").code, 200);  // deletes
  EXPECT_EQ(as_admin("DELETE", "/hosts/WEB3?purge=1").code, 200);    // deletes
  auto names = [&](const std::string& q) {
    std::vector<std::string> out;
    const json v = as_admin("GET", "/hosts" + q).value();
    for (const auto& h : v["hosts"]) out.push_back(h["name"]);
    return out;
  };
  EXPECT_TRUE(names("").empty());
  EXPECT_EQ(names("?archived=true"), std::vector<std::string>{"web1"});
  auto evs = audits();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].Summary, "host.delete");
  EXPECT_EQ(json::parse(evs[0].Data), json({{"name", "WEB3"}, {"purge", true}}));
}

TEST_F(FleetTest, HostViewAccountsAndPlacements) {
  const std::int64_t web1 = hostID("web1", {"127.0.0.2"});
  siteOn("a.example", "web1");
  siteOn("b.example");
  ASSERT_TRUE(eng->ApplyHostPreset(store::Global(), "web1", now));
  Reply r = as_admin("GET", "/hosts/web1");
  ASSERT_EQ(r.code, 200) << r.body;
  json v = r.value();
  EXPECT_EQ(v["host"]["id"], web1);
  ASSERT_EQ(v["sites"].size(), 1u);
  EXPECT_EQ(v["sites"][0]["domain"], "a.example");
  ASSERT_EQ(v["monitors"].size(), 1u);
  EXPECT_EQ(v["monitors"][0]["check"]["target"], v["monitors"][0]["target"]);
  EXPECT_FALSE(v["monitors"][0].contains("last"));  // no results yet
  EXPECT_EQ(v["accounts"], json::array());

  store::Account acct;
  acct.Host = web1;
  acct.Name = "alice";
  ASSERT_TRUE(store::PutAccount(*st, store::Global(), acct, now));
  EXPECT_EQ(as_admin("GET", "/accounts?host=web1").value()["accounts"].size(), 1u);
  r = as_admin("GET", "/accounts?host=nohost");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.value(), json({{"accounts", json::array()}}));

  r = as_admin("GET", "/sites/a.example/placements");
  ASSERT_EQ(r.code, 200);
  ASSERT_EQ(r.value()["placements"].size(), 1u);
  EXPECT_EQ(r.value()["placements"][0]["host"], web1);
  EXPECT_EQ(as_admin("GET", "/sites/nowhere.example/placements").code, 404);
}

}  // namespace
}  // namespace kestrane::api::testing
