#include <gtest/gtest.h>

#include "platform/http/request.hpp"

namespace kestrane::platform::http {
namespace {

// The address every limiter and bound is given, by the peer, its X-Forwarded-For lines and the
// proxies the configuration names.
TEST(ClientAddress, BelievesOnlyTheEntryANamedProxyAdded) {
  struct Case {
    std::vector<std::string> proxies;
    const char* peer;
    std::vector<const char*> forwarded;  // one header line each
    const char* want;
  };
  const std::vector<std::string> none;
  const std::vector<std::string> local = {"127.0.0.1", "::1"};
  const std::vector<std::string> nets = {"127.0.0.0/8", "10.0.0.0/8", "2001:db8:f::/48"};
  const Case cases[] = {
      // None named: the header is nobody's word, whoever sends it, loopback peers included.
      {none, "127.0.0.1", {}, "127.0.0.1"},
      {none, "127.0.0.1", {"203.0.113.9"}, "127.0.0.1"},
      {none, "::1", {"203.0.113.9"}, "::1"},
      {none, "192.0.2.1", {"198.51.100.7"}, "192.0.2.1"},
      // A named proxy: the right-most entry is the one it wrote; earlier ones came with the
      // request and could say anything.
      {local, "127.0.0.1", {}, "127.0.0.1"},
      {local, "127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      {local, "127.0.0.1", {"203.0.113.9, 198.51.100.7"}, "198.51.100.7"},
      {local, "::1", {"203.0.113.9", "2001:DB8::7"}, "2001:db8::7"},
      {local, "127.0.0.1", {" ::ffff:198.51.100.7 "}, "198.51.100.7"},
      // Another loopback peer, and a remote one, are not the named proxy.
      {local, "127.8.9.10", {"198.51.100.7"}, "127.8.9.10"},
      {local, "2001:db8::1", {"198.51.100.7"}, "2001:db8::1"},
      // An entry that is no address stops the walk at the named hop nearest it.
      {local, "127.0.0.1", {"198.51.100.7, garbage"}, "127.0.0.1"},
      {local, "127.0.0.1", {"198.51.100.7:443"}, "127.0.0.1"},
      {local, "127.0.0.1", {""}, "127.0.0.1"},
      {local, "127.0.0.1", {"198.51.100.7,"}, "127.0.0.1"},
      // A client that names the proxy as itself is still the address the proxy saw.
      {local, "127.0.0.1", {"127.0.0.1, 198.51.100.7"}, "198.51.100.7"},
      // Proxies in a chain, each named by prefix: the first address outside them is the client.
      {nets, "127.8.9.10", {"203.0.113.9, 198.51.100.7, 10.1.2.3"}, "198.51.100.7"},
      {nets, "127.0.0.1", {"198.51.100.7, 2001:db8:f:1::1", "10.0.0.1"}, "198.51.100.7"},
      {nets, "127.0.0.1", {"10.0.0.2, 10.0.0.1"}, "10.0.0.2"},
      {nets, "127.0.0.1", {"garbage, 10.0.0.1"}, "10.0.0.1"},
      {nets, "::ffff:127.0.0.1", {"198.51.100.7"}, "198.51.100.7"},
  };
  for (const auto& c : cases) {
    auto proxies = TrustedProxies::parse(c.proxies);
    ASSERT_TRUE(proxies);
    Headers h;
    for (const char* line : c.forwarded) h.add("X-Forwarded-For", line);
    EXPECT_EQ(forwarded_client(c.peer, h, *proxies), c.want)
        << c.peer << " " << (c.forwarded.empty() ? "" : c.forwarded.front());
  }
}

TEST(ClientAddress, ProxiesAreAddressesOrPrefixes) {
  for (const char* bad : {"localhost", "127.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/x",
                          "[::1]", "127.0.0.1:80", ""}) {
    auto p = TrustedProxies::parse({bad});
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().is(base::ErrKind::invalid));
  }
  auto p = TrustedProxies::parse({"192.0.2.0/24", "::1", "0.0.0.0/0"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->trusts("192.0.2.77"));
  EXPECT_TRUE(p->trusts("198.51.100.1"));
  EXPECT_TRUE(p->trusts("::1"));
  EXPECT_FALSE(p->trusts("::2"));
  EXPECT_FALSE(p->trusts("not an address"));
}

// A request built outside the server has its peer's address, header or not.
TEST(ClientAddress, ARequestHasItsPeersAddressUntilTheServerSetsAnother) {
  Request r("GET", "/");
  r.set_client("127.0.0.1", 4000);
  r.headers().add("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(client_address(r), "127.0.0.1");
  r.set_client_address("203.0.113.9");
  EXPECT_EQ(client_address(r), "203.0.113.9");
  EXPECT_EQ(r.remote_addr(), "127.0.0.1:4000");
}

}  // namespace
}  // namespace kestrane::platform::http
