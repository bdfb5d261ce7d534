// The machine's chart routes over a small estate with agent samples written through the
// store: a host's metrics and its opt-in blocks, the per-account route, a site's account, a
// check's account overlay and the day's figures, each under the scopes that see them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/estate.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/monitors.hpp"
#include "store/results/results.hpp"
#include "store/results/samples.hpp"
#include "support/time.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

// Sorts the keys so that a comparison pins the exact set of fields whatever order the object holds
// them in. An expected list must therefore be written in alphabetical order.
std::vector<std::string> keysOf(const json& v) {
  std::vector<std::string> out;
  for (const auto& [k, x] : v.items()) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// The estate the tests share: hosts web1 and web2, one customer, and two sites on web1. site1 runs
// as u1 and belongs to the customer; site2 runs as u3 and is stored with customer 0. The account
// u2 appears in the samples but is given no site here, which lets the tests tell an account that
// serves a site from one that does not.
class MachineCharts : public EstateTest {
 protected:
  void SetUp() override {
    EstateTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would run on a half-built estate.
    if (HasFatalFailure()) return;
    admin = token(store::Global(), "admin");
    web = host("web1");
    web2 = host("web2");
    store::Customer c;
    c.Name = "Acme";
    c.Kind = "customer";
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    ASSERT_TRUE(made) << made.error().message();
    cust = made->ID;
    site1 = siteOf("site1.test", "u1", cust);
    site2 = siteOf("site2.test", "u3", 0);
  }
  // Puts a site on web1 and gives it its system user, the name that ties the site to an account in
  // the samples. A function that returns a value cannot use ASSERT, so a failed put is reported by
  // EXPECT and answered as 0.
  std::int64_t siteOf(const std::string& domain, const std::string& user, std::int64_t owner) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner;
    auto put = store::PutSite(*st, store::Global(), s, "web1", "manual", now);
    EXPECT_TRUE(put) << put.error().message();
    if (!put) return 0;
    EXPECT_TRUE(store::SetSystemUser(*st, put->site.ID, user));
    return put->site.ID;
  }
  // Samples every 10 s over the minutes before now: u1 and u3 serve sites, u2 none.
  void pushSamples(std::int64_t host, base::Time from, base::Time to, std::int64_t rx = 1000) {
    // The range is half open: a sample at from, none at to. Five minutes give 30 samples, and a
    // range of 10 s gives exactly one, which the day figures rely on.
    std::vector<store::Sample> rows;
    for (base::Time t = from; t < to; t += 10s) {
      store::Sample s;
      s.TS = t;
      s.CPU = 100;
      s.NetRx = rx;
      // Integer division: the default 1000 gives 500, and 999 gives 499.
      s.NetTx = rx / 2;
      // The per-account, mount and temperature figures travel as JSON text inside the sample. The
      // CPU values differ (100, 50, 30) so that an answer shows whose figures it was built from.
      s.Extra = R"({"users":[{"name":"u1","uid":1001,"cpu":100,"rss":1000},)"
                R"({"name":"u2","uid":1002,"cpu":50,"rss":500},)"
                R"({"name":"u3","uid":1003,"cpu":30,"rss":300}],)"
                R"("mounts":[{"path":"/","total":10737418240,"used":1073741824}],)"
                R"("temps":{"cpu":55}})";
      rows.push_back(std::move(s));
    }
    auto added = store::AddSamples(*st, host, rows);
    // ASSERT leaves only this helper, so a test that calls it goes on after a failure, with the
    // failure recorded.
    ASSERT_TRUE(added) << added.error().message();
  }
  // Reads a route that must answer 200. A wrong status is reported with the path and body but does
  // not stop the test, and the body is still parsed and returned.
  json ok(const std::string& tok, const std::string& path) {
    Reply r = get(tok, path);
    EXPECT_EQ(r.code, 200) << path << ": " << r.body;
    return r.value();
  }

  std::string admin;
  std::int64_t web = 0, web2 = 0, cust = 0, site1 = 0, site2 = 0;
};

