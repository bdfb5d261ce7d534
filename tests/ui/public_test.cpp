// The public incident pages and feed over a real store: which addresses answer and which are
// the one plain 404, the JSON's order and escaping, the feed's day window, the page's headers
// for strangers and for signed-in viewers, and how a page names what a publication touched.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/inventory/host_groups.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/sites.hpp"
#include "store/status/published.hpp"
#include "store/status/status_pages.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Exercises the public incident pages and feeds by real requests against a store that the helpers
// fill, and calls some of the page-building functions directly. SetUp gives the fixture's tests
// two pages to start from: main, with owner 0, and owned, served under the slug shop with owner 5.
// Publications and their updates go in through publish and resolve, and get then reads back what a
// visitor is shown. Times are offsets from the fixture's clock, which is what lets the tests
// expect exact windows and durations.
class PublicTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so without this check the pages
    // would be put into a store that may not have been set up.
    if (HasFatalFailure()) return;
    main = pageOf("main", 0, 30);
    owned = pageOf("shop", 5, 30);
  }

  // Returns the page as the store gave it back, so that its ID can be handed to publish. If the
  // put fails, the failure is recorded and a blank page comes back instead of an error being
  // dereferenced.
  store::StatusPage pageOf(const std::string& slug, std::int64_t owner, int incidentDays,
                           std::vector<store::StatusSection> sections = {}) {
    store::StatusPage p;
    p.Slug = slug;
    p.Title = "Title of " + slug;
    p.Owner = owner;
    p.IncidentDays = incidentDays;
    p.Sections = std::move(sections);
    auto put = store::PutStatusPage(*st, store::Global(), p, clock.now());
    // EXPECT and not ASSERT: the latter returns without a value, which a function with a result
    // cannot do.
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->page : store::StatusPage{};
  }

  // Page 0 publishes to the pages without an owner. No status is set here, neither on the incident
  // nor on its first update, so the tests see whatever is filled in for a new one.
  store::PublishedIncident publish(std::int64_t page, const std::string& title,
                                   const std::string& text = "", base::Time at = {}) {
    store::PublishedIncident p;
    p.Page = page;
    p.Title = title;
    p.Impact = "degraded";
    store::IncidentUpdate first;
    first.Text = text;
    // A zero time means that the caller gave none; the incident then began an hour before the
    // clock.
    first.TS = base::is_zero(at) ? clock.now() - 1h : at;
    // Opened is the time of the first update, so durations count from there: opened an hour ago
    // and resolved 30 minutes ago reads as 30 minutes.
    p.Opened = first.TS;
    auto made = store::PublishIncident(*st, store::Global(), p, first, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(store::PublishedIncident{});
  }

  // Ends a publication by adding an update, without touching the incident itself. The time may lie
  // in the past, which is how the tests place an end inside or outside a window. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  void resolve(std::int64_t id, base::Time at) {
    store::IncidentUpdate u;
    u.Incident = id;
    u.Status = "resolved";
    u.TS = at;
    auto done = store::AddIncidentUpdate(*st, store::Global(), u, clock.now());
    ASSERT_TRUE(done) << done.error().message();
  }

  // The IDs keep the order of the feed, so comparing the result checks the order along with the
  // selection.
  std::vector<std::int64_t> feedIDs(const std::string& target) {
    const Reply r = get(target);
    EXPECT_EQ(r.code, 200) << target;
    std::vector<std::int64_t> ids;
    // With exceptions turned off, a body that is not JSON parses to a discarded value. That is not
    // an object, so the branch below reports the target and the body.
    const json doc = json::parse(r.body, nullptr, false);
    if (!doc.is_object() || !doc["incidents"].is_array()) {
      ADD_FAILURE() << target << ": " << r.body;
      return ids;
    }
    for (const json& i : doc["incidents"]) ids.push_back(i["id"].get<std::int64_t>());
    return ids;
  }

  store::StatusPage main, owned;
};

