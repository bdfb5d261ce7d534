// The status page and publication routes over a real store: lines named instead of numbered,
// the publication body's overlay, instants typed in the server's zone, the timeline routes,
// and the scope matrix: a limited actor is turned away before anything is looked up, with
// the same answer whether what it names exists or not.
#include <cstdlib>
#include <optional>

#include "api/fleet_fixture.hpp"
#include "api/status_admin.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/host_groups.hpp"
#include "store/status/published.hpp"
#include "store/status/status_pages.hpp"
#include "support/time.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

// Exercises the status page and publication routes from request to stored row. SetUp seeds a host,
// a site and a host group, and the expected bodies are built from their ids. The tests send
// requests with as_admin, or with ask and a token, and often compare whole JSON values, so a stray
// field fails too; countOf, audits and direct store calls check what lies behind the answers. Each
// table of cases runs in order against one store, so a row may start from what an accepted row
// before it left.
class StatusRoutesTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so without this
    // check the seeding would go on over a half-built fixture.
    if (HasFatalFailure()) return;
    web1 = hostID("web1");
    shop = siteOn("shop.example", "web1").ID;
    // The capital letter matters: group names are matched exactly, and a later row asks for "edge"
    // and must be told it is not found.
    auto g = store::PutHostGroup(*st, store::Global(), store::HostGroup{.Name = "Edge"}, now);
    ASSERT_TRUE(g) << g.error().message();
    edge = g->group.ID;
  }

  // Counts rows straight in the database, whatever the routes would show. status_pages is looked
  // for in the main file and every other table in the history file, so another table of the main
  // file needs its own case here. A failed query records a failure and gives -1, which no real
  // count equals.
  std::int64_t countOf(const std::string& table) {
    store::file& f = table == "status_pages" ? st->main() : st->history();
    auto n = f.db().query("SELECT count(*) FROM " + table).one<std::int64_t>();
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }
  // A publication made through the route; its id.
  std::int64_t publish(const std::string& body) {
    // A wrong code is recorded and the function goes on, since ASSERT cannot be used in a function
    // that returns a value; an answer whose incident has no id gives 0.
    Reply r = as_admin("POST", "/published", body);
    EXPECT_EQ(r.code, 201) << r.body;
    return r.value()["incident"].value("id", std::int64_t{0});
  }
  // Reads the publication back through its own route, so the checks see what was stored and not
  // the echo of the write that made it.
  json incidentOf(std::int64_t id) {
    Reply r = as_admin("GET", "/published/" + std::to_string(id));
    EXPECT_EQ(r.code, 200) << r.body;
    return r.value()["incident"];
  }

  std::int64_t web1 = 0, shop = 0, edge = 0;
};