// Runs the same three routes under five scopes. A scope that covers the machine gets the full
// form, one that covers a site on it gets a narrowed form, and one that covers neither gets 404.
TEST_F(MachineCharts, ScopeMatrix) {
  pushSamples(web, now - 5min, now);
  // One check on the site and one on the machine itself, so the services block has two kinds of
  // check to choose from.
  const store::Monitor m = monitor("site1", site1, 0);
  (void)m;
  monitor("web1 smtp", 0, web, "port");
  struct Case {
    const char* name;
    store::Scope scope;
    bool full;                       // the full form of the metrics route
    int metrics, users, site;        // status of the three routes
    std::vector<std::string> shown;  // the accounts the metrics route answers
  };
  const Case cases[] = {
      {"global", store::Global(), true, 200, 200, 200, {"u1", "u2", "u3"}},
      {"host of the machine", scope_of("host", {web}), true, 200, 200, 200, {"u1", "u2", "u3"}},
      {"host of another machine", scope_of("host", {web2}), false, 404, 404, 404, {}},
      {"site on the machine", scope_of("site", {site1}), false, 200, 404, 200, {"u1"}},
      {"customer of a site on it", scope_of("customer", {cust}), false, 200, 404, 200, {"u1"}},
  };
  // Asks for the opt-in blocks together, so a block that is absent from a narrowed answer was
  // withheld and not merely left unasked.
  const std::string ask = "/hosts/web1/metrics?users=1&mounts=1&temps=1&services=1&pulse=0";
  for (const Case& c : cases) {
    const std::string tok = token(c.scope, c.name);
    Reply r = get(tok, ask);
    ASSERT_EQ(r.code, c.metrics) << c.name << ": " << r.body;
    if (c.metrics == 200) {
      const json v = r.value();
      std::vector<std::string> users;
      for (const json& u : v["users"]) users.push_back(u["user"]);
      // The order counts as well as the set: accounts are expected as u1, u2, u3.
      EXPECT_EQ(users, c.shown) << c.name;
      if (c.full) {
        EXPECT_FALSE(v["series"].empty()) << c.name;
        for (const char* k : {"mounts", "temps", "services", "pulse", "silences"}) {
          EXPECT_TRUE(v.contains(k)) << c.name << " " << k;
        }
        EXPECT_EQ(v["mounts"][0]["path"], "/");
        EXPECT_EQ(v["temps"][0]["peak"], 55);
      } else {
        // The narrowed form is pinned to exact keys: mounts, temps and pulse were asked for and
        // must not appear, and a field added to the route later fails here until it is listed.
        EXPECT_EQ(keysOf(v), (std::vector<std::string>{"series", "services", "silences", "since",
                                                       "until", "users"}))
            << c.name;
        // The machine's own series stays in the narrowed answer as an empty array, neither left
        // out nor null.
        EXPECT_EQ(v["series"], json::array());
        // The services charted are the machine's checks this viewer is shown (its tiles).
        store::MonitorFilter onHost;
        onHost.Host = web;
        std::vector<std::string> tiles, charted;
        const auto seen = store::Monitors(*st, c.scope, onHost);
        ASSERT_TRUE(seen) << seen.error().message();
        for (const auto& mon : *seen) tiles.push_back(mon.Name);
        for (const json& sv : v["services"]) charted.push_back(sv["name"]);
        // Compared against the store's own listing for the same scope, names and order alike, so
        // the chart and the tiles cannot drift apart.
        EXPECT_EQ(charted, tiles) << c.name;
        if (!v["users"].empty()) {
          EXPECT_EQ(v["users"][0]["sites"], json::array({"site1.test"}));
        }
      }
    } else {
      // A scope that does not cover the machine is told it was not found, not that access was
      // refused.
      EXPECT_EQ(r.value()["error"], "host web1: not found") << c.name;
    }
    // The per-account route is stricter than the metrics route: a site or customer scope gets 200
    // from the metrics with its own account, yet 404 here.
    EXPECT_EQ(get(tok, "/hosts/web1/metrics/users").code, c.users) << c.name;
    r = get(tok, "/sites/site1.test/metrics");
    EXPECT_EQ(r.code, c.site) << c.name << ": " << r.body;
    if (c.site == 200) {
      const json v = r.value();
      EXPECT_EQ(v["user"], "u1");
      // The site's route answers the site's own account alone, even to the global scope, which
      // sees three accounts on the machine's route.
      ASSERT_EQ(v["users"].size(), 1u) << c.name;
      EXPECT_EQ(v["users"][0]["user"], "u1");
      EXPECT_EQ(v["series"], json::array());
    }
  }

  json v = ok(admin, "/hosts/web1/metrics/users");
  // One series for each of u1, u2 and u3; their sum comes apart from them under "total".
  EXPECT_EQ(v["series"].size(), 3u);
  EXPECT_EQ(v["total"]["user"], "all users");
  EXPECT_FALSE(v.contains("silences"));
  // users_total only when asked, and only with users.
  EXPECT_FALSE(ok(admin, "/hosts/web1/metrics?users=1").contains("users_total"));
  EXPECT_TRUE(ok(admin, "/hosts/web1/metrics?users=1&users_total=1").contains("users_total"));
  // A site scope whose sites have no account on the machine: no users, no walk read.
  const std::string other = token(scope_of("site", {site("bare.test", "web1")}), "bare");
  EXPECT_EQ(ok(other, "/hosts/web1/metrics?users=1")["users"], json::array());
  // bare.test is on web1 but was given no system user here, so it has no account to chart and its
  // own route answers 404, while the machine's route above still answers 200 with an empty list.
  EXPECT_EQ(get(other, "/sites/bare.test/metrics").code, 404);
}

