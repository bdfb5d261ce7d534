// The machine checks read what the host's agent pushed: the presets follow the hardware the
// readings show, and each reader judges a reading fresh while it is younger than 180 s.
#include <gtest/gtest.h>

#include <map>

#include "fixture.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/targets.hpp"
#include "store/results/results.hpp"
#include "store/results/samples.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

class HostReaders : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    st->Now = [this] { return now(); };
  }
  // A host with an enrolled agent reporting the facts.
  std::int64_t agentHost(const std::string& name, const json& info) {
    const auto id = host(name, {"127.0.0.2"});
    auto token = store::CreateJoinToken(*st, store::Global(), name, "", 1h, now());
    EXPECT_TRUE(token) << token.error().message();
    auto enrolled = store::Enrol(*st, token->secret, name, "1.0", info, now());
    EXPECT_TRUE(enrolled) << enrolled.error().message();
    return id;
  }
  void pushSample(std::int64_t host, store::Sample s) {
    auto r = store::AddSamples(*st, host, std::vector<store::Sample>{s});
    ASSERT_TRUE(r) << r.error().message();
  }
  std::map<std::string, store::Monitor> presets(std::int64_t host) {
    store::MonitorFilter f;
    f.Host = host;
    auto ms = store::Monitors(*st, store::Global(), f);
    EXPECT_TRUE(ms);
    std::map<std::string, store::Monitor> out;
    for (auto& m : ms.value_or(std::vector<store::Monitor>{})) out[m.Source] = m;
    return out;
  }
  // Runs the check now and gives the result it stored.
  checks::Result run(std::int64_t target) {
    EngineImpl& e = core();
    e.execute(base::Context::background(), e.live(target), scheduler::Run{}, now());
    store::ResultFilter f;
    f.Target = target;
    f.From = now() - 1h;
    f.To = now() + 1s;
    auto stored = store::Results(*st, store::Global(), f, now());
    EXPECT_TRUE(stored);
    if (!stored || stored->empty()) return {};
    return stored->back();
  }
};

TEST_F(HostReaders, ReadingsBringPresetsAndFeedTheLoadCheck) {
  const auto id = agentHost("box", {{"cores", 4}});
  make();
  ASSERT_TRUE(eng->ApplyHostPreset(store::Global(), "box", now()));
  EXPECT_FALSE(presets(id).contains("preset:raid"));  // nothing pushed yet

  store::Sample s;
  s.TS = now();
  s.Load1 = 157;
  s.Extra = R"({"raid":[{"name":"md0","level":"raid1","state":"clean","devices":2,"active":2}],)"
            R"("temps":{"cpu":51}})";
  pushSample(id, s);
  ASSERT_TRUE(eng->ApplyHostPreset(store::Global(), "box", now()));
  auto p = presets(id);
  ASSERT_TRUE(p.contains("preset:raid"));
  ASSERT_TRUE(p.contains("preset:temp"));
  EXPECT_EQ(p["preset:raid"].Name, "box RAID");
  EXPECT_EQ(p["preset:temp"].Name, "box temperature");

  ASSERT_TRUE(core().load());
  const checks::Result fresh = run(p["preset:load"].Target);
  EXPECT_NE(fresh.Status, "unknown") << fresh.Error;
  EXPECT_DOUBLE_EQ(json::parse(fresh.Extra)["load1"].get<double>(), 1.57);

  advance(181s);
  const checks::Result stale = run(p["preset:load"].Target);
  EXPECT_EQ(stale.Status, "unknown");
}

// A second monitor on a machine check asking for a higher limit does not silence the warning
// the check's own limit gives the first; a lower limit of its own still counts.
TEST_F(HostReaders, LoadLimitIsTheLowestAnyWatcherAsksFor) {
  const auto id = agentHost("box", {{"cores", 4}});
  store::Sample s;
  s.TS = now();
  s.Load1 = 240;
  s.Load15 = 240;  // 0.6 per thread: past the check's own warning at 0.5
  pushSample(id, s);
  make();
  ASSERT_TRUE(eng->ApplyHostPreset(store::Global(), "box", now()));
  const std::int64_t load = presets(id)["preset:load"].Target;
  auto t = store::TargetByID(*st, store::Global(), load);
  ASSERT_TRUE(t);
  auto watch = [&](const std::string& name, const json& thresholds) {
    store::Monitor m;
    m.Name = name;
    m.Thresholds = thresholds.dump();
    ASSERT_TRUE(store::CreateMonitor(*st, store::Global(), m, *t, now()));
  };
  watch("a patient watcher", {{"load_warn", 0.9}});
  ASSERT_TRUE(core().load());
  EXPECT_EQ(run(load).Status, "degraded");

  watch("an eager watcher", {{"load_warn", 0.3}});
  ASSERT_TRUE(core().load());
  advance(1s);  // a result of its own time, read back as the latest
  const checks::Result eager = run(load);
  EXPECT_EQ(eager.Status, "degraded");
  EXPECT_NE(eager.Error.find("warning at 1.20"), std::string::npos) << eager.Error;
}

TEST_F(HostReaders, FreshStaleAndMissingReadings) {
  const auto id = agentHost(
      "box", {{"cores", 4}, {"disks", json::array({{{"name", "sda"}, {"health", "passed"}}})}});
  store::Sample s;
  s.TS = now();
  s.Load1 = 10;
  s.Extra = R"({"mounts":[{"path":"/","total":10000000000,"used":1000000000}],"uptime":100,)"
            R"("raid":[{"name":"md0","level":"raid1","state":"clean","devices":2,"active":2}],)"
            R"("temps":{"cpu":40}})";
  pushSample(id, s);
  make();
  ASSERT_TRUE(eng->ApplyHostPreset(store::Global(), "box", now()));
  auto p = presets(id);
  ASSERT_TRUE(core().load());
  const char* kinds[] = {"preset:load", "preset:disk",   "preset:raid",
                         "preset:temp", "preset:uptime", "preset:smart"};
  // 179 s: every reading fresh; 180 s: every reading stale (the drives' age is the agent's
  // last report, here its enrolment at the sample's time).
  advance(179s);
  for (const char* k : kinds) {
    ASSERT_TRUE(p.contains(k)) << k;
    const auto r = run(p[k].Target);
    EXPECT_NE(r.Status, "unknown") << k << ": " << r.Error;
  }
  advance(1s);
  for (const char* k : kinds) EXPECT_EQ(run(p[k].Target).Status, "unknown") << k;

  // A later sample does not make the drives fresh: their age is the agent's.
  advance(1s);
  s.TS = now();
  pushSample(id, s);
  EXPECT_EQ(run(p["preset:smart"].Target).Status, "unknown");
  EXPECT_NE(run(p["preset:load"].Target).Status, "unknown");
}

}  // namespace
}  // namespace kestrane::engine