// The slug typed as Main comes back as main, and the flat component list becomes one section with
// an empty title. A name is replaced by the id of what it names, and refresh, not given, comes
// back as 30.
TEST_F(StatusRoutesTest, PutStatusPageResolvesNamesAndKeepsTheLayout) {
  Reply r = as_admin("PUT", "/status-pages/Main",
                     R"({"title":"Status","components":[{"kind":"host","name":"web1"}]})");
  ASSERT_EQ(r.code, 201) << r.body;
  json page = r.value()["status_page"];
  EXPECT_EQ(page["slug"], "main");
  ASSERT_EQ(page["sections"].size(), 1u);
  EXPECT_EQ(page["sections"][0]["title"], "");
  EXPECT_EQ(page["sections"][0]["items"][0], json({{"kind", "host"}, {"ref", web1}}));
  EXPECT_EQ(page["refresh"], 30);

  struct Case {
    std::string body;
    int code;
    json items;  // of the single section, when code < 300
    std::string error;
  };
  // The page exists by now, so an accepted row answers 200 and not 201. Site names match in any
  // case while group names do not: SHOP.example finds the site, edge misses Edge. The last row's
  // 4294967296 is 2 to the 32nd, which would turn into 0 if it were cut to 32 bits, so it must be
  // refused as out of range.
  const std::vector<Case> cases = {
      // Every kind by name; a ref given wins over a name, which is then not looked up.
      {R"({"title":"T","components":[{"kind":"site","name":"SHOP.example"},
           {"kind":"group","name":"Edge"},{"kind":"host","ref":77,"name":"nosuch"}]})",
       200,
       json::array({{{"kind", "site"}, {"ref", shop}},
                    {{"kind", "group"}, {"ref", edge}},
                    {{"kind", "host"}, {"ref", 77}}}),
       ""},
      // "sections" wins over "components".
      {R"({"title":"T","sections":[{"title":"A","items":[{"kind":"host","ref":5}]}],
           "components":[{"kind":"host","name":"nosuch"}]})",
       200, json::array({{{"kind", "host"}, {"ref", 5}}}), ""},
      // A null "sections" falls back to the components.
      {R"({"title":"T","sections":null,"components":[{"kind":"host","ref":6}]})", 200,
       json::array({{{"kind", "host"}, {"ref", 6}}}), ""},
      {R"({"title":"T","components":[{"kind":"host","name":"nosuch"}]})",
       400,
       {},
       "host \"nosuch\": not found"},
      {R"({"title":"T","components":[{"kind":"site","name":"no.example"}]})",
       400,
       {},
       "site \"no.example\": not found"},
      {R"({"title":"T","components":[{"kind":"group","name":"edge"}]})",
       400,
       {},
       "host group \"edge\": not found"},
      // The first unknown name answers, whatever follows.
      {R"({"title":"T","sections":[{"items":[{"kind":"host","name":"web1"}]},
           {"items":[{"kind":"site","name":"gone.example"},{"kind":"host","name":"nosuch"}]}]})",
       400,
       {},
       "site \"gone.example\": not found"},
      // Another kind is left for the store to refuse.
      {R"({"title":"T","components":[{"kind":"customer","name":"Acme"}]})",
       400,
       {},
       "status page: section 1, line 1: kind \"customer\" is not group, host or site: invalid"},
      {R"({"title":"T","components":[{"kind":"host","name":"web1","colour":"red"}]})",
       400,
       {},
       "body: components[0]: unknown field \"colour\""},
      {R"({"title":"T","sections":[{"items":[{"kind":"host","ref":"5"}]}]})",
       400,
       {},
       "body: sections[0].items[0]: field \"ref\": an integer is expected"},
      {R"({"title":"T","refresh":4294967296})",
       400,
       {},
       "body: field \"refresh\": an integer in range is expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    r = as_admin("PUT", "/status-pages/main", c.body);
    ASSERT_EQ(r.code, c.code) << r.body;
    if (c.code >= 300) {
      EXPECT_EQ(r.value(), json({{"error", c.error}, {"status", c.code}}));
      continue;
    }
    page = r.value()["status_page"];
    ASSERT_EQ(page["sections"].size(), 1u);
    EXPECT_EQ(page["sections"][0]["items"], c.items);
  }
  // The refusals stored nothing: the page holds what the last accepted put gave it.
  auto stored = store::StatusPageBySlug(*st, "main");
  ASSERT_TRUE(stored);
  // Three rows are accepted and leave first refs of shop, 5 and 6 in turn; the eight refusals
  // after them must leave the 6 in place.
  EXPECT_EQ(stored->Sections.at(0).Items.at(0).Ref, 6);
  EXPECT_EQ(countOf("status_pages"), 1);

  // An empty list counts as given, unlike null: it clears the page, and the answer must carry an
  // empty array.
  r = as_admin("PUT", "/status-pages/main", R"({"title":"T","sections":[]})");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.value()["status_page"]["sections"], json::array());
}

