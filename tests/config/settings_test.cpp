// The settings table: its defaults pass their own rules and readers, and keys find their entry.
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/config.hpp"

namespace kestrane::config {
namespace {

using namespace std::chrono_literals;

// A default the rule refuses or the reader cannot read would make an accessor hand out a value
// no operator could ever save.
TEST(SettingTable, DefaultsPassTheirRuleAndRead) {
  std::set<std::string> seen;
  for (const Setting& s : setting_table()) {
    EXPECT_TRUE(seen.insert(std::string(s.key)).second) << "listed twice: " << s.key;
    ASSERT_NE(s.rule, nullptr) << s.key;
    if (s.family) {
      EXPECT_TRUE(s.key.ends_with('.')) << s.key;
    }
    if (s.fallback.empty()) continue;
    const std::string key = s.family ? std::string(s.key) + "http" : std::string(s.key);
    EXPECT_TRUE(ValidateOverride(key, s.fallback)) << key << "=" << s.fallback;
    const bool reads = read_duration(s, s.fallback) || read_whole(s, s.fallback) ||
                       read_real(s, s.fallback) || s.reader == Reader::text ||
                       s.reader == Reader::on_off;
    EXPECT_TRUE(reads) << key << "=" << s.fallback;
  }
}

TEST(SettingTable, FindsSingleKeysBeforeFamilies) {
  ASSERT_NE(find_setting("checks.slow"), nullptr);
  EXPECT_FALSE(find_setting("checks.slow")->family);
  ASSERT_NE(find_setting("checks.slow.http"), nullptr);
  EXPECT_EQ(find_setting("checks.slow.http")->key, "checks.slow.");
  EXPECT_EQ(find_setting("checks.slowness"), nullptr);
  EXPECT_EQ(find_setting(""), nullptr);
}

// With no override and nothing in the file, each accessor gives the table's default.
TEST(SettingTable, AccessorsFallBackToTheTable) {
  Config c;
  c.checks.cert_notice_days = 0;
  c.checks.cert_alert_days = 0;
  EXPECT_EQ(c.Interval("nosuchkind"), 5min);
  EXPECT_EQ(c.CertNotice(), 29);
  EXPECT_EQ(c.CertAlert(), 7);
  EXPECT_EQ(c.Remind(), 0s);
  EXPECT_EQ(c.PairedMode(), "off");
  EXPECT_EQ(c.PairedOver(), 800ms);
  EXPECT_EQ(c.ResolverPatience(), 2s);
  EXPECT_EQ(c.WalkTimeout(), 2s);
  EXPECT_EQ(c.MailRate(), 30);
  EXPECT_EQ(c.ManagedNS(), "zone");
  EXPECT_FALSE(c.FirstUp());
}

}  // namespace
}  // namespace kestrane::config
