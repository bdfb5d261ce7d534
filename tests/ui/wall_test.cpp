// The wall and the activity page: the headline's counts, the events it lists, the regions it
// answers alone, and who may open the activity tape.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fixture.hpp"
#include "store/history/events.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::ui {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// Runs the wall and activity pages against a fresh store for each test. SetUp signs in one account
// with global write scope and keeps its cookie, page() sends requests under that session, and
// site() and event() write straight to the store at the fixture clock's time, so a test seeds rows
// first and then checks the HTML that comes back.
class Wall : public testing::UITest {
 protected:
  void SetUp() override {
    // The base fixture is set up first because the account and session are created on top of it.
    UITest::SetUp();
    store::Scope rw = store::Global();
    rw.Write = true;
    cookie = session(account("ada", rw));
  }
  // Takes the extra headers by value so the cookie can be appended before they are moved into
  // get().
  Reply page(const std::string& target, Headers extra = {}) {
    extra.emplace_back("Cookie", cookie);
    return get(target, std::move(extra));
  }
  // Stores a site on web1, then sets its status with the reason "why <domain>", which tests can
  // look for in the page. The returned site is the one PutSite gave back, so it doesn't reflect
  // the status set afterwards.
  store::Site site(const std::string& domain, const std::string& status) {
    store::Site s;
    s.Domain = domain;
    auto put = store::PutSite(*st, store::Global(), s, "web1", "manual", clock.now());
    EXPECT_TRUE(put) << put.error().message();
    EXPECT_TRUE(store::SetSiteStatus(*st, put->site.ID, status, "why " + domain, clock.now()));
    return put->site;
  }
  void event(const std::string& kind, const std::string& summary) {
    store::Event e;
    e.TS = clock.now();
    e.Kind = kind;
    e.Severity = "info";
    e.Summary = summary;
    // ASSERT works here because the helper returns void; a failure leaves only this helper, not
    // the calling test.
    ASSERT_TRUE(store::AddEvent(*st, e));
  }
  std::string cookie;
};

TEST_F(Wall, EmptyFleetIsAllWell) {
  const Reply r = page("/wall");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find("<h1 id=\"wall-count\">all well</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("data-stream=\"/api/v1/stream\""), std::string::npos);
  EXPECT_NE(r.body.find("<p class=\"allwell\">✓</p>"), std::string::npos);
  EXPECT_NE(r.body.find("data-v=\"acknowledged\" data-off"), std::string::npos);
  EXPECT_NE(r.body.find("<title>Wall — Kestrane</title>"), std::string::npos);

  const Reply events =
      page("/wall", {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "wall-events"}});
  // rfind with position 0 matches only at the start, so the reply must open with the requested
  // region itself and not with a page around it.
  EXPECT_EQ(events.body.rfind("<div id=\"wall-events\" data-live-region=\"wall-events\"", 0), 0u)
      << events.body;
  EXPECT_EQ(events.body.back(), '\n');
  EXPECT_EQ(events.body.find("wallbody"), std::string::npos);
}

TEST_F(Wall, HeadlineCountsOnlyDownAndDegraded) {
  // site() places its sites on web1, so the host is stored before them.
  store::Host h;
  h.Name = "web1";
  ASSERT_TRUE(store::PutHost(*st, store::Global(), h, clock.now()));
  site("a.test", "down");
  site("b.test", "degraded");
  site("c.test", "unreachable");
  site("d.test", "degraded");
  const Reply r = page("/wall");
  ASSERT_EQ(r.code, 200) << r.body;
  // Of the four sites, one is down and two are degraded; c.test is unreachable and adds to neither
  // number, yet must still be listed with its reason.
  EXPECT_NE(r.body.find("<h1 id=\"wall-count\">1 down</h1>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("2 degraded ·"), std::string::npos);
  EXPECT_NE(r.body.find("1 down · 2 degraded</small>"), std::string::npos);
  EXPECT_NE(r.body.find("data-f-status=\"unreachable\" data-text=\"c.test why c.test\""),
            std::string::npos);
  EXPECT_EQ(r.body.find("allwell"), std::string::npos);
}

TEST_F(Wall, EventsWithoutAuditNewestSixty) {
  event("audit", "secret-audit-line");
  event("user.login", "somebody signed in");
  // Writes ev0 to ev64, even numbers as site.status and odd ones as dns.changed, so both kinds are
  // present for the chip check.
  for (int i = 0; i < 65; ++i)
    event(i % 2 ? "dns.changed" : "site.status", "ev" + std::to_string(i));
  const Reply r = page("/wall");
  EXPECT_EQ(r.body.find("secret-audit-line"), std::string::npos);
  EXPECT_EQ(r.body.find("somebody signed in"), std::string::npos);
  std::size_t rows = 0;
  for (auto at = r.body.find("<tr class=\"ev\""); at != std::string::npos;
       at = r.body.find("<tr class=\"ev\"", at + 1)) {
    // The next search starts one past the last match, otherwise it would find the same row
    // forever.
    ++rows;
  }
  EXPECT_EQ(rows, 60u);
  // With 65 events and room for 60, ev5 to ev64 remain and ev4 is the newest one dropped. The
  // angle brackets keep ev4 from matching ev40.
  EXPECT_NE(r.body.find(">ev64<"), std::string::npos);
  EXPECT_EQ(r.body.find(">ev4<"), std::string::npos);
  // The kind chips, sorted.
  EXPECT_LT(r.body.find("data-v=\"dns.changed\""), r.body.find("data-v=\"site.status\""));
}

TEST_F(Wall, ActivityForGlobalAccountsOnly) {
  const Reply admin = page("/activity");
  ASSERT_EQ(admin.code, 200);
  EXPECT_NE(admin.body.find("id=\"tape\" class=\"tape full\" data-window=\"90\" data-pps=\"70\""),
            std::string::npos);
  EXPECT_NE(admin.body.find("<title>Activity — Kestrane</title>"), std::string::npos);
  const auto c =
      store::CreateCustomer(*st, store::Global(), store::Customer{.Name = "Cy"}, clock.now());
  ASSERT_TRUE(c);
  const auto viewer = account("cy", store::Scope{"customer", {c->ID}, false});
  // Calls get() directly because page() would add the global account's cookie; this request must
  // carry only the customer-scoped session, which is redirected to the wall.
  const Reply r = get("/activity", {{"Cookie", session(viewer)}});
  EXPECT_EQ(r.code, 302);
  EXPECT_EQ(r.header("Location"), "/wall");
}

}  // namespace
}  // namespace kestrane::ui
