// Host presets (with and without an agent, after an address change) and core-check passes
// (server names, a user's zone monitor, renames, repeated servers, idempotence), and the
// installation of saved settings.
#include <gtest/gtest.h>

#include <map>

#include "checks/dns.hpp"
#include "checks/host_readings.hpp"
#include "checks/ping.hpp"
#include "checks/rdap.hpp"
#include "checks/self.hpp"
#include "engine/provision/names.hpp"
#include "fixture.hpp"
#include "store/access/settings.hpp"
#include "store/inventory/agents.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

// Runs host presets, core-check passes and the installation of saved settings against a test
// store, then compares the monitors and targets they leave there. A test declares its hosts,
// agents or settings, builds the engine with make(), applies, and reads the result back through
// ofHost() or core(), which key live monitors by their source. Each takeReload() returns whether a
// rebuild of the running plan was asked for and clears that request, so two calls in one test
// speak of different steps.
class Provisioning : public EngineTest {
 protected:
  // Live monitors selected by the filter, by source, each with its target.
  std::map<std::string, std::pair<store::Monitor, store::Target>> bySource(
      const store::MonitorFilter& f) {
    std::map<std::string, std::pair<store::Monitor, store::Target>> out;
    auto monitors = store::Monitors(*st, store::Global(), f);
    EXPECT_TRUE(monitors);
    for (const auto& m : *monitors) {
      auto t = store::TargetByID(*st, store::Global(), m.Target);
      EXPECT_TRUE(t);
      // The map holds one entry per source, so its size counts sources, not monitors. Monitors
      // sharing a source, such as those made by hand with none, would overwrite one another here.
      out[m.Source] = {m, *t};
    }
    return out;
  }
  std::map<std::string, std::pair<store::Monitor, store::Target>> ofHost(std::int64_t id) {
    store::MonitorFilter f;
    f.Host = id;
    return bySource(f);
  }
  std::map<std::string, std::pair<store::Monitor, store::Target>> core() {
    std::map<std::string, std::pair<store::Monitor, store::Target>> out;
    for (auto& [source, mt] : bySource({})) {
      // Host presets and monitors made by hand are dropped, so the sizes asserted on this map
      // count core checks alone.
      if (source.starts_with("preset:core:")) out[source] = mt;
    }
    return out;
  }
  // Enrols an agent for the host with the machine facts.
  void agent(const std::string& host_name, const json& info) {
    // Enrolment goes through the store alone: the engine is not told, so a test still has to apply
    // the preset or run the housekeeping to get the agent's checks.
    auto token = store::CreateJoinToken(*st, store::Global(), host_name, "", 1h, now());
    // A fatal assertion in a helper leaves only the helper. The calling test goes on and would
    // then fail on the missing agent checks.
    ASSERT_TRUE(token) << token.error().message();
    auto enrolled = store::Enrol(*st, token->secret, host_name, "1.0", info, now());
    ASSERT_TRUE(enrolled) << enrolled.error().message();
  }
  base::Result<void> applyHost(const std::string& name) {
    return eng->ApplyHostPreset(store::Global(), name, now());
  }
};

TEST_F(Provisioning, HostWithoutAgentGetsItsPingOnly) {
  const auto web1 = host("web1", {"127.0.0.2", "127.0.0.3"});
  const auto bare = host("bare", {});
  EngineImpl& e = make();
  ASSERT_TRUE(applyHost("web1"));
  ASSERT_TRUE(applyHost("bare"));
  auto w = ofHost(web1);
  ASSERT_EQ(w.size(), 1u);
  const auto& [ping, target] = w["preset:ping"];
  EXPECT_EQ(ping.Name, "web1 ping");
  EXPECT_EQ(ping.Timeout, 10);
  EXPECT_EQ(ping.Interval, 0);
  checks::PingParams p;
  // Of the two declared addresses the first is pinged. Comparing with a key built from PingParams
  // proves it without spelling out the key's format.
  p.Host = "127.0.0.2";
  EXPECT_EQ(target.Key, p.Key());
  EXPECT_EQ(target.OwnerHost, web1);
  // A host with no address is pinged by its name.
  EXPECT_EQ(ofHost(bare)["preset:ping"].second.Params, R"({"host":"bare"})");
  EXPECT_TRUE(e.takeReload());

  // Twice in a row: nothing written, no rebuild asked.
  ASSERT_TRUE(applyHost("web1"));
  // The flag was cleared just above, so this speaks of the second application only. A host preset
  // that writes nothing asks for nothing, unlike a core pass.
  EXPECT_FALSE(e.takeReload());
  // A name no host carries is an error, not an empty success.
  EXPECT_FALSE(applyHost("nobody"));
}

