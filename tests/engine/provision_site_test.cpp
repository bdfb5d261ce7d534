// Site presets over a real store with a stubbed discovery probe: the branches and their rule
// table, re-targeting, archiving, the reload request, and two presets of one site at once;
// canonical URL counting, normalisation and its events.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "checks/dns.hpp"
#include "checks/http.hpp"
#include "checks/rdap.hpp"
#include "checks/sitemap.hpp"
#include "engine/provision/names.hpp"
#include "fixture.hpp"
#include "store/history/events.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

// Pairing is off here, so a hosted principal site ends with four monitors. apply() goes through
// eng, so a test has to call engine() or make() before it.
class SitePresets : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The forwarding test overrides this with "always" before it makes its engine, and then sees a
    // preset:paired monitor as well.
    cfg.checks.paired = "off";
    web1 = host("web1", {"127.0.0.2"});
  }

  // Puts a site (on web1 unless `on` is empty) and gives its id.
  std::int64_t site(const std::string& domain, const std::string& type = "principal",
                    std::vector<std::string> tags = {}, const std::string& on = "web1",
                    const std::function<void(store::Site&)>& more = {}) {
    store::Site s;
    s.Domain = domain;
    s.Type = type;
    s.Tags = std::move(tags);
    // The hook runs after the domain, type and tags are set and before the write, so a parent or a
    // preset name it sets is there from the site's first stored state.
    if (more) more(s);
    auto put = store::PutSite(*st, store::Global(), s, on, "", now());
    EXPECT_TRUE(put) << put.error().message();
    // A failed write is reported with EXPECT and gives 0, since ASSERT cannot be used in a
    // function that returns a value. A test then carries on with an id of 0.
    return put ? put->site.ID : 0;
  }

  // The engine with a discovery probe that answers every candidate with `final_url` (none
  // when empty), counting the probes.
  EngineImpl& engine(std::string final_url) {
    EngineImpl& e = make();
    // Every candidate URL gets the same answer, so the length of probes tells how many candidates
    // one discovery tried. The stub appends without a lock, so the tests that run presets from
    // several threads install stubs of their own.
    e.Fetch = [this, final_url](const base::Context&, const std::string& url) {
      probes.push_back(url);
      return final_url.empty() ? std::vector<std::string>{} : std::vector<std::string>{final_url};
    };
    return e;
  }

  // The context here has no deadline; the test of a wait that times out calls the engine directly
  // with its own.
  base::Result<std::vector<store::Monitor>> apply(const std::string& domain) {
    return eng->ApplySitePreset(base::Context::background(), store::Global(), domain, now());
  }

  // The live preset monitors of a site by source, with their targets.
  struct Derived {
    store::Monitor m;
    store::Target t;
    json params;
  };
  // The map has one entry per source, so two live monitors of the same source would fold into one;
  // the test for duplicates counts the store's rows instead. Reading a missing source with []
  // inserts a blank entry, so contains() and size() have to be judged with the earlier lookups in
  // mind.
  std::map<std::string, Derived> derived(std::int64_t site_id) {
    store::MonitorFilter f;
    f.Site = site_id;
    std::map<std::string, Derived> out;
    auto monitors = store::Monitors(*st, store::Global(), f);
    EXPECT_TRUE(monitors);
    for (const auto& m : *monitors) {
      auto t = store::TargetByID(*st, store::Global(), m.Target);
      EXPECT_TRUE(t);
      // The stored parameters are parsed, so tests compare them by value and neither spacing nor
      // the order of the fields matters.
      out[m.Source] = {m, *t, json::parse(t->Params)};
    }
    return out;
  }

  std::int64_t web1 = 0;
  std::vector<std::string> probes;
};

