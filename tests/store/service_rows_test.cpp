// The services listing's reads: which check rows and monitors they give, in what order, under
// which scope; and which incidents read as open and acknowledged.
#include "store/inventory/service_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::int64_t>;

// Puts "port:" in front of the key, so port("a:25") gives the key "port:a:25". With owner_host
// left at 0 the target names no host of its own, and a monitor made on it is tied to a host only
// through its own Host.
Target port(const std::string& key, std::int64_t owner_host = 0) {
  return Target{.Kind = "port", .Key = "port:" + key, .OwnerHost = owner_host};
}

// The seeded monitors differ in how they reach a host: pinned by Host, owned through the target's
// OwnerHost, a core preset by Source, or none of these, plus one paused and one archived. A
// changed seed shifts the expected lists of several tests.
class ServiceRowsTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (HasFatalFailure()) return;
    a = host("a");
    b = host("b");
    // Due in the opposite order of creation, so that the order is the rows' and not the ids'.
    pinnedA = create(Monitor{.Name = "a smtp", .Host = a}, port("a:25"), 40s);
    pinnedB = create(Monitor{.Name = "b smtp", .Host = b}, port("b:25"), 30s);
    // Has no Host of its own, only a target owned by host a. It therefore belongs among the checks
    // but not among the monitors.
    ownedA = create(Monitor{.Name = "a load"},
                    Target{.Kind = "load", .Key = "load:a", .OwnerHost = a}, 20s);
    // No host here: the "preset:core:" prefix of the source is what brings it into the global
    // lists, and host scopes do not see it.
    core = create(Monitor{.Name = "ns1", .Source = "preset:core:ns1"}, port("ns1:53"), 10s);
    // Due before the four checks expected globally, so it would lead that list if a monitor with
    // neither host nor core source got in.
    loose = create(Monitor{.Name = "loose"}, port("loose:80"), 5s);
    paused = create(Monitor{.Name = "a paused", .Host = a}, port("a:110"), 1s);
    // Disabling drops the check from ServiceChecks, while ServiceMonitors still lists the monitor.
    EXPECT_TRUE(SetMonitorEnabled(st(), Global(), paused.ID, false, now_));
    gone = create(Monitor{.Name = "a gone", .Host = a}, port("a:143"), 2s);
    EXPECT_TRUE(ArchiveMonitor(st(), Global(), gone.ID, now_));
  }
  std::int64_t host(const std::string& name) {
    auto r = PutHost(st(), Global(), Host{.Name = name}, now_);
    EXPECT_TRUE(r);
    return r ? r->host.ID : 0;
  }
  // A monitor whose check last ran now, down for 12 ms, and is due after `due`.
  Monitor create(Monitor m, const Target& t, base::Duration due) {
    // The new monitor's Target id keys the check update that follows, so a failed creation has to
    // return before it.
    auto r = CreateMonitor(st(), Global(), std::move(m), t, now_);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return Monitor{};
    EXPECT_TRUE(UpdateCheck(st(),
                            CheckUpdate{.Target = r->Target,
                                        .LastRun = now_,
                                        .NextDue = now_ + due,
                                        .LastStatus = "down",
                                        .LastError = "refused",
                                        .LastTotal = 12ms,
                                        .LastRTT = 3ms},
                            now_));
    return *r;
  }
  // Keeps the order of the rows, so comparing vectors tests order as well as membership. A failed
  // read gives an empty list, but the expectation above has then already failed the test, even
  // where an empty list is wanted.
  V targets(const Scope& actor) {
    auto r = ServiceChecks(st(), actor);
    EXPECT_TRUE(r) << r.error().message();
    V out;
    if (r) {
      for (const ServiceCheck& c : *r) out.push_back(c.Target);
    }
    return out;
  }
  V monitors(const Scope& actor) {
    auto r = ServiceMonitors(st(), actor);
    EXPECT_TRUE(r) << r.error().message();
    V out;
    if (r) {
      for (const ServiceMonitor& m : *r) out.push_back(m.ID);
    }
    return out;
  }

  std::int64_t a = 0, b = 0;
  // Copies taken at creation: paused and gone do not reflect the later disabling and archiving, so
  // use them for their ids.
  Monitor pinnedA, pinnedB, ownedA, core, loose, paused, gone;
};

