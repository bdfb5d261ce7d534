// The JSON forms of the inventory, access and alerting records: keys in declared order, empty
// fields left out, zero times where a time is always written, durations in nanoseconds, and
// no secret anywhere.
#include "store/json/records_json.hpp"

#include <gtest/gtest.h>

using namespace kestrane;
using namespace std::chrono_literals;

namespace {

// Whole strings are compared where possible, so a key that is added, lost or moved fails the test
// as well.
TEST(RecordsJSON, ZeroRecordsKeepOnlyTheirAlwaysWrittenKeys) {
  EXPECT_EQ(store::to_json(store::Host{}).dump(),
            R"({"id":0,"name":"","addresses":[],"tags":[],"provider":"","status":"",)"
            R"("created":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(store::to_json(store::Monitor{}).dump(),
            R"({"id":0,"name":"","target":0,"interval":0,"timeout":0,"channels":[],"tags":[],)"
            R"("visibility":"","enabled":false,"source":"","created":"0001-01-01T00:00:00Z"})");
  // Picked apart by key. The absent ones are asked for with contains, because reading a missing
  // key with [] from a const object is undefined.
  const auto site = store::to_json(store::Site{});
  EXPECT_EQ(site["panel_created"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(site["tags"], nlohmann::ordered_json::array());
  EXPECT_FALSE(site.contains("host"));
  EXPECT_FALSE(site.contains("response"));
  // An empty refs is left out, unlike the empty tags above, which stay as an array.
  EXPECT_EQ(store::to_json(store::Scope{}).dump(), R"({"kind":"","write":false})");
}

TEST(RecordsJSON, FilledRecords) {
  store::Token t;
  t.ID = 3;
  t.Prefix = "kt_abcdefgh";
  t.Scope = store::Scope{"host", {1, 2}, false};
  // The extra 250 ms show that fractions are kept and lose their trailing zero: .25, not .250.
  t.Created = base::from_unix(1'700'000'000) + 250ms;
  const auto tj = store::to_json(t);
  EXPECT_EQ(tj.dump(),
            R"({"id":3,"prefix":"kt_abcdefgh","label":"","scope":{"kind":"host","refs":[1,2],)"
            R"("write":false},"created":"2023-11-14T22:13:20.25Z","revoked":false})");

  store::Check c;
  c.Target = 9;
  c.State = "down";
  c.LastTotal = 1500ms;
  c.Problems = {"slow"};
  const auto cj = store::to_json(c);
  // 1500 ms are 1.5 seconds, or 1,500,000,000 ns.
  EXPECT_EQ(cj["last_total"], 1'500'000'000);
  EXPECT_EQ(cj["problems"], nlohmann::ordered_json::array({"slow"}));
  EXPECT_FALSE(cj.contains("last_ttfb"));

  store::Target tg;
  tg.Kind = "http";
  tg.Key = "http:{\"url\":\"https://a.example/\"}";
  // An empty object counts as no parameters. Real ones are written as a nested object, not as a
  // string, so they can be indexed by key.
  tg.Params = "{}";
  EXPECT_FALSE(store::to_json(tg).contains("params"));
  tg.Params = R"({"url":"https://a.example/"})";
  EXPECT_EQ(store::to_json(tg)["params"]["url"], "https://a.example/");

  store::Channel ch;
  ch.Kind = "ntfy";
  ch.Name = "ops";
  ch.Config = "sealed bytes";
  // Searches the full text, so the configuration would be found under whatever key it appeared.
  const std::string chj = store::to_json(ch).dump();
  EXPECT_EQ(chj.find("sealed"), std::string::npos) << chj;
  EXPECT_EQ(store::to_json(ch)["name"], "ops");

  store::Customer cu;
  cu.Name = "Acme";
  cu.Contact = std::map<std::string, std::string>{{"email", "a@acme.example"}};
  EXPECT_EQ(store::to_json(cu)["contact"]["email"], "a@acme.example");
  EXPECT_FALSE(store::to_json(cu).contains("settings"));

  // Filled by position, so the order of the fields in StorageRow matters here.
  EXPECT_EQ(store::to_json(store::StorageRow{4, "2026-03", 10, 20}).dump(),
            R"({"host":4,"month":"2026-03","results":10,"metrics":20})");
}

}  // namespace
