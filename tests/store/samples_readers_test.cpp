// Reading agent samples back: raw ranges, the latest sample, bucketed series, walks and the
// holes in a host's reporting.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "samples_fixture.hpp"
#include "store/results/extras.hpp"
#include "store/results/series.hpp"
#include "store/results/silences.hpp"
#include "support/scope.hpp"

namespace kestrane::store::testing {

using namespace std::chrono_literals;

namespace {

using json = nlohmann::json;

class SampleReaders : public SamplesStore {
 protected:
  // A store opened afresh on the same directory: nothing pushed is kept in memory.
  void reopen() {
    ASSERT_TRUE(s_->Close());
    auto s = support::open_store(dir_);
    ASSERT_TRUE(s) << s.error().message();
    s_ = std::move(*s);
    s_->Now = clock_.clock();
  }
  std::vector<Sample> walks(base::Time from, base::Time to, std::int64_t step, int perSlot,
                            std::string_view key) {
    auto w = Walks(bg, *s_, Global(), 1, from, to, step, perSlot, key);
    EXPECT_TRUE(w) << w.error().message();
    return w.value_or(std::vector<Sample>{});
  }
};

}  // namespace

TEST_F(SampleReaders, SamplesCapAndZeroFrom) {
  std::vector<Sample> batch{Smp(rfc3339("2026-02-15T00:00:00Z"), "", 1)};
  const base::Time t = rfc3339("2026-03-02T00:00:00Z");
  for (int i = 0; i < 10'001; ++i) batch.push_back(Smp(t + std::chrono::seconds(i), "", 2));
  push(batch);
  const base::Time to = rfc3339("2026-03-09T00:00:00Z");
  for (int limit : {0, -1, 20'000}) {
    auto got = Samples(*s_, Global(), 1, base::Time{}, to, limit);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 10'000u) << limit;
    EXPECT_EQ(got->front().CPU, 1);  // the month before to's is read from its start
    EXPECT_LT(got->front().TS, got->back().TS);
  }
  auto some = Samples(*s_, Global(), 1, t + 10s, to, 3);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 3u);
  EXPECT_EQ(some->front().TS, t + 10s);
}

TEST_F(SampleReaders, LastSampleKeptForADayThenFromTheFiles) {
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  Sample kept = Smp(t + 60s, R"({"mounts": [1], "uptime": 160})", 7);
  kept.TSOffset = 3600;
  push({Smp(t, R"({"mounts":[1],"uptime":100})", 5), kept});

  clock_.set(t + 60s + 24h);  // exactly a day: the pushed sample as it came
  auto last = LastSample(*s_, Global(), 1);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Extra, kept.Extra);
  EXPECT_EQ(last->TSOffset, 3600);

  clock_.advance(1ns);  // older: the newest row, its extra rebuilt with the uptime advanced
  last = LastSample(*s_, Global(), 1);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->TS, t + 60s);
  EXPECT_EQ(last->CPU, 7);
  EXPECT_EQ(last->TSOffset, 0);
  EXPECT_EQ(last->Extra, R"({"mounts":[1],"uptime":160})");

  auto hidden = LastSample(*s_, support::scope_of("host", {2}), 1);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "host #1: not found");
}

TEST_F(SampleReaders, LastSampleLooksBackOneDayOfMonths) {
  push({Smp(rfc3339("2026-03-31T20:00:00Z"))});
  reopen();
  struct Case {
    const char* now;
    bool found;
  } cases[] = {{"2026-04-01T10:00:00Z", true}, {"2026-04-02T10:00:00Z", false}};
  for (const Case& c : cases) {
    clock_.set(rfc3339(c.now));
    auto last = LastSample(*s_, Global(), 1);
    EXPECT_EQ(bool(last), c.found) << c.now;
    if (!last) {
      EXPECT_TRUE(last.error().is(base::ErrKind::not_found)) << c.now;
    } else {
      EXPECT_TRUE(last->Extra.empty());  // no extra tables, no walk: no extra at all
    }
  }
}

