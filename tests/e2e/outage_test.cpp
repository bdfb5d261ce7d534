// One outage of a site as an operator lives it: the built service on a seeded state directory
// watches a site on nginx and alerts an operator webhook. nginx stops: the check confirms,
// the incident opens and one "open" goes out; the service restarts with the incident open and
// picks it up again; nginx comes back: the incident resolves and one "recovery" goes out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.hpp"
#include "peers/http_receiver.hpp"
#include "peers/nginx.hpp"
#include "support/raw_http.hpp"

namespace kestrane::e2e {
namespace {

using Outage = ServiceRun;

// The deliveries about the site. The service's own core checks may alert the same channel
// (its storage check does when the test machine's disk is nearly full): they are not this test's.
std::vector<json> bodies(const peers::HttpReceiver& rx) {
  std::vector<json> out;
  for (const auto& r : rx.requests()) {
    json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("title", "").find("site1.test") != std::string::npos)
      out.push_back(std::move(body));
  }
  return out;
}

TEST_F(Outage, ConfirmedAlertedRestoredAcrossARestartAndResolved) {
  peers::Nginx nginx("127.0.0.2");
  const int port = nginx.new_port();
  const std::string servers = "server {\n listen 127.0.0.2:" + std::to_string(port) +
                              ";\n server_name site1.test;\n location / { return 200 'ok'; }\n}\n";
  nginx.start(servers);
  peers::HttpReceiver rx("127.0.0.2");

  json spec;
  spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2"}}}};
  spec["sites"] = {{{"domain", "site1.test"}, {"host", "web1"}}};
  spec["monitors"] = {{{"name", "site1 front"},
                       {"kind", "http"},
                       {"params",
                        {{"url", "http://127.0.0.2:" + std::to_string(port) + "/"},
                         {"headers", {{"host", "site1.test"}}}}},
                       {"interval", 20},
                       {"host", "web1"},
                       {"site", "site1.test"}}};
  spec["settings"] = {{"checks.failures.http", "2"}};
  spec["secret_key"] = path("secret.key");
  spec["channels"] = {
      {{"kind", "webhook"}, {"name", "ops"}, {"config", {{"url", rx.url("/hook")}}}}};
  const std::string seeded = seed(spec);
  ASSERT_FALSE(HasFailure());
  // "monitor <id> target <target> <name>"
  const auto at = seeded.find("monitor ");
  ASSERT_NE(at, std::string::npos) << seeded;
  std::int64_t target = 0;
  ASSERT_EQ(std::sscanf(seeded.c_str() + at, "monitor %*d target %ld", &target), 1) << seeded;

  const std::string config = "listen: 127.0.0.1:0\nsecret_key: " + path("secret.key") +
                             "\nchecks:\n  confirm: [2s]\n  backoff: 3s\n";
  start(config);
  ASSERT_TRUE(wait_for("msg=\"engine started\"")) << logged();

  const std::string row =
      "select state,last_status,failures from checks where target = " + std::to_string(target);
  auto rowIs = [&](const std::string& want) {
    auto got = query(path("db/kestrane.db"), row);
    return got && got->size() == 1 && (*got)[0] == want;
  };
  ASSERT_TRUE(eventually([&] { return rowIs("ok|ok|0"); })) << rows("kestrane.db", row)[0] << "\n"
                                                            << logged();

  // nginx stops: the first failure only opens the incident; nobody hears of it yet.
  nginx.stop();
  ASSERT_TRUE(eventually([&] { return rowIs("confirming|down|1"); }))
      << rows("kestrane.db", row)[0] << "\n"
      << logged();
  EXPECT_TRUE(bodies(rx).empty());
  // The confirmation run two seconds later confirms it, and the operator hears once.
  ASSERT_TRUE(eventually([&] { return rowIs("down|down|2"); }))
      << rows("kestrane.db", row)[0] << "\n"
      << logged();
  ASSERT_TRUE(eventually([&] { return !bodies(rx).empty(); })) << logged();
  auto opened = rows(
      "history.db",
      "select summary from events where kind = 'incident.opened' and summary like 'site1.test%'");
  ASSERT_EQ(opened.size(), 1u) << testing::PrintToString(
      rows("history.db", "select kind, summary from events"));
  EXPECT_TRUE(opened[0].starts_with("site1.test (http) down: ")) << opened[0];
  auto got = bodies(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "open");
  EXPECT_EQ(got[0]["title"], "DOWN site1.test (http)");
  const std::string incident =
      rows("history.db",
           "select id from incidents where resolved = 0 and confirmed != 0 and target = " +
               std::to_string(target))
          .at(0);

  // A restart with the incident open: the service picks it up instead of closing it.
  EXPECT_EQ(stop(), 0) << logged();
  start(config);
  ASSERT_TRUE(wait_for("msg=\"engine started\"")) << logged();
  EXPECT_EQ(logged().find("incident closed"), std::string::npos) << logged();
  EXPECT_EQ(rows("history.db", "select resolved from incidents where id = " + incident),
            std::vector<std::string>{"0"});

  // Still failing after the restart: the same incident goes on, and nobody is told twice.
  ASSERT_TRUE(eventually([&] { return rowIs("down|down|3"); }))
      << rows("kestrane.db", row)[0] << "\n"
      << logged();
  EXPECT_EQ(rows("history.db", "select id from incidents where target = " + std::to_string(target)),
            std::vector<std::string>{incident});
  EXPECT_EQ(bodies(rx).size(), 1u);

  // nginx comes back: the same incident resolves and the operator hears its end once.
  nginx.start(servers);
  const std::string resolved =
      "select summary from events where kind = 'incident.resolved' and summary like 'site1.test%'";
  ASSERT_TRUE(eventually([&] {
    auto r = query(path("db/history.db"), resolved);
    return r && !r->empty();
  })) << logged();
  auto ended = rows("history.db", resolved);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].starts_with("site1.test (http) recovered after ")) << ended[0];
  EXPECT_NE(rows("history.db", "select resolved from incidents where id = " + incident).at(0), "0");
  ASSERT_TRUE(eventually([&] { return bodies(rx).size() >= 2; })) << logged();
  EXPECT_TRUE(eventually([&] { return rowIs("ok|ok|0"); })) << rows("kestrane.db", row)[0];
  EXPECT_EQ(stop(), 0) << logged();

  got = bodies(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["kind"], "recovery");
  EXPECT_EQ(got[1]["title"], "UP site1.test (http)");
  EXPECT_EQ(rows("history.db", "select kind,outcome,attempts from alerts where incident = " +
                                   incident + " order by id"),
            (std::vector<std::string>{"open|sent|1", "recovery|sent|1"}));
}

