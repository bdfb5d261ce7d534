// Where a site is served from, over fixture hosts, sites and placements; move confirmation into
// the history file; reverse names from a loopback DNS server; the protected-answer rule fed by
// a real HTTP check against nginx.
#include <gtest/gtest.h>

#include <fstream>

#include "cdn/cdn.hpp"
#include "checks/codec.hpp"
#include "checks/http.hpp"
#include "engine/settle/verdict.hpp"
#include "fixture.hpp"
#include "peers/dns_responder.hpp"
#include "peers/nginx.hpp"
#include "store/history/events.hpp"
#include "store/inventory/placements.hpp"
#include "store/inventory/site_queries.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

// Drives the engine's judgement of where a site answers from, with hand-built results where
// addresses matter and a real HTTP check where the status code does. ServedFrom stores the hosts
// and the site first, then makes the engine, gives it edges and reverse resolvers, and loads it,
// because the load takes its address table from rows already stored. Results and a plan entry then
// go into pointing() or verdict(), and the status, reason, tag and history events are compared.
// Time moves through the fixture's clock, so an hour's cache life or a day's grace needs no
// waiting.
checks::Result at(int family, std::string address, std::string pair = "single") {
  checks::Result r;
  r.Family = family;
  r.Status = "ok";
  r.Address = std::move(address);
  r.Pair = std::move(pair);
  return r;
}

// web1 (127.0.0.2, fd00::2) holds example.test; web2 (127.0.0.3) is another host of the fleet;
// 127.0.0.9 and fd00::9 belong to nobody; 127.0.0.64/26 is an edge network. A loopback DNS
// server knows one reverse name.
class ServedFrom : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    host("web1", {"127.0.0.2", "fd00::2"});
    host("web2", {"127.0.0.3"});
    store::Site s;
    s.Domain = "example.test";
    auto put = store::PutSite(*st, store::Global(), s, "web1", "manual", now());
    ASSERT_TRUE(put) << put.error().message();
    site = put->site.ID;

    port = peers::free_dns_port({"127.0.0.53"});
    peers::DnsReply ptr;
    ptr.answer = {"9.0.0.127.in-addr.arpa. 3600 IN PTR far-away.example.net."};
    dns = std::make_unique<peers::DnsResponder>(
        "127.0.0.53", port,
        std::map<std::string, peers::DnsReply>{{"9.0.0.127.in-addr.arpa. PTR", ptr}});

    std::ofstream(edgeDir.path() / "edgy.yaml")
        << "name: edgy\nlabel: Edgy\nprefixes:\n  - 127.0.0.64/26\n";
    auto set = cdn::Load(nullptr, edgeDir.path().string());
    ASSERT_TRUE(set) << set.error().message();

    EngineImpl& e = make();
    e.SetEdges(std::make_shared<const cdn::Set>(std::move(*set)), "");
    // Reverse lookups go to the loopback server, so the names in the expected reasons do not
    // depend on the machine's own resolver.
    e.useReverseResolvers({dns->server()});
    ASSERT_TRUE(e.load());  // the fleet's address table
  }
  void TearDown() override {
    dns.reset();
    EngineTest::TearDown();
  }

  // A plan entry built by hand with web1's addresses as home. An empty hostName leaves those
  // addresses in place, and the reason then says "this host".
  planned entry(std::string hostName = "web1") {
    planned p;
    p.TargetRow.ID = 5;
    p.TargetRow.Kind = "http";
    p.site = site;
    p.addrs = {"127.0.0.2", "fd00::2"};
    p.hostName = std::move(hostName);
    return p;
  }

  // A failed query is recorded as a test failure and yields an empty list, so callers can go on to
  // check sizes.
  std::vector<store::Event> events(const std::string& kind) {
    store::EventFilter f;
    f.Kind = kind;
    auto got = store::Events(*st, store::Global(), f);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<store::Event>{};
  }

  std::int64_t site = 0;
  uint16_t port = 0;
  std::unique_ptr<peers::DnsResponder> dns;
  support::TempDir edgeDir;
};

