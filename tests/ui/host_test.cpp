// The host page and the services page: the agent's readings worded, the tiles and charts of a
// machine's checks, and both pages over a real store with viewers of several scopes.
#include "ui/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "checks/host_readings.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/connectors.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/results.hpp"
#include "store/results/samples.hpp"
#include "support/scope.hpp"
#include "support/time.hpp"
#include "ui/fixture.hpp"
#include "ui/services.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;

// The names an X-Live-Regions value holds, split as it was written (blanks and empty names
// kept): cutting them from the whole page is what a refresh must answer.
std::vector<std::string> askedNames(std::string_view asked) {
  // An empty piece counts as a name, so "a, b," comes back as "a", " b" and "". An empty value
  // gives one empty name, not an empty list.
  std::vector<std::string> names;
  // The loop has no condition of its own: the exit sits after the push, so the piece behind the
  // last comma is stored before the loop ends.
  for (std::string_view rest = asked;;) {
    const auto comma = rest.find(',');
    // Without a comma left, rfind-like arithmetic is not needed: substr(0, npos) takes the whole
    // remainder.
    names.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}
using nlohmann::json;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Bytes step by 1024 and bits by 1000, so the tests sit on both sides of a step: 1023 stays in B
// and 1024 becomes 1.0 kB. A negative size is written as it is.
TEST(HostView, Formatters) {
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1024), "1.0 kB");
  EXPECT_EQ(humanBytes(1536), "1.5 kB");
  EXPECT_EQ(humanBytes(-5), "-5 B");
  EXPECT_EQ(humanBytes(std::int64_t{16} << 30), "16.0 GB");
  struct Bits {
    std::int64_t bytes;
    std::string text;
  };
  // The input is bytes and the text is bits: 125 * 8 = 1000 reaches 1 kbit/s, while 124 * 8 = 992
  // stays in bit/s. The decimals grow with the unit: none for kbit, one for Mbit, two for Gbit.
  for (const Bits& c : std::vector<Bits>{{125, "1 kbit/s"},
                                         {124, "992 bit/s"},
                                         {0, "0 bit/s"},
                                         {125000, "1.0 Mbit/s"},
                                         {125000000, "1.00 Gbit/s"}}) {
    EXPECT_EQ(humanBits(c.bytes), c.text) << c.bytes;
  }
  struct Dur {
    base::Duration d;
    std::string text;
  };
  // From a day up the text has days and hours (76h = 3 * 24 + 4), below that hours and two-digit
  // minutes. Seconds are dropped, not rounded, so 5h 07m 59s stays at 07m, and a negative duration
  // reads as zero.
  for (const Dur& c : std::vector<Dur>{{25h, "1d 1h"},
                                       {76h, "3d 4h"},
                                       {5h + 7min + 59s, "5h 07m"},
                                       {30s, "0h 00m"},
                                       {-5s, "0h 00m"}}) {
    EXPECT_EQ(durShort(c.d), c.text);
  }
}

TEST(HostView, DriveClassesAndTheSmartBadge) {
  // Fills in the name "sda" where a case gives none, so that the cases differ in nothing but the
  // readings that decide the class.
  const auto drive = [](json fields) {
    fields["name"] = fields.value("name", "sda");
    return fields;
  };
  struct Case {
    json disk;
    std::string cls;
  };
  // The pairs pin the limits. Wear of 89 is still ok and 90 warns; a reserve of 0 is ok and 5
  // warns. One pending sector makes the drive down although its own health says passed. Unknown
  // health and a drive that was not asked are both mute, which is neither good nor bad.
  const std::vector<Case> cases = {
      {drive({{"health", "passed"}, {"reserve", 0}, {"wear", 89}}), "ok"},
      {drive({{"health", "passed"}, {"reserve", 5}}), "warn"},
      {drive({{"health", "passed"}, {"pending", 1}}), "down"},
      {drive({{"health", "passed"}, {"wear", 90}}), "warn"},
      {drive({{"health", "failing"}}), "down"},
      {drive({{"health", "unknown"}}), "mute"},
      {drive({{"note", "not asked"}}), "mute"},
  };
  for (const Case& c : cases) {
    const auto disks = disksOf(json{{"disks", json::array({c.disk})}});
    // A fatal check, because the next line indexes the first drive and would read past an empty
    // list.
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].Class, c.cls) << c.disk.dump();
  }
  // 30000 hours over the 8760 of a year is 3.42, shown as 3.4 years. The same entry checks the
  // wording of a rotating drive and of its size.
  const auto d = disksOf(json{{"disks",
                               {{{"name", "sda"},
                                 {"bytes", 1024},
                                 {"hours", 30000},
                                 {"rotating", true},
                                 {"health", "passed"}}}}});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Age, "3.4 years");
  EXPECT_EQ(d[0].Kind, "spinning");
  EXPECT_EQ(d[0].Size, "1.0 kB");
  // A "disks" value that is no array counts as no drives, the same as a missing key; neither may
  // throw, since the report comes from the agent.
  EXPECT_TRUE(disksOf(json{{"disks", "sda"}}).empty());
  EXPECT_TRUE(disksOf(json::object()).empty());

  struct Badge {
    json disks;
    badge want;
  };
  // Down outranks warn and warn outranks ok, whatever the order of the drives. A healthy sda
  // therefore gives way to sdb with its 3 pending sectors. With no drive that was asked, the badge
  // stays empty instead of claiming success.
  const std::vector<Badge> badges = {
      {json::array(
           {{{"name", "sda"}, {"health", "passed"}}, {{"name", "sdb"}, {"health", "passed"}}}),
       {"ok", "SMART ✓", "2 drives passed their self-assessment"}},
      // The first of the most severe; a drive not asked takes no part.
      {json::array({{{"name", "sda"}, {"health", "passed"}, {"reallocs", 1}},
                    {{"name", "sdb"}, {"health", "passed"}, {"errors", 2}},
                    {{"name", "sdc"}, {"pending", 9}}}),
       {"warn", "SMART ⚠ sda", "sda: ageing — see the drives"}},
      {json::array({{{"name", "sda"}, {"health", "passed"}},
                    {{"name", "sdb"}, {"health", "passed"}, {"pending", 3}}}),
       {"down", "SMART ✗ sdb", "sdb: 3 sectors waiting to be reallocated"}},
      {json::array({{{"name", "nvme0"}, {"health", "failing"}}}),
       {"down", "SMART ✗ nvme0", "nvme0: failing"}},
      {json::array({{{"name", "sda"}, {"note", "not asked"}}}), {}},
  };
  for (const Badge& c : badges) {
    const badge b = smartBadge(disksOf(json{{"disks", c.disks}}));
    EXPECT_EQ(b.Class, c.want.Class) << c.disks.dump();
    EXPECT_EQ(b.Text, c.want.Text) << c.disks.dump();
    EXPECT_EQ(b.Title, c.want.Title) << c.disks.dump();
  }
}