// A malformed ID, another page's publication and a page that does not exist must all look alike,
// so that the answer does not reveal which publications exist elsewhere.
TEST_F(PublicTest, EveryRefusalIsTheSamePlain404) {
  const auto mine = publish(main.ID, "Slow mail");
  const auto theirs = publish(owned.ID, "Shop down");
  const auto everywhere = publish(0, "Network trouble");
  const std::string m = std::to_string(mine.ID);
  // The slug is matched whatever its case, but the ID must be bare digits with at most one .json
  // after it: a sign, a trailing letter or a second suffix is refused, and so is a number too
  // large for 64 bits.
  const struct {
    std::string target;
    int code;
  } cases[] = {
      {"/status/main/incidents/" + m, 200},
      {"/status/main/incidents/" + m + ".json", 200},
      {"/status/MAIN/incidents/" + m + ".json", 200},
      {"/status/main/incidents.json", 200},
      // An every-page publication shows on a page without owner only.
      {"/status/main/incidents/" + std::to_string(everywhere.ID), 200},
      {"/status/shop/incidents/" + std::to_string(everywhere.ID) + ".json", 404},
      {"/status/shop/incidents/" + std::to_string(theirs.ID), 200},
      {"/status/main/incidents/" + std::to_string(theirs.ID), 404},
      {"/status/main/incidents/" + std::to_string(theirs.ID) + ".json", 404},
      {"/status/main/incidents/" + m + "x", 404},
      {"/status/main/incidents/7x", 404},
      {"/status/main/incidents/.json", 404},
      {"/status/main/incidents/-" + m, 404},
      {"/status/main/incidents/+" + m, 404},
      {"/status/main/incidents/" + m + ".json.json", 404},
      {"/status/main/incidents/99999999999999999999999", 404},
      {"/status/main/incidents/0", 404},
      {"/status/main/incidents/999", 404},
      {"/status/nosuch/incidents.json", 404},
      {"/status/nosuch/incidents/" + m, 404},
  };
  for (const auto& c : cases) {
    const Reply r = get(c.target);
    EXPECT_EQ(r.code, c.code) << c.target;
    // The rows that answer 200 are checked by their code alone; the refusals must also agree in
    // body and type.
    if (c.code == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    }
  }
  // A retired page takes its publications' pages with it.
  ASSERT_TRUE(store::DeleteStatusPage(*st, store::Global(), "main", clock.now()));
  // The table above got 200 from these two addresses, so the refusal now comes from the deletion.
  EXPECT_EQ(get("/status/main/incidents/" + m).body, "404 page not found\n");
  EXPECT_EQ(get("/status/main/incidents.json").body, "404 page not found\n");
}

// Looks at the raw text before the parsed document, because parsing undoes the escapes and loses
// the order of the keys. The same address is then read again after the incident is resolved.
TEST_F(PublicTest, JSONIsOrderedEscapedAndResolvedOnlyOnceResolved) {
  const auto pub = publish(main.ID, "a <b> & c", "x\n\n<i>y</i>");
  const std::string target = "/status/main/incidents/" + std::to_string(pub.ID) + ".json";
  Reply r = get(target);
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=30");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_NE(r.body.find(R"("title":"a \u003cb\u003e \u0026 c")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("text":"x\n\n\u003ci\u003ey\u003c/i\u003e")"), std::string::npos)
      << r.body;
  // Searching the whole body rules out the key as well as a status of that name in the incident or
  // its updates.
  EXPECT_EQ(r.body.find("resolved"), std::string::npos) << r.body;
  const json doc = json::parse(r.body);
  // The reader sorts keys itself: the order is checked in the text.
  EXPECT_LT(r.body.find("\"affected\""), r.body.find("\"id\""));
  EXPECT_LT(r.body.find("\"opened\""), r.body.find("\"status\""));
  EXPECT_LT(r.body.find("\"updates\""), r.body.find("\"url\""));
  EXPECT_EQ(doc["affected"], json::array());
  EXPECT_EQ(doc["url"], "/status/main/incidents/" + std::to_string(pub.ID));
  ASSERT_EQ(doc["updates"].size(), 1u);
  // publish set no status, so this is the one a first update gets by itself.
  EXPECT_EQ(doc["updates"][0]["status"], "investigating");
  EXPECT_TRUE(doc["updates"][0]["at"].get<std::string>().ends_with("Z"));

  resolve(pub.ID, clock.now());
  r = get(target);
  const json after = json::parse(r.body);
  EXPECT_EQ(after["status"], "resolved");
  // The key exists only once there is an end, so a reader can test for its presence.
  ASSERT_TRUE(after.contains("resolved"));
  EXPECT_EQ(after["updates"].size(), 2u);
  EXPECT_EQ(after["updates"][0]["status"], "resolved");  // newest first
}

