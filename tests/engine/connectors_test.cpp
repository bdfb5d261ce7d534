// Panel connectors against the stand-in panel on 127.0.0.2 (HTTPS with the test CA), and the
// inventory reconciliation over a real store.
#include "store/inventory/connectors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "engine/fixture.hpp"
#include "engine/impl.hpp"
#include "peers/dns_server.hpp"
#include "peers/http_receiver.hpp"
#include "peers/panel.hpp"
#include "peers/test_ca.hpp"
#include "platform/net/dns_stub.hpp"
#include "platform/net/socket.hpp"
#include "secrets/key.hpp"
#include "store/history/events.hpp"
#include "store/inventory/accounts.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/placements.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/sites.hpp"

namespace kestrane::engine::testing {
namespace {

constexpr const char* kPanelKey = "s3cr3t-panel-key";

class Connectors : public EngineTest {
 protected:
  static inline std::unique_ptr<support::TempDir> dir;
  static inline std::unique_ptr<peers::TestCA> ca;

  static void SetUpTestSuite() {
    dir = std::make_unique<support::TempDir>("panel");
    ca = std::make_unique<peers::TestCA>(*dir);
    ::setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    ca.reset();
    dir.reset();
  }

  void SetUp() override {
    EngineTest::SetUp();
    auto k = secrets::New(std::string(32, 'k'));
    ASSERT_TRUE(k);
    key = std::make_shared<const secrets::Key>(*k);
    eng = std::make_unique<Engine>(cfg, *st, nullptr, key, &log);
    eng->Now = [this] { return now(); };
    core().Fetch = [](const base::Context&, const std::string&) {
      return std::vector<std::string>{};
    };
    peer = std::make_unique<peers::PanelPeer>(
        ca->issue("panel", {.cn = "127.0.0.2", .ips = {"127.0.0.2"}}), kPanelKey);
    peer->load_example();
    web1 = host("web1", {"127.0.0.2"});
    ASSERT_TRUE(core().load());
  }
  void TearDown() override {
    peer.reset();
    EngineTest::TearDown();
  }

  // A connector of the stand-in panel on web1 with that key (and URL suffix).
  void connector(const std::string& name, const std::string& apiKey, const std::string& suffix = "",
                 const std::string& onHost = "web1") {
    store::Connector c;
    c.Kind = "plesk";
    c.Name = name;
    c.URL = peer->url() + suffix;
    c.Host = store::HostByName(*st, store::Global(), onHost)->ID;
    c.SyncInterval = 3600;
    auto sealed = key->Seal(apiKey);
    ASSERT_TRUE(sealed);
    auto put = store::PutConnector(*st, store::Global(), c, *sealed, now());
    ASSERT_TRUE(put) << put.error().message();
  }
  store::Connector stored(const std::string& name) {
    return *store::ConnectorByName(*st, store::Global(), name);
  }
  std::vector<store::Event> events(const std::string& kind) {
    store::EventFilter f;
    f.Kind = kind;
    return *store::Events(*st, store::Global(), f);
  }
  base::Result<void> sync(const std::string& name, SyncReport& rep) {
    return core().SyncConnector(base::Context::background(), store::Global(), name, rep);
  }

  std::shared_ptr<const secrets::Key> key;
  std::unique_ptr<peers::PanelPeer> peer;
  std::int64_t web1 = 0;
};

TEST_F(Connectors, SyncReadsThePanelAndReconcilesIt) {
  connector("p1", kPanelKey, "//");
  SyncReport rep;
  auto r = sync("p1", rep);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rep.Sites, 2);
  EXPECT_EQ(rep.SitesCreated, 2);
  EXPECT_EQ(rep.Clients, 1);
  EXPECT_EQ(rep.CustomersCreated, 1);
  // The admin's domains are not asked for; trailing slashes of the URL are not doubled.
  std::vector<std::string> targets;
  for (const auto& q : peer->requests()) {
    targets.push_back(q.target);
    EXPECT_EQ(q.key, kPanelKey);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v2/clients", "/api/v2/clients/2/domains",
                                               "/api/v2/domains"}));
  auto shop = store::SiteByDomain(*st, store::Global(), "shop.acme.test");
  auto acme = store::SiteByDomain(*st, store::Global(), "acme.test");
  ASSERT_TRUE(shop && acme);
  EXPECT_EQ(shop->Type, "subdomain");
  EXPECT_EQ(shop->ParentSite, acme->ID);
  EXPECT_EQ(shop->Host, web1);
  EXPECT_NE(acme->Customer, 0);
  auto c = stored("p1");
  EXPECT_EQ(c.LastStatus, "ok");
  EXPECT_EQ(c.LastError, "");
  EXPECT_EQ(c.LastSync, now());
  EXPECT_NE(c.Report.find("\"sites_created\":2"), std::string::npos) << c.Report;
  auto evs = events("provider.sync");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary, "plesk sync: 2 sites (2 new), 1 clients");
  EXPECT_EQ(evs[0].Actor, "connector p1");
  EXPECT_EQ(evs[0].SubjectID, web1);
  EXPECT_TRUE(core().takeReload());

  // Over the unchanged panel: nothing new, no reload of the sync's own (the apply asks one).
  (void)core().takeReload();
  ASSERT_TRUE(sync("p1", rep));
  EXPECT_EQ(rep.SitesCreated, 0);
  EXPECT_EQ(rep.CustomersCreated, 0);
  EXPECT_EQ(rep.Sites, 2);
}