TEST(HostView, RaidBadge) {
  // The members are fixed at 2 of 2 whatever the state, so the class expected below comes from the
  // state alone and not from a missing member.
  const auto array = [](std::string name, std::string state, double progress = 0) {
    checks::RAIDArray a;
    a.Name = std::move(name);
    a.Level = "raid1";
    a.State = std::move(state);
    a.Devices = 2;
    a.Active = 2;
    a.Progress = progress;
    return a;
  };
  struct Case {
    std::vector<checks::RAIDArray> arrays;
    badge want;
  };
  // The worst array names the badge: a degraded md1 wins over a recovering md0 that comes before
  // it, and over an inactive md2 that comes after it. Progress is rounded to whole percent, 37.6
  // to 38 and 12.4 to 12. No arrays give an empty badge.
  const std::vector<Case> cases = {
      {{array("md0", "active"), array("md1", "active")},
       {"ok", "RAID ✓", "2 arrays, all members present"}},
      {{array("md0", "active")}, {"ok", "RAID ✓", "md0 (raid1): 2/2 devices"}},
      {{array("md0", "active"), array("md1", "resyncing", 37.6)},
       {"warn", "RAID resyncing 38 %", "md1 (raid1): 2/2 devices"}},
      {{array("md0", "recovering", 12), array("md1", "degraded"), array("md2", "inactive")},
       {"down", "RAID ✗ md1 degraded", "md1 (raid1): 2/2 devices"}},
      {{array("md0", "recovering", 12.4)}, {"warn", "RAID ⟳ md0 12 %", "md0 (raid1): 2/2 devices"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const badge b = raidBadge(c.arrays);
    EXPECT_EQ(b.Class, c.want.Class);
    EXPECT_EQ(b.Text, c.want.Text);
    EXPECT_EQ(b.Title, c.want.Title);
  }
}

// Builds an agent in memory without a store; the callers vary the interval, the last contact and
// the reported machine info.
store::Agent agent_of(int interval, base::Time seen, json info = json::object()) {
  store::Agent a;
  a.ID = 1;
  a.Host = 1;
  a.Interval = interval;
  a.LastSeen = seen;
  a.Info = std::move(info);
  return a;
}

TEST(HostView, AgentStaleAfterThreeIntervalsOfAtLeastFiveSeconds) {
  const base::Time now = support::rfc3339("2026-03-01T12:00:00Z");
  struct Case {
    int interval;
    base::Duration ago;
    bool stale;
  };
  // The limit is three times the larger of the interval and 5 s. An interval of 10 allows 30 s, so
  // 40 is stale and exactly 30 is not; 15 allows 45, so 40 is fresh. An interval of 1 is lifted to
  // 5 and allows 15, which 14 and 16 straddle.
  for (const Case& c : std::vector<Case>{
           {10, 40s, true}, {15, 40s, false}, {1, 16s, true}, {1, 14s, false}, {10, 30s, false}}) {
    // No sample and an empty fallback are passed: staleness follows from the agent's interval and
    // last contact alone.
    const agentView v = agentViewOf(agent_of(c.interval, now - c.ago), nullptr, {}, now);
    EXPECT_EQ(v.Stale, c.stale) << c.interval << " " << c.ago.count();
  }
}

TEST(HostView, MachineInfoOfTheWrongTypeCountsAsAbsent) {
  const base::Time now = support::rfc3339("2026-03-01T12:00:00Z");
  struct Case {
    json info;
    std::string cores;
    std::int64_t threads;
  };
  // Threads are named beside the cores where the two differ, and default to the cores when absent.
  // Without a usable core count the text is empty, yet the threads are kept. The string "8" is not
  // read as a number. A count of 1e300 is held at 9007199254740992, which is 2 to the power 53,
  // instead of overflowing the integer.
  const std::vector<Case> cases = {
      {{{"cores", 8}, {"threads", 16}}, "8 cores / 16 threads", 16},
      {{{"cores", 4}}, "4 cores", 4},
      {{{"cores", 4}, {"threads", 4}}, "4 cores", 4},
      {{{"threads", 16}}, "", 16},
      {{{"cores", "8"}, {"threads", 16}}, "", 16},
      {{{"cores", 1e300}}, "9007199254740992 cores", 9007199254740992},
  };
  for (const Case& c : cases) {
    const agentView v = agentViewOf(agent_of(10, now, c.info), nullptr, {}, now);
    EXPECT_EQ(v.Cores, c.cores) << c.info.dump();
    EXPECT_EQ(v.Threads, c.threads) << c.info.dump();
  }
  // One good field among bad ones: the kernel must survive while the number, the word and the text
  // of the wrong type around it each fall back to empty or false.
  const agentView typed = agentViewOf(
      agent_of(10, now,
               {{"os", 12}, {"kernel", "6.1"}, {"reboot_required", "yes"}, {"memory", "16G"}}),
      nullptr, {}, now);
  EXPECT_EQ(typed.OS, "");
  EXPECT_EQ(typed.Kernel, "6.1");
  EXPECT_FALSE(typed.RebootNeeded);
  EXPECT_EQ(typed.Memory, "");
}

TEST(HostView, FiguresOnlyWithASample) {
  const base::Time now = support::rfc3339("2026-03-01T12:00:00Z");
  const json info = {{"memory", 17179869184}, {"disks", {{{"name", "sda"}, {"health", "passed"}}}}};
  int asked = 0;
  // Stands for the costly lookup of recent users and counts its calls, so the test can tell when
  // the view asks for it and when it does not.
  const auto fallback = [&asked] {
    ++asked;
    return json::array();
  };
  // Without a sample the live figures stay empty and the fallback is not called. What comes from
  // the agent's info is still shown: 17179869184 bytes are 16.0 GB, and the one drive gives its
  // badge.
  const agentView none = agentViewOf(agent_of(10, now, info), nullptr, fallback, now);
  EXPECT_FALSE(none.Has);
  EXPECT_EQ(none.CPU, "");
  EXPECT_TRUE(none.Users.empty());
  EXPECT_EQ(none.Memory, "16.0 GB");
  EXPECT_EQ(none.Smart.Text, "SMART ✓");
  EXPECT_EQ(asked, 0);

  // The sample holds scaled integers: CPU in tenths of a percent (1234 is 123.4%) and load in
  // hundredths (123 is 1.23). Memory is shown as a share, 250 of 1000 being 25%, and 125 received
  // bytes read as 1 kbit/s.
  store::Sample s;
  s.CPU = 1234;
  s.MemTotal = 1000;
  s.MemUsed = 250;
  s.Load1 = 123;
  s.NetRx = 125;
  json mounts = json::array();
  // Held in 64 bits so that the products below are 64-bit as well and reach the JSON without
  // passing through int.
  const std::int64_t mb = 1 << 20;
  mounts.push_back({{"path", "/boot"}, {"total", 500 * mb}, {"used", 150 * mb}});
  mounts.push_back({{"path", "/boot/efi"}, {"total", 500 * mb}, {"used", 425 * mb}});
  mounts.push_back({{"path", "/"}, {"total", 200 * mb}, {"used", 1 * mb}});
  // Eight mounts of 10 to 17 GiB, enough to fill the list on their own. The cast comes before the
  // shift because 10 << 30 does not fit a 32-bit int.
  for (int i = 0; i < 8; ++i) {
    mounts.push_back({{"path", "/srv/" + std::to_string(i)},
                      {"total", (std::int64_t{10} + i) << 30},
                      {"used", 1}});
  }
  // Twelve accounts against a list of ten, so the cut shows. Each uses 2000 tenths, 200.0%, with
  // its bar held at 100, and an rss of 500 out of MemTotal 1000, which is 50%.
  json users = json::array();
  for (int i = 0; i < 12; ++i)
    users.push_back({{"name", "u" + std::to_string(i)}, {"cpu", 2000}, {"rss", 500}, {"n", 3}});
  // The uptime is in seconds: 90000 is 25 hours, worded as 1d 1h.
  s.Extra = json{{"mounts", mounts}, {"users", users}, {"uptime", 90000}}.dump();
  const agentView v = agentViewOf(agent_of(10, now, info), &s, fallback, now);
  EXPECT_TRUE(v.Has);
  EXPECT_EQ(v.CPU, "123.4%");
  // The text may pass 100% on a machine with several cores, but the bar's figure is capped at 100.
  EXPECT_EQ(v.CPUPct, 100);
  EXPECT_EQ(v.MemPct, 25);
  EXPECT_EQ(v.Load, "1.23 · 0.00 · 0.00");
  EXPECT_EQ(v.Net, "↓ 1 kbit/s ↑ 0 bit/s");
  EXPECT_EQ(v.Uptime, "1d 1h");
  // This sample brings its own users, so the fallback is still uncalled.
  EXPECT_EQ(asked, 0);
  ASSERT_EQ(v.Users.size(), 10u);
  EXPECT_EQ(v.Users[0].CPU, "200.0%");
  EXPECT_EQ(v.Users[0].CPUPct, 100);
  EXPECT_EQ(v.Users[0].MemPct, 50);
  // The eight largest qualifying: every /srv mount, the root never bumped by a small one.
  std::vector<std::string> paths;
  // Eleven mounts went in and eight come out, the largest first: /srv/7 with 17 GiB leads, and
  // /boot does not appear.
  for (const auto& m : v.Mounts) paths.push_back(m.Path);
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_EQ(paths.front(), "/srv/7");
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/boot"), 0);

  // Small mounts: the full boot partition and the root are kept, the quiet one is not.
  s.Extra = json{{"mounts", json::array({mounts[0], mounts[1], mounts[2]})}}.dump();
  // With few mounts the fill decides for the small ones: /boot/efi is at 425 of 500, 85%, and
  // stays; /boot is at 150 of 500, 30%, and goes. The root stays although it is nearly empty. The
  // order is still by size, 500 MB before 200 MB.
  const agentView small = agentViewOf(agent_of(10, now, info), &s, fallback, now);
  paths.clear();
  for (const auto& m : small.Mounts) paths.push_back(m.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/boot/efi", "/"}));
  EXPECT_EQ(small.Mounts[0].Pct, 85);
  // Without users in the newest sample the recent ones are asked, once.
  EXPECT_EQ(asked, 1);

  // A hundred thousand open brackets are not valid JSON and nest very deep. The view must come
  // back with no mounts, and must still count the sample as present, because the plain figures do
  // not depend on Extra.
  s.Extra = std::string(100000, '[');
  const agentView deep = agentViewOf(agent_of(10, now, info), &s, fallback, now);
  EXPECT_TRUE(deep.Has);
  EXPECT_TRUE(deep.Mounts.empty());
}

// The monitor and its target share one ID, so rows with different IDs have different targets. A
// test that needs two monitors on one target has to change the monitor's ID afterwards.
monitorRow row_of(std::int64_t id, const std::string& name, const std::string& kind,
                  const std::string& state, const json& thresholds = json::object()) {
  monitorRow row;
  row.monitor.ID = id;
  row.monitor.Target = id;
  row.monitor.Name = name;
  row.monitor.Thresholds = thresholds.dump();
  store::Target t;
  t.ID = id;
  t.Kind = kind;
  row.Target = t;
  store::Check c;
  c.State = state;
  row.Check = c;
  return row;
}

// A successful result with the given family, total time and Extra. The callers use family 0 where
// neither 4 nor 6 applies, and set RTT or Error themselves where the case needs it.
checks::Result result_of(int family, base::Duration total, const std::string& extra = "") {
  checks::Result r;
  r.Family = family;
  r.Total = total;
  r.Status = "ok";
  r.Extra = extra;
  return r;
}

TEST(HostView, TilesNamedWithoutTheHost) {
  // Given in an order other than the expected one: ping must move to the front, and the load and
  // raid tiles behind the services.
  std::vector<monitorRow> rows = {
      row_of(1, "web01 SMTP", "port", "ok"),
      row_of(2, "web01", "ping", "ok"),
      row_of(3, "web01 imap", "port", "down", {{"core", false}}),
      row_of(4, "raid", "raid", "ok"),
      row_of(5, "web01 load", "load", "unknown"),
  };
  rows[0].Last = {result_of(4, 2500us)};
  // A ping's tile shows the round trip, not the total. The total is left at zero, so a tile that
  // read the wrong field could not show 1.50 ms.
  rows[1].Last = {result_of(4, 0us)};
  rows[1].Last[0].RTT = 1500us;
  // For a machine check the tile's figure comes from Extra: the array's state for raid, load1 with
  // two decimals for load.
  rows[3].Last = {result_of(0, 0us, R"({"arrays":[{"name":"md0","state":"active"}]})")};
  rows[4].Last = {result_of(0, 0us, R"({"load1":0.5})")};
  rows[4].Last[0].Error = "agent silent";
  const auto tiles = hostTiles(rows, "web01");
  std::vector<std::string> names;
  for (const auto& t : tiles) names.push_back(t.Name);
  // The host's name is cut from the front, "web01 SMTP" becoming "SMTP". A monitor named just
  // "web01" would be left with nothing and takes its kind, "ping", as its name.
  EXPECT_EQ(names, (std::vector<std::string>{"ping", "SMTP", "imap", "load", "raid"}));
  EXPECT_TRUE(tiles[0].Featured);
  EXPECT_EQ(tiles[0].Ms, "1.50 ms");
  EXPECT_EQ(tiles[1].Ms, "2.50 ms");
  // The imap check is down, but "core" is false in its thresholds: it shows as a warning and is
  // marked advisory.
  EXPECT_EQ(tiles[2].Class, "warn");
  EXPECT_TRUE(tiles[2].Advisory);
  EXPECT_EQ(tiles[3].Ms, "0.50");
  // The error appears next to the figure rather than in its place: the load tile has both.
  EXPECT_EQ(tiles[3].Err, "agent silent");
  EXPECT_EQ(tiles[4].Ms, "active");
  EXPECT_EQ(tiles[4].Href, "/monitors/4");
}

TEST(HostView, ServiceChartsGroupAndKeepOneMonitorPerTarget) {
  std::vector<monitorRow> rows = {
      row_of(1, "mail SMTP", "port", "ok", {{"group", "mail"}}),
      row_of(2, "mail IMAP", "port", "ok", {{"group", "mail"}}),
      row_of(3, "web01 ping", "ping", "ok"),
      row_of(4, "web01 smart", "smart", "ok"),
      row_of(5, "web01 http", "http", "ok"),
  };
  // Which families a line asks for depends on its last results. 0 and 4 together give 4, and 6, 4,
  // 0 give 4 and 6 in ascending order: 0 is left out once a real family is there. The IMAP row has
  // no results and falls back to 0.
  rows[0].Last = {result_of(0, 1ms), result_of(4, 1ms)};
  rows[2].Last = {result_of(0, 1ms)};
  rows[4].Last = {result_of(6, 1ms), result_of(4, 1ms), result_of(0, 1ms)};
  // A second monitor on the http target: the ID and the name change but the target does not. The
  // chart must keep one line and link to the first monitor, 5, not to 9.
  monitorRow again = rows[4];
  again.monitor.ID = 9;
  again.monitor.Name = "another name";
  rows.push_back(again);
  const auto charts = svcCharts(rows, "web01");
  // Six rows make three charts: the two mail rows share one through their group, the repeated http
  // row is dropped, and smart, a machine check, gets none here.
  ASSERT_EQ(charts.size(), 3u);
  EXPECT_EQ(charts[0].Name, "ping");
  EXPECT_EQ(charts[1].Name, "http");
  EXPECT_EQ(charts[2].Name, "mail");
  // The key of a grouped chart is the group's name behind "g:".
  EXPECT_EQ(charts[2].Key, "g:mail");
  ASSERT_EQ(charts[2].Lines.size(), 2u);
  // Labels keep the order of the rows and lose the group's name, "mail SMTP" reading "SMTP" inside
  // the chart called mail.
  EXPECT_EQ(charts[2].Lines[0].Label, "SMTP");
  EXPECT_EQ(charts[2].Lines[1].Label, "IMAP");
  EXPECT_EQ(charts[2].Lines[0].Families, (std::vector<int>{4}));
  EXPECT_EQ(charts[2].Lines[1].Families, (std::vector<int>{0}));
  EXPECT_EQ(charts[0].Lines[0].Families, (std::vector<int>{0}));
  EXPECT_EQ(charts[1].Lines[0].Families, (std::vector<int>{4, 6}));
  EXPECT_EQ(charts[1].Lines.size(), 1u);
  EXPECT_EQ(charts[1].Href, "/monitors/5");
}

TEST(HostView, SiteOrderAndIncidentCut) {
  std::vector<store::Site> sites;
  // Domains are listed out of order, and a.test behind b.test with the same status, so that both
  // the rank by status and the tie broken by name have something to do.
  for (const auto& [domain, status] :
       std::vector<std::pair<std::string, std::string>>{{"b.test", "ok"},
                                                        {"a.test", "ok"},
                                                        {"c.test", "paused"},
                                                        {"d.test", "maintenance"},
                                                        {"e.test", "down"},
                                                        {"f.test", "acknowledged"}}) {
    store::Site s;
    s.Domain = domain;
    s.Status = status;
    sites.push_back(s);
  }
  sortHostSites(sites);
  std::vector<std::string> order;
  for (const auto& s : sites) order.push_back(s.Domain);
  // Down comes first, then maintenance, then paused. The rest is ordered by domain alone: the
  // acknowledged f.test ranks with the ok sites and is last because of its name.
  EXPECT_EQ(order,
            (std::vector<std::string>{"e.test", "d.test", "c.test", "a.test", "b.test", "f.test"}));

  const base::Time t0 = support::rfc3339("2026-03-01T00:00:00Z");
  std::vector<store::Incident> newest;
  // Thirteen incidents with IDs 100 down to 88, newest first. The one at index 7, ID 93, is left
  // open and lies beyond the five that the cut keeps.
  for (int i = 0; i < 13; ++i) {
    store::Incident inc;
    inc.ID = 100 - i;
    inc.Opened = t0;
    if (i != 7) inc.Resolved = t0 + 1h;
    newest.push_back(inc);
  }
  std::vector<std::int64_t> ids;
  // The five newest stay whatever their state, 100 to 96. Of the older ones the open 93 is added,
  // and the resolved ones around it are dropped.
  for (const auto& i : hostIncidents(newest)) ids.push_back(i.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{100, 99, 98, 97, 96, 93}));
}

TEST(HostView, SitesElsewhereOnlyAgainstListedAddresses) {
  std::vector<store::Site> sites(3);
  sites[0].ID = 1;
  sites[0].Address = "192.0.2.9";
  sites[1].ID = 2;
  sites[1].Address = "127.0.0.2";
  sites[2].ID = 3;  // never answered
  // The first site answers from an address the host does not list, so it is elsewhere. The second
  // matches a listed address. The third has no address and cannot be judged, so it is left out.
  EXPECT_EQ(sitesElsewhere(sites, {"127.0.0.2", "2001:db8::2"}), (std::vector<std::int64_t>{1}));
  // A host without listed addresses gives nothing to compare with; reporting each site as
  // elsewhere would be wrong.
  EXPECT_TRUE(sitesElsewhere(sites, {}).empty());
}

TEST(HostView, ConnectorReportKeepsOnlyTheKeysItReads) {
  // Text that does not parse, the empty text included, gives an empty object rather than null, so
  // a reader can look up keys in it.
  EXPECT_EQ(connectorReport("not json"), json::object());
  EXPECT_EQ(connectorReport(""), json::object());
  // A known key of the wrong type turns into its empty value: the string "2" into 0, the string
  // "x" into an empty list. Inside "vanished" the number is dropped and the name kept. "key" is
  // not among the keys read, so its value must not pass through.
  const json r = connectorReport(
      R"({"sites":12,"sites_created":"2","clients":3,"vanished":["a.test",4],"problems":"x","key":"secret"})");
  EXPECT_EQ(r, (json{{"sites", 12},
                     {"sites_created", 0},
                     {"clients", 3},
                     {"vanished", {"a.test"}},
                     {"problems", json::array()}}));
}

TEST(ServicesTally, CountsByGroup) {
  const auto svc = [](std::string kind, std::string status, base::Duration rtt = {}) {
    engine::HostService s;
    s.Kind = std::move(kind);
    s.Status = std::move(status);
    s.RTT = rtt;
    return s;
  };
  // One row for each outcome. smart and load are both down, but smart belongs to the hardware and
  // load to neither tally.
  const std::vector<engine::HostService> rows = {svc("ping", "ok", 2ms), svc("http", "down"),
                                                 svc("smtp", "unknown"), svc("smart", "down"),
                                                 svc("load", "down")};
  // Measured is up plus wrong: ping and http make 2. The unknown smtp counts as new and is not in
  // Measured, so a check that has not run yet does not lower the share that answers. Ping carries
  // the round trip of the ping row.
  const svcTally s = countServices(rows);
  EXPECT_EQ(s.Up, 1);
  EXPECT_EQ(s.Measured, 2);
  EXPECT_EQ(s.Wrong, 1);
  EXPECT_EQ(s.New, 1);
  EXPECT_EQ(s.Ping, 2ms);
  // The same rows counted for hardware give one measured and one wrong, both from smart. A load
  // that is down must not raise either figure.
  const svcTally h = countHardware(rows);
  EXPECT_EQ(h.Up, 0);
  EXPECT_EQ(h.Measured, 1);
  EXPECT_EQ(h.Wrong, 1);
  EXPECT_EQ(h.New, 0);
}

// A signed-in administrator and one machine, web01, over the store of the base fixture. The
// helpers write through the store's own functions at the fixture's clock, in the order host,
// monitor, run: monitor() needs the host's ID and ran() the monitor's target.
class HostPageTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // lines below would go on with a store that may not have been opened.
    if (HasFatalFailure()) return;
    web = putHost("web01", {"127.0.0.2"});
    admin = account("admin", store::Global());
    cookie = session(admin);
  }
  // Returns a value, so it cannot use the ASSERT macros, which need a void function. On failure it
  // records the error and returns an empty host, whose ID the caller should not rely on.
  store::Host putHost(const std::string& name, std::vector<std::string> addrs) {
    store::Host h;
    h.Name = name;
    h.Addresses = std::move(addrs);
    auto put = store::PutHost(*st, store::Global(), h, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->host : store::Host{};
  }
  store::Monitor monitor(const store::Host& h, const std::string& name, const std::string& kind,
                         const json& thresholds = json::object()) {
    store::Target t;
    t.Kind = kind;
    // Kind, host and name together make the key, so two port checks on one host, or checks of the
    // same name on two hosts, get targets of their own.
    t.Key = kind + ":" + h.Name + ":" + name;
    // A host without addresses is reached by its name, as with db01 when it is put with an empty
    // list.
    t.Params = json{{"host", h.Addresses.empty() ? h.Name : h.Addresses[0]}}.dump();
    // As the API makes them: only a machine check's target names its host; a service check
    // belongs to the host through the monitor pinned to it.
    if (checks::AgentFed(kind)) t.OwnerHost = h.ID;
    store::Monitor m;
    m.Name = name;
    m.Host = h.ID;
    m.Thresholds = thresholds.dump();
    auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    // The returned monitor carries the target the store gave it, which ran() and the incident
    // calls use. After a failure it is the default one.
    return made.value_or(store::Monitor{});
  }
  // Sets the current state of the monitor's check and nothing else: no result is added and no
  // incident opened. To tie the run to an incident, open it first and pass its ID; 0 means none.
  void ran(const store::Monitor& m, const std::string& status, base::Duration rtt = {},
           std::int64_t incident = 0) {
    store::CheckUpdate u;
    u.Target = m.Target;
    u.State = status;
    u.LastStatus = status;
    u.LastRun = clock.now();
    u.NextDue = clock.now() + 60s;
    u.LastRTT = rtt;
    u.Incident = incident;
    // Whatever is not "ok" gets the error text, so a failing row has something to show.
    u.LastError = status == "ok" ? "" : "refused";
    auto done = store::UpdateCheck(*st, u, clock.now());
    ASSERT_TRUE(done) << done.error().message();
  }
  // Goes through the steps of a real agent: a join token is minted, its secret is exchanged for an
  // agent, the agent reports in, and one sample is stored. The order is fixed, since enrolling
  // needs the secret and touching needs the agent's ID. The CPU is in tenths of a percent.
  void enrol(const store::Host& h, const json& info, std::int64_t cpu) {
    auto token = store::CreateJoinToken(*st, store::Global(), h.Name, "t", 1h, clock.now());
    ASSERT_TRUE(token) << token.error().message();
    auto e = store::Enrol(*st, token->secret, h.Name, "1.0", info, clock.now());
    ASSERT_TRUE(e) << e.error().message();
    // Records the contact at the current clock, so the agent is not stale when the page is drawn.
    ASSERT_TRUE(store::TouchAgent(*st, e->agent.ID, "1.0", "127.0.0.2", 10, clock.now()));
    store::Sample s;
    s.TS = clock.now();
    s.CPU = cpu;
    s.MemTotal = 100;
    s.MemUsed = 10;
    ASSERT_TRUE(store::AddSamples(*st, h.ID, std::span<const store::Sample>(&s, 1)));
  }
  // The headers are taken by value, so that the cookie can be added without touching the caller's
  // list.
  Reply as(const std::string& c, const std::string& target, Headers extra = {}) {
    extra.emplace_back("Cookie", c);
    return get(target, std::move(extra));
  }

  store::Host web;
  store::User admin;
  std::string cookie;
};

TEST_F(HostPageTest, UnknownOrOutOfScopeHostIsThePlainNotFound) {
  const store::Host other = putHost("db01", {});
  const std::string scoped = session(account("h", support::scope_of("host", {other.ID})));
  // A missing host and one outside the viewer's scope must give the same code and the same body;
  // otherwise the answer would tell a scoped viewer that web01 exists.
  for (const auto& [c, target] : std::vector<std::pair<std::string, std::string>>{
           {cookie, "/hosts/nosuch"}, {scoped, "/hosts/web01"}}) {
    const Reply r = as(c, target);
    EXPECT_EQ(r.code, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // The name in the path is matched without regard to case. The line after it shows that the
  // scoped session works on its own host, so its 404 above comes from the scope and not from a bad
  // login.
  EXPECT_EQ(as(cookie, "/hosts/WEB01").code, 200);
  EXPECT_EQ(as(scoped, "/hosts/db01").code, 200);
}

TEST_F(HostPageTest, WhoSeesTheMachine) {
  store::Customer cu;
  cu.Name = "Shop";
  auto made = store::CreateCustomer(*st, store::Global(), cu, clock.now());
  ASSERT_TRUE(made) << made.error().message();
  // The site on web01 is what gives the customer a view of the machine; the two customer viewers
  // below rely on it to get 200 instead of 404.
  store::Site s;
  s.Domain = "shop.test";
  s.Customer = made->ID;
  auto put = store::PutSite(*st, store::Global(), s, "web01", "manual", clock.now());
  ASSERT_TRUE(put) << put.error().message();

  // dials: the machine's own readings; install: the offer of an agent (the overview's line and
  // the settings tab's block); reports: the line saying that an agent reports, for a viewer
  // kept from its readings; mint: the join token button, for those who may mint one.
  struct Viewer {
    std::string name;
    store::Scope scope;
    bool dials, tenant, settings, install, reports, mint;
  };
  // Positions matter: the end of the test takes viewers[0] as the global one and viewers[4] as the
  // read-only customer. A new viewer belongs at the end.
  std::vector<Viewer> viewers = {
      {"global", store::Global(), true, false, true, true, false, true},
      {"globalro", support::read_only_global(), true, false, false, false, false, false},
      {"hostro", support::scope_of("host", {web.ID}, false), true, false, false, false, false,
       false},
      {"hostrw", support::scope_of("host", {web.ID}, true), true, false, true, true, false, false},
      {"cust", support::scope_of("customer", {made->ID}, false), false, false, false, false, true,
       false},
      // A customer changes no machine: no settings tab, whose every form the store refuses.
      {"custrw", support::scope_of("customer", {made->ID}, true), false, false, false, false, true,
       false},
  };
  // Captured by reference below, so one function serves both rounds. It has to change together
  // with the call to enrol(), or the expectations describe the wrong state.
  bool enrolled = false;
  int made_n = 0;
  // Each expectation compares "the text is there" with "it should be there", so a text shown to
  // the wrong viewer fails just like a missing one. The lambda returns nothing, which the ASSERT
  // lines need; a failed one ends the check of that viewer only.
  const auto check = [&](const Viewer& v) {
    const std::string at = v.name + (enrolled ? " with an agent" : " without an agent");
    // Each viewer is checked at least twice, so the running number keeps the account names apart:
    // "global1", then "global7" in the second round.
    const std::string c = session(account(v.name + std::to_string(++made_n), v.scope));
    const Reply r = as(c, "/hosts/web01");
    ASSERT_EQ(r.code, 200) << at;
    EXPECT_EQ(r.body.find("data-dial=\"cpu\"") != std::string::npos, v.dials && enrolled) << at;
    EXPECT_EQ(r.body.find("CPU by account") != std::string::npos, v.tenant) << at;
    EXPECT_EQ(r.body.find("No agent on this host yet") != std::string::npos, v.install && !enrolled)
        << at;
    // Only who can mint the join token is sent to install the agent.
    EXPECT_EQ(r.body.find("Install it from Settings") != std::string::npos, v.mint && !enrolled)
        << at;
    // A writer who cannot mint a token, the host writer here, sees the offer of an agent but is
    // told where the token comes from.
    EXPECT_EQ(r.body.find("Its join token comes from an administrator.") != std::string::npos,
              v.install && !v.mint && !enrolled)
        << at;
    EXPECT_EQ(r.body.find("An agent reports from this machine") != std::string::npos,
              v.reports && enrolled)
        << at;
    // "?tab=settings" is honoured only for a writer; the tab itself is offered only to one.
    const Reply set = as(c, "/hosts/web01?tab=settings");
    ASSERT_EQ(set.code, 200) << at;
    EXPECT_EQ(set.body.find("?tab=settings\" class=\"on\"") != std::string::npos, v.settings) << at;
    EXPECT_EQ(set.body.find("Mint a join token") != std::string::npos, v.mint) << at;
    EXPECT_EQ(set.body.find(">Settings</a>") != std::string::npos, v.settings) << at;
    // The figures are those given to enrol(): 1234 tenths is 123.4%, and 17179869184 bytes are
    // 16.0 GB.
    if (v.dials && enrolled) {
      EXPECT_NE(r.body.find("123.4%"), std::string::npos) << at;
      EXPECT_NE(r.body.find("8 cores / 16 threads"), std::string::npos) << at;
      EXPECT_NE(r.body.find("16.0 GB"), std::string::npos) << at;
    }
  };
  // The round without an agent must come first, since nothing in this test removes an agent again.
  for (const Viewer& v : viewers) check(v);
  enrol(web, {{"cores", 8}, {"threads", 16}, {"memory", 17179869184}}, 1234);
  enrolled = true;
  for (const Viewer& v : viewers) check(v);

  // The customer's site gets a system user: now the by-account charts are offered to it.
  ASSERT_TRUE(store::SetSystemUser(*st, put->site.ID, "shopuser"));
  // Changes the expectation, not the viewer's rights: the scope is as before, and the system user
  // set on the site is what brings the charts.
  viewers[4].tenant = true;
  check(viewers[4]);
  // The administrator still gets no by-account block, though the site now has a system user: the
  // block depends on the viewer as well.
  check(viewers[0]);
}

TEST_F(HostPageTest, TheAgentBlockNamesThePublicURLOnceSet) {
  // No public URL has been set in this test, so the install command shows a placeholder in its
  // place, written with escaped angle brackets.
  const Reply before = as(cookie, "/hosts/web01?tab=settings");
  ASSERT_EQ(before.code, 200);
  EXPECT_NE(as(cookie, "/hosts/web01").body.find("No agent on this host yet"), std::string::npos);
  EXPECT_NE(before.body.find("server: &lt;this console's URL&gt;|\" /etc/kestrane/agent.yaml"),
            std::string::npos)
      << before.body.substr(before.body.find("snippet"), 800);
  EXPECT_NE(before.body.find("https://packages.example.org/apt/kestrane/kestrane.gpg"),
            std::string::npos);
  // Beside the placeholder the page names the settings page where the URL is entered.
  EXPECT_NE(before.body.find("Settings › Server"), std::string::npos);
}

TEST_F(HostPageTest, ConnectorOnlyForAGlobalWriter) {
  store::Connector c;
  c.Kind = "plesk";
  c.Name = "web01";
  c.URL = "https://web01:8443";
  c.Host = web.ID;
  // The key is given as recognisable bytes, so that the test can search the whole page for them.
  auto put = store::PutConnector(*st, store::Global(), c, "sealed-key-bytes", clock.now());
  ASSERT_TRUE(put) << put.error().message();
  const Reply g = as(cookie, "/hosts/web01?tab=settings");
  // The connector has not run yet, which the page states. The key field says that leaving it empty
  // keeps the stored key, so the page need not send the key back, and the search below finds no
  // trace of it.
  EXPECT_NE(g.body.find("never synced"), std::string::npos);
  EXPECT_NE(g.body.find("API key (empty: kept)"), std::string::npos);
  EXPECT_EQ(g.body.find("sealed-key-bytes"), std::string::npos);
  // May change the machine but is not global: the settings tab opens with 200, yet the connector
  // and its state are missing from it.
  const std::string hw = session(account("hw", support::scope_of("host", {web.ID}, true)));
  const Reply h = as(hw, "/hosts/web01?tab=settings");
  ASSERT_EQ(h.code, 200);
  EXPECT_EQ(h.body.find("never synced"), std::string::npos);
  EXPECT_NE(h.body.find("<details open>"), std::string::npos);
}

TEST_F(HostPageTest, TilesIncidentsAndTheSitesRegion) {
  const auto smtp = monitor(web, "web01 smtp", "port");
  const auto imap = monitor(web, "web01 imap", "port");
  // One service up and one down, so that tiles of both kinds are drawn.
  ran(smtp, "ok");
  ran(imap, "down");
  const Reply r = as(cookie, "/hosts/web01");
  ASSERT_EQ(r.code, 200);
  EXPECT_NE(r.body.find(">smtp"), std::string::npos);
  EXPECT_NE(r.body.find(">imap"), std::string::npos);
  // The chart's lines travel as JSON in an attribute, hence the escaped quotes. ran() stores no
  // results, so the family falls back to 0. A chart with a single line needs no label.
  EXPECT_NE(r.body.find("data-svc=\"[{&#34;Families&#34;:[0],&#34;Label&#34;:&#34;&#34;,"),
            std::string::npos)
      << r.body.substr(r.body.find("data-svc"), 200);
  EXPECT_NE(r.body.find("Application monitoring"), std::string::npos);
  // Asks for one region in the way the page's own refresh does. Its content is compared in the
  // next test; here it is enough that it answers.
  const Reply region =
      as(cookie, "/hosts/web01", {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "host-sites"}});
  EXPECT_EQ(region.code, 200);
}

// A refresh of live regions reads only what they show; what it answers must still be exactly
// the same regions cut from the whole page, for every page, tab, viewer and state, and for
// requests naming a region the page lacks, twice, or among blanks.
TEST_F(HostPageTest, RegionRefreshesReadAsCutFromTheWholePage) {
  // Reseller, customer, account and site hang together, so that the head of the site has every
  // level to name. Each is created before the one that refers to its ID.
  store::Customer reseller;
  reseller.Name = "Resell";
  reseller.Kind = "reseller";
  auto above = store::CreateCustomer(*st, store::Global(), reseller, clock.now());
  ASSERT_TRUE(above) << above.error().message();
  store::Customer cu;
  cu.Name = "Owner";
  cu.Parent = above->ID;
  auto owner = store::CreateCustomer(*st, store::Global(), cu, clock.now());
  ASSERT_TRUE(owner) << owner.error().message();
  store::Account acct;
  acct.Host = web.ID;
  acct.Customer = owner->ID;
  acct.Name = "shopacct";
  acct.Plan = "Gold";
  auto hosting = store::PutAccount(*st, store::Global(), acct, clock.now());
  ASSERT_TRUE(hosting) << hosting.error().message();

  // A parent other than 0 makes the site a subdomain, so the parent has to be stored before it.
  const auto putSite = [&](const std::string& domain, std::int64_t parent) {
    store::Site s;
    s.Domain = domain;
    s.Customer = owner->ID;
    s.Account = hosting->account.ID;
    s.ParentSite = parent;
    s.Type = parent != 0 ? "subdomain" : "principal";
    auto put = store::PutSite(*st, store::Global(), s, "web01", "manual", clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site : store::Site{};
  };
  // The site under test is www, below shop.test. blog.test gets no monitors, which covers the
  // regions of a site with nothing to show.
  const store::Site shop = putSite("shop.test", 0);
  const store::Site www = putSite("www.shop.test", shop.ID);
  putSite("blog.test", 0);
  // Like monitor(), but pinned to a site instead of a host, and with a source, so that preset
  // checks and hand-made ones both occur.
  const auto siteMonitor = [&](const store::Site& s, const std::string& name,
                               const std::string& kind, const std::string& source) {
    store::Target t;
    t.Kind = kind;
    t.Key = kind + ":" + s.Domain + ":" + name;
    t.Params = json{{"url", "https://" + s.Domain + "/" + name}}.dump();
    store::Monitor m;
    m.Name = name;
    m.Site = s.ID;
    m.Source = source;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(store::Monitor{});
  };
  const auto web1 = siteMonitor(www, "web", "http", "preset:http");
  const auto shopWeb = siteMonitor(www, "shop", "http", "manual");
  const auto tls = siteMonitor(www, "tls", "tls", "preset:tls");
  const auto smtp = monitor(web, "web01 smtp", "port");
  const auto ping = monitor(web, "web01 ping", "ping");
  // No run is recorded for this one, so a check still without a state is present in both rounds.
  monitor(web, "web01 smart", "smart");

  const std::string scoped = session(account("hostro", support::scope_of("host", {web.ID}, false)));
  const std::string customer =
      session(account("cust", support::scope_of("customer", {owner->ID}, true)));
  // Three kinds of viewer, because the regions depend on the scope as well as on the data: a
  // shortcut in reading may be right for one and wrong for another.
  const std::vector<std::pair<const char*, std::string>> viewers = {
      {"global", cookie}, {"host, read-only", scoped}, {"customer", customer}};
  struct Page {
    std::string target;
    std::vector<std::string> asked;
  };
  // For each page the list holds the usual request, single regions, and odd ones: blanks around
  // names, a trailing comma, a region twice, a name the page does not have. The settings tab is
  // also asked for regions of the overview tab.
  const std::vector<Page> pages = {
      {"/sites/www.shop.test",
       {"site-head,site-problems,site-state", "site-head", "site-problems", "site-state",
        " site-state , site-head,", "site-head,site-head", "site-head,nosuch"}},
      {"/sites/www.shop.test?modal=1", {"site-head,site-problems,site-state"}},
      {"/sites/blog.test", {"site-head,site-problems,site-state", "site-problems"}},
      {"/hosts/web01",
       {"host-sites", "host-head,host-openinc,host-tiles,host-incidents,host-sites",
        "host-tiles,host-incidents", "host-openinc", "host-head", " host-sites ,,host-head",
        "host-sites,nosuch", "host-sitecards,host-sitecount,host-sites", "host-sitecards",
        "host-sitecount"}},
      {"/hosts/web01?tab=settings",
       {"host-head,host-openinc", "host-head,host-openinc,host-tiles,host-incidents,host-sites",
        "host-sites", "host-sitecards,host-sitecount"}},
      {"/services", {"machines,services", "services", "machines"}},
  };
  // Draws the whole page and then each list of regions, and expects the part to equal the cut. It
  // is run once per state of the store, and has to be called again after each change for that
  // state to be covered.
  const auto compare = [&](const char* state) {
    for (const auto& [who, jar] : viewers) {
      for (const Page& pg : pages) {
        const Reply whole = as(jar, pg.target);
        ASSERT_EQ(whole.code, 200) << who << " " << pg.target;
        for (const std::string& asked : pg.asked) {
          SCOPED_TRACE(std::string(state) + ", " + who + ", " + pg.target + ", " + asked);
          const Reply part =
              as(jar, pg.target, {{"X-Requested-With", "fetch"}, {"X-Live-Regions", asked}});
          ASSERT_EQ(part.code, 200);
          EXPECT_EQ(part.header("Cache-Control"), "no-store");
          // The names are passed on unsorted and untrimmed: order, repeats and blanks are part of
          // what the refresh must treat in the same way as the cut.
          EXPECT_EQ(part.body, cutRegions(whole.body, askedNames(asked)));
        }
      }
    }
  };
  // The empty state is compared before the writes below, as the runs cannot be taken back.
  compare("nothing ran");

  // Results with an edge network and a server for the head, problems, incidents open, in hand
  // and over, an agent with its readings.
  const auto result = [&](const store::Monitor& m, const std::string& status, std::string cdn,
                          std::string server) {
    checks::Result r;
    r.Target = m.Target;
    r.TS = clock.now();
    r.Family = 4;
    r.Pair = "single";
    r.Status = status;
    r.HTTPStatus = status == "ok" ? 200 : 503;
    r.CDN = std::move(cdn);
    r.TLSVersion = "TLS1.3";
    r.Extra = json{{"server", server}}.dump();
    return r;
  };
  const std::vector<checks::Result> results = {result(shopWeb, "down", "", "apache"),
                                               result(web1, "ok", "edgenet", "nginx")};
  ASSERT_TRUE(store::AddResults(*st, results));
  ASSERT_TRUE(store::SetSiteProblems(*st, www.ID, {"no-spf", "cert-soon"}));
  // Three incidents in three states: this one stays open, the next is acknowledged, and the last
  // is already resolved, opened two hours ago and closed one hour ago.
  auto open = store::OpenIncident(*st, shopWeb.Target, clock.now(), "critical", "refused",
                                  "the shop refuses", "");
  ASSERT_TRUE(open) << open.error().message();
  auto inHand = store::OpenIncident(*st, smtp.Target, clock.now(), "warning", "slow", "", "");
  ASSERT_TRUE(inHand) << inHand.error().message();
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), inHand->ID, "admin", "", clock.now()));
  auto over = store::OpenIncident(*st, ping.Target, clock.now() - 2h, "critical", "lost", "", "");
  ASSERT_TRUE(over) << over.error().message();
  ASSERT_TRUE(store::ResolveIncident(*st, over->ID, clock.now() - 1h));
  // The run refers to the acknowledged incident, so it comes after that incident has been opened.
  // The tls check gets a state without any stored result.
  ran(smtp, "down", {}, inHand->ID);
  ran(ping, "ok", 3ms);
  ran(tls, "ok");
  enrol(web, {{"cores", 4}, {"os", "Debian"}, {"kernel", "6.1"}}, 250);
  const Reply head = as(cookie, "/sites/www.shop.test",
                        {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "site-head"}});
  // What the head must carry for the comparison to mean anything.
  for (const char* shown : {"edgenet", ">Owner</a>", ">Resell</a>", "Gold", "the shop refuses",
                            ">shop.test</a>", ">web01</a>"}) {
    EXPECT_NE(head.body.find(shown), std::string::npos) << shown;
  }
  // The same requests and viewers as in the first round, now with regions that have content.
  compare("after the runs");
}