// Three incidents on main mark the window: one still open after 100 days, one resolved 2 days ago
// and one resolved 40 days ago. A fourth, on the other page, must not turn up in main's feed.
TEST_F(PublicTest, FeedWindowFollowsDaysCappedByThePage) {
  const auto open = publish(main.ID, "open", "", clock.now() - 100 * 24h);
  const auto recent = publish(main.ID, "recent", "", clock.now() - 3 * 24h);
  resolve(recent.ID, clock.now() - 2 * 24h);
  const auto old = publish(main.ID, "old", "", clock.now() - 45 * 24h);
  resolve(old.ID, clock.now() - 40 * 24h);
  const auto other = publish(owned.ID, "elsewhere");

  // The open incident is expected first although it began 97 days before the recent one.
  const std::vector<std::int64_t> only_open{open.ID};
  const std::vector<std::int64_t> with_recent{open.ID, recent.ID};
  // Unresolved incidents are listed whatever their age; days only adds resolved ones. Five days
  // reach the end 2 days ago and one day does not. Fifty would reach the end 40 days ago, but the
  // page's own 30 days cut it off.
  const struct {
    std::string query;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"", only_open},
      {"?days=0", only_open},
      {"?days=", only_open},
      {"?days=5", with_recent},
      {"?days=1", only_open},
      // The page keeps 30 days: asking for more still stops there.
      {"?days=50", with_recent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feedIDs("/status/main/incidents.json" + c.query), c.want) << c.query;
  }
  // A span that does not read is refused in words, not shown as the open ones.
  for (const std::string bad : {"?days=-4", "?days=x", "?days=99999999999999999999"}) {
    const Reply r = get("/status/main/incidents.json" + bad);
    EXPECT_EQ(r.code, 400) << bad;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that allows more text after the message.
    EXPECT_EQ(r.body.rfind("days: must be a whole number from 0 to 3660", 0), 0u) << r.body;
  }
  EXPECT_EQ(feedIDs("/status/shop/incidents.json?days=5"), std::vector<std::int64_t>{other.ID});

  const Reply r = get("/status/main/incidents.json");
  // Lets scripts on any other site read the feed.
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=30");
  const auto as_of = r.body.find("\"as_of\"");
  const auto incidents = r.body.find("\"incidents\"");
  const auto page = r.body.find("\"page\":\"main\"");
  const auto title = r.body.find("\"title\":\"Title of main\"");
  EXPECT_LT(as_of, incidents);
  EXPECT_LT(incidents, page);
  EXPECT_LT(page, title) << r.body;
  const json doc = json::parse(r.body);
  const std::string stamp = doc["as_of"];
  // A stamp such as 2026-03-06T10:00:00Z has 20 characters; a fraction of a second would make it
  // longer.
  EXPECT_EQ(stamp.size(), 20u) << stamp;  // whole seconds, UTC
  EXPECT_TRUE(stamp.ends_with("Z"));

  pageOf("empty", 0, 30);
  ASSERT_TRUE(store::DeletePublishedIncident(*st, store::Global(), open.ID));
  ASSERT_TRUE(store::DeletePublishedIncident(*st, store::Global(), recent.ID));
  ASSERT_TRUE(store::DeletePublishedIncident(*st, store::Global(), old.ID));
  // With nothing to list the key stays and holds an empty array, so a reader can loop over it
  // without a special case.
  EXPECT_NE(get("/status/empty/incidents.json").body.find("\"incidents\":[]"), std::string::npos);
}

