// Panel connectors as an operator meets them: the built service with hosts web1 and web2 that
// declare 127.0.0.2, the stand-in panel there (HTTPS with the test CA, which SSL_CERT_FILE
// names), and connectors made through the API: p1 on web1 with the panel's key, p2 on web2
// with a wrong one. The housekeeping's first pass syncs both; a site the panel drops is
// unhosted on the next pass; SIGTERM during a stalled sync ends the service cleanly and leaves
// the connector due.
//
// The housekeeping passes come a minute apart; each test starts the pass it waits for through
// the test builds' hook (SIGUSR1) once it is ready for it, instead of waiting out the minute.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "e2e/service.hpp"
#include "peers/panel.hpp"
#include "peers/test_ca.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::e2e {
namespace {

constexpr const char* kKey = "s3cr3t-panel-key";
// How long the HTTP server drains at shutdown.
constexpr auto kDrainLimit = 10s;

class PanelSync : public ServiceRun {
 protected:
  void SetUp() override {
    ServiceRun::SetUp();
    ca_ = std::make_unique<peers::TestCA>(caDir_);
    ::setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);  // the service inherits it
    peers::CertSpec cert;
    cert.cn = "127.0.0.2";
    cert.ips = {"127.0.0.2"};
    panel_ = std::make_unique<peers::PanelPeer>(ca_->issue("panel", cert), kKey);
    panel_->load_example();
  }
  void TearDown() override {
    ServiceRun::TearDown();
    panel_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  // Seeds the two hosts, mints a token, starts the service and makes the connectors (p2 only
  // when asked); the first pass comes when a test starts it.
  void begin(bool withP2 = true) {
    json spec;
    spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2"}}},
                     {{"name", "web2"}, {"addresses", {"127.0.0.2"}}}};
    spec["secret_key"] = path("secret.key");
    seed(spec);
    ASSERT_FALSE(HasFailure());
    const std::string config = "listen: 127.0.0.1:0\nsecret_key: " + path("secret.key") + "\n";
    std::ofstream(path("kestrane.yaml")) << config;
    const std::string minted = run(kestrane() + " token init -config '" + path("kestrane.yaml") +
                                   "' -state '" + path("db") + "'");
    token_ = minted.substr(0, minted.find('\n'));
    ASSERT_TRUE(token_.starts_with("kt_")) << minted;
    start(config);
    api_ = address();
    ASSERT_FALSE(api_.empty()) << logged();
    putConnector("p1", "web1", kKey);
    if (withP2) putConnector("p2", "web2", "wrong");
  }

  support::HttpAnswer call(const std::string& method, const std::string& target,
                           const std::string& body = "") {
    support::RawClient c(api_);
    auto answer = c.request(
        method, target,
        "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n", body);
    EXPECT_TRUE(answer) << method << " " << target;
    return answer.value_or(support::HttpAnswer{});
  }
  void putConnector(const std::string& name, const std::string& host, const std::string& key) {
    const json body = {{"kind", "plesk"}, {"url", panel_->url()}, {"key", key}, {"host", host}};
    auto answer = call("PUT", "/api/v1/connectors/" + name, body.dump());
    ASSERT_EQ(answer.status, 201) << answer.head << answer.body;
  }

  std::vector<std::string> connectors() {
    return rows("kestrane.db", "select name,last_status,last_error from connectors order by name");
  }
  // Starts a pass and waits for the connectors' rows it leaves.
  bool firstPass(const std::vector<std::string>& want) {
    housekeep();
    return eventually([&] {
      return query(path("db/kestrane.db"),
                   "select name,last_status,last_error from connectors "
                   "order by name") == want;
    });
  }
  void zeroLastSync() {
    ASSERT_TRUE(query(path("db/kestrane.db"), "update connectors set last_sync = 0"));
  }

  support::TempDir caDir_{"panel-ca"};
  std::unique_ptr<peers::TestCA> ca_;
  std::unique_ptr<peers::PanelPeer> panel_;
  std::string token_, api_;
};

// How often `text` occurs in the file's bytes.
int occurrences(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int n = 0;
  for (auto at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) ++n;
  return n;
}

TEST_F(PanelSync, FirstPassSyncsBothConnectorsAndTheRouteAgain) {
  begin();
  ASSERT_TRUE(firstPass({"p1|ok|", "p2|error|plesk: /clients: bad key (HTTP 401)"}))
      << testing::PrintToString(connectors()) << logged();
  EXPECT_EQ(rows("kestrane.db",
                 "select s.type, p.domain, h.name from sites s join sites p on p.id = "
                 "s.parent_site join placements pl on pl.site = s.id and pl.to_ts = 0 join hosts "
                 "h on h.id = pl.host where s.domain = 'shop.acme.test'"),
            std::vector<std::string>{"subdomain|acme.test|web1"});
  auto events = call("GET", "/api/v1/events?kind=provider.sync");
  EXPECT_EQ(events.status, 200);
  EXPECT_NE(events.body.find("\"plesk sync: 2 sites (2 new), 1 clients\""), std::string::npos)
      << events.body;

  auto synced = call("POST", "/api/v1/connectors/p1/sync");
  EXPECT_EQ(synced.status, 200);
  const json answer = json::parse(synced.body, nullptr, false);
  EXPECT_EQ(answer.value("status", ""), "ok") << synced.body;
  ASSERT_TRUE(answer.contains("report") && answer["report"].is_object()) << synced.body;
  EXPECT_EQ(answer["report"].value("sites", -1), 2);

  EXPECT_EQ(stop(), 0) << logged();
  // The key, sealed at rest, is in no state file (write-ahead logs included) and not logged.
  for (const auto& entry : fs::recursive_directory_iterator(path("db"))) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(occurrences(entry.path(), kKey), 0) << entry.path();
    }
  }
  EXPECT_EQ(logged().find(kKey), std::string::npos);
}

TEST_F(PanelSync, SiteTheServiceNoLongerNamesIsUnhostedOnTheNextPass) {
  begin(false);
  auto synced = call("POST", "/api/v1/connectors/p1/sync");
  ASSERT_EQ(json::parse(synced.body, nullptr, false).value("status", ""), "ok") << synced.body;
  panel_->drop_example_shop();
  zeroLastSync();
  housekeep();
  const std::string unhosted = "select summary from events where kind = 'site.unhosted'";
  ASSERT_TRUE(eventually([&] {
    auto got = query(path("db/history.db"), unhosted);
    return got && !got->empty();
  })) << logged();
  EXPECT_EQ(
      rows("history.db", unhosted),
      std::vector<std::string>{"shop.acme.test is no longer hosted on web1 — its history is kept"});
  EXPECT_EQ(stop(), 0) << logged();
}

TEST_F(PanelSync, SigtermDuringAStalledSyncEndsTheServiceAndStoresNothing) {
  peers::PanelPeer::Knobs stalled;
  stalled.stall = true;
  panel_->set_knobs(stalled);
  begin(false);  // never synced: due at the first pass
  housekeep();
  ASSERT_TRUE(eventually([&] { return !panel_->requests().empty(); })) << logged();
  const auto asked = Clock::now();
  EXPECT_EQ(stop(kDrainLimit), 0) << logged();
  EXPECT_LT(Clock::now() - asked, kDrainLimit);
  EXPECT_EQ(rows("kestrane.db", "select last_sync, last_status from connectors"),
            std::vector<std::string>{"0|"});
  EXPECT_TRUE(rows("history.db", "select id from events where kind = 'provider.sync'").empty());
}

}  // namespace
}  // namespace kestrane::e2e