// The chart engine and the series scripts come only with pages that draw charts: the site,
// host, check and service-health pages, and the overview, whose overlays show sites and checks.
TEST_F(HostPageTest, SeriesScriptsOnlyWhereChartsAreDrawn) {
  // The check page needs a real ID in its address, and the site page needs a site that exists;
  // both are stored before the cases are built.
  const auto ping = monitor(web, "web01 ping", "ping");
  store::Site s;
  s.Domain = "a.test";
  ASSERT_TRUE(store::PutSite(*st, store::Global(), s, "web01", "manual", clock.now()));
  // The chart engine together with the series of machines and checks. The /self page takes the
  // engine with its own server series instead.
  const std::vector<std::string> checkCharts = {"charts.js", "series-machine.js",
                                                "series-monitor.js"};
  struct Case {
    std::string target;
    std::vector<std::string> scripts;
    bool signedIn = true;
  };
  // The settings tab is listed with the charts although it is a tab of forms: it is the host page
  // that brings the scripts, whichever tab is open.
  const std::vector<Case> cases = {
      {"/", checkCharts},
      {"/sites/a.test", checkCharts},
      {"/hosts/web01", checkCharts},
      {"/hosts/web01?tab=settings", checkCharts},
      {"/monitors/" + std::to_string(ping.ID), checkCharts},
      {"/self", {"charts.js", "series-server.js"}},
      {"/services", {}},
      {"/wall", {}},
      {"/activity", {}},
      {"/history", {}},
      {"/history/changes", {}},
      {"/domains", {}},
      {"/channels", {}},
      {"/settings/server", {}},
      {"/account", {}},
      {"/login", {}, false},
  };
  for (const Case& c : cases) {
    // The login page is asked for without a cookie, as a visitor would see it; the other pages
    // need a session.
    const Reply r = c.signedIn ? as(cookie, c.target) : get(c.target);
    ASSERT_EQ(r.code, 200) << c.target;
    EXPECT_NE(r.body.find("/static/core.js?v="), std::string::npos) << c.target;
    for (const char* script :
         {"charts.js", "series-machine.js", "series-monitor.js", "series-server.js"}) {
      const bool wanted = std::find(c.scripts.begin(), c.scripts.end(), script) != c.scripts.end();
      // Counts instead of searching, so a script included twice fails as well as a missing one.
      // The "?v=" in the pattern demands the address with its version.
      EXPECT_EQ(occurrences(r.body, std::string("/static/") + script + "?v="), wanted ? 1 : 0)
          << c.target << " " << script;
    }
  }
}

