// The overview: the tree's pure steps (owner groups, block order, service marks, the service
// tallies, fresh samples) and the page and its live diff over a real store.
#include "ui/overview.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/impl.hpp"
#include "fixture.hpp"
#include "store/alerting/channels.hpp"
#include "store/alerting/windows.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"
#include "store/results/samples.hpp"
#include "ui/services.hpp"

namespace kestrane::ui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Reply;

// Builds a site in memory for the pure steps, which need no store. The caller picks the ID, since
// nothing assigns one, and parent and customer are tied to other rows by these numbers alone. A 0
// means none: no site above it, and no customer, which groupByOwner files under the admin's own.
store::Site site(std::int64_t id, std::string domain, std::string type = "principal",
                 std::int64_t parent = 0, std::int64_t customer = 0) {
  store::Site s;
  s.ID = id;
  s.Domain = std::move(domain);
  s.Type = std::move(type);
  s.ParentSite = parent;
  s.Customer = customer;
  return s;
}

// RTT, Total and Held are not parameters and stay at their defaults. A case that depends on one of
// them sets it on the returned value before passing the service on.
engine::HostService svc(std::string name, std::string kind, std::string status, bool acked = false,
                        bool advisory = false) {
  engine::HostService s;
  s.Name = std::move(name);
  s.Kind = std::move(kind);
  s.Status = std::move(status);
  s.Acked = acked;
  s.Advisory = advisory;
  return s;
}

// ---- pure steps ----

TEST(OverviewTree, BlockOrder) {
  // Group ID to rank, the lower rank first: group 1 has rank 5 and group 2 rank 7. Group 9, used
  // by one host below, has no entry on purpose, so the lookup for it must miss.
  const std::map<std::int64_t, int> ranks = {{1, 5}, {2, 7}};
  const auto host = [](std::string name, std::vector<std::string> tags, std::int64_t group = 0,
                       std::string gname = "") {
    store::Host h;
    h.Name = std::move(name);
    h.Tags = std::move(tags);
    h.Group = group;
    h.GroupName = std::move(gname);
    return h;
  };
  // The hosts are given out of order, so a comparison that does nothing cannot pass. g7 also
  // carries the plesk tag to show that a visible group decides before tags do.
  std::vector<store::Host> hosts = {
      host("zz-plain", {}),
      host("web-b", {"app", "eu"}),
      host("ns1", {"dns"}),
      host("web-a", {"app", "eu"}),
      host("panel", {"app", "plesk"}),
      host("web-c", {"app"}),
      host("g7", {"plesk"}, 2, "Seven"),
      host("g5b", {}, 1, "Five"),
      host("g5a", {}, 1, "Five"),
      host("lost-group", {"dns"}, 9, "Gone"),  // a group the viewer does not see
      host("aa-plain", {}),
      host("tagged", {"zz"}),
  };
  std::vector<blockKey> keys;
  for (const auto& h : hosts) keys.push_back(blockKeyOf(h, ranks));
  // blockBefore has to be a strict ordering, or the sort is undefined. Where it ranks two keys as
  // equal, the stable sort keeps them in the order given.
  std::stable_sort(keys.begin(), keys.end(), blockBefore);
  std::vector<std::string> names;
  for (const auto& k : keys) names.push_back(k.Name);
  // Groups come first by rank, 5 then 7, with names sorted inside each. Ungrouped hosts follow:
  // the plesk one, the dns ones, then the other tag sets by joined key, where app comes before
  // app,eu and zz, and the untagged last by name. lost-group lands beside ns1 because its group
  // has no rank, so its dns tag places it.
  const std::vector<std::string> want = {"g5a",        "g5b",    "g7",       "panel",
                                         "lost-group", "ns1",    "web-c",    "web-a",
                                         "web-b",      "tagged", "aa-plain", "zz-plain"};
  EXPECT_EQ(names, want);
  // A host without a ranked group gets 1000000, far past the ranks 5 and 7 used here, which keeps
  // it behind both groups. The Key is the host's tags joined by commas, so hosts with the same
  // tags share it and stand together.
  EXPECT_EQ(blockKeyOf(hosts[4], ranks).Rank, 1000000);
  EXPECT_EQ(blockKeyOf(hosts[4], ranks).Key, "app,plesk");
}

