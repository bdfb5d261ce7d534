// What one agent can make its host cost, kind by kind: a sample of oversized names and keys
// goes through the push, and what the host's month file keeps of it, what its latest sample
// and its verdicts say, and the host page's block of an hour of such samples are measured.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "api/api.hpp"
#include "api/walk_series.hpp"
#include "base/text.hpp"
#include "checks/host_readings.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "fixture.hpp"
#include "store/access/tokens.hpp"
#include "store/frame/month.hpp"
#include "store/results/sample_readers.hpp"
#include "store/results/samples.hpp"

namespace kestrane::ingress::testing {
namespace {

class PushBounds : public IngressTest {
 protected:
  void SetUp() override {
    IngressTest::SetUp();
    if (HasFatalFailure()) return;
    st->Now = clock.clock();
    eng = std::make_unique<engine::Engine>(cfg, *st, nullptr, nullptr, &log);
    api = api::New(*eng, &log);
    api->Now = [this] { return now(); };
    store::Token t;
    t.Label = "reader";
    t.Scope = store::Global();
    auto made = store::CreateToken(*st, store::Global(), t, now());
    ASSERT_TRUE(made) << made.error().message();
    token = made->secret;
  }
  void TearDown() override {
    api.reset();
    eng.reset();
    IngressTest::TearDown();
  }

  Reply read(const std::string& target) {
    http::Request r("GET", "/api/v1" + target);
    r.headers().add("Authorization", "Bearer " + token);
    http::Recorder rec;
    api->handler()(r, rec);
    return Reply{rec.code(), rec.body(), rec.headers()};
  }

  // The bytes the host's month file keeps of its samples' extras: values, templates, account
  // names and walks.
  std::int64_t storedBytes(std::int64_t host) {
    auto f = st->month(host, store::monthKey(now()), store::kKindMetrics, false);
    EXPECT_TRUE(f);
    if (!f || !*f) return 0;
    std::int64_t n = 0;
    for (const char* sql : {"SELECT COALESCE(SUM(length(val)), 0) FROM extra_state",
                            "SELECT COALESCE(SUM(length(tpl)), 0) FROM extra_tpl",
                            "SELECT COALESCE(SUM(length(login)), 0) FROM users",
                            "SELECT COALESCE(SUM(length(walk)), 0) FROM user_walks",
                            "SELECT COALESCE(SUM(length(extra)), 0) FROM samples"}) {
      auto v = (*f)->db().query(sql).one<std::int64_t>();
      EXPECT_TRUE(v) << sql;
      n += v.value_or(0);
    }
    return n;
  }

  config::Config cfg;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<api::Server> api;
  std::string token;
};

// A name of about n bytes that its first bytes tell apart from the others; with cut, as the
// bound leaves it (so that an hour of samples can be sent without making every one long).
std::string longName(int i, std::size_t n, const std::string& filler = "x", bool cut = false) {
  std::string out = std::to_string(i) + "-";
  while (out.size() < n) out += filler;
  return cut ? base::cut_text(out, store::kSampleNameBytes) : out;
}

std::string cutIf(const std::string& s, bool cut) {
  return cut ? base::cut_text(s, store::kSampleNameBytes) : s;
}

// The longest text (a value or a member name) anywhere in a JSON value.
std::size_t longestText(const json& v) {
  std::size_t most = 0;
  if (v.is_string()) return v.get_ref<const std::string&>().size();
  if (v.is_array()) {
    for (const json& x : v) most = std::max(most, longestText(x));
  }
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) most = std::max({most, k.size(), longestText(x)});
  }
  return most;
}