// Adds nothing to the fixture: the services tests use the same machine, administrator and helpers
// under a name of their own.
class ServicesPageTest : public HostPageTest {};

TEST_F(ServicesPageTest, RowsGroupsAcknowledgedAndScope) {
  // A second machine with a healthy check, so that the scoped viewer at the end has a page with
  // content and web01 has something to be missing from.
  const store::Host db = putHost("db01", {"127.0.0.3"});
  const auto ping = monitor(web, "web01 ping", "ping");
  const auto smtp = monitor(web, "web01 smtp", "port");
  const auto imap = monitor(web, "web01 imap", "port");
  const auto spam = monitor(web, "web01 spamd", "port", {{"core", false}});
  const auto smart = monitor(web, "web01 smart", "smart");
  const auto load = monitor(web, "web01 load", "load");
  const auto dbq = monitor(db, "db01 mysql", "port");
  // The incident is opened and acknowledged before the run that refers to it. This moves smtp from
  // the wrong rows to the acknowledged ones, though it is down.
  auto inc = store::OpenIncident(*st, smtp.Target, clock.now(), "critical", "refused", "", "");
  ASSERT_TRUE(inc);
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), inc->ID, "admin", "on it", clock.now()));
  ran(ping, "ok");
  ran(smtp, "down", {}, inc->ID);
  ran(imap, "down");
  ran(spam, "down");
  ran(smart, "down");
  ran(load, "down");
  ran(dbq, "ok");

  const Reply r = as(cookie, "/services");
  ASSERT_EQ(r.code, 200);
  const std::string& b = r.body;
  // ping first by rank, its missing round trip written as under a millisecond.
  EXPECT_NE(b.find("&lt; 1 ms"), std::string::npos);
  EXPECT_NE(b.find(">web01 smtp</a>"), std::string::npos) << "acknowledged list";
  EXPECT_NE(b.find(">web01 smart</a>"), std::string::npos) << "hardware list";
  // The load check is down as well, yet this page does not list it.
  EXPECT_EQ(b.find("load</a>"), std::string::npos);
  EXPECT_NE(b.find("<tr class=\"ack\"><td><a href=\"/monitors/" + std::to_string(smtp.ID)),
            std::string::npos);
  // Of the failing services two rows are wrong: spamd as a warning, because its "core" is false,
  // and imap as down. smtp is acknowledged and smart stands under hardware, so the count stays at
  // 2.
  EXPECT_NE(b.find("<tr class=\"warn wrong\" id=\"wrong\">"), std::string::npos) << "advisory";
  EXPECT_NE(b.find("<tr class=\"down wrong\" id=\"wrong\">"), std::string::npos);
  EXPECT_EQ(occurrences(b, "id=\"wrong\""), 2);
  // web01: ping ok of ping, smtp (down, in hand), imap, spamd measured.
  EXPECT_NE(b.find("1/4 answering"), std::string::npos);
  EXPECT_NE(b.find(">Acknowledged <small"), std::string::npos);

  // Sees db01 alone. Its one check is an ordinary service that answers, so the hardware and
  // acknowledged sections have to vanish altogether rather than stay as empty headings.
  const std::string scoped = session(account("dbonly", support::scope_of("host", {db.ID}, false)));
  const Reply s = as(scoped, "/services");
  ASSERT_EQ(s.code, 200);
  EXPECT_EQ(s.body.find("web01"), std::string::npos);
  EXPECT_NE(s.body.find("db01"), std::string::npos);
  EXPECT_EQ(s.body.find("id=\"hardware\""), std::string::npos);
  EXPECT_EQ(s.body.find("id=\"acknowledged\""), std::string::npos);
}

