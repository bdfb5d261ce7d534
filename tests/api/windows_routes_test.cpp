// The maintenance window routes and the schedule: instants typed by people read in the
// process's zone across a clock change, daily windows, ends the clock cannot hold, who may
// edit a window, and the schedule's span.
#include <tuple>

#include "api/alerting_admin_fixture.hpp"
#include "api/when.hpp"
#include "store/alerting/windows.hpp"
#include "store/results/availability.hpp"
#include "support/time.hpp"

namespace kestrane::api::testing {
namespace {

base::Time at(const char* rfc3339) { return *base::parse_rfc3339(rfc3339); }

TEST(ParseWhen, ReadsRFC3339AndLocalClockAcrossAClockChange) {
  support::ZoneFor berlin("Europe/Berlin");
  struct Case {
    std::string text;
    std::string want;  // RFC 3339 in UTC; empty: refused
  };
  const std::vector<Case> cases = {
      {"2026-07-01T12:00:00Z", "2026-07-01T12:00:00Z"},
      {" 2026-07-01T12:00:00.5+02:00 ", "2026-07-01T10:00:00.5Z"},
      {"2026-07-01T12:00", "2026-07-01T10:00:00Z"},
      {"2026-01-15T12:00:30", "2026-01-15T11:00:30Z"},
      // Spring forward: 02:30 does not exist that night and lands an hour later.
      {"2026-03-29T02:30", "2026-03-29T01:30:00Z"},
      {"2026-03-29T03:30", "2026-03-29T01:30:00Z"},
      // Fall back: 02:30 happens twice and is taken the first time.
      {"2026-10-25T02:30", "2026-10-25T00:30:00Z"},
      {"2026-10-25T03:30", "2026-10-25T02:30:00Z"},
      {"2026-07-01", ""},
      {"2026-07-01T24:00", ""},
      {"2026-02-30T10:00", ""},
      {"2026-07-01 12:00", ""},
      {"2026-07-01T12:00:00", "2026-07-01T10:00:00Z"},
      {"2026-07-01T12:0", ""},
      {"2300-01-01T00:00:00Z", ""},
      {"1600-01-01T00:00", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseWhen(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(t) << base::rfc3339(*t, true);
    } else {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(base::rfc3339(*t, true), c.want);
    }
  }
}

class WindowRoutes : public AlertAdminTest {
 protected:
  json declare(const std::string& body, int code = 201) {
    Reply r = as_admin("POST", "/windows", body);
    EXPECT_EQ(r.code, code) << body << " " << r.body;
    return r.value();
  }
};

TEST_F(WindowRoutes, DeclarationsTheirSpansAndRefusals) {
  hostID("web1");
  json w = declare(R"({"host":"web1","duration":"30m","title":"  kernel  "})")["window"];
  EXPECT_EQ(w["scope_kind"], "host");
  EXPECT_EQ(w["from"], base::json_time(now));
  EXPECT_EQ(w["to"], base::json_time(now + std::chrono::minutes(30)));
  EXPECT_EQ(w["title"], "kernel");
  EXPECT_EQ(w["declared_by"], "admin");

  // `to` wins over `duration`; a window that would end before it starts is refused.
  w = declare(
      R"({"all":true,"site":"x.example","from":"2026-07-01T10:00:00Z","to":"2026-07-01T11:00:00Z","duration":"5h"})")
      ["window"];
  EXPECT_EQ(w["scope_kind"], "all");
  EXPECT_EQ(w["to"], "2026-07-01T11:00:00Z");
  EXPECT_EQ(declare(R"({"all":true,"duration":"-1h"})", 400)["error"],
            "duration: must be a positive span like 30m or 2h");

  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"duration":"1h"})", 400, "a window needs a site, a host, a customer, a monitor or all"},
      {R"({"host":"web1","duration":"9999999999h"})", 400, "duration: like 30m or 2h"},
      {R"({"host":"web1","duration":"soon"})", 400, "duration: like 30m or 2h"},
      // Fits the clock alone, but not added to today: refused rather than wrapped around.
      {R"({"host":"web1","duration":"2562047h"})", 400, "duration: like 30m or 2h"},
      {R"({"host":"web1","from":"2261-12-31T00:00:00Z","duration":"8760h"})", 400,
       "duration: like 30m or 2h"},
      {R"({"host":"web1","from":"tomorrow","duration":"1h"})", 400, "from: RFC 3339"},
      {R"({"host":"web1","to":"2026-07-01"})", 400, "to: RFC 3339"},
      {R"({"host":"web1","daily_at":"24:00"})", 400, "daily_at: a local time like 23:00"},
      {R"({"host":"web1","daily_at":"9:5"})", 400, "daily_at: a local time like 23:00"},
      {R"({"host":"web9","duration":"1h"})", 404, ""},
      {R"({"site":"nowhere.example","duration":"1h"})", 404, ""},
      {R"({"host":"web1"})", 400, "window: an end, a condition or a recurrence is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = as_admin("POST", "/windows", c.body);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.value()["error"], c.error);
    }
  }
  EXPECT_EQ(ask(reader, "POST", "/windows", R"({"all":true,"duration":"1h"})").value()["error"],
            "read-only scope");
}

