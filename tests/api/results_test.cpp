// The target routes: result pages walked back with "before" (never losing the results that
// share a time), ascending pages, the latest results, availability ratios, and who sees what.
#include "store/results/results.hpp"

#include <set>

#include "api/estate.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

class ResultsRoutes : public EstateTest {
 protected:
  void SetUp() override {
    EstateTest::SetUp();
    if (HasFatalFailure()) return;
    web = host("web1");
    shop = site("shop.example", "web1");
    target = monitor("shop", shop, 0).Target;
    admin = token(store::Global());
  }
  checks::Result result(base::Time ts, int family, std::string pair, std::string status = "ok",
                        std::int64_t on = 0) {
    checks::Result r;
    r.Target = target;
    r.Host = on;
    r.TS = ts;
    r.Family = family;
    r.Pair = std::move(pair);
    r.Status = std::move(status);
    return r;
  }
  void add(const std::vector<checks::Result>& rows) {
    auto r = store::AddResults(*st, rows);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string path(const std::string& query) {
    return "/targets/" + std::to_string(target) + "/results" + query;
  }

  std::int64_t web = 0, shop = 0, target = 0;
  std::string admin;
};

// One line per result: "<ts> <family> <pair>".
std::string line(const json& r) {
  return r["ts"].get<std::string>() + " " + std::to_string(r["family"].get<int>()) + " " +
         r["pair"].get<std::string>();
}

TEST_F(ResultsRoutes, DescendingWalkNeverSplitsATime) {
  // Runs one minute apart; in each, what its results are (family and pair), filed under two
  // hosts so that a page merges month files. The walks must give every result exactly once.
  struct Run {
    std::vector<std::pair<int, std::string>> rows;
  };
  const std::vector<Run> runs = {
      {{{4, "single"}, {6, "single"}}},
      {{{4, "cold"}, {4, "warm"}, {6, "cold"}, {6, "warm"}}},
      {{{4, "single"}}},
      {{{4, "single"}, {6, "single"}}},
      {{{4, "cold"}, {4, "warm"}, {6, "cold"}, {6, "warm"}}},
      {{{6, "single"}}},
      {{{4, "single"}, {6, "single"}}},
  };
  std::vector<checks::Result> rows;
  std::vector<std::string> want;  // newest first, then family, then pair
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Fractional seconds show the cursor's text keeps them.
    const base::Time ts = now - std::chrono::minutes(i + 1) + 250ms;
    for (const auto& [fam, pair] : runs[i].rows) {
      rows.push_back(result(ts, fam, pair, "ok", fam == 6 ? web : 0));
      want.push_back(base::rfc3339(ts, true) + " " + std::to_string(fam) + " " + pair);
    }
  }
  add(rows);