TEST_F(Connectors, PanelFailuresAreStoredAndApplyNothing) {
  const std::string other = "https://127.0.0.3:" + std::to_string(peer->port());
  const std::string plain = "http://127.0.0.2:" + std::to_string(peer->port());
  struct Case {
    std::string name;
    std::string apiKey;
    peers::PanelPeer::Knobs knobs;
    std::string want;  // the error, or its start when it ends with "*"
  } cases[] = {
      {"wrong key", "wrong", {}, "plesk: /clients: bad key (HTTP 401)"},
      {"401 no message", kPanelKey, {.status = 401, .body = ""}, "plesk: /clients: HTTP 401"},
      {"500 with message",
       kPanelKey,
       {.status = 500, .body = R"({"message":"down"})"},
       "plesk: /clients: down (HTTP 500)"},
      {"redirect elsewhere",
       kPanelKey,
       {.redirect = other + "/api/v2/clients"},
       "plesk: /clients: HTTP 302"},
      {"redirect to http",
       kPanelKey,
       {.redirect = plain + "/api/v2/clients"},
       "plesk: /clients: HTTP 302"},
      {"null list", kPanelKey, {.null = true}, "plesk: /domains: *"},
      {"oversize", kPanelKey, {.oversize = 33'554'432 + 10}, "plesk: /clients: *"},
      // The panel's words are stored and told: a few hundred bytes of them, however many it
      // sends.
      {"500 with a 30 MB message",
       kPanelKey,
       {.status = 500, .body = R"({"message":")" + std::string(30'000'000, 'm') + R"("})"},
       "plesk: /clients: mmmm*"},
      {"200 with a 30 MB unterminated string",
       kPanelKey,
       {.status = 200, .body = "\"" + std::string(30'000'000, 's')},
       "plesk: /clients: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer->set_knobs(c.knobs);
    connector("p", c.apiKey);
    SyncReport rep;
    auto r = sync("p", rep);
    ASSERT_FALSE(r);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(r.error().message().find(kPanelKey), std::string::npos);
    EXPECT_LE(r.error().message().size(), 2 * base::kPeerTextMax);
    auto s = stored("p");
    EXPECT_EQ(s.LastStatus, "error");
    EXPECT_EQ(s.LastError, r.error().message());
    EXPECT_EQ(rep.Sites, 0);
    auto evs = events("provider.sync");
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.front().Summary, "plesk sync failed: " + r.error().message());
    EXPECT_EQ(evs.front().Severity, "warning");
  }
  auto sites = store::Sites(*st, store::Global(), store::SiteFilter{});
  EXPECT_TRUE(sites->empty());
  for (const auto& e : events("provider.sync")) {
    EXPECT_EQ(e.Summary.find(kPanelKey), std::string::npos);
  }
}