// The machine's ping fails and is confirmed, then the ping monitor is archived while its
// incident is open. A later outage of a site on that machine has nothing left to fold under:
// the operator hears "open" once it is confirmed, and "recovery" when it ends.
TEST_F(Outage, SiteOutageAfterTheMachinesPingWasArchivedStillAlerts) {
  peers::Nginx nginx("127.0.0.2");
  const int port = nginx.new_port();
  const std::string servers = "server {\n listen 127.0.0.2:" + std::to_string(port) +
                              ";\n server_name site1.test;\n location / { return 200 'ok'; }\n}\n";
  nginx.start(servers);
  peers::HttpReceiver rx("127.0.0.2");

  // The ping asks a second address of the machine that nothing answers.
  json spec;
  spec["hosts"] = {{{"name", "web1"}, {"addresses", {"127.0.0.2", "192.0.2.77"}}}};
  spec["sites"] = {{{"domain", "site1.test"}, {"host", "web1"}}};
  spec["monitors"] = {{{"name", "web1 ping"},
                       {"kind", "ping"},
                       {"params", {{"host", "192.0.2.77"}}},
                       {"interval", 20},
                       {"timeout", 3},
                       {"host", "web1"}},
                      {{"name", "site1 front"},
                       {"kind", "http"},
                       {"params",
                        {{"url", "http://127.0.0.2:" + std::to_string(port) + "/"},
                         {"headers", {{"host", "site1.test"}}}}},
                       {"interval", 20},
                       {"site", "site1.test"}}};
  spec["settings"] = {{"checks.failures.http", "2"}, {"checks.failures.ping", "2"}};
  spec["secret_key"] = path("secret.key");
  spec["channels"] = {
      {{"kind", "webhook"}, {"name", "ops"}, {"config", {{"url", rx.url("/hook")}}}}};
  const std::string seeded = seed(spec);
  ASSERT_FALSE(HasFailure());
  // "monitor <id> target <target> <name>", the ping's first.
  std::int64_t pingMonitor = 0, ping = 0, target = 0;
  {
    const auto first = seeded.find("monitor ");
    ASSERT_NE(first, std::string::npos) << seeded;
    ASSERT_EQ(std::sscanf(seeded.c_str() + first, "monitor %ld target %ld", &pingMonitor, &ping), 2)
        << seeded;
    const auto second = seeded.find("monitor ", first + 1);
    ASSERT_NE(second, std::string::npos) << seeded;
    ASSERT_EQ(std::sscanf(seeded.c_str() + second, "monitor %*d target %ld", &target), 1) << seeded;
  }

  const std::string config = "listen: 127.0.0.1:0\nsecret_key: " + path("secret.key") +
                             "\nchecks:\n  confirm: [2s]\n  backoff: 3s\n";
  std::ofstream(path("kestrane.yaml")) << config;
  const std::string minted = run(kestrane() + " token init -config '" + path("kestrane.yaml") +
                                 "' -state '" + path("db") + "'");
  const std::string token = minted.substr(0, minted.find('\n'));
  ASSERT_TRUE(token.starts_with("kt_")) << minted;
  start(config);
  ASSERT_TRUE(wait_for("msg=\"engine started\"")) << logged();
  const std::string api = address();
  ASSERT_FALSE(api.empty()) << logged();

  auto rowOf = [&](std::int64_t id) {
    auto got = query(path("db/kestrane.db"),
                     "select state,last_status from checks where target = " + std::to_string(id));
    return got && got->size() == 1 ? (*got)[0] : std::string();
  };
  ASSERT_TRUE(eventually([&] { return rowOf(target) == "ok|ok"; })) << logged();
  // The ping fails twice and its incident is confirmed: the machine counts as down.
  ASSERT_TRUE(eventually([&] { return rowOf(ping) == "down|down"; })) << rowOf(ping) << logged();
  const std::string confirmedPing =
      "select id from incidents where resolved = 0 and "
      "confirmed != 0 and target = " +
      std::to_string(ping);
  ASSERT_EQ(rows("history.db", confirmedPing).size(), 1u);

  // The ping monitor is archived while its incident is open.
  {
    support::RawClient c(api);
    auto answer = c.request("DELETE", "/api/v1/monitors/" + std::to_string(pingMonitor),
                            "Authorization: Bearer " + token + "\r\n");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status / 100, 2) << answer->head << answer->body;
  }
  ASSERT_TRUE(eventually([&] { return rows("history.db", confirmedPing).empty(); })) << logged();
  EXPECT_TRUE(bodies(rx).empty());

  // The site's nginx stops: confirmed on its own, the operator hears it once.
  nginx.stop();
  ASSERT_TRUE(eventually([&] { return rowOf(target) == "down|down"; })) << logged();
  ASSERT_TRUE(eventually([&] { return !bodies(rx).empty(); })) << logged();
  EXPECT_EQ(logged().find("alert folded under"), std::string::npos) << logged();
  auto got = bodies(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "open");

  // nginx comes back: one "recovery".
  nginx.start(servers);
  ASSERT_TRUE(eventually([&] { return bodies(rx).size() >= 2; })) << logged();
  EXPECT_TRUE(eventually([&] { return rowOf(target) == "ok|ok"; })) << rowOf(target);
  EXPECT_EQ(stop(), 0) << logged();
  got = bodies(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["kind"], "recovery");
}

}  // namespace
}  // namespace kestrane::e2e
