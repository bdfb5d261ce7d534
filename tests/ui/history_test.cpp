// The incident and event views and the history and incident pages, over a small estate in a
// real store: two sites, a host, monitors on them, incidents, events, alerts and evidence.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "checks/result.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/domains.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/results.hpp"
#include "support/scope.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::scope_of;

int hits(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

std::string gzip_of(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

store::Evidence evidence_of(const std::string& encoding, const std::string& blob) {
  store::Evidence e;
  e.Encoding = encoding;
  e.Blob.assign(blob.begin(), blob.end());
  return e;
}

TEST(DecodeEvidence, BoundedAndForgiving) {
  const std::string big(1 << 20, 'x');
  const std::string text = "HTTP 503 Service Unavailable\nserver: nginx\n";
  const std::string zipped = gzip_of(text);
  const struct {
    const char* name;
    store::Evidence row;
    std::string want;
  } cases[] = {
      {"inflates to 1 MiB, shows 256 KiB", evidence_of("gzip", gzip_of(big)),
       big.substr(0, 262144)},
      {"plain gzip", evidence_of("gzip", zipped), text},
      {"broken header", evidence_of("gzip", "not a gzip stream at all"), ""},
      {"truncated stream", evidence_of("gzip", zipped.substr(0, zipped.size() - 12)), text},
      {"empty blob", evidence_of("gzip", ""), ""},
      {"other encoding is the blob", evidence_of("none", "HTTP 503"), "HTTP 503"},
      {"Gzip is not gzip", evidence_of("Gzip", "raw"), "raw"},
  };
  for (const auto& c : cases) {
    const std::string got = decodeEvidence(c.row);
    if (std::string(c.name) == "truncated stream") {
      // What inflated before the break: a prefix of the text, without its checksum.
      EXPECT_EQ(text.substr(0, got.size()), got) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(PageSlice, OffsetsAndPastTheEnd) {
  const std::vector<int> thirty = [] {
    std::vector<int> v(30);
    for (int i = 0; i < 30; ++i) v[i] = i;
    return v;
  }();
  const std::vector<int> twentyfive(thirty.begin(), thirty.begin() + 25);
  const struct {
    const std::vector<int>* rows;
    std::int64_t cursor;
    int size;
    int first, n;
    std::string older;
    bool newer;
  } cases[] = {
      {&thirty, 0, 25, 0, 25, "25", false},      {&thirty, 25, 25, 25, 5, "", true},
      {&thirty, 100, 25, 0, 25, "25", true},     {&thirty, -3, 25, 0, 25, "25", false},
      {&thirty, 30, 25, 0, 0, "", true},         {&twentyfive, 0, 10, 0, 10, "10", false},
      {&twentyfive, 10, 10, 10, 10, "20", true}, {&twentyfive, 20, 10, 20, 5, "", true},
  };
  for (const auto& c : cases) {
    const auto [rows, pg] = pageSlice(*c.rows, c.cursor, c.size, "pg.x");
    const std::string at = std::to_string(c.cursor) + "/" + std::to_string(c.size);
    EXPECT_EQ(pg.Param, "pg.x");
    EXPECT_EQ(pg.Older, c.older) << at;
    EXPECT_EQ(pg.Newer, c.newer) << at;
    ASSERT_EQ(static_cast<int>(rows.size()), c.n) << at;
    if (c.n > 0) {
      EXPECT_EQ(rows.front(), c.first) << at;
    }
  }
}

class HistoryTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    if (HasFatalFailure()) return;
    siteA = site("a.test");
    siteB = site("b.test");
    store::Host h;
    h.Name = "web1";
    auto put = store::PutHost(*st, store::Global(), h, clock.now());
    ASSERT_TRUE(put) << put.error().message();
    host = put->host.ID;
    admin = account("admin", store::Global());
    cookie = session(admin);
  }
  store::Monitor monitor(const std::string& name, const std::string& url, std::int64_t site,
                         std::int64_t host = 0) {
    store::Target t;
    t.Kind = "http";
    t.Key = "http:" + url;
    t.Params = json{{"url", url}}.dump();
    store::Monitor m;
    m.Name = name;
    m.Site = site;
    m.Host = host;
    auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(store::Monitor{});
  }
  store::Incident open(std::int64_t target, const std::string& summary) {
    auto inc = store::OpenIncident(*st, target, clock.now() - 5min, "critical", "http.503", summary,
                                   "outage");
    EXPECT_TRUE(inc) << inc.error().message();
    return inc.value_or(store::Incident{});
  }
  // An "open" alert of the incident, stored now.
  bool alert(std::int64_t incident, const std::string& outcome, const std::string& detail = "",
             std::int64_t channel = 0) {
    store::Alert al;
    al.TS = clock.now();
    al.Incident = incident;
    al.Channel = channel;
    al.Kind = "open";
    al.Outcome = outcome;
    al.Detail = detail;
    return static_cast<bool>(store::AddAlert(*st, al));
  }
  Reply page(const std::string& target, const std::string& as = "") {
    return get(target, {{"Cookie", as.empty() ? cookie : as}});
  }

  std::int64_t siteA = 0, siteB = 0, host = 0;
  store::User admin;
  std::string cookie;
};

TEST_F(HistoryTest, DescribeWalksMonitorsInNameOrder) {
  // Two monitors of one target: the first by name has neither site nor host.
  const auto first = monitor("a first", "http://shared.test/", 0);
  store::Monitor second;
  second.Name = "b second";
  second.Site = siteA;
  store::Target t;
  t.Kind = "http";
  t.Key = "http:http://shared.test/";
  auto made = store::CreateMonitor(*st, store::Global(), second, t, clock.now());
  ASSERT_TRUE(made) << made.error().message();
  const auto lone = monitor("lonely", "http://lone.test/", 0);
  const auto onB = monitor("on b", "http://b.test/", siteB);

  const auto inc1 = open(first.Target, "shared down");
  const auto inc2 = open(lone.Target, "lone down");
  const auto inc3 = open(onB.Target, "b down");
  store::Incident none;
  none.ID = 99;
  none.Target = 424242;

  const auto views = ui->describe(store::Global(), {inc1, inc2, inc3, none});
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].Subject, "a.test");
  EXPECT_EQ(views[0].Link, "/sites/a.test");
  EXPECT_EQ(views[0].Monitor, first.ID);
  EXPECT_EQ(views[0].Check, "a first");
  EXPECT_EQ(views[0].Kind, "http");
  EXPECT_EQ(views[1].Subject, "lonely");
  EXPECT_EQ(views[1].Link, "/monitors/" + std::to_string(lone.ID));
  EXPECT_EQ(views[2].Link, "/sites/b.test");
  EXPECT_EQ(views[3].Subject, "");
  EXPECT_EQ(views[3].Link, "");

  // A viewer of site a only: the incident on b's target shows nothing of it.
  const auto scoped = ui->describe(scope_of("site", {siteA}), {inc3});
  EXPECT_EQ(scoped[0].Kind, "");
  EXPECT_EQ(scoped[0].Subject, "");
  EXPECT_EQ(scoped[0].Link, "");
}

TEST_F(HistoryTest, EventSubjectsByKind) {
  auto dom = store::EnsureDomain(*st, "a.test", clock.now());
  ASSERT_TRUE(dom) << dom.error().message();
  const auto m = monitor("web check", "http://a.test/", siteA);
  const std::vector<store::Event> events = [&] {
    std::vector<store::Event> v;
    const auto ev = [&](std::string kind, std::string sk, std::int64_t id) {
      store::Event e;
      e.ID = static_cast<std::int64_t>(v.size()) + 1;
      e.TS = clock.now();
      e.Kind = std::move(kind);
      e.SubjectKind = std::move(sk);
      e.SubjectID = id;
      v.push_back(e);
    };
    ev("self.note", "server", 1);
    ev("dns.changed", "domain", *dom);
    ev("site.status", "site", 0);
    ev("host.status", "host", host);
    ev("check state", "target", m.Target);
    ev("site.status", "site", siteB);
    ev("odd", "planet", 3);
    return v;
  }();
  const struct {
    std::string subject, link, history;
  } want[] = {
      {"this server", "/self", "/history/changes?subject=server:1&kind=self.note"},
      {"a.test", "/sites/a.test",
       "/history/changes?subject=domain:" + std::to_string(*dom) + "&kind=dns.changed"},
      {"", "", ""},
      {"web1", "/hosts/web1",
       "/history/changes?subject=host:" + std::to_string(host) + "&kind=host.status"},
      {"web check", "/monitors/" + std::to_string(m.ID),
       "/history/changes?subject=target:" + std::to_string(m.Target) + "&kind=check+state"},
      {"b.test", "/sites/b.test",
       "/history/changes?subject=site:" + std::to_string(siteB) + "&kind=site.status"},
      {"", "", "/history/changes?subject=planet:3&kind=odd"},
  };
  const auto views = ui->eventViews(store::Global(), events);
  ASSERT_EQ(views.size(), std::size(want));
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].Subject, want[i].subject) << i;
    EXPECT_EQ(views[i].Link, want[i].link) << i;
    EXPECT_EQ(views[i].History, want[i].history) << i;
  }
  // A viewer of site b: the domain is still named, without a link to a site it cannot see;
  // site a's host and b itself resolve only as far as the scope reaches.
  const auto scoped = ui->eventViews(scope_of("site", {siteB}), events);
  EXPECT_EQ(scoped[1].Subject, "a.test");
  EXPECT_EQ(scoped[1].Link, "");
  EXPECT_EQ(scoped[4].Subject, "");
  EXPECT_EQ(scoped[5].Link, "/sites/b.test");
  // A hand-written subject whose id does not read names nothing, never some first monitor.
  EXPECT_EQ(ui->eventSubject(store::Global(), "target", 0),
            (std::pair<std::string, std::string>{}));
  const auto odd = page("/history/changes?subject=target:x");
  EXPECT_NE(odd.body.find("<span class=\"tag on\">target:x</span>"), std::string::npos);
}