TEST_F(SitePresets, PrincipalSiteGetsItsFourMonitorsWithTheChecksOwnKeys) {
  const auto id = site("example.com");
  // One of the two addresses is IPv6, and the DNS record expected below carries want_v6. The sites
  // of the rule table in the next test are given no panel addresses, and their records leave that
  // flag out.
  ASSERT_TRUE(store::SetPanelAddrs(*st, id, {"192.0.2.1", "2001:db8::1"}));
  EngineImpl& e = engine("https://example.com/");
  auto made = apply("example.com");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->size(), 4u);
  // The result comes in a fixed order, which the failed-write test leans on too: there a refusal
  // after two writes leaves two monitors behind.
  EXPECT_EQ((*made)[0].Source, "preset:http");
  EXPECT_EQ((*made)[1].Source, "preset:dns");
  EXPECT_EQ((*made)[2].Source, "preset:rdap");
  EXPECT_EQ((*made)[3].Source, "preset:sitemap");

  auto d = derived(id);
  ASSERT_EQ(d.size(), 4u);
  // The expected key is built by the check's own parameter type. A preset that spelled a parameter
  // differently from the check would give another key and fail here, even if its JSON looked
  // right.
  checks::HTTPParams http;
  http.URL = "https://example.com/";
  EXPECT_EQ(d["preset:http"].t.Key, http.Key());
  EXPECT_EQ(d["preset:http"].m.Name, "example.com");
  EXPECT_EQ(d["preset:http"].m.Interval, 300);
  EXPECT_EQ(d["preset:http"].m.Timeout, 20);
  checks::DNSParams dns;
  dns.Name = "example.com";
  dns.Zone = dns.AllNS = dns.WWW = dns.WantV6 = true;
  EXPECT_EQ(d["preset:dns"].t.Key, dns.Key());
  // The whole object is compared, so an extra flag fails the test just as a missing one does.
  EXPECT_EQ(d["preset:dns"].params, json({{"name", "example.com"},
                                          {"zone", true},
                                          {"all_ns", true},
                                          {"www", true},
                                          {"want_v6", true}}));
  EXPECT_EQ(d["preset:dns"].m.Name, "example.com DNS");
  EXPECT_EQ(d["preset:dns"].m.Interval, 900);
  checks::RDAPParams rdap;
  rdap.Domain = "example.com";
  EXPECT_EQ(d["preset:rdap"].t.Key, rdap.Key());
  EXPECT_EQ(d["preset:rdap"].m.Name, "example.com registration");
  checks::SitemapParams sitemap;
  sitemap.Domain = "example.com";
  EXPECT_EQ(d["preset:sitemap"].t.Key, sitemap.Key());
  EXPECT_EQ(d["preset:sitemap"].m.Name, "example.com sitemap");
  for (const auto& [source, x] : d) {
    EXPECT_EQ(x.m.Site, id) << source;
    // A preset leaves the thresholds as an empty JSON object, not an empty string.
    EXPECT_EQ(x.m.Thresholds, "{}") << source;
  }
  // A domain without a leading www has three candidates: the https root, the http root and the
  // https www name. Nothing was stored for this site yet, so all three were asked.
  EXPECT_EQ(probes.size(), 3u);
  // Taking the request also clears it, so the same check after the second run sees what that run
  // asked for and not a leftover of this one.
  EXPECT_TRUE(e.takeReload());

  // Fresh and unchanged: nothing written, no probe, one reload request all the same.
  probes.clear();
  made = apply("example.com");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->empty());
  EXPECT_TRUE(probes.empty());
  EXPECT_TRUE(e.takeReload());
  EXPECT_EQ(derived(id).size(), 4u);
}

TEST_F(SitePresets, DNSRecordFollowsTypeTagsAndPlacement) {
  struct Case {
    std::string domain, type;
    std::vector<std::string> tags;
    std::string on;
    json want;
  } cases[] = {
      {"shop.example.org",
       "subdomain",
       {},
       "web1",
       {{"name", "shop.example.org"}, {"all_ns", true}}},
      {"secure.example",
       "principal",
       {"infra"},
       "web1",
       {{"name", "secure.example"},
        {"zone", true},
        {"all_ns", true},
        {"www", true},
        {"dnssec", true}}},
      {"nowhere.example",
       "principal",
       {},
       "",
       {{"name", "nowhere.example"},
        {"zone", true},
        {"outside", true},
        {"all_ns", true},
        {"www", true}}},
      {"only.example",
       "principal",
       {"dns-only"},
       "web1",
       {{"name", "only.example"}, {"zone", true}, {"all_ns", true}}},
      {"www.lead.example",
       "principal",
       {},
       "web1",
       {{"name", "www.lead.example"}, {"zone", true}, {"all_ns", true}}},
  };
  // No candidate answers in this test, and the DNS records still come out in full: they rest on
  // the site's own data and not on discovery.
  engine("");
  for (const auto& c : cases) {
    const auto id = site(c.domain, c.type, c.tags, c.on);
    ASSERT_TRUE(apply(c.domain)) << c.domain;
    auto d = derived(id);
    EXPECT_EQ(d["preset:dns"].params, c.want) << c.domain;
    // A principal whose domain is not its registrable domain has no registration check.
    EXPECT_EQ(d.contains("preset:rdap"), c.type == "principal" && c.domain != "www.lead.example")
        << c.domain;
  }
}

