// The site and monitor pages: the functions their data is made of, over rows built in memory,
// and the pages themselves over a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/alerting/alert_rules.hpp"
#include "store/history/snapshots.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "support/scope.hpp"
#include "support/time.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds a row in memory without the store. The monitor's ID is ten times the target's, so an
// expectation that names a target, such as 8, can't be met by a monitor ID (80) by accident. Last
// is left empty, which stands for a monitor with no result yet; tests that need results fill it in
// themselves.
monitorRow siteRow(std::int64_t target, const std::string& kind, const std::string& source,
                   const std::string& name = "m", bool enabled = true) {
  monitorRow row;
  row.monitor.ID = target * 10;
  row.monitor.Target = target;
  row.monitor.Name = name;
  row.monitor.Source = source;
  row.monitor.Enabled = enabled;
  row.monitor.Interval = 60;
  store::Target t;
  t.ID = target;
  t.Kind = kind;
  row.Target = t;
  return row;
}

// Makes a successful result of one address family. With the default argument the JSON is null and
// Extra is left untouched, so a check that carried no details differs from one that carried an
// empty object.
checks::Result result_of(int family, const std::string& pair, const json& extra = nullptr) {
  checks::Result r;
  r.Family = family;
  r.Pair = pair;
  r.Status = "ok";
  if (!extra.is_null()) r.Extra = extra.dump();
  return r;
}