// Checks how the services block splits a check by address family, which value a point shows, and
// how incidents become spans. The buckets are one hour (3600000 ms) over a six-hour window.
TEST_F(MachineCharts, ServicesFamiliesAndSpans) {
  const store::Monitor dual = monitor("dual", 0, web);
  const store::Monitor ping = monitor("ping", 0, web, "ping");
  const store::Monitor quiet = monitor("quiet", 0, web);
  monitor("disk", 0, web, "disk");
  // Builds one result on web1, with the total and the round-trip time in milliseconds. The two
  // values differ in each row below, so a point shows which of them was used.
  auto res = [&](std::int64_t target, int family, base::Time ts, std::int64_t total,
                 std::int64_t rtt, const char* status = "ok") {
    checks::Result r;
    r.Target = target;
    r.Host = web;
    r.Family = family;
    r.TS = ts;
    r.Status = status;
    r.Total = std::chrono::milliseconds(total);
    r.RTT = std::chrono::milliseconds(rtt);
    return r;
  };
  // dual has a row for family 4, 6 and 0 at the same time, and ping has only family 0. No two rows
  // share target, family and time, so a point equals its row's value with no averaging.
  std::vector<checks::Result> rows = {
      res(dual.Target, 4, now - 1h, 40, 4),        res(dual.Target, 6, now - 1h, 60, 6),
      res(dual.Target, 0, now - 1h, 50, 5),        res(ping.Target, 0, now - 1h, 80, 8),
      res(ping.Target, 0, now - 2h, 0, 3, "down"),
  };
  ASSERT_TRUE(store::AddResults(*st, rows));
  // Open before the window and still open; resolved before it; confirmed as it opened.
  auto a = store::OpenIncident(*st, dual.Target, now - 7h, "critical", "", "", "");
  ASSERT_TRUE(a);
  ASSERT_TRUE(store::ConfirmIncident(*st, a->ID, now - 6h - 30min, 0));
  auto b = store::OpenIncident(*st, ping.Target, now - 9h, "", "", "", "");
  ASSERT_TRUE(b);
  ASSERT_TRUE(store::ResolveIncident(*st, b->ID, now - 8h));
  auto c = store::OpenIncident(*st, ping.Target, now - 3h, "warning", "", "", "");
  ASSERT_TRUE(c);
  ASSERT_TRUE(store::ConfirmIncident(*st, c->ID, now - 3h, 0));
  ASSERT_TRUE(store::ResolveIncident(*st, c->ID, now - 2h));

  const json v = ok(admin, "/hosts/web1/metrics?services=1&since=6h&bucket=3600000");
  std::vector<std::pair<std::string, int>> entries;
  for (const json& e : v["services"]) entries.emplace_back(e["name"], e["family"]);
  // Sorted by name, then family. dual's family 0 row gets no entry of its own beside 4 and 6,
  // quiet is listed as family 0 though it has no results, and the disk check is not charted.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{
                         {"dual", 4}, {"dual", 6}, {"ping", 0}, {"quiet", 0}}));
  const json& d4 = v["services"][0];
  ASSERT_EQ(d4["pts"].size(), 1u);
  EXPECT_DOUBLE_EQ(d4["pts"][0]["ms"].get<double>(), 40.0);
  // Spans are not cut to the window: the confirming span runs from 7 h to 6.5 h ago, wholly before
  // the six-hour window, and is still answered. Confirmation ends it and starts the down span,
  // which runs to now because the incident is still open.
  const json spansA = json::array({{{"from", base::json_time(now - 7h)},
                                    {"to", base::json_time(now - 6h - 30min)},
                                    {"kind", "confirming"},
                                    {"severity", "critical"},
                                    {"incident", a->ID}},
                                   {{"from", base::json_time(now - 6h - 30min)},
                                    {"to", base::json_time(now)},
                                    {"kind", "down"},
                                    {"severity", "critical"},
                                    {"incident", a->ID}}});
  EXPECT_EQ(d4["spans"], spansA);
  // The incident belongs to the target and not to a family, so both of dual's entries carry the
  // same spans.
  EXPECT_EQ(v["services"][1]["spans"], spansA);
  const json& p = v["services"][2];
  // A ping's "ms" is its RTT; a bucket whose mean total is 0 answers its RTT too.
  ASSERT_EQ(p["pts"].size(), 2u);
  // Points run oldest first, so this is the failed ping of two hours ago: its total is 0 and its
  // round trip 3.
  EXPECT_DOUBLE_EQ(p["pts"][0]["ms"].get<double>(), 3.0);
  EXPECT_EQ(p["pts"][0]["down"], 1);
  EXPECT_DOUBLE_EQ(p["pts"][1]["ms"].get<double>(), 8.0);
  // Only incident c is left. The one resolved eight hours ago lies before the window, and c was
  // confirmed at the moment it opened, so it has no confirming span of zero length.
  ASSERT_EQ(p["spans"].size(), 1u);
  EXPECT_EQ(p["spans"][0]["kind"], "down");
  EXPECT_EQ(p["spans"][0]["incident"], c->ID);
  EXPECT_EQ(v["services"][3]["pts"], json::array());
  // A check without incidents has null spans, while its missing points are an empty array. A
  // reader of the answer must handle both.
  EXPECT_TRUE(v["services"][3]["spans"].is_null());
}

