// Rules shared with alerting and results: failed results, channel filters, window coverage.
#include "store/alerting/records.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace kestrane::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Only the exact word "down" counts as failed. The comparison minds capitals, and a degraded or
// unknown result is no failure.
TEST(RecordRules, FailedOnlyWhenDown) {
  const std::pair<std::string, bool> cases[] = {
      {"down", true},         {"degraded", false}, {"unknown", false}, {"shielded", false},
      {"maintenance", false}, {"ok", false},       {"Down", false},
  };
  for (const auto& [status, failed] : cases) {
    checks::Result r;
    r.Status = status;
    EXPECT_EQ(Failed(r), failed) << status;
  }
}

TEST(RecordRules, AcceptsFilters) {
  struct Case {
    Accepts a;
    std::string severity, kind;
    bool wants, wants_kind;
  };
  // The first list filters severities, the second kinds, and an empty list lets everything
  // through. Wants needs both to match, while WantsKind ignores the severity: in the last case
  // "Critical" doesn't match "critical", so Wants is false, yet the kind "open" is still wanted.
  const std::vector<Case> cases = {
      {{}, "warning", "open", true, true},
      {{{"critical"}, {}}, "warning", "open", false, true},
      {{{"critical"}, {}}, "critical", "anything", true, true},
      {{{}, {"open", "closed"}}, "warning", "closed", true, true},
      {{{}, {"open"}}, "warning", "reminder", false, false},
      {{{"critical"}, {"open"}}, "Critical", "open", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity + "/" + c.kind);
    EXPECT_EQ(c.a.Wants(c.severity, c.kind), c.wants);
    EXPECT_EQ(c.a.WantsKind(c.kind), c.wants_kind);
  }
}

const date::time_zone* berlin() { return date::locate_zone("Europe/Berlin"); }

// The instant Berlin's clocks read this time (the first one when it occurs twice).
base::Time local(int y, unsigned mo, unsigned d, int h, int mi) {
  const date::local_seconds t =
      date::local_days{date::year{y} / static_cast<int>(mo) / static_cast<int>(d)} + hours{h} +
      minutes{mi};
  // Naming a choice keeps to_sys from throwing on a time that occurs twice or not at all. A
  // skipped time gives the instant of the jump, so 02:30 on 29 March 2026 would come out as 01:00
  // UTC.
  return berlin()->to_sys(t, date::choose::earliest);
}

// For instants that Berlin's clocks can't name clearly: those around the skipped hour and the two
// passes of the repeated one.
base::Time utcAt(int y, unsigned mo, unsigned d, int h, int mi) {
  return date::sys_days{date::year{y} / static_cast<int>(mo) / static_cast<int>(d)} + hours{h} +
         minutes{mi};
}

// The length is added as elapsed time, so To may show a different local hour than expected when
// the clocks change in between.
MaintenanceWindow daily(base::Time from, base::Duration length) {
  MaintenanceWindow w;
  w.From = from;
  w.To = from + length;
  w.Recurrence = "daily";
  return w;
}

