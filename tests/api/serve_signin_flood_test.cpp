// The built service under a flood of anonymous sign-ins from many addresses of one IPv6 /64
// (through a named local proxy's X-Forwarded-For): the flood is held to one address's budget,
// and a signed-in account changes its password meanwhile, every time. With no proxy named, a
// header naming another address each time buys no further attempt.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/serve_fixture.hpp"
#include "auth/limiter.hpp"

namespace kestrane::api::testing {
namespace {

TEST_F(ServeTest, AnonymousSignInsFromOneSlash64CannotKeepAnAccountFromItsPassword) {
  std::ofstream(path("hosts.json")) << R"({"hosts":[{"name":"web1"}]})";
  ASSERT_TRUE(output({SEED_BINARY, path("db"), path("hosts.json")}));
  const std::string cfg = path("kestrane.yaml");
  std::ofstream(cfg) << "listen: 127.0.0.1:0\nsecret_key: " << path("secret.key")
                     << "\ntrusted_proxies: [127.0.0.1]\n";
  ASSERT_NO_FATAL_FAILURE(launch(cfg));

  std::string password = "first-password-0";
  auto [made, body] = ask(
      "POST", "/api/v1/users",
      json{{"login", "dana"}, {"password", password}, {"scope", "global"}, {"write", true}}.dump());
  ASSERT_EQ(made, 201) << body.dump();
  std::ofstream(path("sessions.json")) << R"({"sessions":["dana"]})";
  auto seeded = output({SEED_BINARY, path("db"), path("sessions.json")});
  ASSERT_TRUE(seeded);
  ASSERT_TRUE(seeded->starts_with("session dana ")) << *seeded;
  const std::string cookie = seeded->substr(13, seeded->find('\n') - 13);

  // Senders rotating over 200 addresses of one /64, as long as the account works.
  std::atomic<bool> done{false};
  std::atomic<int> refused{0}, tried{0};
  std::vector<std::thread> senders;
  const auto began = std::chrono::steady_clock::now();
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; !done.load(); i += 8) {
        RawClient c(addr_);
        const std::string from = "X-Forwarded-For: 2001:db8:7:9::" + std::to_string(i % 200 + 1);
        auto r = c.request("POST", "/login",
                           "Content-Type: application/x-www-form-urlencoded\r\n" + from + "\r\n",
                           "login=dana&password=guess-" + std::to_string(i));
        if (r && r->body.find("Too many attempts") != std::string::npos) ++refused;
        if (r && r->body.find("Wrong login or password") != std::string::npos) ++tried;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return refused.load() > 0; }, 60s));
  for (int round = 1; round <= 5; ++round) {
    const std::string next = "next-password-" + std::to_string(round);
    auto [status, reply] = ask(
        "PUT", "/api/v1/account", json{{"password", next}, {"current_password", password}}.dump(),
        "Cookie: kestrane_session=" + cookie + "\r\nX-Requested-With: curl\r\n");
    EXPECT_EQ(status, 200) << round << ": " << reply.dump();
    if (status == 200) password = next;
  }
  done = true;
  for (auto& t : senders) t.join();
  // The whole /64 had one address's budget: ten tries in any minute. A busy machine may keep
  // the flood going past its first minute, which buys it ten more.
  const auto minutes = (std::chrono::steady_clock::now() - began) / auth::Limiter::kWindow + 1;
  EXPECT_LE(tried.load(), static_cast<int>(auth::Limiter::kAttempts * minutes));
  ASSERT_EQ(stop(), 0) << logged();
}

TEST_F(ServeTest, WithNoProxyNamedAForwardedAddressBuysNoAttempt) {
  const std::string cfg = path("kestrane.yaml");
  std::ofstream(cfg) << "listen: 127.0.0.1:0\nsecret_key: " << path("secret.key") << "\n";
  ASSERT_NO_FATAL_FAILURE(launch(cfg));
  int limited = 0;
  for (int i = 0; i < 15; ++i) {
    RawClient c(addr_);
    auto r = c.request("POST", "/login",
                       "Content-Type: application/x-www-form-urlencoded\r\nX-Forwarded-For: "
                       "198.51.100." +
                           std::to_string(i + 1) + "\r\n",
                       "login=nobody&password=guess-" + std::to_string(i));
    ASSERT_TRUE(r);
    if (r->body.find("Too many attempts") != std::string::npos) ++limited;
  }
  // Ten attempts per address: the last five are refused.
  EXPECT_EQ(limited, 5);
  ASSERT_EQ(stop(), 0) << logged();
}

}  // namespace
}  // namespace kestrane::api::testing