// A region list naming one region thousands of times, or thousands of names the page lacks,
// costs what the region costs: each region is drawn once, a missing one adds nothing, for a
// viewer who sees one machine as for the administrator.
TEST_F(ServicesPageTest, ARegionNamedManyTimesIsDrawnOnce) {
  const store::Host db = putHost("db01", {"127.0.0.3"});
  ran(monitor(web, "web01 ping", "ping"), "ok");
  ran(monitor(db, "db01 mysql", "port"), "down");
  // Joins n copies with commas; numbered ones get their index, so three of "nosuch" give
  // "nosuch0,nosuch1,nosuch2", which are distinct names and not one repeated.
  const auto names = [](std::string_view name, int n, bool numbered) {
    std::string list;
    for (int k = 0; k < n; ++k) {
      if (k > 0) list += ',';
      list += name;
      if (numbered) list += std::to_string(k);
    }
    return list;
  };
  const std::string scoped = session(account("dbonly", support::scope_of("host", {db.ID}, false)));
  // The administrator and the viewer of one machine see different rows, so the expected answers
  // are taken afresh for each of them inside the loop.
  for (const std::string& jar : {cookie, scoped}) {
    const auto region = [&](const std::string& asked) {
      const Reply got =
          as(jar, "/services", {{"X-Requested-With", "fetch"}, {"X-Live-Regions", asked}});
      EXPECT_EQ(got.code, 200);
      return got.body;
    };
    const std::string once = region("services");
    // Confirms that the baseline holds the region exactly once. Otherwise an empty or doubled
    // baseline would match answers with the same fault.
    ASSERT_EQ(occurrences(once, "data-live-region=\"services\""), 1);
    const std::string both = region("services,machines");
    struct Case {
      std::string asked;
      std::string want;
    } cases[] = {
        {names("services", 7000, false), once},
        {"services," + names(" services ", 2, false), once},
        {names("nosuch", 9000, true), ""},
        {"services," + names("nosuch", 9000, true) + ",machines,services", both},
        {names("services,machines", 3000, false), both},
    };
    for (const Case& c : cases) {
      // The lists run to tens of thousands of characters, so a failure prints the first 40 alone.
      SCOPED_TRACE(c.asked.substr(0, 40));
      EXPECT_EQ(region(c.asked), c.want);
    }
  }
}