TEST_F(WindowRoutes, DailyWindowsStartTodayInTheLocalZone) {
  support::ZoneFor berlin("Europe/Berlin");
  hostID("web1");
  struct Case {
    std::string now, body, from, to;
  };
  const std::vector<Case> cases = {
      {"2026-07-01T21:00:00Z", R"({"host":"web1","daily_at":"9:05","from":"2020-01-01T00:00:00Z"})",
       "2026-07-01T07:05:00Z", "2026-07-01T08:05:00Z"},
      // 23:30 in Berlin is already the next day there.
      {"2026-07-01T22:30:00Z", R"({"host":"web1","daily_at":"23:00","duration":"2h"})",
       "2026-07-02T21:00:00Z", "2026-07-02T23:00:00Z"},
      // The day the clocks go forward, 02:30 does not exist and starts an hour later.
      {"2026-03-29T12:00:00Z", R"({"host":"web1","daily_at":"02:30"})", "2026-03-29T01:30:00Z",
       "2026-03-29T02:30:00Z"},
      {"2026-10-25T12:00:00Z", R"({"host":"web1","daily_at":"02:30","to":"2026-10-25T05:00"})",
       "2026-10-25T00:30:00Z", "2026-10-25T04:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    now = at(c.now.c_str());
    json w = declare(c.body)["window"];
    EXPECT_EQ(w["recurrence"], "daily");
    EXPECT_EQ(w["from"], c.from);
    EXPECT_EQ(w["to"], c.to);
  }
}

// The list grows with the customers, so it is paged, newest first: "next" only while more
// follow; a limited token's pages hold only its windows, and another's window as the cursor
// places the page by its id alone; a size past the largest page is cut and said to be.
TEST_F(WindowRoutes, TheListIsPagedNewestFirstWithinTheScope) {
  const std::int64_t alpha = customer("alpha");
  const std::int64_t beta = customer("beta");
  const std::string tokA = token(scope_of("customer", {alpha}, true), "alpha");
  std::vector<std::int64_t> every, alphas;
  std::int64_t aBeta = 0;
  for (int i = 0; i < 30; ++i) {
    for (const std::int64_t owner : {alpha, beta}) {
      store::MaintenanceWindow w;
      w.ScopeKind = "customer";
      w.ScopeRef = owner;
      // Starts later than those made before and sooner alike: the order is by id.
      w.From = now + 1h + std::chrono::minutes(i % 2 == 0 ? i : -i);
      w.To = w.From + 1h;
      auto made = store::DeclareWindow(*st, store::Global(), w, now);
      ASSERT_TRUE(made) << made.error().message();
      every.insert(every.begin(), made->ID);
      if (owner == alpha) alphas.insert(alphas.begin(), made->ID);
      if (owner == beta && i == 14) aBeta = made->ID;
    }
  }
  expectPages("/windows", "windows",
              {{admin, 0, every, {60}},
               {admin, 25, every, {25, 25, 10}},
               {admin, 20, every, {20, 20, 20}},
               {tokA, 7, alphas, {7, 7, 7, 7, 2}},
               {tokA, 0, alphas, {30}}},
              tokA, 0);
  // Beta's window of the middle places alpha's page by its id and shows nothing of beta's.
  const json past = ask(tokA, "GET", "/windows?before=" + std::to_string(aBeta)).value();
  std::vector<std::int64_t> older;
  for (const auto& w : past["windows"]) older.push_back(w["id"].get<std::int64_t>());
  EXPECT_EQ(older, std::vector<std::int64_t>(alphas.begin() + 15, alphas.end()));
  EXPECT_EQ(past["prev"], alphas[15]);
  EXPECT_FALSE(past.contains("next"));
  const json capped = as_admin("GET", "/windows?limit=5000").value();
  EXPECT_EQ(capped["limit"], 1000);
  EXPECT_EQ(capped["windows"].size(), 60u);
}

// "before" lists older windows, "after" the page just newer, each page naming the way on
// ("next", "prev") only while there is one; a cursor whose window was closed or is gone from
// the table still places the page, so a walk by "next" reaches every window.
TEST_F(WindowRoutes, PagesGoBothWaysAndAGoneCursorDoesNotEndTheList) {
  std::vector<std::int64_t> ids;  // oldest first
  for (int i = 0; i < 12; ++i) {
    store::MaintenanceWindow w;
    w.ScopeKind = "all";
    w.From = now + std::chrono::minutes(12 - i);
    w.To = w.From + 1h;
    auto made = store::DeclareWindow(*st, store::Global(), w, now);
    ASSERT_TRUE(made) << made.error().message();
    ids.push_back(made->ID);
  }
  auto page = [&](const std::string& query) {
    const json p = as_admin("GET", "/windows?limit=5" + query).value();
    std::vector<std::int64_t> got;
    for (const auto& w : p["windows"]) got.push_back(w["id"].get<std::int64_t>());
    return std::make_tuple(got, p.value("next", std::int64_t{0}), p.value("prev", std::int64_t{0}));
  };
  auto at = [&](std::initializer_list<int> idx) {
    std::vector<std::int64_t> out;
    for (int i : idx) out.push_back(ids[static_cast<std::size_t>(i)]);
    return out;
  };
  const std::string before = "&before=", after = "&after=";
  struct Step {
    std::string query;
    std::vector<std::int64_t> ids;
    std::int64_t next, prev;
  };
  const Step steps[] = {
      {"", at({11, 10, 9, 8, 7}), ids[7], 0},
      {before + std::to_string(ids[7]), at({6, 5, 4, 3, 2}), ids[2], ids[6]},
      {before + std::to_string(ids[2]), at({1, 0}), 0, ids[1]},
      {after + std::to_string(ids[1]), at({6, 5, 4, 3, 2}), ids[2], ids[6]},
      {after + std::to_string(ids[6]), at({11, 10, 9, 8, 7}), ids[7], 0},
      {after + std::to_string(ids[9]), at({11, 10, 9, 8, 7}), ids[7], 0},  // past the top
      {before + std::to_string(ids[0]), {}, 0, ids[0] - 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.query);
    const auto [got, next, prev] = page(step.query);
    EXPECT_EQ(got, step.ids);
    EXPECT_EQ(next, step.next);
    EXPECT_EQ(prev, step.prev);
  }

  // The cursor's window closed, another one taken out of the table: the walk goes on past both.
  ASSERT_EQ(as_admin("DELETE", "/windows/" + std::to_string(ids[7])).code, 200);
  ASSERT_TRUE(st->main().writeOne("DELETE FROM maintenance_windows WHERE id = ?", ids[2]));
  const auto [gone, next, prev] = page(before + std::to_string(ids[7]));
  EXPECT_EQ(gone, at({6, 5, 4, 3, 1}));
  EXPECT_EQ(next, ids[1]);
  EXPECT_EQ(prev, ids[6]);
  const Walked walked = walk(admin, "/windows", "windows", 5);
  EXPECT_EQ(walked.ids, at({11, 10, 9, 8, 6, 5, 4, 3, 1, 0}));
  EXPECT_EQ(walked.sizes, (std::vector<std::size_t>{5, 5}));
}

TEST_F(WindowRoutes, EditingIsForAdministratorsAndClosingIsFinal) {
  const std::int64_t web1 = hostID("web1");
  const std::int64_t id = declare(R"({"host":"web1","duration":"1h"})")["window"]["id"];
  const std::string path = "/windows/" + std::to_string(id);

  // A scoped writer meets the router's own answer; a read-only one the frame's refusal.
  Reply r = ask(token(scope_of("host", {web1}, true)), "PUT", path, R"({"note":"x"})");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ask(reader, "PUT", path, R"({"note":"x"})").value()["error"], "read-only scope");

  r = as_admin("PUT", path, R"({"note":" half done ","title":" t ","from":"  ","public":true})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["window"]["note"], "half done");
  EXPECT_EQ(r.value()["window"]["title"], "t");
  EXPECT_EQ(r.value()["window"]["from"], base::json_time(now));
  EXPECT_EQ(r.value()["window"]["public"], true);
  auto ev = audits().front();
  EXPECT_EQ(ev.Summary, "window.update");
  EXPECT_EQ(json::parse(ev.Data)["was_to"], base::json_time(now + std::chrono::hours(1)));

  EXPECT_EQ(as_admin("PUT", path, R"({"from":"noon"})").value()["error"],
            "from: a date and a time");
  r = as_admin("PUT", path, R"({"to":"2020-01-01T00:00:00Z"})");
  EXPECT_EQ(r.code, 400) << r.body;

  EXPECT_EQ(ask(token(scope_of("host", {web1}, true)), "DELETE", path).code, 200);
  EXPECT_EQ(as_admin("DELETE", path).code, 404);
  EXPECT_EQ(as_admin("PUT", path, R"({"note":"y"})").code, 404);
  EXPECT_EQ(as_admin("GET", "/windows").value()["windows"], json::array());
}

TEST_F(WindowRoutes, DeclaringAndEditingTellTheEngineClosingDoesNot) {
  hostID("web1");
  // The engine rolls the days of the real calendar again: a window over yesterday's morning.
  const base::Time yesterday = store::dayOf(base::now()) - std::chrono::hours(24);
  auto rolledAgain = [this] {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find("window: availability rolled again") != l.npos;
    return n;
  };
  const std::int64_t id = declare(
      R"({"host":"web1","from":")" + base::rfc3339(yesterday + std::chrono::hours(1)) +
      R"(","to":")" + base::rfc3339(yesterday + std::chrono::hours(2)) + R"("})")["window"]["id"];
  EXPECT_TRUE(core().takeReload());
  EXPECT_TRUE(support::eventually([&] { return rolledAgain() == 1; }));

  const std::string path = "/windows/" + std::to_string(id);
  const std::string to = base::rfc3339(yesterday + std::chrono::hours(3));
  ASSERT_EQ(as_admin("PUT", path, R"({"to":")" + to + R"("})").code, 200);
  EXPECT_TRUE(core().takeReload());
  EXPECT_TRUE(support::eventually([&] { return rolledAgain() == 2; }));

  ASSERT_EQ(as_admin("DELETE", path).code, 200);
  EXPECT_FALSE(core().takeReload());
}

TEST_F(WindowRoutes, TheScheduleIsTheAdministratorsView) {
  Reply r = ask(token(scope_of("customer", {customer("acme")}, true)), "GET", "/schedule");
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.value(), json({{"error", "the schedule is the admin's view"}, {"status", 403}}));
  const std::pair<std::string, int> spans[] = {
      {"", 120},
      {"?window=", 120},
      {"?window=90000", 90000},
      {"?window=1", 1},
  };
  for (const auto& [query, want] : spans) {
    r = ask(reader, "GET", "/schedule" + query);
    ASSERT_EQ(r.code, 200) << query;
    EXPECT_EQ(r.value()["window"], want) << query;
    EXPECT_TRUE(r.value()["runs"].is_array());
  }
  // A span outside them is refused, never read as the default.
  for (const std::string query : {"?window=0", "?window=90001", "?window=abc"}) {
    r = ask(reader, "GET", "/schedule" + query);
    EXPECT_EQ(r.code, 400) << query;
    EXPECT_EQ(r.value()["error"], "window: must be a whole number from 1 to 90000 (seconds)");
  }
}

}  // namespace
}  // namespace kestrane::api::testing
