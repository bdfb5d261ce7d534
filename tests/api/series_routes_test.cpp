// The chart window and bucket, a check's series route (values, last reading, comparison with
// the machine's other sites) and the service's own route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api/chart.hpp"
#include "api/estate.hpp"
#include "checks/self.hpp"
#include "store/frame/month.hpp"
#include "store/results/results.hpp"
#include "support/time.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

// Each query is parsed once and used twice: chartWindowOf gives the window, then bucketMs takes
// that same window together with the request and gives the bucket. A wrong window can therefore
// show up as a wrong bucket too.
TEST(ChartWindow, WindowBucketRaiseAndHolds) {
  const base::Time now = base::from_unix(1'750'000'000);
  const std::int64_t nowMs = base::to_millis(now);
  const std::int64_t hour = 3'600'000;
  struct Case {
    const char* query;
    // All three are in milliseconds. Where the query gives no usable bucket, the expected one is
    // the span divided by 240 and rounded down: six hours are 21,600,000 ms and give 90,000, and
    // the 10,000,000 ms from 1749990000000 to now give 41,666.
    std::int64_t from, to, bucket;
  };
  // Two lower limits meet in these rows. The floor is 1000 ms: one minute over 240 would be 250
  // and becomes 1000, while five minutes give 1250 and stand. The raise is the span over 5000:
  // thirty days are 2,592,000,000 ms, so a requested 1000 becomes 518,400, and 500 over six hours
  // becomes 4320. Over one hour that quotient is just 720, so for bucket=500 the floor decides.
  const Case cases[] = {
      {"", nowMs - 6 * hour, nowMs, 90'000},
      {"since=7d", nowMs - 168 * hour, nowMs, 2'520'000},
      {"since=-7d", nowMs - 168 * hour, nowMs, 2'520'000},
      {"since=90m", nowMs - 90 * 60'000, nowMs, 22'500},
      {"since=24h", nowMs - 24 * hour, nowMs, 360'000},
      // What does not read is ignored here (the routes refuse it before, query_params.cpp).
      {"since=0", nowMs - 6 * hour, nowMs, 90'000},
      {"since=-", nowMs - 6 * hour, nowMs, 90'000},
      {"since=7", nowMs - 6 * hour, nowMs, 90'000},
      {"from=12x&to=&bucket=abc", nowMs - 6 * hour, nowMs, 90'000},
      // A decimal from wins over since; since counts back from now, not from to.
      {"since=-1h&from=1749990000000", 1'749'990'000'000, nowMs, 41'666},
      {"since=-1h&to=1749999000000", nowMs - hour, 1'749'999'000'000, 10'833},
      // Small buckets and small windows: at least a second.
      {"bucket=500&since=1h", nowMs - hour, nowMs, 1000},
      {"bucket=0", nowMs - 6 * hour, nowMs, 90'000},
      {"bucket=-5", nowMs - 6 * hour, nowMs, 90'000},
      {"since=1m", nowMs - 60'000, nowMs, 1000},
      {"since=5m", nowMs - 300'000, nowMs, 1250},
      {"bucket=60000", nowMs - 6 * hour, nowMs, 60'000},
      // A reversed window has a negative span: the smallest bucket.
      {"from=1750000000000&to=1749999000000", 1'750'000'000'000, 1'749'999'000'000, 1000},
      // The raise: at most about 5,000 buckets, whatever was asked.
      {"since=-30d&bucket=1000", nowMs - 720 * hour, nowMs, 518'400},
      {"bucket=500", nowMs - 6 * hour, nowMs, 4320},
      // The holds: the window within [epoch, 2200-01-01], a bucket of at most ten years.
      {"from=-5", 0, nowMs, nowMs / 240},
      {"since=2000000h", 0, nowMs, nowMs / 240},
      {"since=36600d", 0, nowMs, nowMs / 240},
      {"to=99999999999999999", nowMs - 6 * hour, kChartEndMs, 22'950'583'333},
      {"bucket=9223372036854775807", nowMs - 6 * hour, nowMs, kMaxBucketMs},
      {"from=-9223372036854775808&to=9223372036854775807", 0, kChartEndMs, kChartEndMs / 240},
  };
  for (const Case& c : cases) {
    http::Request r("GET", std::string("/x?") + c.query);
    const chartWindow w = chartWindowOf(r, now);
    EXPECT_EQ(base::to_millis(w.from), c.from) << c.query;
    EXPECT_EQ(base::to_millis(w.to), c.to) << c.query;
    EXPECT_EQ(bucketMs(r, w.from, w.to), c.bucket) << c.query;
  }
  // The time is rounded down to a multiple of the bucket and half a bucket is added: 12,345 goes
  // to 12,000 and then 12,500. The next two lines pin the edge: 59,999 still belongs to the first
  // minute, 60,000 opens the second.
  EXPECT_EQ(bucketMiddle(12'345, 1000), 12'500);
  EXPECT_EQ(bucketMiddle(59'999, 60'000), 30'000);
  EXPECT_EQ(bucketMiddle(60'000, 60'000), 90'000);
}

// A chart reads from somewhat before its window. The expected margin is a sixth of the span but at
// least ten minutes, and it is counted from the start of the window.
TEST(ChartWindow, LookBack) {
  const base::Time to = base::from_unix(1'750'000'000);
  struct Case {
    base::Duration span, back;
  };
  // 24h gains 4h, a sixth of it. 5min would gain 50 seconds and gets the ten minutes instead. 1h
  // is where both rules give the same margin. A reversed window of -1h also gets ten minutes, so
  // its start stays 50 minutes after its end.
  const Case cases[] = {{1h, 70min}, {24h, 28h}, {5min, 15min}, {-1h, -50min}};
  for (const Case& c : cases) {
    EXPECT_EQ(lookBackFrom(to - c.span, to), to - c.back)
        << std::chrono::duration_cast<std::chrono::minutes>(c.span).count();
  }
  // The span here is about 55 years, so a sixth of it reaches back long before 1970. The start is
  // held at base::Time{} instead of going below it.
  EXPECT_EQ(lookBackFrom(base::from_millis(60'000), to), base::Time{});
}

// Estate shared by the chart tests: one host, one site on it and an administrator's token. Tests
// create monitors, store rows with result() and add(), then read them back over the route with
// series().
class SeriesRoutes : public EstateTest {
 protected:
  void SetUp() override {
    EstateTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // lines below would go on to use an estate that was not fully built.
    if (HasFatalFailure()) return;
    admin = token(store::Global(), "admin");
    web = host("web1");
    siteID = site("a.example", "web1");
  }
  // The host is optional because 0 is a real value here: the rows of the core checks are stored
  // under host 0. Leaving the argument out means web1.
  checks::Result result(std::int64_t target, base::Time ts, std::int64_t totalMs,
                        std::string extra = "", std::optional<std::int64_t> on = std::nullopt) {
    checks::Result r;
    r.Target = target;
    r.Host = on.value_or(web);
    r.TS = ts;
    r.Status = "ok";
    r.Total = std::chrono::milliseconds(totalMs);
    r.Extra = std::move(extra);
    return r;
  }
  // ASSERT_TRUE needs a function returning void, and its failure leaves add() but not the calling
  // test, which then goes on without the rows.
  void add(std::vector<checks::Result> rows) {
    auto r = store::AddResults(*st, rows);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The status is checked with EXPECT so that the body can still be returned. Tests of refused
  // requests pass the expected code and then look at the error text.
  json series(const std::string& path, int want = 200) {
    Reply r = get(admin, path);
    EXPECT_EQ(r.code, want) << path << ": " << r.body;
    return r.value();
  }

  std::string admin;
  std::int64_t web = 0;
  std::int64_t siteID = 0;
};

TEST_F(SeriesRoutes, CheckSeriesWindowAndPoints) {
  // The window's bounds are written in the local zone, so the zone is fixed to make the offsets
  // below predictable. The times of the points are in UTC regardless, which the check for "Z"
  // shows.
  support::ZoneFor paris("Europe/Paris");
  const store::Monitor m = monitor("a", siteID, 0);
  // Both rows must fall into one bucket. With buckets of 90 seconds counted from the epoch they
  // lie 40 and 70 seconds into the same one, so a single point comes back with n = 2 and a mean of
  // (10 + 30) / 2 = 20.
  add({result(m.Target, now - 1h, 10), result(m.Target, now - 1h + 30s, 30)});
  const std::string path = "/targets/" + std::to_string(m.Target) + "/series";

  json v = series(path);
  EXPECT_EQ(v["bucket"], 90'000);
  EXPECT_EQ(v["since"], "2025-06-15T11:06:40+02:00");
  EXPECT_EQ(v["until"], "2025-06-15T17:06:40+02:00");
  ASSERT_EQ(v["series"].size(), 1u);
  EXPECT_EQ(v["series"][0]["n"], 2);
  EXPECT_DOUBLE_EQ(v["series"][0]["total"].get<double>(), 20.0);
  const std::string t = v["series"][0]["t"];
  EXPECT_TRUE(t.ends_with("Z")) << t;
  // No fields were asked for, so the block is absent altogether rather than empty.
  EXPECT_FALSE(v.contains("values"));

  EXPECT_EQ(series(path + "?since=-30d&bucket=1000")["bucket"], 518'400);
  json early = series(path + "?from=-5");
  // The start is held at the epoch, which in Paris is one o'clock with the winter offset of
  // +01:00, not the +02:00 of the June dates above.
  EXPECT_EQ(early["since"], "1970-01-01T01:00:00+01:00");
  EXPECT_EQ(series(path + "?bucket=9223372036854775807")["bucket"], kMaxBucketMs);
  // A window held at the epoch reads nothing, not everything up to now.
  EXPECT_EQ(series(path + "?from=-5&to=-5")["series"], json::array());

  // Unknown, or out of the actor's sight: 404 either way.
  EXPECT_EQ(series("/targets/999999/series", 404)["error"], "target #999999: not found");
  // An id that does not parse is looked up as 0 and ends as the same 404 as an unknown target, not
  // as a 400.
  EXPECT_EQ(series("/targets/abc/series", 404)["error"], "target #0: not found");
  const std::int64_t web2 = host("web2");
  // This actor sees web2 alone, while the target belongs to a site on web1. The path is the one
  // that answered 200 to the administrator.
  const std::string other = token(scope_of("host", {web2}), "other");
  EXPECT_EQ(get(other, path).code, 404);
}

TEST_F(SeriesRoutes, ValuesAndTheLastReading) {
  const store::Monitor rare = monitor("rare", siteID, 0, "tls");
  const store::Monitor often = monitor("often", siteID, 0, "tls");
  const std::string cert = R"({"cert":{"days_left":30}})";
  // The request gives no window, so the default six hours apply: the reading from 30 hours ago
  // lies outside them, the one from an hour ago inside.
  add({result(rare.Target, now - 30h, 5, cert), result(often.Target, now - 1h, 5, cert)});
  auto path = [](std::int64_t id, const std::string& q) {
    return "/targets/" + std::to_string(id) + "/series?" + q;
  };

  // Nothing in the window holds the field: the newest reading stands in.
  json v = series(path(rare.Target, "fields=cert.days_left"));
  EXPECT_EQ(v["values"], json::array());
  EXPECT_EQ(v["last"]["extra"]["cert"]["days_left"], 30);
  // This is the reading's own time, now minus 30 hours, so a caller can tell how old the value is.
  EXPECT_EQ(v["last"]["t"], "2025-06-14T09:06:40Z");

  v = series(path(often.Target, "fields=cert.days_left"));
  ASSERT_EQ(v["values"].size(), 1u);
  EXPECT_EQ(v["values"][0]["avg"]["cert.days_left"], 30.0);
  // The window has a reading of its own, so no older one is offered beside it.
  EXPECT_FALSE(v.contains("last"));

  // Only the first eight fields are read.
  const std::string eight = "a,b,c,d,e,f,g,h,";
  // cert.days_left is ninth in this list and is dropped. The row is still returned, with nothing
  // in avg. In the next request the field is eighth and is read.
  v = series(path(often.Target, "fields=" + eight + "cert.days_left"));
  EXPECT_EQ(v["values"][0]["avg"], json::object());
  v = series(path(often.Target, "fields=a,b,c,d,e,f,g,cert.days_left,h"));
  EXPECT_EQ(v["values"][0]["avg"]["cert.days_left"], 30.0);

  // A failed values read leaves the block out, with a warning; the series still answers.
  v = series(path(often.Target, "fields=Bad,X.Y"));
  EXPECT_FALSE(v.contains("values"));
  EXPECT_TRUE(v.contains("series"));
  EXPECT_TRUE(logged("values for a chart"));
}

// Four sites share web1. Besides the target under test, the machine gets two peers that count and
// three monitors that must not add to them: another kind, a disabled one, and a second monitor on
// an already counted target.
TEST_F(SeriesRoutes, ComparisonWithTheMachinesOtherSites) {
  const store::Monitor own = monitor("own", siteID, 0);
  const std::int64_t b = site("b.example", "web1");
  const std::int64_t c = site("c.example", "web1");
  const std::int64_t d = site("d.example", "web1");
  const store::Monitor pb = monitor("pb", b, 0);
  const store::Monitor pc = monitor("pc", c, 0);
  // The other kind and the disabled monitor get rows of 900 ms, so either one slipping into the
  // comparison would pull the mean far from 30.
  const store::Monitor dns = monitor("pdns", c, 0, "dns");
  const store::Monitor off = monitor("off", d, 0);
  ASSERT_TRUE(store::SetMonitorEnabled(*st, store::Global(), off.ID, false, now));
  // The same parameters on another site share pb's target: counted once.
  store::Target shared;
  // Kind and key repeat those of pb's target, and that is what makes the two monitors share it.
  // Site d has no other enabled monitor, so it adds no peer of its own.
  shared.Kind = "http";
  shared.Key = "http:pb";
  store::Monitor again;
  again.Name = "pb-on-d";
  again.Site = d;
  ASSERT_TRUE(store::CreateMonitor(*st, store::Global(), again, shared, now));
  add({result(own.Target, now - 1h, 10), result(pb.Target, now - 1h, 20),
       result(pc.Target, now - 1h, 40), result(dns.Target, now - 1h, 900),
       result(off.Target, now - 1h, 900)});
  const std::string path = "/targets/" + std::to_string(own.Target) + "/series?";

  json v = series(path + "compare=1");
  EXPECT_EQ(v["host"], "web1");
  EXPECT_EQ(v["peers_n"], 2);
  ASSERT_EQ(v["peers"].size(), 1u);
  EXPECT_EQ(v["peers"][0]["targets"], 2);
  // The mean of the two peers, (20 + 40) / 2. The target's own 10 ms is left out: with it there
  // would be three targets and a mean of about 23.3.
  EXPECT_DOUBLE_EQ(v["peers"][0]["total"].get<double>(), 30.0);
  EXPECT_TRUE(v.contains("series"));

  // The "only" parameter narrows the answer to one part but does not switch the comparison on:
  // without compare=1, further down, only=peers leaves just the window and the bucket.
  v = series(path + "compare=1&only=peers");
  EXPECT_FALSE(v.contains("series"));
  EXPECT_TRUE(v.contains("peers"));
  v = series(path + "compare=1&only=user");
  EXPECT_EQ(v["host"], "web1");
  EXPECT_FALSE(v.contains("peers"));
  EXPECT_FALSE(v.contains("series"));
  v = series(path + "only=peers");
  std::vector<std::string> keys;
  for (const auto& [k, x] : v.items()) keys.push_back(k);
  // Comparing the complete key list catches a block that should not be there, which single
  // contains() checks would miss.
  EXPECT_EQ(keys, (std::vector<std::string>{"bucket", "since", "until"}));

  // A monitor with neither site nor host has nothing to compare with.
  const store::Monitor loose = monitor("loose", 0, 0);
  v = series("/targets/" + std::to_string(loose.Target) + "/series?compare=1");
  EXPECT_FALSE(v.contains("host"));
}

// The requests are built by hand and given straight to the handler because their context has to be
// cancelled before it runs. Both chart routes are covered.
TEST_F(SeriesRoutes, ACancelledRequestWritesNothing) {
  const store::Monitor m = monitor("a", siteID, 0);
  add({result(m.Target, now - 1h, 10)});
  for (const char* target : {"/api/v1/targets/ID/series?compare=1&fields=x", "/api/v1/self"}) {
    std::string url = target;
    // "ID" is a placeholder for the target created above. The second URL has none and passes
    // unchanged.
    if (auto at = url.find("ID"); at != std::string::npos) {
      url.replace(at, 2, std::to_string(m.Target));
    }
    http::Request r("GET", url);
    r.headers().add("Authorization", "Bearer " + admin);
    const base::Context ended = base::Context::background().with_cancel();
    ended.cancel();
    r.set_context(ended);
    http::Recorder rec;
    srv->handler()(r, rec);
    // A recorder nobody wrote to keeps status 0, so this also rules out an error reply, not just a
    // successful one.
    EXPECT_EQ(rec.status(), 0) << url;
    EXPECT_EQ(rec.body(), "") << url;
  }
}

// Calls the method that adds the silences block directly, to tell three outcomes apart: an empty
// block when there is nothing to show, no block and a warning when the read fails, and no block
// without a warning when the request was already cancelled.
TEST_F(SeriesRoutes, SilencesBlock) {
  struct Case {
    const char* name;
    // 424242 is not a host of this estate, and that is what makes the read fail.
    std::int64_t host;
    bool cancelled;
    bool present, warned;
  };
  const Case cases[] = {
      {"a host without samples", web, false, true, false},
      {"a failed read", 424242, false, false, true},
      {"a failed read of a cancelled request", 424242, true, false, false},
  };
  for (const Case& c : cases) {
    http::Request r("GET", "/x");
    if (c.cancelled) {
      const base::Context ended = base::Context::background().with_cancel();
      ended.cancel();
      r.set_context(ended);
    }
    // Log lines pile up over the cases, so each case compares with the count taken just before its
    // call. Otherwise the second case's warning would be counted for the third.
    const std::size_t before = lines().size();
    JSON out = JSON::object();
    srv->silences(r, out, c.host, now - 6h, now, 90'000);
    EXPECT_EQ(out.contains("silences"), c.present) << c.name;
    if (c.present) {
      EXPECT_EQ(out["silences"], JSON::array()) << c.name;
    }
    EXPECT_EQ(lines().size() > before, c.warned) << c.name;
  }
}

// Adds the service's own checks to the estate. The /self route finds them by the monitor's source,
// and their rows are stored under host 0.
class SelfRoute : public SeriesRoutes {
 protected:
  store::Monitor coreMonitor(const std::string& name, const std::string& source) {
    store::Target t;
    t.Kind = name;
    t.Key = name + ":core";
    store::Monitor m;
    m.Name = name;
    m.Source = source;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now);
    EXPECT_TRUE(made) << made.error().message();
    // On failure an empty monitor is returned, since EXPECT does not stop the test and the
    // function must return something.
    return made ? *made : store::Monitor{};
  }
  static std::vector<std::string> keys(const json& v) {
    std::vector<std::string> out;
    for (const auto& [k, x] : v.items()) out.push_back(k);
    return out;
  }
};

TEST_F(SelfRoute, AdministratorsOnly) {
  const std::pair<const char*, std::int64_t> scopes[] = {{"host", web}, {"site", siteID}};
  for (const auto& [kind, ref] : scopes) {
    // Even a scope that covers web1 or its site does not open this route, and the answer is a
    // plain 404 that does not say the route exists for others.
    const std::string tok = token(scope_of(kind, {ref}), kind);
    Reply r = get(tok, "/self");
    EXPECT_EQ(r.code, 404) << kind;
    EXPECT_EQ(r.value()["error"], "not found") << kind;
  }
  // Without the core checks: only the window, the bucket, the scheduler and the start.
  json v = series("/self");
  EXPECT_EQ(keys(v),
            (std::vector<std::string>{"bucket", "scheduler", "since", "started", "until"}));
  EXPECT_TRUE(v["scheduler"].contains("SlideMax"));
  EXPECT_EQ(series("/self?bucket=60000")["bucket"], 60'000);
  EXPECT_EQ(series("/self?bucket=500")["bucket"], 4320);
}

// The request names no fields: the route takes them from the newest reading. The test first asks
// with no rows stored, then with rows on both sides of the look-back limit.
TEST_F(SelfRoute, ReadingsAndDiscoveredFields) {
  const store::Monitor proc = coreMonitor("self", "preset:core:self");
  const store::Monitor disk = coreMonitor("storage", "preset:core:storage");

  // Before the process check ran: its target, no reading; the storage series already.
  json v = series("/self");
  EXPECT_EQ(v["target"], proc.Target);
  EXPECT_FALSE(v.contains("now"));
  EXPECT_FALSE(v.contains("series"));
  EXPECT_EQ(v["storage_target"], disk.Target);
  EXPECT_EQ(v["storage_series"], json::array());
  EXPECT_FALSE(v.contains("storage_now"));

  const std::string reading =
      R"({"cpu_permille":12,"kinds":{"http":{"runs":3,"wall_ms":40},"Bad-Kind":{"runs":1}},)"
      R"("files":{"main_db":100,"_":5},"fleet":{"sites":{"total":3,"ok":2,"down":1},"targets":7}})";
  // 65 minutes back is inside the look-back of a one-hour window, 75 minutes is not.
  add({result(proc.Target, now - 75min, 0, R"({"cpu_permille":99})", 0),
       result(proc.Target, now - 65min, 0, reading, 0),
       result(disk.Target, now - 5min, 0, R"({"free_bytes":7,"bytes":3})", 0)});
  v = series("/self?since=1h&bucket=3600000");
  EXPECT_EQ(v["status"], "ok");
  EXPECT_EQ(v["now"]["cpu_permille"], 12);
  EXPECT_EQ(v["fleet"]["targets"], 7);
  // One point proves the 75-minute row was not read. The rows lie at 14:01:40 and 13:51:40 UTC, so
  // with hourly buckets the older one would have opened a second point.
  ASSERT_EQ(v["series"].size(), 1u);
  json avg = v["series"][0]["avg"];
  std::vector<std::string> fields = keys(avg);
  // Nested objects are flattened into dotted names, so "ok" inside "sites" inside "fleet" becomes
  // fleet.sites.ok. "Bad-Kind" and "_" are in the reading but must not turn into fields.
  EXPECT_EQ(fields,
            (std::vector<std::string>{"cpu_permille", "files.main_db", "fleet.sites.down",
                                      "fleet.sites.ok", "fleet.sites.total", "fleet.targets",
                                      "kinds.http.runs", "kinds.http.wall_ms"}));
  EXPECT_EQ(avg["cpu_permille"], 12.0);
  EXPECT_EQ(v["storage_now"]["free_bytes"], 7);
  ASSERT_EQ(v["storage_series"].size(), 1u);
  EXPECT_EQ(v["storage_series"][0]["avg"], (json{{"bytes", 3.0}, {"free_bytes", 7.0}}));
}

// While the state directory refuses writes the stored rows fall behind: the engine's newer word
// on itself is what the route answers, and a stored row newer than it wins again.
TEST_F(SelfRoute, TheEnginesNewerReadingWinsOverStaleRows) {
  const store::Monitor proc = coreMonitor("self", "preset:core:self");
  const store::Monitor disk = coreMonitor("storage", "preset:core:storage");
  add({result(proc.Target, now - 5min, 0, R"({"cpu_permille":12})", 0),
       result(disk.Target, now - 5min, 0, R"({"free_bytes":7})", 0)});
  // The peer reaches into the engine of this estate, so what it is told here is what the route
  // sees.
  engine::EngineImpl& e = engine::EngineTestPeer::core(*eng);
  const base::Result<void> full = base::fail(base::Error::msg("database or disk is full"));
  checks::Result down = result(proc.Target, now - 1min, 0, R"({"cpu_permille":40})", 0);
  down.Status = "down";
  down.Error = "results not stored: database or disk is full; 9 runs lost";
  // The row is handed over with a failed write and is not added to the store. The engine's copy,
  // one minute old, then competes with the stored row of five minutes ago.
  e.resultsWritten(proc.Target, "self", {down}, full, now);
  checks::Result storage = result(disk.Target, now - 1min, 0, R"({"free_bytes":0})", 0);
  storage.Status = "degraded";
  storage.Error = "0 B free on /var/lib/kestrane, under 15%";
  e.resultsWritten(disk.Target, "storage", {storage}, full, now);

  json v = series("/self?since=1h&bucket=3600000");
  EXPECT_EQ(v["status"], "down");
  EXPECT_EQ(v["error"], down.Error);
  EXPECT_EQ(v["now"]["cpu_permille"], 40);
  EXPECT_EQ(v["storage_status"], "degraded");
  EXPECT_EQ(v["storage_error"], storage.Error);
  EXPECT_EQ(v["storage_now"]["free_bytes"], 0);

  // Ten seconds old, this stored row is newer than the engine's copy, so both the status and the
  // figures must come from the store again.
  add({result(proc.Target, now - 10s, 0, R"({"cpu_permille":3})", 0)});
  v = series("/self?since=1h&bucket=3600000");
  EXPECT_EQ(v["status"], "ok");
  EXPECT_EQ(v["now"]["cpu_permille"], 3);
}

// The service's own month file refusing rows while a host's takes them: the self check the
// route shows is down and names the refusing file.
TEST_F(SelfRoute, ShowsTheMonthFileThatRefusesRows) {
  const store::Monitor proc = coreMonitor("self", "preset:core:self");
  engine::EngineImpl& e = engine::EngineTestPeer::core(*eng);
  e.setStarted(now - 5min);
  const base::Result<void> damaged =
      base::fail(base::Error::msg("database disk image is malformed"));
  const store::ResultsFile own{0, store::monthKey(now)}, four{4, store::monthKey(now)};
  // Each round refuses one run for the service's own file and stores one for file 4. The
  // successful writes must not clear the refusal, and the two rounds are the "2 runs lost" in the
  // expected error.
  for (int i = 0; i < 2; ++i) {
    store::ResultsFared refused, stored;
    refused.refused = own;
    stored.stored = {four};
    e.resultsWritten(900, "tcp", {}, damaged, now, &refused);
    e.resultsWritten(901, "tcp", {}, base::ok(), now, &stored);
  }
  checks::SelfParams calm;
  // Limits this high keep the test process's own CPU and memory use from affecting the status, so
  // "down" can come from the lost runs alone.
  calm.CPUWarn = calm.CPUCrit = calm.MemWarn = calm.MemCrit = 1e9;
  checks::Result self = e.selfCheck(calm, now);
  // The check's result is given the monitor's target before it is handed back to the engine under
  // that target.
  self.Target = proc.Target;
  const store::ResultsFared kept;  // kept by the engine only: its file refuses rows
  e.resultsWritten(proc.Target, "self", {self}, damaged, now, &kept);

  const json v = series("/self?since=1h&bucket=3600000");
  EXPECT_EQ(v["status"], "down");
  EXPECT_EQ(v["error"],
            "results not stored: database disk image is malformed; 2 runs lost in "
            "results/0/" +
                store::monthKey(now) + ".db");
}

// The store files as the process check writes them are charted: each file's field is its
// name with the dot as "_".
TEST_F(SelfRoute, ChartsTheStoreFilesAsTheCheckNamesThem) {
  // The row's Extra comes from checks::Self itself rather than from JSON written here, so a change
  // to how the check names files that the route does not follow fails this test.
  const store::Monitor proc = coreMonitor("self", "preset:core:self");
  checks::SelfInput in;
  in.HasWindow = true;
  // "results" has no dot and keeps its name, while kestrane.db must become kestrane_db: a dot left
  // in place would read as one more level of nesting.
  in.Files = {{"kestrane.db", 100}, {"history.db", 20}, {"rollups.db", 3}, {"results", 7}};
  const checks::Result r = checks::Self({}, in, now);
  add({result(proc.Target, now - 5min, 0, r.Extra, 0)});
  json v = series("/self?since=1h&bucket=3600000");
  ASSERT_EQ(v["series"].size(), 1u);
  const json avg = v["series"][0]["avg"];
  for (const char* field :
       {"files.kestrane_db", "files.history_db", "files.rollups_db", "files.results"}) {
    EXPECT_TRUE(avg.contains(field)) << field << " in " << avg.dump();
  }
  EXPECT_EQ(avg["files.kestrane_db"], 100.0);
}

}  // namespace
}  // namespace kestrane::api::testing
