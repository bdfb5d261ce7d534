// Every list that takes a caller's "limit" has a largest page: a limit past it is cut to that
// figure, and the answer names the figure under "limit" (and still offers the next page).
#include "api/estate.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/results/results.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

class PageLimits : public EstateTest {
 protected:
  void SetUp() override {
    EstateTest::SetUp();
    if (HasFatalFailure()) return;
    host("web1");
    target = monitor("shop", site("shop.example", "web1"), 0).Target;
    admin = token(store::Global());
  }
  std::int64_t target = 0;
  std::string admin;
};

TEST_F(PageLimits, ALimitPastTheMaximumIsCutAndSaysSo) {
  // One more record than the largest page of each list.
  std::vector<checks::Result> rows;
  for (int i = 0; i <= kMaxResultsPage; ++i) {
    checks::Result r;
    r.Target = target;
    r.TS = now - 1h + std::chrono::milliseconds(i);
    r.Family = 4;
    r.Pair = "single";
    r.Status = "ok";
    rows.push_back(r);
  }
  ASSERT_TRUE(store::AddResults(*st, rows));
  for (int i = 0; i <= kMaxHistoryPage; ++i) {
    store::Event e;
    e.TS = now - 1h;
    e.Kind = "site.status";
    e.Summary = "s";
    ASSERT_TRUE(store::AddEvent(*st, e));
    // Resolved at once: a target holds one open incident at a time.
    auto inc = store::OpenIncident(*st, target, now - 1h, "critical", "http", "broke", "");
    ASSERT_TRUE(inc);
    ASSERT_TRUE(store::ResolveIncident(*st, inc->ID, now - 30min));
  }

  struct Case {
    std::string route;  // the list's path, its key and whether a full page offers "next"
    std::string key;
    int maximum;
    bool next;
  };
  const std::string results = "/targets/" + std::to_string(target) + "/results";
  const std::vector<Case> cases = {
      {results + "?desc=1&", "results", kMaxResultsPage, true},
      {results + "?", "results", kMaxResultsPage, false},
      {"/events?", "events", kMaxHistoryPage, true},
      {"/incidents?", "incidents", kMaxHistoryPage, true},
  };
  for (const auto& c : cases) {
    for (const std::string& asked :
         std::vector<std::string>{"2147483647", "9223372036854775807", "99999999999999999999",
                                  std::to_string(c.maximum + 1)}) {
      SCOPED_TRACE(c.route + "limit=" + asked);
      const auto rep = get(admin, c.route + "limit=" + asked);
      ASSERT_EQ(rep.code, 200) << rep.body;
      const json j = rep.value();
      EXPECT_EQ(j[c.key].size(), static_cast<std::size_t>(c.maximum));
      EXPECT_EQ(j.value("limit", 0), c.maximum);
      EXPECT_EQ(j.contains("next"), c.next);
    }
    // At the maximum itself nothing was cut, so nothing is said.
    SCOPED_TRACE(c.route + "at the maximum");
    const json j = get(admin, c.route + "limit=" + std::to_string(c.maximum)).value();
    EXPECT_EQ(j[c.key].size(), static_cast<std::size_t>(c.maximum));
    EXPECT_FALSE(j.contains("limit"));
  }
}

TEST_F(PageLimits, TheDescriptionStatesTheMaximums) {
  const std::string text = get(admin, "/openapi.json").value()["info"]["description"];
  EXPECT_NE(text.find(std::to_string(kMaxResultsPage) + " results"), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(kMaxHistoryPage) + " incidents"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrane::api::testing