TEST_F(ServedFrom, WhatTheAnswersSay) {
  struct Case {
    std::string name;
    std::vector<checks::Result> results;
    std::string hostName;
    std::string status, reason;
  } cases[] = {
      {"home only", {at(4, "127.0.0.2"), at(6, "fd00::2")}, "web1", "", ""},
      {"an edge network counts as home", {at(4, "127.0.0.65")}, "web1", "", ""},
      {"no address, nothing to say", {at(4, "")}, "web1", "", ""},
      {"a warm answer from elsewhere does not count",
       {at(4, "127.0.0.2"), at(4, "127.0.0.9", "warm")},
       "web1",
       "",
       ""},
      {"both families foreign: the IPv4 reason with its reverse name",
       {at(6, "fd00::9"), at(4, "127.0.0.9")},
       "web1",
       "external",
       "answers from 127.0.0.9 (far-away.example.net), not from web1"},
      {"IPv6 foreign only, no reverse name",
       {at(6, "fd00::9")},
       "web1",
       "external",
       "answers from fd00::9, not from web1"},
      {"one family foreign",
       {at(4, "127.0.0.2"), at(6, "fd00::9")},
       "web1",
       "degraded",
       "IPv6 fd00::9, not from web1"},
      {"a host without a name",
       {at(4, "127.0.0.9")},
       "",
       "external",
       "answers from 127.0.0.9 (far-away.example.net), not from this host"},
      {"another host of ours without a pending placement",
       {at(4, "127.0.0.3")},
       "web1",
       "external",
       "answers from web2, a host of ours, not from web1"},
      {"the later answer of a family speaks for it",
       {at(4, "127.0.0.3"), at(4, "127.0.0.9"), at(6, "fd00::2")},
       "web1",
       "degraded",
       "IPv4 web2, a host of ours, not from web1"},
  };
  for (const auto& c : cases) {
    const engine::Pointing pt = core().pointing(entry(c.hostName), c.results, now());
    EXPECT_EQ(pt.status, c.status) << c.name;
    EXPECT_EQ(pt.reason, c.reason) << c.name;
    // The tag goes with the status: "elsewhere" for external and degraded alike, empty when there
    // is nothing to report.
    EXPECT_EQ(pt.tag, c.status.empty() ? "" : "elsewhere") << c.name;
  }
  // Two rows answer from web2, but the site has no placement there, so neither may be taken for a
  // move.
  EXPECT_TRUE(events("site.moved").empty());
}

TEST_F(ServedFrom, AnswerFromTheHostOfAPendingPlacementConfirmsTheMove) {
  store::Site s;
  s.Domain = "example.test";
  // Storing the same domain again for web2 adds a second placement beside web1's instead of
  // replacing it; the count of two below pins this down.
  ASSERT_TRUE(store::PutSite(*st, store::Global(), s, "web2", "agent", now()));
  auto before = store::Placements(*st, store::Global(), "example.test");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 2u);

  // The run through the whole verdict: the move is confirmed and the answer judged as usual.
  auto p = std::make_shared<planned>(entry());
  checks::Result r = at(4, "127.0.0.3");
  const Verdict v = core().verdict(p, {r}, now());
  EXPECT_EQ(v.status, "ok");
  EXPECT_EQ(v.reason, "");
  EXPECT_TRUE(v.problems.empty());

  auto after = store::Placements(*st, store::Global(), "example.test");
  ASSERT_TRUE(after);
  int open = 0;
  for (const auto& pl : *after) {
    // A zero To marks a placement still open; one with an end time is past and is skipped.
    // Confirming has to close web1's row, which leaves web2's as the single open one.
    if (!base::is_zero(pl.To)) continue;
    ++open;
    EXPECT_TRUE(pl.Confirmed);
    EXPECT_EQ(pl.Host, store::HostByName(*st, store::Global(), "web2")->ID);
  }
  EXPECT_EQ(open, 1);
  auto moved = events("site.moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Summary,
            "example.test is served from web2 now: the pending placement is confirmed");
  EXPECT_EQ(moved[0].SubjectKind, "site");
  EXPECT_EQ(moved[0].SubjectID, site);
  EXPECT_EQ(moved[0].Severity, "info");
  EXPECT_EQ(moved[0].Actor, "server");
  // The site row moves along with the placement: its Host now points at web2.
  EXPECT_EQ(store::SiteByID(*st, store::Global(), site)->Host,
            store::HostByName(*st, store::Global(), "web2")->ID);

  // Nothing pending any more: the next such answer is judged as served elsewhere.
  EXPECT_EQ(core().pointing(entry(), {r}, now()).status, "external");
  EXPECT_EQ(events("site.moved").size(), 1u);
  // confirmMove returns false when there is nothing it can confirm: site 0, an empty host name, or
  // a name that no host has.
  EXPECT_FALSE(core().confirmMove(0, "web2", now()));
  EXPECT_FALSE(core().confirmMove(site, "", now()));
  EXPECT_FALSE(core().confirmMove(site, "nowhere", now()));
}

