// The route table, the self-description, the version and the status routes.
#include <map>
#include <set>

#include "api/fixture.hpp"
#include "store/inventory/hosts.hpp"

namespace kestrane::api::testing {
namespace {

// Checks what the API says about itself, sending requests through the fixture's in-process router.
// The route table is the base: each route is one method on one path, and the served description
// nests methods under paths, so the 119 routes and 90 distinct paths counted here must come back
// as 119 operations under 90 path objects. The write flag travels the same way, as a sentence on
// 62 operations. The version and status tests then fix which keys an actor gets and how an engine
// that never started and an empty store are shown. Adding or moving a route means changing the
// numbers in both route tests.
TEST_F(APITest, RouteTableIsComplete) {
  const auto& routes = srv->routes();
  ASSERT_EQ(routes.size(), 119u);
  std::map<std::string, int> methods;
  int writes = 0;
  std::set<std::string> paths;
  for (const auto& r : routes) {
    ++methods[r.method];
    writes += r.write ? 1 : 0;
    paths.insert(r.path);
  }
  EXPECT_EQ(methods["GET"], 51);
  EXPECT_EQ(methods["POST"], 32);
  EXPECT_EQ(methods["PUT"], 19);
  EXPECT_EQ(methods["DELETE"], 17);
  EXPECT_EQ(writes, 62);
  EXPECT_EQ(paths.size(), 90u);
  EXPECT_EQ(routes.front().path, "/status");
  EXPECT_EQ(routes.back().path, "/import");
  EXPECT_EQ(routes[82].summary,
            "Subscribe the session's account to a subject within its scope (subject_kind, "
            "host|site|monitor, channel, min_severity)");
}

// Rebuilds the route table's totals from the served JSON, so a route that is registered but left
// out of the description, or the reverse, shows up as a count that is off.
TEST_F(APITest, DescriptionListsEveryRoute) {
  // Any authenticated actor gets the whole description.
  const std::string tok = token(scope_of("global", {}, false));
  Reply r = call("GET", "/api/v1/openapi.json", {{"Authorization", "Bearer " + tok}});
  ASSERT_EQ(r.code, 200);
  json doc = r.value();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["info"]["title"], "Kestrane API");
  EXPECT_EQ(doc["servers"], json::parse(R"([{"url":"/api/v1"}])"));
  EXPECT_EQ(doc["security"], json::parse(R"([{"bearer":[]}])"));
  EXPECT_EQ(doc["paths"].size(), 90u);
  int ops = 0, described = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      ++ops;
      if (op.contains("description")) {
        ++described;
        EXPECT_EQ(op["description"], "Requires a read-write token.");
      }
      EXPECT_EQ(op["responses"].size(), 4u);
      EXPECT_EQ(op["tags"].size(), 1u);
      // Holds in both directions: a path with a placeholder must list parameters, and one without
      // must omit the key instead of carrying an empty array.
      EXPECT_EQ(op.contains("parameters"), path.find('{') != std::string::npos) << path;
    }
  }
  EXPECT_EQ(ops, 119);
  EXPECT_EQ(described, 62);

  // Parameters follow the order of the placeholders in the path, here id and then uid.
  const json& del = doc["paths"]["/published/{id}/updates/{uid}"]["delete"];
  ASSERT_EQ(del["parameters"].size(), 2u);
  EXPECT_EQ(del["parameters"][0],
            json::parse(R"({"in":"path","name":"id","required":true,"schema":{"type":"string"}})"));
  EXPECT_EQ(del["parameters"][1]["name"], "uid");
  EXPECT_EQ(del["description"], "Requires a read-write token.");
  // A PUT without the write flag: the route is open to read-only tokens as far as the router is
  // concerned, so the description must not claim otherwise.
  EXPECT_FALSE(doc["paths"]["/channels/{name}"]["put"].contains("description"));
  EXPECT_EQ(doc["paths"]["/alerting/{scope}/{ref}"]["put"]["parameters"][1]["name"], "ref");

  // Keys come out sorted at every level.
  EXPECT_LT(r.body.find("\"components\""), r.body.find("\"info\""));
  // The closing quote is part of the search, so a longer path that starts with /hosts/{name}
  // cannot match. The two searches below start from this offset to skip the methods of earlier
  // paths.
  const auto at = r.body.find("\"/hosts/{name}\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(r.body.find("\"delete\"", at), r.body.find("\"get\"", at));
  EXPECT_EQ(r.body.back(), '\n');
}

TEST_F(APITest, VersionShowsVitalsToGlobalActorsOnly) {
  srv->Version = "1.2.3";
  const std::string global = token(store::Global());
  Reply r = call("GET", "/api/v1/version", {{"Authorization", "Bearer " + global}});
  ASSERT_EQ(r.code, 200);
  json v = r.value();
  EXPECT_EQ(v["version"], "1.2.3");
  EXPECT_GT(v["schema"].get<int>(), 0);
  // The fixture never starts the engine, so the start time is the zero time, written as year 1.
  EXPECT_EQ(v["started"], "0001-01-01T00:00:00Z");
  ASSERT_TRUE(v.contains("scheduler"));
  for (const char* k : {"Entries", "Running", "Pending", "Runs", "Skipped", "Postponed", "Slides",
                        "SlideSum", "SlideMax"}) {
    EXPECT_TRUE(v["scheduler"].contains(k)) << k;
  }
  ASSERT_TRUE(v.contains("storage"));
  EXPECT_TRUE(v["storage"].contains("kestrane.db"));

  // A host-scoped read-only actor (a console account) sees the three plain keys only.
  store::Host h;
  h.Name = "web1";
  auto put = store::PutHost(*st, store::Global(), h, now);
  ASSERT_TRUE(put);
  // The scope needs the ID the store gave the host, so the host has to be stored first.
  const std::string ck = cookie("hosty", scope_of("host", {put->host.ID}, false));
  r = call("GET", "/api/v1/version", {{"Cookie", ck}});
  ASSERT_EQ(r.code, 200);
  v = r.value();
  // The exact size also catches a new key that reaches scoped actors by mistake, which the check
  // for scheduler alone would miss.
  EXPECT_EQ(v.size(), 3u) << r.body;
  EXPECT_FALSE(v.contains("scheduler"));
}

TEST_F(APITest, StatusOfAFreshDirectory) {
  const std::string tok = token(store::Global());
  Reply r = call("GET", "/api/v1/status", {{"Authorization", "Bearer " + tok}});
  ASSERT_EQ(r.code, 200);
  json s = r.value();
  // With no host stored this reads as null, not as an empty array, while the counts below are
  // plain zeros.
  EXPECT_TRUE(s["hosts"].is_null());
  EXPECT_TRUE(s["core"].is_null());
  EXPECT_EQ(s["sites"], 0);
  EXPECT_EQ(s["targets"], 0);
  EXPECT_EQ(s["blind"], false);
  EXPECT_EQ(s["blind_since"], "0001-01-01T00:00:00Z");
  // The reason is left out while blind is false, but blind_since stays and carries the zero time.
  EXPECT_FALSE(s.contains("blind_why"));
}

}  // namespace
}  // namespace kestrane::api::testing
