// Canonical URL discovery through the real HTTP check and the address guard, against nginx
// on 127.0.0.2 (plain and TLS with a test CA) and a small name server on 127.0.0.3; and the
// whole site preset of a hosted site over it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "checks/dns.hpp"
#include "fixture.hpp"
#include "peers/dns_server.hpp"
#include "peers/nginx.hpp"
#include "peers/test_ca.hpp"
#include "platform/net/dns_stub.hpp"
#include "platform/net/socket.hpp"
#include "store/inventory/site_queries.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::engine {
namespace {

using json = nlohmann::json;
using testing::EngineTest;
using namespace std::chrono_literals;

class Discovery : public EngineTest {
 protected:
  // The steps build on one another: the CA is given the temp directory, the certificate comes from
  // the CA, and both ports must be known before the configuration text is put together.
  static void SetUpTestSuite() {
    files = std::make_unique<support::TempDir>();
    ca = std::make_unique<peers::TestCA>(*files);
    // Both verifiers (curl's and the chain check) read the trust store from here.
    ::setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);
    // One certificate carries the eleven names that nginx serves, so no TLS probe of them fails on
    // a name mismatch.
    peers::CertSpec spec;
    spec.dns = {"site1.test",    "www.site1.test", "wwwfirst.test", "www.wwwfirst.test",
                "moved.test",    "www.moved.test", "other.test",    "path.test",
                "www.path.test", "pre.test",       "www.pre.test"};
    auto cert = ca->issue("sites", spec);
    nginx = std::make_unique<peers::Nginx>("127.0.0.2");
    plain = nginx->new_port();
    tls = nginx->new_port();
    const std::string a = nginx->addr();
    // The server blocks share one address and port, and nginx chooses among them by the requested
    // name. server_name therefore decides which redirect a probe meets.
    auto on_plain = [&](const std::string& names, const std::string& body) {
      return "server {\n listen " + a + ":" + std::to_string(plain) + ";\n server_name " + names +
             ";\n" + body + "}\n";
    };
    auto on_tls = [&](const std::string& names, const std::string& body) {
      return "server {\n listen " + a + ":" + std::to_string(tls) + " ssl;\n server_name " + names +
             ";\n" + body + "}\n";
    };
    const std::string ok = " location / { return 200 'hello'; }\n";
    // With port_in_redirect off, a relative redirect such as the one to /start is not given
    // nginx's own port. The probe stays on the standard port, which the dialer maps, and the URL
    // found carries no port.
    nginx->start(
        "port_in_redirect off;\nssl_certificate " + cert.cert + ";\nssl_certificate_key " +
        cert.key + ";\n" +
        // site1.test: plain HTTP and the www name go to the secure bare name.
        on_plain("site1.test www.site1.test", " return 301 https://site1.test$request_uri;\n") +
        on_tls("site1.test", ok) + on_tls("www.site1.test", " return 301 https://site1.test/;\n") +
        // wwwfirst.test lives at its www name.
        on_plain("wwwfirst.test www.wwwfirst.test", " return 301 https://www.wwwfirst.test/;\n") +
        on_tls("wwwfirst.test", " return 302 https://www.wwwfirst.test/;\n") +
        on_tls("www.wwwfirst.test", ok) +
        // moved.test sends everybody to other.test.
        on_plain("moved.test www.moved.test", " return 301 https://other.test/;\n") +
        on_tls("moved.test www.moved.test", " return 301 https://other.test;\n") +
        on_tls("other.test", ok) +
        // path.test ends at a page below the root, through a chain of redirects.
        on_plain("path.test www.path.test", " return 301 https://path.test/;\n") +
        on_tls("path.test www.path.test",
               " location = / { return 302 /start; }\n location = /start { return 302 /en/; }\n"
               " location = /en/ { return 200 'welcome'; }\n") +
        // www.pre.test: the bare name is its own too.
        on_plain("www.pre.test", " return 301 https://pre.test/;\n") +
        on_tls("www.pre.test", " return 301 https://pre.test/;\n") + on_tls("pre.test", ok));
  }
  // Released in reverse order of creation, so nginx is gone before the directory that holds its
  // certificate and key.
  static void TearDownTestSuite() {
    nginx.reset();
    ca.reset();
    files.reset();
  }

  void SetUp() override {
    EngineTest::SetUp();
    dns = std::make_unique<peers::DnsServer>(
        "127.0.0.3",
        std::map<std::string, std::vector<std::string>>{{"site1.test", {"127.0.0.2"}},
                                                        {"www.site1.test", {"127.0.0.2"}},
                                                        {"wwwfirst.test", {"127.0.0.2"}},
                                                        {"www.wwwfirst.test", {"127.0.0.2"}},
                                                        {"moved.test", {"127.0.0.2"}},
                                                        {"www.moved.test", {"127.0.0.2"}},
                                                        {"other.test", {"127.0.0.2"}},
                                                        {"path.test", {"127.0.0.2"}},
                                                        {"www.path.test", {"127.0.0.2"}},
                                                        {"pre.test", {"127.0.0.2"}},
                                                        {"www.pre.test", {"127.0.0.2"}}});
    // These settings are in place before engine() makes the engine. Lookups then go to the
    // loopback server, and dead.test, which it does not list, gets no address.
    cfg.resolvers = {dns->server()};
    cfg.checks.paired = "off";
    host("web1", {"127.0.0.2"});
  }
  // Here the name server goes last, so it still exists while the base fixture is torn down.
  void TearDown() override {
    EngineTest::TearDown();
    dns.reset();
  }