// A live-region request draws only its regions over only the reads they need: each answer
// must read exactly as the same regions cut from the whole page, whatever the state and the
// viewer.
// A line filled from its prepared shape reads exactly as the template run whole over the
// line: every set of values a line can have, with texts that must be escaped (markup, quotes,
// invalid UTF-8) and a name that looks like another line's mark.
TEST_F(ServicesPageTest, PreparedLinesReadAsTheTemplateRunWhole) {
  svcWords words(ui->now());
  std::vector<svcRow> rows;
  // Markup, both kinds of quotes and an ampersand have to be escaped, and the two bytes at the end
  // are not valid UTF-8.
  const std::string odd = std::string("<b>\"x\" & 'y'</b> \xff\xfe end");
  // The six bits of the number switch the fields on and off, giving 64 rows. Some bits steer
  // several fields at once, so the rows are a wide mix and not each possible combination.
  for (unsigned shape = 0; shape < 64; ++shape) {
    svcRow r;
    // The odd name wins over "ssh" when both bits are set; with neither, the name is empty. Shape
    // 3, for example, has the odd name and is advisory too.
    r.Name = (shape & 1u) != 0 ? odd : (shape & 2u) != 0 ? "ssh" : "";
    r.ID = (shape & 4u) != 0 ? 40 + shape : 0;
    r.Status = (shape & 8u) != 0 ? "ok" : (shape & 16u) != 0 ? "down" : "";
    r.Class = (shape & 16u) != 0 ? "down" : "";
    r.Ms = (shape & 2u) != 0 ? "12.5 ms" : "";
    r.Err = (shape & 32u) != 0 ? odd : "";
    // 97 seconds per step spread the times, from shape 8 at 776 s ago to shape 63 at 6111 s, so
    // the wording of the age varies between rows. Without the bit the check has not run.
    r.Last = (shape & 8u) != 0 ? ui->now() - std::chrono::seconds(shape * 97) : base::Time{};
    r.Interval = (shape & 4u) != 0 ? 60 : 0;
    r.Advisory = (shape & 3u) == 3;
    r.Wrong = (shape & 17u) == 16;
    r.Acked = (shape & 40u) == 40;
    rows.push_back(std::move(r));
  }
  std::string whole;
  // The reference: each row through the whole template, with the same words object that the
  // prepared lines get, so both sides word times from the same moment.
  for (const svcRow& r : rows) whole += UITestPeer::svcLineWhole(*ui, r, words);
  // Checks the reference itself before it is used: markup and quotes are escaped, and each invalid
  // byte has become one replacement character.
  EXPECT_NE(whole.find("&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt; \uFFFD\uFFFD end"),
            std::string::npos);
  EXPECT_EQ(UITestPeer::svcLines(*ui, rows, words), whole);
  EXPECT_GT(UITestPeer::preparedLines(*ui), 16u) << "the lines were filled, not rendered whole";
}

