// The built service end to end with an agent: a join token minted through the API, an
// enrolment (the token's second use refused), a push behind a local proxy (the sample window,
// the change note, the recorded address, the sample in the host's month file, the machine
// check that reads it), the agents list, and a host pack applied and listed.
#include <regex>

#include "api/serve_fixture.hpp"

namespace kestrane::api::testing {
namespace {

class ServeAgent : public ServeTest {
 protected:
  // One request with a JSON body and the given credential.
  std::pair<int, json> send(const std::string& method, const std::string& target, const json& body,
                            const std::string& bearer, const std::string& more = "") {
    std::string headers = more;
    if (!bearer.empty()) headers += "Authorization: Bearer " + bearer + "\r\n";
    if (headers.empty()) headers = "X-None: 1\r\n";
    return ask(method, target, body.is_null() ? "" : body.dump(), headers);
  }
};

TEST_F(ServeAgent, EnrolPushAndPack) {
  const std::string cfg = path("kestrane.yaml");
  // The agent's push comes through a local proxy the configuration names.
  std::ofstream(cfg) << "listen: 127.0.0.1:0\nsecret_key: " << path("secret.key")
                     << "\ntrusted_proxies: [127.0.0.1]\n";
  ASSERT_NO_FATAL_FAILURE(launch(cfg));

  auto [code, body] = send("PUT", "/api/v1/hosts/web1", {{"addresses", {"127.0.0.2"}}}, token_);
  ASSERT_EQ(code, 201) << body;
  std::tie(code, body) = send("POST", "/api/v1/agents/tokens", {{"host", "web1"}}, token_);
  ASSERT_EQ(code, 201) << body;
  const std::string join = body["token"];
  EXPECT_TRUE(std::regex_match(join, std::regex("^ktj_[0-9a-f]{48}$"))) << join;
  EXPECT_EQ(body["host"], "web1");
  std::tie(code, body) =
      send("POST", "/api/v1/tokens", {{"scope", "host"}, {"hosts", {"web1"}}}, token_);
  ASSERT_EQ(code, 201) << body;
  std::tie(code, body) = send("GET", "/api/v1/agents", nullptr, body["secret"]);
  EXPECT_EQ(code, 403);

  const json enrolment = {{"token", join},
                          {"name", "web1"},
                          {"version", "1.0"},
                          {"info", {{"memory", 8}, {"cores", 4}}}};
  std::tie(code, body) = send("POST", "/agent/v1/enrol", enrolment, "");
  ASSERT_EQ(code, 201) << body;
  const std::string cred = body["credential"];
  EXPECT_TRUE(cred.starts_with("kta_"));
  EXPECT_EQ(body["host"], "web1");
  std::tie(code, body) = send("POST", "/agent/v1/enrol", enrolment, "");
  EXPECT_EQ(code, 403);
  EXPECT_EQ(body, json({{"error", "the join token is not valid"}, {"status", 403}}));

  const base::Time now = base::now();
  const json pushed = {{"version", "1.0"},
                       {"interval", 15},
                       {"samples",
                        {{{"ts", base::json_time(now)}, {"load1", 157}},
                         {{"ts", base::json_time(now + std::chrono::minutes(6))}, {"load1", 1}}}},
                       {"info", {{"memory", 16}, {"cores", 4}}}};
  RawClient agent(addr_);
  auto answer = agent.request(
      "POST", "/agent/v1/push",
      "Authorization: Bearer " + cred + "\r\nX-Forwarded-For: 203.0.113.9, 198.51.100.7\r\n",
      pushed.dump());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"dropped\":1,\"stored\":1}\n");
  EXPECT_FALSE(answer->header("X-Kestrane-Build").empty());

  std::tie(code, body) = send("GET", "/api/v1/events?kind=host.changed", nullptr, token_);
  ASSERT_EQ(code, 200);
  EXPECT_NE(body.dump().find("the machine changed: memory 8 \u2192 16"), std::string::npos) << body;
  std::tie(code, body) = send("GET", "/api/v1/agents", nullptr, token_);
  ASSERT_EQ(code, 200);
  ASSERT_EQ(body["agents"].size(), 1u);
  EXPECT_EQ(body["agents"][0]["last_addr"], "198.51.100.7");
  EXPECT_EQ(body["agents"][0]["host_name"], "web1");
  const std::int64_t host = body["agents"][0]["host"];

  const std::string month = base::rfc3339(now, false).substr(0, 7);
  auto loads = output({"/usr/bin/sqlite3",
                       path("db") + "/metrics/" + std::to_string(host) + "/" + month + ".db",
                       "select load1 from samples"});
  ASSERT_TRUE(loads);
  EXPECT_EQ(*loads, "157\n");