TEST_F(SitePresets, SubdomainLosesItsSitemapAndGetsNoRegistration) {
  const auto id = site("blog.example.net", "subdomain");
  engine("https://blog.example.net/");
  checks::SitemapParams old;
  old.Domain = "blog.example.net";
  store::Monitor m;
  m.Name = "old sitemap";
  m.Site = id;
  // The source marks this hand-made monitor as the preset's. It sets up a state the preset does
  // not produce for a subdomain itself, so the run below has something to take away.
  m.Source = "preset:sitemap";
  auto made = store::CreateMonitor(*st, store::Global(), m, targetOf("sitemap", old), now());
  ASSERT_TRUE(made);
  ASSERT_TRUE(apply("blog.example.net"));
  auto d = derived(id);
  EXPECT_TRUE(d.contains("preset:http"));
  EXPECT_TRUE(d.contains("preset:dns"));
  EXPECT_FALSE(d.contains("preset:rdap"));
  EXPECT_FALSE(d.contains("preset:sitemap"));
  // The monitor is archived, not deleted: it can still be read by its id, and a non-zero time
  // tells it from a live one.
  EXPECT_NE(store::MonitorByID(*st, store::Global(), made->ID)->Archived, base::Time{});
}

TEST_F(SitePresets, CheckURLWinsAndRetargetingKeepsTheMonitor) {
  const auto id = site("shop.example");
  ASSERT_TRUE(store::SetCheckURL(*st, store::Global(), id, "https://shop.example/health"));
  // A fresh canonical URL and a forward, both naming other hosts, are stored as rivals. If either
  // were looked at before the check URL, the monitor would get another URL or a forwarding name.
  ASSERT_TRUE(
      store::SetCanonical(*st, id, "https://elsewhere.example/", "https://x.example/", now()));
  engine("https://shop.example/");
  ASSERT_TRUE(apply("shop.example"));
  EXPECT_TRUE(probes.empty());
  auto first = derived(id)["preset:http"];
  EXPECT_EQ(first.params, json({{"url", "https://shop.example/health"}}));
  EXPECT_EQ(first.m.Name, "shop.example");

  ASSERT_TRUE(store::SetCheckURL(*st, store::Global(), id, "https://shop.example/up"));
  auto again = apply("shop.example");
  ASSERT_TRUE(again);
  // The DNS, registration and sitemap monitors did not change, so the result holds the HTTP
  // monitor alone.
  ASSERT_EQ(again->size(), 1u);
  auto moved = derived(id)["preset:http"];
  EXPECT_EQ(moved.m.ID, first.m.ID);
  EXPECT_EQ((*again)[0].ID, first.m.ID);
  EXPECT_EQ(moved.params, json({{"url", "https://shop.example/up"}}));
  // A target belongs to one set of parameters, so a new URL means another target. The monitor
  // keeps its id and is pointed at the new one, so whatever refers to the monitor stays valid.
  EXPECT_NE(moved.t.ID, first.t.ID);
}

TEST_F(SitePresets, StaleOrForeignCanonicalIsDiscoveredAgain) {
  const auto id = site("fresh.example");
  engine("https://fresh.example/");
  // Fresh (exactly 24 h) and naming the site: reused without probing.
  ASSERT_TRUE(store::SetCanonical(*st, id, "https://www.fresh.example/", "", now() - 24h));
  ASSERT_TRUE(apply("fresh.example"));
  EXPECT_TRUE(probes.empty());
  EXPECT_EQ(derived(id)["preset:http"].params["url"], "https://www.fresh.example/");
  // Fresh but naming another host, without a forward target: probed again.
  ASSERT_TRUE(store::SetCanonical(*st, id, "https://other.example/", "", now()));
  ASSERT_TRUE(apply("fresh.example"));
  // The first run made no probe, so these three all come from the second.
  EXPECT_EQ(probes.size(), 3u);
  EXPECT_EQ(derived(id)["preset:http"].params["url"], "https://fresh.example/");
  // Older than 24 h: probed again.
  probes.clear();
  // One second past the limit is stale, while exactly 24 h above was still fresh: the limit itself
  // counts as fresh.
  ASSERT_TRUE(store::SetCanonical(*st, id, "https://fresh.example/", "", now() - 24h - 1s));
  ASSERT_TRUE(apply("fresh.example"));
  EXPECT_EQ(probes.size(), 3u);
}