// Raw availability counts every minute that was not down, while net weighs only ok against down.
// Either one is -1 when it has nothing to divide by.
TEST(SitePage, AvailabilityRawAndNet) {
  struct Case {
    std::map<std::string, std::int64_t> counts;
    double raw, net;
  };
  // The first case adds up to 1000, of which 10 are down, so raw is 990/1000 = 0.99, and net
  // leaves out the 30 that are neither ok nor down: 960/970. Maintenance alone gives a full raw
  // figure but no net one, and four downs give a real zero, which must stay distinct from the -1
  // of an empty map.
  const std::vector<Case> cases = {
      {{{"ok", 960}, {"down", 10}, {"maintenance", 20}, {"paused", 5}, {"unknown", 5}},
       0.99,
       960.0 / 970.0},
      {{{"maintenance", 1440}}, 1.0, -1},
      {{}, -1, -1},
      {{{"down", 4}}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const auto [raw, net] = availabilityOf(c.counts);
    EXPECT_DOUBLE_EQ(raw, c.raw);
    EXPECT_DOUBLE_EQ(net, c.net);
  }
}

// The result is a target ID, with 0 meaning that no row qualifies. A preset outranks a manual or
// api row wherever it stands, and rows of equal rank keep the order they came in, so 6 wins over
// 7.
TEST(SitePage, PrincipalTargetByRankThenStoreOrder) {
  struct Case {
    std::vector<monitorRow> rows;
    std::int64_t want;
  };
  // The third case shows that being an http preset is not enough, since preset:paired is passed
  // over even when it is the only row. The last case has no http row at all, and neither the tls
  // preset nor the ping stands in for one.
  const std::vector<Case> cases = {
      // The manual one comes first by name; the preset still wins.
      {{siteRow(1, "http", "manual", "alpha"), siteRow(2, "http", "preset:http", "zeta")}, 2},
      {{siteRow(1, "http", "manual", "alpha")}, 1},
      {{siteRow(3, "http", "preset:paired")}, 0},
      {{siteRow(1, "http", "api"), siteRow(4, "http", "preset:redirect"),
        siteRow(5, "http", "manual")},
       4},
      {{siteRow(6, "http", "manual"), siteRow(7, "http", "manual")}, 6},
      {{siteRow(8, "tls", "preset:tls"), siteRow(9, "ping", "manual")}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(principalTarget(c.rows), c.want);
}

// An event can belong to several checks: cert.type is listed for both http and tls, and
// site.pointing for both http and dns. Matches keep the order of the input.
TEST(MonitorPage, EventsOfKindByPrefix) {
  std::vector<store::Event> events;
  for (const char* kind : {"site.status", "cert.type", "dns.changed", "site.pointing", "tls.x",
                           "http.slow", "robots.changed"}) {
    store::Event e;
    e.Kind = kind;
    events.push_back(e);
  }
  const auto kinds = [&](std::string_view check) {
    std::vector<std::string> out;
    for (const auto& e : eventsOfKind(events, check)) out.push_back(e.Kind);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(kinds("http"), (V{"site.status", "cert.type", "site.pointing", "http.slow"}));
  EXPECT_EQ(kinds("dns"), (V{"dns.changed", "site.pointing"}));
  EXPECT_EQ(kinds("tls"), (V{"cert.type", "tls.x"}));
  EXPECT_EQ(kinds("sitemap"), (V{"robots.changed"}));
  // A check with no prefixes of its own gets the whole list instead of an empty one, so the size
  // must equal that of the input.
  EXPECT_EQ(kinds("ping").size(), events.size());
}

// The expected order is neither alphabetical nor the order written here, so it has to come from
// the function's own ranking. AAAA has a key but no values and must yield no entry, which is why
// six keys give five types.
TEST(MonitorPage, AnswerRecordsInReadingOrder) {
  const dnsRecords data = {{"SRV", {"0 5 5060 sip.a.test."}},
                           {"A", {"127.0.0.2"}},
                           {"SOA", {"ns1.a.test. host.a.test. 1 2 3 4 5"}},
                           {"CNAME", {"x.test."}},
                           {"MX", {"10 mx.a.test."}},
                           {"AAAA", {}}};
  std::vector<std::string> types;
  for (const auto& r : answerRecords(data)) types.push_back(r.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"SOA", "A", "MX", "CNAME", "SRV"}));
}

// Incidents, events and placements are merged into one list by time. The hourly spacing, with each
// event one minute after its incident, leaves no ties, so exact positions can be checked.
TEST(SitePage, TimelineNewestFirstCutAtSixty) {
  const base::Time t0 = support::rfc3339("2026-03-01T00:00:00Z");
  std::vector<store::Incident> incidents;
  for (int i = 0; i < 30; ++i) {
    store::Incident inc;
    inc.ID = i + 1;
    inc.Opened = t0 + std::chrono::hours(i);
    inc.Severity = "critical";
    // 3700 seconds is 1 h 1 min 40 s, which makes the duration in the text show all three units.
    // The other incidents have no resolved time and read as open.
    if (i == 29) inc.Resolved = inc.Opened + 3700s;  // the newest of all
    incidents.push_back(inc);
  }
  std::vector<store::Event> events;
  for (int i = 0; i < 30; ++i) {
    store::Event e;
    e.TS = t0 + std::chrono::hours(i) + 1min;
    // Events 0, 10 and 20 become site.status, which the timeline leaves out, so 27 of the 30
    // remain.
    e.Kind = i % 10 == 0 ? "site.status" : "dns.changed";
    e.Summary = "e" + std::to_string(i);
    events.push_back(e);
  }
  store::Placement p;
  p.Host = 5;
  p.From = t0 - 1h;
  p.Source = "agent";
  // The second placement starts an hour earlier and its host is missing from the map below. It
  // must sort last and be shown by its number.
  store::Placement gone = p;
  gone.Host = 6;
  gone.From = t0 - 2h;
  std::map<std::int64_t, store::Host> hosts;
  // The space in the name is there for the link, where it has to be escaped as %20 while the text
  // keeps it as it is.
  hosts[5].Name = "web 1";
  const auto lines = timeline(incidents, events, {p, gone}, hosts);
  // 30 incidents + 27 events + 2 placements = 59: nothing cut yet.
  ASSERT_EQ(lines.size(), 59u);
  // The newest entry is event 29 at 29 h 01 min, followed by incident 30, opened at 29 h. Next
  // come event 28 and incident 29, which shows the two lists interleaved and not simply joined.
  EXPECT_EQ(lines.front().Kind, "event");
  EXPECT_EQ(lines[1].Text, "down — 1h1m40s");
  EXPECT_EQ(lines[1].Link, "/incidents/30");
  EXPECT_EQ(lines[2].Text, "e28");
  EXPECT_EQ(lines[3].Text, "down — open");
  EXPECT_EQ(lines[57].Text, "on web 1 (agent)");
  EXPECT_EQ(lines[57].Link, "/hosts/web%201");
  EXPECT_EQ(lines[58].Text, "on #6 (agent)");

  // Ten more copies of the first incident bring the total to 69, so the limit of 60 now takes
  // effect.
  incidents.resize(40, incidents.front());
  EXPECT_EQ(timeline(incidents, events, {p, gone}, hosts).size(), 60u);
}

// The disabled web check and the dns and load rows get no chart. The rest are ordered web, tls,
// certificate, registration, ping, whatever their order in the input.
TEST(SitePage, ChartDescriptorsSkipAndSort) {
  store::Site site;
  site.SystemUser = "webuser";
  std::vector<monitorRow> rows = {
      siteRow(1, "ping", "manual", "ping"),
      siteRow(2, "rdap", "preset:rdap", "registration"),
      siteRow(3, "http", "manual", "other web", false),
      siteRow(4, "tls", "preset:tls", "tls"),
      siteRow(5, "dns", "preset:dns", "dns"),
      siteRow(6, "load", "manual", "load"),
      siteRow(7, "http", "manual", "plain web"),
      siteRow(8, "http", "preset:http", "web"),
  };
  // Both web rows report a TLS version, so the certificate chart could have been tied to either
  // one. Only the principal target passed below, 8, tells them apart.
  rows[6].Last = {result_of(4, "single")};
  rows[6].Last[0].TLSVersion = "1.3";
  rows[7].Last = {result_of(4, "single")};
  rows[7].Last[0].TLSVersion = "1.3";
  const json charts = chartDescriptors(rows, 8, site);
  std::vector<std::string> order;
  for (const json& c : charts) order.push_back(c["title"].get<std::string>());
  // Five monitors survive the skipping but six charts are expected: the Certificate chart has no
  // monitor of its own and is added next to the tls one.
  EXPECT_EQ(order, (std::vector<std::string>{"plain web", "web", "tls", "Certificate",
                                             "registration", "ping"}));
  // The two web rows have identical results, so the comparison has to depend on something other
  // than what was measured. It is on for the preset, which is also the principal target, and off
  // for the manual check.
  EXPECT_EQ(charts[1]["compare"], true);
  EXPECT_EQ(charts[0]["compare"], false);
  EXPECT_EQ(charts[0]["user"], "webuser");
  EXPECT_EQ(charts[2]["value"], true);
  // The certificate chart follows the principal target's web check.
  EXPECT_EQ(charts[3]["target"], 8);
  EXPECT_EQ(charts[3]["value"], true);
  EXPECT_FALSE(charts[3].contains("user"));
  EXPECT_FALSE(charts[3].contains("lasterror"));

  // Two of the three rows are disabled and the principal target is 0, so no certificate chart is
  // added and the tls check stands alone.
  const std::vector<monitorRow> few = {siteRow(1, "http", "manual", "a", false),
                                       siteRow(2, "ping", "manual", "b", false),
                                       siteRow(3, "tls", "manual", "c")};
  const json one = chartDescriptors(few, 0, site);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["kind"], "tls");
  EXPECT_EQ(one[0]["value"], true);
}

// The groups follow a fixed order of kinds, not the order of first appearance, which would put
// smtp first. Inside a group the rows keep their input order, so h2 comes second under http.
TEST(SitePage, GroupsInTheirKindOrder) {
  const std::vector<monitorRow> rows = {siteRow(1, "smtp", "m", "s"), siteRow(2, "ping", "m", "p"),
                                        siteRow(3, "http", "m", "h1"), siteRow(4, "cert", "m", "c"),
                                        siteRow(5, "http", "m", "h2")};
  std::vector<std::string> kinds;
  for (const auto& g : groupMonitors(rows)) kinds.push_back(g.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"http", "ping", "cert", "smtp"}));
  EXPECT_EQ(groupMonitors(rows)[0].Rows[1]->monitor.Name, "h2");
}