// The panel refuses a wrong key with the message "bad key"; a key found in it is scrubbed
// once wherever it stands, even one that the mark put in its place holds, and the sync answers.
TEST_F(Connectors, AnyKeyIsScrubbedInOnePass) {
  const struct {
    std::string key, want;
  } cases[] = {
      {"k", "plesk: /clients: bad <key>ey (HTTP 401)"},
      {"e", "plesk: /clients: bad k<key>y (HTTP 401)"},
      {"key", "plesk: /clients: bad <key> (HTTP 401)"},
      {"bad key", "plesk: /clients: <key> (HTTP 401)"},
      {"<key>", "plesk: /clients: bad key (HTTP 401)"},
      {std::string(4096, 'k'), "plesk: /clients: bad key (HTTP 401)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::quote(c.key.substr(0, 20)));
    connector("p", c.key);
    SyncReport rep;
    auto r = sync("p", rep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(stored("p").LastError, c.want);
    EXPECT_EQ(events("provider.sync").front().Summary, "plesk sync failed: " + c.want);
  }
}

TEST_F(Connectors, UnknownCertificateAuthorityIsRefused) {
  peers::PanelPeer stranger(
      ca->issue("stranger", {.cn = "127.0.0.2", .ips = {"127.0.0.2"}, .self_signed = true}),
      kPanelKey);
  stranger.load_example();
  store::Connector c;
  c.Kind = "plesk";
  c.Name = "s";
  c.URL = stranger.url();
  c.Host = web1;
  ASSERT_TRUE(store::PutConnector(*st, store::Global(), c, *key->Seal(kPanelKey), now()));
  SyncReport rep;
  auto r = sync("s", rep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("plesk: ")) << r.error().message();
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(Connectors, KeyThatCouldSplitTheHeaderIsNeverSent) {
  for (std::string bad :
       {std::string("abc\r\nX-Other: 1"), std::string("abc\ndef"), std::string("abc\0def", 7)}) {
    connector("p", bad);
    SyncReport rep;
    auto r = sync("p", rep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("abc"), std::string::npos);
  }
  EXPECT_TRUE(peer->requests().empty());
}

TEST_F(Connectors, AddressGuardRefusesAnUndeclaredPrivateAddress) {
  host("web2", {"192.0.2.10"});
  ASSERT_TRUE(core().load());
  connector("p2", kPanelKey, "", "web2");
  auto refused = peers::PanelPeer(ca->issue("p3", {.cn = "127.0.0.3", .ips = {"127.0.0.3"}}),
                                  kPanelKey, "127.0.0.3");
  store::Connector c = stored("p2");
  c.URL = refused.url();
  ASSERT_TRUE(store::PutConnector(*st, store::Global(), c, "", now()));
  SyncReport rep;
  auto r = sync("p2", rep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  EXPECT_TRUE(refused.requests().empty());
}

// Over plain http the key stays on this machine: "localhost" is taken to 127.0.0.1 even when
// the configured resolver answers it with an address elsewhere, and any other plain-http
// host, named or literal, is refused before a connection, however the URL got stored.
TEST_F(Connectors, PlainHTTPKeyStaysOnThisMachineWhateverTheResolverSays) {
  peers::DnsServer dns("127.0.0.3", {{"localhost", {"192.0.2.10"}}, {"panel.test", {"127.0.0.1"}}});
  cfg.resolvers = {dns.server()};
  // The guard would let both through: only the pin keeps the key home.
  host("panelbox", {"127.0.0.1", "192.0.2.10"});
  ASSERT_TRUE(core().load());
  peers::HttpReceiver plain("127.0.0.1");
  plain.set_responder([](const peers::ReceivedRequest& q) {
    if (q.target == "/api/v2/clients") {
      return peers::Reply{200, {}, R"([{"id":1,"login":"admin","type":"admin"}])"};
    }
    return peers::Reply{200, {}, R"([{"id":10,"name":"acme.test","ascii_name":"acme.test"}])"};
  });
  // Nothing leaves this machine: a dial elsewhere is noted and refused.
  std::mutex mu;
  std::vector<std::string> dialled;
  core().Dial = [&](const base::Context& ctx, const std::string&,
                    const std::string& address) -> platform::net::NetResult<platform::net::Socket> {
    {
      std::lock_guard l(mu);
      dialled.push_back(address);
    }
    std::string h;
    uint16_t p = 0;
    platform::net::split_host_port(address, &h, &p, 80);
    auto ip = platform::net::IP::parse(h);
    if (!ip || !ip->is_loopback()) {
      return platform::net::fault(platform::net::FaultKind::connect, "not on loopback");
    }
    return platform::net::dial(ctx, *ip, p);
  };
  const std::string port = ":" + std::to_string(plain.port());
  struct Case {
    std::string url;
    bool reached;  // else refused before any connection
  } cases[] = {
      {"http://localhost" + port, true},
      {"http://LocalHost" + port + "/", true},
      {"http://127.0.0.1" + port, true},
      {"http://localhost." + port, false},
      {"http://localhost.evil.test" + port, false},
      {"http://panel.test" + port, false},  // a name, even one that resolves to loopback
      {"http://192.0.2.10" + port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    {
      std::lock_guard l(mu);
      dialled.clear();
    }
    const auto before = plain.requests().size();
    store::Connector k;
    k.Kind = "plesk";
    k.Name = "home";
    k.URL = c.url;  // stored as is: the API's own check is not what keeps the key home
    k.Host = web1;
    ASSERT_TRUE(store::PutConnector(*st, store::Global(), k, *key->Seal(kPanelKey), now()));
    SyncReport rep;
    auto r = sync("home", rep);
    std::lock_guard l(mu);
    for (const auto& a : dialled) EXPECT_TRUE(a.starts_with("127.0.0.1:")) << a;
    if (c.reached) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(plain.requests().size(), before + 2);
      EXPECT_EQ(plain.requests().back().header("X-API-Key"), kPanelKey);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "plesk: https is needed to send the key");
      EXPECT_TRUE(dialled.empty());
      EXPECT_EQ(plain.requests().size(), before);
    }
  }
}

TEST_F(Connectors, WithoutSealingKeyEverySyncFails) {
  connector("p1", kPanelKey);
  eng = std::make_unique<Engine>(cfg, *st, nullptr, nullptr, &log);
  eng->Now = [this] { return now(); };
  SyncReport rep;
  auto r = sync("p1", rep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connector p1: no secret key to open the API key");
  EXPECT_EQ(stored("p1").LastStatus, "error");
}

TEST_F(Connectors, DueRuleAndOneSyncAtATime) {
  connector("p1", kPanelKey);
  const base::Context ctx = base::Context::background();
  core().syncDueConnectors(ctx, now());  // never synced: at once
  ASSERT_TRUE(eventually([&] { return stored("p1").LastStatus == "ok"; }));
  const base::Time synced = stored("p1").LastSync;
  const auto before = peer->requests().size();
  core().syncDueConnectors(ctx, synced + 3599s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer->requests().size(), before);
  EXPECT_TRUE(eventually([&] { return core().tasksHeld() <= 1; }));

  // A second sync while one runs is refused and stores nothing.
  peer->set_knobs({.delay = 1500ms});
  advance(2h);
  core().syncDueConnectors(ctx, synced + 3600s);
  ASSERT_TRUE(eventually([&] { return peer->requests().size() > before; }));
  SyncReport rep;
  auto r = sync("p1", rep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connector p1: a sync is already running");
  EXPECT_EQ(stored("p1").LastSync, synced);
  ASSERT_TRUE(eventually([&] { return stored("p1").LastSync == now(); }));
}

TEST_F(Connectors, SyncCutOffByShutdownStoresNothing) {
  connector("p1", kPanelKey);
  peer->set_knobs({.stall = true});
  const base::Context ctx = base::Context::background().with_cancel();
  core().syncDueConnectors(ctx, now());
  ASSERT_TRUE(eventually([&] { return !peer->requests().empty(); }));
  ctx.cancel();
  ASSERT_TRUE(eventually([&] { return logged("connector sync"); }, 5s));
  std::this_thread::sleep_for(200ms);
  auto c = stored("p1");
  EXPECT_TRUE(base::is_zero(c.LastSync));
  EXPECT_EQ(c.LastStatus, "");
  EXPECT_TRUE(events("provider.sync").empty());
}

// ---- the reconciliation over a real store ----

class Reconcile : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    make();
    core().Fetch = [](const base::Context&, const std::string&) {
      return std::vector<std::string>{};
    };
    web1 = host("web1", {"192.0.2.1"});
    web2 = host("web2", {"192.0.2.2"});
  }
  store::Host h(const std::string& name) { return *store::HostByName(*st, store::Global(), name); }
  base::Result<void> apply(const inventory::Inventory& inv, SyncReport& rep,
                           const std::string& on = "web1") {
    return core().ApplyInventory(base::Context::background(), h(on), inv, "agent on " + on, rep);
  }
  store::Site site(const std::string& d) { return *store::SiteByDomain(*st, store::Global(), d); }
  // A panel inventory of these domains alone.
  static inventory::Inventory domains(std::vector<inventory::Domain> named) {
    inventory::Inventory inv;
    inv.Source = "plesk";
    inv.Domains = std::move(named);
    return inv;
  }
  std::size_t liveAccounts() {
    return store::Accounts(*st, store::Global(), "web1", false)->size();
  }
  static inventory::Domain dom(std::int64_t id, std::string name, std::int64_t base = 0) {
    inventory::Domain d;
    d.ID = id;
    d.Name = std::move(name);
    d.BaseDomainID = base;
    return d;
  }
  std::int64_t web1 = 0, web2 = 0;
};

TEST_F(Reconcile, EmptyInventoryIsRefusedBeforeAnyWrite) {
  inventory::Inventory inv;
  inv.Source = "plesk";
  inv.Clients.push_back({.ID = 2, .Login = "acme", .Type = "customer"});
  SyncReport rep;
  auto r = apply(inv, rep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrKind::invalid));
  EXPECT_EQ(r.error().message(),
            "domains: none in the inventory from agent on web1 — refusing to take it for an "
            "empty host");
  EXPECT_TRUE(store::Customers(*st, store::Global(), 0, "", true)->empty());
}

TEST_F(Reconcile, StatesFromDomainClientAndBase) {
  struct Case {
    std::int64_t clientStatus;
    std::string clientState, domainState, domainBy;
    std::string wantBase, wantSub;
  } cases[] = {
      {0, "", "", "", "", ""},
      {4, "", "", "", "", ""},
      {256, "", "", "", "expired", "expired"},
      {16, "", "", "", "suspended", "suspended"},
      // The subdomain's own owner is suspended, which wins over its base's word.
      {0, "suspended", "disabled", "owner", "disabled", "suspended"},
      {0, "", "active", "", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string base = "d" + std::to_string(n) + ".test";
    inventory::Inventory inv;
    inv.Source = "plesk";
    inventory::Client cl{.ID = 1,
                         .Login = "u" + std::to_string(n),
                         .Type = "admin",
                         .Status = c.clientStatus,
                         .State = c.clientState,
                         .Domains = {1, 2}};
    inv.Clients.push_back(cl);
    auto d = dom(1, base);
    d.State = c.domainState;
    d.StateBy = c.domainBy;
    inv.Domains = {d, dom(2, "www2." + base, 1)};
    SyncReport rep;
    ASSERT_TRUE(apply(inv, rep));
    EXPECT_EQ(rep.Clients, 0);  // the admin is not counted
    EXPECT_EQ(site(base).PanelState, c.wantBase);
    EXPECT_EQ(site("www2." + base).PanelState, c.wantSub);
    ++n;
  }
}

TEST_F(Reconcile, PanelStateChangesAreToldOnce) {
  inventory::Inventory inv;
  inv.Source = "plesk";
  inv.Domains = {dom(1, "shop.test")};
  SyncReport rep;
  ASSERT_TRUE(apply(inv, rep));
  inv.Domains[0].State = "suspended";
  inv.Domains[0].StateBy = "reseller";
  ASSERT_TRUE(apply(inv, rep));
  EXPECT_EQ(rep.Changed, (std::vector<std::string>{"shop.test: was suspended by its reseller"}));
  ASSERT_TRUE(apply(inv, rep));
  EXPECT_TRUE(rep.Changed.empty());
  inv.Domains[0].State = "active";
  ASSERT_TRUE(apply(inv, rep));
  EXPECT_EQ(rep.Changed, (std::vector<std::string>{"shop.test: is served again"}));
  std::vector<std::string> summaries;
  store::EventFilter f;
  f.Kind = "site.panel";
  auto evs = *store::Events(*st, store::Global(), f);
  for (const auto& e : evs) summaries.push_back(e.Summary);
  EXPECT_EQ(summaries.size(), 2u);
}

TEST_F(Reconcile, DotCountOrderMakesTheParentFirst) {
  inventory::Inventory inv;
  inv.Source = "plesk";
  inv.Domains = {dom(1, "blog.example.com"), dom(2, "example.com"), dom(3, "WEB1")};
  SyncReport rep;
  ASSERT_TRUE(apply(inv, rep));
  EXPECT_EQ(site("blog.example.com").Type, "subdomain");
  EXPECT_EQ(site("blog.example.com").ParentSite, site("example.com").ID);
  EXPECT_EQ(rep.Skipped, 1);
  EXPECT_EQ(rep.Accounts, 3);
}

TEST_F(Reconcile, VanishedSitesByWhoPlacedThem) {
  inventory::Inventory inv;
  inv.Source = "plesk";
  inv.Domains = {dom(1, "keep.test"), dom(2, "gone.test"), dom(3, "sub.gone2.test")};
  SyncReport rep;
  ASSERT_TRUE(apply(inv, rep));
  store::Site filed;
  filed.Domain = "filed.test";
  filed.Type = "principal";
  ASSERT_TRUE(store::PutSite(*st, store::Global(), filed, "web1", "file", now()));

  inv.Domains = {dom(1, "keep.test")};
  ASSERT_TRUE(apply(inv, rep));
  EXPECT_EQ(rep.Vanished, (std::vector<std::string>{"filed.test", "gone.test", "sub.gone2.test"}));
  auto gone = site("gone.test");
  EXPECT_EQ(gone.Host, 0);
  EXPECT_EQ(gone.Preset, "unhosted");
  EXPECT_EQ(gone.Tags, (std::vector<std::string>{"unhosted"}));
  EXPECT_EQ(site("filed.test").Host, web1);
  std::vector<std::string> told;
  store::EventFilter f;
  f.Kind = "site.unhosted";
  auto evs = *store::Events(*st, store::Global(), f);
  for (const auto& e : evs) told.push_back(e.Summary);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{
                      "gone.test is no longer hosted on web1 — kept on watch (DNS, registration)",
                      "sub.gone2.test is no longer hosted on web1 — its history is kept"}));

  // Named again: it comes back, without the unhosted preset and tag.
  inv.Domains = {dom(1, "keep.test"), dom(2, "gone.test")};
  ASSERT_TRUE(apply(inv, rep));
  gone = site("gone.test");
  EXPECT_EQ(gone.Preset, "");
  EXPECT_TRUE(gone.Tags.empty());
  EXPECT_EQ(gone.Host, web1);
}

TEST_F(Reconcile, UnusedAccountsAreArchived) {
  SyncReport rep;
  ASSERT_TRUE(apply(domains({dom(1, "a.test"), dom(2, "b.test")}), rep));
  ASSERT_EQ(liveAccounts(), 2u);
  const auto inv = domains({dom(1, "a.test")});
  ASSERT_TRUE(apply(inv, rep));
  // b.test was placed by the panel and is unplaced only after the account step: its account
  // is still in use on this pass.
  EXPECT_EQ(liveAccounts(), 2u);
  ASSERT_TRUE(apply(inv, rep));
  auto left = *store::Accounts(*st, store::Global(), "web1", false);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, "a.test");
  // The account goes, its unhosted site stays on watch through this and later applies.
  ASSERT_TRUE(apply(inv, rep));
  const store::Site b = site("b.test");
  EXPECT_TRUE(base::is_zero(b.Archived));
  EXPECT_EQ(b.Host, 0);
  EXPECT_EQ(b.Preset, "unhosted");
}