TEST_F(HistoryTest, FullPageOffersAnOlderPageThatIsEmpty) {
  const auto m = monitor("web", "http://a.test/", siteA);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 200; ++i) {
    const auto inc = open(m.Target, "down " + std::to_string(i));
    ids.push_back(inc.ID);
    ASSERT_TRUE(store::ResolveIncident(*st, inc.ID, clock.now()));
  }
  const auto first = page("/history");
  ASSERT_EQ(first.code, 200);
  EXPECT_EQ(hits(first.body, "<tr class=\"inc"), 200);
  EXPECT_NE(first.body.find("data-pg=\"" + std::to_string(ids.front()) + "\""), std::string::npos);
  const auto older = page("/history?pg.incidents=" + std::to_string(ids.front()));
  EXPECT_EQ(hits(older.body, "<tr class=\"inc"), 0);
  EXPECT_NE(older.body.find("No incident."), std::string::npos);
  EXPECT_NE(older.body.find("data-pg=\"\""), std::string::npos);
  EXPECT_EQ(older.body.find(">older"), std::string::npos);
  // Only the exact "1" selects open incidents: all 200 are resolved.
  EXPECT_EQ(hits(page("/history?open=1").body, "<tr class=\"inc"), 0);
  EXPECT_EQ(hits(page("/history?open=yes").body, "<tr class=\"inc"), 200);
}

