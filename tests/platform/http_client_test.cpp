// The outbound HTTP client's two routes: pinned to a vetted address (the checks' and
// channels'), or through the system resolver and the environment's proxy (an operator-named
// server).
#include "platform/net/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "peers/http_receiver.hpp"

namespace kestrane::platform::net {
namespace {

using peers::HttpReceiver;

// Runs each test with the listed proxy variables unset, so that the machine's own settings can't
// decide where a request goes, and puts them back afterwards.
class HttpClientRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "no_proxy", "NO_PROXY", "ALL_PROXY", "all_proxy"}) {
      // The value is copied into a string before unsetenv, because old points into the environment
      // itself.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    ::unsetenv("http_proxy");
    // http_proxy is unset first because a variable that was absent before the test is not in
    // saved_, and this loop alone would leave the test's proxy set.
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(HttpClientRoute, PinnedRequestsGoToThePinAndNeverToAProxy) {
  HttpReceiver target("127.0.0.2");
  HttpReceiver proxy("127.0.0.3");
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  HttpRequest req;
  req.url = "http://pinned.test:" + std::to_string(target.port()) + "/x";
  // The connection goes to this address while the Host header keeps the name from the URL, so
  // pinned.test never has to resolve.
  req.pin = *IP::parse("127.0.0.2");
  auto got = http_exchange(base::Context::background().with_timeout(std::chrono::seconds(10)), req);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].header("Host"), "pinned.test:" + std::to_string(target.port()));
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpClientRoute, TheSystemRouteResolvesNamesAndHonoursTheProxy) {
  HttpReceiver target("127.0.0.1");
  HttpRequest req;
  req.system_route = true;
  req.url = "http://localhost:" + std::to_string(target.port()) + "/a/%2E%2E/b/../c";
  // One deadline of ten seconds covers both exchanges of this test.
  auto ctx = base::Context::background().with_timeout(std::chrono::seconds(10));
  auto got = http_exchange(ctx, req);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(target.requests().size(), 1u);
  // The path goes as written: no dot segment is taken out.
  EXPECT_EQ(target.requests()[0].target, "/a/%2E%2E/b/../c");

  HttpReceiver proxy("127.0.0.3");
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  // Names under .invalid never resolve, so an answer can only come through the proxy, which is
  // sent the whole URL as its target instead of the path.
  req.url = "http://service.invalid:17460/api";
  got = http_exchange(ctx, req);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://service.invalid:17460/api");
}

}  // namespace
}  // namespace kestrane::platform::net