// Delete takes the slug in any case too. A retired page drops out of the list and a second delete
// finds nothing, yet a put under the same slug answers 200 and not 201, because it brings the old
// page back instead of creating one.
TEST_F(StatusRoutesTest, RetireAndReviveAreAudited) {
  ASSERT_EQ(as_admin("PUT", "/status-pages/main", R"({"title":"T"})").code, 201);
  Reply r = as_admin("DELETE", "/status-pages/MAIN");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value(), json({{"ok", true}}));
  r = as_admin("DELETE", "/status-pages/main");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.value()["error"], "status page main: not found");
  EXPECT_EQ(as_admin("GET", "/status-pages").value(), json({{"status_pages", json::array()}}));

  r = as_admin("PUT", "/status-pages/Main", R"({"title":"Again"})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.value()["status_page"]["title"], "Again");
  r = as_admin("GET", "/status-pages");
  ASSERT_EQ(r.value()["status_pages"].size(), 1u);

  std::vector<json> trail;
  for (const auto& e : audits()) {
    trail.push_back(
        json{{"action", e.Summary}, {"id", e.SubjectID}, {"data", json::parse(e.Data)}});
  }
  std::sort(trail.begin(), trail.end(),
            [](const json& x, const json& y) { return x.dump() < y.dump(); });
  // r still holds the list read after the revival, so this is the id of the revived page.
  // Expecting it in both put entries proves that the page kept its id.
  const std::int64_t id = r.value()["status_pages"][0]["id"];
  // The delete is recorded with the slug as typed and subject 0, the puts with the lower-case slug
  // and the page's id. Two deletes were sent but one entry is expected: the one answered 404
  // leaves none.
  std::vector<json> want = {
      {{"action", "status_page.delete"}, {"id", 0}, {"data", {{"slug", "MAIN"}}}},
      {{"action", "status_page.put"}, {"id", id}, {"data", {{"slug", "main"}, {"created", false}}}},
      {{"action", "status_page.put"}, {"id", id}, {"data", {{"slug", "main"}, {"created", true}}}},
  };
  std::sort(want.begin(), want.end(),
            [](const json& x, const json& y) { return x.dump() < y.dump(); });
  EXPECT_EQ(trail, want);
}

