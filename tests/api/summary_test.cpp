// The fleet summary over a small estate: classification, order of wrongness, host services,
// core services and the entry of sites without a listed host.
#include "engine/settle/summary.hpp"

#include "api/fixture.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

// Checks how the engine condenses stored hosts, sites and monitors into one summary, both as a
// struct and as JSON. The helpers write rows straight to the store, each with a chosen status, so
// no probe has to run. The large test writes its estate first, then sets the blind state, the
// engine's clock and the loaded core, and only then asks for a summary. It repeats the request
// under narrower scopes over the same rows. The expected totals are tied to each other, so one
// more site or monitor shifts several of them.
class SummaryTest : public APITest {
 protected:
  std::int64_t host(const std::string& name, const std::string& status) {
    store::Host h;
    h.Name = name;
    auto put = store::PutHost(*st, store::Global(), h, now);
    EXPECT_TRUE(put) << put.error().message();
    EXPECT_TRUE(store::SetHostStatus(*st, put->host.ID, status, now - 1h));
    return put->host.ID;
  }
  std::int64_t site(const std::string& domain, const std::string& on, const std::string& status) {
    store::Site s;
    s.Domain = domain;
    auto put = store::PutSite(*st, store::Global(), s, on, "manual", now);
    EXPECT_TRUE(put) << put.error().message();
    // The reason is derived from the status, so a "down" site must later show "down because".
    EXPECT_TRUE(store::SetSiteStatus(*st, put->site.ID, status, status + " because", now - 2h));
    return put->site.ID;
  }
  // A monitor on a target of its own key, with the check row in the given state.
  store::Monitor monitor(const std::string& name, const std::string& kind, const std::string& key,
                         std::int64_t on_host, const std::string& source,
                         const std::string& state) {
    store::Target t;
    t.Kind = kind;
    // The key decides whether monitors share a target: two calls with kind "load" and key "3" both
    // give "load:3" and so meet on one check row.
    t.Key = kind + ":" + key;
    t.Params = "{}";
    store::Monitor m;
    m.Name = name;
    m.Host = on_host;
    m.Source = source;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, now);
    EXPECT_TRUE(made) << made.error().message();
    // An empty state leaves the check row alone, so a monitor added to an existing target keeps
    // the state written by the earlier one.
    if (!state.empty()) {
      store::CheckUpdate u;
      u.Target = made->Target;
      u.State = state;
      u.LastError = state + " error";
      EXPECT_TRUE(store::UpdateCheck(*st, u, now));
    }
    return *made;
  }
};