// Fetches one address three times: as a stranger, with an administrator's session, and as a
// stranger again after the incident is resolved.
TEST_F(PublicTest, IncidentPageForStrangersAndForSignedInViewers) {
  const auto pub = publish(main.ID, "Slow <mail>", "a\r\n\r\nb\nc <b>x</b>");
  const std::string target = "/status/main/incidents/" + std::to_string(pub.ID);
  Reply r = get(target);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=30");
  EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(r.header("Content-Security-Policy"), kContentSecurityPolicy);
  // Unlike the JSON answers, the HTML page is not opened to scripts of other origins.
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
  // The blank line between the CRLF pairs splits the paragraphs, the single newline becomes a line
  // break, and the markup in the text is escaped.
  EXPECT_NE(r.body.find("<p>a</p><p>b<br>c &lt;b&gt;x&lt;/b&gt;</p>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Slow &lt;mail&gt;"), std::string::npos);
  // Finding the escaped title once does not rule out a raw copy elsewhere on the page, so that is
  // checked too.
  EXPECT_EQ(r.body.find("<mail>"), std::string::npos);
  EXPECT_NE(r.body.find("Monitored by"), std::string::npos);
  EXPECT_NE(r.body.find("ongoing for"), std::string::npos);
  // The public page loads its own script and neither of the two named below.
  EXPECT_NE(r.body.find("status.js"), std::string::npos);
  EXPECT_EQ(r.body.find("app.js"), std::string::npos);
  EXPECT_EQ(r.body.find("core.js"), std::string::npos);
  EXPECT_EQ(r.body.find("Sign out"), std::string::npos);

  const auto admin = account("admin", store::Global());
  r = get(target, {{"Cookie", session(admin)}});
  ASSERT_EQ(r.code, 200);
  // This copy carries the viewer's signed-in controls, so a shared cache must not keep it and hand
  // it to strangers.
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=30");
  EXPECT_NE(r.body.find("Sign out"), std::string::npos);

  resolve(pub.ID, clock.now() - 30min);
  r = get(target);
  // publish opened the incident an hour before the clock and it was resolved 30 minutes before,
  // which leaves 30 minutes.
  EXPECT_NE(r.body.find("lasted 30m0s"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("ongoing for"), std::string::npos);
}

// Follows the names in three steps: the labels taken from the page's lines, the words made from
// those labels, and the finished page as a visitor gets it.
TEST_F(PublicTest, PageNamesWhatAPublicationTouched) {
  const std::int64_t web = group("web");
  const std::int64_t web1 = host("web1", web);
  const std::int64_t web2 = host("web2", web);
  const std::int64_t db1 = host("db1");
  const std::int64_t lone = host("lone");
  store::StatusSection sec;
  const auto line = [](std::string kind, std::int64_t ref, std::string label) {
    store::StatusComponent c;
    c.Kind = std::move(kind);
    c.Ref = ref;
    c.Label = std::move(label);
    return c;
  };
  // web2 belongs to the group and also has a line of its own, whose label has to win. db1 has an
  // empty label and falls back to its host name.
  sec.Items = {line("group", web, "Web servers"), line("host", web2, "Frontend"),
               line("host", db1, "")};
  const store::StatusPage page = pageOf("named", 0, 30, {sec});

  // Keys are the kind and the ID. The group's line also gives its label to member hosts, while a
  // host on no line has no entry.
  const pageLabelMap labels = ui->pageLabels(page);
  EXPECT_EQ(labels.at("host:" + std::to_string(web1)), "Web servers");
  EXPECT_EQ(labels.at("host:" + std::to_string(web2)), "Frontend");
  EXPECT_EQ(labels.at("host:" + std::to_string(db1)), "db1");
  EXPECT_FALSE(labels.contains("host:" + std::to_string(lone)));

  // These publications are never stored: affectedWords gets the labels as an argument and works on
  // the value alone.
  const auto touched = [](std::vector<store::Affected> a, bool names) {
    store::PublishedIncident p;
    p.Affected = std::move(a);
    p.ShowNames = names;
    return p;
  };
  const store::Affected g{"group", web}, h1{"host", web1}, h2{"host", web2}, hd{"host", db1},
      hl{"host", lone};
  // Without names, a host on no line is left out; with names it appears under its own. A host name
  // goes in brackets after a label, except where the two are equal, as for db1. Words that come
  // out the same are given once, and an unknown host or another kind adds nothing.
  const struct {
    const char* name;
    store::PublishedIncident p;
    std::vector<std::string> want;
  } cases[] = {
      {"labels only", touched({h2, hd, hl}, false), {"Frontend", "db1"}},
      {"machine names", touched({h2, hd, hl}, true), {"Frontend (web2)", "db1", "lone"}},
      {"a member says its group", touched({h1, g}, false), {"Web servers"}},
      {"the same group twice", touched({g, g}, true), {"Web servers"}},
      {"a member named", touched({h1}, true), {"Web servers (web1)"}},
      {"a gone host", touched({{"host", 999}}, true), {}},
      {"another kind", touched({{"customer", 1}}, true), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui->affectedWords(c.p, labels), c.want) << c.name;
  }

  // ShowNames is left at its default here, so the page may name the line Frontend but must not
  // mention lone, which is on none of its lines.
  const auto pub = [&] {
    store::PublishedIncident p;
    p.Page = page.ID;
    p.Title = "Trouble";
    p.Affected = {h2, hl};
    auto made = store::PublishIncident(*st, store::Global(), p, {}, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(store::PublishedIncident{});
  }();
  const Reply r = get("/status/named/incidents/" + std::to_string(pub.ID));
  EXPECT_NE(r.body.find("Affected: Frontend"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("lone"), std::string::npos);
}

// The resolved incident was published to page 0 and still shows, because main has no owner. Its
// end 2 hours ago lies within the 24 hours asked for.
TEST_F(PublicTest, PagePublishedSplitsOpenAndResolved) {
  const auto open = publish(main.ID, "open");
  const auto done = publish(0, "done", "", clock.now() - 3h);
  resolve(done.ID, clock.now() - 2h);
  publish(owned.ID, "not here");
  const auto [o, res] = ui->pagePublished(main, clock.now() - 24h);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].ID, open.ID);
  EXPECT_TRUE(o[0].Open);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].ID, done.ID);
  // The incident keeps the class of its degraded impact after it is over, while its newest update
  // is classed by its own status.
  EXPECT_EQ(res[0].Class, "warn");
  ASSERT_FALSE(res[0].Updates.empty());
  EXPECT_EQ(res[0].Updates[0].Class, "ok");
  EXPECT_EQ(res[0].Updates[0].StatusWord, "Resolved");
}

TEST(Paragraphs, NulAndLineEnds) {
  // The length is passed because the NUL would otherwise end the literal after its first letter.
  // The NUL comes out as the replacement character, and CRLF pairs count as single line ends.
  EXPECT_EQ(paragraphs(std::string_view("a\0b\r\n\r\nc\r\nd", 11)), "<p>a\uFFFDb</p><p>c<br>d</p>");
  // Text of nothing but white space gives no empty paragraph.
  EXPECT_EQ(paragraphs(" \r\n \n"), "");
}

}  // namespace
}  // namespace kestrane::ui::testing