TEST_F(HistoryTest, ACursorThatDoesNotReadIsRefusedInTheAPIsWords) {
  const auto m = monitor("web", "http://a.test/", siteA);
  const auto inc = open(m.Target, "down");
  const struct {
    std::string target;
    std::string words;
  } cases[] = {
      {"/history?pg.incidents=abc", "pg.incidents: must be a whole number of 0 or more"},
      {"/history/changes?before=-1", "before: must be a whole number of 0 or more"},
      {"/history/alerts?before=1x", "before: must be a whole number of 0 or more"},
      {"/windows?after=next", "after: must be a whole number of 0 or more"},
      {"/incidents/" + std::to_string(inc.ID) + "?pg.alerts=x",
       "pg.alerts: must be a whole number of 0 or more"},
      {"/sites/a.test/dns?at=yesterday",
       "at: must be unix seconds or a date like 2024-05-01T13:00"},
  };
  for (const auto& c : cases) {
    const Reply r = page(c.target);
    EXPECT_EQ(r.code, 400) << c.target;
    EXPECT_EQ(r.body.rfind(c.words, 0), 0u) << c.target << ": " << r.body;
  }
  // What reads is still taken, and an empty value is the default.
  EXPECT_EQ(page("/history?pg.incidents=0").code, 200);
  EXPECT_EQ(page("/history/changes?before=").code, 200);
}