// The pulse block carries the raw samples, 10 s apart. Ten minutes are stored, 60 samples, so the
// five-minute limit shows as 30.
TEST_F(MachineCharts, PulseWindow) {
  pushSamples(web, now - 10min, now);
  struct Case {
    std::string pulse;
    std::size_t points;
  };
  // The start is inclusive: from 60 s ago the samples at 60, 50, 40, 30, 20 and 10 s make 6. A
  // start older than the limit gives the same 30 as "0".
  const Case cases[] = {
      {"0", 30},                                        // the last five minutes
      {std::to_string(base::to_millis(now - 60s)), 6},  // from what the caller holds
      {std::to_string(base::to_millis(now - 1h)), 30},  // older than five minutes: ignored
  };
  for (const Case& c : cases) {
    const json v = ok(admin, "/hosts/web1/metrics?pulse=" + c.pulse);
    ASSERT_TRUE(v.contains("pulse")) << c.pulse;
    EXPECT_EQ(v["pulse"].size(), c.points) << c.pulse;
  }
  // An empty value counts as not asking, unlike "0", which asks for the whole five minutes.
  EXPECT_FALSE(ok(admin, "/hosts/web1/metrics?pulse=").contains("pulse"));
}

// Follows a check to its site, the site to its account, and lays that account's use and its peers'
// beside the check's series.
TEST_F(MachineCharts, CheckAccountOverlay) {
  pushSamples(web, now - 5min, now);
  const store::Monitor m = monitor("site1", site1, 0);
  const std::string path = "/targets/" + std::to_string(m.Target) + "/series?compare=1&only=user";
  json v = ok(admin, path);
  // only=user leaves out the check's own points and keeps the account's fields, with the window
  // they cover.
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"bucket", "host", "silences", "since", "ubucket",
                                                 "until", "user", "user_login", "user_peers"}));
  EXPECT_EQ(v["user_login"], "u1");
  EXPECT_EQ(v["user"]["user"], "u1");
  EXPECT_EQ(v["ubucket"], 90'000);
  // u3 serves site2.test; u2 serves nothing and is no peer.
  EXPECT_EQ(v["user_peers"]["n"], 1);
  // The value is u3's own 30. Had u2 with its 50 been counted, a mean would read 40.
  EXPECT_EQ(v["user_peers"]["pts"][0]["cpu"], 30);
  struct Case {
    const char* query;
    std::int64_t ubucket;
  };
  // The bucket asked for is raised to a floor. Over 10 minutes 1000 ms becomes the minimum of
  // 5000. Over 30 days, 2,592,000,000 ms, 6000 becomes 518400, which is the span divided by 5000.
  const Case cases[] = {{"&ubucket=1000&since=10m", 5000}, {"&since=30d&ubucket=6000", 518'400}};
  for (const Case& c : cases) {
    EXPECT_EQ(ok(admin, path + c.query)["ubucket"], c.ubucket) << c.query;
  }
  // A bucket of nothing is refused in words rather than read as the chart's.
  EXPECT_EQ(get(admin, path + "&ubucket=0&since=10m").code, 400);
  EXPECT_FALSE(ok(admin, "/targets/" + std::to_string(m.Target) + "/series?compare=1&only=peers")
                   .contains("user_login"));
}

// A request whose context has ended before the handler runs must leave the response untouched, for
// the full and the narrowed metrics, both account routes and the stats.
TEST_F(MachineCharts, ACancelledRequestWritesNothing) {
  pushSamples(web, now - 5min, now);
  const std::string site = token(scope_of("site", {site1}), "site");
  const std::pair<std::string, std::string> asks[] = {
      {admin, "/api/v1/hosts/web1/metrics?users=1&mounts=1&services=1&pulse=0"},
      {site, "/api/v1/hosts/web1/metrics?users=1"},
      {admin, "/api/v1/hosts/web1/metrics/users"},
      {admin, "/api/v1/sites/site1.test/metrics"},
      {admin, "/api/v1/stats"},
  };
  for (const auto& [tok, url] : asks) {
    // Built by hand so that its context can be set, which is why these URLs carry the /api/v1
    // prefix that the paths given to get leave out.
    http::Request r("GET", url);
    r.headers().add("Authorization", "Bearer " + tok);
    const base::Context ended = base::Context::background().with_cancel();
    // Cancelled before the request is handled, so the outcome does not depend on timing.
    ended.cancel();
    r.set_context(ended);
    http::Recorder rec;
    srv->handler()(r, rec);
    // Status 0 is the recorder's state when nothing was written, neither a status nor an error
    // body.
    EXPECT_EQ(rec.status(), 0) << url;
    EXPECT_EQ(rec.body(), "") << url;
  }
}

// Where a day begins depends on the zone, so the same two samples fall in one day or in two. The
// test also covers refused zone names, sums that would overflow, and what a site scope counts.
TEST_F(MachineCharts, DayFiguresInAZone) {
  support::ZoneFor paris("Europe/Paris");
  // 00:30 in Paris (summer time, +02:00).
  now = base::from_unix(1'750'026'600);
  pushSamples(web, now - 40min, now - 40min + 10s, 999);  // the evening before
  pushSamples(web, now - 10min, now - 10min + 10s);       // one bucket after midnight
  // Without tz the server's own zone is used, here set to Paris, so both queries must agree.
  for (const std::string q : {"/stats?tz=Europe/Paris", "/stats"}) {
    const json v = ok(admin, q);
    EXPECT_EQ(v["day"]["from"], "2025-06-16T00:00:00+02:00") << q;
    EXPECT_EQ(v["day"]["to"], "2025-06-16T00:30:00+02:00") << q;
    EXPECT_EQ(v["day"]["tz"], "Europe/Paris") << q;
    // web2 has no samples and so no row, though it still counts in the totals below.
    ASSERT_EQ(v["day"]["hosts"].size(), 1u) << q;
    // The one sample after midnight stands for a one-minute bucket: 1000 a second in and 500 out,
    // times 60, make 60000 and 30000. The peak is the larger direction's rate.
    EXPECT_EQ(v["day"]["hosts"][0],
              json({{"host", "web1"}, {"net_in", 60000}, {"net_out", 30000}, {"peak_bps", 1000}}));
    EXPECT_EQ(v["day"]["net_in"], 60000);
    EXPECT_EQ(v["totals"]["hosts"], 2);
    EXPECT_EQ(v["totals"]["sites"], 2);
    EXPECT_EQ(v["totals"]["sites_live"], 0);
    EXPECT_EQ(v["totals"]["customers"], 1);
  }
  const json tokyo = ok(admin, "/stats?tz=Asia/Tokyo");
  EXPECT_EQ(tokyo["day"]["from"], "2025-06-16T00:00:00+09:00");
  // It is 07:30 in Tokyo and the day there began at 15:00 UTC, so the earlier sample counts too:
  // 999 times 60 is 59940.
  EXPECT_EQ(tokyo["day"]["net_in"], 60000 + 59940);

  // A name from outside must read as a zone name before the database opens its file.
  for (const char* tz : {"../x", "/etc/passwd", "../../../etc/passwd", "Nowhere/City",
                         "Europe//Paris", "Europe/./Paris", "a b"}) {
    Reply r = get(admin, std::string("/stats?tz=") + tz);
    EXPECT_EQ(r.code, 400) << tz;
    // The prefix shows that the zone name itself was refused. Nowhere/City is well formed and
    // fails only because there is no such zone.
    EXPECT_TRUE(r.value()["error"].get<std::string>().starts_with("tz: ")) << tz << r.body;
  }
  // %2B is an encoded plus sign, which a query string could otherwise read as a space.
  for (const char* tz : {"UTC", "America/Argentina/Buenos_Aires", "Etc/GMT%2B5"}) {
    EXPECT_EQ(get(admin, std::string("/stats?tz=") + tz).code, 200) << tz;
  }
  // A rate beyond any real link does not wrap the day's sums.
  pushSamples(web2, now - 5min, now - 5min + 10s, std::numeric_limits<std::int64_t>::max() / 2);
  const json huge = ok(admin, "/stats?tz=Europe/Paris");
  ASSERT_EQ(huge["day"]["hosts"].size(), 2u);
  // Half the maximum times 60 seconds is about 30 times what 64 bits hold, so the sum stops at the
  // maximum. The day's total, which adds web1's traffic on top, stops there too.
  EXPECT_EQ(huge["day"]["hosts"][1]["net_in"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(huge["day"]["net_in"], std::numeric_limits<std::int64_t>::max());

  // A site scope counts only its own site and the machine it is on.
  const json mine = ok(token(scope_of("site", {site1}), "s"), "/stats");
  EXPECT_EQ(mine["totals"]["hosts"], 1);
  EXPECT_EQ(mine["totals"]["sites"], 1);
  // site1 has an owner, but a site scope does not count that customer.
  EXPECT_EQ(mine["totals"]["customers"], 0);
}

// The day's traffic rows are machine data: only the scopes that read a host's series through
// its metrics get its row, while every scope counts the hosts it sees.
TEST_F(MachineCharts, DayRowsFollowTheMachineScope) {
  pushSamples(web, now - 5min, now);
  const struct {
    const char* name;
    store::Scope scope;
    int hosts;  // "totals"."hosts"
    bool row;   // web1 has a row in "day"
  } cases[] = {
      {"global", store::Global(), 2, true},
      {"host of the machine", scope_of("host", {web}), 1, true},
      {"host of another machine", scope_of("host", {web2}), 1, false},
      {"site on the machine", scope_of("site", {site1}), 1, false},
      {"customer of a site on it", scope_of("customer", {cust}), 1, false},
  };
  for (const auto& c : cases) {
    const std::string tok = token(c.scope, c.name);
    const json v = ok(tok, "/stats?tz=UTC");
    EXPECT_EQ(v["totals"]["hosts"], c.hosts) << c.name;
    if (c.row) {
      ASSERT_EQ(v["day"]["hosts"].size(), 1u) << c.name;
      EXPECT_EQ(v["day"]["hosts"][0]["host"], "web1") << c.name;
      EXPECT_GT(v["day"]["net_in"], 0) << c.name;
    } else {
      // Without rows the list is null, not an empty array, and the day's sums must be 0 so that
      // they do not give away traffic the scope may not see.
      EXPECT_TRUE(v["day"]["hosts"].is_null()) << c.name << ": " << v.dump();
      EXPECT_EQ(v["day"]["net_in"], 0) << c.name;
      EXPECT_EQ(v["day"]["net_out"], 0) << c.name;
    }
    // The host's own metrics agree: its series only where the day has its row.
    const Reply r = get(tok, "/hosts/web1/metrics");
    // The scope of the other machine gets 404 here and is skipped; the site and customer scopes
    // get 200 with an empty series.
    if (r.code == 200) {
      EXPECT_EQ(r.value()["series"].empty(), !c.row) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrane::api::testing