// Follows one publication from its opening to its removal; the steps build on each other, so their
// order matters.
TEST_F(StatusRoutesTest, PublishAndFollowTheTimeline) {
  ASSERT_EQ(as_admin("PUT", "/status-pages/main", R"({"title":"Status"})").code, 201);
  Reply r = as_admin("POST", "/published", R"({"title":"Slow mail","page":"main"})");
  ASSERT_EQ(r.code, 201) << r.body;
  json v = r.value();
  const std::int64_t id = v["incident"]["id"];
  EXPECT_EQ(v["incident"]["status"], "investigating");
  EXPECT_EQ(v["incident"]["impact"], "outage");
  EXPECT_EQ(v["incident"]["created_by"], "admin");
  EXPECT_EQ(v["url"], "/history/published/" + std::to_string(id));
  EXPECT_EQ(v["public_url"], "/status/main/incidents/" + std::to_string(id));
  ASSERT_EQ(v["incident"]["updates"].size(), 1u);
  const std::int64_t first = v["incident"]["updates"][0]["id"];
  EXPECT_EQ(v["incident"]["updates"][0]["ts"], v["incident"]["opened"]);

  const std::string base = "/published/" + std::to_string(id);
  // The update is refused while it is the only one. The same request succeeds near the end of the
  // test, once a second update stands beside it.
  r = as_admin("DELETE", base + "/updates/" + std::to_string(first));
  ASSERT_EQ(r.code, 400);
  EXPECT_EQ(r.value()["error"],
            "update: the first update is the incident's beginning — remove the incident instead: "
            "invalid");
  r = as_admin("POST", base + "/updates", R"({"status":""})");
  EXPECT_EQ(r.code, 400);
  now += 1min;
  r = as_admin("POST", base + "/updates", R"({"status":"resolved","text":" fixed "})");
  ASSERT_EQ(r.code, 201) << r.body;
  EXPECT_EQ(r.value()["incident"]["status"], "resolved");
  EXPECT_EQ(r.value()["incident"]["resolved"], base::json_time(now));
  // Updates are listed newest first, so index 0 is now the resolved one; at the start it was the
  // opening update, then the only entry.
  const std::int64_t second = r.value()["incident"]["updates"][0]["id"];
  EXPECT_EQ(r.value()["incident"]["updates"][0]["text"], "fixed");

  // Rewriting the newest reopens; an empty text keeps the words.
  r = as_admin("PUT", base + "/updates/" + std::to_string(second),
               R"({"status":"monitoring","text":"","at":"2001-01-01T00:00:00Z"})");
  ASSERT_EQ(r.code, 200) << r.body;
  json inc = incidentOf(id);
  EXPECT_EQ(inc["status"], "monitoring");
  EXPECT_FALSE(inc.contains("resolved"));
  EXPECT_EQ(inc["updates"][0]["text"], "fixed");
  // The body asked for an instant in 2001, which is ignored on a rewrite: the update keeps its
  // time, and no refusal comes for a time before the opening.
  EXPECT_EQ(inc["updates"][0]["ts"], base::json_time(now));

  struct Case {
    std::string method, path, body;
    int code;
    std::string error;
  };
  // All of these are refused, so the timeline is the same after the loop. An id such as 1x is not
  // cut to 1 but read as 0, which matches nothing, hence a 404 that speaks of 0. A bad instant is
  // reported under the name of its field.
  const std::vector<Case> cases = {
      {"PUT", base + "/updates/999", R"({"status":"resolved"})", 404, "update 999: not found"},
      {"PUT", base + "/updates/1x", "{}", 404, "update 0: not found"},
      {"PUT", "/published/999/updates/1", "{}", 404, "published incident 999: not found"},
      {"DELETE", "/published/999/updates/1", "", 400,
       "update: the first update is the incident's beginning — remove the incident instead: "
       "invalid"},
      {"GET", "/published/1x", "", 404, "published incident 0: not found"},
      {"DELETE", "/published/999", "", 404,
       "published incident: published incident 999: not found"},
      {"POST", base + "/updates", R"({"status":"monitoring","at":"2000-01-01T00:00:00Z"})", 400,
       "update: before the incident opened: invalid"},
      {"POST", base + "/updates", R"({"status":"monitoring","at":"soon"})", 400,
       "at: RFC 3339, or now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    r = as_admin(c.method, c.path, c.body);
    EXPECT_EQ(r.code, c.code) << r.body;
    EXPECT_EQ(r.value(), json({{"error", c.error}, {"status", c.code}}));
  }

  r = as_admin("DELETE", base + "/updates/" + std::to_string(first));
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(incidentOf(id)["updates"].size(), 1u);
  ASSERT_EQ(as_admin("DELETE", base).code, 200);
  EXPECT_EQ(as_admin("GET", base).code, 404);

  std::vector<std::string> actions;
  for (const auto& e : audits()) {
    if (e.Summary.rfind("published", 0) == 0) actions.push_back(e.Summary);
  }
  std::sort(actions.begin(), actions.end());
  // Five kinds of accepted write give five entries. The refused ones, such as the first attempt to
  // delete the opening update, leave nothing; otherwise a name would appear twice.
  EXPECT_EQ(actions,
            (std::vector<std::string>{"published.create", "published.delete", "published.update",
                                      "published.update.delete", "published.update.edit"}));
}

// A put changes just what its body names, and the rows share one publication, so each starts from
// the state left by the last accepted row: page 0 set by "all" stays until a row names another
// page.
TEST_F(StatusRoutesTest, TheBodyOverlaysInItsOrder) {
  ASSERT_EQ(as_admin("PUT", "/status-pages/main", R"({"title":"Status"})").code, 201);
  const std::int64_t main_id = store::StatusPageBySlug(*st, "main")->ID;
  const std::int64_t id = publish(
      R"({"title":"Mail","page":"main","impact":"degraded","hosts":["web1"],"show_names":true})");
  const std::string path = "/published/" + std::to_string(id);
  json inc = incidentOf(id);
  EXPECT_EQ(inc["affected"], json::array({{{"kind", "host"}, {"ref", web1}}}));

  struct Case {
    std::string body;
    int code;
    std::string error;
    json page;      // expected "page" afterwards
    json affected;  // expected "affected" afterwards
    bool public_url;
  };
  const json host_only = json::array({{{"kind", "host"}, {"ref", web1}}});
  // page takes a slug in any case and with spaces around it, while "all", "0" and "" each give 0,
  // and with 0 there is no public address. The rebuilt list has a fixed order, the entries of
  // affected first, then hosts, groups and sites, whatever the order of the keys: the row that
  // names sites first still ends with the shop.
  const std::vector<Case> cases = {
      // Nothing of the affected list named: it stays; null keeps the page.
      {R"({"title":"Mail 2","page":null})", 200, "", main_id, host_only, true},
      {R"({"page":"all"})", 200, "", 0, host_only, false},
      {R"({"page":" MAIN "})", 200, "", main_id, host_only, true},
      {R"({"page":"0"})", 200, "", 0, host_only, false},
      {R"({"page":""})", 200, "", 0, host_only, false},
      {R"({"page":"nosuch"})", 404, "status page nosuch: not found", 0, host_only, false},
      // Any of the four keys rebuilds the list whole, even empty.
      {R"({"hosts":[]})", 200, "", 0, json::array(), false},
      {R"({"sites":["shop.example"],"groups":["Edge"],"affected":[{"kind":"host","ref":9}],
           "hosts":["web1"]})",
       200, "", 0,
       json::array({{{"kind", "host"}, {"ref", 9}},
                    {{"kind", "host"}, {"ref", web1}},
                    {{"kind", "group"}, {"ref", edge}},
                    {{"kind", "site"}, {"ref", shop}}}),
       false},
      {R"({"hosts":["web1"],"groups":["nosuch"]})", 400, "host group \"nosuch\": not found", 0,
       json(), false},
      {R"({"sites":["no.example"]})", 400, "site \"no.example\": not found", 0, json(), false},
      {R"({"affected":[{"kind":"customer","ref":1}]})", 400,
       "published incident: affected kind \"customer\" is not group, host or site: invalid", 0,
       json(), false},
      {R"({"affected":[{"kind":"host"}]})", 400,
       "published incident: an affected host names nothing: invalid", 0, json(), false},
      {R"({"affected":[{"kind":"host","ref":1,"name":"x"}]})", 400,
       "body: affected[0]: unknown field \"name\"", 0, json(), false},
      {R"({"hosts":["web1"]})", 200, "", 0, host_only, false},
      // Publishing-only keys have no effect on a rewrite.
      {R"({"status":"resolved","text":"x","at":"now","incident":5})", 200, "", 0, host_only, false},
      {R"({"opened":"yesterday"})", 400, "opened: RFC 3339, or now", 0, host_only, false},
      {R"({"impact":"Outage"})", 400,
       "published incident: impact is one of outage, degraded, notice: invalid", 0, host_only,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = as_admin("PUT", path, c.body);
    ASSERT_EQ(r.code, c.code) << r.body;
    if (c.code >= 300) {
      EXPECT_EQ(r.value(), json({{"error", c.error}, {"status", c.code}}));
      continue;
    }
    json v = r.value();
    EXPECT_EQ(v["incident"]["page"], c.page);
    EXPECT_EQ(v["incident"]["affected"], c.affected);
    EXPECT_EQ(v.contains("public_url"), c.public_url);
  }
  inc = incidentOf(id);
  // The title was set by the first row and survives the later ones, which do not name it. Impact
  // and show_names still hold what publishing gave them.
  EXPECT_EQ(inc["title"], "Mail 2");
  EXPECT_EQ(inc["impact"], "degraded");
  EXPECT_EQ(inc["show_names"], true);
  EXPECT_EQ(inc["status"], "investigating");
  EXPECT_FALSE(inc.contains("incident"));

  // A publication keeps the id of a page retired after it, without a public address.
  ASSERT_EQ(as_admin("PUT", path, R"({"page":"main"})").code, 200);
  ASSERT_EQ(as_admin("DELETE", "/status-pages/main").code, 200);
  Reply r = as_admin("GET", path);
  EXPECT_EQ(r.value()["incident"]["page"], main_id);
  EXPECT_FALSE(r.value().contains("public_url"));
}