TEST_F(SitePresets, ForwardingSiteWatchesTheRedirectAndDropsItsPair) {
  cfg.checks.paired = "always";
  const auto id = site("old.example");
  EngineImpl& e = engine("https://old.example/");
  ASSERT_TRUE(apply("old.example"));
  auto paired = derived(id)["preset:paired"];
  EXPECT_EQ(paired.params, json({{"url", "https://old.example/"}, {"paired", true}}));
  EXPECT_EQ(paired.m.Name, "old.example cold/warm");
  EXPECT_EQ(paired.m.Interval, 3600);

  // The new answer has no trailing slash, yet the monitor's name below ends in one: the forward is
  // normalised before it is stored and shown.
  e.Fetch = [](const base::Context&, const std::string&) {
    return std::vector<std::string>{"https://new.example"};
  };
  // The first run stored a fresh canonical URL, which the next would reuse without asking. Dating
  // it back 25 h makes the second run probe and meet the redirect.
  ASSERT_TRUE(store::SetCanonical(*st, id, "https://old.example/", "", now() - 25h));
  ASSERT_TRUE(apply("old.example"));
  auto d = derived(id);
  EXPECT_FALSE(d.contains("preset:paired"));
  // The monitor stays on the site's own address and accepts redirect codes only, so a 200 from the
  // old name would count as a failure. An alias, tested below, accepts 200 as well.
  EXPECT_EQ(d["preset:http"].params,
            json({{"url", "https://old.example/"}, {"status", "301,302,307,308"}}));
  EXPECT_EQ(d["preset:http"].m.Name, "old.example → https://new.example/");
}

TEST_F(SitePresets, AliasNamesItsParentWhenKnown) {
  const auto parent = site("main.example");
  const auto orphan = site("alias.example", "alias");
  const auto child =
      site("alias2.example", "alias", {}, "web1", [&](store::Site& s) { s.ParentSite = parent; });
  engine("");
  ASSERT_TRUE(apply("alias.example"));
  ASSERT_TRUE(apply("alias2.example"));
  EXPECT_EQ(derived(orphan)["preset:redirect"].m.Name, "alias.example alias");
  auto d = derived(child);
  EXPECT_EQ(d["preset:redirect"].m.Name, "alias2.example alias to main.example");
  EXPECT_EQ(d["preset:redirect"].m.Interval, 86400);
  EXPECT_EQ(d["preset:redirect"].params,
            json({{"url", "https://alias2.example/"}, {"status", "200,301,302,307,308"}}));
  EXPECT_EQ(d["preset:dns"].params,
            json({{"name", "alias2.example"}, {"zone", true}, {"all_ns", true}}));
  EXPECT_TRUE(d.contains("preset:rdap"));
  // The two lookups above would have added blank entries had their monitors been missing, so this
  // count proves little without their parameter checks. Together they show that an alias gets a
  // redirect, a DNS and a registration monitor and nothing else.
  EXPECT_EQ(d.size(), 3u);
  // An alias is watched at https, its domain and a slash, built from the name alone, so it never
  // waits for discovery.
  EXPECT_TRUE(probes.empty());
}

