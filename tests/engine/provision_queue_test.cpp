// The preset queue: its drain task, counts and log lines, a stop in the middle of a drain, the
// search for sites without checks and the start-up catch-up.
#include <gtest/gtest.h>

#include <atomic>

#include "checks/dns.hpp"
#include "engine/provision/names.hpp"
#include "fixture.hpp"
#include "store/inventory/site_queries.hpp"

namespace kestrane::engine {
namespace {

using testing::EngineTest;
using namespace std::chrono_literals;

// Tests the queue that builds site presets in the background: how it drains and reports, how it
// stops, and how the housekeeping and the start-up catch-up feed it. Sites are stored first, Fetch
// is replaced so that no network is touched, and names are then queued directly or through the
// engine. The drain runs on its own task, so tests wait for PresetsPending() to reach zero before
// they read monitors or final log lines.
class PresetQueue : public EngineTest {
 protected:
  // The base set-up comes first because it prepares the store and settings used here. The host
  // must exist before site() can place anything on it.
  void SetUp() override {
    EngineTest::SetUp();
    cfg.checks.paired = "off";
    host("web1", {"127.0.0.2"});
  }
  std::int64_t site(const std::string& domain, const std::string& on = "web1") {
    store::Site s;
    s.Domain = domain;
    s.Type = "principal";
    auto put = store::PutSite(*st, store::Global(), s, on, "", now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }
  std::size_t live(std::int64_t site_id) {
    store::MonitorFilter f;
    f.Site = site_id;
    auto m = store::Monitors(*st, store::Global(), f);
    return m ? m->size() : 0;
  }
  // Counts lines holding the text, not occurrences, so a line that repeats it counts once.
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(PresetQueue, DrainsInOrderWithProgressLines) {
  std::vector<std::string> domains;
  // Twenty-six names, of which two are replaced below by a stored site. That leaves 24 that no
  // site carries.
  for (int i = 0; i < 26; ++i) domains.push_back("missing" + std::to_string(i) + ".example");
  const auto a = site("a.example");
  domains[3] = "a.example";
  domains[7] = "a.example";  // twice: applied twice
  EngineImpl& e = make();
  std::atomic<int> probed{0};
  e.Fetch = [&](const base::Context&, const std::string&) {
    ++probed;
    return std::vector<std::string>{"https://a.example/"};
  };
  e.QueuePresets({});
  EXPECT_FALSE(logged("presets queued"));
  EXPECT_EQ(e.PresetsPending(), 0);

  e.QueuePresets(domains);
  EXPECT_TRUE(logged("presets queued\" sites=26 waiting=26"));
  ASSERT_TRUE(eventually([&] { return e.PresetsPending() == 0; }, 30s));
  // Applying the preset twice still leaves one set of four checks.
  EXPECT_EQ(live(a), 4u);
  EXPECT_EQ(probed.load(), 3);  // the second application found a fresh canonical URL
  EXPECT_EQ(count("msg=preset site=missing"), 24u);
  // This progress line comes after 25 names: 2 built and 23 failed, with one left. The closing
  // line then accounts for all 26 as 2 and 24.
  EXPECT_TRUE(logged("msg=presets built=2 failed=23 left=1"));
  EXPECT_TRUE(logged("msg=\"presets built\" sites=2 failed=24"));
  EXPECT_EQ(count("msg=presets built="), 1u);
}

TEST_F(PresetQueue, OneTaskCountsTheSiteInHandAndStopsMidDrain) {
  site("a.example");
  site("b.example");
  EngineImpl& e = make();
  std::atomic<bool> entered{false};
  std::atomic<bool> cut{false};
  e.Fetch = [&](const base::Context& ctx, const std::string&) {
    entered = true;
    // Held until the preset's context ends.
    while (!ctx.done()) std::this_thread::sleep_for(5ms);
    cut = true;
    return std::vector<std::string>{};
  };
  e.QueuePresets({"a.example"});
  // The first site must be in hand before more are queued, otherwise the counts below would depend
  // on timing.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  e.QueuePresets({"b.example", "b.example"});
  // Pending counts the site in hand plus the two queued, while the log's waiting figure leaves out
  // the one in hand. The repeated name is counted twice.
  EXPECT_EQ(e.PresetsPending(), 3);
  EXPECT_TRUE(logged("presets queued\" sites=2 waiting=2"));

  e.stopPresets();
  // Already true when stopPresets() returns, so the stop ended the preset's context and waited for
  // the fetch to finish.
  EXPECT_TRUE(cut.load());
  EXPECT_EQ(e.PresetsPending(), 0);
  // Nothing starts once the service stops.
  e.QueuePresets({"b.example"});
  EXPECT_EQ(e.PresetsPending(), 0);
  // The queued site was dropped, not built during the stop.
  EXPECT_EQ(live(store::SiteByDomain(*st, store::Global(), "b.example")->ID), 0u);
}

TEST_F(PresetQueue, SitesWithoutChecksAreFoundAndQueuedByHousekeeping) {
  site("fine.example");
  site("nowhere.example", "");
  const auto paused = site("paused.example");
  ASSERT_TRUE(store::SetSiteStatus(*st, paused, "paused", "", now()));
  const auto watched = site("watched.example");
  // A monitor made by hand, with no preset source, is enough for a site to count as watched.
  store::Monitor m;
  m.Site = watched;
  checks::DNSParams p;
  p.Name = "watched.example";
  ASSERT_TRUE(store::CreateMonitor(*st, store::Global(), m, targetOf("dns", p), now()));

  EngineImpl& e = make();
  e.Fetch = [](const base::Context&, const std::string&) { return std::vector<std::string>{}; };
  // Only one of the four qualifies: the others have no host, are paused or already have a monitor.
  EXPECT_EQ(e.sitesWithoutChecks(), std::vector<std::string>{"fine.example"});
  e.housekeeping(base::Context::background(), now());
  EXPECT_TRUE(logged("sites with no check yet\" sites=1"));
  ASSERT_TRUE(eventually([&] { return e.PresetsPending() == 0; }));
  EXPECT_TRUE(e.sitesWithoutChecks().empty());
}

TEST_F(PresetQueue, AtMostFiveHundredSitesAtATime) {
  // Counting from 1000 keeps the names equally long, so alphabetical and numeric order agree. The
  // names run to s1501, and the first 500 end at s1499.
  for (int i = 0; i < 502; ++i) site("s" + std::to_string(1000 + i) + ".example");
  EngineImpl& e = make();
  auto first = e.sitesWithoutChecks();
  ASSERT_EQ(first.size(), 500u);
  EXPECT_EQ(first.front(), "s1000.example");
  EXPECT_EQ(first.back(), "s1499.example");
}

TEST_F(PresetQueue, StartUpQueuesDNSChecksThatDoNotAskEveryServer) {
  const auto old = site("old.example");
  const auto gone = site("gone.example");
  site("fine.example");
  auto dns = [&](std::int64_t id, const std::string& name, bool all_ns) {
    checks::DNSParams p;
    p.Name = name;
    p.AllNS = all_ns;
    store::Monitor m;
    m.Site = id;
    // The source marks the monitor as the preset's own.
    m.Source = "preset:dns";
    ASSERT_TRUE(store::CreateMonitor(*st, store::Global(), m, targetOf("dns", p), now()));
  };
  dns(old, "old.example", false);
  dns(gone, "gone.example", false);
  dns(store::SiteByDomain(*st, store::Global(), "fine.example")->ID, "fine.example", true);
  store::Site g = *store::SiteByID(*st, store::Global(), gone);
  // This site's DNS check also asks only one server, but its preset is now "unhosted", so the
  // catch-up leaves it out and the log counts one site.
  g.Preset = "unhosted";
  ASSERT_TRUE(store::PutSite(*st, store::Global(), g, "", "", now()));

  EngineImpl& e = make();
  e.Fetch = [](const base::Context&, const std::string&) { return std::vector<std::string>{}; };
  ASSERT_TRUE(e.load());
  e.catchUpSitePresets();
  EXPECT_TRUE(logged("dns checks rebuilt to ask every name server\" sites=1"));
  ASSERT_TRUE(eventually([&] { return e.PresetsPending() == 0; }));
  store::MonitorFilter f;
  f.Site = old;
  // Brings in archived monitors beside the live ones, so the loop below has to pick out the live
  // DNS check itself.
  f.Archived = true;
  auto monitors = store::Monitors(*st, store::Global(), f);
  ASSERT_TRUE(monitors);
  bool asks_all = false;
  for (const auto& m : *monitors) {
    auto t = store::TargetByID(*st, store::Global(), m.Target);
    if (m.Source == "preset:dns" && m.Archived == base::Time{}) {
      asks_all = t->Params.find("\"all_ns\":true") != std::string::npos;
    }
  }
  EXPECT_TRUE(asks_all);
}

}  // namespace
}  // namespace kestrane::engine
