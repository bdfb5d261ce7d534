// Addresses and prefixes: the one reader the configuration's pool and the address guard share.
#include "platform/net/ip.hpp"

#include <gtest/gtest.h>

namespace kestrane::platform::net {
namespace {

TEST(Prefix, ReadsPrefixesAndAddresses) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // Host bits are cleared to the prefix length, so .77/24 reads as .0/24, and a bare address gets
  // the full length, 32 or 128. A zone is dropped from a bare address but refused beside a length;
  // leading zeros are refused in octets and lengths alike.
  for (auto c : std::initializer_list<Case>{{"192.0.2.77/24", "192.0.2.0/24"},
                                            {"10.1.2.3", "10.1.2.3/32"},
                                            {"2001:db8::1/32", "2001:db8::/32"},
                                            {"fe80::1%eth0", "fe80::1/128"},
                                            {"0.0.0.0/0", "0.0.0.0/0"},
                                            {"10.0.0.0/33", nullptr},
                                            {"10.0.0.0/08", nullptr},
                                            {"fe80::1%eth0/64", nullptr},
                                            {"010.0.0.1", nullptr},
                                            {"host.example", nullptr},
                                            {"", nullptr}}) {
    SCOPED_TRACE(c.in);
    auto p = Prefix::parse(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(p);
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->text(), c.want);
    }
  }
  // A /25 leaves seven host bits, so .127 is the last address inside and .128 the first outside;
  // an IPv6 address never matches an IPv4 prefix.
  auto p = Prefix::parse("192.0.2.0/25").value();
  EXPECT_TRUE(p.contains(*IP::parse("192.0.2.127")));
  EXPECT_FALSE(p.contains(*IP::parse("192.0.2.128")));
  EXPECT_FALSE(p.contains(*IP::parse("2001:db8::1")));
}

TEST(IP, ZonesOnlyWhenAskedAndLoopback) {
  EXPECT_FALSE(IP::parse("fe80::1%eth0"));
  EXPECT_EQ(IP::parse("fe80::1%eth0", true)->text(), "fe80::1");
  // Even when zones are allowed, an empty one is refused, and so is one on an IPv4 address.
  EXPECT_FALSE(IP::parse("fe80::1%", true));
  EXPECT_FALSE(IP::parse("10.0.0.1%eth0", true));
  for (const char* in : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IP::parse(in)->is_loopback()) << in;
  }
  for (const char* in : {"128.0.0.1", "::2", "10.0.0.1"}) {
    EXPECT_FALSE(IP::parse(in)->is_loopback()) << in;
  }
}

// This machine for certain: a loopback literal or "localhost" itself, never a name that only
// starts like one.
TEST(IP, LoopbackHosts) {
  for (const char* in : {"localhost", "LocalHost", "127.0.0.1", "127.200.0.9", "::1", "[::1]",
                         "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(loopback_host(in)) << in;
  }
  for (const char* in :
       {"", "localhost.", "localhost.evil.test", "127.0.0.1.evil.test", "127.0.0.1.", "127.1",
        "2130706433", "0x7f.0.0.1", "[127.0.0.1]", "[::1].evil.test", "::2", "[::1", "::1]",
        "fe80::1%lo", "localhos", "xlocalhost"}) {
    EXPECT_FALSE(loopback_host(in)) << in;
  }
}

}  // namespace
}  // namespace kestrane::platform::net
