#include <gtest/gtest.h>

#include "platform/http/request.hpp"

namespace kestrane::platform::http {
namespace {

TEST(ClientAddress, BelievesAForwardedAddressOnlyFromALocalProxy) {
  struct Case {
    const char* peer;
    std::vector<const char*> forwarded;  // one header line each
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      // The right-most entry is the one the local proxy wrote; earlier ones came with the
      // request and could say anything.
      {"127.0.0.1", {"203.0.113.9, 198.51.100.7"}, "198.51.100.7"},
      {"::1", {"203.0.113.9", "2001:db8::7"}, "2001:db8::7"},
      {"::ffff:127.0.0.1", {" 198.51.100.7 "}, "198.51.100.7"},
      {"127.8.9.10", {"198.51.100.7"}, "198.51.100.7"},
      {"192.0.2.1", {"198.51.100.7"}, "192.0.2.1"},
      {"2001:db8::1", {"198.51.100.7"}, "2001:db8::1"},
      {"127.0.0.1", {"198.51.100.7, garbage"}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.7:443"}, "127.0.0.1"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.7,"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    Request r("GET", "/");
    r.set_client(c.peer, 4000);
    for (const char* line : c.forwarded) r.headers().add("X-Forwarded-For", line);
    EXPECT_EQ(client_address(r), c.want) << c.peer;
  }
}

}  // namespace
}  // namespace kestrane::platform::http
