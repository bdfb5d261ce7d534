/*
 * Checks how times are written with a zone's offset, how local dates and instants map to and from
 * UTC, and which zone names are accepted. Expected values are fixed UTC instants, mostly around
 * Berlin's two clock changes in 2026. A null zone stands for UTC, which is also what an unknown
 * process zone falls back to.
 */
#include "base/zone.hpp"

#include <gtest/gtest.h>

#include "support/time.hpp"

namespace kestrane::base {
namespace {

using namespace std::chrono;
using support::utc;
using support::ZoneFor;

TEST(Zone, WritesTimesWithTheZonesOffset) {
  const Zone berlin = find_zone("Europe/Berlin");
  const Zone kolkata = find_zone("Asia/Kolkata");
  ASSERT_NE(berlin, nullptr);
  ASSERT_NE(kolkata, nullptr);
  struct Case {
    Time t;
    Zone zone;
    const char* want;
  };
  const Case cases[] = {
      {utc(2026, 1, 15, 12), berlin, "2026-01-15T13:00:00+01:00"},
      {utc(2026, 7, 15, 12), berlin, "2026-07-15T14:00:00+02:00"},
      // The last minute before the spring change, and the first after it.
      {utc(2026, 3, 29, 0, 59), berlin, "2026-03-29T01:59:00+01:00"},
      {utc(2026, 3, 29, 1, 0), berlin, "2026-03-29T03:00:00+02:00"},
      {utc(2026, 1, 15, 12, 0, 0, 250), kolkata, "2026-01-15T17:30:00.25+05:30"},
      {utc(2026, 1, 15, 12), nullptr, "2026-01-15T12:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_time_in(c.t, c.zone), c.want);
  // A default-constructed Time is written as year one in UTC, even when a zone is given.
  EXPECT_EQ(json_time_in(Time{}, berlin), "0001-01-01T00:00:00Z");
}

// In spring 02:30 moves on to 03:30 at +02:00, which is 01:30 UTC. In autumn the first 02:30 is at
// +02:00, hence 00:30 UTC; the second would be 01:30 UTC.
TEST(Zone, LocalInstantsAcrossClockChanges) {
  const Zone berlin = find_zone("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  // 02:30 does not exist on 2026-03-29 in Berlin: it lands the gap's length later.
  EXPECT_EQ(local_instant(2026y / March / 29, hours(2) + minutes(30), berlin),
            utc(2026, 3, 29, 1, 30));
  // 02:30 occurs twice on 2026-10-25: the first showing, still on summer time.
  EXPECT_EQ(local_instant(2026y / October / 25, hours(2) + minutes(30), berlin),
            utc(2026, 10, 25, 0, 30));
  // Berlin is at +01:00 here, so 23:30 UTC is already 00:30 the next day, while 22:30 UTC is still
  // 23:30.
  EXPECT_EQ(local_date(utc(2026, 3, 28, 23, 30), berlin), 2026y / March / 29);
  EXPECT_EQ(local_date(utc(2026, 3, 28, 22, 30), berlin), 2026y / March / 28);
}

TEST(Zone, TheProcessZoneFollowsTZ) {
  {
    ZoneFor zone("Asia/Kolkata");
    EXPECT_EQ(json_time_local(utc(2026, 1, 1)), "2026-01-01T05:30:00+05:30");
    // 20:00 UTC plus 5:30 is 01:30 on the following day.
    EXPECT_EQ(local_date(utc(2026, 1, 1, 20)), 2026y / January / 2);
  }
  {
    // A leading colon and a full path into the zone directory must work as well as a plain name.
    ZoneFor zone(":/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_EQ(json_time_local(utc(2026, 1, 1)), "2026-01-01T01:00:00+01:00");
  }
  {
    ZoneFor zone("Nowhere/City");
    EXPECT_EQ(json_time_local(utc(2026, 1, 1)), "2026-01-01T00:00:00Z");
  }
}

TEST(Zone, NamesFromOutsideAreCheckedBeforeTheDatabaseSeesThem) {
  for (const char* ok : {"Europe/Paris", "UTC", "America/Argentina/Buenos_Aires", "Etc/GMT+5",
                         "America/Port-au-Prince"}) {
    EXPECT_TRUE(zone_name_valid(ok)) << ok;
  }
  for (const char* bad : {"", "../x", "/etc/passwd", "Europe//Paris", "Europe/./Paris", "Europe/..",
                          "Europe/Paris/", "Europe/Pa ris", "Europe\\Paris"}) {
    EXPECT_FALSE(zone_name_valid(bad)) << bad;
  }
  // Well formed but unknown: the lookup answers null.
  EXPECT_EQ(find_zone("Nowhere/City"), nullptr);
}

}  // namespace
}  // namespace kestrane::base