TEST_F(PushBounds, EveryKindIsHeldInBytes) {
  const std::int64_t gib = 1'073'741'824;
  struct Kind {
    const char* name;
    std::function<json(int, bool)> extra;  // the extra of sample i, its names cut or not
    const char* refused;                   // the start of the 400's message, or null when stored
    const char* block;                     // the host page's block of that kind, or null
    std::size_t lines;                     // the lines that block answers
  };
  const Kind kinds[] = {
      {"accounts",
       [](int i, bool cut) {
         json users = json::array();
         for (int u = 0; u < 300; ++u) {
           users.push_back({{"name", longName(u, 4000, "x", cut)},
                            {"uid", 1000 + u},
                            {"cpu", (u * 7 + i) % 900},
                            {"rss", 50'000'000 + u * 4096},
                            {"n", 1 + u % 5}});
         }
         return json{{"users", users}};
       },
       nullptr, "users", 300},
      {"sensors",
       [](int i, bool cut) {
         json temps = json::object();
         // Two-byte characters: the cut falls on a character boundary.
         for (int k = 0; k < 400; ++k) temps[longName(k, 2000, "\u00e9", cut)] = 30 + (k + i) % 50;
         return json{{"temps", temps}};
       },
       nullptr, "temps", 400},
      {"sensors past the bytes",
       [](int, bool cut) {
         json temps = json::object();
         for (int k = 0; k < 1024; ++k) temps[longName(k, 2000, "x", cut)] = 40;
         return json{{"temps", temps}};
       },
       "bad JSON: samples[0]: extra: ", nullptr, 0},
      {"mounts",
       [gib](int i, bool cut) {
         json mounts = json::array();
         for (int k = 0; k < 300; ++k) {
           mounts.push_back({{"path", cutIf("/" + longName(k, 2000), cut)},
                             {"total", 2 * gib},
                             {"used", gib + i}});
         }
         return json{{"mounts", mounts}};
       },
       nullptr, "mounts", 300},
      {"arrays",
       [](int, bool cut) {
         json raid = json::array();
         for (int k = 0; k < 100; ++k) {
           raid.push_back({{"name", longName(k, 2000, "x", cut)},
                           {"level", longName(k, 500, "x", cut)},
                           {"state", "degraded"},
                           {"devices", 2},
                           {"active", 1},
                           {"members", {cutIf(longName(k, 900) + "(F)", cut)}}});
         }
         return json{{"raid", raid}};
       },
       nullptr, nullptr, 0},
      {"drives",
       [](int, bool cut) {
         json disks = json::array();
         for (int k = 0; k < 100; ++k) {
           disks.push_back({{"name", longName(k, 2000, "x", cut)},
                            {"model", longName(k, 3000, "x", cut)},
                            {"note", longName(k, 5000, "x", cut)}});
         }
         return json{{"disks", disks}};
       },
       nullptr, nullptr, 0},
      {"cores",
       [](int i, bool) {
         json cores = json::array();
         for (int k = 0; k < 1024; ++k) cores.push_back(1200 + (k * 13 + i) % 2400);
         return json{{"cores", cores}};
       },
       nullptr, "cores", 1024},
      {"unknown keys",
       [](int, bool cut) {
         json extra = json::object();
         for (int k = 0; k < 200; ++k) extra["list" + std::to_string(1000 + k)] = json::array();
         for (int k = 0; k < 200; ++k) {
           for (int e = 0; e < 500; ++e) extra["list" + std::to_string(1000 + k)].push_back(e);
         }
         for (int k = 0; k < 50; ++k) extra["small" + std::to_string(100 + k)] = {1, 2, 3};
         extra[longName(0, 2000, "x", cut)] = 1;
         return extra;
       },
       nullptr, nullptr, 0},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::string hostName = k.name;
    std::replace(hostName.begin(), hostName.end(), ' ', '-');
    const std::string cred = enrol(hostName);
    const std::int64_t host = agentOf(cred).Host;
    Reply r =
        push(cred, {{"samples", {{{"ts", base::json_time(now())}, {"extra", k.extra(0, false)}}}}});
    if (k.refused != nullptr) {
      ASSERT_EQ(r.code, 400) << r.body;
      EXPECT_TRUE(r.value()["error"].get<std::string>().starts_with(k.refused)) << r.body;
      EXPECT_FALSE(store::LastSample(*st, store::Global(), host));
      continue;
    }
    ASSERT_EQ(r.code, 200) << r.body;
    // What one sample stores, and what its host's latest sample says.
    const std::int64_t stored = storedBytes(host);
    EXPECT_GT(stored, 0);
    EXPECT_LE(stored, static_cast<std::int64_t>(store::kSampleExtraBytes));
    auto last = store::LastSample(*st, store::Global(), host);
    ASSERT_TRUE(last);
    EXPECT_LE(last->Extra.size(), store::kSampleExtraBytes);
    const json extra = json::parse(last->Extra);
    EXPECT_LE(longestText(extra), store::kSampleNameBytes);

    if (k.name == std::string("unknown keys")) {
      // Nothing reads them: the first few small ones are kept, the rest dropped.
      EXPECT_EQ(extra.size(), store::kSampleOtherKeys);
      EXPECT_TRUE(extra.contains("small100"));
      EXPECT_FALSE(extra.contains("list1000"));
    }
    if (k.name == std::string("arrays")) {
      const checks::Result v = checks::RAID({}, checks::RAIDArraysOf(extra["raid"].dump()), true,
                                            std::chrono::seconds(0), now());
      EXPECT_EQ(v.Status, "down");
      EXPECT_LE(v.Error.size(), base::kPeerTextMax);
      EXPECT_LE(v.Extra.size(), store::kSampleExtraBytes + 64);
    }
    if (k.name == std::string("sensors")) {
      const checks::Result v = checks::Temp({.Warn = 1}, checks::SensorsOf(extra["temps"].dump()),
                                            true, std::chrono::seconds(0), now());
      EXPECT_EQ(v.Status, "degraded");
      EXPECT_LE(v.Error.size(), base::kPeerTextMax);
      EXPECT_LE(v.Extra.size(), store::kSampleExtraBytes + 256);
    }
    if (k.block == nullptr) continue;

    // An hour of such samples, one every 30 s, read as the host page asks for the hour.
    const base::Time from = now() - std::chrono::hours(1);
    for (int p = 0; p < 30; ++p) {
      json samples = json::array();
      for (int i = p * 4; i < p * 4 + 4; ++i) {
        samples.push_back({{"ts", base::json_time(from + std::chrono::seconds(30 * i))},
                           {"extra", k.extra(i, true)}});
      }
      r = push(cred, {{"samples", samples}});
      ASSERT_EQ(r.code, 200) << r.body;
    }
    r = read("/hosts/" + hostName + "/metrics?since=-1h&ubucket=10000&" + k.block + "=1");
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
    EXPECT_LE(r.body.size(), std::size_t{1'000'000});
    const json block = r.value()[k.block];
    // Every line is there, over the whole hour, only at a wider bucket.
    ASSERT_EQ(block.size(), k.lines);
    EXPECT_LE(longestText(block), store::kSampleNameBytes);
    const json& pts = block[0]["pts"];
    ASSERT_GE(pts.size(), 2u);
    EXPECT_LE(pts.front()["t"].get<std::int64_t>(), base::to_millis(from) + 15 * 60'000);
    EXPECT_GE(pts.back()["t"].get<std::int64_t>(), base::to_millis(now()) - 15 * 60'000);
  }
}

// The bytes of a host's month file, its log included.
std::int64_t fileBytes(store::Store& st, std::int64_t host, base::Time at) {
  auto f = st.month(host, store::monthKey(at), store::kKindMetrics, false);
  if (!f || !*f) return 0;
  const std::string path = (*f)->path();
  // The file itself once its write-ahead log is folded in: until a checkpoint the log holds
  // copies of the same pages, bounded by the checkpoints rather than by what one agent sends.
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// The busiest honest agent: a reading every 15 s with 300 accounts, 64 sensors and 20 mounts
// whose figures move every time.
json honestExtra(int i) {
  json users = json::array();
  for (int u = 0; u < 300; ++u) {
    users.push_back({{"name", "user" + std::to_string(u)},
                     {"uid", 1000 + u},
                     {"cpu", (u * 7 + i * 3) % 900},
                     {"rss", 50'000'000 + (u + i) * 4096},
                     {"mem", 60'000'000 + (u * i) % 100'000},
                     {"n", 1 + (u + i) % 5}});
  }
  json temps = json::object();
  for (int k = 0; k < 64; ++k) temps["coretemp core " + std::to_string(k)] = 40 + (k + i) % 30;
  json mounts = json::array();
  for (int k = 0; k < 20; ++k) {
    mounts.push_back({{"path", "/srv/volume" + std::to_string(k)},
                      {"total", 2'000'000'000'000},
                      {"used", 1'000'000'000'000 + i * 4096 + k},
                      {"inodes", 100'000'000},
                      {"iused", 1'000'000 + i + k}});
  }
  return json{{"users", users}, {"temps", temps}, {"mounts", mounts}, {"uptime", 1000 + 15 * i}};
}

// What one host stores per hour of reading time is bounded, whatever one agent sends: samples
// closer than the slot are refused, the same time sent three times is stored once, and pushes
// of samples 0.77 s apart, each with 300 accounts of distinct 128-byte names, stop at the
// hour's bytes; the refused are counted in "dropped", and the host page's users block for the
// last hour stays within its bytes.
TEST_F(PushBounds, WhatOneHostStoresPerHourIsBounded) {
  const std::string cred = enrol("noisy");
  const std::int64_t host = agentOf(cred).Host;
  // An hour starting on a slot, well inside the sample window.
  const base::Time hour =
      base::from_millis(base::to_millis(now() - std::chrono::hours(2)) / 3'600'000 * 3'600'000);
  const auto at = [&](std::chrono::milliseconds d) { return base::json_time(hour + d); };
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> times;
    int stored;
  } cases[] = {
      {"one time three times", {0ms, 0ms, 0ms}, 1},
      {"a second apart", {10s, 11s, 12s, 19'999ms, 20s}, 2},
      {"the slot's step", {30s, 40s, 50s}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json samples = json::array();
    for (auto t : c.times) samples.push_back({{"ts", at(t)}, {"cpu", 1}});
    const Reply r = push(cred, {{"samples", samples}});
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.value(), json({{"dropped", static_cast<int>(c.times.size()) - c.stored},
                               {"stored", c.stored}}));
  }

  // A flood within one hour: a sample in every slot, every account a new name of 128 bytes, so
  // the slots let each through and the hour's bytes are what stops them. (Samples closer than a
  // slot are the table's cases above.)
  const std::string flood = enrol("flood");
  const std::int64_t flooded = agentOf(flood).Host;
  const base::Time start = hour;
  std::int64_t stored = 0, dropped = 0;
  constexpr int kPushes = 4, kEach = 40;
  for (int p = 0; p < kPushes; ++p) {
    json samples = json::array();
    for (int i = p * kEach; i < (p + 1) * kEach; ++i) {
      json users = json::array();
      for (int u = 0; u < 300; ++u) {
        users.push_back({{"name", longName(i * 300 + u, store::kSampleNameBytes)},
                         {"uid", u},
                         {"cpu", 1},
                         {"n", 1}});
      }
      samples.push_back({{"ts", base::json_time(start + std::chrono::seconds(10 * i))},
                         {"extra", {{"users", users}}}});
    }
    const Reply r = push(flood, {{"samples", samples}});
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
    stored += r.value()["stored"].get<std::int64_t>();
    dropped += r.value()["dropped"].get<std::int64_t>();
  }
  EXPECT_EQ(stored + dropped, kPushes * kEach);
  EXPECT_GT(dropped, 0);
  // The one sample that crosses the hour's budget is kept.
  const std::int64_t grown = fileBytes(*st, flooded, start);
  EXPECT_LE(grown, store::kAgentHourBytes + (1 << 20)) << grown;
  std::cout << "flood: " << stored << " stored, " << dropped << " dropped, " << grown << " bytes\n";
  const Reply users = read("/hosts/flood/metrics?since=-3h&users=1");
  ASSERT_EQ(users.code, 200) << users.body.substr(0, 300);
  EXPECT_LE(users.body.size(), std::size_t{1'000'000});

  // The busiest honest agent loses nothing, two hours of backlog sent at once included.
  const std::string honest = enrol("honest");
  const std::int64_t kept = agentOf(honest).Host;
  const base::Time back = hour;
  for (int p = 0; p < 2; ++p) {
    json samples = json::array();
    for (int i = p * 240; i < p * 240 + 240; ++i) {
      samples.push_back({{"ts", base::json_time(back + std::chrono::seconds(15 * i))},
                         {"extra", honestExtra(i)}});
    }
    const Reply r = push(honest, {{"samples", samples}});
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.value(), json({{"dropped", 0}, {"stored", 240}}));
  }
  std::cout << "honest: " << fileBytes(*st, kept, back) << " bytes for two hours\n";
  (void)host;
}

// An honest agent keeps every reading at any interval it reads at, however its readings fall
// against the clock: a 1-s agent, a 5-s one, and a 10-s one whose readings straddle the 10-s
// marks of the clock (a millisecond before one, a millisecond after the next).
TEST_F(PushBounds, HonestAgentsKeepEveryReading) {
  const base::Time hour =
      base::from_millis(base::to_millis(now() - std::chrono::hours(3)) / 3'600'000 * 3'600'000);
  struct Case {
    const char* name;
    int interval;  // seconds, as the agent says
    int readings;
    std::chrono::milliseconds jitter;  // each reading this much early or late, in turn
  } cases[] = {
      {"every second for a minute", 1, 60, 200ms},
      {"every 5 s for ten minutes", 5, 120, 900ms},
      {"every 10 s on the clock's marks", 10, 180, 1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cred = enrol(std::string("honest-") + std::to_string(c.interval));
    json samples = json::array();
    for (int i = 1; i <= c.readings; ++i) {
      const auto at = hour + std::chrono::seconds(c.interval * i) + (i % 2 ? -c.jitter : c.jitter);
      samples.push_back({{"ts", base::json_time(at)}, {"cpu", i}});
    }
    const Reply r = push(cred, {{"interval", c.interval}, {"samples", samples}});
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.value(), json({{"dropped", 0}, {"stored", c.readings}}));
    // The same readings again are all refused, and counted for the operator.
    const Reply again = push(cred, {{"interval", c.interval}, {"samples", samples}});
    EXPECT_EQ(again.value(), json({{"dropped", c.readings}, {"stored", 0}}));
    EXPECT_EQ(srv->refusedOf(agentOf(cred).Host), c.readings);
  }
}

// What an agent's account names cost in memory is bounded: a week's backfill of samples, each
// naming accounts never seen before, leaves the store caching a bounded few of their ids.
TEST_F(PushBounds, AccountNamesDoNotStayInMemory) {
  const std::string cred = enrol("backfill");
  const base::Time start =
      base::from_millis(base::to_millis(now() - std::chrono::hours(30)) / 3'600'000 * 3'600'000);
  int name = 0;
  for (int h = 0; h < 24; ++h) {
    json samples = json::array();
    for (int i = 0; i < 6; ++i) {
      json users = json::array();
      for (int u = 0; u < 300; ++u) {
        users.push_back({{"name", longName(name++, 32)}, {"uid", u}, {"cpu", 1}, {"n", 1}});
      }
      samples.push_back(
          {{"ts", base::json_time(start + std::chrono::hours(h) + std::chrono::seconds(15 * i))},
           {"extra", {{"users", users}}}});
    }
    const Reply r = push(cred, {{"interval", 15}, {"samples", samples}});
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
    ASSERT_EQ(r.value()["stored"], 6);
  }
  EXPECT_LE(store::cachedAccountIDs(*st), 2 * store::kSampleAccounts) << name << " names pushed";
}

// The last values an agent's extra keys had are a bounded cache too: two days of backfill in
// which every sample names keys never seen before leave a bounded few marks per host, while
// the keys something reads keep theirs and every sample is stored.
TEST_F(PushBounds, FreshExtraKeysOverManyHoursStayBounded) {
  const std::string cred = enrol("fresh-keys");
  const base::Time start =
      base::from_millis(base::to_millis(now() - std::chrono::hours(50)) / 3'600'000 * 3'600'000);
  int key = 0;
  for (int h = 0; h < 48; h += 4) {
    json samples = json::array();
    for (int i = 0; i < 4 * 60; ++i) {
      json extra = json::object();
      extra["uptime"] = 1000;
      extra["temps"] = json::array({json{{"name", "cpu"}, {"c", 40}}});
      for (int k = 0; k < 16; ++k) extra["k" + std::to_string(key++)] = k;
      samples.push_back(
          {{"ts", base::json_time(start + std::chrono::hours(h) + std::chrono::minutes(i))},
           {"extra", extra}});
    }
    const Reply r = push(cred, {{"interval", 60}, {"samples", samples}});
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
    ASSERT_EQ(r.value()["stored"], 4 * 60);
  }
  EXPECT_LE(store::cachedExtraMarks(*st), 2 * store::kSampleOtherKeys + 2) << key << " keys pushed";
}

// What a host's last reading is read back as, once its pushes are a day old, is as large as one
// sample may be, however many keys the month file holds: an agent naming 16 new keys on every
// sample for hours costs the same reads of the file after 60 samples as after 180, and the
// reading holds the keys something reads and at most kSampleOtherKeys others.
TEST_F(PushBounds, TheLastReadingOfManyFreshKeysIsOneSamplesSize) {
  const std::string cred = enrol("fresh-reading");
  const std::int64_t host = agentOf(cred).Host;
  st->Now = clock.clock();
  // Three hours back, out of a month's last hour so the reading a day later finds its file.
  base::Time start = base::from_millis(base::to_millis(now() - 3h) / 3'600'000 * 3'600'000);
  if (store::monthKey(start) != store::monthKey(start + 3h)) start -= 3h;
  int key = 0;
  auto pushHour = [&](int h) {
    json samples = json::array();
    for (int i = 0; i < 60; ++i) {
      json extra = json::object();
      extra["uptime"] = 1000 + 60 * i;
      extra["temps"] = json::array({json{{"name", "cpu"}, {"c", 40}}});
      for (int k = 0; k < 16; ++k) extra["k" + std::to_string(key++)] = json::array({k, k + 1});
      samples.push_back({{"ts", base::json_time(start + std::chrono::minutes(20 * h) +
                                                std::chrono::seconds(15 * i))},
                         {"extra", extra}});
    }
    const Reply r = push(cred, {{"interval", 15}, {"samples", samples}});
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
  };
  // The month file's reads for one look at the last reading, a day after the pushes.
  auto look = [&](json& extra) {
    clock.advance(25h);
    auto f = st->month(host, store::monthKey(start), store::kKindMetrics, false);
    EXPECT_TRUE(f && *f);
    const std::uint64_t before = (*f)->db().stats().statements;
    auto last = store::LastSample(*st, store::Global(), host);
    EXPECT_TRUE(last) << last.error().message();
    if (last) extra = json::parse(last->Extra, nullptr, false);
    const std::uint64_t reads = (*f)->db().stats().statements - before;
    clock.advance(-25h);
    return reads;
  };
  json extra;
  pushHour(0);
  const std::uint64_t few = look(extra);
  pushHour(1);
  pushHour(2);
  EXPECT_EQ(look(extra), few) << key << " keys pushed";
  ASSERT_TRUE(extra.is_object()) << extra.dump().substr(0, 200);
  EXPECT_EQ(extra.size(), store::kSampleOtherKeys + 2) << extra.dump().substr(0, 400);
  EXPECT_EQ(extra.value("temps", json()), json::array({json{{"name", "cpu"}, {"c", 40}}}));
  EXPECT_TRUE(extra.contains("uptime"));
}

}  // namespace
}  // namespace kestrane::ingress::testing