// The port and path are dropped from the canonical address, because a certificate is issued for a
// name. Without an address, or with one that can't be parsed, the domain is used.
TEST(SitePage, CertNameIsTheCanonicalHost) {
  store::Site s;
  s.Domain = "a.test";
  EXPECT_EQ(certName(s), "a.test");
  s.CanonicalURL = "https://www.a.test:8443/shop/?x=1";
  EXPECT_EQ(certName(s), "www.a.test");
  s.CanonicalURL = "not a url";
  EXPECT_EQ(certName(s), "a.test");
}

// Adds one stored host, an operator account and its session to the base fixture. The helpers
// create sites and monitors through the real store functions, so the pages read what those
// functions wrote. Everything starts on the host web1, which SetUp must store before site() can
// refer to it by name.
class SitePageTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    // A fatal assertion inside the base SetUp returns only from that function, so without this
    // check the code below would go on with a store that may not be there.
    if (HasFatalFailure()) return;
    store::Host h;
    h.Name = "web1";
    h.Addresses = {"127.0.0.2"};
    auto put = store::PutHost(*st, store::Global(), h, clock.now());
    ASSERT_TRUE(put) << put.error().message();
    host = put->host;
    admin = account("admin", store::Global());
    cookie = session(admin);
  }
  // Stores a site on web1 and returns it as read back, so that a canonical address set after
  // creation is included. It uses EXPECT because gtest's ASSERT macros need a function returning
  // void; on failure the caller gets a default site.
  store::Site site(const std::string& domain, const std::string& canonical = "") {
    store::Site s;
    s.Domain = domain;
    auto put = store::PutSite(*st, store::Global(), s, "web1", "manual", clock.now());
    EXPECT_TRUE(put) << put.error().message();
    if (!canonical.empty() && put) {
      EXPECT_TRUE(store::SetCanonical(*st, put->site.ID, canonical, "", clock.now()));
    }
    auto read = store::SiteByDomain(*st, store::Global(), domain);
    return read.value_or(store::Site{});
  }
  // The target's key is the kind and name together, so calls within one test should use different
  // names to get separate targets. Host 0 means the monitor is not tied to a machine.
  store::Monitor monitor(const std::string& name, const std::string& kind, const json& params,
                         std::int64_t site, std::int64_t host = 0) {
    store::Target t;
    t.Kind = kind;
    t.Key = kind + ":" + name;
    t.Params = params.dump();
    store::Monitor m;
    m.Name = name;
    m.Site = site;
    m.Host = host;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(store::Monitor{});
  }
  // Requests a page as the global operator by adding that session's cookie to the given headers.
  // For another account, call get() directly with its cookie.
  Reply page(const std::string& target, Headers extra = {}) {
    extra.emplace_back("Cookie", cookie);
    return get(target, std::move(extra));
  }

  store::Host host;
  store::User admin;
  std::string cookie;
};