TEST_F(StatusRoutesTest, InstantsAreReadInTheServersZone) {
  // The object has a name so that it lives to the end of the test; an unnamed temporary would be
  // destroyed at the end of this line, before the first instant is read.
  support::ZoneFor berlin("Europe/Berlin");
  struct Case {
    std::string text;
    std::optional<std::string> utc;  // nullopt: refused
  };
  // Without an offset the text is Berlin time: 10:00 is 09:00Z in January, one hour ahead, and
  // would be 08:00Z in July, two ahead. An offset or Z in the text overrides the zone. On 29 March
  // 02:30 does not exist and is read as 03:30 summer time, 01:30Z; on 25 October the first 02:30
  // is still summer time, 00:30Z. 30 February is refused, not rolled into March.
  const std::vector<Case> cases = {
      {"2026-01-15T10:00", "2026-01-15T09:00:00Z"},
      {"2026-07-15T10:00:30", "2026-07-15T08:00:30Z"},
      {"2026-07-15T10:00:30+02:00", "2026-07-15T08:00:30Z"},
      {"2026-07-15T10:00:30Z", "2026-07-15T10:00:30Z"},
      // The hour the clocks skip lands an hour later; the one they repeat, at its first showing.
      {"2026-03-29T02:30", "2026-03-29T01:30:00Z"},
      {"2026-10-25T02:30", "2026-10-25T00:30:00Z"},
      {" Now ", base::json_time(now)},
      {"NOW", base::json_time(now)},
      {"2026-07-15", std::nullopt},
      {"2026-07-15 10:00", std::nullopt},
      {"2026-02-30T10:00", std::nullopt},
      {"9999-01-01T00:00:00Z", std::nullopt},
      {"now please", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseMoment(c.text, now);
    ASSERT_EQ(t.has_value(), c.utc.has_value());
    if (c.utc) {
      EXPECT_EQ(base::json_time(*t), *c.utc);
    }
  }
  // Through the routes: "opened" and "at".
  const std::int64_t id =
      publish(R"({"title":"Mail","opened":"2025-06-01T12:00","at":"2025-06-01T12:30"})");
  json inc = incidentOf(id);
  // June is two hours ahead of UTC, so 12:00 becomes 10:00Z and 12:30 becomes 10:30Z. opened and
  // at are separate: the first update need not fall on the opening.
  EXPECT_EQ(inc["opened"], "2025-06-01T10:00:00Z");
  EXPECT_EQ(inc["updates"][0]["ts"], "2025-06-01T10:30:00Z");
  Reply r = as_admin("POST", "/published", R"({"title":"x","at":"2025-06-01"})");
  EXPECT_EQ(r.value(), json({{"error", "at: RFC 3339, or now"}, {"status", 400}}));
}

TEST_F(StatusRoutesTest, MeasuredIncidentsAndTheList) {
  auto measured = store::OpenIncident(*st, 42, now - 2h, "critical", "", "down", "outage");
  ASSERT_TRUE(measured) << measured.error().message();
  const std::string body = R"({"title":"Down","incident":)" + std::to_string(measured->ID) + "}";
  const std::int64_t id = publish(body);
  // The body gives no opened, so the instant comes from the measured incident, two hours back, and
  // not from the clock.
  EXPECT_EQ(incidentOf(id)["opened"], base::json_time(now - 2h));
  EXPECT_EQ(incidentOf(id)["incident"], measured->ID);
  Reply r = as_admin("POST", "/published", body);
  EXPECT_EQ(r.code, 409);
  EXPECT_EQ(r.value()["error"],
            "incident " + std::to_string(measured->ID) + " is already published: conflict");
  r = as_admin("POST", "/published", R"({"title":"x","incident":999})");
  EXPECT_EQ(r.code, 404);

  ASSERT_EQ(as_admin("PUT", "/status-pages/main", R"({"title":"Status"})").code, 201);
  publish(R"({"title":"On main","page":"main","status":"resolved"})");
  // Goes past the default limit of 100: one linked to the measured incident, one resolved and 101
  // in bulk make 103.
  for (int i = 0; i < 101; ++i) publish(R"({"title":"bulk","page":"main"})");

  struct Case {
    std::string query;
    int code;
    std::size_t n;
  };
  // With open=1 the resolved one drops out, 103 - 1 = 102. since=-1h still gives 103, because the
  // publication opened two hours ago is not resolved. page=main gives 103 and not 102, since the
  // one published without a page is counted for this page too. A bad since is refused even beside
  // open=1.
  const std::vector<Case> cases = {
      {"", 200, 100},
      {"?limit=0", 400, 0},
      {"?limit=-3", 400, 0},
      {"?limit=500", 200, 103},
      {"?limit=3", 200, 3},
      {"?open=1&since=garbage", 400, 0},
      {"?open=1&since=-1h&limit=500", 200, 102},
      {"?since=-1h&limit=500", 200, 103},
      {"?page=main&limit=500", 200, 103},
      {"?page=nosuch", 404, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    r = as_admin("GET", "/published" + c.query);
    ASSERT_EQ(r.code, c.code) << r.body;
    if (c.code == 200) {
      EXPECT_EQ(r.value()["published"].size(), c.n);
      EXPECT_FALSE(r.value()["published"][0].contains("updates"));
    }
  }
  // Resolved an hour and more ago: out of "since", and "open" ignores since altogether.
  auto old =
      store::PublishIncident(*st, store::Global(), store::PublishedIncident{.Title = "old"},
                             store::IncidentUpdate{.TS = now - 3h, .Status = "resolved"}, now - 3h);
  ASSERT_TRUE(old);
  EXPECT_EQ(as_admin("GET", "/published?since=-1h&limit=500").value()["published"].size(), 103u);
  EXPECT_EQ(as_admin("GET", "/published?limit=500").value()["published"].size(), 104u);
}

// Every route of these Parts for each kind of actor. Limited actors get their 403 before any
// look-up: the answer is the same whether what they name exists or not, and nothing changes.
TEST_F(StatusRoutesTest, ScopeMatrix) {
  ASSERT_EQ(as_admin("PUT", "/status-pages/main", R"({"title":"Status"})").code, 201);
  const std::int64_t id = publish(R"({"title":"Mail","page":"main"})");
  const std::int64_t uid = incidentOf(id)["updates"][0]["id"];
  // A second update is added after uid was read, so uid names the opening update and it is no
  // longer the only one, which could not be deleted.
  as_admin("POST", "/published/" + std::to_string(id) + "/updates", R"({"status":"monitoring"})");

  const std::string known = std::to_string(id), missing = "999";
  // Each request in a form naming what exists and a form naming what does not.
  struct Route {
    std::string method, known_path, missing_path, known_body, missing_body;
    bool write;
    bool published_read;
  };
  const std::vector<Route> routes = {
      {"GET", "/status-pages", "/status-pages", "", "", false, false},
      {"PUT", "/status-pages/main", "/status-pages/x",
       R"({"title":"T","components":[{"kind":"group","name":"Edge"}]})",
       R"({"title":"T","components":[{"kind":"group","name":"nosuch"}]})", true, false},
      {"DELETE", "/status-pages/main", "/status-pages/nosuch", "", "", true, false},
      {"GET", "/published", "/published?page=nosuch", "", "", false, true},
      {"GET", "/published?page=main", "/published?page=nosuch", "", "", false, true},
      {"POST", "/published", "/published", R"({"title":"x","page":"main","groups":["Edge"]})",
       R"({"title":"x","page":"nosuch","groups":["nosuch"]})", true, false},
      {"GET", "/published/" + known, "/published/" + missing, "", "", false, true},
      {"PUT", "/published/" + known, "/published/" + missing, R"({"page":"main"})",
       R"({"page":"nosuch"})", true, false},
      {"DELETE", "/published/" + known, "/published/" + missing, "", "", true, false},
      {"POST", "/published/" + known + "/updates", "/published/" + missing + "/updates",
       R"({"status":"resolved"})", R"({"status":"resolved"})", true, false},
      {"PUT", "/published/" + known + "/updates/" + std::to_string(uid),
       "/published/" + missing + "/updates/999", R"({"status":"resolved"})",
       R"({"status":"resolved"})", true, false},
      {"DELETE", "/published/" + known + "/updates/" + std::to_string(uid),
       "/published/" + missing + "/updates/999", "", "", true, false},
  };
  struct Actor {
    std::string name;
    std::string token;
  };
  store::Customer acme;
  acme.Name = "Acme";
  auto cust = store::CreateCustomer(*st, store::Global(), acme, now);
  ASSERT_TRUE(cust) << cust.error().message();
  // The host and site tokens cover web1 and the shop themselves, and the customer is real, so the
  // refusals come from the kind of scope and not from ids that name nothing.
  const std::vector<Actor> limited = {
      {"customer rw", token(scope_of("customer", {cust->ID}, true), "cust")},
      {"customer ro", token(scope_of("customer", {cust->ID}, false), "cust-ro")},
      {"host", token(scope_of("host", {web1}, true), "host")},
      {"site", token(scope_of("site", {shop}, true), "site")},
  };
  // Counted after the tokens and the customer are made, so that a difference later points to the
  // refused requests.
  const std::int64_t pages_before = countOf("status_pages");
  const std::int64_t pubs_before = countOf("published_incidents");
  const std::int64_t updates_before = countOf("published_updates");
  const std::size_t audits_before = audits().size();

  // Counts the pairs whose two answers differ. The known answer is checked against the exact text
  // and the missing one against the known one, body and code, so a detail that tells them apart
  // raises this.
  int leaks = 0;
  for (const auto& who : limited) {
    // Write access is told by the actor's name, so another read-only actor added to the list needs
    // this line changed as well.
    const bool writes = who.name != "customer ro";
    for (const auto& rt : routes) {
      SCOPED_TRACE(who.name + " " + rt.method + " " + rt.known_path);
      Reply k = ask(who.token, rt.method, rt.known_path, rt.known_body);
      Reply m = ask(who.token, rt.method, rt.missing_path, rt.missing_body);
      std::string want = "forbidden";
      if (rt.write && !writes) want = "read-only scope";
      if (rt.published_read) want = "the published incidents are the admin's";
      EXPECT_EQ(k.code, 403);
      EXPECT_EQ(k.value(), json({{"error", want}, {"status", 403}})) << k.body;
      if (k.body != m.body || k.code != m.code) ++leaks;
    }
  }
  EXPECT_EQ(leaks, 0);
  EXPECT_EQ(countOf("status_pages"), pages_before);
  EXPECT_EQ(countOf("published_incidents"), pubs_before);
  EXPECT_EQ(countOf("published_updates"), updates_before);
  EXPECT_EQ(audits().size(), audits_before);

  // The global reader reads everything and writes nothing.
  for (const auto& rt : routes) {
    SCOPED_TRACE("global ro " + rt.method + " " + rt.known_path);
    Reply k = ask(reader, rt.method, rt.known_path, rt.known_body);
    if (rt.write) {
      EXPECT_EQ(k.value(), json({{"error", "read-only scope"}, {"status", 403}}));
    } else {
      EXPECT_EQ(k.code, 200) << k.body;
    }
  }
  // The global writer gets past every guard (what it retires early is missing later on).
  for (const auto& rt : routes) {
    SCOPED_TRACE("global rw " + rt.method + " " + rt.known_path);
    // These requests really change the store, in table order: main is retired by the third row,
    // and the publication is deleted before its update routes are tried. Later rows may thus
    // answer 404, so the check is just that none is a 403.
    Reply k = as_admin(rt.method, rt.known_path, rt.known_body);
    EXPECT_NE(k.code, 403) << k.body;
  }
}

}  // namespace
}  // namespace kestrane::api::testing