// Runs a test body with TZ set, restoring the variable afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  // Saves the variable on the first call only. Later calls in the same test would otherwise save a
  // value the test itself had set. A null tz removes the variable.
  void SetZone(const char* tz) {
    if (!saved_) {
      const char* old = std::getenv("TZ");
      // The marker "\x01" stands for a variable that wasn't set, which must be told apart from one
      // set to an empty string.
      saved_ = old ? std::optional<std::string>(old) : std::optional<std::string>("\x01");
    }
    if (tz) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
  }
  // Runs after a failed assertion too, so the zone doesn't leak into later tests of the process.
  void TearDown() override {
    if (!saved_) return;
    if (*saved_ == "\x01") {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_->c_str(), 1);
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, DailyWindowsInBerlinAcrossMidnightAndDaylightSaving) {
  SetZone("Europe/Berlin");
  // 2026: clocks go forward on 29 March at 02:00 CET and back on 25 October at 03:00 CEST.
  const MaintenanceWindow evening = daily(local(2026, 3, 20, 22, 0), minutes(90));
  const MaintenanceWindow overnight = daily(local(2026, 3, 20, 23, 0), hours(2));
  // On 29 March it starts at 01:30 CET, 00:30 UTC, and two elapsed hours later it is 02:30 UTC,
  // which the clocks show as 04:30.
  const MaintenanceWindow dstNight = daily(local(2026, 3, 20, 1, 30), hours(2));
  // 02:30 doesn't exist on 29 March. The cases place that day's start between 01:15 and 01:45 UTC,
  // so later than the jump itself at 01:00 UTC.
  const MaintenanceWindow skipped = daily(local(2026, 3, 20, 2, 30), hours(1));
  // On 25 October 02:15 occurs at 00:15 and at 01:15 UTC. The window opens at the first and is
  // over by 00:45 UTC, so the second pass isn't covered.
  const MaintenanceWindow repeated = daily(local(2026, 10, 20, 2, 15), minutes(30));
  // 25 October has 25 hours, and 24 elapsed hours from midnight would end at 23:00. The case at
  // 23:30 expects coverage all the same: a daily window of 24 hours leaves no gap.
  const MaintenanceWindow allDay = daily(local(2026, 10, 20, 0, 0), hours(24));
  struct Case {
    std::string label;
    const MaintenanceWindow* w;
    base::Time t;
    bool active;
  };
  const std::vector<Case> cases = {
      {"evening: the first start itself", &evening, local(2026, 3, 20, 22, 0), true},
      {"evening: before the first start", &evening, local(2026, 3, 20, 21, 59), false},
      {"evening: inside, a later day", &evening, local(2026, 3, 25, 22, 30), true},
      {"evening: the end is excluded", &evening, local(2026, 3, 25, 23, 30), false},
      {"evening: 21:59 belongs to yesterday's", &evening, local(2026, 3, 25, 21, 59), false},
      {"evening: summer time keeps the local hour", &evening, local(2026, 3, 29, 22, 30), true},
      {"evening: not an hour early in summer", &evening, local(2026, 3, 29, 21, 30), false},
      {"evening: winter again", &evening, local(2026, 10, 26, 22, 15), true},
      {"overnight: small hours", &overnight, local(2026, 3, 25, 0, 30), true},
      {"overnight: small hours of the change night", &overnight, local(2026, 3, 29, 0, 30), true},
      {"overnight: small hours in summer", &overnight, local(2026, 3, 30, 0, 30), true},
      {"overnight: end excluded", &overnight, local(2026, 3, 25, 1, 0), false},
      {"overnight: before the first evening", &overnight, local(2026, 3, 20, 0, 30), false},
      {"change night: length is elapsed time", &dstNight, local(2026, 3, 29, 4, 0), true},
      {"change night: and ends after it", &dstNight, local(2026, 3, 29, 4, 30), false},
      {"skipped start: before the late start", &skipped, utcAt(2026, 3, 29, 1, 15), false},
      {"skipped start: after the late start", &skipped, utcAt(2026, 3, 29, 1, 45), true},
      {"skipped start: next day as usual", &skipped, local(2026, 3, 30, 2, 45), true},
      {"repeated hour: first pass", &repeated, utcAt(2026, 10, 25, 0, 20), true},
      {"repeated hour: second pass", &repeated, utcAt(2026, 10, 25, 1, 20), false},
      {"24 hours: the 25th hour of the fall-back day", &allDay, local(2026, 10, 25, 23, 30), true},
      {"24 hours: the repeated hour", &allDay, utcAt(2026, 10, 25, 1, 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Asked once with the zone taken from TZ and once with it passed in; both must agree.
    EXPECT_EQ(c.w->ActiveAt(c.t), c.active);
    EXPECT_EQ(c.w->ActiveAt(c.t, berlin()), c.active);
  }
}

TEST_F(ZoneTest, ProcessZoneFollowsTZ) {
  // 22:30 Berlin summer time is 20:30 UTC: inside the window in Berlin, not in UTC.
  const MaintenanceWindow w = daily(local(2026, 3, 20, 22, 0), minutes(90));
  const base::Time t = local(2026, 4, 2, 22, 30);
  SetZone("Europe/Berlin");
  EXPECT_TRUE(w.ActiveAt(t));
  // The zone has to be looked up again on each call; one remembered from the first call would fail
  // here.
  SetZone("UTC");
  EXPECT_FALSE(w.ActiveAt(t));
  SetZone(":Europe/Berlin");
  EXPECT_TRUE(w.ActiveAt(t));
  SetZone("");
  EXPECT_FALSE(w.ActiveAt(t));
  EXPECT_FALSE(w.ActiveAt(t, nullptr));
}

TEST(RecordRules, WindowEdges) {
  const base::Time from = utcAt(2026, 3, 20, 10, 0);
  MaintenanceWindow noEnd;
  noEnd.From = from;
  noEnd.Recurrence = "daily";
  // A daily window without an end covers nothing, even after its start, whereas the single window
  // below without an end stays open for good.
  EXPECT_FALSE(noEnd.ActiveAt(from + hours(1), berlin()));

  const MaintenanceWindow longer = daily(from, hours(25));
  // Occurrences of 25 hours overlap, so no gap may appear. Twelve days in steps of 15 minutes also
  // cross the clock change of 29 March.
  for (base::Time t = from; t < from + hours(24 * 12); t += minutes(15)) {
    ASSERT_TRUE(longer.ActiveAt(t, berlin())) << date::format("%F %T", t);
  }
  EXPECT_FALSE(longer.ActiveAt(from - minutes(1), berlin()));

  MaintenanceWindow single;
  single.From = from;
  EXPECT_TRUE(single.ActiveAt(from, berlin()));
  EXPECT_TRUE(single.ActiveAt(from + hours(24 * 400)));
  EXPECT_FALSE(single.ActiveAt(from - minutes(1)));
  // With an end set, the last minute before it is covered and the end itself is not.
  single.To = from + hours(2);
  EXPECT_TRUE(single.ActiveAt(from + hours(2) - minutes(1)));
  EXPECT_FALSE(single.ActiveAt(from + hours(2)));

  MaintenanceWindow weekly = single;
  weekly.Recurrence = "weekly";  // anything but "daily" is one period
  EXPECT_FALSE(weekly.ActiveAt(from + hours(24)));
}

}  // namespace
}  // namespace kestrane::store
