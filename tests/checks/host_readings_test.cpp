// Verdicts over agent readings and the service's own readings.
#include "checks/host_readings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/codec.hpp"
#include "checks/self.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;

// Feeds hand-built readings to the host check functions and compares the verdict that comes back.
// Each check receives its parameters, a reading and the fixed kNow, and returns a Result, which
// expect() compares field by field with a Verdict. Several tests keep one input object and change
// a few fields between calls, so their steps depend on the values left by the steps before. The
// last tests cover the size text, the parameter keys and the decoders that turn JSON into
// parameters and readings.
const base::Time kNow = base::Time{} + 1'700'000'000s;
// Typed as 64-bit before the shift because sizes such as 10 * GiB (10737418240) do not fit in 32
// bits.
constexpr int64_t GiB = int64_t{1} << 30;

// Filled by position, so the brace lists below read status, error class, message. A healthy
// verdict is {"ok", "", ""}.
struct Verdict {
  std::string status, cls, message;
};
// Uses EXPECT, not ASSERT, so one wrong case reports each field that differs and the remaining
// cases still run. The timestamp is compared with kNow, so a result made with another time fails
// here.
void expect(const Result& r, const Verdict& want, const std::string& name) {
  EXPECT_EQ(r.Status, want.status) << name;
  EXPECT_EQ(r.ErrorClass, want.cls) << name;
  EXPECT_EQ(r.Error, want.message) << name;
  EXPECT_EQ(r.TS, kNow) << name;
  // An empty string is not valid JSON, so even a silent or unknown verdict has to carry a parsable
  // Extra.
  EXPECT_TRUE(nlohmann::json::accept(r.Extra)) << name << ": " << r.Extra;
}

TEST(Disk, SilentFullAndIgnored) {
  // The volumes are 50 %, 95 % and 100 % full. /boot, the small one, is absent from the verdicts
  // and from Extra below although no parameter excludes it.
  const std::vector<Volume> vols = {
      {"/", 10 * GiB, 5 * GiB}, {"/var", 10 * GiB, 9 * GiB + GiB / 2}, {"/boot", GiB / 2, GiB / 2}};
  // With no age to quote, the message says "for a while"; the next case has one and names it.
  expect(Disk({}, {}, false, {}, kNow),
         {"unknown", "silent", "the agent has not reported for a while"}, "no sample");
  // Ignoring / and /var leaves nothing to judge, which gives the same silent verdict as no sample,
  // even though the sample is marked fresh.
  expect(Disk({.Ignore = {"/", "/var"}}, vols, true, 30s, kNow),
         {"unknown", "silent", "the agent has not reported for 30s"}, "nothing left");
  // 9.5 of 10 GiB is 95 %, past the default alert at 90. Only the fullest volume is named.
  expect(Disk({}, vols, true, 5s, kNow), {"down", "", "/var is 95 % full, past the 90 % alert"},
         "fullest judged");
  // Raising the alert to 96 puts 95 % below it, so the same reading falls through to the default
  // warning at 80.
  expect(Disk({.Crit = 96}, vols, true, 5s, kNow),
         {"degraded", "", "/var is 95 % full, past the 80 % warning"}, "warning");
  const Result r = Disk({}, vols, true, 5s, kNow);
  // Compared as exact text, which pins the lexical key order and the fullest-first order of the
  // volumes: /var precedes / although the input lists / first.
  EXPECT_EQ(r.Extra,
            "{\"crit\":90,\"volumes\":[{\"path\":\"/var\",\"total\":10737418240,\"used\":"
            "10200547328},{\"path\":\"/\",\"total\":10737418240,\"used\":5368709120}],"
            "\"warn\":80}");
}

TEST(Load, LevelsScaleWithThreads) {
  // Without a thread count the levels cannot be scaled. This reason is given ahead of the plain
  // silence message, although the sample is not fresh either.
  expect(Load({}, 0, 0, 2, 0, 0, false, {}, kNow),
         {"unknown", "silent", "no agent has said how many CPUs this host has"}, "no cpus");
  // The default alert is 0.90 per thread, so 2 threads give 1.80 and a 15-minute load of 2.00 is
  // past it. The two shorter averages do not appear in the verdict.
  expect(Load({}, 1, 1.5, 2, 2, 1, true, 1s, kNow),
         {"down", "", "load 2.00 over 15 min, past the alert at 1.80 for 2 threads"}, "two");
  // One thread gives a warning at 0.50 and an alert at 0.90; 0.60 lies between them.
  expect(Load({}, 0, 0, 0.6, 1, 1, true, 1s, kNow),
         {"degraded", "", "load 0.60 over 15 min, past the warning at 0.50 for 1 thread"}, "one");
  // 200 s is 3m20s but is told as 3m0s, so an age of this length is given in whole minutes. The
  // load of 0.4 would have raised nothing.
  expect(Load({}, 0, 0, 0.4, 1, 1, false, 200s, kNow),
         {"unknown", "silent", "the agent has not reported for 3m0s"}, "stale");
}