  // The enrolment gave the host its machine checks; the load check reads the sample.
  std::int64_t target = 0;
  ASSERT_TRUE(eventually(
      [&] {
        auto [c, h] = send("GET", "/api/v1/hosts/web1", nullptr, token_);
        for (const auto& m : h.value("monitors", json::array())) {
          if (m.value("name", "") == "web1 load") target = m["target"];
        }
        return target != 0;
      },
      30s));
  ASSERT_TRUE(eventually(
      [&] {
        auto [c, last] =
            send("GET", "/api/v1/targets/" + std::to_string(target) + "/last", nullptr, token_);
        return last.dump().find("\"load1\":1.57") != std::string::npos;
      },
      90s))
      << logged();

  std::tie(code, body) = send("POST", "/api/v1/hosts/web1/pack", {{"pack", "plesk"}}, token_);
  ASSERT_EQ(code, 200) << body;
  EXPECT_EQ(body["monitors"].size(), 10u);
  EXPECT_EQ(body["skipped"], json({"resolver6 (no IPv6 address)", "db"}));
  std::tie(code, body) = send("POST", "/api/v1/hosts/web1/pack", {{"pack", "nosuch"}}, token_);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "no pack named \"nosuch\"");
  std::tie(code, body) = send("GET", "/api/v1/packs", nullptr, token_);
  ASSERT_EQ(code, 200);
  ASSERT_EQ(body["packs"].size(), 1u);
  EXPECT_EQ(body["packs"][0]["name"], "plesk");
  EXPECT_EQ(body["packs"][0]["checks"].size(), 12u);

  // Neither secret was logged.
  EXPECT_EQ(logged().find(join), std::string::npos);
  EXPECT_EQ(logged().find(cred), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// The files under a directory, in bytes.
std::uintmax_t bytesUnder(const fs::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

// An agent pushing samples far past every bound cannot make its host cost much: ten pushes of
// 300 accounts with 4,000-byte names, 1,024 sensors with 2,000-byte names and 200 lists nothing
// reads are refused as too large once bounded; ten without the sensors are stored, and the
// state directory grows by a few megabytes at most; the host's users block of the hour stays
// small.
TEST_F(ServeAgent, OversizedSamplesAreHeld) {
  const std::string cfg = path("kestrane.yaml");
  std::ofstream(cfg) << "listen: 127.0.0.1:0\nsecret_key: " << path("secret.key") << "\n";
  ASSERT_NO_FATAL_FAILURE(launch(cfg));
  auto [code, body] = send("PUT", "/api/v1/hosts/web2", {{"preset", false}}, token_);
  ASSERT_EQ(code, 201) << body;
  std::tie(code, body) = send("POST", "/api/v1/agents/tokens", {{"host", "web2"}}, token_);
  ASSERT_EQ(code, 201) << body;
  std::tie(code, body) = send("POST", "/agent/v1/enrol",
                              {{"token", body["token"]}, {"name", "web2"}, {"version", "1.0"}}, "");
  ASSERT_EQ(code, 201) << body;
  const std::string cred = body["credential"];

  json users = json::array();
  for (int u = 0; u < 300; ++u) {
    users.push_back({{"name", std::to_string(u) + std::string(4000, 'u')},
                     {"uid", 1000 + u},
                     {"cpu", u},
                     {"rss", 4096 * u},
                     {"n", 1}});
  }
  json sensors = json::object();
  for (int k = 0; k < 1024; ++k) sensors[std::to_string(k) + std::string(2000, 's')] = 40;
  json unread = json::object();
  for (int k = 0; k < 200; ++k) unread["list" + std::to_string(k)] = json::array({1, 2, 3});
  auto pushOf = [&](int i, bool withSensors) {
    json extra = unread;
    extra["users"] = users;
    if (withSensors) extra["temps"] = sensors;
    const json sample = {{"ts", base::json_time(base::now() - std::chrono::seconds(40 - i))},
                         {"extra", extra}};
    // Pushes of a few megabytes, read under the sanitizers on a busy machine: the answer may
    // take far longer than a small request's.
    RawClient agent(addr_, std::chrono::minutes(2));
    return agent.request("POST", "/agent/v1/push", "Authorization: Bearer " + cred + "\r\n",
                         json{{"samples", {sample}}}.dump());
  };

  const std::uintmax_t before = bytesUnder(path("db"));
  for (int i = 0; i < 10; ++i) {
    auto r = pushOf(i, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("samples[0]: extra: "), std::string::npos) << r->body;
  }
  for (int i = 0; i < 10; ++i) {
    auto r = pushOf(20 + i, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  const std::uintmax_t grown = bytesUnder(path("db")) - before;
  EXPECT_LE(grown, std::uintmax_t{8} << 20);

  RawClient reader(addr_);
  auto block = reader.request("GET", "/api/v1/hosts/web2/metrics?users=1&since=-1h",
                              "Authorization: Bearer " + token_ + "\r\n", "");
  ASSERT_TRUE(block);
  ASSERT_EQ(block->status, 200) << block->body.substr(0, 300);
  EXPECT_LE(block->body.size(), std::size_t{1'000'000});
  const json answer = json::parse(block->body);
  ASSERT_EQ(answer["users"].size(), 300u);
  for (const json& u : answer["users"]) EXPECT_LE(u["user"].get<std::string>().size(), 128u);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace kestrane::api::testing