TEST_F(ServedFrom, ArrivingSiteAnswersOkWithANote) {
  // The site's main check last said the site answers from elsewhere.
  store::Target t;
  t.Kind = "http";
  t.Params = json{{"url", "http://example.test/"}}.dump();
  t.Key = checks::DecodeHTTPParams(t.Params)->Key();
  store::Monitor m;
  m.Site = site;
  m.Interval = 300;
  auto made = store::CreateMonitor(*st, store::Global(), m, t, now());
  ASSERT_TRUE(made) << made.error().message();
  // The fixture's load ran before this monitor existed. A second load brings its target into the
  // engine, which live() below depends on.
  ASSERT_TRUE(core().load());
  {
    auto p = core().live(made->Target);
    ASSERT_TRUE(p);
    // The previous outcome is written straight into the live state, so no check has to run first
    // to produce it.
    p->State = p->LastStatus = "external";
    p->LastError = "answers from fd00::9, not from web1";
  }
  // IPv4 is home and IPv6 is not, the mix that the table test judges degraded. The earlier
  // external status is what turns it into ok with a note.
  const auto half = std::vector<checks::Result>{at(4, "127.0.0.2"), at(6, "fd00::9")};
  ASSERT_TRUE(store::SetSiteStatus(*st, site, "external", "answers from elsewhere", now()));
  engine::Pointing pt = core().pointing(entry(), half, now());
  EXPECT_EQ(pt.status, "ok");
  EXPECT_EQ(pt.reason, "arriving: IPv6 still answers from fd00::9, not from web1");
  auto opened = events("window.opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].SubjectID, site);
  // A second run inside the window declares no other.
  (void)core().pointing(entry(), half, now());
  EXPECT_EQ(events("window.opened").size(), 1u);

  // The status is backdated to try both sides of the limit: after 23 hours the lagging IPv6 is
  // still forgiven, after 25 hours the same results are degraded again.
  ASSERT_TRUE(store::SetSiteStatus(*st, site, "ok", "arriving on web1", now() - 23h));
  EXPECT_EQ(core().pointing(entry(), half, now()).status, "ok");
  ASSERT_TRUE(store::SetSiteStatus(*st, site, "ok", "arriving since yesterday", now() - 25h));
  EXPECT_EQ(core().pointing(entry(), half, now()).status, "degraded");
}

TEST_F(ServedFrom, ReverseNamesAreCachedForAnHour) {
  // An empty address returns without a query, which is why three calls leave just two questions at
  // the server.
  EXPECT_EQ(core().reverseName(""), "");
  EXPECT_EQ(core().reverseName("127.0.0.9"), "far-away.example.net");
  EXPECT_EQ(core().reverseName("127.0.0.10"), "");  // NXDOMAIN: none, and remembered so
  const auto asked = dns->asked().size();
  EXPECT_EQ(asked, 2u);
  advance(59min);
  EXPECT_EQ(core().reverseName("127.0.0.9"), "far-away.example.net");
  EXPECT_EQ(core().reverseName("127.0.0.10"), "");
  EXPECT_EQ(dns->asked().size(), asked);
  advance(2min);
  EXPECT_EQ(core().reverseName("127.0.0.9"), "far-away.example.net");
  EXPECT_EQ(dns->asked().size(), asked + 1);
  EXPECT_EQ(dns->asked().back(), "9.0.0.127.in-addr.arpa. PTR");
  // The IPv6 address is written out as 32 hex digits and reversed, one digit per label: the last 9
  // comes first and the leading fd ends up as d.f.
  EXPECT_EQ(core().reverseName("fd00::9"), "");
  EXPECT_EQ(dns->asked().back(),
            "9.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa. PTR");
}

TEST_F(ServedFrom, SilentServerCostsThreeSecondsOnceAnHour) {
  peers::DnsReply silent;
  silent.silent = true;
  const uint16_t quiet_port = peers::free_dns_port({"127.0.0.54"});
  // The wildcard entry keeps this server quiet whatever it is asked, so the lookup runs into its
  // timeout instead of getting a quick refusal.
  peers::DnsResponder quiet("127.0.0.54", quiet_port, {{"* *", silent}});
  core().useReverseResolvers({quiet.server()});
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(core().reverseName("127.0.0.9"), "");
  const auto took = std::chrono::steady_clock::now() - began;
  // The bounds leave slack around three seconds: 100 ms for a timer that fires early, 1.5 s for a
  // slow machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(core().reverseName("127.0.0.9"), "");  // the failure is cached too
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
}

TEST_F(ServedFrom, CacheSweepsExpiredNamesPastTenThousand) {
  // A server text that cannot be used fails at once, so filling the cache costs no traffic.
  core().useReverseResolvers({"not a server"});
  for (int i = 0; i < 10000; ++i)
    core().reverseName("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  EXPECT_EQ(core().reverseCached(), 10000u);
  advance(30min);
  core().reverseName("10.2.0.1");  // past the mark, but nothing has expired yet
  EXPECT_EQ(core().reverseCached(), 10001u);
  advance(31min);
  core().reverseName("10.2.0.2");  // the first ten thousand have expired
  EXPECT_EQ(core().reverseCached(), 2u);
}

// The protected-answer rule fed by a real HTTP check: nginx answers 403 on "/" until a file
// says otherwise.
class ProtectedSite : public EngineTest {
 protected:
  // nginx tests for the file at each request, so creating or removing it switches the answer
  // between 200 and 403 without a reload.
  static void SetUpTestSuite() {
    nginx = std::make_unique<peers::Nginx>("127.0.0.2");
    port = nginx->new_port();
    nginx->start("server {\n listen 127.0.0.2:" + std::to_string(port) + ";\n location = / {\n" +
                 "  if (-f " + nginx->dir().file("open") + ") { return 200 'welcome'; }\n" +
                 "  return 403;\n }\n}\n");
  }
  static void TearDownTestSuite() { nginx.reset(); }

  static inline std::unique_ptr<peers::Nginx> nginx;
  static inline int port = 0;
};

TEST_F(ProtectedSite, ForbiddenIsOkUntilTheSiteHasAnsweredOnce) {
  // The URL below uses this host's own address, so the answer comes from home and the verdict
  // rests on the status code.
  host("web1", {"127.0.0.2"});
  const json params = {{"url", "http://127.0.0.2:" + std::to_string(port) + "/"}};
  const auto m = monitor("http", params);
  EngineImpl& e = make();
  ASSERT_TRUE(e.load());
  auto p = e.live(m.Target);
  ASSERT_TRUE(p);
  // Runs one round: a real check with the entry's current options, then verdict() on its results.
  // The verdict updates the engine's entry, so the rounds below depend on their order.
  auto check = [&] {
    auto hp = checks::DecodeHTTPParams(params.dump());
    EXPECT_TRUE(hp);
    std::vector<checks::Result> results;
    for (auto& out :
         checks::HTTP(base::Context::background(), e.options(*e.entry(m.Target)), *hp, now())) {
      results.push_back(out.Result);
    }
    return e.verdict(p, results, now());
  };

  Verdict v = check();
  EXPECT_EQ(v.status, "ok");
  EXPECT_EQ(v.reason, "answers HTTP 403 — protected, its usual state since it was first seen");
  // A 403 judged ok does not count as having answered. If it set seenOK, the next 403 would be
  // judged as an outage.
  EXPECT_TRUE(base::is_zero(v.seenOK));

  nginx->dir().write("open", "");
  advance(5min);
  v = check();
  EXPECT_EQ(v.status, "ok");
  // The first 200 stamps SeenOK with the time passed to verdict(), and this stamp changes how the
  // next 403 is judged.
  EXPECT_EQ(e.entry(m.Target)->SeenOK, now());

  std::filesystem::remove(nginx->dir().file("open"));
  advance(5min);
  v = check();
  // The answer is the same 403 as in the first round, but with SeenOK set it now means down.
  EXPECT_EQ(v.status, "down");
  EXPECT_NE(v.reason.find("403"), std::string::npos) << v.reason;
}

}  // namespace
}  // namespace kestrane::engine