TEST(RAID, FaultsNoticesAndMembers) {
  // A recovering array is a notice and not a fault, even with 1 of 2 devices active. The 42.4 is
  // shown as a whole percentage.
  RAIDArray rebuilding{"md0", "raid1", "recovering", 2, 1, 1, 0, 42.4, {}};
  // The state says "clean", yet 1 of 2 devices is active and the array counts as degraded: the
  // word alone does not decide. An empty level leaves out the parentheses.
  RAIDArray missing{"md1", "", "clean", 2, 1, 1, 0, 0, {}};
  // The "(F)" suffix marks the failed member; the message names it with the suffix removed.
  RAIDArray failed{"md2", "raid5", "degraded", 3, 2, 0, 1, 0, {"sda1", "sdb1(F)", "sdc1"}};
  expect(RAID({}, {rebuilding}, true, 1s, kNow),
         {"degraded", "", "md0 (raid1) is rebuilding, 42 % done"}, "rebuilding");
  // The fault sets the status for the whole result, and the rebuild is still told after it.
  expect(RAID({}, {missing, rebuilding}, true, 1s, kNow),
         {"down", "",
          "md1 is degraded: 1 of 2 devices, 1 missing; md0 (raid1) is rebuilding, 42 % done"},
         "fault then notice");
  expect(RAID({}, {failed}, true, 1s, kNow),
         {"down", "", "md2 (raid5) is degraded: 2 of 3 devices, sdb1 failed"}, "failed member");
  // Ignoring all arrays is a protocol verdict, unlike Disk, where ignoring the volumes ends as
  // silent.
  expect(RAID({.Ignore = {"md1"}}, {missing}, true, 1s, kNow),
         {"unknown", "protocol", "no RAID array reported"}, "all ignored");
  EXPECT_EQ(membersOf(RAIDArray{}), "all present");
}

TEST(SMART, OneLinePerDriveFirstRuleWins) {
  // Leaves the other fields at their defaults, so each drive below differs from a healthy one just
  // in what its test sets.
  auto disk = [](std::string name, std::string health) {
    SMARTDisk d;
    d.Name = std::move(name);
    d.Health = std::move(health);
    return d;
  };
  // reserve0 keeps the default Reserve and must produce no line: an unset value is not taken for a
  // drive without spare blocks.
  SMARTDisk reserve0 = disk("sda", "passed"), reserve19 = disk("sdb", "passed");
  reserve19.Reserve = 19;
  SMARTDisk wear89 = disk("sdc", "passed"), wear90 = disk("sdd", "passed");
  // 89 stays quiet and 90 speaks, so the wear level includes its edge.
  wear89.Wear = 89;
  wear90.Wear = 90;
  wear90.Model = "X1";
  expect(SMART({}, {{reserve0, reserve19, wear89, wear90}, true, 1s}, kNow),
         {"degraded", "", "sdb has 19 % of its spare blocks left; sdd (X1) is 90 % worn"},
         "reserve and wear");
  SMARTDisk failing = disk("sde", "failing");
  // The pending sectors get no line of their own, because the failed self-assessment has already
  // spoken for this drive.
  failing.Pending = 3;
  // The worn drive is passed first, but the fault leads the message.
  expect(SMART({}, {{wear90, failing}, true, 1s}, kNow),
         {"down", "", "sde is FAILING its SMART self-assessment; sdd (X1) is 90 % worn"},
         "fault first");
  // Neither drive has a health word, so nothing was read. The first has no note, and the reason
  // comes from the second.
  SMARTDisk a = disk("nvme0", ""), b = disk("nvme1", "");
  b.Note = "permission denied";
  expect(SMART({}, {{a, b}, true, 1s}, kNow),
         {"unknown", "protocol", "SMART could not be read: permission denied"}, "not read");
}

