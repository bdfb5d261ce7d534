// The machine checks: each reads what the host's agent last reported (its machine facts and
// its latest sample), works out whether that is fresh, and hands it to its kind's verdict.
// None of them fails: a missing agent, sample or key ends in the verdict's own "no data".
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "checks/host_readings.hpp"
#include "engine/impl.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/agents.hpp"
#include "store/results/sample_readers.hpp"

namespace kestrane::engine {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A reading counts as fresh while younger than this (exactly this old is stale).
constexpr base::Duration kFresh = 180s;

struct freshness {
  bool fresh = false;
  base::Duration age{};
};

freshness freshnessOf(base::Time at, base::Time now) {
  if (base::is_zero(at)) return {};
  const base::Duration age = now - at;
  return {age < kFresh, age};
}

// The host's latest sample, when there is one with a time.
std::optional<store::Sample> latest(store::Store& st, std::int64_t host) {
  auto s = store::LastSample(st, store::Global(), host);
  if (!s || base::is_zero(s->TS)) return std::nullopt;
  return std::move(*s);
}

// One key of the sample's extra object as JSON text; empty when absent.
std::string extraKey(const std::optional<store::Sample>& s, const char* key) {
  if (!s) return {};
  const json extra = objectOf(s->Extra);
  auto it = extra.find(key);
  if (it == extra.end()) return {};
  return encode(*it).value_or(std::string());
}

freshness sampleFreshness(const std::optional<store::Sample>& s, base::Time now) {
  return s ? freshnessOf(s->TS, now) : freshness{};
}

}  // namespace

checks::Result EngineImpl::loadCheck(std::int64_t host, const checks::LoadParams& p,
                                     base::Time now) {
  std::int64_t threads = 0;
  std::int64_t cores = 0;
  if (auto agent = store::AgentByHost(st_, host)) {
    const json& info = agent->Info;
    auto count = [&info](const char* key) -> std::int64_t {
      auto it = info.find(key);
      if (it == info.end() || !it->is_number()) return 0;
      const double v = it->get<double>();
      // Bounded: a figure past any machine's thread count is no count.
      return v > 0 && v < 1e9 ? static_cast<std::int64_t>(v) : 0;
    };
    threads = count("threads");
    cores = count("cores");
    if (threads == 0) threads = cores;
  }
  const auto s = latest(st_, host);
  const freshness f = sampleFreshness(s, now);
  auto load = [&s](std::int64_t store::Sample::*m) {
    return s ? static_cast<double>((*s).*m) / 100.0 : 0.0;
  };
  return checks::Load(p, load(&store::Sample::Load1), load(&store::Sample::Load5),
                      load(&store::Sample::Load15), threads, cores, f.fresh, f.age, now);
}

checks::Result EngineImpl::uptimeCheck(std::int64_t host, const checks::UptimeParams& p,
                                       base::Time now) {
  bool reboot = false;
  std::string kernel;
  std::string latestKernel;
  if (auto agent = store::AgentByHost(st_, host)) {
    const json& info = agent->Info;
    if (auto it = info.find("reboot_required"); it != info.end() && it->is_boolean()) {
      reboot = it->get<bool>();
    }
    if (auto it = info.find("kernel"); it != info.end() && it->is_string()) {
      kernel = it->get<std::string>();
    }
    if (auto it = info.find("kernel_latest"); it != info.end() && it->is_string()) {
      latestKernel = it->get<std::string>();
    }
  }
  const auto s = latest(st_, host);
  base::Duration uptime{};
  if (s) {
    const json extra = objectOf(s->Extra);
    // Held below a century of seconds so that the duration cannot overflow.
    if (auto it = extra.find("uptime"); it != extra.end() && it->is_number_integer()) {
      const auto secs = it->get<std::int64_t>();
      if (secs > 0 && secs < 3'153'600'000) uptime = std::chrono::seconds(secs);
    }
  }
  return checks::Uptime(p, uptime, reboot, kernel, latestKernel, sampleFreshness(s, now).fresh,
                        now);
}

checks::Result EngineImpl::diskCheck(std::int64_t host, const checks::DiskParams& p,
                                     base::Time now) {
  const auto s = latest(st_, host);
  const freshness f = sampleFreshness(s, now);
  return checks::Disk(p, checks::VolumesOf(extraKey(s, "mounts")), f.fresh, f.age, now);
}

checks::Result EngineImpl::raidCheck(std::int64_t host, const checks::RAIDParams& p,
                                     base::Time now) {
  const auto s = latest(st_, host);
  const freshness f = sampleFreshness(s, now);
  return checks::RAID(p, checks::RAIDArraysOf(extraKey(s, "raid")), f.fresh, f.age, now);
}

checks::Result EngineImpl::tempCheck(std::int64_t host, const checks::TempParams& p,
                                     base::Time now) {
  const auto s = latest(st_, host);
  const freshness f = sampleFreshness(s, now);
  return checks::Temp(p, checks::SensorsOf(extraKey(s, "temps")), f.fresh, f.age, now);
}

checks::Result EngineImpl::smartCheck(std::int64_t host, const checks::SMARTParams& p,
                                      base::Time now) {
  checks::SMARTReading reading;
  // The drives come with the agent's facts, so their age is the agent's last report.
  if (auto agent = store::AgentByHost(st_, host)) {
    if (auto it = agent->Info.find("disks"); it != agent->Info.end()) {
      reading.Disks = checks::SMARTDisksOf(encode(*it).value_or(std::string()));
    }
    const freshness f = freshnessOf(agent->LastSeen, now);
    reading.Fresh = f.fresh;
    reading.Age = f.age;
  }
  return checks::SMART(p, reading, now);
}

}  // namespace kestrane::engine
