// The alerting block's reading of a subject's own rule, over rules and channels in a real
// store.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/alerting/alert_rules.hpp"
#include "store/alerting/channels.hpp"
#include "support/scope.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using nlohmann::json;

// Stores channels and rules, asks alertingFor for the view of one subject by kind and id, and
// compares the destination, the chosen channels and the importance it reports. One test passes the
// view on to alertingData and checks the resulting JSON. Channels are made before the rules
// because the rules hold their ids. The configuration given to each channel is a marker text that
// must not turn up in the page data.
class AlertingTest : public UITest {
 protected:
  std::int64_t channel(const std::string& name) {
    store::Channel c;
    c.Kind = "webhook";
    c.Name = name;
    c.Config = "sealed-config-bytes";
    c.Enabled = true;
    auto put = store::PutChannel(*st, store::Global(), 0, c, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->channel.ID : 0;
  }
};

TEST_F(AlertingTest, ReadsTheRuleOfExactlyItsScope) {
  const std::int64_t mail = channel("ops mail");
  const std::int64_t hook = channel("pager");
  // Ids 7, 8 and 9 of different kinds: each view reads the rule of its own kind only.
  rule("site", 7, std::nullopt, {{"site", -1}});
  rule("host", 7, std::vector<std::int64_t>{hook});
  rule("site", 8, std::vector<std::int64_t>{});
  rule("monitor", 9, std::vector<std::int64_t>{mail, hook}, {{"all", 2}, {"core", 0}});

  // The destination follows from the rule's list: nullopt or no rule reads "inherit", an empty
  // list "none", and a filled one "these". Importance is held as text, and an explicit 0 is kept
  // as "0" instead of being dropped.
  struct Case {
    std::string kind;
    std::int64_t id;
    std::string where;
    std::set<std::int64_t> chosen;
    std::map<std::string, std::string, std::less<>> importance;
  };
  const std::vector<Case> cases = {
      {"site", 7, "inherit", {}, {{"site", "-1"}}},
      {"host", 7, "these", {hook}, {}},
      {"site", 8, "none", {}, {}},
      {"monitor", 9, "these", {mail, hook}, {{"all", "2"}, {"core", "0"}}},
      {"group", 7, "inherit", {}, {}},
      {"site", 9, "inherit", {}, {}},
  };
  for (const Case& c : cases) {
    const alertingView v = ui->alertingFor(store::Global(), c.kind, c.id, "ref");
    EXPECT_EQ(v.Where, c.where) << c.kind << c.id;
    EXPECT_EQ(v.Chosen, c.chosen) << c.kind << c.id;
    EXPECT_EQ(v.Importance, c.importance) << c.kind << c.id;
    EXPECT_EQ(v.Scope, c.kind);
    // Both channels are offered whatever the rule chose, also where no rule exists.
    EXPECT_EQ(v.Channels.size(), 2u);
    EXPECT_EQ(v.Kinds.size(), 4u);
    EXPECT_EQ(v.Levels.size(), 5u);
  }
}

// For a global viewer this rule would read "none" with an importance entry. A customer's viewer
// gets neither, only the inherited state and the reference passed in.
TEST_F(AlertingTest, AViewerWhoIsNotGlobalSeesTheInheritedState) {
  rule("site", 3, std::vector<std::int64_t>{}, {{"all", 1}});
  const alertingView v = ui->alertingFor(support::scope_of("customer", {1}), "site", 3, "a.test");
  EXPECT_EQ(v.Where, "inherit");
  EXPECT_TRUE(v.Chosen.empty());
  EXPECT_TRUE(v.Importance.empty());
  EXPECT_EQ(v.Ref, "a.test");
}

TEST_F(AlertingTest, PageDataNamesChannelsWithoutTheirConfiguration) {
  const std::int64_t id = channel("ops mail");
  rule("site", 4, std::vector<std::int64_t>{id});
  const json data = alertingData(ui->alertingFor(store::Global(), "site", 4, "a.test"));
  ASSERT_EQ(data["Channels"].size(), 1u);
  // The whole object is compared, so any further key, such as the configuration, would fail here.
  EXPECT_EQ(data["Channels"][0],
            (json{{"ID", id}, {"Name", "ops mail"}, {"Kind", "webhook"}, {"On", true}}));
  EXPECT_EQ(data.dump().find("sealed-config-bytes"), std::string::npos);
  EXPECT_EQ(data["Levels"][0], (json{{"Value", 2}, {"Label", "Vital · two levels louder"}}));
  EXPECT_EQ(data["Kinds"][3]["Key"], "site");
}

}  // namespace
}  // namespace kestrane::ui::testing