TEST(Temp, ChoosesTheHottestFirstByName) {
  // Equal readings are settled by name. The map iterates in key order, so "board" comes before
  // "cpu" whatever order they were written in.
  const std::map<std::string, int64_t> two = {{"cpu", 70}, {"board", 70}};
  const Result r = Temp({.Warn = 60}, two, true, 1s, kNow);
  expect(r, {"degraded", "", "board is at 70 °C, past the 60 °C warning"}, "tie");
  EXPECT_NE(r.Extra.find("\"sensor\":\"board\""), std::string::npos) << r.Extra;
  // A named sensor that is missing is reported as such; the check does not fall back to the
  // hottest one.
  expect(Temp({.Sensor = "gpu"}, two, true, 1s, kNow),
         {"unknown", "protocol", "no sensor named gpu"}, "named missing");
  // Temperature has no default levels, so without Warn or Crit 70 °C is simply ok.
  expect(Temp({}, two, true, 1s, kNow), {"ok", "", ""}, "no levels");
  expect(Temp({}, {}, true, 1s, kNow), {"unknown", "protocol", "no temperature sensor reported"},
         "none");
}

TEST(Uptime, LimitsAndRestartNotes) {
  const auto days200 = 200 * 24h;
  expect(Uptime({}, days200, false, "6.1", "", true, kNow),
         {"degraded", "", "up for 200 days, past the 180 asked for"}, "old");
  // The reboot flag is set in the reading, but the Reboot parameter is off, so it is not judged.
  // The age of 200 days is waived by NeverMindAge.
  expect(Uptime({.NeverMindAge = true}, days200, true, "6.1", "6.1", true, kNow), {"ok", "", ""},
         "never mind, no reboot flag");
  // Here the flag is clear and the differing kernel versions alone cause the warning. The age is
  // still mentioned, as a note without a limit.
  expect(Uptime({.NeverMindAge = true, .Reboot = true}, days200, false, "6.1", "6.2", true, kNow),
         {"degraded", "", "a newer kernel is installed (6.2) and 6.1 is running; up for 200 days"},
         "stale kernel");
  // An uptime of zero means there was no reading, not that the host has just started.
  expect(Uptime({}, 0s, false, "", "", true, kNow),
         {"unknown", "protocol", "no fresh sample from the agent"}, "no uptime");
}

TEST(Self, SharesLevelsAndOrder) {
  // One input is changed step by step, so each verdict also depends on the fields set earlier.
  SelfInput in;
  in.CPUs = 2;
  in.MemTotal = 1000;
  in.FDLimit = 1024;
  in.HasWindow = false;
  Result first = Self({}, in, kNow);
  expect(first, {"unknown", "protocol", "the first reading has no window behind it"}, "first");
  // The number of keys in Extra is the same with or without a window. Adding a key means changing
  // this count and the one in the lost-results test.
  EXPECT_EQ(nlohmann::json::parse(first.Extra).size(), 23u) << first.Extra;

  in.HasWindow = true;
  // CPU is in thousandths of one CPU: 1200 over 2 CPUs is 60 %, and the 600 below is 30 %.
  in.CPU = 1200;
  expect(Self({}, in, kNow), {"down", "", "60% of the machine's CPU, past 50%"}, "cpu");
  in.CPU = 600;
  in.Tasks = 6000;
  expect(Self({}, in, kNow),
         {"degraded", "", "30% of the machine's CPU, past 25%; 6000 goroutines, past 5000"},
         "two warnings");
  // Puts CPU and tasks back under their levels so that just memory and descriptors speak. 300 of
  // 1000 is exactly the 30 % level, which counts as past it; 950 of 1024 is about 93 %.
  in.CPU = 0;
  in.Tasks = 1;
  in.FDs = 950;
  in.RSS = 300;
  expect(
      Self({}, in, kNow),
      {"down", "", "30% of the machine's memory, past 30%; 950 of 1024 file descriptors, past 90%"},
      "memory before descriptors");
}