TEST_F(ServiceRowsTest, ChecksOfVisibleMachinesAndCorePresetsSoonestDueFirst) {
  const Scope onA = scope_of("host", {a});
  // Globally the dues are core 10 s, ownedA 20 s, pinnedB 30 s and pinnedA 40 s. Host a keeps the
  // 20 s and 40 s rows.
  const struct {
    const char* name;
    Scope actor;
    V want;
  } cases[] = {
      {"global", Global(), {core.Target, ownedA.Target, pinnedB.Target, pinnedA.Target}},
      {"host a", onA, {ownedA.Target, pinnedA.Target}},
      {"host b", scope_of("host", {b}), {pinnedB.Target}},
      {"customer of nothing", scope_of("customer", {customer("nobody")}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(targets(c.actor), c.want);
  }

  auto rows = ServiceChecks(st(), onA);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const ServiceCheck& load = (*rows)[0];
  EXPECT_EQ(load.Kind, "load");
  EXPECT_EQ(load.OwnerHost, a);
  EXPECT_EQ(load.LastStatus, "down");
  EXPECT_EQ(load.LastError, "refused");
  EXPECT_EQ(base::to_millis(load.LastRun), base::to_millis(now_));
  EXPECT_EQ(load.LastTotal, 12ms);
  EXPECT_EQ(load.LastRTT, 3ms);
  EXPECT_EQ((*rows)[1].OwnerHost, 0) << "a service check belongs to its host through its pin";
}

TEST_F(ServiceRowsTest, MonitorsPinnedOrCoreByNameThenID) {
  // Shares its name with pinnedA, so the ID has to break the tie, and being created later it comes
  // second. Its due time of 50 s plays no part in this order.
  const Monitor twin = create(Monitor{.Name = "a smtp", .Host = a}, port("a:587"), 50s);
  const struct {
    const char* name;
    Scope actor;
    V want;
  } cases[] = {
      {"global", Global(), {paused.ID, pinnedA.ID, twin.ID, pinnedB.ID, core.ID}},
      {"host a", scope_of("host", {a}), {paused.ID, pinnedA.ID, twin.ID}},
      {"host b", scope_of("host", {b}), {pinnedB.ID}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monitors(c.actor), c.want);
  }
  // The listing keeps the ones Monitors gives, in its order.
  auto all = Monitors(st(), Global(), MonitorFilter{});
  ASSERT_TRUE(all);
  V kept;
  for (const Monitor& m : *all) {
    // The archived monitor has a host too, so the equality below also relies on Monitors leaving
    // it out under a default filter.
    if (m.Host != 0 || m.Source.starts_with("preset:core:")) kept.push_back(m.ID);
  }
  EXPECT_EQ(monitors(Global()), kept);
}

TEST_F(ServiceRowsTest, OpenAcknowledgedIncidentsTheActorSees) {
  const auto open = [&](const Monitor& m) {
    auto r = OpenIncident(st(), m.Target, now_, "critical", "refused", "", "");
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : 0;
  };
  const std::int64_t ackedA = open(pinnedA);
  const std::int64_t plainA = open(ownedA);
  const std::int64_t ackedB = open(pinnedB);
  const std::int64_t resolved = open(core);
  // The acknowledgement comes before the resolving, so the core incident is acknowledged and is
  // left out of the results only because it is no longer open.
  for (const std::int64_t id : {ackedA, ackedB, resolved}) {
    ASSERT_TRUE(AckIncident(st(), Global(), id, "admin", "", now_));
  }
  ASSERT_TRUE(ResolveIncident(st(), resolved, now_));
  // The last id matches no incident and must be dropped without an error. plainA is open but never
  // acknowledged, so it must not come back either.
  const V all = {ackedA, plainA, ackedB, resolved, 999999};
  // Host a loses ackedB to its scope. Asking for no ids gives an empty set, not every acknowledged
  // incident.
  const struct {
    const char* name;
    Scope actor;
    V ids;
    std::set<std::int64_t> want;
  } cases[] = {
      {"global", Global(), all, {ackedA, ackedB}},
      {"host a", scope_of("host", {a}), all, {ackedA}},
      {"none asked", Global(), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OpenAckedIncidents(st(), c.actor, c.ids);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace kestrane::store::testing