TEST_F(SitePresets, UnhostedKeepsOnlyTheDomainWatched) {
  // A principal: its web monitors go, its DNS check slows to a day, its registration stays.
  const auto id = site("gone.example");
  engine("https://gone.example/");
  ASSERT_TRUE(apply("gone.example"));
  auto before = derived(id);
  store::Monitor dns = before["preset:dns"].m;
  ASSERT_EQ(dns.Interval, 900);
  store::Site s = *store::SiteByID(*st, store::Global(), id);
  s.Preset = "unhosted";
  ASSERT_TRUE(store::PutSite(*st, store::Global(), s, "", "", now()));
  auto made = apply("gone.example");
  ASSERT_TRUE(made);
  // The list names monitors that were created or re-targeted. Here two web monitors are archived
  // and the DNS interval goes from 900 to 86400 seconds, and still it is empty, so a caller cannot
  // read an empty list as "nothing changed".
  EXPECT_TRUE(made->empty());
  auto after = derived(id);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after["preset:dns"].m.ID, dns.ID);
  EXPECT_EQ(after["preset:dns"].m.Interval, 86400);
  EXPECT_EQ(after["preset:rdap"].m.ID, before["preset:rdap"].m.ID);

  // A subdomain of a registrable domain: everything but a registration check goes.
  const auto sub = site("www.gone.example", "subdomain");
  ASSERT_TRUE(apply("www.gone.example"));
  ASSERT_EQ(derived(sub).size(), 2u);
  s = *store::SiteByID(*st, store::Global(), sub);
  s.Preset = "unhosted";
  ASSERT_TRUE(store::PutSite(*st, store::Global(), s, "", "", now()));
  made = apply("www.gone.example");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->empty());
  EXPECT_TRUE(derived(sub).empty());

  // A fresh unhosted principal gets its daily DNS check and its registration check.
  const auto bare =
      site("bare.example", "principal", {}, "", [](store::Site& b) { b.Preset = "unhosted"; });
  made = apply("bare.example");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 2u);
  auto d = derived(bare);
  // The record is just the name, without the zone, all_ns and www flags a hosted principal gets.
  EXPECT_EQ(d["preset:dns"].params, json({{"name", "bare.example"}}));
  EXPECT_EQ(d["preset:dns"].m.Interval, 86400);
}

TEST_F(SitePresets, DNSOnlyArchivesTheWebRoles) {
  const auto id = site("mail.example");
  engine("https://mail.example/");
  ASSERT_TRUE(apply("mail.example"));
  store::Site s = *store::SiteByID(*st, store::Global(), id);
  s.Tags = {"dns-only"};
  // The host is named again here, unlike in the unhosted test, so the tag is what makes the
  // difference to the monitors.
  ASSERT_TRUE(store::PutSite(*st, store::Global(), s, "web1", "", now()));
  auto made = apply("mail.example");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 1u);  // the DNS check, re-targeted without www
  auto d = derived(id);
  // DNS and registration remain; the HTTP and sitemap monitors were archived without appearing in
  // the result.
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d["preset:dns"].params,
            json({{"name", "mail.example"}, {"zone", true}, {"all_ns", true}}));
  EXPECT_TRUE(d.contains("preset:rdap"));
}

TEST_F(SitePresets, TLSIsAlwaysArchivedAndArchivedMonitorsAreNeverRevived) {
  const auto id = site("keep.example");
  engine("https://keep.example/");
  checks::TLSParams tls;
  tls.Host = "keep.example";
  store::Monitor m;
  m.Site = id;
  // A plain run makes no monitor of this source, so one has to be planted for the run to find and
  // archive.
  m.Source = "preset:tls";
  auto old_tls = store::CreateMonitor(*st, store::Global(), m, targetOf("tls", tls), now());
  ASSERT_TRUE(old_tls);
  ASSERT_TRUE(apply("keep.example"));
  EXPECT_FALSE(derived(id).contains("preset:tls"));

  const auto http = derived(id)["preset:http"].m;
  ASSERT_TRUE(store::ArchiveMonitor(*st, store::Global(), http.ID, now()));
  auto made = apply("keep.example");
  ASSERT_TRUE(made);
  // The other three monitors are live and unchanged, so the one entry is the replacement for the
  // archived HTTP monitor.
  ASSERT_EQ(made->size(), 1u);
  EXPECT_NE((*made)[0].ID, http.ID);
  EXPECT_NE(store::MonitorByID(*st, store::Global(), http.ID)->Archived, base::Time{});
}

// A write refused after two of the site's monitors were made: those two are planned.
TEST_F(SitePresets, AFailedWriteHalfwayStillAsksForTheRebuild) {
  const auto id = site("example.com");
  EngineImpl& e = engine("");
  (void)e.takeReload();
  monitorsRefusedAfter(2);
  ASSERT_FALSE(apply("example.com"));
  // The writes made before the refusal are kept, not rolled back, so a later run has to be able to
  // start from a half-made set.
  EXPECT_EQ(derived(id).size(), 2u);
  // The error must not skip the reload request: without it the two stored monitors would not be
  // picked up until something else asked for a rebuild.
  EXPECT_TRUE(e.takeReload());
}