TEST(OverviewTree, ServiceMarks) {
  // One input list and the marks expected from it. The order in want matters, because the pairs
  // are compared as a sequence, and name is only printed when a case fails.
  struct Case {
    const char* name;
    std::vector<engine::HostService> rows;
    std::vector<std::pair<std::string, std::string>> want;  // name, class
  };
  // In the first case the host is web1, so "web1 ping" shortens to ping, while "web1" alone would
  // leave nothing and takes its kind, http. In the second, smtp turns from ok to down but stays
  // ahead of imap: a repeated name makes one mark, holding the worst status.
  const std::vector<Case> cases = {
      {"host name dropped; only the host name reads as the kind",
       {svc("web1 ping", "ping", "ok"), svc("web1", "http", "ok")},
       {{"ping", "ok"}, {"http", "ok"}}},
      {"a graver later row replaces the first in its place",
       {svc("smtp", "smtp", "ok"), svc("imap", "imap", "ok"), svc("smtp", "smtp", "down")},
       {{"smtp", "down"}, {"imap", "ok"}}},
      {"a milder later row changes nothing",
       {svc("smtp", "smtp", "down"), svc("smtp", "smtp", "degraded")},
       {{"smtp", "down"}}},
      {"acknowledged always reads ack", {svc("mysql", "mysql", "down", true)}, {{"mysql", "ack"}}},
      {"advisory down is warn",
       {svc("resolver", "dns", "down", false, true)},
       {{"resolver", "warn"}}},
      {"machine readings and hardware left out; rank then name",
       {svc("zeta", "tcp", "ok"), svc("disk /", "disk", "down"), svc("md0", "raid", "down"),
        svc("alpha", "tcp", "ok"), svc("web", "http", "ok")},
       {{"web", "ok"}, {"alpha", "ok"}, {"zeta", "ok"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Every case is drawn for a host called web1. Only the first has service names that contain
    // it, so the names of the others must come through unchanged.
    for (const auto& m : serviceMarks("web1", c.rows)) got.emplace_back(m.Name, m.Class);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Class and Status differ for an acknowledged service: the class is the short ack, while Status
  // spells the word out in full. The down it was built with shows in neither.
  const auto acked = serviceMarks("h", {svc("db", "mysql", "down", true)});
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0].Status, "acknowledged");

  // With both times set, the mark shows the round trip, 2 ms, and not the 9 ms total. The two
  // values differ so that taking the wrong one would be seen.
  auto ping = svc("ping", "ping", "ok");
  ping.RTT = 2ms;
  ping.Total = 9ms;
  EXPECT_EQ(serviceMarks("h", {ping})[0].Ms, "2.00 ms");
}

TEST(OverviewTree, ServiceTallies) {
  auto ping = svc("ping", "ping", "ok");
  ping.RTT = 2ms;
  // One service for each outcome. Ping is up and web is wrong, which makes two measured. Mail is
  // unknown, so it counts as new and stays out of Measured. The smart row is hardware and must not
  // touch this tally at all.
  const std::vector<engine::HostService> rows = {ping, svc("web", "http", "down"),
                                                 svc("mail", "smtp", "unknown"),
                                                 svc("sda", "smart", "down")};
  const svcTally s = countServices(rows);
  EXPECT_EQ(s.Up, 1);
  EXPECT_EQ(s.Measured, 2);
  EXPECT_EQ(s.Wrong, 1);
  EXPECT_EQ(s.New, 1);
  EXPECT_EQ(s.Ping, 2ms);
  // The same rows, counted from the other side: only sda is taken, so the two tallies split the
  // list and no row is counted twice. The unknown mail service does not show up as new here
  // either.
  const svcTally hw = countHardware(rows);
  EXPECT_EQ(hw.Up, 0);
  EXPECT_EQ(hw.Measured, 1);
  EXPECT_EQ(hw.Wrong, 1);
  EXPECT_EQ(hw.New, 0);

  // An advisory failure is still wrong; an acknowledged one is up and counted as in hand.
  const std::vector<engine::HostService> more = {svc("r", "dns", "down", false, true),
                                                 svc("db", "mysql", "down", true),
                                                 svc("new", "mysql", "unknown", true)};
  // Of the three, r is the one wrong and db the one up. The last service is acknowledged but still
  // unknown, so it is neither up nor in hand, which is why countAcked gives 1 and not 2.
  EXPECT_EQ(countServices(more).Wrong, 1);
  EXPECT_EQ(countServices(more).Up, 1);
  EXPECT_EQ(countAcked(more), 1);

  // A failure a window holds is in maintenance, not wrong; acknowledged, it is up as before.
  auto held = svc("web", "http", "down"), heldAcked = svc("db", "mysql", "down", true);
  // Both failures are held, but only one is acknowledged, which shows which mark goes first. The
  // acknowledged one counts as up and not as held, so Up, Wrong and Held are 1 each and add up to
  // the 3 measured.
  held.Held = heldAcked.Held = true;
  const svcTally h = countServices({held, heldAcked, svc("mail", "smtp", "down")});
  EXPECT_EQ(h.Up, 1);
  EXPECT_EQ(h.Measured, 3);
  EXPECT_EQ(h.Wrong, 1);
  EXPECT_EQ(h.Held, 1);
}

TEST(OverviewTree, OwnerGroupsResellerAndOrder) {
  // beta is a customer of the reseller Acme, and Alpha stands by itself. The map is keyed by the
  // same number each customer holds as its ID, because sites and Parent refer to customers by it.
  const customerMap customers = {
      {1, store::Customer{.ID = 1, .Kind = "reseller", .Name = "Acme"}},
      {2, store::Customer{.ID = 2, .Kind = "customer", .Parent = 1, .Name = "beta"}},
      {3, store::Customer{.ID = 3, .Kind = "customer", .Name = "Alpha"}},
  };
  // B's sites, A's, the admin's own, Alpha's; a subdomain of B's principal, and a grandchild.
  const std::vector<store::Site> sites = {
      site(10, "b.test", "principal", 0, 2),    site(11, "a.test", "principal", 0, 1),
      site(12, "own.test", "principal", 0, 0),  site(13, "al.test", "principal", 0, 3),
      site(14, "x.b.test", "subdomain", 10, 2), site(15, "y.x.b.test", "subdomain", 14, 2),
  };
  // The first part is the groups in drawing order, the second the sites that found no place under
  // a principal. Here each subdomain reaches b.test through its parents, so nothing is left over.
  auto [groups, left] = groupByOwner(sites, customers);
  EXPECT_TRUE(left.empty());
  std::vector<std::tuple<std::string, std::string, int>> got;
  for (const auto& g : groups) got.emplace_back(g.Name, g.Under, g.Depth);
  // Each tuple is name, owner above and depth. Acme is drawn with its reseller suffix but named
  // without it in beta's Under. beta follows Acme directly at depth 1, ahead of Alpha, because a
  // reseller's customers stay next to it.
  const std::vector<std::tuple<std::string, std::string, int>> want = {{"Acme (reseller)", "", 0},
                                                                       {"beta", "Acme", 1},
                                                                       {"Alpha", "", 0},
                                                                       {"The admin's own", "", 0}};
  EXPECT_EQ(got, want);
  // Group 1 is beta, with b.test as its only principal. x.b.test names 10 as its parent and
  // y.x.b.test names 14, yet both are children of b.test, so drawing never has to go deeper than
  // one level.
  ASSERT_EQ(groups[1].Sites.size(), 1u);
  ASSERT_EQ(groups[1].Sites[0].Children.size(), 2u);  // the grandchild lands flat
  EXPECT_EQ(groups[1].Sites[0].Children[1].Domain, "y.x.b.test");

  // Without any site of the reseller on the machine, its customer is a top group.
  auto [alone, none] = groupByOwner({sites[0]}, customers);
  // Only b.test is passed, so Acme has no group for beta to sit below. Depth drops to 0, while
  // Under still names Acme, so the reader can tell whose customer it is.
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].Under, "Acme");
  EXPECT_EQ(alone[0].Depth, 0);
}

// The climb from a subdomain to its principal is bounded at eight steps. A site that needs a ninth
// is handed back in left instead of being dropped.
TEST(OverviewTree, ChainOfNineLeavesTheLastOver) {
  std::vector<store::Site> sites = {site(1, "p.test")};
  std::string name = "p.test";
  for (int i = 1; i <= 9; ++i) {
    name = "s" + std::to_string(i) + "." + name;
    // Site 1 + i has site i as its parent, so the first round adds ID 2 under ID 1 and the last
    // adds ID 10 under ID 9. Each ID is therefore one more than its number of steps to p.test.
    sites.push_back(site(1 + i, name, "subdomain", i));
  }
  auto [groups, left] = groupByOwner(sites, {});
  ASSERT_EQ(groups.size(), 1u);
  // IDs 2 to 9 need one to eight steps and become children. ID 10 needs nine, so it is the one
  // site left over.
  EXPECT_EQ(groups[0].Sites[0].Children.size(), 8u);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, 10);
}

TEST(OverviewTree, OwnerLoopsAppendedAsGiven) {
  // Customers 1 and 2 name each other as parent, so neither is a top owner and a walk down from
  // the top never meets them. Only Zed can be reached that way.
  const customerMap customers = {
      {1, store::Customer{.ID = 1, .Parent = 2, .Name = "one"}},
      {2, store::Customer{.ID = 2, .Parent = 1, .Name = "two"}},
      {3, store::Customer{.ID = 3, .Name = "Zed"}},
  };
  std::vector<ownerTree> groups(3);
  groups[0].Customer = customers.at(2);
  groups[0].Name = "two";
  groups[1].Customer = customers.at(1);
  groups[1].Name = "one";
  groups[2].Customer = customers.at(3);
  groups[2].Name = "Zed";
  // The loop members must come out once each, since losing them would hide their sites. Zed is
  // placed first, then the rest in the order of the input, two before one, which is not their
  // order by ID or by name.
  const auto out = orderOwners(groups, customers);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Name, "Zed");
  EXPECT_EQ(out[1].Name, "two");
  EXPECT_EQ(out[2].Name, "one");
}