// A number with trailing letters must be refused as a whole: the last address starts with the ID
// of a monitor that exists, so a parser that stopped at the x would find it and answer 200.
TEST_F(SitePageTest, UnknownSubjectsAnswerThePlainNotFound) {
  const auto s = site("a.test");
  const auto m = monitor("web", "http", json{{"url", "http://a.test/"}}, s.ID);
  for (const std::string& target :
       {std::string("/sites/nosuch.test"), std::string("/monitors/4x"),
        std::string("/monitors/99999"), "/monitors/" + std::to_string(m.ID) + "x"}) {
    const Reply r = page(target);
    EXPECT_EQ(r.code, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  // The same site and monitor answer under their proper addresses, which shows the 404s above come
  // from the addresses and not from missing data.
  EXPECT_EQ(page("/sites/a.test").code, 200);
  EXPECT_EQ(page("/monitors/" + std::to_string(m.ID)).code, 200);
}

TEST_F(SitePageTest, TheOverlayHidesTheControls) {
  site("a.test");
  const Reply full = page("/sites/a.test");
  ASSERT_EQ(full.code, 200);
  EXPECT_NE(full.body.find("Maintenance 1 h"), std::string::npos);
  EXPECT_NE(full.body.find("Alerting for this site"), std::string::npos);
  EXPECT_NE(full.body.find("Watch another address"), std::string::npos);
  EXPECT_EQ(full.body.find("Open the page"), std::string::npos);
  // Only the exact value 1 turns the overlay on. A zero, a word or a 1 with a trailing space gives
  // the full page with its controls.
  for (const std::string other : {"0", "yes", "1 "}) {
    EXPECT_NE(page("/sites/a.test?modal=" + other).body.find("Maintenance 1 h"), std::string::npos);
  }
  const Reply modal = page("/sites/a.test?modal=1");
  EXPECT_NE(modal.body.find("Open the page"), std::string::npos);
  for (const char* hidden :
       {"Maintenance 1 h", "Alerting for this site", "Watch another address", "/pause\""}) {
    EXPECT_EQ(modal.body.find(hidden), std::string::npos) << hidden;
  }
}

// A canonical address that is not a web one is still shown as text, so the reader can see what is
// stored, but it must not become a link.
TEST_F(SitePageTest, OutsideAddressesAreLinkedOnlyWhenWeb) {
  site("a.test", "javascript:alert(1)");
  const Reply bad = page("/sites/a.test");
  ASSERT_EQ(bad.code, 200);
  EXPECT_EQ(bad.body.find("href=\"javascript"), std::string::npos);
  EXPECT_NE(bad.body.find("javascript:alert(1)"), std::string::npos);
  site("b.test", "https://www.b.test/");
  const Reply good = page("/sites/b.test");
  EXPECT_EQ(good.body.find("Plesk"), std::string::npos);
  // The panel's address is made of the machine's name, checked to be one.
  store::Host panel = host;
  panel.Template = "plesk";
  ASSERT_TRUE(store::PutHost(*st, store::Global(), panel, clock.now()));
  EXPECT_NE(page("/sites/b.test").body.find("href=\"https://web1:8443\""), std::string::npos);
  // This looks at the reply fetched before the panel was set. The rel values keep the opened page
  // from reaching back to this window and from being told where the visitor came from.
  EXPECT_NE(
      good.body.find("href=\"https://www.b.test/\" target=\"_blank\" rel=\"noopener noreferrer\""),
      std::string::npos);
}

// The site page costs what it shows: as many reads of the main file for a site of 60
// monitors as for one of 15, for the operators and for the site's keeper alike.
TEST_F(SitePageTest, ThePageReadsTheSameWhateverItsMonitors) {
  const auto s = site("a.test");
  int n = 0;
  // The counter n lives outside the lambda, so a second call goes on where the first stopped:
  // grow(15) makes ports 1000 to 1014 and grow(45) makes 1015 to 1059, with no name used twice.
  auto grow = [&](int more) {
    for (int i = 0; i < more; ++i, ++n) {
      monitor("port " + std::to_string(n), "port", json{{"host", "127.0.0.2"}, {"port", 1000 + n}},
              s.ID);
    }
  };
  const std::string keeper = session(account("keeper", support::scope_of("site", {s.ID}, false)));
  // Returns how many statements the main database ran during one request. The status is checked
  // too, since an error page could cost the same few reads each time and make the comparison pass
  // for nothing.
  auto reads = [&](const std::string& who) {
    const std::uint64_t before = st->main().db().stats().statements;
    const Reply r = get("/sites/a.test", {{"Cookie", who}});
    EXPECT_EQ(r.code, 200);
    return st->main().db().stats().statements - before;
  };
  grow(15);
  // Both costs are taken at 15 monitors and compared with their own later values, not with each
  // other, as the two accounts may need a different number of reads.
  const std::uint64_t operators = reads(cookie), keeps = reads(keeper);
  grow(45);
  EXPECT_EQ(reads(cookie), operators);
  EXPECT_EQ(reads(keeper), keeps);
}

// The monitor page lists a sealed parameter by name with a marker in place of its value, while
// ordinary parameters such as the user are shown in full. The stored text itself must appear on
// neither page.
TEST_F(SitePageTest, ASealedParameterNeverReachesEitherPage) {
  const auto s = site("a.test");
  const std::string sealed = "U0VBTEVELXNlY3JldC12YWx1ZQ";
  const auto m = monitor(
      "db", "mysql",
      json{{"host", "127.0.0.2"}, {"port", 3306}, {"user", "watch"}, {"password_sealed", sealed}},
      s.ID, host.ID);
  const Reply mon = page("/monitors/" + std::to_string(m.ID));
  ASSERT_EQ(mon.code, 200);
  EXPECT_NE(mon.body.find("password_sealed (sealed)"), std::string::npos);
  EXPECT_NE(mon.body.find("user=watch"), std::string::npos);
  EXPECT_EQ(mon.body.find(sealed), std::string::npos);
  const Reply site_page = page("/sites/a.test");
  ASSERT_EQ(site_page.code, 200);
  EXPECT_EQ(site_page.body.find(sealed), std::string::npos);
}

// With these headers the reply holds only the named regions. The missing html tag shows the page
// frame is left out, and the missing availability text shows that other parts of the page are too.
TEST_F(SitePageTest, LiveRegionsAreCutFromTheFullHandler) {
  site("a.test");
  const Reply head =
      page("/sites/a.test", {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "site-head"}});
  ASSERT_EQ(head.code, 200);
  EXPECT_NE(head.body.find("data-live-region=\"site-head\""), std::string::npos);
  EXPECT_EQ(head.body.find("<html"), std::string::npos);
  EXPECT_EQ(head.body.find("availability 24 h"), std::string::npos);
  const Reply both = page(
      "/sites/a.test",
      {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "site-head,site-problems,site-state"}});
  EXPECT_NE(both.body.find("data-live-region=\"site-state\""), std::string::npos);
}