TEST(Self, TheScheduleFallingBehindIsTheFifthMeasure) {
  // The lags sit on both sides of the levels: 59 s passes and 60 s warns, so the edge is included.
  // The 150.4 s case shows that fractions of a second are left out of the text.
  struct Case {
    base::Duration lag;
    double cpu_share;
    Verdict want;
  } cases[] = {
      {59s, 0, {"ok", "", ""}},
      {60s, 0, {"degraded", "", "checks run 1m0s late with 12 waiting, past 1m0s"}},
      {150400ms, 0, {"degraded", "", "checks run 2m30s late with 12 waiting, past 1m0s"}},
      {300s, 0, {"down", "", "checks run 5m0s late with 12 waiting, past 5m0s"}},
      // Judged after the other four: its warning follows theirs, its alert goes before them.
      {90s,
       0.3,
       {"degraded", "",
        "30% of the machine's CPU, past 25%; checks run 1m30s late with 12 "
        "waiting, past 1m0s"}},
      {10min,
       0.3,
       {"down", "",
        "checks run 10m0s late with 12 waiting, past 5m0s; 30% of the machine's "
        "CPU, past 25%"}},
  };
  // A new SelfInput for each case keeps one case from leaking into the next. With 1 CPU, a share
  // of 0.3 becomes 300 thousandths, or 30 %.
  for (const auto& c : cases) {
    SelfInput in;
    in.HasWindow = true;
    in.CPUs = 1;
    in.CPU = static_cast<int64_t>(c.cpu_share * 1000);
    in.Queue = 3;  // due now; the message counts every check that owes a run
    in.Waiting = 12;
    in.Lag = c.lag;
    expect(Self({}, in, kNow), c.want, base::duration_text(c.lag));
  }
}

TEST(Self, ResultsTheStoreRefusedAreDownWhateverElseItReads) {
  // The last three members have defaults, so rows that name no file or history trouble can stop
  // after the verdict.
  struct Case {
    const char* name;
    int64_t lost;
    bool window;
    double cpu_share;
    Verdict want;
    std::string file = "";     // the worst file, when named
    int64_t others = 0;        // other files refusing rows
    std::string history = "";  // what is wrong with the history reserve
  } cases[] = {
      {"none lost", 0, true, 0, {"ok", "", ""}},
      {"one run",
       1,
       true,
       0,
       {"down", "", "results not stored: database or disk is full; 1 run lost"}},
      {"before the other lines",
       635,
       true,
       0.3,
       {"down", "",
        "results not stored: database or disk is full; 635 runs lost; 30% of the machine's "
        "CPU, past 25%"}},
      // Lost results need no CPU window to be judged.
      {"first reading",
       4,
       false,
       0,
       {"down", "", "results not stored: database or disk is full; 4 runs lost"}},
      // The worst file is named, and how many more refuse rows.
      {"one file named",
       7,
       true,
       0,
       {"down", "",
        "results not stored: database or disk is full; 7 runs lost in results/3/2026-11.db"},
       "results/3/2026-11.db"},
      {"and two more",
       7,
       true,
       0,
       {"down", "",
        "results not stored: database or disk is full; 7 runs lost in results/3/2026-11.db (2 "
        "more files refusing rows)"},
       "results/3/2026-11.db",
       2},
      // History rows the reserve could not keep are lost as well.
      {"history not kept",
       0,
       true,
       0,
       {"down", "", "history not kept: 3 rows the history file refused were not kept"},
       "",
       0,
       "3 rows the history file refused were not kept"},
      {"history beside results",
       1,
       false,
       0,
       {"down", "",
        "results not stored: database or disk is full; 1 run lost; history not kept: "
        "history.reserve could not be read"},
       "",
       0,
       "history.reserve could not be read"},
  };
  for (const auto& c : cases) {
    SelfInput in;
    in.UnstoredFile = c.file;
    in.UnstoredOthers = c.others;
    in.HasWindow = c.window;
    in.CPUs = 1;
    in.CPU = static_cast<int64_t>(c.cpu_share * 1000);
    in.Unstored = c.lost;
    // Set even in the row that lost nothing, which must stay ok: a cause without a lost run is no
    // fault.
    in.UnstoredCause = "database or disk is full";
    in.HistoryTrouble = c.history;
    const Result r = Self({}, in, kNow);
    expect(r, c.want, c.name);
    EXPECT_EQ(nlohmann::json::parse(r.Extra).size(), 23u) << c.name;
  }
}