TEST(OverviewTree, SampleFreshness) {
  // The time is fixed and passed in, so the edge of freshness can be tested to the second without
  // waiting.
  const base::Time now = base::from_unix(1'700'000'000);
  store::Sample s;
  s.MemTotal = 8LL << 30;
  s.MemUsed = 2LL << 30;
  s.CPU = 125;
  s.DiskRead = 1024;
  s.DiskWrite = 1024;
  s.NetRx = 3 << 20;
  // The limit is inclusive: a sample 180 seconds old still counts, one of 181 does not. A sample
  // taken this very moment is refused as well when MemTotal is 0, so the figures are never drawn
  // against an empty total.
  s.TS = now - 180s;
  EXPECT_TRUE(freshSample(s, now));
  s.TS = now - 181s;
  EXPECT_FALSE(freshSample(s, now));
  s.TS = now;
  s.MemTotal = 0;
  EXPECT_FALSE(freshSample(s, now));
  s.MemTotal = 8LL << 30;
  // CPU is held in tenths of a percent, so 125 is 12.5 and shows as 12%. Disk is the sum of both
  // directions, 1024 + 1024 bytes, shown as 2.0 kB/s, and 3 << 20 received shows as 3.0 MB/s. The
  // units step by 1024, as in 2.0 GB for 2 << 30.
  EXPECT_EQ(vitalsHTML(s),
            "<span class=\"v\"><i>cpu</i><b>12%</b></span><span class=\"v\"><i>ram</i><b>2.0 "
            "GB</b><u>/8.0 GB</u></span><span class=\"v\"><i>disk</i><b>2.0 kB/s</b></span><span "
            "class=\"v\"><i>net</i><b>3.0 MB/s</b></span>");
  // Only a real JSON number counts. The string "42", an unclosed run of 5000 brackets and plain
  // text all give 0, so a broken reading costs the zone count and not the page.
  EXPECT_EQ(sampleZones(R"({"bind":{"zones":42}})"), 42);
  EXPECT_EQ(sampleZones(R"({"bind":{"zones":"42"}})"), 0);
  EXPECT_EQ(sampleZones(std::string(5000, '[')), 0);
  EXPECT_EQ(sampleZones("not json"), 0);
}

TEST(OverviewTree, HTMLSafeJSON) {
  nlohmann::ordered_json j;
  // An ordered object writes its keys in the order they were set, which lets the result be
  // compared as text.
  j["cursor"] = 3;
  j["rows"] = {{"a", "<tr a=\"1\">&</tr>"}};
  EXPECT_EQ(htmlSafeJSON(j),
            R"({"cursor":3,"rows":{"a":"\u003ctr a=\"1\"\u003e\u0026\u003c/tr\u003e"}})");
}

// ---- the page over a real store ----

