/*
 * Parses an absolute URL, a bracketed IPv6 one and a relative reference, which is then resolved
 * against the first; a host containing a space must be refused.
 */
#include <gtest/gtest.h>

#include "platform/http/url.hpp"

namespace kestrane::platform::http {
namespace {

TEST(HttpUrl, ParsesAndResolves) {
  auto u = parse_url("HTTPS://User@Example.COM:8443/a/b%20c?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port_number(), 8443);
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_EQ(u->request_target(), "/a/b%20c?x=1");
  EXPECT_EQ(u->string(), "https://User@example.com:8443/a/b%20c?x=1#frag");

  auto v6 = parse_url("http://[2001:db8::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "2001:db8::1");
  EXPECT_EQ(v6->authority(), "[2001:db8::1]");
  EXPECT_EQ(v6->port_number(), 80);

  auto rel = parse_url("../c?y=2");
  ASSERT_TRUE(rel);
  auto abs = rel->resolve_against(*u);
  ASSERT_TRUE(abs);
  // The base path drops its last segment, leaving /a/, and .. then removes a; the base's query and
  // fragment are not inherited.
  EXPECT_EQ(abs->string(), "https://User@example.com:8443/c?y=2");

  EXPECT_FALSE(parse_url("http://exa mple.com/"));
}

}  // namespace
}  // namespace kestrane::platform::http