// Writes the full disk refused since the store's last taken write: the self check and the
// storage check both say so, in the same words, with the space read now, whatever else they
// read (a process running as root still sees free blocks the store could not use).
TEST(Self, WritesTheFullDiskRefusedAreDownInBothChecks) {
  // This second count is 2025-06-15T15:06:40Z, the moment quoted in the expected words.
  const base::Time since = base::from_unix(1'750'000'000);
  const std::string words =
      "the disk holding the state directory is full: writes refused since "
      "2025-06-15T15:06:40Z; 2 MB free on /var/lib/k";
  SelfInput in;
  in.HasWindow = true;
  in.CPUs = 1;
  in.Dir = "/var/lib/k";
  in.Space.TotalBytes = 100 * GiB;
  in.Space.FreeBytes = 2 * 1024 * 1024;
  in.SpaceRefused = since;
  expect(Self({}, in, kNow), {"down", "", words}, "self");
  // Lost results are added after the full-disk words and do not replace them.
  in.Unstored = 2;
  in.UnstoredCause = "database or disk is full";
  expect(Self({}, in, kNow),
         {"down", "", words + "; results not stored: database or disk is full; 2 runs lost"},
         "self, results lost too");
  // Without a window the CPU share cannot be judged, but neither of these faults needs one.
  in.HasWindow = false;
  expect(Self({}, in, kNow),
         {"down", "", words + "; results not stored: database or disk is full; 2 runs lost"},
         "self, first reading");

  StorageInput st{"/var/lib/k", {}};
  st.Reading = in.Space;
  // Half free by share lets the reading pass at first, so the later down verdict can come only
  // from the refused writes.
  st.Reading.FreeShare = 0.5;
  EXPECT_EQ(Storage({}, st, kNow).Status, "ok");
  st.SpaceRefused = since;
  expect(Storage({}, st, kNow), {"down", "protocol", words}, "storage");
  // The probe's own error is appended to the shared words, so both reasons stay visible.
  st.Reading.Err = "write: write /var/lib/k/.write-probe: no space left on device";
  expect(Storage({}, st, kNow), {"down", "protocol", words + "; " + st.Reading.Err},
         "storage, probe refused");
}

// A reading of many sensors is judged and written in one pass over them: the result's JSON
// holds its extra as the check wrote it, every sensor in name order, and an extra that is no
// JSON is left out.
TEST(Temp, ManySensorsAreWrittenWhole) {
  std::map<std::string, int64_t> sensors;
  // Starting at 100000 keeps the numbers six digits long, so name order equals number order. The
  // values run from 40 to 69, which makes 69 the expected maximum, below the warning at 80.
  for (int i = 0; i < 60'000; ++i) sensors["s" + std::to_string(100'000 + i)] = 40 + i % 30;
  Result r = Temp({.Warn = 80, .Crit = 90}, sensors, true, 0s, kNow);
  EXPECT_EQ(r.Status, "ok");
  // Read back with the sorted reader: an order-keeping one looks each key up linearly, which
  // makes the test itself quadratic in the sensors. The order is checked on the text instead.
  const std::string text = ResultJSON(r);
  const nlohmann::json written = nlohmann::json::parse(text);
  ASSERT_EQ(written["extra"]["sensors"].size(), 60'000u);
  EXPECT_EQ(written["extra"]["temp"], 69);
  EXPECT_LT(text.find("\"s100000\""), text.find("\"s100001\""));
  // The extra object is the result's last member: its value runs to the closing brace.
  const std::size_t at = text.find("\"extra\":");
  ASSERT_NE(at, std::string::npos);
  // Skips the 8 characters of "extra": and drops the final brace of the result, which leaves
  // exactly the extra object.
  EXPECT_EQ(nlohmann::json::parse(text.substr(at + 8, text.size() - at - 9)), written["extra"]);
  r.Extra = "{\"a\":";
  EXPECT_FALSE(nlohmann::json::parse(ResultJSON(r)).contains("extra"));
}

// A message built from the agent's words is cut like any peer's text, at a character boundary,
// however many arrays fail or however long a name is; the verdict itself is unchanged.
TEST(HostReadings, MessagesAreCutLikePeerTexts) {
  // The last letter takes two bytes in UTF-8, so a cut that counted bare bytes could split it.
  const std::string name = std::string(1000, 'n') + "\u00e9";
  std::vector<RAIDArray> arrays;
  for (int i = 0; i < 1024; ++i) {
    arrays.push_back({.Name = "md" + std::to_string(i) + name,
                      .State = "degraded",
                      .Devices = 2,
                      .Active = 1,
                      .Members = {name + "(F)"}});
  }
  SMARTDisk note{.Name = name, .Note = name};
  SMARTDisk failing{.Name = name, .Model = name, .Health = "failing"};
  const Result cases[] = {
      RAID({}, arrays, true, 0s, kNow),
      Temp({.Crit = 50}, {{name, 90}}, true, 0s, kNow),
      Temp({.Sensor = name}, {{"cpu", 40}}, true, 0s, kNow),
      Disk({}, {{name, 10 * GiB, 10 * GiB}}, true, 0s, kNow),
      SMART({}, {{note}, true, 0s}, kNow),
      SMART({}, {{failing, failing}, true, 0s}, kNow),
  };
  // Runs parallel to cases[]; a case added or moved there needs the same change here.
  const char* status[] = {"down", "down", "unknown", "down", "unknown", "down"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Result& r = cases[i];
    EXPECT_EQ(r.Status, status[i]);
    EXPECT_LE(r.Error.size(), base::kPeerTextMax);
    // The ellipsis proves that the text was cut, and the limit above includes it.
    EXPECT_TRUE(r.Error.ends_with("\u2026")) << r.Error;
    // Still valid text: the cut splits no character.
    for (std::size_t at = 0; at < r.Error.size();) {
      uint32_t rune = 0;
      const std::size_t n = base::decode_rune(r.Error, at, &rune);
      // Fatal on purpose: a zero-length step would keep this loop from ending.
      ASSERT_GT(n, 0u) << at;
      at += n;
    }
  }
}

TEST(Storage, LevelsIncludeTheirEdges) {
  StorageInput in{"/var/lib/k", {}};
  in.Reading.TotalBytes = 100 * GiB;
  in.Reading.FreeBytes = 5 * GiB;
  // Exactly 5 % already counts as under the level. The next case changes just the share and leaves
  // FreeBytes alone, so the share is what is judged.
  in.Reading.FreeShare = 0.05;
  expect(Storage({}, in, kNow), {"down", "", "5.0 GB free on /var/lib/k, under 5%"}, "free");
  in.Reading.FreeShare = 0.5;
  in.Reading.WriteMs = 250;
  expect(Storage({}, in, kNow), {"degraded", "", "a synced write took 250 ms, past 250 ms"},
         "write");
  // The slow write is still in the reading, but the error alone makes up the message.
  in.Reading.Err = "write: permission denied";
  expect(Storage({}, in, kNow), {"down", "protocol", "write: permission denied"}, "error");
  in.Reading = {};
  expect(Storage({}, in, kNow),
         {"unknown", "protocol", "the filesystem said nothing about its size"}, "no size");
}

TEST(BytesHuman, UnitsAndHalvesToEven) {
  EXPECT_EQ(bytesHuman(1023), "1023 B");
  // 1536 is 1.5 kB and rounds to 2; 2560 is 2.5 kB and also rounds to 2, since halves go to the
  // even number. Gigabytes keep one decimal.
  EXPECT_EQ(bytesHuman(1536), "2 kB");
  EXPECT_EQ(bytesHuman(2560), "2 kB");
  EXPECT_EQ(bytesHuman(3 * GiB / 2), "1.5 GB");
}

TEST(HostReadingParams, KeysAndStrictDecoding) {
  // A key is the check's name and the parameters as JSON, with unset ones left out. The extra
  // parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ((DiskParams{.Host = "web1", .Ignore = {"/boot"}}.Key()),
            "disk:{\"host\":\"web1\",\"ignore\":[\"/boot\"]}");
  EXPECT_EQ((LoadParams{.Host = "web1", .Warn = 0.75}.Key()),
            "load:{\"host\":\"web1\",\"warn\":0.75}");
  EXPECT_EQ(SelfParams{}.Key(), "self:{}");
  auto d = DecodeUptimeParams("{\"host\":\"a\",\"max_days\":30,\"reboot\":true}");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->maxDays(), 30);
  // Parameters are decoded strictly: a string where a list belongs, or an unknown key, is refused.
  // The readings below are lenient, and unusable JSON simply gives an empty list.
  EXPECT_FALSE(DecodeDiskParams("{\"ignore\":\"/\"}"));
  EXPECT_FALSE(DecodeTempParams("{\"hot\":1}"));
  EXPECT_TRUE(VolumesOf("{not json").empty());
  EXPECT_TRUE(SensorsOf("[1,2]").empty());
  EXPECT_EQ(RAIDArraysOf("[{\"name\":\"md0\",\"members\":[\"a(F)\"]}]").at(0).Members.size(), 1u);
}

}  // namespace
}  // namespace kestrane::checks