TEST_F(SitePresets, ArchivedAndUnknownSitesAreRefused) {
  site("closed.example");
  engine("");
  ASSERT_TRUE(store::ArchiveSite(*st, store::Global(), "closed.example", now()));
  auto r = apply("closed.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "site closed.example is archived");
  // The refusal comes before any write, so there is nothing to rebuild for, in contrast to the run
  // that failed halfway.
  EXPECT_FALSE(core().takeReload());
  auto missing = apply("never.example");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrKind::not_found));
}

TEST_F(SitePresets, TwoPresetsOfOneSiteAtOnceMakeNoDuplicate) {
  const auto id = site("busy.example");
  EngineImpl& e = make();
  // inside counts the probes running at this moment and most keeps the highest count seen. A final
  // 1 means that no two callers probed at once, and also that a single run asks its candidates one
  // after another.
  std::atomic<int> inside{0}, most{0};
  e.Fetch = [&](const base::Context&, const std::string&) {
    most = std::max(most.load(), ++inside);
    // The pause keeps the first caller in its probe long enough for the others to arrive while it
    // is still at work; with an instant answer the calls could pass each other by luck.
    std::this_thread::sleep_for(30ms);
    --inside;
    return std::vector<std::string>{"https://busy.example/"};
  };
  std::vector<std::jthread> callers;
  std::atomic<int> created{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto r = apply("busy.example");
      EXPECT_TRUE(r) << r.error().message();
      if (r) created += static_cast<int>(r->size());
    });
  }
  // Destroying a jthread joins it, so all three calls have ended before the counters are read.
  callers.clear();
  // One caller makes the four monitors; the other two then find them in place and add 0 each.
  EXPECT_EQ(created.load(), 4);
  EXPECT_EQ(most.load(), 1);
  store::MonitorFilter f;
  f.Site = id;
  // The rows are counted straight from the store, because derived() would hide a duplicate behind
  // its shared source.
  EXPECT_EQ(store::Monitors(*st, store::Global(), f)->size(), 4u);
}

TEST_F(SitePresets, AWaitForAnotherPresetEndsWithTheContext) {
  site("slow.example");
  EngineImpl& e = make();
  std::atomic<bool> entered{false}, release{false};
  e.Fetch = [&](const base::Context&, const std::string&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return std::vector<std::string>{};
  };
  std::jthread first([&] { (void)apply("slow.example"); });
  // The second call may start only once the first is inside its probe; otherwise it could get
  // there first and be held by the stub itself instead of waiting its turn.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  auto r = e.ApplySitePreset(base::Context::background().with_timeout(100ms), store::Global(),
                             "slow.example", now());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrKind::deadline)) << r.error().message();
  // The first thread is joined when it goes out of scope, and its stub loops until this flag is
  // set, so the release has to come before the end of the test.
  release = true;
}

// ---- canonical URL discovery, counted over stubbed answers ----

class Canonical : public SitePresets {
 protected:
  // Discovers with the answers given per candidate URL.
  std::pair<std::string, std::string> discover(
      const std::string& domain, std::map<std::string, std::vector<std::string>> answers) {
    // The engine is made on the first call only. Later calls in a test go on from what the earlier
    // ones stored, which the event test needs to see a change.
    if (!eng) make();
    core().Fetch = [answers](const base::Context&, const std::string& url) {
      auto it = answers.find(url);
      // A candidate without an entry counts as one that did not answer, so a test lists just the
      // URLs that matter to it.
      return it == answers.end() ? std::vector<std::string>{} : it->second;
    };
    // The site is read again each time, so canonical() compares with the result of the call before
    // and not with a stale copy.
    auto s = store::SiteByDomain(*st, store::Global(), domain);
    EXPECT_TRUE(s);
    return core().canonical(base::Context::background(), *s, now());
  }
  std::vector<store::Event> events(const std::string& kind) {
    store::EventFilter f;
    f.Kind = kind;
    return *store::Events(*st, store::Global(), f);
  }
};