TEST_F(SampleReaders, SeriesStep) {
  const base::Time x = rfc3339("2026-03-10T11:00:00.123Z");
  push({Smp(x, "", 50)});
  const base::Time to = rfc3339("2026-03-10T12:00:00Z");
  struct Case {
    base::Time from;
    int points;
    base::Duration step;
    std::int64_t want;
  } cases[] = {
      {base::Time{}, 0, 0ns, 54'000},     // 6 h over 400 points
      {base::Time{}, 5000, 0ns, 54'000},  // points beyond 4000: 400
      {to - 720h, 100, 30s, 518'400},     // 86,400 buckets: widened to 5000
      {to - 61min, 100, 200ms, 1'000},    // never below a second
      {to - 2h, 100, 90s, 90'000},
  };
  for (const Case& c : cases) {
    auto pts = SampleSeries(bg, *s_, Global(), 1, c.from, to, c.points, c.step);
    ASSERT_TRUE(pts) << pts.error().message();
    ASSERT_EQ(pts->size(), 1u) << c.want;
    EXPECT_EQ(ms((*pts)[0].TS), ms(x) / c.want * c.want + c.want / 2) << c.want;
    EXPECT_EQ((*pts)[0].CPU, 50);
  }
}

TEST_F(SampleReaders, SeriesTakesWholeMinutesFromTheMinuteTable) {
  const base::Time t = rfc3339("2026-03-10T12:00:05Z");
  std::vector<Sample> batch;
  for (int i = 0; i < 120; ++i) batch.push_back(Smp(t + i * 10s, "", 100 + (i * 37) % 400));
  push(batch);
  const base::Time from = rfc3339("2026-03-10T12:02:30Z");
  const base::Time to = rfc3339("2026-03-10T12:17:30Z");

  // The mixed read agrees with the raw one.
  auto pts = SampleSeries(bg, *s_, Global(), 1, from, to, 0, 5min);
  ASSERT_TRUE(pts) << pts.error().message();
  auto raw = metrics("2026-03")
                 ->db()
                 .query(series_statements().read_raw, 300'000, 300'000, ms(from), ms(to))
                 .all([](const sql::Row& r) {
                   return std::vector<std::int64_t>{r.int64(0), r.int64(1), r.int64(2), r.int64(3)};
                 });
  ASSERT_TRUE(raw) << raw.error().message();
  ASSERT_EQ(pts->size(), raw->size());
  for (std::size_t i = 0; i < pts->size(); ++i) {
    EXPECT_EQ(ms((*pts)[i].TS), (*raw)[i][0] + 150'000);
    EXPECT_EQ((*pts)[i].N, (*raw)[i][1]);
    EXPECT_EQ((*pts)[i].CPU, (*raw)[i][2]);
    EXPECT_EQ((*pts)[i].CPUMax, (*raw)[i][3]);
  }

  // A whole minute is read from samples_1m with a whole-minute step, never with 90 s.
  ASSERT_TRUE(metrics("2026-03")->writeOne("UPDATE samples_1m SET x_cpu = 999 WHERE ts = ?",
                                           ms(rfc3339("2026-03-10T12:06:00Z"))));
  auto maxOf = [&](base::Duration step) {
    auto got = SampleSeries(bg, *s_, Global(), 1, from, to, 0, step);
    EXPECT_TRUE(got) << got.error().message();
    std::int64_t m = 0;
    for (const SeriesPoint& p : got.value_or(std::vector<SeriesPoint>{})) {
      m = std::max(m, p.CPUMax);
    }
    return m;
  };
  EXPECT_EQ(maxOf(5min), 999);
  EXPECT_LT(maxOf(90s), 999);
  // The partial minute at the edge comes from samples: tampering its minute row changes nothing.
  ASSERT_TRUE(metrics("2026-03")->writeOne("UPDATE samples_1m SET x_cpu = 999"));
  ASSERT_TRUE(metrics("2026-03")->writeOne("UPDATE samples_1m SET x_cpu = 0 WHERE ts <> ?",
                                           ms(rfc3339("2026-03-10T12:02:00Z"))));
  EXPECT_LT(maxOf(5min), 999);
}

TEST_F(SampleReaders, SeriesBucketAcrossTheMonthTurnComesTwice) {
  push(
      {Smp(rfc3339("2026-02-28T23:59:00Z"), "", 10), Smp(rfc3339("2026-03-01T00:01:00Z"), "", 30)});
  auto pts = SampleSeries(bg, *s_, Global(), 1, rfc3339("2026-02-28T23:00:00Z"),
                          rfc3339("2026-03-01T01:00:00Z"), 0, 7min);
  ASSERT_TRUE(pts) << pts.error().message();
  ASSERT_EQ(pts->size(), 2u);
  EXPECT_EQ((*pts)[0].TS, (*pts)[1].TS);
  EXPECT_EQ((*pts)[0].CPU, 10);
  EXPECT_EQ((*pts)[1].CPU, 30);
}

TEST_F(SampleReaders, WalkWindows) {
  const base::Time s0 = rfc3339("2026-03-10T12:00:00Z");  // a whole 10-minute slot
  push({Smp(s0, R"({"mounts":[1],"uptime":1000})"),
        Smp(s0 + 270s, R"({"mounts":[2],"uptime":1270})"),
        Smp(s0 + 410s, R"({"users":[{"name":"a","uid":1,"cpu":4,"n":1}]})")});

  auto got = walks(s0, s0 + 20min, 600'000, 3, "mounts");
  std::vector<std::pair<std::int64_t, std::string>> seen;
  for (const Sample& s : got) seen.emplace_back(ms(s.TS) - ms(s0), s.Extra);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::string>>{
                      {0, R"({"mounts":[1]})"},
                      {200'000, R"({"mounts":[1]})"},  // 270 s lies past this 60 s window
                      {400'000, R"({"mounts":[2]})"},
                      {600'000, R"({"mounts":[2]})"},
                      {800'000, R"({"mounts":[2]})"},
                      {1'000'000, R"({"mounts":[2]})"},
                  }));

  // "uptime" carried into a window is advanced to the window's start.
  got = walks(s0 + 200s, s0 + 201s, 600'000, 3, "uptime");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Extra, R"({"uptime":1200})");

  // "users" only where a walk lies in the window.
  auto users = UserWalks(bg, *s_, Global(), 1, s0, s0 + 20min, 600'000);
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].TS, s0 + 410s);
  EXPECT_EQ((*users)[0].Extra, R"({"users":[{"name":"a","uid":1,"cpu":4,"rss":0,"n":1}]})");
}

TEST_F(SampleReaders, WalkClamps) {
  const base::Time s0 = rfc3339("2026-03-10T12:00:00Z");
  push({Smp(s0, R"({"nft":[1]})")});
  struct Case {
    std::int64_t step;
    int perSlot;
    std::size_t want;
  } cases[] = {{500, 1, 8}, {8'000, 0, 1}, {8'000, 12, 8}, {8'000, 4, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(walks(s0, s0 + 8s, c.step, c.perSlot, "nft").size(), c.want)
        << c.step << " " << c.perSlot;
  }
}

TEST_F(SampleReaders, WalkStepRaisedForAWideWindow) {
  const base::Time s0 = rfc3339("2026-03-10T12:00:00Z");
  push({Smp(s0, R"({"nft":[1]})")});
  // A second's step over ten hours would be 36,000 probes: the step is widened to 7.2 s.
  const auto got = walks(s0, s0 + 10h, 1000, 1, "nft");
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(ms(got[1].TS) - ms(got[0].TS), 7200);
}

// A range over several month files probes each window once, in the file of its month: the
// older files never answer a later month's windows with the value once in force there.
TEST_F(SampleReaders, AWalkOverSeveralMonthsProbesEachWindowOnce) {
  // A value per month, each set on its month's first day, except March's, set on the 10th:
  // March's first nine days carry February's value.
  push({Smp(rfc3339("2026-01-01T00:00:00Z"), R"({"nft":[1]})"),
        Smp(rfc3339("2026-02-01T00:00:00Z"), R"({"nft":[2]})"),
        Smp(rfc3339("2026-03-10T00:00:00Z"), R"({"nft":[3]})"),
        Smp(rfc3339("2026-04-01T00:00:00Z"), R"({"nft":[4]})")});
  const base::Time from = rfc3339("2026-01-01T00:00:00Z");
  const base::Time to = rfc3339("2026-05-01T00:00:00Z");
  constexpr std::int64_t kDay = 86'400'000;
  const std::int64_t before = walkProbes();
  const auto got = walks(from, to, kDay, 1, "nft");
  // 120 days; the nine March days before March's first value ask February's file too.
  EXPECT_EQ(walkProbes() - before, 120 + 9);
  ASSERT_EQ(got.size(), 120u);
  for (std::size_t d = 0; d < got.size(); ++d) {
    const base::Time day = from + std::chrono::days(d);
    EXPECT_EQ(got[d].TS, day) << d;
    const std::string month = base::rfc3339(day).substr(0, 7);
    const std::string want = month == "2026-01"                      ? "1"
                             : month == "2026-02"                    ? "2"
                             : month == "2026-04"                    ? "4"
                             : day < rfc3339("2026-03-10T00:00:00Z") ? "2"
                                                                     : "3";
    EXPECT_EQ(got[d].Extra, R"({"nft":[)" + want + "]}") << base::rfc3339(day);
  }
}

TEST_F(SampleReaders, WalkEndsWithTheContext) {
  push({Smp(rfc3339("2026-03-10T12:00:00Z"), R"({"nft":[1]})")});
  auto ctx = bg.with_cancel();
  ctx.cancel();
  std::vector<Sample> partial{Smp(base::Time{})};
  auto w = Walks(ctx, *s_, Global(), 1, rfc3339("2026-03-10T11:00:00Z"),
                 rfc3339("2026-03-10T13:00:00Z"), 60'000, 2, "nft", &partial);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(base::ErrKind::canceled));
  EXPECT_TRUE(partial.empty());
}

TEST_F(SampleReaders, WalkNamingAnUnknownAccount) {
  push({Smp(rfc3339("2026-03-10T12:00:00Z"))});
  auto f = metrics("2026-03");
  auto packed = packWalk({walkUser{99, 1, 1, 0, 0}});
  ASSERT_TRUE(packed);
  ASSERT_TRUE(f->writeOne("INSERT INTO user_walks (ts, walk) VALUES (5, ?)",
                          sql::Bytes(packed->begin(), packed->end())));
  auto rows = usersAt(bg, *f, 5);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "walk names account #99, which the file does not hold");
  EXPECT_FALSE(currentExtra(*f, 5));  // an unreadable walk drops "users"
}

// A users list of n accounts: account i uses i permille of CPU, and memory in the opposite
// order, so the busiest by CPU and by memory are different accounts.
static std::string accounts(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"name":"u)" + std::to_string(i) + R"(","uid":)" + std::to_string(1000 + i) +
           R"(,"cpu":)" + std::to_string(i) + R"(,"rss":)" + std::to_string((n - i) * 1000) +
           R"(,"n":1})";
  }
  return out + "]";
}

// Rows stored before the per-sample bound (or by anything else) may hold any number of
// accounts: every read gives the busiest and the sum of the rest, naming only those.
TEST_F(SampleReaders, WalksOfManyAccountsAreReadFolded) {
  const base::Time s0 = rfc3339("2026-03-10T12:00:00Z");
  const int n = 5000;
  push({Smp(s0, R"({"users":)" + accounts(n) + "}")});
  auto users = UserWalks(bg, *s_, Global(), 1, s0, s0 + 10min, 600'000);
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 1u);
  const auto rows = decodeUsers(json::parse((*users)[0].Extra)["users"].dump());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), kSampleAccounts + 1);
  std::int64_t cpu = 0, rss = 0, procs = 0;
  std::set<std::string> names;
  for (const userRow& u : *rows) {
    cpu += u.CPU;
    rss += u.RSS;
    procs += u.Procs;
    names.insert(u.Name);
  }
  EXPECT_EQ(cpu, std::int64_t{n} * (n - 1) / 2);  // nothing lost: the rest is summed
  EXPECT_EQ(rss, std::int64_t{n} * (n + 1) / 2 * 1000);
  EXPECT_EQ(procs, n);
  EXPECT_EQ(rows->back().Name, "others");
  EXPECT_EQ(rows->back().UID, -1);
  EXPECT_EQ(rows->back().Procs, n - static_cast<int>(kSampleAccounts));
  for (int i : {0, 149, n - 150, n - 1}) EXPECT_TRUE(names.contains("u" + std::to_string(i))) << i;
  EXPECT_FALSE(names.contains("u150"));
  EXPECT_FALSE(names.contains("u" + std::to_string(n - 151)));
  // The latest sample's users read back the same way.
  auto f = metrics("2026-03");
  auto now = currentExtra(*f, ms(s0));
  ASSERT_TRUE(now);
  EXPECT_EQ(json::parse(*now)["users"].size(), kSampleAccounts + 1);
}

// What one pushed sample may carry: its accounts folded, its lists of hardware capped.
TEST(SampleBounds, AccountsFoldedListsCapped) {
  Sample few;
  few.Extra = R"({"users": )" + accounts(300) + R"(, "temps": {"a": 1}})";
  const std::string sent = few.Extra;
  ASSERT_TRUE(BoundSample(few));
  EXPECT_EQ(few.Extra, sent);  // within the bound: byte for byte

  Sample many;
  many.Extra = R"({"uptime": 5, "users": )" + accounts(2000) + "}";
  ASSERT_TRUE(BoundSample(many));
  const json kept = json::parse(many.Extra);
  EXPECT_EQ(kept["uptime"], 5);
  ASSERT_EQ(kept["users"].size(), kSampleAccounts + 1);
  EXPECT_EQ(kept["users"].back()["name"], "others");
  EXPECT_EQ(kept["users"].back()["cpu"], 2000 * 1999 / 2 - (150 * 149 / 2) - (1850 + 1999) * 75);

  Sample broken;
  broken.Extra = R"({"users": [1)";
  for (int i = 1; i < 400; ++i) broken.Extra += ",1";
  broken.Extra += "]}";
  ASSERT_TRUE(BoundSample(broken));
  EXPECT_EQ(broken.Extra, "{}");  // not rows: the write would drop it, so does the bound

  auto list = [](int n, bool object) {
    std::string out = object ? "{" : "[";
    for (int i = 0; i < n; ++i) {
      if (i) out += ",";
      out += object ? "\"s" + std::to_string(i) + "\":40" : "{}";
    }
    return out + (object ? "}" : "]");
  };
  for (const char* key : {"temps", "mounts", "raid", "disks", "cores", "nft", "bind"}) {
    SCOPED_TRACE(key);
    const std::string_view k = key;
    const bool object = k == "temps" || k == "nft" || k == "bind";
    Sample at;
    at.Extra = std::string(R"({")") + key + R"(":)" + list(kSampleEntries, object) + "}";
    EXPECT_TRUE(BoundSample(at));
    Sample past;
    past.Extra = std::string(R"({")") + key + R"(":)" + list(60'000, object) + "}";
    auto r = BoundSample(past);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrKind::invalid));
    EXPECT_EQ(r.error().message(), std::string("extra.") + key + ": 60000 entries, 1024 at most");
  }
}

// Every name of a read key is cut at a character boundary, keys nothing reads are kept only
// while few and small, and what is left is held in bytes.
TEST(SampleBounds, NamesKeysAndBytes) {
  // The cut falls on the second byte of the "\u00e9": the whole character goes.
  const std::string longName = "/" + std::string(123, 'a') + "\u00e9" + std::string(3000, 'b');
  const std::string sent = std::string(R"({"mounts":[{"path":")") + longName +
                           R"(","total":5}],"temps":{")" + longName + R"(":40,"x":41},)" +
                           R"("raid":[{"name":"md0","members":[")" + longName + R"("]}]})";
  Sample s;
  s.Extra = sent;
  ASSERT_TRUE(BoundSample(s));
  const json got = json::parse(s.Extra);
  EXPECT_EQ(got["mounts"][0]["path"], "/" + std::string(123, 'a') + "\u2026");
  for (const auto& [name, v] : got["temps"].items()) EXPECT_LE(name.size(), kSampleNameBytes);
  EXPECT_EQ(got["temps"]["x"], 41);
  EXPECT_LE(got["raid"][0]["members"][0].get<std::string>().size(), kSampleNameBytes);

  Sample accounts;
  accounts.Extra = R"({"users":[{"name":")" + std::string(4000, 'u') + R"(","uid":7,"n":1}]})";
  ASSERT_TRUE(BoundSample(accounts));
  const json users = json::parse(accounts.Extra)["users"];
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["name"].get<std::string>().size(), kSampleNameBytes);
  EXPECT_EQ(users[0]["uid"], 7);

  // Keys nothing reads: the first few small ones, in key order.
  std::string others = "{";
  for (int i = 0; i < 40; ++i) others += "\"k" + std::to_string(100 + i) + "\":[1,2],";
  others += "\"big\":[" + std::string(3000, ' ') + "1],";
  others += "\"" + std::string(200, 'n') + "\":1,";
  others += "\"uptime\":5}";
  Sample unread;
  unread.Extra = others;
  ASSERT_TRUE(BoundSample(unread));
  const json kept = json::parse(unread.Extra);
  EXPECT_EQ(kept.size(), kSampleOtherKeys + 1);
  EXPECT_EQ(kept["k100"], json({1, 2}));
  EXPECT_TRUE(kept.contains("k115"));
  EXPECT_FALSE(kept.contains("k116"));
  EXPECT_FALSE(kept.contains("big"));
  EXPECT_EQ(kept["uptime"], 5);

  // An extra that is no object holds nothing the write keeps.
  Sample list;
  list.Extra = "[1,2]";
  ASSERT_TRUE(BoundSample(list));
  EXPECT_EQ(list.Extra, "");

  // Within every bound but too large as a whole: refused, naming the largest key.
  std::string wide = R"({"uptime":1,"temps":{)";
  for (int i = 0; i < 1000; ++i) {
    if (i) wide += ",";
    wide += "\"" + std::to_string(i) + std::string(100, 's') + "\":40";
  }
  Sample whole;
  whole.Extra = wide + "}}";
  auto r = BoundSample(whole);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrKind::invalid));
  EXPECT_EQ(
      r.error().message(),
      "extra: " + std::to_string(whole.Extra.size()) + " bytes, 65536 at most (\"temps\" holds " +
          std::to_string(whole.Extra.size() - std::string(R"({"uptime":1,"temps":})").size()) +
          ")");
}

// --- silences ---

using SampleSilences = SampleReaders;

TEST_F(SampleSilences, GapRuleAndHoles) {
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  auto silences = [&](base::Time from, base::Time to, base::Duration minGap) {
    auto got = Silences(bg, *s_, Global(), 1, from, to, minGap);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const Silence& s : got.value_or(std::vector<Silence>{})) {
      out.emplace_back(s.From - ms(t), s.To - ms(t));
    }
    return out;
  };
  using Holes = std::vector<std::pair<std::int64_t, std::int64_t>>;

  // Every 10 s, then a 20 s hole, then a 140 s hole, then a 10-minute hole up to the end.
  std::vector<Sample> batch;
  for (int i = 0; i <= 6; ++i) batch.push_back(Smp(t + i * 10s));  // 0 … 60 s
  batch.push_back(Smp(t + 80s));                                   // a 20 s hole
  batch.push_back(Smp(t + 220s));                                  // a 140 s hole
  batch.push_back(Smp(t + 820s));                                  // 600 s
  push(batch);

  // No agent, 10 s asked: the gap is 15 s.
  EXPECT_EQ(silences(t - 5min, t + 900s, 10s),
            (Holes{{60'000, 80'000}, {80'000, 220'000}, {220'000, 820'000}, {820'000, 900'000}}));

  // An agent pushing every 60 s: the gap is 150 s whatever is asked.
  seed_agent(1, "h");
  exec("UPDATE agents SET interval = 60");
  EXPECT_EQ(silences(t - 5min, t + 900s, 30s), (Holes{{220'000, 820'000}}));
  // A hole running past the end ends there; one at the very start of the data is none.
  EXPECT_EQ(silences(t + 300s, t + 700s, 30s), (Holes{{220'000, 700'000}}));
  EXPECT_EQ(silences(t - 30min, t + 10s, 30s), Holes{});
  // A zero to: nothing.
  EXPECT_EQ(silences(t, base::Time{}, 30s), Holes{});
}