TEST_F(HistoryTest, IncidentListAndItsLiveRegion) {
  const auto m = monitor("web", "http://a.test/", siteA);
  const auto inc = open(m.Target, "a <b>bold</b> summary");
  const auto full = page("/history");
  ASSERT_EQ(full.code, 200);
  EXPECT_NE(full.body.find("<a href=\"/sites/a.test\">a.test</a>"), std::string::npos);
  EXPECT_NE(full.body.find("a &lt;b&gt;bold&lt;/b&gt; summary"), std::string::npos);
  EXPECT_EQ(full.body.find("<b>bold</b>"), std::string::npos);
  EXPECT_NE(full.body.find("/history/published/new?from=" + std::to_string(inc.ID)),
            std::string::npos);

  const auto live =
      get("/history",
          {{"Cookie", cookie}, {"X-Requested-With", "fetch"}, {"X-Live-Regions", "incidents"}});
  ASSERT_EQ(live.code, 200);
  EXPECT_EQ(live.body.rfind("<div data-live-region=\"incidents\">", 0), 0u) << live.body;
  EXPECT_EQ(live.body.find("filter…"), std::string::npos);
}

TEST_F(HistoryTest, ChangesOfOneSubject) {
  for (int i = 0; i < 3; ++i) {
    store::Event e;
    e.TS = clock.now();
    e.Kind = i == 2 ? "site.forward" : "site.status";
    e.SubjectKind = "site";
    e.SubjectID = siteA;
    e.Summary = "change " + std::to_string(i);
    ASSERT_TRUE(store::AddEvent(*st, e));
  }
  store::Event a;
  a.TS = clock.now();
  a.Kind = "audit";
  a.Summary = "user.created";
  a.Actor = "admin";
  ASSERT_TRUE(store::AddEvent(*st, a));

  const auto body =
      page("/history/changes?subject=site:" + std::to_string(siteA) + "&kind=site.status").body;
  EXPECT_NE(body.find("<span class=\"tag on\">a.test</span>"), std::string::npos) << body;
  EXPECT_EQ(hits(body, "<tr class=\"ev\""), 2);
  EXPECT_EQ(body.find("user.created"), std::string::npos);
  // No colon: no subject restriction, the raw text is not named.
  EXPECT_EQ(hits(page("/history/changes?subject=site").body, "<tr class=\"ev\""), 3);

  const auto audit = page("/settings/audit").body;
  EXPECT_EQ(hits(audit, "<tr class=\"ev\""), 1);
  EXPECT_NE(audit.find("user.created"), std::string::npos);
  EXPECT_EQ(audit.find("class=\"pager\""), std::string::npos);
}