TEST_F(Canonical, CountsOwnAnswersAndNormalisesTheRoot) {
  site("a.example");
  struct Case {
    std::map<std::string, std::vector<std::string>> answers;
    std::string canonical, forward;
  } cases[] = {
      // The secure root answers and plain HTTP redirects there.
      {{{"https://a.example/", {"https://a.example/"}},
        {"http://a.example/", {"https://a.example"}},
        {"https://www.a.example/", {"https://www.a.example/?x=1"}}},
       "https://a.example/",
       ""},
      // Everything ends at the www name.
      {{{"https://a.example/", {"https://www.a.example/"}},
        {"http://a.example/", {"https://www.a.example/"}},
        {"https://www.a.example/", {"https://www.a.example/"}}},
       "https://www.a.example/",
       ""},
      // A path is kept; a port is kept in the root form.
      {{{"https://a.example/", {"https://a.example/en/"}},
        {"http://a.example/", {"https://a.example/en/"}},
        {"https://www.a.example/", {"http://a.example:8080"}}},
       "https://a.example/en/",
       ""},
      // One own and one foreign answer: the own one wins, nothing forwards.
      {{{"https://a.example/", {"https://b.example/"}},
        {"http://a.example/", {"http://A.example/"}}},
       "http://a.example/",
       ""},
      // A tie: the first own URL met wins.
      {{{"https://a.example/", {"https://a.example/x"}},
        {"http://a.example/", {"https://a.example/"}}},
       "https://a.example/x",
       ""},
      // Every answer foreign: forward to the first met.
      {{{"https://a.example/", {"https://b.example"}},
        {"http://a.example/", {"https://c.example/"}}},
       "https://a.example/",
       "https://b.example/"},
      // Nothing answered (or only garbage).
      {{{"https://a.example/", {""}}, {"http://a.example/", {"::not a url"}}},
       "https://a.example/",
       ""},
  };
  // The rows share one site and follow each other without a pause, yet each takes effect:
  // canonical() asks anew whatever the age of the stored URL.
  for (const auto& c : cases) {
    auto [url, forward] = discover("a.example", c.answers);
    EXPECT_EQ(url, c.canonical);
    EXPECT_EQ(forward, c.forward) << c.canonical;
    auto stored = store::SiteByDomain(*st, store::Global(), "a.example");
    EXPECT_EQ(stored->CanonicalURL, c.canonical);
    EXPECT_EQ(stored->Forward, c.forward);
    EXPECT_EQ(stored->CanonicalChecked, now());
  }
}

TEST_F(Canonical, WwwDomainsProbeTwiceAndTheBareNameIsOwn) {
  site("www.b.example");
  make();
  std::vector<std::string> asked;
  core().Fetch = [&](const base::Context&, const std::string& url) {
    asked.push_back(url);
    return std::vector<std::string>{"https://b.example/"};
  };
  auto s = store::SiteByDomain(*st, store::Global(), "www.b.example");
  auto [url, forward] = core().canonical(base::Context::background(), *s, now());
  // The https address is asked before the http one, which matters where a tie goes to the first
  // URL met. A name that already starts with www gets no further www candidate.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://www.b.example/", "http://www.b.example/"}));
  // The bare name counts as the site's own, so this answer becomes the canonical URL; treated as
  // foreign, it would have been stored as a forward.
  EXPECT_EQ(url, "https://b.example/");
  EXPECT_EQ(forward, "");
}

TEST_F(Canonical, EventsSayWhatChanged) {
  site("c.example");
  // The first discovery writes no canonical event.
  discover("c.example", {{"https://c.example/", {"https://c.example/"}}});
  EXPECT_TRUE(events("site.canonical").empty());
  discover("c.example", {{"https://c.example/", {"https://www.c.example/"}}});
  auto ev = events("site.canonical");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Summary,
            "c.example canonical URL https://www.c.example/ (was https://c.example/)");
  EXPECT_EQ(ev[0].SubjectKind, "site");
  EXPECT_EQ(ev[0].Actor, "server");
  EXPECT_EQ(ev[0].Severity, "info");

  discover("c.example", {{"https://c.example/", {"https://d.example/"}}});
  auto fwd = events("site.forward");
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].Summary, "c.example forwards to https://d.example/");
  discover("c.example", {{"https://c.example/", {"https://e.example/"}}});
  fwd = events("site.forward");
  // Going from one foreign address to another is a change like the first, so it writes an event of
  // its own.
  ASSERT_EQ(fwd.size(), 2u);
  // The same forward again writes nothing; a vanished one is cleared silently.
  discover("c.example", {{"https://c.example/", {"https://e.example/"}}});
  discover("c.example", {});
  // The count is taken after both calls, so an extra event from either the repeat or the clearing
  // would show here.
  EXPECT_EQ(events("site.forward").size(), 2u);
  EXPECT_EQ(store::SiteByDomain(*st, store::Global(), "c.example")->Forward, "");
}

}  // namespace
}  // namespace kestrane::engine