TEST_F(SampleSilences, AcrossTheMonthTurnAndCancelled) {
  push({Smp(rfc3339("2026-02-28T23:50:00Z")), Smp(rfc3339("2026-03-01T00:10:00Z"))});
  auto got = Silences(bg, *s_, Global(), 1, rfc3339("2026-02-28T23:00:00Z"),
                      rfc3339("2026-03-01T00:10:01Z"), 5min);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].From, ms(rfc3339("2026-02-28T23:50:00Z")));
  EXPECT_EQ((*got)[0].To, ms(rfc3339("2026-03-01T00:10:00Z")));
  EXPECT_EQ(to_json((*got)[0]).dump(), "[1772322600000,1772323800000]");

  auto ctx = bg.with_cancel();
  ctx.cancel();
  auto cut = Silences(ctx, *s_, Global(), 1, rfc3339("2026-02-28T23:00:00Z"),
                      rfc3339("2026-03-01T00:10:01Z"), 5min);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(base::ErrKind::canceled));
}

TEST_F(SampleReaders, RowsThatStillCarryTheirExtra) {
  // Rows from before extras had tables of their own keep the whole object in the row.
  const base::Time t = rfc3339("2026-03-10T12:00:00Z");
  push({Smp(t, R"({"nft":[1]})")});
  ASSERT_TRUE(metrics("2026-03")->writeOne(
      "INSERT INTO samples (ts, cpu, extra) VALUES (?, 4, '{\"nft\":[3],\"bind\":1}')",
      ms(t + 5min)));

  auto got = walks(t + 5min, t + 6min, 60'000, 1, "bind");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TS, t + 5min);
  EXPECT_EQ(got[0].CPU, 4);
  EXPECT_EQ(got[0].Extra, R"({"nft":[3],"bind":1})");

  reopen();
  clock_.set(t + 10min);
  auto last = LastSample(*s_, Global(), 1);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Extra, R"({"nft":[3],"bind":1})");  // not rebuilt from the extra tables
  auto rows = Samples(*s_, Global(), 1, t, t + 10min, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Extra, "");
  EXPECT_EQ((*rows)[1].Extra, R"({"nft":[3],"bind":1})");
}

}  // namespace kestrane::store::testing