TEST_F(ServicesPageTest, RegionsReadAsCutFromTheWholePage) {
  const store::Host db = putHost("db01", {"127.0.0.3"});
  store::Customer cu;
  cu.Name = "Owner";
  auto owner = store::CreateCustomer(*st, store::Global(), cu, clock.now());
  ASSERT_TRUE(owner);
  // The site on web01 gives the customer something to see on that machine; the viewer "customer on
  // web01" depends on it.
  store::Site site;
  site.Domain = "a.test";
  site.Customer = owner->ID;
  ASSERT_TRUE(store::PutSite(*st, store::Global(), site, "web01", "manual", clock.now()));
  const auto ping = monitor(web, "web01 ping", "ping");
  const auto smtp = monitor(web, "web01 smtp", "port");
  const auto spam = monitor(web, "web01 spamd", "port", {{"core", false}});
  const auto smart = monitor(web, "web01 smart", "smart");
  const auto dbq = monitor(db, "db01 mysql", "port");
  // A monitor with neither host nor site, marked as core by its source, so that the page has a row
  // that belongs to no machine.
  store::Target nsTarget;
  nsTarget.Kind = "port";
  nsTarget.Key = "port:ns1:53";
  store::Monitor ns;
  ns.Name = "ns1";
  ns.Source = "preset:core:ns1";
  auto core = store::CreateMonitor(*st, store::Global(), ns, nsTarget, clock.now());
  ASSERT_TRUE(core) << core.error().message();

  const std::vector<std::pair<const char*, std::string>> viewers = {
      {"global", cookie},
      {"host db01", session(account("dbonly", support::scope_of("host", {db.ID}, false)))},
      {"customer on web01", session(account("owner", support::scope_of("customer", {owner->ID})))},
  };
  // Same comparison as on the host page, for the services page and its own three viewers; it is
  // called once before the runs and once after.
  const auto compare = [&](const char* state) {
    for (const auto& [who, jar] : viewers) {
      const Reply whole = as(jar, "/services");
      ASSERT_EQ(whole.code, 200);
      for (const char* asked : {"machines,services", "services", "machines",
                                " services , machines,", "machines,nosuch"}) {
        SCOPED_TRACE(std::string(state) + ", " + who + ", " + asked);
        const Reply part =
            as(jar, "/services", {{"X-Requested-With", "fetch"}, {"X-Live-Regions", asked}});
        ASSERT_EQ(part.code, 200);
        EXPECT_EQ(part.header("Cache-Control"), "no-store");
        const std::string cut = cutRegions(whole.body, askedNames(asked));
        // Two empty texts would agree, so the cut must have content for each viewer, even before
        // anything has run.
        EXPECT_FALSE(cut.empty());
        EXPECT_EQ(part.body, cut);
      }
    }
  };
  compare("nothing ran");

  auto inc = store::OpenIncident(*st, smtp.Target, clock.now(), "critical", "refused", "", "");
  ASSERT_TRUE(inc);
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), inc->ID, "admin", "", clock.now()));
  ran(ping, "ok", 2ms);
  ran(smtp, "down", {}, inc->ID);
  ran(spam, "down");
  ran(smart, "down");
  ran(dbq, "ok");
  // ran() reads nothing but the target from the monitor, so a bare one with the stored target is
  // enough.
  store::Monitor nsRan;
  nsRan.Target = core->Target;
  ran(nsRan, "ok");
  // Drawn after the runs for the administrator, who sees the acknowledged, the advisory and the
  // core row. If one were missing, the comparison below would pass without having covered it.
  const Reply services =
      as(cookie, "/services", {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "services"}});
  // What the region's rows must carry for the comparison to mean anything.
  EXPECT_NE(services.body.find("<tr class=\"ack\">"), std::string::npos) << "acknowledged";
  EXPECT_NE(services.body.find("<tr class=\"warn wrong\" id=\"wrong\">"), std::string::npos);
  EXPECT_NE(services.body.find(">ns1</a>"), std::string::npos) << "core row";
  compare("after the runs");
}

}  // namespace
}  // namespace kestrane::ui::testing
