// The walk and reading builders of the machine charts: per-account series, volumes, sensors,
// cores, counter rates and readings, over small hand-made walks.
#include "api/walk_series.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrane::api::testing {
namespace {

using json = nlohmann::json;

store::Sample walk(std::int64_t ms, std::string extra) {
  store::Sample s;
  s.TS = base::from_millis(ms);
  s.Extra = std::move(extra);
  return s;
}

json plain(const JSON& v) { return json::parse(v.dump()); }

TEST(UserSeries, KeysMemoryAndPeaks) {
  EXPECT_EQ(userKey("container:web", 0), "container:web");
  EXPECT_EQ(userKey("alice", 1001), "uid:1001");
  EXPECT_EQ(userKey("container", 7), "uid:7");

  // Bucket 10 s: walks at 1 s and 5 s share the bucket starting at 0.
  const std::vector<store::Sample> walks = {
      walk(1000, R"({"users":[{"name":"a","uid":1,"cpu":100,"rss":50,"mem":0},
                              {"name":"b","uid":2,"cpu":200,"rss":900,"mem":300},
                              {"name":"container:web","uid":1,"cpu":5,"rss":1}]})"),
      walk(5000, R"({"users":[{"name":"a2","uid":1,"cpu":300,"rss":70},
                              {"name":"b","uid":2,"cpu":200,"mem":300}]})"),
      walk(12000, "not json"),
      walk(13000, R"({"users":[]})"),
      walk(25000, R"({"users":[{"name":"b","uid":2,"cpu":10,"mem":5}]})"),
  };
  const siteUserMap sites = {{"b", {"b.test"}}, {"a2", {}}};
  const userSet set = userSeries(walks, 10'000, sites);
  ASSERT_EQ(set.series.size(), 3u);
  // By CPU over the window: b 410, uid:1 400 (named by the last walk), the container 5.
  json b = plain(to_json(set.series[0]));
  EXPECT_EQ(b, json::parse(R"({"user":"b","pts":[{"t":5000,"cpu":200,"rss":300},
      {"t":25000,"cpu":10,"rss":5}],"sites":["b.test"]})"));
  json a = plain(to_json(set.series[1]));
  // 100 then 300 in one bucket: the mean 200 and the peak 300; "mem" 0 reads "rss".
  EXPECT_EQ(a, json::parse(R"({"user":"a2","pts":[{"t":5000,"cpu":200,"cpu_max":300,"rss":70}]})"));
  EXPECT_EQ(set.series[2].user, "container:web");
  ASSERT_TRUE(set.total);
  // The walks' sums: 305 and 500 CPU (mean 402, peak 500), memory 351 and 370.
  EXPECT_EQ(plain(to_json(*set.total)),
            json::parse(R"({"user":"all users","pts":[{"t":5000,"cpu":402,"cpu_max":500,"rss":370},
                {"t":25000,"cpu":10,"rss":5}]})"));
  EXPECT_EQ(set.starts, (std::vector<std::int64_t>{0, 20'000}));

  const userSet none = userSeries({walk(1000, "{}")}, 10'000, {});
  EXPECT_TRUE(none.series.empty());
  EXPECT_FALSE(none.total);
}

TEST(UserSeries, IdleFillAndOtherAccounts) {
  const std::vector<outPoint> pts = {{15'000, 7, 0, 9}};
  const std::vector<outPoint> filled = fillIdle(pts, {0, 10'000, 30'000}, 10'000);
  ASSERT_EQ(filled.size(), 3u);
  EXPECT_EQ(filled[0].t, 5000);
  EXPECT_EQ(filled[0].cpu, 0);
  EXPECT_EQ(filled[1].cpu, 7);
  EXPECT_EQ(filled[2].t, 35'000);

  // Three site accounts beside the own one: 30, idle and idle average 10; a daemon serving no
  // site is not counted.
  const std::vector<userLine> lines = {
      {"own", {{5000, 500, 0, 1}}, {}},
      {"s1", {{5000, 30, 0, 300}}, {}},
      {"s2", {}, {}},
      {"s3", {}, {}},
      {"daemon", {{5000, 900, 0, 900}}, {}},
  };
  const siteUserMap sites = {{"own", {"own.test"}},
                             {"s1", {"1.test"}},
                             {"s2", {"2.test"}},
                             {"s3", {"3.test"}},
                             {"daemon", {}}};
  auto avg = siteAccounts(lines, "own", sites, {0}, 10'000);
  ASSERT_TRUE(avg);
  EXPECT_EQ(plain(*avg), json::parse(R"({"user":"the machine's other sites","n":3,
      "pts":[{"t":5000,"cpu":10,"rss":100}]})"));
  // The own account alone on the machine: nothing.
  EXPECT_FALSE(siteAccounts({lines[0], lines[4]}, "own", sites, {0}, 10'000));
}

TEST(WalkBuilders, VolumesSensorsCores) {
  const std::int64_t gib = 1'073'741'824;
  const std::int64_t small = 500'000'000;
  auto mounts = [&](std::int64_t smallUsed) {
    return R"({"mounts":[{"path":"/boot","total":)" + std::to_string(small) + R"(,"used":)" +
           std::to_string(smallUsed) + R"(},{"path":"/","total":)" + std::to_string(2 * gib) +
           R"(,"used":0},{"path":"/gone","total":0,"used":5}]})";
  };
  json v = plain(mountSeries(
      {walk(1000, mounts(small * 79 / 100)), walk(2000, mounts(small * 81 / 100))}, 1000));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["path"], "/");
  EXPECT_EQ(v[0]["pts"].size(), 2u);
  EXPECT_EQ(v[1]["path"], "/boot");
  ASSERT_EQ(v[1]["pts"].size(), 1u);
  EXPECT_EQ(v[1]["pts"][0], json::parse(R"({"t":2500,"used":405000000,"pct":81})"));

  v = plain(tempSeries({walk(1000, R"({"temps":{"cpu":50,"nvme":0}})"),
                        walk(9000, R"({"temps":{"cpu":61,"nvme":0,"b":"x"}})")},
                       10'000));
  EXPECT_EQ(
      v, json::parse(R"([{"name":"cpu","peak":61,"pts":[{"t":5000,"c":50},{"t":5000,"c":61}]}])"));

  v = plain(coreSeries({walk(1000, R"({"cores":[2400,0,1800]})")}, 1000));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["name"], "cpu0");
  EXPECT_EQ(v[1], json::parse(R"({"name":"cpu2","pts":[{"t":1500,"c":1800}]})"));
}

// A block larger than its budget is answered at a wider bucket, its first reading in each,
// and past one bucket over the window its last lines are left out; a block that fits keeps
// every point.
TEST(WalkBuilders, BlocksHeldToTheirBytes) {
  std::vector<store::Sample> walks;
  for (int i = 0; i < 100; ++i) {
    walks.push_back(
        walk(i * 1000, R"({"temps":{"a":)" + std::to_string(10 + i) + R"(,"b":50},"cores":[)" +
                           std::to_string(2000 + i) +
                           R"(,1000],"mounts":[{"path":"/","total":2147483648,"used":)" +
                           std::to_string(1000 + i) + "}]}"));
  }
  struct Case {
    const char* block;
    std::function<JSON(std::size_t)> build;
  };
  const Case cases[] = {
      {"temps", [&](std::size_t b) { return tempSeries(walks, 1000, b); }},
      {"cores", [&](std::size_t b) { return coreSeries(walks, 1000, b); }},
      {"mounts", [&](std::size_t b) { return mountSeries(walks, 1000, b); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const json whole = plain(c.build(kBlockBytes));
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole[0]["pts"].size(), 100u);
    const std::size_t budget = whole.dump().size() / 4;
    const json held = plain(c.build(budget));
    EXPECT_LE(held.dump().size(), budget);
    ASSERT_EQ(held.size(), whole.size());  // every line, fewer points
    const json& pts = held[0]["pts"];
    ASSERT_GT(pts.size(), 1u);
    EXPECT_LT(pts.size(), 100u);
    // Buckets of 1000 × 2^k ms, each with its first reading at its middle.
    const std::int64_t w = pts[1]["t"].get<std::int64_t>() - pts[0]["t"].get<std::int64_t>();
    EXPECT_EQ(w % 1000, 0);
    EXPECT_EQ((w / 1000) & (w / 1000 - 1), 0);
    EXPECT_EQ(pts[1]["t"], w + w / 2);
    json first = whole[0]["pts"][w / 1000];
    first["t"] = w + w / 2;
    EXPECT_EQ(pts[1], first) << "the first reading of the bucket, at its middle";
    // One bucket over the window is still too much for a tiny budget: lines go.
    const json tiny = plain(c.build(70));
    EXPECT_LE(tiny.dump().size(), 70u);
    EXPECT_LT(tiny.size(), whole.size());
  }
}

// The same for the accounts: readings merged into the wider bucket, the least busy left out
// past one bucket.
TEST(UserSeries, HeldToTheirBytes) {
  std::vector<store::Sample> walks;
  for (int i = 0; i < 100; ++i) {
    walks.push_back(walk(i * 1000, R"({"users":[{"name":"busy","uid":1,"cpu":)" +
                                       std::to_string(i % 2 == 0 ? 100 : 300) + R"(,"rss":)" +
                                       std::to_string(1000 + i) +
                                       R"(},{"name":"idle","uid":2,"cpu":1,"rss":5}]})"));
  }
  userSet whole = userSeries(walks, 1000, {});
  ASSERT_EQ(whole.series.size(), 2u);
  EXPECT_EQ(whole.series[0].pts.size(), 100u);
  userSet kept = whole;
  holdUsers(kept, 1000);
  auto lines = [](const std::vector<userLine>& ls) {
    JSON out = JSON::array();
    for (const userLine& l : ls) out.push_back(to_json(l));
    return out;
  };
  EXPECT_EQ(lines(kept.series), lines(whole.series));

  const std::size_t budget = lines(whole.series).dump().size() / 4;
  userSet held = whole;
  holdUsers(held, 1000, budget);
  const JSON out = lines(held.series);
  EXPECT_LE(out.dump().size(), budget);
  ASSERT_EQ(held.series.size(), 2u);
  const json busy = plain(out)[0];
  EXPECT_EQ(busy["user"], "busy");
  ASSERT_GT(busy["pts"].size(), 1u);
  // 100 and 300 alternate: every wider bucket reads a mean of 200 and a peak of 300.
  EXPECT_EQ(busy["pts"][1]["cpu"], 200);
  EXPECT_EQ(busy["pts"][1]["cpu_max"], 300);
  ASSERT_TRUE(held.total);
  EXPECT_EQ(held.total->pts.size(), busy["pts"].size());
  EXPECT_EQ(held.starts.size(), held.total->pts.size());

  userSet tiny = whole;
  holdUsers(tiny, 1000, 120);
  ASSERT_EQ(tiny.series.size(), 1u);  // the idle account goes first
  EXPECT_EQ(tiny.series[0].user, "busy");
}

TEST(WalkBuilders, CounterRates) {
  auto nft = [](std::int64_t ms, std::int64_t n) {
    return walk(ms, R"({"nft":{"drop":)" + std::to_string(n) + "}}");
  };
  // 100, 160, a reset to 10, 70, all in one bucket: 120 over 120 counted seconds.
  json v = plain(counterRates({nft(0, 100), nft(60'000, 160), nft(120'000, 10), nft(180'000, 70)},
                              600'000, "nft"));
  EXPECT_EQ(v, json::parse(R"([{"name":"drop","pts":[{"t":300000,"n":120,"v":1.0}],"total":70}])"));
  EXPECT_TRUE(counterRates({nft(0, 1)}, 1000, "nft").is_null());
  // Two walks at one instant: no pair, an empty list. A walk with a non-integer counter is
  // no walk.
  EXPECT_EQ(plain(counterRates({nft(0, 1), nft(0, 5)}, 1000, "nft")), json::array());
  EXPECT_TRUE(counterRates({nft(0, 1), walk(5, R"({"nft":{"drop":1.5}})")}, 1000, "nft").is_null());

  EXPECT_FALSE(bindSeries({walk(0, R"({"bind":{"version":"9.18","zones":3}})"),
                           walk(1000, R"({"bind":{"version":"9.18","zones":4}})")},
                          1000));
  auto bind = bindSeries({walk(0, R"({"bind":{"version":"9.16","q":10,"boot":5.9}})"),
                          walk(2000, R"({"bind":{"version":"9.18","q":30,"zones":4.2}})")},
                         1000);
  ASSERT_TRUE(bind);
  EXPECT_EQ(plain(*bind), json::parse(R"({"rates":{"q":[{"t":2500,"v":10.0}]},"version":"9.18",
      "zones":4,"boot":5})"));
}

TEST(WalkBuilders, Readings) {
  auto res = [](std::int64_t ms, std::string extra) {
    checks::Result r;
    r.TS = base::from_millis(ms);
    r.Extra = std::move(extra);
    return r;
  };
  struct Case {
    const char* kind;
    std::vector<checks::Result> rows;
    const char* want;
  };
  const Case cases[] = {
      {"raid",
       {res(1, R"({"arrays":[{"name":"md0","active":2,"progress":35.5}]})")},
       R"({"unit":"devices","series":[{"name":"md0 devices","pts":[{"t":1,"v":2.0}]},
           {"name":"md0 rebuilding %","pts":[{"t":1,"v":35.5}]}]})"},
      {"smart",
       {res(1, R"({"disks":[{"name":"sda","errors":0,"reallocs":0,"pending":0}]})")},
       R"({"unit":"count","series":[]})"},
      {"disk",
       {res(2, R"({"volumes":[{"path":"/","total":100,"used":0}]})"),
        res(1, R"({"volumes":[{"path":"/","total":0,"used":5}]})")},
       R"({"unit":"%","series":[{"name":"/","pts":[{"t":1,"v":0.0},{"t":2,"v":0.0}]}]})"},
      {"temp",
       {res(1, R"({"sensors":{"b":40,"a":0}})")},
       R"({"unit":"°C","series":[{"name":"a","pts":[{"t":1,"v":0.0}]},
           {"name":"b","pts":[{"t":1,"v":40.0}]}]})"},
      // The unit comes from the kind even when the extra does not read.
      {"uptime", {res(1, "{bad")}, R"({"unit":"days","series":[]})"},
      {"load", {res(1, R"({"days":3})")}, R"({"unit":"count","series":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain(readingSeries(c.kind, c.rows)), json::parse(c.want)) << c.kind;
  }
}

}  // namespace
}  // namespace kestrane::api::testing