// A store whose tables are renamed away for a while: the reads of the apply fail as they would
// on a damaged or locked file, and nothing is taken for absent because of it.
TEST_F(Reconcile, FailedIdentityLookUpMakesNoSecondCustomer) {
  inventory::Inventory inv;
  inv.Source = "plesk";
  inv.Clients.push_back({.ID = 2, .Login = "acme", .Type = "customer", .Domains = {1, 2}});
  inv.Domains = {dom(1, "acme.test"), dom(2, "shop.acme.test", 1)};
  SyncReport rep;
  ASSERT_TRUE(apply(inv, rep));
  ASSERT_EQ(rep.CustomersCreated, 1);
  const std::int64_t acme = site("acme.test").Customer;
  ASSERT_NE(acme, 0);

  ASSERT_TRUE(st->main().writeOne("ALTER TABLE customer_identities RENAME TO identities_away"));
  auto r = apply(inv, rep);
  ASSERT_TRUE(st->main().writeOne("ALTER TABLE identities_away RENAME TO customer_identities"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rep.CustomersCreated, 0);
  ASSERT_EQ(rep.Problems.size(), 1u);
  EXPECT_TRUE(rep.Problems[0].starts_with("client acme: ")) << rep.Problems[0];
  EXPECT_EQ(store::Customers(*st, store::Global(), 0, "", true)->size(), 1u);
  // Its sites and its account keep the customer they had.
  EXPECT_EQ(site("acme.test").Customer, acme);
  EXPECT_EQ(site("shop.acme.test").Customer, acme);
  auto accounts = *store::Accounts(*st, store::Global(), "web1", false);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].Customer, acme);

  ASSERT_TRUE(apply(inv, rep));
  EXPECT_TRUE(rep.Problems.empty());
  EXPECT_EQ(rep.CustomersCreated, 0);
  EXPECT_EQ(store::Customers(*st, store::Global(), 0, "", true)->size(), 1u);
}