TEST_F(SitePageTest, TheAlertingBlockShowsTheStoredRule) {
  const auto s = site("a.test");
  store::AlertRule rule;
  rule.ScopeKind = "site";
  rule.ScopeRef = s.ID;
  // The list is set and empty, which means the alerts go to no channel. The page has to show that
  // as the choice none.
  rule.Channels = std::vector<std::int64_t>{};
  ASSERT_TRUE(store::PutAlertRule(*st, store::Global(), rule, clock.now()));
  const Reply r = page("/sites/a.test");
  EXPECT_NE(r.body.find("value=\"none\" checked"), std::string::npos);
  EXPECT_NE(r.body.find("nowhere — watched, alerts off"), std::string::npos);
  // The rule is stored under the site's numeric ID, but the form refers to the site by its domain.
  EXPECT_NE(r.body.find("data-scope=\"site\" data-ref=\"a.test\""), std::string::npos);
}

// Goes through the sources in three steps on the same rows: the web check's certificate, then the
// same with a snapshot to complete it, then a tls result that replaces both. The tls row has no
// result at first, which is what lets the web check answer.
TEST_F(SitePageTest, CertificateFallsBackToTheWebCheckThenTheSnapshot) {
  const auto s = site("a.test", "https://www.a.test:8443/x");
  const base::Time expires = clock.now() + 240h;
  // Ten days is the 240 hours above. No issuer is given, so that field stays empty until the
  // snapshot supplies it.
  const json life = {{"cert", {{"days_left", 10}, {"not_after", base::rfc3339(expires)}}}};
  std::vector<monitorRow> rows = {siteRow(1, "tls", "preset:tls"),
                                  siteRow(2, "http", "preset:http")};
  rows[1].Last = {result_of(4, "single", life)};
  rows[1].Last[0].HTTPStatus = 200;

  siteHealth h = ui->healthOf(store::Global(), s, rows, 0);
  EXPECT_EQ(h.CertDays, 10);
  EXPECT_EQ(h.CertIssuer, "");
  EXPECT_EQ(h.HTTPStatus, 200);

  // The snapshot of the certificate's own name fills in who issued it.
  auto dom = store::EnsureDomain(*st, "www.a.test", clock.now());
  ASSERT_TRUE(dom);
  store::Snapshot snap;
  snap.Domain = *dom;
  snap.Kind = "cert";
  snap.TS = clock.now();
  snap.Data =
      json{{"subject", "www.a.test"}, {"issuer", "Test CA"},  {"key_type", "RSA"},
           {"key_bits", 2048},        {"valid_for_days", 90}, {"names", {"www.a.test", "*.a.test"}}}
          .dump();
  ASSERT_TRUE(store::AddSnapshot(*st, snap));
  h = ui->healthOf(store::Global(), s, rows, 0);
  EXPECT_EQ(h.CertIssuer, "Test CA");
  // The key text joins the type and the size from the snapshot, and the wildcard flag comes from
  // *.a.test among the names.
  EXPECT_EQ(h.CertKey, "RSA 2048");
  EXPECT_EQ(h.CertValidFor, 90);
  EXPECT_TRUE(h.CertWildcard);

  // A TLS check's own finding wins, and the snapshot is not read.
  rows[0].Last = {result_of(4, "single",
                            {{"cert",
                              {{"days_left", 3},
                               {"issuer", "Other CA"},
                               {"not_after", base::rfc3339(expires)},
                               {"problem", "not trusted"},
                               {"names", {"a.test"}}}}})};
  h = ui->healthOf(store::Global(), s, rows, 0);
  EXPECT_EQ(h.CertDays, 3);
  EXPECT_EQ(h.CertIssuer, "Other CA");
  EXPECT_EQ(h.CertProblem, "not trusted");
  // An empty key and no wildcard prove that nothing of the snapshot was mixed in, since it would
  // have given RSA 2048 and true.
  EXPECT_EQ(h.CertKey, "");
  EXPECT_FALSE(h.CertWildcard);
}