TEST_F(SummaryTest, EmptyScope) {
  auto s = eng->Summary(store::Global(), now);
  ASSERT_TRUE(s) << s.error().message();
  const json j = json::parse(engine::to_json(*s).dump());
  // With nothing to list, hosts and core are written as null and not as an empty array.
  EXPECT_TRUE(j["hosts"].is_null());
  EXPECT_TRUE(j["core"].is_null());
  EXPECT_EQ(j["sites"], 0);
  EXPECT_EQ(j["blind_since"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j.size(), 11u);  // every key but "blind_why"
}

TEST_F(SummaryTest, HostsSitesAndServices) {
  const auto web1 = host("web1", "degraded");
  host("web2", "ok");
  site("a.example", "web1", "degraded");
  site("b.example", "web1", "down");
  site("c.example", "web1", "recovering");
  site("d.example", "web1", "paused");
  site("e.example", "web1", "unknown");
  site("f.example", "web1", "external");
  site("g.example", "web1", "shielded");
  site("h.example", "web1", "suspended");
  site("u.example", "", "down");

  auto disk = monitor("web1 disk", "disk", "1", web1, "", "down");
  monitor("web1", "ping", "2", web1, "", "confirming");
  monitor("web1 aaa", "load", "3", web1, "", "degraded");
  monitor("web1 zzz", "load", "3", web1, "", "");  // same target: the later name wins
  monitor("web1 fine", "uptime", "4", web1, "", "ok");
  monitor("self", "self", "5", 0, "preset:core:self", "degraded");
  monitor("site check", "http", "6", 0, "", "down");  // neither pinned nor core

  auto inc =
      store::OpenIncident(*st, disk.Target, now - 5min, "critical", "", "disk full", "outage");
  ASSERT_TRUE(inc) << inc.error().message();
  ASSERT_TRUE(store::AckIncident(*st, store::Global(), inc->ID, "ann", "on it", now));
  // Ties the check row to the acknowledged incident, which is what the Acked check below relies
  // on. State and error are given again with the values monitor() wrote, since this is a fresh
  // update.
  store::CheckUpdate u;
  u.Target = disk.Target;
  u.Incident = inc->ID;
  u.State = "down";
  u.LastError = "down error";
  ASSERT_TRUE(store::UpdateCheck(*st, u, now));
  {
    // The blind fields are written under their mutex, and the inner block releases it before
    // load() and Summary() run.
    std::unique_lock lock(core().blind.mu);
    core().blind.on = true;
    core().blind.since = now - 3min;
    core().blind.reason = "no reference answers";
  }
  eng->Now = [this] { return now; };
  ASSERT_TRUE(core().load());

  auto s = eng->Summary(store::Global(), now);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Sites, 9);
  // b.example and u.example.
  EXPECT_EQ(s->Down, 2);
  // Recovering and shielded count as degraded too: a, c and g make 3. The paused, external and
  // suspended sites are in Sites but in none of these three counters.
  EXPECT_EQ(s->Degraded, 3);
  EXPECT_EQ(s->Unknown, 1);
  EXPECT_TRUE(s->Blind);
  EXPECT_EQ(s->BlindWhy, "no reference answers");

  ASSERT_EQ(s->Hosts.size(), 3u);
  const auto& h1 = s->Hosts[0];
  EXPECT_EQ(h1.Name, "web1");
  EXPECT_EQ(h1.Status, "degraded");
  EXPECT_EQ(h1.Sites, 8);
  std::vector<std::string> wrong;
  for (const auto& w : h1.Wrong) wrong.push_back(w.Domain);
  // Sorted by how wrong a site is, not by name: down, recovering, degraded, shielded. The unknown
  // site e.example is left out, as are the paused, external and suspended ones.
  EXPECT_EQ(wrong, (std::vector<std::string>{"b.example", "c.example", "a.example", "g.example"}));
  EXPECT_EQ(h1.Wrong[0].Reason, "down because");

  std::vector<std::string> svcs;
  for (const auto& v : h1.Services) svcs.push_back(v.Name + "=" + v.Status);
  // The host's name is cut from the front of the monitor's, so "web1 disk" becomes "disk"; the
  // monitor named just "web1" shows its kind, "ping". The uptime check is ok and is left out, and
  // the two load monitors give one entry.
  EXPECT_EQ(svcs, (std::vector<std::string>{"disk=down", "ping=confirming", "zzz=degraded"}));
  EXPECT_TRUE(h1.Services[0].Acked);
  EXPECT_EQ(h1.Services[0].Host, "web1");
  EXPECT_EQ(h1.Services[0].Reason, "down error");
  EXPECT_FALSE(h1.Services[1].Acked);

  EXPECT_EQ(s->Hosts[1].Name, "web2");
  EXPECT_TRUE(s->Hosts[1].Wrong.empty());
  // Sites without a host are gathered in a last entry with ID 0 and no name, whose status stays
  // "ok" although its site is down.
  EXPECT_EQ(s->Hosts[2].ID, 0);
  EXPECT_EQ(s->Hosts[2].Name, "");
  EXPECT_EQ(s->Hosts[2].Status, "ok");
  ASSERT_EQ(s->Hosts[2].Wrong.size(), 1u);
  EXPECT_EQ(s->Hosts[2].Wrong[0].Domain, "u.example");

  ASSERT_EQ(s->Core.size(), 1u);
  EXPECT_EQ(s->Core[0].Name, "self");
  EXPECT_EQ(s->Core[0].Host, "");
  // Three services on web1 plus the core one make 4. The failing "site check" is not counted,
  // having neither a host nor a core source.
  EXPECT_EQ(s->InfraWrong, 4);
  // Seven monitors were made, but the two load monitors share a target.
  EXPECT_EQ(s->Targets, 6);

  const json j = json::parse(engine::to_json(*s).dump());
  EXPECT_TRUE(j["hosts"][1]["wrong"].is_array());
  // In the same host entry an empty "wrong" is an array while empty services are null, so readers
  // must handle both forms.
  EXPECT_TRUE(j["hosts"][1]["services"].is_null());
  EXPECT_EQ(j["hosts"][0]["services"][0]["acked"], true);
  EXPECT_FALSE(j["hosts"][0]["services"][1].contains("acked"));
  EXPECT_EQ(j["blind_why"], "no reference answers");

  // A scope limited to one site sees that site, its host, and no core service.
  auto scoped = eng->Summary(scope_of("site", {3}, false), now);
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(scoped->Sites, 1);
  ASSERT_EQ(scoped->Hosts.size(), 1u);
  EXPECT_EQ(scoped->Hosts[0].Name, "web1");
  // Site 3 is c.example, the third one created; its recovering status makes it the one wrong site
  // here.
  EXPECT_EQ(scoped->Hosts[0].Wrong.size(), 1u);
  EXPECT_TRUE(scoped->Core.empty());

  // A limited reader counts the targets of its own monitors, not the fleet's.
  const std::vector<std::pair<store::Scope, int>> counts = {
      {scope_of("site", {3}, false), 1},  // its host's ping
      {scope_of("host", {web1}, false), 4},
  };
  // The host scope covers five monitors on web1 but 4 targets: disk, ping, load and uptime.
  for (const auto& [sc, want] : counts) {
    auto r = eng->Summary(sc, now);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Targets, want);
  }
}

}  // namespace
}  // namespace kestrane::api::testing