// A client is found and counted again by its login: one without a login makes nothing, however
// often it is sent, and its domains are still taken.
TEST_F(Reconcile, ClientsWithoutALoginMakeNoCustomer) {
  inventory::Inventory inv;
  inv.Source = "plesk";
  for (int i = 1; i <= 5; ++i) {
    inv.Clients.push_back({.ID = i, .Login = "", .Type = "customer", .Domains = {i}});
    inv.Domains.push_back(dom(i, "s" + std::to_string(i) + ".test"));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    SyncReport rep;
    ASSERT_TRUE(apply(inv, rep));
    EXPECT_EQ(rep.CustomersCreated, 0);
    ASSERT_EQ(rep.Problems.size(), 5u) << ::testing::PrintToString(rep.Problems);
    EXPECT_EQ(rep.Problems[0], "client #1: login: required — a client without one is not taken");
    EXPECT_EQ(rep.Sites, 5);
    EXPECT_TRUE(store::Customers(*st, store::Global(), 0, "", true)->empty());
    EXPECT_EQ(*store::CustomersNamedOnHost(*st, "plesk-login", web1), 0);
    EXPECT_EQ(site("s1.test").Customer, 0);
  }
}

// A customer is made with the identity it is found by again, or not at all: when the identity
// cannot be written, no customer is left behind to be made again by the next inventory.
TEST_F(Reconcile, ACustomerIsMadeWithItsIdentityOrNotAtAll) {
  inventory::Inventory inv;
  inv.Source = "plesk";
  inv.Clients.push_back({.ID = 2, .Login = "acme", .Type = "customer", .Domains = {1}});
  inv.Domains = {dom(1, "acme.test")};
  ASSERT_TRUE(
      st->main().writeOne("CREATE TRIGGER no_names BEFORE INSERT ON customer_identities BEGIN "
                          "SELECT RAISE(ABORT, 'no room for names'); END"));
  for (int round = 0; round < 2; ++round) {
    SyncReport rep;
    ASSERT_TRUE(apply(inv, rep));
    EXPECT_EQ(rep.CustomersCreated, 0);
    ASSERT_EQ(rep.Problems.size(), 1u);
    EXPECT_TRUE(rep.Problems[0].starts_with("client acme: identity plesk-login:acme: "))
        << rep.Problems[0];
    EXPECT_TRUE(store::Customers(*st, store::Global(), 0, "", true)->empty());
  }
  ASSERT_TRUE(st->main().writeOne("DROP TRIGGER no_names"));
  SyncReport rep;
  ASSERT_TRUE(apply(inv, rep));
  EXPECT_EQ(rep.CustomersCreated, 1);
  ASSERT_TRUE(apply(inv, rep));
  EXPECT_EQ(rep.CustomersCreated, 0);
  EXPECT_EQ(store::Customers(*st, store::Global(), 0, "", true)->size(), 1u);
}