// Every result has its own status code, so the expected 200 points to exactly one of them: the
// preset's first result. The manual rows stand before and after the preset, to show that neither
// an earlier nor a later one takes its place.
TEST_F(SitePageTest, TheWebPresetOverridesOtherWebChecks) {
  const auto s = site("a.test");
  std::vector<monitorRow> rows = {siteRow(1, "http", "manual"), siteRow(2, "http", "preset:http"),
                                  siteRow(3, "http", "manual")};
  rows[0].Last = {result_of(4, "single")};
  rows[0].Last[0].HTTPStatus = 500;
  rows[1].Last = {result_of(4, "cold"), result_of(4, "warm"), result_of(6, "single")};
  rows[1].Last[0].HTTPStatus = 200;
  rows[1].Last[1].HTTPStatus = 201;
  rows[1].Last[2].HTTPStatus = 202;
  rows[2].Last = {result_of(4, "single")};
  rows[2].Last[0].HTTPStatus = 404;
  EXPECT_EQ(ui->healthOf(store::Global(), s, rows, 0).HTTPStatus, 200);
}

TEST_F(SitePageTest, DnsAnswerNeedsANonEmptySnapshot) {
  // Fixes the time zone for this test, because the source text below contains a formatted time of
  // day.
  support::ZoneFor utc("UTC");
  const auto s = site("a.test");
  monitor("names", "dns", json{{"name", "a.test"}}, s.ID);
  store::MonitorFilter f;
  f.Site = s.ID;
  auto rows = ui->monitorRows(store::Global(), *store::Monitors(*st, store::Global(), f));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(ui->dnsAnswer(rows[0]).empty());

  auto dom = store::EnsureDomain(*st, "a.test", clock.now());
  ASSERT_TRUE(dom);
  store::Snapshot snap;
  snap.Domain = *dom;
  snap.Kind = "dns";
  snap.TS = support::rfc3339("2026-03-01T14:05:30Z");
  // An empty object is a snapshot without records and must count as no answer, just as having no
  // snapshot does.
  snap.Data = "{}";
  ASSERT_TRUE(store::AddSnapshot(*st, snap));
  EXPECT_TRUE(ui->dnsAnswer(rows[0]).empty());

  // The second snapshot is a minute newer, at 14:06:30, and the text shows 14:06 because seconds
  // are dropped.
  snap.TS += 1min;
  snap.Data = json{{"A", {"127.0.0.2"}}, {"SOA", {"ns1.a.test. h.a.test. 1 2 3 4 5"}}}.dump();
  ASSERT_TRUE(store::AddSnapshot(*st, snap));
  const auto answer = ui->dnsAnswer(rows[0]);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].Source, "on file since 2026-03-01 14:06");
  ASSERT_EQ(answer[0].Records.size(), 2u);
  EXPECT_EQ(answer[0].Records[0].Type, "SOA");
  EXPECT_EQ(ui->siteAnswer(rows).size(), 1u);
  EXPECT_NE(page("/sites/a.test").body.find("What its name says"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::ui::testing

namespace kestrane::ui::testing {
namespace {

// Opens the page of one monitor per kind and looks for the texts that belong to its chart, and
// also for those of other kinds, which must be missing.
TEST_F(SitePageTest, TheMonitorPageDrawsTheChartOfItsKind) {
  const auto s = site("a.test");
  struct Case {
    std::string kind;
    json params;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"http",
       {{"url", "http://127.0.0.2:8080/x"}},
       {"data-kind=\"http\"", "<h3>Timings", "Last results", "1 h average above (ms)",
        "data-compare=\"1\""},
       {"data-readings", "Warm past"}},
      {"load", {{"host", "web1"}}, {"data-kind=\"load\"", "Alert at (× CPUs)"}, {"Timings"}},
      {"temp",
       {{"host", "web1"}},
       {"data-readings=", "Each sensor", "Hot past (°C)", "the hottest"},
       {"Timings", "1 h average above"}},
  };
  for (const Case& c : cases) {
    const auto m =
        monitor(c.kind + " check", c.kind, c.params, s.ID, c.kind == "http" ? 0 : host.ID);
    const Reply r = page("/monitors/" + std::to_string(m.ID));
    ASSERT_EQ(r.code, 200) << c.kind << r.body;
    for (const auto& want : c.present) {
      EXPECT_NE(r.body.find(want), std::string::npos) << c.kind << ": " << want;
    }
    for (const auto& not_want : c.absent) {
      EXPECT_EQ(r.body.find(not_want), std::string::npos) << c.kind << ": " << not_want;
    }
  }
}

}  // namespace
}  // namespace kestrane::ui::testing