TEST_F(Provisioning, PingFollowsTheHostsAddresses) {
  const auto web1 = host("web1", {"127.0.0.2", "127.0.0.3"});
  EngineImpl& e = make();
  ASSERT_TRUE(applyHost("web1"));
  // A copy taken before the addresses change. The IDs in it tell a kept monitor or target from a
  // new one.
  const auto before = ofHost(web1)["preset:ping"];

  // The pinged address is still declared (second now): left alone.
  host("web1", {"127.0.0.4", "127.0.0.2"});
  (void)e.takeReload();
  ASSERT_TRUE(applyHost("web1"));
  EXPECT_FALSE(e.takeReload());
  EXPECT_EQ(ofHost(web1)["preset:ping"].second.ID, before.second.ID);

  // Gone from the host's addresses: the same monitor moves to the first address.
  host("web1", {"127.0.0.5"});
  ASSERT_TRUE(applyHost("web1"));
  EXPECT_TRUE(e.takeReload());
  const auto after = ofHost(web1)["preset:ping"];
  // The monitor keeps its ID and name while its target changes, so it was moved and not replaced.
  EXPECT_EQ(after.first.ID, before.first.ID);
  EXPECT_EQ(after.first.Name, "web1 ping");
  EXPECT_EQ(after.second.Params, R"({"host":"127.0.0.5"})");
}

// A write refused after the ping was made: the ping is planned all the same.
TEST_F(Provisioning, AFailedWriteHalfwayStillAsksForTheRebuild) {
  const auto web1 = host("web1", {"127.0.0.2"});
  // The agent makes the preset want four monitors, which leaves writes to refuse after the ping.
  agent("web1", json::object());
  EngineImpl& e = make();
  (void)e.takeReload();
  // One monitor write goes through and the next is refused.
  monitorsRefusedAfter(1);
  ASSERT_FALSE(applyHost("web1"));
  // The failed application does not undo what it wrote: the ping stays in the store, which is why
  // the rebuild must be asked for even when an error is returned.
  EXPECT_EQ(ofHost(web1).size(), 1u);
  EXPECT_TRUE(e.takeReload());
}

TEST_F(Provisioning, AgentHostGetsItsMachineChecks) {
  const auto plain = host("plain", {"127.0.0.2"});
  const auto disks = host("disks", {"127.0.0.3"});
  agent("plain", json::object());
  // The nested braces build an array holding one object, a drive with a reported health. That fact
  // alone earns this host its fifth check.
  agent("disks", {{"disks", json::array({{{"name", "sda"}, {"health", "passed"}}})}});
  make();
  ASSERT_TRUE(applyHost("plain"));
  ASSERT_TRUE(applyHost("disks"));

  auto p = ofHost(plain);
  // The four are ping, load, uptime and disk space. Empty machine facts are enough for them.
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(p["preset:load"].first.Name, "plain load");
  EXPECT_EQ(p["preset:load"].first.Timeout, 5);
  // Machine checks are keyed by the host's name, not by an address as the ping is.
  checks::LoadParams load;
  load.Host = "plain";
  EXPECT_EQ(p["preset:load"].second.Key, load.Key());
  EXPECT_EQ(p["preset:uptime"].first.Name, "plain uptime");
  // Uptime is stored with core set to false, the same mark that advisory pack checks carry.
  EXPECT_EQ(json::parse(p["preset:uptime"].first.Thresholds), json({{"core", false}}));
  EXPECT_EQ(p["preset:disk"].first.Name, "plain disk space");
  EXPECT_FALSE(p.contains("preset:smart"));

  auto d = ofHost(disks);
  EXPECT_EQ(d.size(), 5u);
  checks::SMARTParams smart;
  smart.Host = "disks";
  EXPECT_EQ(d["preset:smart"].second.Key, smart.Key());
  EXPECT_EQ(d["preset:smart"].first.Name, "disks drives");
}

TEST_F(Provisioning, HousekeepingCompletesAgentHostsOnly) {
  const auto with = host("with", {"127.0.0.2"});
  const auto without = host("without", {"127.0.0.3"});
  agent("with", json::object());
  EngineImpl& e = make();
  // Nothing applied the preset before this call, so the four monitors below come from the
  // housekeeping itself.
  e.housekeeping(base::Context::background(), now());
  EXPECT_EQ(ofHost(with).size(), 4u);
  // Applying the preset by hand would give this host a ping. The housekeeping passes over hosts
  // with no agent.
  EXPECT_TRUE(ofHost(without).empty());
}

// The question is whether a drive reports a health at all, not whether it is good: "failing"
// counts, while a missing list, a list of the wrong type and an empty health do not.
TEST(SmartAsked, ReadsTheDriveHealth) {
  EXPECT_FALSE(smartAsked(json::object()));
  EXPECT_FALSE(smartAsked({{"disks", "garbage"}}));
  EXPECT_FALSE(smartAsked({{"disks", json::array({{{"health", ""}}})}}));
  EXPECT_TRUE(smartAsked({{"disks", json::array({{{"health", "failing"}}})}}));
}