class Overview : public testing::UITest {
 protected:
  // The base has to be set up first, because the account and its session are made on what it
  // prepares. GoogleTest runs this before each test, so every one starts with its own admin and
  // cookie.
  void SetUp() override {
    UITest::SetUp();
    admin = account("ada", rw());
    cookie = session(admin);
  }
  // The global scope with writing switched on. The tests declare their hosts, sites and monitors
  // with it, and the admin account gets it too, so pages drawn for that account include the
  // actions kept for writers.
  static store::Scope rw() {
    store::Scope s = store::Global();
    s.Write = true;
    return s;
  }
  // Runs SQL as given, several statements at once if need be, for columns the tests set directly.
  // The ASSERT only leaves this helper: a failed statement is recorded, but the calling test goes
  // on.
  void exec(const std::string& sql) {
    auto r = st->main().write([&](store::Tx& tx) -> base::Result<void> { return tx.script(sql); });
    ASSERT_TRUE(r) << r.error().message();
  }
  // EXPECT is used here because ASSERT needs a function that returns nothing. On failure the
  // caller gets an empty host and the test continues, already marked as failed.
  store::Host host(const std::string& name, std::vector<std::string> addrs = {}) {
    store::Host h;
    h.Name = name;
    h.Addresses = std::move(addrs);
    auto put = store::PutHost(*st, rw(), h, clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->host : store::Host{};
  }
  // The machine is given by name in on, not by ID, and an empty name leaves the site on no
  // machine. That is how the tests make sites that are served nowhere.
  store::Site putSite(const std::string& domain, const std::string& on = "",
                      std::vector<std::string> tags = {}, std::int64_t customer = 0) {
    store::Site s;
    s.Domain = domain;
    s.Tags = std::move(tags);
    s.Customer = customer;
    auto put = store::PutSite(*st, rw(), s, on, "manual", clock.now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site : store::Site{};
  }
  // An HTTP preset check of the site that last took ms and answered from addr.
  void response(std::int64_t site, std::int64_t ms, const std::string& addr = "") {
    // The ID comes from the site's own, so site 1 gets target 1001 with the key http:1001. A
    // second call for the same site would insert the same target again, so each site gets at most
    // one response.
    const std::string id = std::to_string(site + 1000);
    // The target goes in first, since the check and the monitor both refer to it by this ID. The
    // time and address sit on the check, and the monitor is what ties them to the site, with a
    // source that marks it as the http preset.
    exec("INSERT INTO targets (id, kind, key, created) VALUES (" + id + ", 'http', 'http:" + id +
         "', 1);INSERT INTO checks (target, interval, timeout, last_total, last_address) VALUES (" +
         id + ", 60, 10, " + std::to_string(ms) + ", '" + addr +
         "');INSERT INTO monitors (name, site, target, interval, timeout, source, created) "
         "VALUES ('m', " +
         std::to_string(site) + ", " + id + ", 60, 10, 'preset:http', 1);");
  }
  // Adds the admin's cookie to whatever headers the test passes. A page for another account
  // therefore has to go through get with that account's own session.
  Reply page(const std::string& target, Headers extra = {}) {
    extra.emplace_back("Cookie", cookie);
    return get(target, std::move(extra));
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search moves on by one character and not by the length of the match, so overlapping
    // matches would count separately: "aa" occurs twice in "aaa". The markers counted here cannot
    // overlap themselves.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The opening tag of the first element carrying `mark`.
  static std::string tagWith(const std::string& body, const std::string& mark) {
    // Finds the mark, goes back to the nearest < and forward to the next >. That holds as long as
    // attribute values are escaped, since a raw bracket inside one would cut the tag short. A
    // missing mark gives an empty string, so a later search for an attribute fails.
    const auto at = body.find(mark);
    if (at == std::string::npos) return "";
    const auto start = body.rfind('<', at);
    return body.substr(start, body.find('>', at) - start + 1);
  }
  // Reaches the engine behind its public face, so a test can mark sites and hosts as changed, or
  // load monitors, without running a check.
  engine::EngineImpl& core() { return engine::EngineTestPeer::core(*eng); }

  store::User admin;
  std::string cookie;
};

TEST_F(Overview, TreeRowsAndAttributes) {
  const auto web = host("web1", {"192.0.2.1"});
  host("web2");
  auto main = putSite("shop.test", "web1", {"<b>x</b>"});
  auto sub = putSite("blog.shop.test", "web1");
  // Parent and type are set by SQL after both sites exist, because the parent's ID is known only
  // then. The name server verdict goes on the principal alone, so that the child can be seen to
  // inherit it.
  exec("UPDATE sites SET type = 'subdomain', parent_site = " + std::to_string(main.ID) +
       " WHERE id = " + std::to_string(sub.ID) +
       ";UPDATE sites SET ns_managed = 'ours', "
       "ns_detail = 'both ours' WHERE id = " +
       std::to_string(main.ID));
  ASSERT_TRUE(store::SetSiteStatus(*st, main.ID, "down", "refused", clock.now() - 90s));
  // The principal answers from an address that is not web1's and the child from web1's own, which
  // is what sets data-elsewhere to 1 on one row and 0 on the other. The times lie on either side
  // of the slow limit.
  response(main.ID, 800, "198.51.100.9");
  response(sub.ID, 799, "192.0.2.1");
  (void)web;

  const Reply r = page("/");
  ASSERT_EQ(r.code, 200) << r.body;
  const std::string tree = tagWith(r.body, "id=\"tree\"");
  EXPECT_NE(tree.find("data-live-region=\"tree\""), std::string::npos) << tree;
  EXPECT_NE(tree.find("data-live-every=\"2000\""), std::string::npos);
  EXPECT_NE(tree.find("data-diff=\"cursor\""), std::string::npos);
  // The cursor is still 0 after all these writes, because they went to the store and the engine's
  // counter was never touched. The 2 in data-n is the number of sites, which here happens to equal
  // the number of machines.
  EXPECT_NE(tree.find("data-cursor=\"0\""), std::string::npos);
  EXPECT_NE(tree.find("data-n=\"2\""), std::string::npos);
  EXPECT_EQ(tree.find("data-expand-kids"), std::string::npos);
  // web2 has no site and still gets a block, marked as a leaf. Neither block is open, because with
  // more than one machine they all start folded.
  EXPECT_EQ(count(r.body, "<details class=\"hostblock"), 2u);
  EXPECT_EQ(count(r.body, "<details class=\"hostblock leaf\" data-host=\"web2\">"), 1u);
  EXPECT_EQ(count(r.body, " open>"), 0u);

  const std::string row = tagWith(r.body, "data-name=\"shop.test\"");
  // The tag holds markup, so its attribute has to arrive escaped, and the raw form must not occur
  // anywhere in the body. The expected since value is worked out from the same clock that set the
  // status 90 seconds back.
  for (const std::string& want : std::vector<std::string>{
           "class=\"site down\"", "data-ms=\"800\"", "data-status=\"down\"",
           "data-sincets=\"" + std::to_string(base::to_unix(clock.now() - 90s)) + "\"",
           std::string("data-addr=\"198.51.100.9\""), std::string("data-wrong=\"1\""),
           std::string("data-mdns=\"ours\""), std::string("data-elsewhere=\"1\""),
           std::string("data-tags=\"&lt;b&gt;x&lt;/b&gt;\"")}) {
    EXPECT_NE(row.find(want), std::string::npos) << want << " in " << row;
  }
  EXPECT_EQ(r.body.find("<b>x</b>"), std::string::npos);
  const std::string child = tagWith(r.body, "data-name=\"blog.shop.test\"");
  EXPECT_NE(child.find("class=\"site child unknown\""), std::string::npos) << child;
  EXPECT_NE(child.find("data-parentdom=\"shop.test\""), std::string::npos);
  EXPECT_NE(child.find("data-mdns=\"ours\""), std::string::npos);  // the domain's verdict
  EXPECT_NE(child.find("data-elsewhere=\"0\""), std::string::npos);
  EXPECT_NE(r.body.find("both ours — the domain&#39;s delegation"), std::string::npos);
  EXPECT_NE(r.body.find("class=\"caret\" data-parent=\"shop.test\""), std::string::npos);
  EXPECT_NE(
      r.body.find("href=\"https://shop.test/\" target=\"_blank\" rel=\"noopener noreferrer\""),
      std::string::npos);
  // 800 ms is slow, 799 is not.
  EXPECT_NE(r.body.find("data-card=\"slow\"><span class=\"num\">1</span>"), std::string::npos);
}

TEST_F(Overview, OneHostIsOpen) {
  host("web1");
  putSite("a.test", "web1");
  const Reply r = page("/");
  EXPECT_NE(r.body.find("data-host=\"web1\" open>"), std::string::npos);
}

TEST_F(Overview, OwnerValues) {
  const auto c = store::CreateCustomer(*st, rw(), store::Customer{.Name = "Bob"}, clock.now());
  ASSERT_TRUE(c);
  // 0 means no owner filter and leaves the box empty. Text such as bob is put back in the box as
  // typed. A number is read as a customer's ID and draws that owner's head, or answers 404 when no
  // such customer exists.
  const struct {
    std::string query;
    int code;
    std::string seeded;
  } cases[] = {
      {"?owner=0", 200, "id=\"ownerfilter\" list=\"ownernames\" placeholder=\"owner…\" value=\"\""},
      {"?owner=bob", 200,
       "id=\"ownerfilter\" list=\"ownernames\" placeholder=\"owner…\" value=\"bob\""},
      {"?owner=" + std::to_string(c->ID), 200, "data-live-region=\"owner-head\""},
      {"?owner=999999", 404, "404 page not found"},
  };
  for (const auto& k : cases) {
    const Reply r = page("/" + k.query);
    EXPECT_EQ(r.code, k.code) << k.query;
    EXPECT_NE(r.body.find(k.seeded), std::string::npos) << k.query << "\n"
                                                        << tagWith(r.body, "ownerfilter");
  }
  // A customer account cannot name another customer.
  const auto other = store::CreateCustomer(*st, rw(), store::Customer{.Name = "Eve"}, clock.now());
  // bob may read one customer only. Asking for Eve, who does exist, gets the same 404 as an
  // unknown number, so the answer does not reveal that she is there.
  const auto viewer = account("bob", store::Scope{"customer", {c->ID}, false});
  const Reply r = get("/?owner=" + std::to_string(other->ID), {{"Cookie", session(viewer)}});
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Overview, ServedNowhere) {
  // Counting from 1000 keeps all the numbers at four digits, so sorting by name is also sorting by
  // number. That makes the row at which the list is cut predictable.
  for (int i = 0; i < 140; ++i) putSite("u" + std::to_string(1000 + i) + ".test", "", {"unhosted"});
  for (int i = 0; i < 10; ++i) {
    const std::string d = "r" + std::to_string(i) + ".test";
    putSite(d);
    ASSERT_TRUE(store::ArchiveSite(*st, rw(), d, clock.now()));
  }
  const Reply r = page("/");
  // The card counts all 140 unhosted and 10 archived sites, while the list below stops at 100
  // rows. The two numbers differ on purpose: the cap limits what is drawn, not what is counted.
  EXPECT_NE(r.body.find("data-card=\"nowhere\"><span class=\"num\">150</span>"), std::string::npos);
  EXPECT_EQ(count(r.body, "<tr class=\"nw\">"), 100u);
  EXPECT_NE(r.body.find("data-fold=\"nowhere\" data-fold-closed"), std::string::npos);
  // Unhosted ones first: no archived row made the cut.
  EXPECT_EQ(r.body.find("r0.test"), std::string::npos);
  EXPECT_NE(r.body.find("u1099.test"), std::string::npos);
  EXPECT_EQ(r.body.find("u1100.test"), std::string::npos);
  // Writers get the actions.
  EXPECT_NE(r.body.find("/api/v1/sites/u1000.test/pause"), std::string::npos);

  // A refresh of the cards reads no list and builds no tree.
  const Reply cards =
      page("/", {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "site-cards,nope,site-cards"}});
  EXPECT_EQ(cards.header("Cache-Control"), "no-store");
  EXPECT_EQ(count(cards.body, "data-live-region=\"site-cards\""), 1u) << "drawn once";
  EXPECT_EQ(cards.body.find("id=\"tree\""), std::string::npos);
  EXPECT_NE(cards.body.find("<span class=\"num\">150</span>"), std::string::npos);
}

// A refresh without the tree reads lighter site rows; its regions must still be the very
// bytes the whole page draws, whatever the narrowing.
TEST_F(Overview, RefreshedRegionsMatchTheWholePage) {
  const auto c = store::CreateCustomer(*st, rw(), store::Customer{.Name = "Bob"}, clock.now());
  ASSERT_TRUE(c);
  host("web1", {"192.0.2.1"});
  host("web2");
  // Each site has a different status, and machines, tags, problems and times vary between them, so
  // a field missing from the lighter rows would change some card. An ms of 0 means that the site
  // gets no check at all.
  const struct {
    std::string domain, on;
    std::vector<std::string> tags;
    std::string status, mdns, problems;
    std::int64_t ms;
  } sites[] = {
      {"a.test", "web1", {"shop"}, "ok", "ours", "", 120},
      {"b.test", "web1", {}, "down", "other", R"(["nxdomain","timeout"])", 900},
      {"c.test", "web2", {"shop"}, "acknowledged", "", R"(["timeout"])", 0},
      {"d.test", "web2", {}, "external", "ours", "", 800},
      {"e.test", "", {}, "maintenance", "", R"(["cert-bad"])", 300},
      {"f.test", "", {"unhosted"}, "paused", "other", "", 0},
      {"g.test", "web1", {}, "suspended", "", "", 0},
  };
  for (const auto& k : sites) {
    const auto s = putSite(k.domain, k.on, k.tags, k.domain == "b.test" ? c->ID : 0);
    ASSERT_TRUE(store::SetSiteStatus(*st, s.ID, k.status, "", clock.now() - 60s));
    // An empty problems entry is written as [], so the column always holds a JSON array.
    exec("UPDATE sites SET ns_managed = '" + k.mdns + "', problems = '" +
         (k.problems.empty() ? "[]" : k.problems) + "' WHERE id = " + std::to_string(s.ID));
    if (k.ms > 0) response(s.ID, k.ms, "198.51.100.7");
  }
  putSite("r.test");
  ASSERT_TRUE(store::ArchiveSite(*st, rw(), "r.test", clock.now()));

  const std::vector<std::string> regions = {"owner-head", "infra-cards", "site-cards", "open-now"};
  // The plain page, a tag, a sort and an owner. Only b.test belongs to Bob, so the last query
  // narrows the page to a single site.
  const std::vector<std::string> queries = {"/", "/?tag=shop", "/?sort=response",
                                            "/?owner=" + std::to_string(c->ID)};
  for (const std::string& query : queries) {
    const Reply whole = page(query);
    ASSERT_EQ(whole.code, 200) << query;
    const Reply part =
        page(query, {{"X-Requested-With", "fetch"},
                     {"X-Live-Regions", "owner-head,infra-cards,site-cards,open-now"}});
    ASSERT_EQ(part.code, 200) << query;
    // cutRegions takes the same regions out of the whole page, and the comparison is on bytes. The
    // check after it guards against both sides being empty, which would be equal too.
    EXPECT_EQ(part.body, cutRegions(whole.body, regions)) << query;
    EXPECT_NE(part.body.find("data-live-region=\"site-cards\""), std::string::npos) << query;
  }
}

TEST_F(Overview, GettingStarted) {
  // With an empty store a writer sees the panel in place of the plain notice. A search hides it,
  // since the reader is then looking for something and not setting up.
  EXPECT_NE(page("/").body.find("Getting started"), std::string::npos);
  EXPECT_EQ(page("/").body.find("Nothing is monitored yet."), std::string::npos);
  EXPECT_EQ(page("/?q=x").body.find("Getting started"), std::string::npos);

  // This account reads everything but may not write. It gets neither the panel nor the add button,
  // only the hint that an administrator has to begin.
  const auto reader = account("rita", store::Scope{"global", {}, false});
  const Reply ro = get("/", {{"Cookie", session(reader)}});
  EXPECT_EQ(ro.body.find("Getting started"), std::string::npos);
  EXPECT_NE(ro.body.find("An administrator has to declare the first machine or site."),
            std::string::npos);
  EXPECT_EQ(ro.body.find("+ Add"), std::string::npos);

  // A site, a public address and an enabled channel are now in place, and no machine has been
  // declared that could lack an agent, so the panel has nothing left to ask for.
  putSite("a.test");
  cfg.public_url = "https://mon.example.test";
  store::Channel ch;
  ch.Kind = "webhook";
  ch.Name = "hook";
  ch.Config = "sealed";
  ch.Enabled = true;
  auto put = store::PutChannel(*st, rw(), 0, ch, clock.now());
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(page("/").body.find("Getting started"), std::string::npos);

  // A machine without a reporting agent brings the panel back.
  host("web1");
  const Reply back = page("/");
  EXPECT_NE(back.body.find("Getting started"), std::string::npos);
  // The panel links straight to the agent section in the settings of the machine concerned, which
  // is why the host's name is part of the address.
  EXPECT_NE(back.body.find("href=\"/hosts/web1?tab=settings#agent\""), std::string::npos);
}

TEST_F(Overview, TreeDiff) {
  host("web1", {"192.0.2.1"});
  host("web2");
  auto main = putSite("shop.test", "web1");
  auto sub = putSite("a.shop.test", "web1");
  auto far = putSite("b.shop.test", "web2");
  exec("UPDATE sites SET type = 'subdomain', parent_site = " + std::to_string(main.ID) +
       " WHERE id IN (" + std::to_string(sub.ID) + "," + std::to_string(far.ID) +
       ");UPDATE sites SET ns_managed = 'mixed', ns_detail = 'half' WHERE id = " +
       std::to_string(main.ID));
  // Touching a site is what moves the engine's counter. One touch comes before the cursor is read,
  // so there is a change for a page at cursor 0 to catch up on, and none for a page at the current
  // cursor.
  core().touchSite(main.ID);
  const std::int64_t cursor = eng->Revision();
  // Both headers are needed for a partial answer. With the region header alone the request is an
  // ordinary page load, as checked further down.
  const Headers tree = {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "tree"}};

  const Reply same = page("/?cursor=" + std::to_string(cursor), tree);
  EXPECT_EQ(same.code, 200);
  EXPECT_EQ(same.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(same.header("Cache-Control"), "no-store");
  // Nothing changed since the cursor, so rows is an empty object and the cursor stays as it was. n
  // still carries the number of sites, 3.
  EXPECT_EQ(same.body, "{\"cursor\":" + std::to_string(cursor) + ",\"n\":3,\"rows\":{}}\n");

  // A page served before any site changed holds cursor 0: it still gets rows, never a page
  // its script cannot read.
  const Reply fromZero = page("/?cursor=0", tree);
  EXPECT_EQ(fromZero.header("Content-Type"), "application/json; charset=utf-8");
  // The single row is the principal, touched once above. The other two sites were created in the
  // store without touching the engine, so they are not part of the feed.
  EXPECT_EQ(json::parse(fromZero.body)["rows"].size(), 1u) << fromZero.body;
  // Without a cursor, the region is cut from the page.
  EXPECT_NE(page("/", tree).body.find("id=\"tree\""), std::string::npos);
  // A plain page load carrying the same query and header is the whole page, tree included.
  const Reply plain = page("/?cursor=0", {{"X-Live-Regions", "tree"}});
  EXPECT_NE(plain.body.find("id=\"tree\""), std::string::npos);
  EXPECT_NE(plain.body.find("<html"), std::string::npos);

  core().touchSite(main.ID);
  core().touchSite(sub.ID);
  core().touchSite(far.ID);
  core().touchSite(987654);  // outside the scope: counted by the engine, listed nowhere
  const Reply d = page("/?cursor=" + std::to_string(cursor), tree);
  ASSERT_EQ(d.code, 200) << d.body;
  ASSERT_FALSE(d.body.empty());
  EXPECT_EQ(d.body.back(), '\n');
  // The rows are HTML inside JSON, and each < in them is written as an escape, so the raw text has
  // none. Parsing below gives the tags back.
  EXPECT_EQ(d.body.find('<'), std::string::npos);
  // The cursor moves by 4, one for each touch, although only three rows are sent. If it stopped at
  // 3, the page would keep asking about a change it can never be shown.
  EXPECT_EQ(d.body.rfind("{\"cursor\":" + std::to_string(cursor + 4) + ",\"n\":3,\"rows\":{", 0),
            0u)
      << d.body;
  const json j = json::parse(d.body);
  ASSERT_EQ(j["rows"].size(), 3u);
  EXPECT_TRUE(j.contains("vitals"));
  const std::string principal = j["rows"]["shop.test"];
  EXPECT_EQ(principal.rfind("<tr class=\"site", 0), 0u) << principal;
  // The principal row keeps its unfold button: one subdomain on its machine.
  EXPECT_NE(principal.find(
                "class=\"caret\" data-parent=\"shop.test\" title=\"show its subdomains\">▸ 1<"),
            std::string::npos)
      << principal;
  const std::string child = j["rows"]["a.shop.test"];
  EXPECT_NE(child.find("data-parentdom=\"shop.test\""), std::string::npos) << child;
  EXPECT_NE(child.find("data-mdns=\"mixed\""), std::string::npos);
  // Its principal is on web1 and it is on web2, so it has no parent row in its own block. It is
  // drawn as a plain site without a parent, and it is also missing from the principal's count of
  // 1.
  const std::string elsewhere = j["rows"]["b.shop.test"];
  EXPECT_EQ(elsewhere.find("data-parentdom"), std::string::npos) << elsewhere;
  EXPECT_EQ(elsewhere.find("class=\"site child"), std::string::npos);

  // "n" counts every live site of the scope, whatever tag narrows the page.
  const Reply tagged = page("/?tag=none&cursor=" + std::to_string(cursor), tree);
  EXPECT_EQ(json::parse(tagged.body)["n"], 3);
}

// When the changed rows cannot be told, the answer sends the page back to the whole tree
// rather than moving its cursor past rows it never got.
TEST_F(Overview, TreeDiffAsksForTheWholeTreeWhenItCannotTellTheRows) {
  host("web1");
  const auto a = putSite("a.test", "web1");
  core().touchSite(a.ID);
  const std::int64_t counter = eng->Revision();
  const Headers tree = {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "tree"}};
  // The answer carries the current counter, no rows and a whole flag. The page can then start
  // again from this cursor after fetching the complete tree.
  const std::string whole =
      "{\"cursor\":" + std::to_string(counter) + ",\"n\":1,\"rows\":{},\"whole\":true}\n";

  // A page from before a restart holds a cursor past the new counter.
  EXPECT_EQ(page("/?cursor=" + std::to_string(counter + 99999), tree).body, whole);
  // More changed sites than one statement can name (Debian's SQLite binds up to 250,000).
  std::int64_t cursor = eng->Revision();
  // Each touch names a different ID, so 250,001 sites have changed since the cursor, one more than
  // can be bound. Most of these IDs belong to no site: the limit is met by what the engine
  // counted, before the store can say which exist.
  for (std::int64_t id = 1; id <= 250001; ++id) core().touchSite(id);
  const Reply big = page("/?cursor=" + std::to_string(cursor), tree);
  EXPECT_EQ(big.body, "{\"cursor\":" + std::to_string(eng->Revision()) +
                          ",\"n\":1,\"rows\":{},\"whole\":true}\n");
  // A cursor at the counter is still an ordinary, empty diff.
  cursor = eng->Revision();
  // Same counter, same site, but no whole flag. This separates having nothing to send from being
  // unable to tell what to send.
  EXPECT_EQ(page("/?cursor=" + std::to_string(cursor), tree).body,
            "{\"cursor\":" + std::to_string(cursor) + ",\"n\":1,\"rows\":{}}\n");
}

// A machine's line follows the same feed as its rows: re-sent when its own checks or one of
// its sites changed, drawn as the page draws it.
TEST_F(Overview, TreeDiffSendsTheLinesOfChangedMachines) {
  const auto web1 = host("web1");
  const auto web2 = host("web2");
  const auto web3 = host("web3");
  const auto a = putSite("a.test", "web2");
  ASSERT_TRUE(store::SetHostStatus(*st, web1.ID, "down", clock.now()));
  ASSERT_TRUE(store::SetSiteStatus(*st, a.ID, "down", "", clock.now()));
  // The cursor is read after the statuses are stored, so only the two touches that follow can
  // bring a line into the answer.
  const std::int64_t cursor = eng->Revision();
  // web1 is touched as a machine and web2 only through its site a.test. web3 is touched in neither
  // way, so exactly two lines are expected.
  core().touch(0, web1.ID);
  core().touchSite(a.ID);
  (void)web3;
  const Headers tree = {{"X-Requested-With", "fetch"}, {"X-Live-Regions", "tree"}};
  const Reply d = page("/?cursor=" + std::to_string(cursor), tree);
  ASSERT_EQ(d.code, 200) << d.body;
  const json j = json::parse(d.body);
  ASSERT_TRUE(j.contains("hosts")) << d.body;
  ASSERT_EQ(j["hosts"].size(), 2u) << d.body;
  const std::string line1 = j["hosts"]["web1"];
  EXPECT_EQ(line1.find("<summary class=\"hostline\">"), 0u) << line1;
  EXPECT_NE(line1.find("<span class=\"tag down\">"), std::string::npos) << line1;
  const std::string line2 = j["hosts"]["web2"];
  EXPECT_NE(line2.find("<b class=\"c-down\">1 down</b>"), std::string::npos) << line2;
  // The very line the page draws.
  const std::string whole = page("/").body;
  // Searching the full page for the line sent in the diff proves that both are drawn alike. If
  // they differed, a machine's line would change its look on refresh and again on reload.
  EXPECT_NE(whole.find(line2), std::string::npos) << whole;
  (void)web2;
}

// Several open incidents of one machine read apart: a line whose subject is a host names the
// check as well.
TEST_F(Overview, OpenNowNamesTheCheckOfAHostsIncidents) {
  const auto web1 = host("web1");
  // The two checks share the host and the same error text, so the check's name is the only thing
  // that can tell their lines apart. The monitor's name begins with web1, and the line shows it
  // without that, as "cert self-signed".
  for (const std::string check : {"cert self-signed", "cert expired"}) {
    store::Target t;
    t.Kind = "tls";
    t.Key = "tls:" + check;
    store::Monitor m;
    m.Name = "web1 " + check;
    m.Host = web1.ID;
    auto made = store::CreateMonitor(*st, rw(), m, t, clock.now());
    ASSERT_TRUE(made) << made.error().message();
    auto inc = store::OpenIncident(*st, made->Target, clock.now() - 1min, "critical", "tls",
                                   "untrusted: certificate", "outage");
    ASSERT_TRUE(inc) << inc.error().message();
    // Each incident is opened a minute back and then confirmed, so it stands as an established
    // outage when the page is drawn.
    ASSERT_TRUE(store::ConfirmIncident(*st, inc->ID, clock.now(), 0));
  }
  const std::string body = page("/").body;
  EXPECT_NE(body.find(">web1</a> · cert self-signed — untrusted: certificate"), std::string::npos)
      << body;
  EXPECT_NE(body.find(">web1</a> · cert expired — untrusted: certificate"), std::string::npos);
}

// What a window holds is the work being done: the overview tells it as maintenance, in "Open
// now" (a section that is a region whether or not anything is open) and on the cards, and
// counts it neither as an alert nor as degraded.
TEST_F(Overview, WhatAWindowHoldsReadsAsMaintenance) {
  const auto web1 = host("web1");
  const auto web2 = host("web2");
  const auto a = putSite("a.test", "web1");
  const auto b = putSite("b.test", "web2");
  std::map<std::string, std::int64_t> targets;
  // One port check on each machine, alike in all but the host, so that any difference on the page
  // comes from the window. The targets are kept by monitor name to open incidents on them later.
  for (const auto& [name, on] : {std::pair{"web1 web", web1.ID}, std::pair{"web2 web", web2.ID}}) {
    store::Target t;
    t.Kind = "port";
    t.Key = std::string("port:") + name;
    store::Monitor m;
    m.Name = name;
    m.Host = on;
    auto made = store::CreateMonitor(*st, rw(), m, t, clock.now());
    ASSERT_TRUE(made) << made.error().message();
    targets[name] = made->Target;
  }
  // The monitors were written to the store directly, so the engine has to load them before it can
  // know of them.
  ASSERT_TRUE(core().load());

  const Reply quiet = page("/");
  // With nothing open the section is drawn empty but keeps its region mark. A later refresh then
  // has an element to fill, while the fold inside it is left out.
  EXPECT_NE(quiet.body.find("<div class=\"opennowsec\" data-live-region=\"open-now\">\n</div>"),
            std::string::npos)
      << tagWith(quiet.body, "opennowsec");
  EXPECT_EQ(quiet.body.find("data-fold=\"opennow\""), std::string::npos);

  // The window covers web2 as a host, began a minute ago and runs for another hour, so it is in
  // force at every step that follows.
  store::MaintenanceWindow w;
  w.ScopeKind = "host";
  w.ScopeRef = web2.ID;
  w.From = clock.now() - 1min;
  w.To = clock.now() + 1h;
  ASSERT_TRUE(store::DeclareWindow(*st, rw(), w, clock.now()));
  for (const auto& [name, target] : targets) {
    auto inc = store::OpenIncident(*st, target, clock.now() - 1min, "critical", "connect",
                                   "refused", "outage");
    ASSERT_TRUE(inc) << inc.error().message();
    ASSERT_TRUE(store::ConfirmIncident(*st, inc->ID, clock.now(), 0));
  }
  // No check runs here, so the statuses are stored by hand as they would stand: degraded on web1
  // and its site, maintenance on web2 and its site.
  ASSERT_TRUE(store::SetHostStatus(*st, web1.ID, "degraded", clock.now()));
  ASSERT_TRUE(store::SetHostStatus(*st, web2.ID, "maintenance", clock.now()));
  ASSERT_TRUE(store::SetSiteStatus(*st, a.ID, "degraded", "slow", clock.now()));
  ASSERT_TRUE(store::SetSiteStatus(*st, b.ID, "maintenance", "declared window", clock.now()));

  const std::string body = page("/").body;
  // Two critical incidents are open, but the one on web2 is held. The heading therefore counts one
  // alert and one in maintenance, and the held one is not counted in both.
  EXPECT_NE(body.find("1 alerts · 0 warnings · 1 in maintenance</small>"), std::string::npos)
      << body;
  EXPECT_NE(body.find("<span class=\"tag maint\">maintenance</span> <a href=\"/hosts/web2\">"),
            std::string::npos);
  EXPECT_NE(body.find("<span class=\"tag down\">alert</span> <a href=\"/hosts/web1\">"),
            std::string::npos);
  // One of each on every card: a.test is degraded and b.test in maintenance, and likewise their
  // hosts. Counting the held ones as degraded too would turn these into 2.
  for (const std::string& card : {
           std::string("data-card=\"openalerts\"><span class=\"num\">1</span>"),
           std::string("data-card=\"degraded\"><span class=\"num\">1</span>"),
           std::string("data-card=\"maintenance\"><span class=\"num\">1</span>"),
           std::string("Hosts up · 1 degraded · 1 in maintenance</span>"),
           std::string("<b class=\"c-maint\">1 in maintenance</b>"),
       }) {
    EXPECT_NE(body.find(card), std::string::npos) << card;
  }
}

// A service whose failure a window holds is drawn as maintenance: its mark on the machine's
// line in the tree, and on the wall, where it counts as in maintenance rather than failing.
TEST_F(Overview, AHeldServiceIsDrawnAndCountedAsMaintenance) {
  std::map<std::string, std::int64_t> hosts;
  for (const char* name : {"web1", "web2"}) {
    const auto h = host(name);
    hosts[name] = h.ID;
    store::Target t;
    t.Kind = "port";
    t.Key = std::string("port:") + name;
    store::Monitor m;
    m.Name = std::string(name) + " web";
    m.Host = h.ID;
    auto made = store::CreateMonitor(*st, rw(), m, t, clock.now());
    ASSERT_TRUE(made) << made.error().message();
    // The failed result is stored before the engine loads, so both services are down from the
    // start. The next run is due an hour ahead, which keeps the check from being due while the
    // pages are read.
    store::CheckUpdate u;
    u.Target = made->Target;
    u.State = "down";
    u.LastStatus = "down";
    u.LastError = "refused";
    u.LastRun = clock.now();
    u.NextDue = clock.now() + 1h;
    ASSERT_TRUE(store::UpdateCheck(*st, u, clock.now()));
  }
  ASSERT_TRUE(core().load());
  // Only web2 is covered, and the two services are otherwise the same. The window is declared
  // after the load, so the pages have to take account of it without loading again.
  store::MaintenanceWindow w;
  w.ScopeKind = "host";
  w.ScopeRef = hosts["web2"];
  w.From = clock.now() - 1min;
  w.To = clock.now() + 1h;
  ASSERT_TRUE(store::DeclareWindow(*st, rw(), w, clock.now()));

  const std::string tree = page("/").body;
  // Finds the machine's own link, then the first monitor link after it, and goes back to the start
  // of that tag. 160 characters take in its class and title. If either link is missing, the search
  // runs on to nothing and the result is empty.
  const auto mark = [&](const std::string& host) {
    const auto at = tree.find("href=\"/monitors/",
                              tree.find("<a class=\"hname\" href=\"/hosts/" + host + "\">"));
    return at == std::string::npos ? std::string() : tree.substr(tree.rfind("<a ", at), 160);
  };
  EXPECT_NE(mark("web1").find("class=\"mark down\""), std::string::npos) << mark("web1");
  EXPECT_NE(mark("web2").find("class=\"mark maint\""), std::string::npos) << mark("web2");
  EXPECT_NE(mark("web2").find("title=\"web · maintenance · refused\""), std::string::npos)
      << mark("web2");
  // The machine's line and the services card count it as in maintenance, not as failing.
  const auto line = [&](const std::string& host) {
    const auto at = tree.find("<span class=\"svcs\">",
                              tree.find("<a class=\"hname\" href=\"/hosts/" + host + "\">"));
    return at == std::string::npos ? std::string() : tree.substr(at, tree.find("</span>", at) - at);
  };
  // Neither service is up, so both lines say 0/1. Only web1 gets the warning count, while web2
  // says that its one service is in maintenance.
  EXPECT_EQ(line("web1"), "<span class=\"svcs\">0/1 services <b class=\"c-warn\">⚠ 1</b>");
  EXPECT_EQ(line("web2"), "<span class=\"svcs\">0/1 services · 1 in maintenance");
  EXPECT_NE(tree.find("Services up · 1 in maintenance"), std::string::npos);
  const std::string services = page("/services").body;
  EXPECT_NE(services.find("<span class=\"lbl\">Answering · 1 in maintenance</span>"),
            std::string::npos);
  // Just one of the two services counts as wrong. The card links to #wrong, so the page must carry
  // that anchor on a failing row, which the rows checked below confirm.
  EXPECT_NE(services.find("<a class=\"card down\" href=\"#wrong\"><span class=\"num\">1</span>"),
            std::string::npos);
  // Its line too: held, neither a failure nor the one the card's link leads to.
  const auto svcLine = [&](const std::string& host) {
    // Starts at the heading of the machine's section and takes the first row after it, which is
    // its only service. A missing heading gives an empty string.
    const auto at = services.find("<tr ", services.find("<h3 id=\"host-" + host + "\">"));
    return at == std::string::npos ? std::string() : services.substr(at, 160);
  };
  EXPECT_NE(svcLine("web1").find("<tr class=\"down wrong\" id=\"wrong\">"), std::string::npos)
      << svcLine("web1");
  EXPECT_NE(svcLine("web2").find("<tr class=\"maint\">"), std::string::npos) << svcLine("web2");
  EXPECT_NE(services.find("<span class=\"tag maint\">maintenance</span>"), std::string::npos);

  const std::string wall = page("/wall").body;
  EXPECT_NE(wall.find("<h1 id=\"wall-count\">1 in the fleet · 1 in maintenance</h1>"),
            std::string::npos)
      << wall;
  // Both tiles have the same text, "web refused", so only data-f-status separates them. The held
  // one stays on the wall with its error and is not hidden.
  EXPECT_NE(wall.find("data-f-status=\"maintenance\" data-text=\"web refused\""),
            std::string::npos);
  EXPECT_NE(wall.find("data-f-status=\"down\" data-text=\"web refused\""), std::string::npos);
}

TEST_F(Overview, VitalsOnlyFromAFreshSample) {
  const auto h = host("web1");
  host("web2");
  store::Sample s;
  // The sample is exactly 180 seconds old, the last moment at which it is fresh. web2 gets no
  // sample, so it must have no vitals element at all, not even an empty one.
  s.TS = clock.now() - 180s;
  s.MemTotal = 4LL << 30;
  s.MemUsed = 1LL << 30;
  s.CPU = 333;
  ASSERT_TRUE(store::AddSamples(*st, h.ID, std::span(&s, 1)));
  const Reply r = page("/");
  EXPECT_NE(r.body.find("data-vitals=\"web1\"><span class=\"v\"><i>cpu</i><b>33%</b>"),
            std::string::npos);
  EXPECT_EQ(r.body.find("data-vitals=\"web2\""), std::string::npos);
  const auto v = ui->vitals(store::Global());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 1u);
  // One more second makes the sample 181 seconds old and it drops out. Freshness is judged at the
  // time of reading, so nothing has to be deleted from the store for the figures to disappear.
  clock.advance(1s);
  EXPECT_TRUE(ui->vitals(store::Global())->empty());
}

}  // namespace
}  // namespace kestrane::ui