// The names an inventory gives pass the rule every name people read passes: a client whose
// login or customer name breaks it is reported by the field and makes nothing.
TEST_F(Reconcile, ClientNamesPassTheNameRule) {
  const std::string control = "must not hold control characters (a newline, a tab, NUL)";
  const struct {
    std::string login, name, problem;  // no problem: the customer is made
  } cases[] = {
      {"acme", "a\nb", "client acme: customer: name: " + control},
      {"beta", std::string("a\0b", 3), "client beta: customer: name: " + control},
      {"gamma", "caf\xe9", "client gamma: customer: name: must be valid UTF-8"},
      {"a\nb", "Delta", "client \"a\\nb\": login: " + control},
      {std::string("e\0f", 3), "", "client \"e\\x00f\": login: " + control},
      {"dots", "..", ""},
  };
  inventory::Inventory inv = domains({dom(1, "a.test")});
  std::vector<std::string> want;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    inv.Clients.push_back({.ID = static_cast<std::int64_t>(i + 1),
                           .Login = c.login,
                           .Type = "customer",
                           .Name = c.name});
    if (!c.problem.empty()) want.push_back(c.problem);
  }
  SyncReport rep;
  ASSERT_TRUE(apply(inv, rep));
  EXPECT_EQ(rep.Problems, want);
  EXPECT_EQ(rep.CustomersCreated, 1);
  const auto all = store::Customers(*st, store::Global(), 0, "", true);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Name, "..");
}