// ---- core checks ----

TEST_F(Provisioning, CorePassMakesNameServerDomainAndServiceChecks) {
  const auto ns1 = host("ns1.example.net", {"127.0.0.2"});
  // Server names and domains are trimmed, lowered and lose their final dot: " NS1.Example.NET. "
  // becomes ns1.example.net. The second list then repeats a known server, so two servers remain,
  // not three.
  ASSERT_TRUE(cfg.SetOverrides(
      {{"dns.nameservers", R"([{"name":"ours","servers":[" NS1.Example.NET. ","ns2.example.net"]},)"
                           R"({"name":"again","servers":["ns1.example.net"]}])"},
       {"dns.infra_domains", "Example.NET."}}));
  EngineImpl& e = make();
  ASSERT_TRUE(e.ApplyCoreChecks(now()));
  auto c = core();
  ASSERT_EQ(c.size(), 8u);  // 2 servers × 2 families, zone, registration, self, storage

  const auto& [v4, v4t] = c["preset:core:ns:ns1.example.net:4"];
  EXPECT_EQ(v4.Name, "ns1.example.net DNS IPv4");
  // The server's name equals a declared host's name, which links the monitor to that host. For
  // ns2, which no host is named after, the link stays 0.
  EXPECT_EQ(v4.Host, ns1);
  EXPECT_EQ(v4.Interval, 900);
  EXPECT_EQ(v4.Timeout, 20);
  checks::DNSParams p;
  // The name asked is the infrastructure domain and the server is only the resolver, so the check
  // tells whether ns1 answers for example.net.
  p.Name = "example.net";
  p.Types = {"SOA", "A", "AAAA"};
  p.Resolver = "ns1.example.net";
  p.Family = 4;
  p.NoAuthoritative = true;
  EXPECT_EQ(v4t.Key, p.Key());
  EXPECT_EQ(c["preset:core:ns:ns1.example.net:6"].first.Name, "ns1.example.net DNS IPv6");
  EXPECT_EQ(c["preset:core:ns:ns2.example.net:4"].first.Host, 0);

  checks::DNSParams zone;
  zone.Name = "example.net";
  // Both flags are part of the zone check. The next test builds the same parameters by hand to
  // collide with it.
  zone.AllNS = zone.DNSSEC = true;
  EXPECT_EQ(c["preset:core:zone:example.net"].second.Key, zone.Key());
  EXPECT_EQ(c["preset:core:zone:example.net"].first.Name, "example.net zone");
  checks::RDAPParams reg;
  reg.Domain = "example.net";
  EXPECT_EQ(c["preset:core:registration:example.net"].second.Key, reg.Key());
  EXPECT_EQ(c["preset:core:registration:example.net"].first.Interval, 86400);
  EXPECT_EQ(c["preset:core:self"].first.Name, "Kestrane itself");
  EXPECT_EQ(c["preset:core:self"].first.Interval, 30);
  EXPECT_EQ(c["preset:core:self"].second.Key, checks::SelfParams{}.Key());
  EXPECT_EQ(c["preset:core:storage"].first.Name, "Kestrane's state directory");
  EXPECT_EQ(c["preset:core:storage"].first.Interval, 300);
  EXPECT_EQ(c["preset:core:storage"].second.Key, checks::StorageParams{}.Key());
  EXPECT_TRUE(logged("core infrastructure checks\" created=8"));
  EXPECT_TRUE(e.takeReload());

  // A second pass creates nothing, logs nothing and still asks for a rebuild.
  const auto lines_before = lines().size();
  ASSERT_TRUE(e.ApplyCoreChecks(now()));
  EXPECT_EQ(lines().size(), lines_before);
  EXPECT_TRUE(e.takeReload());
  auto again = core();
  ASSERT_EQ(again.size(), 8u);
  // Equal IDs show that the second pass reused the monitors, where archiving and remaking them
  // would give the same sources and count.
  for (const auto& [source, mt] : c) EXPECT_EQ(again[source].first.ID, mt.first.ID) << source;
}

