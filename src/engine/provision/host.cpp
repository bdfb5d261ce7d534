// Host presets: a reachability check for every machine, and the machine checks that read an
// agent's reports for machines that run one.
#include <map>

#include "base/text.hpp"
#include "checks/host_readings.hpp"
#include "checks/ping.hpp"
#include "engine/impl.hpp"
#include "engine/provision/names.hpp"
#include "store/frame/scope.hpp"
#include "store/frame/store.hpp"
#include "store/inventory/agents.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/results/sample_readers.hpp"

namespace kestrane::engine {

namespace {

constexpr int kPingTimeout = 10;
constexpr int kMachineTimeout = 5;

}  // namespace

base::Result<std::unique_ptr<NamedLocks::Held>> EngineImpl::lockHost(std::string_view name) {
  // Host presets and packs only read and write the store: a wait this long means a stuck
  // store, and the caller is better told than kept.
  const base::Context wait = base::Context::background().with_timeout(kHostLockWait);
  const std::string key = base::to_lower(name);
  return hostLocks_.lock(wait, key, "provisioning of host " + key);
}

base::Result<void> EngineImpl::ApplyHostPreset(const store::Scope& actor, std::string_view name,
                                               base::Time now) {
  // An enrolment, the housekeeping and an API request may all apply the presets (or a pack) of
  // one host at once; each would see the other's monitor missing and create it again.
  auto held = lockHost(name);
  if (!held) return base::fail(held.error());
  auto found = store::HostByName(st_, actor, name);
  if (!found) return base::fail(found.error());
  const store::Host host = std::move(*found);

  const store::Scope global = store::Global();
  store::MonitorFilter filter;
  filter.Host = host.ID;
  auto monitors = store::Monitors(st_, global, filter);
  if (!monitors) return base::fail(monitors.error());
  std::map<std::string, store::Monitor> existing;
  for (auto& m : *monitors) existing[m.Source] = m;

  // Only a change asks for a rebuild: housekeeping applies the presets every minute.
  ReloadAsk changed{*this, false};
  auto create = [&](std::string_view source, std::string suffix, const store::Target& target,
                    int timeout, std::string thresholds = {}) -> base::Result<void> {
    store::Monitor m;
    m.Name = host.Name + suffix;
    m.Host = host.ID;
    m.Timeout = timeout;
    m.Thresholds = std::move(thresholds);
    m.Source = std::string(source);
    auto made = store::CreateMonitor(st_, global, m, target, now);
    if (!made) return base::fail(made.error());
    existing[m.Source] = *made;
    changed.wanted = true;
    return {};
  };

  checks::PingParams ping;
  ping.Host = host.Addresses.empty() ? host.Name : host.Addresses.front();
  if (auto it = existing.find("preset:ping"); it != existing.end()) {
    if (auto t = store::TargetByID(st_, global, it->second.Target)) {
      const auto params = objectOf(t->Params);
      const auto h = params.find("host");
      const std::string pinged = h != params.end() && h->is_string() ? h->get<std::string>() : "";
      if (!pingStillDeclared(pinged, host)) {
        auto moved = store::RetargetMonitor(st_, global, it->second.ID,
                                            targetOf("ping", ping, host.ID), now);
        if (!moved) return base::fail(moved.error());
        changed.wanted = true;
      }
    }
  } else if (auto r = create("preset:ping", " ping", targetOf("ping", ping, host.ID), kPingTimeout);
             !r) {
    return r;
  }

  auto missing = [&](std::string_view source) { return !existing.contains(std::string(source)); };

  if (store::AgentByHost(st_, host.ID)) {
    if (missing("preset:load")) {
      checks::LoadParams p;
      p.Host = host.Name;
      if (auto r = create("preset:load", " load", targetOf("load", p, host.ID), kMachineTimeout);
          !r) {
        return r;
      }
    }
    if (missing("preset:uptime")) {
      checks::UptimeParams p;
      p.Host = host.Name;
      // Advisory: a long uptime never counts against the host's status.
      if (auto r = create("preset:uptime", " uptime", targetOf("uptime", p, host.ID),
                          kMachineTimeout, R"({"core":false})");
          !r) {
        return r;
      }
    }
    if (missing("preset:disk")) {
      checks::DiskParams p;
      p.Host = host.Name;
      if (auto r =
              create("preset:disk", " disk space", targetOf("disk", p, host.ID), kMachineTimeout);
          !r) {
        return r;
      }
    }
  }

  // The agent is read again: it may have gone (or come) since the group above.
  if (auto agent = store::AgentByHost(st_, host.ID)) {
    if (missing("preset:smart") && smartAsked(agent->Info)) {
      checks::SMARTParams p;
      p.Host = host.Name;
      if (auto r =
              create("preset:smart", " drives", targetOf("smart", p, host.ID), kMachineTimeout);
          !r) {
        return r;
      }
    }
  }

  // RAID and temperature checks come once the agent's readings show that hardware.
  if (store::AgentByHost(st_, host.ID)) {
    std::vector<checks::RAIDArray> arrays;
    std::map<std::string, std::int64_t> sensors;
    if (auto last = store::LastSample(st_, global, host.ID); last && !base::is_zero(last->TS)) {
      const auto extra = objectOf(last->Extra);
      auto keyText = [&extra](const char* key) {
        auto it = extra.find(key);
        return it == extra.end() ? std::string() : encode(*it).value_or(std::string());
      };
      arrays = checks::RAIDArraysOf(keyText("raid"));
      sensors = checks::SensorsOf(keyText("temps"));
    }
    if (missing("preset:raid") && !arrays.empty()) {
      checks::RAIDParams p;
      p.Host = host.Name;
      if (auto r = create("preset:raid", " RAID", targetOf("raid", p, host.ID), kMachineTimeout);
          !r) {
        return r;
      }
    }
    if (missing("preset:temp") && !sensors.empty()) {
      checks::TempParams p;
      p.Host = host.Name;
      if (auto r =
              create("preset:temp", " temperature", targetOf("temp", p, host.ID), kMachineTimeout);
          !r) {
        return r;
      }
    }
  }

  return {};
}

}  // namespace kestrane::engine