TEST_F(Reconcile, AccountsStayWhenTheSitesOfTheHostCannotBeRead) {
  SyncReport rep;
  ASSERT_TRUE(apply(domains({dom(1, "a.test"), dom(2, "b.test")}), rep));
  ASSERT_EQ(liveAccounts(), 2u);

  // The site reads read the checks table; the account read does not.
  const auto inv = domains({dom(1, "a.test")});
  core().AccountsSweep = [this] {
    ASSERT_TRUE(st->main().writeOne("ALTER TABLE checks RENAME TO checks_away"));
  };
  auto r = apply(inv, rep);
  core().AccountsSweep = nullptr;
  ASSERT_TRUE(st->main().writeOne("ALTER TABLE checks_away RENAME TO checks"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(liveAccounts(), 2u);
  EXPECT_TRUE(base::is_zero(site("b.test").Archived));
  EXPECT_EQ(site("b.test").Host, web1);
}

TEST_F(Reconcile, SiteServedByAnotherHostKeepsItsFactsAndHost) {
  store::Site s;
  s.Domain = "moved.test";
  s.Type = "principal";
  s.Note = "served by web2";
  ASSERT_TRUE(store::PutSite(*st, store::Global(), s, "web2", "manual", now()));
  inventory::Inventory inv;
  inv.Source = "plesk";
  auto d = dom(1, "moved.test");
  d.SystemUser = "moveduser";
  d.State = "suspended";
  inv.Domains = {d, dom(2, "other.test")};
  SyncReport rep;
  ASSERT_TRUE(apply(inv, rep));
  auto moved = site("moved.test");
  EXPECT_EQ(moved.Host, web2);
  EXPECT_EQ(moved.SystemUser, "");
  EXPECT_EQ(moved.PanelState, "");
  EXPECT_EQ(moved.Note, "served by web2");
  EXPECT_EQ(moved.Account, 0);

  // Gone from this inventory: only this host's pending placement ends.
  inv.Domains = {dom(2, "other.test")};
  ASSERT_TRUE(apply(inv, rep));
  moved = site("moved.test");
  EXPECT_EQ(moved.Host, web2);
  EXPECT_EQ(moved.Preset, "");
  int open = 0;
  auto placements = *store::Placements(*st, store::Global(), "moved.test");
  for (const auto& p : placements) {
    if (base::is_zero(p.To)) {
      ++open;
      EXPECT_EQ(p.Host, web2);
    }
  }
  EXPECT_EQ(open, 1);
}

// An inventory places the sites already on its host and the new ones it creates; it takes no
// site that a customer holds, that another host holds, or that a person made, and keeps a
// customer a person set on a site of its own host. What it leaves is told as a problem.
TEST_F(Reconcile, AnInventoryTakesNoSiteThatIsNotItsHosts) {
  store::Customer c;
  c.Kind = "customer";
  c.Name = "Acme";
  const auto acme = store::CreateCustomer(*st, store::Global(), c, now());
  ASSERT_TRUE(acme);
  auto put = [&](const std::string& domain, std::int64_t customer, const std::string& on,
                 const std::string& source) {
    store::Site s;
    s.Domain = domain;
    s.Type = "principal";
    s.Customer = customer;
    ASSERT_TRUE(store::PutSite(*st, store::Global(), s, on, source, now()));
  };
  put("customers.test", acme->ID, "", "");  // a customer's site no host holds
  put("made.test", 0, "", "");              // made by a person, never placed
  put("theirs.test", 0, "web2", "plesk");   // another host's inventory placed it
  SyncReport rep;
  auto own = dom(4, "own.test");
  ASSERT_TRUE(apply(domains({own}), rep));
  // A person gives the host's own site to a customer.
  store::Site mine = site("own.test");
  mine.Customer = acme->ID;
  ASSERT_TRUE(store::PutSite(*st, store::Global(), mine, "", "", now()));

  ASSERT_TRUE(apply(domains({dom(1, "customers.test"), dom(2, "made.test"), dom(3, "theirs.test"),
                             own, dom(5, "new.test")}),
                    rep));
  struct Want {
    const char* domain;
    std::int64_t host;
    std::int64_t customer;
    bool problem;
  } wants[] = {
      {"customers.test", 0, acme->ID, true}, {"made.test", 0, 0, true},
      {"theirs.test", web2, 0, true},        {"own.test", web1, acme->ID, false},
      {"new.test", web1, 0, false},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.domain);
    const store::Site got = site(w.domain);
    EXPECT_EQ(got.Host, w.host);
    EXPECT_EQ(got.Customer, w.customer);
    const bool told = std::any_of(rep.Problems.begin(), rep.Problems.end(), [&](const auto& p) {
      return p.starts_with(std::string(w.domain) + ": ");
    });
    EXPECT_EQ(told, w.problem) << ::testing::PrintToString(rep.Problems);
  }
  EXPECT_EQ(rep.SitesCreated, 1);
}

// The sites a host's inventories make are held to a setting over time, not per inventory; the
// rest are one problem.
TEST_F(Reconcile, NewSitesStopAtTheCeiling) {
  ASSERT_TRUE(cfg.SetOverrides({{"inventory.new_sites", "3"}}));
  const auto names = [&](int from) {
    std::vector<inventory::Domain> named;
    for (int i = from; i < from + 8; ++i)
      named.push_back(dom(i, "d" + std::to_string(i) + ".test"));
    return named;
  };
  SyncReport rep;
  ASSERT_TRUE(apply(domains(names(1)), rep));
  EXPECT_EQ(rep.SitesCreated, 3);
  EXPECT_EQ(store::Sites(*st, store::Global(), store::SiteFilter{})->size(), 3u);
  ASSERT_EQ(rep.Problems.size(), 1u);
  EXPECT_NE(rep.Problems[0].find("at most 3 new sites"), std::string::npos) << rep.Problems[0];
  // The next inventories keep those and make no more: not of the same names, nor of fresh ones
  // (the first three, no longer named, still count while they are watched).
  for (const int from : {1, 101, 201, 301, 401, 501}) {
    SCOPED_TRACE(from);
    ASSERT_TRUE(apply(domains(names(from)), rep));
    EXPECT_EQ(rep.SitesCreated, 0);
  }
  EXPECT_EQ(store::Sites(*st, store::Global(), store::SiteFilter{})->size(), 3u);
  // Another host has a ceiling of its own.
  ASSERT_TRUE(apply(domains(names(601)), rep, "web2"));
  EXPECT_EQ(rep.SitesCreated, 3);
}

// At its ceiling, a host's inventory of fresh names costs what it takes, not a write or a read
// per name it cannot take: its webspaces get no account (nothing is left behind to sweep), and
// an inventory of 400 fresh names reads the main file about as often as one of 8.
TEST_F(Reconcile, FreshNamesAtTheCeilingLeaveNothingAndCostNothingEach) {
  ASSERT_TRUE(cfg.SetOverrides({{"inventory.new_sites", "3"}}));
  const auto names = [&](int from, int n) {
    std::vector<inventory::Domain> named;
    for (int i = from; i < from + n; ++i)
      named.push_back(dom(i, "d" + std::to_string(i) + ".test"));
    return named;
  };
  SyncReport rep;
  ASSERT_TRUE(apply(domains(names(1, 3)), rep));
  EXPECT_EQ(rep.SitesCreated, 3);
  // Named again with fresh ones beside them, so the three stay placed.
  auto push = [&](int from, int n) {
    auto named = names(1, 3);
    for (auto& d : names(from, n)) named.push_back(std::move(d));
    const std::uint64_t before = st->main().db().stats().statements;
    EXPECT_TRUE(apply(domains(named), rep));
    EXPECT_EQ(rep.SitesCreated, 0);
    return st->main().db().stats().statements - before;
  };
  push(501, 8);  // the first one beyond the ceiling tells it
  const std::uint64_t few = push(1001, 8);
  // A slow machine may outlive a cached read between two pushes and add one or two; a read per
  // name kept out would add hundreds.
  EXPECT_LE(push(2001, 400), few + 8) << "reads grew with the names the ceiling keeps out";
  auto accounts = store::Accounts(*st, store::Global(), "", true);
  ASSERT_TRUE(accounts) << accounts.error().message();
  EXPECT_EQ(accounts->size(), 3u) << "accounts of webspaces whose sites were never made";
}

// An inventory's clients are made into a customer tree that never loops and stays within its
// depth: two resellers named as each other's owner, and a chain of resellers deeper than a tree
// may be, are linked as far as they may be, and the rest is reported.
TEST_F(Reconcile, ResellerLinksNeverLoopNorRunTooDeep) {
  inventory::Inventory inv = domains({dom(1, "a.test")});
  inv.Clients.push_back({.ID = 1, .Login = "r1", .Type = "reseller", .OwnerLogin = "r2"});
  inv.Clients.push_back({.ID = 2, .Login = "r2", .Type = "reseller", .OwnerLogin = "r1"});
  constexpr int kChain = 3 * store::kMaxCustomerDepth;
  for (int i = 0; i < kChain; ++i) {
    inv.Clients.push_back({.ID = 10 + i,
                           .Login = "c" + std::to_string(i),
                           .Type = "reseller",
                           .OwnerLogin = i == 0 ? "" : "c" + std::to_string(i - 1)});
  }
  SyncReport rep;
  ASSERT_TRUE(apply(inv, rep));
  EXPECT_EQ(rep.CustomersCreated, kChain + 2);
  const auto loops = std::count_if(rep.Problems.begin(), rep.Problems.end(), [](const auto& p) {
    return p.find("lies below") != std::string::npos;
  });
  EXPECT_EQ(loops, 1) << ::testing::PrintToString(rep.Problems);
  const auto deep = std::count_if(rep.Problems.begin(), rep.Problems.end(), [](const auto& p) {
    return p.find("is too deep") != std::string::npos;
  });
  // The chain is cut where it would pass the depth; the rest starts a tree of its own.
  EXPECT_EQ(deep, kChain / store::kMaxCustomerDepth - 1) << ::testing::PrintToString(rep.Problems);
  // Every customer reaches a top within the depth.
  const auto all = store::Customers(*st, store::Global(), 0, "", true);
  ASSERT_TRUE(all);
  for (const auto& c : *all) {
    std::int64_t at = c.ID;
    int levels = 1;
    for (; levels <= 2 * store::kMaxCustomerDepth; ++levels) {
      const std::int64_t up = store::CustomerByID(*st, store::Global(), at)->Parent;
      if (up == 0) break;
      at = up;
    }
    EXPECT_LE(levels, store::kMaxCustomerDepth) << c.Name;
  }
  // The same inventory again changes nothing and tells the same.
  ASSERT_TRUE(apply(inv, rep));
  EXPECT_EQ(rep.CustomersCreated, 0);
}

TEST_F(Reconcile, AppliesOfOneHostRunOneAtATime) {
  inventory::Inventory inv;
  inv.Source = "plesk";
  for (int i = 0; i < 20; ++i) {
    inv.Clients.push_back(
        {.ID = i + 1, .Login = "c" + std::to_string(i), .Type = "customer", .Domains = {i + 1}});
    inv.Domains.push_back(dom(i + 1, "s" + std::to_string(i) + ".test"));
  }
  SyncReport a, b;
  std::jthread one([&] { (void)apply(inv, a); });
  std::jthread two([&] { (void)apply(inv, b); });
  one.join();
  two.join();
  EXPECT_EQ(a.CustomersCreated + b.CustomersCreated, 20);
  EXPECT_EQ(a.SitesCreated + b.SitesCreated, 20);
  EXPECT_EQ(store::Customers(*st, store::Global(), 0, "", true)->size(), 20u);
}

TEST(ReconcileSteps, PanelDay) {
  struct Case {
    std::string text;
    bool known;
    std::int64_t unix;
  } cases[] = {
      {"", false, 0},
      {"0000-00-00 00:00:00", false, 0},
      {"1970-01-01", false, 0},
      {"2019-03-04", true, 1551657600},
      {" 2019-03-04 10:11:12 ", true, 1551694272},
      {"2019-03-04T10:11:12+01:00", true, 1551690672},
      {"2019-03-04 10:11:xx", false, 0},
      {"yesterday", false, 0},
  };
  for (const auto& c : cases) {
    auto [at, known] = panelDay(c.text);
    EXPECT_EQ(known, c.known) << c.text;
    if (known) {
      EXPECT_EQ(base::to_unix(at), c.unix) << c.text;
    }
  }
}

TEST(ReconcileSteps, BoundedListsAndSmallSteps) {
  std::vector<std::string> list;
  appendBounded(list, std::string(100'000, 'p'));
  EXPECT_LE(list[0].size(), base::kPeerTextMax);
  list.clear();
  for (int i = 0; i < 60; ++i) appendBounded(list, std::to_string(i));
  ASSERT_EQ(list.size(), 51u);
  EXPECT_EQ(list[49], "49");
  EXPECT_EQ(list[50], "…");
  EXPECT_EQ(clientStatus(0), "active");
  EXPECT_EQ(clientStatus(4), "active");
  EXPECT_EQ(clientStatus(256), "expired");
  EXPECT_EQ(clientStatus(2), "suspended");
  EXPECT_EQ(panelWord("", "x"), "is served again");
  EXPECT_EQ(panelWord("suspended", "admin"), "was suspended by the panel's administrator");
  EXPECT_EQ(panelWord("suspended", "bot"), "was suspended in the panel");
  EXPECT_EQ(without({"a", "b", "a"}, "a"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(withTag({"a"}, "a"), (std::vector<std::string>{"a"}));
  std::map<std::string, store::Site> sites;
  sites["c.d"].ID = 7;
  sites["d"].ID = 8;
  EXPECT_EQ(suffixParent(sites, "a.b.c.d").first.ID, 7);
  EXPECT_FALSE(suffixParent(sites, "c.d").second);
}

}  // namespace
}  // namespace kestrane::engine::testing