  // The engine, its plan loaded (so the guard lets 127.0.0.2 through), with a dialer that
  // carries the standard ports to nginx's.
  EngineImpl& engine() {
    EngineImpl& e = make();
    EXPECT_TRUE(e.load());
    e.Dial = [](const base::Context& ctx, const std::string&, const std::string& address) {
      std::string h;
      uint16_t p = 0;
      platform::net::split_host_port(address, &h, &p, 80);
      if (p == 443) p = static_cast<uint16_t>(tls);
      if (p == 80) p = static_cast<uint16_t>(plain);
      return platform::net::dial(ctx, *platform::net::IP::parse(h), p);
    };
    return e;
  }

  std::int64_t site(const std::string& domain) {
    store::Site s;
    s.Domain = domain;
    s.Type = "principal";
    auto put = store::PutSite(*st, store::Global(), s, "web1", "", now());
    EXPECT_TRUE(put) << put.error().message();
    return put ? put->site.ID : 0;
  }

  // canonical() works on a stored site row, so the domain is put into the store first and then
  // read back.
  std::pair<std::string, std::string> discover(const std::string& domain) {
    site(domain);
    auto s = store::SiteByDomain(*st, store::Global(), domain);
    return core().canonical(base::Context::background(), *s, now());
  }

  static inline std::unique_ptr<support::TempDir> files;
  static inline std::unique_ptr<peers::TestCA> ca;
  static inline std::unique_ptr<peers::Nginx> nginx;
  static inline int plain = 0, tls = 0;
  std::unique_ptr<peers::DnsServer> dns;
};

TEST_F(Discovery, FindsWhereEachSiteLives) {
  engine();
  struct Case {
    std::string domain, canonical, forward;
  } cases[] = {
      {"site1.test", "https://site1.test/", ""},
      {"wwwfirst.test", "https://www.wwwfirst.test/", ""},
      {"path.test", "https://path.test/en/", ""},
      {"moved.test", "https://moved.test/", "https://other.test/"},
      {"www.pre.test", "https://pre.test/", ""},
      // Not in the name server: every probe fails.
      {"dead.test", "https://dead.test/", ""},
  };
  for (const auto& c : cases) {
    // For path.test the chain runs from / to /start and on to /en/, which answers 200 and becomes
    // the URL. dead.test gets no answer and falls back to https, its own name and the root path.
    auto [url, forward] = discover(c.domain);
    EXPECT_EQ(url, c.canonical) << c.domain;
    EXPECT_EQ(forward, c.forward) << c.domain;
  }
}

TEST_F(Discovery, HostedSiteGetsItsPresetOnce) {
  EngineImpl& e = engine();
  const auto id = site("site1.test");
  auto made = e.ApplySitePreset(base::Context::background(), store::Global(), "site1.test", now());
  ASSERT_TRUE(made) << made.error().message();
  // Keyed by source, so the comparisons below do not depend on the order of creation. The
  // parameters sit on the target row, reached through the monitor's Target.
  std::map<std::string, json> params;
  for (const auto& m : *made) {
    params[m.Source] = json::parse(store::TargetByID(*st, store::Global(), m.Target)->Params);
  }
  // A repeated source would collapse in this map; the count of stored monitors at the end is what
  // would reveal it.
  ASSERT_EQ(params.size(), 4u);
  // The HTTP monitor takes the URL that discovery found, whereas the other three are given the
  // domain.
  EXPECT_EQ(params["preset:http"], json({{"url", "https://site1.test/"}}));
  EXPECT_EQ(params["preset:dns"],
            json({{"name", "site1.test"}, {"zone", true}, {"www", true}, {"all_ns", true}}));
  EXPECT_EQ(params["preset:rdap"], json({{"domain", "site1.test"}}));
  EXPECT_EQ(params["preset:sitemap"], json({{"domain", "site1.test"}}));
  EXPECT_EQ(store::SiteByID(*st, store::Global(), id)->CanonicalURL, "https://site1.test/");

  // Applying the preset again is not an error: it succeeds with an empty list, and the store still
  // holds four monitors.
  auto again = e.ApplySitePreset(base::Context::background(), store::Global(), "site1.test", now());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  store::MonitorFilter f;
  f.Site = id;
  EXPECT_EQ(store::Monitors(*st, store::Global(), f)->size(), 4u);
}

TEST_F(Discovery, RefusedAddressesCountAsNoAnswer) {
  // Without a plan load no address is allowed: every probe is refused by the guard.
  EngineImpl& e = make();
  // The name does resolve through the fixture's server, but the guard must turn the address down
  // before this is reached. If it is called, the failure is recorded and the returned fault lets
  // the probe end.
  e.Dial = [](const base::Context&, const std::string&,
              const std::string&) -> platform::net::NetResult<platform::net::Socket> {
    ADD_FAILURE() << "a refused address was dialled";
    return std::unexpected(platform::net::Fault{});
  };
  auto [url, forward] = discover("site1.test");
  // A successful discovery gives this same URL, so it proves little by itself. The dialer above
  // shows that nothing was contacted and that this is the fallback built from the domain.
  EXPECT_EQ(url, "https://site1.test/");
  EXPECT_EQ(forward, "");
}

}  // namespace
}  // namespace kestrane::engine
