// The names of many targets read at once equal what the single reads give, scope by scope.
#include "store/inventory/target_names.hpp"

#include <gtest/gtest.h>

#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/targets.hpp"
#include "store/inventory_fixture.hpp"

namespace kestrane::store::testing {
namespace {

Target names_http(const std::string& url) {
  const std::string params = R"({"url":")" + url + R"("})";
  return Target{.Kind = "http", .Key = "http:" + params, .Params = params};
}

class TargetNamesTest : public InventoryTest {
 protected:
  Monitor create(Monitor m, const Target& t) {
    auto r = CreateMonitor(st(), Global(), std::move(m), t, now_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Monitor{};
  }
  std::int64_t host(const std::string& name) {
    auto r = PutHost(st(), Global(), Host{.Name = name}, now_);
    EXPECT_TRUE(r);
    return r ? r->host.ID : 0;
  }

  // What the single reads give for one target: TargetByID, then Monitors of the target with
  // the archived ones, then SiteByID and HostByID of each monitor.
  std::optional<TargetNames> oneByOne(const Scope& actor, std::int64_t target) {
    TargetNames out;
    bool any = false;
    if (auto t = TargetByID(st(), actor, target)) {
      out.Seen = any = true;
      out.Kind = t->Kind;
      out.Key = t->Key;
    }
    auto mons = Monitors(st(), actor, MonitorFilter{.Target = target, .Archived = true});
    EXPECT_TRUE(mons) << mons.error().message();
    for (const Monitor& m : mons ? *mons : std::vector<Monitor>{}) {
      any = true;
      NamedMonitor n{.ID = m.ID, .Name = m.Name, .Site = m.Site, .Host = m.Host};
      if (m.Site != 0) {
        if (auto s = SiteByID(st(), actor, m.Site)) n.SiteDomain = s->Domain;
      }
      if (m.Host != 0) {
        if (auto h = HostByID(st(), actor, m.Host)) n.HostName = h->Name;
      }
      out.Monitors.push_back(std::move(n));
    }
    if (!any) return std::nullopt;
    return out;
  }
};

std::string names_text(const TargetNames& t) {
  std::string s = (t.Seen ? "seen " : "unseen ") + t.Kind + " " + t.Key + ":";
  for (const NamedMonitor& m : t.Monitors) {
    s += " [" + std::to_string(m.ID) + " " + m.Name + " site " + std::to_string(m.Site) + "=" +
         m.SiteDomain.value_or("-") + " host " + std::to_string(m.Host) + "=" +
         m.HostName.value_or("-") + "]";
  }
  return s;
}

TEST_F(TargetNamesTest, EqualTheSingleReadsInEveryScope) {
  const std::int64_t h1 = host("one.example");
  const std::int64_t h2 = host("two.example");
  const std::int64_t c = customer("c");
  // The operators' monitors of one URL share a check only across sites of one customer (here
  // none).
  const std::int64_t s1 = site("s1.example");
  const std::int64_t s2 = site("s2.example");
  place(s1, h1);
  place(s2, h2);
  // One target watched by monitors of two sites and a host (named out of id order), one by
  // an archived monitor, one by nobody.
  const Monitor a = create(Monitor{.Name = "zeta", .Site = s2}, names_http("https://a/"));
  create(Monitor{.Name = "alpha", .Site = s1}, names_http("https://a/"));
  create(Monitor{.Name = "alpha", .Host = h1}, names_http("https://a/"));
  const Monitor b = create(Monitor{.Name = "b", .Host = h2}, names_http("https://b/"));
  ASSERT_TRUE(ArchiveMonitor(st(), Global(), b.ID, now_));
  // The customer's own monitors on a site and a host it does not reach: it sees the monitors,
  // not what their site and host are called.
  const Monitor d = create(Monitor{.Name = "d", .Owner = c, .Site = s2}, names_http("https://d/"));
  create(Monitor{.Name = "e", .Owner = c, .Host = h2}, names_http("https://d/"));
  auto lone = st().main().db().exec(
      "INSERT INTO targets (kind, key, params, created) VALUES ('http', 'http:lone', '{}', 0)");
  ASSERT_TRUE(lone) << lone.error().message();
  const std::vector<std::int64_t> targets = {a.Target, b.Target, d.Target, lone->last_id,
                                             0,        a.Target, 987654};

  const Scope scopes[] = {Global(),
                          scope_of("customer", {c}, false),
                          scope_of("site", {s1}, false),
                          scope_of("site", {s2}, false),
                          scope_of("host", {h1}, false),
                          scope_of("host", {h2}, false)};
  for (const Scope& actor : scopes) {
    auto got = NamesOfTargets(st(), actor, targets);
    ASSERT_TRUE(got) << got.error().message();
    for (std::int64_t t : {a.Target, b.Target, d.Target, lone->last_id, std::int64_t{987654}}) {
      const auto want = oneByOne(actor, t);
      const auto it = got->find(t);
      ASSERT_EQ(it != got->end(), want.has_value()) << actor.String() << " target " << t;
      if (want) {
        EXPECT_EQ(names_text(it->second), names_text(*want)) << actor.String();
      }
    }
    EXPECT_FALSE(got->contains(0));
  }
  // The global reader's names, spelled out once.
  auto all = NamesOfTargets(st(), Global(), targets);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->at(a.Target).Monitors.size(), 3u);
  EXPECT_EQ(all->at(a.Target).Monitors[0].SiteDomain, "s1.example");
  EXPECT_EQ(all->at(a.Target).Monitors[1].HostName, "one.example");
  EXPECT_EQ(all->at(a.Target).Monitors[2].Name, "zeta");
  auto mine = NamesOfTargets(st(), scope_of("customer", {c}, false), targets);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->at(d.Target).Monitors.size(), 2u);
  EXPECT_FALSE(mine->at(d.Target).Monitors[0].SiteDomain);
  EXPECT_FALSE(mine->at(d.Target).Monitors[1].HostName);
  EXPECT_TRUE(all->at(lone->last_id).Seen);
  EXPECT_TRUE(all->at(lone->last_id).Monitors.empty());
}

TEST_F(TargetNamesTest, NoTargetsReadNothing) {
  auto got = NamesOfTargets(st(), Global(), std::vector<std::int64_t>{0, 0});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace kestrane::store::testing