  for (int limit : {1, 2, 3, 4, 5, 7, 100}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::vector<std::string> got;
    std::string before;
    for (int page = 0; page < 40; ++page) {
      std::string q = "?desc=1&limit=" + std::to_string(limit);
      if (!before.empty()) q += "&before=" + before;
      const auto rep = get(admin, path(q));
      ASSERT_EQ(rep.code, 200) << rep.body;
      const json j = rep.value();
      std::set<std::string> times;
      for (const auto& r : j["results"]) {
        got.push_back(line(r));
        times.insert(r["ts"].get<std::string>());
      }
      if (!j.contains("next")) break;
      // The cursor is the page's last time; no time of this page may appear on the next.
      EXPECT_EQ(j["next"], j["results"].back()["ts"]);
      before = j["next"].get<std::string>();
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(ResultsRoutes, PagesAndCursors) {
  const base::Time t1 = now - 3h;
  const base::Time t2 = now - 2h + 123456789ns;  // stored to the millisecond
  const base::Time t3 = now - 1h;
  add({result(t1, 4, "single"), result(t2, 4, "cold"), result(t2, 6, "cold"),
       result(t3, 4, "single", "down"), result(now - 30h, 4, "single")});

  struct Case {
    std::string query;
    std::vector<std::string> want;
    std::string next;  // "" = none
  };
  const std::string s1 = base::rfc3339(t1, true), s3 = base::rfc3339(t3, true);
  const base::Time t2ms = base::from_millis(base::to_millis(t2));
  const std::string s2 = base::rfc3339(t2ms, true);
  ASSERT_TRUE(s2.ends_with(".123Z")) << s2;
  const std::string inside = base::rfc3339(t2ms + 400us, true);  // after t2, same millisecond
  const std::vector<Case> cases = {
      // Oldest first over the last day, no cursor even on a full page.
      {"", {s1 + " 4 single", s2 + " 4 cold", s2 + " 6 cold", s3 + " 4 single"}, ""},
      {"?limit=2", {s1 + " 4 single", s2 + " 4 cold"}, ""},
      {"?desc=1", {s3 + " 4 single", s2 + " 4 cold", s2 + " 6 cold", s1 + " 4 single"}, ""},
      {"?desc=1&limit=4", {s3 + " 4 single", s2 + " 4 cold", s2 + " 6 cold", s1 + " 4 single"}, s1},
      // The page would end between the two results at t2: they move to the next page.
      {"?desc=1&limit=2", {s3 + " 4 single"}, s3},
      {"?desc=1&limit=2&before=" + s3, {s2 + " 4 cold", s2 + " 6 cold"}, s2},
      // A cursor inside the millisecond of t2 still finds t2.
      {"?desc=1&before=" + inside, {s2 + " 4 cold", s2 + " 6 cold", s1 + " 4 single"}, ""},
      {"?family=6", {s2 + " 6 cold"}, ""},
      {"?pair=single&desc=1", {s3 + " 4 single", s1 + " 4 single"}, ""},
      {"?since=-48h&limit=1", {base::rfc3339(now - 30h, true) + " 4 single"}, ""},
      {"?until=" + s3, {s1 + " 4 single", s2 + " 4 cold", s2 + " 6 cold"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto rep = get(admin, path(c.query));
    ASSERT_EQ(rep.code, 200) << rep.body;
    const json j = rep.value();
    std::vector<std::string> got;
    for (const auto& r : j["results"]) got.push_back(line(r));
    EXPECT_EQ(got, c.want);
    if (c.next.empty()) {
      EXPECT_FALSE(j.contains("next"));
    } else {
      EXPECT_EQ(j.value("next", ""), c.next);
    }
  }

  // Times the clock cannot hold are refused at once, on both routes that read a window.
  const std::string avail = "/targets/" + std::to_string(target) + "/availability";
  for (const std::string& route : {path(""), avail}) {
    for (const std::string q : {"?until=2262-04-11T23:00:00Z", "?until=1677-09-21T00:12:43Z",
                                "?since=9999-01-01T00:00:00Z", "?since=9999-01-01"}) {
      SCOPED_TRACE(route + q);
      const auto far = get(admin, route + q);
      EXPECT_EQ(far.code, 400);
      EXPECT_NE(far.value()["error"].get<std::string>().find(q.substr(1, 5) + ": "),
                std::string::npos);
    }
  }

  const auto badTime = get(admin, path("?since=yesterday"));
  EXPECT_EQ(badTime.code, 400);
  EXPECT_EQ(badTime.value()["error"],
            "since: \"yesterday\" is not a time (RFC 3339, a date, a unix time or -24h)");
}

TEST_F(ResultsRoutes, LastAndTarget) {
  add({result(now - 2h, 4, "single"), result(now - 1h, 4, "single", "down"),
       result(now - 1h, 6, "single", "ok", web)});
  const auto last = get(admin, "/targets/" + std::to_string(target) + "/last").value();
  ASSERT_EQ(last["results"].size(), 2u);
  EXPECT_EQ(last["results"][0]["status"], "down");
  EXPECT_EQ(last["results"][1]["family"], 6);

  const auto t = get(admin, "/targets/" + std::to_string(target));
  ASSERT_EQ(t.code, 200) << t.body;
  const json j = t.value();
  EXPECT_EQ(j["target"]["key"], "http:shop");
  EXPECT_TRUE(j["check"].is_object());
  ASSERT_EQ(j["monitors"].size(), 1u);
  EXPECT_EQ(j["monitors"][0]["name"], "shop");
}

TEST_F(ResultsRoutes, Availability) {
  std::vector<checks::Result> rows;
  base::Time ts = now - 10h;
  auto push = [&](int n, const std::string& status) {
    for (int i = 0; i < n; ++i) rows.push_back(result(ts += 1min, 4, "single", status));
  };
  push(90, "ok");
  push(5, "down");
  push(5, "maintenance");
  rows.push_back(result(ts += 1min, 4, "warm", "down"));  // warm halves are not counted
  add(rows);
  const std::string base = "/targets/" + std::to_string(target) + "/availability";
  const json j = get(admin, base).value();
  EXPECT_EQ(j["total"], 100);
  EXPECT_EQ(j["counts"], json::parse(R"({"down":5,"maintenance":5,"ok":90})"));
  EXPECT_DOUBLE_EQ(j["raw"].get<double>(), 0.95);
  EXPECT_DOUBLE_EQ(j["net"].get<double>(), 90.0 / 95.0);
  EXPECT_EQ(j["until"], base::json_time(now));
  EXPECT_EQ(j["since"], base::json_time(now - 720h));

  // Only maintenance in the window: raw 1, no net; nothing at all: neither.
  const json maint = get(admin, base + "?since=" + base::rfc3339(now - 10h + 96min) +
                                    "&until=" + base::rfc3339(now - 10h + 100min + 30s))
                         .value();
  EXPECT_EQ(maint["total"], 5);
  EXPECT_DOUBLE_EQ(maint["raw"].get<double>(), 1.0);
  EXPECT_FALSE(maint.contains("net"));
  const json none = get(admin, base + "?since=-1m").value();
  EXPECT_EQ(none["counts"], json::object());
  EXPECT_EQ(none["total"], 0);
  EXPECT_FALSE(none.contains("raw"));
  EXPECT_FALSE(none.contains("net"));
}

TEST_F(ResultsRoutes, ScopesAndMalformedIDs) {
  add({result(now - 1h, 4, "single")});
  const std::int64_t other = host("web2");
  const std::string outsider = token(scope_of("host", {other}, false));
  const std::string insider = token(scope_of("site", {shop}, false));
  const std::string id = std::to_string(target);
  // Every route of a target answers alike: a target that does not exist, or lies outside the
  // actor's scope, is not found, never an empty answer.
  struct Case {
    std::string name, who, id;
    int code;
  };
  const Case cases[] = {
      {"outside the scope", outsider, id, 404},
      {"inside the scope", insider, id, 200},
      {"a global actor", admin, id, 200},
      {"no such target, for a global actor", admin, "999", 404},
      {"no such target, for a scoped actor", insider, "999", 404},
  };
  for (const Case& c : cases) {
    for (const std::string suffix : {"", "/results", "/last", "/availability"}) {
      SCOPED_TRACE(c.name + " " + suffix);
      const auto got = get(c.who, "/targets/" + c.id + suffix);
      EXPECT_EQ(got.code, c.code) << got.body;
      if (c.code == 404) {
        EXPECT_EQ(got.value()["error"], "target #" + c.id + ": not found");
      }
    }
  }

  // An id that is not a number names no target: the caller's error, never the service's.
  for (const std::string suffix : {"", "/results", "/last", "/availability"}) {
    const auto bad = get(admin, "/targets/x" + suffix);
    EXPECT_LT(bad.code, 500) << suffix << " " << bad.body;
  }
  const auto bad = get(admin, "/targets/x/results");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.value()["error"], "results: a target is required");
}

}  // namespace
}  // namespace kestrane::api::testing