// The console shows a check's secrets as the API does: only on its owner's side. The
// operators' check of site A with a secret header and a password in its URL, its incident
// with evidence, read by the operator and by the keeper of site A (who reads for no side).
TEST_F(HistoryTest, AChecksSecretsAreShownOnlyOnItsOwnersSide) {
  const std::string params =
      json{{"url", "https://ops:pw-secret@a.test/"}, {"headers", {{"X-Key", "hdr-secret"}}}}.dump();
  store::Target t;
  t.Kind = "http";
  t.Key = "http:" + params;
  t.Params = params;
  store::Monitor m;
  m.Name = "internal";
  m.Site = siteA;
  auto made = store::CreateMonitor(*st, store::Global(), m, t, clock.now());
  ASSERT_TRUE(made) << made.error().message();
  const auto inc = open(made->Target, "internal down");
  store::Evidence e;
  e.Incident = inc.ID;
  e.ResultTS = clock.now();
  e.Family = 4;
  e.Kind = "http";
  e.Encoding = "none";
  const std::string text = "HTTP 503 body-secret";
  e.Blob.assign(text.begin(), text.end());
  e.Size = static_cast<std::int64_t>(text.size());
  ASSERT_TRUE(store::AddEvidence(*st, e));

  const std::string keeper = session(account("keeper", scope_of("site", {siteA})));
  const std::vector<std::string> pages = {"/monitors/" + std::to_string(made->ID),
                                          "/incidents/" + std::to_string(inc.ID)};
  for (const std::string& path : pages) {
    SCOPED_TRACE(path);
    const auto ours = page(path);
    ASSERT_EQ(ours.code, 200);
    const auto theirs = page(path, keeper);
    ASSERT_EQ(theirs.code, 200);
    for (const char* secret : {"pw-secret", "hdr-secret", "body-secret"}) {
      EXPECT_EQ(theirs.body.find(secret), std::string::npos) << secret;
    }
  }
  const auto ours = page(pages[0]).body + page(pages[1]).body;
  for (const char* secret : {"pw-secret", "hdr-secret", "body-secret"}) {
    EXPECT_NE(ours.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(page(pages[0], keeper).body.find("(set)"), std::string::npos);
  EXPECT_NE(page(pages[1], keeper).body.find("owner&#39;s to read"), std::string::npos);
}

TEST_F(HistoryTest, IncidentPage) {
  const auto m = monitor("web", "http://a.test/", siteA);
  const auto inc = open(m.Target, "web down");
  const std::string self = "/incidents/" + std::to_string(inc.ID);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(alert(inc.ID, "sent", "alert " + std::to_string(i)));
  }
  store::Evidence e;
  e.Incident = inc.ID;
  e.ResultTS = clock.now();
  e.Family = 4;
  e.Kind = "http";
  const std::string text = "HTTP 503 <script>x</script>";
  const std::string blob = gzip_of(text);
  e.Blob.assign(blob.begin(), blob.end());
  e.Size = static_cast<std::int64_t>(text.size());
  ASSERT_TRUE(store::AddEvidence(*st, e));

  const auto got = page(self);
  ASSERT_EQ(got.code, 200);
  EXPECT_NE(got.body.find("<pre>HTTP 503 &lt;script&gt;x&lt;/script&gt;</pre>"), std::string::npos);
  EXPECT_EQ(hits(got.body, ">alert "), 25);
  EXPECT_NE(got.body.find(">alert 29<"), std::string::npos);
  EXPECT_NE(got.body.find("data-pg=\"25\""), std::string::npos);
  EXPECT_NE(got.body.find("data-url=\"/api/v1/incidents/" + std::to_string(inc.ID) + "/ack\""),
            std::string::npos);
  const auto older = page(self + "?pg.alerts=25").body;
  EXPECT_EQ(hits(older, ">alert "), 5);
  EXPECT_NE(older.find(">alert 0<"), std::string::npos);

  // A read-only viewer gets the page without the form.
  const auto ro = account("ro", support::read_only_global());
  const auto roPage = page(self, session(ro));
  EXPECT_EQ(roPage.code, 200);
  EXPECT_EQ(roPage.body.find("/ack\""), std::string::npos);

  // Unknown, not all digits, outside the scope: the plain 404.
  const auto other = account("other", scope_of("site", {siteB}));
  const std::string otherCookie = session(other);
  for (const auto& [target, as] : std::vector<std::pair<std::string, std::string>>{
           {"/incidents/4x", cookie},
           {"/incidents/0", cookie},
           {"/incidents/987654", cookie},
           {self, otherCookie},
           {"/settings/audit", otherCookie},
       }) {
    const auto r = page(target, as);
    EXPECT_EQ(r.code, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  // Nor does the other scope's history list it.
  EXPECT_EQ(page("/history", otherCookie).body.find("web down"), std::string::npos);
  EXPECT_EQ(page("/history/alerts", otherCookie).body.find("alert 1"), std::string::npos);
  EXPECT_NE(page("/history/alerts").body.find("alert 1"), std::string::npos);
}

TEST_F(HistoryTest, ResultsGroupSplitAcrossPagesIsNotLost) {
  const auto m = monitor("web", "http://a.test/", siteA);
  const auto inc = open(m.Target, "web down");
  // 13 runs of two results each (v4 and v6 at one time): 26 results, a page of 25 would end
  // inside the oldest pair.
  std::vector<checks::Result> rs;
  for (int i = 0; i < 13; ++i) {
    for (int fam : {4, 6}) {
      checks::Result r;
      r.Target = m.Target;
      r.TS = clock.now() - 4min + std::chrono::seconds(i * 10);
      r.Family = fam;
      r.Pair = "single";
      r.Status = "down";
      r.HTTPStatus = 503;
      rs.push_back(r);
    }
  }
  ASSERT_TRUE(store::AddResults(*st, rs));
  const std::string self = "/incidents/" + std::to_string(inc.ID);
  const auto first = page(self).body;
  const int shown = hits(first, "<td>v");
  EXPECT_LT(shown, 26);
  const auto at = first.find("class=\"pager\" data-param=\"pg.results\"");
  ASSERT_NE(at, std::string::npos) << first;
  const auto pg = first.find("data-pg=\"", at) + 9;
  const std::string cursor = first.substr(pg, first.find('"', pg) - pg);
  const auto second = page(self + "?pg.results=" + cursor).body;
  EXPECT_EQ(shown + hits(second, "<td>v"), 26);
}

// A resolved incident shows the runs of its own span, newest first from a few runs after it
// resolved: its own failures, not the ten minutes after it nor a later incident's failures.
TEST_F(HistoryTest, AResolvedIncidentShowsTheRunsAroundItsOwnSpan) {
  const auto m = monitor("web", "http://a.test/", siteA);
  const base::Time opened = clock.now() - 1h;
  const base::Time resolved = opened + 2min;
  auto inc =
      store::OpenIncident(*st, m.Target, opened, "critical", "http.503", "web down", "outage");
  ASSERT_TRUE(inc) << inc.error().message();
  ASSERT_TRUE(store::ResolveIncident(*st, inc->ID, resolved));
  // A run every 20 s from 15 minutes before it until now: down while it was open (6 runs) and
  // again in a later incident four minutes after it, ok otherwise.
  std::vector<checks::Result> rs;
  for (auto at = opened - 15min; at <= clock.now(); at += 20s) {
    checks::Result r;
    r.Target = m.Target;
    r.TS = at;
    r.Family = 4;
    r.Pair = "single";
    const bool own = at >= opened && at < resolved;
    const bool later = at >= resolved + 4min && at < resolved + 6min;
    r.Status = own || later ? "down" : "ok";
    r.HTTPStatus = own ? 503 : later ? 502 : 200;
    rs.push_back(r);
  }
  ASSERT_TRUE(store::AddResults(*st, rs));

  const std::string self = "/incidents/" + std::to_string(inc->ID);
  const auto region = [&](const std::string& target) {
    const auto body = page(target).body;
    const auto at = body.find("data-live-region=\"incident-results\"");
    EXPECT_NE(at, std::string::npos) << target;
    return at == std::string::npos ? std::string() : body.substr(at, body.find("</div>", at) - at);
  };
  const std::string first = region(self);
  EXPECT_EQ(hits(first, "<td>v4"), 25) << first;
  EXPECT_EQ(hits(first, "<td>503</td>"), 6) << first;
  EXPECT_EQ(hits(first, "<td>502</td>"), 0) << first;
  // The older pages reach back to ten minutes before it opened (30 runs), and no further.
  int shown = hits(first, "<td>v4");
  std::string pg = first;
  for (int n = 0; n < 5; ++n) {
    const auto o = pg.find("\">older");
    if (o == std::string::npos) break;
    const auto at = pg.rfind("data-pg=\"", o) + 9;
    pg = region(self + "?pg.results=" + pg.substr(at, o - at));
    shown += hits(pg, "<td>v4");
  }
  EXPECT_EQ(shown, 6 + 6 + 30);
}

// The alert log names what each alert is about as the incident lists do: two alerts of one
// host's checks read apart by their check, a site's by its domain.
TEST_F(HistoryTest, TheAlertLogNamesTheHostAndTheCheck) {
  const auto smtp = monitor("web1 smtp", "http://web1.test:25/", 0, host);
  const auto imap = monitor("web1 imap", "http://web1.test:143/", 0, host);
  const auto site = monitor("web", "http://a.test/", siteA);
  std::vector<std::int64_t> ids;
  for (const auto& [m, port] :
       std::vector<std::pair<store::Monitor, int>>{{smtp, 25}, {imap, 143}, {site, 80}}) {
    const auto inc = open(m.Target, "connect 127.0.0.2:" + std::to_string(port) + ": refused");
    ids.push_back(inc.ID);
    ASSERT_TRUE(alert(inc.ID, "sent"));
  }
  const auto got = page("/history/alerts");
  ASSERT_EQ(got.code, 200);
  const auto about = [&](std::int64_t id) {
    const std::string link = "<a href=\"/incidents/" + std::to_string(id) + "\" class=\"dim\">";
    const auto end = got.body.find(link);
    EXPECT_NE(end, std::string::npos) << got.body;
    if (end == std::string::npos) return std::string();
    const auto start = got.body.rfind("<td>", end);
    return got.body.substr(start, end - start);
  };
  EXPECT_EQ(about(ids[0]),
            "<td><a href=\"/hosts/web1\">web1</a> · smtp — connect 127.0.0.2:25: refused ");
  EXPECT_EQ(about(ids[1]),
            "<td><a href=\"/hosts/web1\">web1</a> · imap — connect 127.0.0.2:143: refused ");
  EXPECT_EQ(about(ids[2]),
            "<td><a href=\"/sites/a.test\">a.test</a> — connect 127.0.0.2:80: refused ");
}

// The open-incident lines, drawn through a probe page over given incidents and scope.
class OpenIncTest : public UITest {
 protected:
  void extraTree(platform::embedded::MemoryTree& t) override {
    t.add("templates/openinc_probe.html",
          "{{define \"content\"}}{{template \"openinc\" .Data}}{{end}}");
  }
  std::string draw(const json& incidents, const store::Scope& scope) {
    http::Request r("GET", "/t");
    http::Recorder rec;
    ui::page p;
    p.Title = "T";
    // Marked as the pages mark them: the form is offered where the store would take the act.
    p.Data = json{{"incidents", markAckable(*st, scope, incidents)}, {"scope", scopeData(scope)}};
    ui->render(rec, r, "openinc_probe", p);
    EXPECT_EQ(rec.code(), 200);
    return rec.body();
  }
};

TEST_F(OpenIncTest, OnlyOpenOnesAndTheFormOnlyForWriters) {
  const json resolved = json::array({json{{"id", 1},
                                          {"severity", "critical"},
                                          {"opened", "2026-01-01T00:00:00Z"},
                                          {"resolved", "2026-01-01T00:05:00Z"},
                                          {"summary", "gone"}}});
  EXPECT_EQ(draw(resolved, store::Global()).find("openinc"), std::string::npos);

  json mixed = resolved;
  mixed.push_back(json{{"id", 2},
                       {"target", 20},
                       {"severity", "critical"},
                       {"opened", "2026-01-01T00:00:00Z"},
                       {"cause", "http.503"}});
  mixed.push_back(json{{"id", 3},
                       {"target", 30},
                       {"severity", "warning"},
                       {"opened", "2026-01-01T00:00:00Z"},
                       {"confirmed", "2026-01-01T00:01:00Z"},
                       {"summary", "slow"},
                       {"acked_by", "ann"},
                       {"acked_at", "2026-01-01T00:02:00Z"},
                       {"ack_note", "<i>on it</i>"}});
  const std::string rw = draw(mixed, store::Global());
  EXPECT_EQ(hits(rw, "class=\"incline\""), 2);
  EXPECT_EQ(rw.find("href=\"/incidents/1\""), std::string::npos);
  EXPECT_NE(rw.find("<b>http.503</b>"), std::string::npos);
  EXPECT_EQ(hits(rw, "unconfirmed"), 1);
  EXPECT_NE(rw.find("data-url=\"/api/v1/incidents/2/ack\""), std::string::npos);
  EXPECT_EQ(rw.find("/api/v1/incidents/3/ack"), std::string::npos);
  EXPECT_NE(rw.find("&lt;i&gt;on it&lt;/i&gt;"), std::string::npos);
  const std::string ro = draw(mixed, support::read_only_global());
  EXPECT_EQ(ro.find("ackform"), std::string::npos);
}

// Someone else's acknowledgement reads as one even where its author and note are not the
// reader's to read: no button offers to acknowledge it again.
TEST_F(OpenIncTest, AnAcknowledgementWithoutItsAuthorStillShows) {
  const json acked = json::array({json{{"id", 4},
                                       {"severity", "critical"},
                                       {"opened", "2026-01-01T00:00:00Z"},
                                       {"confirmed", "2026-01-01T00:01:00Z"},
                                       {"summary", "refused"},
                                       {"acked_at", "2026-01-01T00:02:00Z"}}});
  const std::string got = draw(acked, scope_of("customer", {1}));
  EXPECT_NE(got.find("<span class=\"ackbox\">✓ acknowledged "), std::string::npos) << got;
  EXPECT_EQ(got.find("acknowledged by"), std::string::npos);
  EXPECT_EQ(got.find("ackform"), std::string::npos);
}

// A held alert reads as held, naming the window that held it, on the incident's page and in
// the log of alerts sent; one sent by plain mail still reads "email" in the log.
TEST_F(HistoryTest, HeldAlertsNameTheirWindow) {
  const auto m = monitor("web", "http://a.test/", siteA);
  const auto inc = open(m.Target, "web down");
  std::vector<std::int64_t> windows;
  for (const char* title : {"Kernel upgrade", ""}) {
    store::MaintenanceWindow w;
    w.ScopeKind = "site";
    w.ScopeRef = siteA;
    w.From = clock.now() - 1h;
    w.To = clock.now() + 1h;
    w.Title = title;
    auto made = store::DeclareWindow(*st, store::Global(), w, clock.now());
    ASSERT_TRUE(made) << made.error().message();
    windows.push_back(made->ID);
  }
  // The untitled one has ended since: a closed window is still named.
  ASSERT_TRUE(store::CloseWindow(*st, store::Global(), windows[1], clock.now()));
  const std::string untitled = "maintenance window #" + std::to_string(windows[1]);
  const struct {
    const char* outcome;
    std::string detail;
    std::string reads;
  } cases[] = {
      {"held", "maintenance window #" + std::to_string(windows[0]), "held by Kernel upgrade"},
      {"released", untitled, "held by " + untitled},
      {"held", "maintenance window #987654", "held by maintenance window #987654"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(alert(inc.ID, c.outcome, c.detail));
  }
  ASSERT_TRUE(alert(inc.ID, "sent"));

  const std::string incident = page("/incidents/" + std::to_string(inc.ID)).body;
  const std::string log = page("/history/alerts").body;
  for (const auto& c : cases) {
    const std::string cell = "<td>" + c.reads + "</td>";
    EXPECT_NE(
        incident.find(cell + "<td><span class=\"tag mute\">" + c.outcome + "</span></td><td></td>"),
        std::string::npos)
        << c.reads << "\n"
        << incident;
    EXPECT_EQ(hits(log, cell), 1) << c.reads << "\n" << log;
  }
  EXPECT_EQ(incident.find("maintenance window #" + std::to_string(windows[0])), std::string::npos);
  EXPECT_EQ(log.find("maintenance window #" + std::to_string(windows[0])), std::string::npos);
  EXPECT_EQ(hits(log, "<td>email</td>"), 1) << log;
}

// An alert names its channel as the channel is called, archived or not; "#id" is left for one
// that no longer exists. A host's incidents add their check to the host's name.
TEST_F(HistoryTest, IncidentPageNamesChannelsAndTheHostsCheck) {
  const auto web = monitor("web1 cert self-signed", "https://web1.test/", 0, host);
  const auto inc = open(web.Target, "untrusted: self-signed");
  store::Scope all = store::Global();
  all.Write = true;
  std::vector<std::int64_t> ids;
  for (const char* name : {"ops", "old"}) {
    store::Channel c;
    c.Kind = "webhook";
    c.Name = name;
    c.Config = "sealed";
    c.Enabled = true;
    auto put = store::PutChannel(*st, all, 0, c, clock.now());
    ASSERT_TRUE(put) << put.error().message();
    ids.push_back(put->channel.ID);
  }
  ASSERT_TRUE(store::ArchiveChannel(*st, all, ids[1], clock.now()));
  for (std::int64_t ch : {ids[0], ids[1], std::int64_t{987}}) {
    ASSERT_TRUE(alert(inc.ID, "sent", "", ch));
  }
  const auto got = page("/incidents/" + std::to_string(inc.ID));
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_NE(got.body.find("<td>ops</td>"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("<td>old</td>"), std::string::npos);
  EXPECT_NE(got.body.find("<td>channel #987</td>"), std::string::npos);
  EXPECT_EQ(got.body.find("channel #" + std::to_string(ids[0])), std::string::npos);
  EXPECT_NE(got.body.find(">web1</a> · cert self-signed ("), std::string::npos) << got.body;
}

}  // namespace
}  // namespace kestrane::ui::testing