namespace kestrane::ui {
namespace {

// A held incident reads as held on every open-incident line, its window named as the reader
// may name it; one customer's window over its check of a URL holds nothing another customer
// reads of its own check of that URL.
TEST_F(Overview, AHeldIncidentReadsHeldAndNamesItsWindowOnlyToThoseWhoSeeIt) {
  host("web1");
  const auto web2 = host("web2");
  const auto customerOf = [&](const std::string& name) {
    store::Customer c;
    c.Name = name;
    auto made = store::CreateCustomer(*st, rw(), c, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  };
  const std::int64_t ca = customerOf("a"), cb = customerOf("b");
  const auto alder = putSite("alder.test", "web1", {}, ca);
  const auto birch = putSite("birch.test", "web1", {}, cb);
  // A customer's scope that may write, so that each customer can declare a window over its own
  // sites. It reaches nothing beyond the one customer in Refs.
  const auto scopeOf = [](std::int64_t c) {
    store::Scope s;
    s.Kind = "customer";
    s.Refs = {c};
    s.Write = true;
    return s;
  };
  // One URL, a check of each customer's own.
  std::vector<std::int64_t> checks;
  // Both checks have the same kind, key and address and differ only in site and owner. birch's
  // check looks at alder.test as well, which makes the two as easy to mix up as possible.
  for (const auto& [site, owner] : {std::pair{alder.ID, ca}, std::pair{birch.ID, cb}}) {
    store::Target t;
    t.Kind = "http";
    t.Key = "http:http://alder.test/";
    t.Params = nlohmann::json{{"url", "http://alder.test/"}}.dump();
    store::Monitor m;
    m.Name = site == alder.ID ? "alder" : "birch";
    m.Site = site;
    m.Owner = owner;
    auto made = store::CreateMonitor(*st, rw(), m, t, clock.now());
    ASSERT_TRUE(made) << made.error().message();
    checks.push_back(made->Target);
  }
  // The owner has to keep the targets apart although their keys are equal. If they shared one, the
  // window over alder's check would hold birch's incident too, and the rest of the test would
  // prove nothing.
  ASSERT_NE(checks[0], checks[1]);
  // The machine's own check, the operator's.
  store::Target pt;
  pt.Kind = "port";
  pt.Key = "port:web2";
  store::Monitor pm;
  pm.Name = "web2 web";
  pm.Host = web2.ID;
  auto port = store::CreateMonitor(*st, rw(), pm, pt, clock.now());
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_TRUE(core().load());

  // by decides whose window it is, and so who may read its title. With the default from it began a
  // minute ago and is in force. A positive one puts it ahead, and either way it lasts one hour
  // from its start.
  const auto declare = [&](const store::Scope& by, const std::string& kind, std::int64_t ref,
                           const std::string& title, const std::string& note,
                           base::Duration from = -1min) {
    store::MaintenanceWindow w;
    w.ScopeKind = kind;
    w.ScopeRef = ref;
    w.Title = title;
    w.Note = note;
    w.From = clock.now() + from;
    w.To = w.From + 1h;
    auto made = store::DeclareWindow(*st, by, w, clock.now());
    EXPECT_TRUE(made) << made.error().message();
  };
  declare(scopeOf(ca), "site", alder.ID, "Alder secret works", "");
  declare(rw(), "host", web2.ID, "Kernel swap", "");
  // Ahead: listed, holding nothing yet.
  declare(rw(), "site", birch.ID, "Operator over birch", "ops only note", 2h);
  // The machine's check joins the two site checks, so all three get the same incident. What they
  // read as then depends on the windows alone.
  checks.push_back(port->Target);
  for (std::int64_t target : checks) {
    auto inc = store::OpenIncident(*st, target, clock.now() - 1min, "critical", "connect",
                                   "refused", "outage");
    ASSERT_TRUE(inc) << inc.error().message();
    ASSERT_TRUE(store::ConfirmIncident(*st, inc->ID, clock.now(), 0));
  }
  const auto asCustomer = [&](std::int64_t c, const std::string& login) {
    return session(account(login, scopeOf(c)));
  };
  const std::string a = asCustomer(ca, "ann"), b = asCustomer(cb, "bob");
  const auto read = [&](const std::string& target, const std::string& as) {
    return get(target, {{"Cookie", as}}).body;
  };

  // The operator's host page: the machine's incident is held, and says by what.
  const std::string hostPage = page("/hosts/web2").body;
  // Cuts out one incident line: from the first place the summary occurs, back to the start of its
  // block and on to the next closing div. It is empty when the summary or the block is missing, so
  // the searches for wanted text below would fail.
  const auto line = [](const std::string& body, const std::string& summary) {
    const auto at = body.find(summary);
    const auto from = body.rfind("<div class=\"incline", at);
    return at == std::string::npos || from == std::string::npos
               ? std::string()
               : body.substr(from, body.find("</div>", at) - from);
  };
  const std::string held = line(hostPage, "refused");
  EXPECT_NE(held.find("<span class=\"tag maint\">maintenance</span>"), std::string::npos)
      << hostPage;
  EXPECT_NE(held.find("held by Kernel swap"), std::string::npos) << held;
  // The maintenance tag takes the place of the severity. The incident was opened as critical, and
  // that word must not stand beside the tag.
  EXPECT_EQ(held.find("critical"), std::string::npos) << held;

  // A reads its own window by name on its site's lines; B reads its incident as open.
  const std::string alderPage = read("/sites/alder.test", a);
  EXPECT_NE(alderPage.find("held by Alder secret works"), std::string::npos) << alderPage;
  const std::string birchPage = read("/sites/birch.test", b);
  // Two windows could wrongly show here: the one over the other customer's check, and the
  // operator's over birch, which starts only in two hours. Neither holds this incident, so no
  // holder is named.
  EXPECT_EQ(birchPage.find("held by"), std::string::npos) << birchPage;
  // The other customer's title and the operator's note are looked for on every page where b might
  // meet an incident or a window, not only on the site's own page.
  for (const std::string path : {"/sites/birch.test", "/windows", "/history/alerts", "/"}) {
    const std::string body = read(path, b);
    EXPECT_EQ(body.find("Alder secret works"), std::string::npos) << path;
    EXPECT_EQ(body.find("ops only note"), std::string::npos) << path;
  }
  // The windows page lists what the API lists for the same account.
  EXPECT_EQ(read("/windows", b).find("Operator over birch"), std::string::npos);
  EXPECT_NE(read("/windows", a).find("Alder secret works"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::ui