TEST_F(Provisioning, CorePassRestoresNamesAndLeavesUsersZones) {
  // A user's monitor already watches the zone key: no zone core monitor.
  checks::DNSParams zone;
  // These parameters give the same target key as the zone core check of infra.example, and that
  // match makes the pass stand back.
  zone.Name = "infra.example";
  zone.AllNS = zone.DNSSEC = true;
  store::Monitor mine;
  mine.Name = "my zone";
  ASSERT_TRUE(store::CreateMonitor(*st, store::Global(), mine, targetOf("dns", zone), now()));
  ASSERT_TRUE(
      cfg.SetOverrides({{"dns.nameservers", R"([{"name":"a","servers":["ns.infra.example"]}])"},
                        {"dns.infra_domains", "infra.example other.example"}}));
  EngineImpl& e = make();
  ASSERT_TRUE(e.ApplyCoreChecks(now()));
  auto c = core();
  EXPECT_FALSE(c.contains("preset:core:zone:infra.example"));
  // Only the zone check gives way to the user's. The registration check has another key and is
  // still made.
  EXPECT_TRUE(c.contains("preset:core:registration:infra.example"));
  EXPECT_TRUE(c.contains("preset:core:zone:other.example"));

  // Renamed by a person: a name server's name comes back, a zone's stays; the host appears.
  auto rename = [&](const std::string& source, const std::string& name) {
    // Starting from the stored monitor changes the name alone. The map c must have been read
    // before the rename.
    store::Monitor m = c[source].first;
    m.Name = name;
    ASSERT_TRUE(store::UpdateMonitor(*st, store::Global(), m, now()));
  };
  rename("preset:core:ns:ns.infra.example:4", "mine now");
  rename("preset:core:zone:other.example", "their zone");
  // Declared after the first pass, so the server's monitors had no host until the second pass
  // linked both families.
  const auto ns = host("ns.infra.example", {"127.0.0.2"});
  ASSERT_TRUE(e.ApplyCoreChecks(now()));
  c = core();
  EXPECT_EQ(c["preset:core:ns:ns.infra.example:4"].first.Name, "ns.infra.example DNS IPv4");
  EXPECT_EQ(c["preset:core:ns:ns.infra.example:4"].first.Host, ns);
  EXPECT_EQ(c["preset:core:ns:ns.infra.example:6"].first.Host, ns);
  EXPECT_EQ(c["preset:core:zone:other.example"].first.Name, "their zone");

  // Nothing asked for any more: only the service's own two stay.
  const auto old = c["preset:core:zone:other.example"].first.ID;
  ASSERT_TRUE(cfg.SetOverrides({}));
  ASSERT_TRUE(e.ApplyCoreChecks(now()));
  c = core();
  EXPECT_EQ(c.size(), 2u);
  EXPECT_TRUE(c.contains("preset:core:self"));
  EXPECT_TRUE(c.contains("preset:core:storage"));
  // The monitor is archived, not deleted: it is still found by its ID, with an archive time set. A
  // default time means live.
  EXPECT_NE(store::MonitorByID(*st, store::Global(), old)->Archived, base::Time{});
}

TEST_F(Provisioning, ConcurrentCorePassesMakeOneMonitorPerSource) {
  ASSERT_TRUE(cfg.SetOverrides(
      {{"dns.nameservers", R"([{"name":"a","servers":["ns1.x.example","ns2.x.example"]}])"},
       {"dns.infra_domains", "x.example"}}));
  EngineImpl& e = make();
  std::vector<std::jthread> passes;
  for (int i = 0; i < 4; ++i) {
    passes.emplace_back([&] { EXPECT_TRUE(e.ApplyCoreChecks(now())); });
  }
  // Destroying a jthread joins it, so all four passes have ended before the store is read.
  passes.clear();
  auto monitors = store::Monitors(*st, store::Global(), {});
  ASSERT_TRUE(monitors);
  std::map<std::string, int> per_source;
  // Counted straight from the store, because the map in core() would hide a second monitor of the
  // same source.
  for (const auto& m : *monitors) ++per_source[m.Source];
  // Two servers in two families make four, and the zone, registration, self and storage checks
  // make eight.
  EXPECT_EQ(per_source.size(), 8u);
  for (const auto& [source, n] : per_source) EXPECT_EQ(n, 1) << source;
}

TEST_F(Provisioning, ApplySettingsInstallsOrRefusesWhole) {
  EngineImpl& e = make();
  // The store takes the value unchecked. It is refused only when the settings are installed.
  ASSERT_TRUE(store::SetSetting(*st, store::Global(), "budget.global", "nonsense"));
  auto r = e.ApplySettings();
  ASSERT_FALSE(r);
  // The refusal comes before the core pass, so not even the two service checks exist yet.
  EXPECT_TRUE(core().empty());
  EXPECT_FALSE(e.takeReload());

  ASSERT_TRUE(store::SetSetting(*st, store::Global(), "budget.global", "7"));
  ASSERT_TRUE(store::SetSetting(*st, store::Global(), "dns.infra_domains", "y.example"));
  ASSERT_TRUE(e.ApplySettings());
  EXPECT_EQ(cfg.BudgetRates().global, 7);
  // No name servers are set, so the four are the zone and registration of y.example plus self and
  // storage.
  EXPECT_EQ(core().size(), 4u);
  EXPECT_TRUE(e.takeReload());
}

}  // namespace
}  // namespace kestrane::engine
