// Agent samples: their JSON, the batch write into metrics month files, change-only extras,
// packed walks and the caches that only move after a commit.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "samples_fixture.hpp"
#include "store/results/extras.hpp"

namespace kestrane::store::testing {

using namespace std::chrono_literals;

// --- JSON ---

TEST(SampleJSON, Decodes) {
  // The time is given at +02:00, so 14:00 local must come out as 12:00Z with the 7200 seconds kept
  // apart in TSOffset. The mem_total figure is 2^53 + 1, which a double cannot hold: a reader that
  // went through floating point would be off by one. The null and the unknown key must not fail
  // the decode.
  auto s = UnmarshalSample(
      R"({"ts":"2026-03-10T14:00:00.25+02:00","cpu":5,"load1":157,"mem_total":9007199254740993,)"
      R"("listen_overflow":7,"swap_used":null,"unknown":"x","extra":{"a": [1, 2]}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->TS, rfc3339("2026-03-10T12:00:00.25Z"));
  EXPECT_EQ(s->TSOffset, 7200);
  EXPECT_EQ(s->CPU, 5);
  EXPECT_EQ(s->Load1, 157);
  EXPECT_EQ(s->MemTotal, 9007199254740993);
  EXPECT_EQ(s->ListenOverflows, 7);
  EXPECT_EQ(s->Extra, R"({"a": [1, 2]})");  // byte for byte
}

TEST(SampleJSON, RefusesWhatIsNoIntegerOfItsWidth) {
  // Even 1.0 is refused, although its value is whole. 2147483648 is one past the 32-bit maximum
  // and 9223372036854775808 one past the 64-bit one, so neither may wrap or be clamped. The last
  // two texts are an array at the top level and JSON cut off in the middle.
  for (const char* text : {
           R"({"cpu":1.5})",
           R"({"cpu":1.0})",
           R"({"cpu":"5"})",
           R"({"cpu":true})",
           R"({"cpu":2147483648})",  // 32 bits
           R"({"mem_total":9223372036854775808})",
           R"({"ts":"yesterday"})",
           R"({"ts":5})",
           R"({"tcp4":5})",
           R"({"tcp6":{"Mem":0.5}})",
           R"([1])",
           R"({"cpu":)",
       }) {
    auto s = UnmarshalSample(text);
    EXPECT_FALSE(s) << text;
    if (!s) {
      EXPECT_TRUE(s.error().is(base::ErrKind::invalid)) << text;
    }
  }
  // The lowest value of each width is still in range, so the bounds check has to be exact at the
  // negative end too.
  EXPECT_TRUE(UnmarshalSample(R"({"cpu":-2147483648,"mem_total":-9223372036854775808})"));
}

TEST(SampleJSON, NestedTCPReplacesTheFlatFields) {
  // The flat keys come before the objects here, so the object has to override values already read.
  // "ORPHAN" still fills TCP4Orphan: the case of a nested name does not matter.
  auto s = UnmarshalSample(
      R"({"tcp4_inuse":50,"tcp4_mem":99,"tcp4":{"inuse":3,"ORPHAN":2,"TimeWait":1},)"
      R"("tcp6_inuse":8,"tcp6":null})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->TCP4InUse, 3);
  EXPECT_EQ(s->TCP4Orphan, 2);
  EXPECT_EQ(s->TCP4TimeWait, 1);
  EXPECT_EQ(s->TCP4Mem, 0);    // a missing member is 0 whatever the flat key said
  EXPECT_EQ(s->TCP6InUse, 8);  // a null object replaces nothing
}

TEST(SampleJSON, WritesWhatTheReaderTakesBack) {
  Sample s;
  s.TS = rfc3339("2026-03-10T12:00:00.5Z");
  s.TSOffset = -3600;
  s.Load1 = 157;
  s.TCP4InUse = 4;
  s.ListenOverflows = 2;
  s.Extra = "{ \"a\" : [1, \"x y\"] }";
  const std::string text = SampleJSON(s);
  // TS is written in the sample's own offset, so 12:00:00.5Z at -3600 becomes 11:00:00.5-01:00.
  // Some fields appear even at zero, such as cpu, while others, such as TCP4Orphan, are left out.
  // Whitespace in extra is dropped between tokens but kept inside the string "x y".
  EXPECT_EQ(text, R"({"ts":"2026-03-10T11:00:00.5-01:00","cpu":0,"load1":157,"mem_total":0,)"
                  R"("mem_used":0,"mem_avail":0,"swap_used":0,"procs":0,"net_rx":0,"net_tx":0,)"
                  R"("disk_read":0,"disk_write":0,"tcp4_inuse":4,"listen_overflow":2,)"
                  R"("extra":{"a":[1,"x y"]}})");
  auto back = UnmarshalSample(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->TS, s.TS);
  // The texts are compared, not the Extra fields: the reader keeps extra as it finds it, so the
  // copy holds the compacted form and not the spaced one set above.
  EXPECT_EQ(SampleJSON(*back), text);
}

// --- the write ---

using SamplesWrite = SamplesStore;

TEST_F(SamplesWrite, MonthTurnWritesTwoFilesEachWhole) {
  const std::string mounts = R"([{"path":"/","total":100,"used":40}])";
  // The mounts value is the same in both samples and they are only a minute apart. Within one file
  // the second would add no state row, so March gets its row only because change detection starts
  // afresh for each file.
  push({Smp(rfc3339("2026-02-28T23:59:30Z"), R"({"mounts":)" + mounts + "}", 10),
        Smp(rfc3339("2026-03-01T00:00:30Z"), R"({"mounts":)" + mounts + "}", 20)});
  for (const char* month : {"2026-02", "2026-03"}) {
    EXPECT_EQ(mcount(month, "SELECT COUNT(*) FROM samples"), 1) << month;
    EXPECT_EQ(mcount(month, "SELECT COUNT(*) FROM samples_1m"), 1) << month;
    // Each file begins with its own row of the key and its own template.
    EXPECT_EQ(mcount(month, "SELECT COUNT(*) FROM extra_state WHERE key = 'mounts'"), 1) << month;
    EXPECT_EQ(mcount(month, "SELECT COUNT(*) FROM extra_tpl WHERE key = 'mounts'"), 1) << month;
    EXPECT_EQ(mcount(month, "SELECT COUNT(*) FROM samples WHERE extra <> ''"), 0) << month;
  }
}

TEST_F(SamplesWrite, RepushedSampleKeepsTheStoredRow) {
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  push({Smp(t, "", 10)});
  push({Smp(t, "", 99)});
  // The first row wins on an equal time: cpu stays 10 and the pushed 99 is dropped without an
  // error.
  EXPECT_EQ(mcount("2026-03", "SELECT cpu FROM samples"), 10);
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM samples"), 1);
}

TEST_F(SamplesWrite, UptimeStoredOnlyWhenItStopsFollowingTheClock) {
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  // Sixty seconds on, 1060 is what 1000 predicts, so the second sample adds no row although the
  // number differs.
  push({Smp(t, R"({"uptime":1000})"), Smp(t + 60s, R"({"uptime":1060})")});
  push({Smp(t + 120s, R"({"uptime":5})")});  // a reboot
  // Following the clock again: stored anew at the first sample an hour after its last row.
  push({Smp(t + 120s + 59min, R"({"uptime":3545})"), Smp(t + 120s + 60min, R"({"uptime":3605})")});
  // The row at 120 s holds 5. At 59 minutes, 5 + 3540 = 3545 is as predicted and is skipped; at 60
  // minutes 3605 is predicted too, but the row is an hour old by then.
  EXPECT_EQ(stateTimes("2026-03", "uptime"),
            (std::vector<std::int64_t>{ms(t), ms(t + 120s), ms(t + 120s + 60min)}));
}

TEST_F(SamplesWrite, ChangeOnlyExtrasAndTheirTemplates) {
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  const char* same = R"({"raid":[{"name":"md0","devices":2}]})";
  push({Smp(t, same), Smp(t + 30min, same), Smp(t + 60min, same), Smp(t + 90min, same)});
  // The hour runs from the last stored row, not from the last sample: 60 min is written, and 90
  // min is only 30 past that.
  EXPECT_EQ(stateTimes("2026-03", "raid"), (std::vector<std::int64_t>{ms(t), ms(t + 60min)}));
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM extra_tpl WHERE key = 'raid'"), 1);

  // Numbers change: a state row, no template row. Shape changes: both.
  push({Smp(t + 100min, R"({"raid":[{"name":"md0","devices":3}]})")});
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM extra_tpl WHERE key = 'raid'"), 1);
  push({Smp(t + 101min, R"({"raid":[{"name":"md0","devices":3,"failed":1}]})")});
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM extra_tpl WHERE key = 'raid'"), 2);
  // The rows are those at 0, 60, 100 and 101 minutes.
  EXPECT_EQ(stateTimes("2026-03", "raid").size(), 4u);
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM extra_state WHERE typeof(val) = 'blob'"), 4);

  // A value without numbers is text with no template; the next packable one brings one back.
  push({Smp(t + 102min, R"({"raid":"none"})")});
  EXPECT_EQ(mcount("2026-03",
                   "SELECT COUNT(*) FROM extra_state WHERE key = 'raid' AND typeof(val) = 'text'"),
            1);
  push({Smp(t + 103min, R"({"raid":[{"name":"md0","devices":3}]})")});
  // This shape equals that of the first template, yet a third row is written: after a text value
  // the earlier template is not taken up again.
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM extra_tpl WHERE key = 'raid'"), 3);

  // What was stored reads back byte for byte.
  auto f = metrics("2026-03");
  // Read as sql::Value so that the blob reaches extraVal unconverted. The key and the time go with
  // it, as three templates exist for raid by now and this row needs the one with "failed".
  auto stored =
      f->db()
          .query("SELECT val FROM extra_state WHERE key = 'raid' AND ts = ?", ms(t + 101min))
          .one<sql::Value>();
  ASSERT_TRUE(stored);
  auto val = extraVal(*f, "raid", ms(t + 101min), *stored);
  ASSERT_TRUE(val) << val.error().message();
  EXPECT_EQ(*val, R"([{"name":"md0","devices":3,"failed":1}])");
}

TEST_F(SamplesWrite, ExtrasThatAreNoObjectAreSkipped) {
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  push({Smp(t, "[1,2]"), Smp(t + 1s, "42"), Smp(t + 2s, R"({"users":{"root":1},"nft":"x"})")});
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM samples"), 3);
  // "users" is an object here and not an array, so it yields no walk, and it does not fall back to
  // a plain state row either.
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM user_walks"), 0);
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM extra_state"), 1);  // "nft" only
}

TEST_F(SamplesWrite, AccountsAndWalks) {
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  // One login with two uids: two accounts.
  push({Smp(t, R"({"users":[{"name":"web","uid":1000,"cpu":5,"rss":4096,"n":2},)"
               R"({"name":"web","uid":1001,"cpu":9,"rss":10,"mem":8192,"n":1}]})")});
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM user_walks"), 1);
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM extra_state"), 0);
  auto rows = usersAt(base::Context::background(), *metrics("2026-03"), ms(t));
  ASSERT_TRUE(rows) << rows.error().message();
  // The rows come back with the higher cpu first, not in the order sent, and "mem" is printed only
  // for the account that had one.
  EXPECT_EQ(usersJSON(*rows), R"([{"name":"web","uid":1001,"cpu":9,"rss":10,"mem":8192,"n":1},)"
                              R"({"name":"web","uid":1000,"cpu":5,"rss":4096,"n":2}])");

  // A negative figure: that sample's whole walk goes out as rows, ids kept.
  push({Smp(t + 1s, R"({"users":[{"name":"web","uid":1000,"cpu":-1,"n":1},)"
                    R"({"name":"db","uid":27,"cpu":3,"n":1}]})")});
  // Only db/27 is new; web/1000 is matched to the account stored by the first push.
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM users"), 3);
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM user_walks"), 1);
  // Both accounts land here, including db with its valid figures, and usersAt below has to read
  // this form as well as the packed one.
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM user_samples"), 2);
  rows = usersAt(base::Context::background(), *metrics("2026-03"), ms(t + 1s));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(usersJSON(*rows), R"([{"name":"db","uid":27,"cpu":3,"rss":0,"n":1},)"
                              R"({"name":"web","uid":1000,"cpu":-1,"rss":0,"n":1}])");
}

TEST_F(SamplesWrite, AFailedGroupLeavesTheCachesAsTheyWere) {
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  push({Smp(t, R"({"nft":[1]})", 10)});
  // With its table gone, storing a walk fails, while samples and state rows can still be written.
  // That makes the batch fail partway.
  ASSERT_TRUE(metrics("2026-03")->writeOne("DROP TABLE user_walks"));

  const Sample later = Smp(t + 10s, R"({"nft":[2],"users":[{"name":"a","uid":1,"n":1}]})", 20);
  auto r = AddSamples(*s_, 1, std::vector<Sample>{later});
  ASSERT_FALSE(r);
  // A search from position 0 tests for a prefix, leaving the database's own wording after it open.
  EXPECT_EQ(r.error().message().rfind("extras for host #1 at 2026-03-10 12:00:10 +0000 UTC: ", 0),
            0u)
      << r.error().message();
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM samples"), 1);

  // Neither the kept sample nor the marks describe the rolled-back rows: [2] is new to the
  // file, so the next push stores it.
  auto last = LastSample(*s_, Global(), 1);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->CPU, 10);
  // No users in this sample, so the dropped table is not needed and the push can succeed.
  push({Smp(t + 20s, R"({"nft":[2]})", 30)});
  EXPECT_EQ(stateTimes("2026-03", "nft"), (std::vector<std::int64_t>{ms(t), ms(t + 20s)}));
}

TEST_F(SamplesWrite, OlderSampleDoesNotReplaceTheKeptOne) {
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  push({Smp(t, "", 10)});
  // Both rows are stored, but the kept sample follows the sample's time and not the order of
  // arrival.
  push({Smp(t - 30s, "", 5)});
  EXPECT_EQ(mcount("2026-03", "SELECT COUNT(*) FROM samples"), 2);
  auto last = LastSample(*s_, Global(), 1);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->CPU, 10);
}

// An agent sends what it held back after newer samples: each older value reads back as it was
// sent, and so does every value stored after it, whether the process knows the key's newest row
// (the same push) or has to look (a fresh start).
TEST_F(SamplesWrite, HeldBackSamplesReadBackWithTheirNeighbours) {
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  auto temps = [](int a, int b) {
    return R"({"temps":{"a":)" + std::to_string(a) + R"(,"b":)" + std::to_string(b) + "}}";
  };
  // Reads the one-millisecond slot at the given time. A missing value gives "", on which the JSON
  // parse below throws, so a lost row cannot pass unnoticed.
  auto readAt = [&](base::Time at) -> std::string {
    auto got =
        slotExtra(base::Context::background(), *metrics("2026-03"), "temps", ms(at), ms(at) + 1);
    EXPECT_TRUE(got) << got.error().message();
    return got && *got ? (**got).Extra : "";
  };
  push({Smp(t, temps(50, 51)), Smp(t - 10min, temps(40, 41)), Smp(t - 5min, temps(45, 46))});
  forgetExtraMarks(*s_, 1);  // as after a restart
  // The second round puts one sample before all stored rows, one after them and one in between.
  // The last has no "b", so its shape differs from both neighbours.
  push({Smp(t - 20min, temps(30, 31)), Smp(t + 5min, temps(55, 56)),
        Smp(t - 15min, R"({"temps":{"a":35}})")});
  const std::pair<base::Time, int> want[] = {{t - 20min, 30}, {t - 15min, 35}, {t - 10min, 40},
                                             {t - 5min, 45},  {t, 50},         {t + 5min, 55}};
  // Everything is read only after both pushes, so a row damaged by a later insert in front of it
  // would show. "a" is 50 plus the minutes from t, except for the 35 sent alone, which fits the
  // same rule.
  for (const auto& [at, a] : want) {
    EXPECT_EQ(nlohmann::json::parse(readAt(at))["temps"]["a"], a) << base::to_millis(at);
  }
}

TEST(SampleUptime, AdvancesByRoundedSeconds) {
  // Times are in milliseconds and values are JSON text. 1499 ms rounds to one second and 1500 ms
  // to two. An equal or earlier time returns the previous value unchanged, and so does a value
  // that is no integer, such as 1.5 or a string.
  struct Case {
    const char* prev;
    std::int64_t prevTs, ts;
    const char* want;
  } cases[] = {
      {"1000", 0, 60'000, "1060"},    {"1000", 0, 1'499, "1001"}, {"1000", 0, 1'500, "1002"},
      {"1000", 5'000, 5'000, "1000"}, {"1000", 5'000, 0, "1000"}, {"1.5", 0, 9'000, "1.5"},
      {"\"x\"", 0, 9'000, "\"x\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uptimeAt(c.prev, c.prevTs, c.ts), c.want) << c.prev << " " << c.ts;
  }
}

}  // namespace kestrane::store::testing
