// The header's trouble pill: the service's own checks, the worst class, the 10-second cache.
#include <gtest/gtest.h>

#include <string>

#include "store/history/incidents.hpp"
#include "store/inventory/monitors.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;

// Opens incidents on targets of different kinds and checks which of them the header's pill
// reports. Only confirmed incidents on the service's own kinds, self and storage, count in these
// tests; the pill is read first straight from the console and then out of a rendered page. The
// helpers must run in order, since an incident needs its target's number.
class SelfTest : public UITest {
 protected:
  std::int64_t target(const std::string& kind, const std::string& name = "core") {
    store::Target t;
    t.Kind = kind;
    // The name is part of the key, so "self:core" and "self:spare" are two separate targets.
    t.Key = kind + ":" + name;
    t.Params = "{}";
    store::Monitor m;
    m.Name = kind + " " + name;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->Target : 0;
  }
  // An open incident of the target, confirmed unless told otherwise.
  std::int64_t incident(std::int64_t target, const std::string& severity,
                        const std::string& summary, bool confirmed = true) {
    auto inc = store::OpenIncident(*st, target, clock.now(), severity, "cause of " + summary,
                                   summary, "outage");
    EXPECT_TRUE(inc);
    if (confirmed) {
      EXPECT_TRUE(store::ConfirmIncident(*st, inc->ID, clock.now(), 0));
    }
    return inc ? inc->ID : 0;
  }
};

TEST_F(SelfTest, TheWorstOwnIncidentWinsAndIsCachedForTenSeconds) {
  const std::int64_t self = target("self");
  const std::int64_t storage = target("storage");
  const std::int64_t other = target("http");
  incident(other, "critical", "a site is down");
  incident(target("self", "spare"), "critical", "not confirmed yet", false);
  // This first call also fills the cache with an empty pill. Five seconds later that copy is still
  // served despite the new incidents; after six more it is eleven seconds old and is worked out
  // again, and the older critical incident beats the newer warning.
  EXPECT_EQ(ui->selfTrouble().Class, "");

  incident(self, "critical", "");
  clock.advance(5s);
  incident(storage, "warning", "slow writes");  // the newest, but only "warn"
  EXPECT_EQ(ui->selfTrouble().Class, "") << "within ten seconds the pill is the cached one";
  clock.advance(6s);
  const badge b = ui->selfTrouble();
  EXPECT_EQ(b.Class, "down");
  EXPECT_EQ(b.Text, "⚠ the monitoring process");
  EXPECT_EQ(b.Title, "cause of ");  // no summary: the cause
}

TEST_F(SelfTest, AGlobalAccountSeesThePillInTheHeader) {
  incident(target("storage"), "warning", "slow writes");
  // The pill is looked for in an ordinary page, not one of its own.
  const Reply admin = get("/wall", {{"Cookie", session(account("root", store::Global()))}});
  EXPECT_NE(admin.body.find("class=\"tag selfpill warn\""), std::string::npos) << admin.body;
  EXPECT_NE(admin.body.find("the monitoring&#39;s storage"), std::string::npos);
  EXPECT_NE(admin.body.find("Kestrane itself is in trouble: slow writes"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::ui::testing
