// The one URL reader: parts, reference resolution, and the inputs of every caller (checks and
// their redirects, the configuration's validation, the engine) read the same way.
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

namespace kestrane::platform::url {
namespace {

// The checks after each ASSERT_TRUE dereference the result, so a failed parse has to end the test
// there instead of going on to read a missing value.
TEST(Url, ParsesAndResolves) {
  auto u = parse("HTTPS://User@Example.COM:8443/a/b%20c?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port_number(), 8443);
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_EQ(u->request_target(), "/a/b%20c?x=1");
  // Scheme and host come back in lower case, while the user part keeps its capitals and the path
  // keeps %20 undecoded.
  EXPECT_EQ(u->string(), "https://User@example.com:8443/a/b%20c?x=1#frag");

  auto v6 = parse("http://[2001:db8::1]/");
  ASSERT_TRUE(v6);
  // The host drops the brackets of an IPv6 literal; authority() puts them back, since without them
  // the address's colons could not be told from a port separator.
  EXPECT_EQ(v6->host, "2001:db8::1");
  EXPECT_EQ(v6->authority(), "[2001:db8::1]");
  EXPECT_EQ(v6->port_number(), 80);

  // The last segment of /a/b%20c gives way to the reference, making /a/../c, which reduces to /c.
  // The base's query and fragment are not carried over.
  auto abs = u->resolve("../c?y=2");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->string(), "https://User@example.com:8443/c?y=2");

  EXPECT_FALSE(parse("http://exa mple.com/"));
}

// The inputs both former readers were given (a check's URL, a public URL in the file) through
// the one reader: what each caller looks at comes out the same.
TEST(Url, EveryCallersInputs) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
    // The written port, or else 80 for http and 443 for https; ftp without a port gives 0.
    int port;  // port_number()
    // Presence, not content: a bare trailing ? sets has_query though nothing follows it.
    bool query, fragment;
  };
  // The literals are split after \xBC because a hex escape takes in every hex digit that follows,
  // and the c of "cher" is one.
  for (const Case& c : std::initializer_list<Case>{
           {"HTTPS://user@status.example.com:8443/path?x=1#top", true, "https",
            "status.example.com", 8443, true, true},
           {"http:///nohost", true, "http", "", 80, false, false},
           {"https:///path", true, "https", "", 443, false, false},
           {"http://[2001:db8::1]:80/", true, "http", "2001:db8::1", 80, false, false},
           {"HTTP://127.0.0.2:8080/x", true, "http", "127.0.0.2", 8080, false, false},
           {"http://b\xC3\xBC"
            "cher.test/caf\xC3\xA9",
            true, "http",
            "b\xC3\xBC"
            "cher.test",
            80, false, false},
           {"ftp://example.com/", true, "ftp", "example.com", 0, false, false},
           {"https://monitor.example.com?", true, "https", "monitor.example.com", 443, true, false},
           {"http://exa mple.com/", false, "", "", 0, false, false},
           {"http://example.com:port/", false, "", "", 0, false, false},
           {"http://example.com:99999/", false, "", "", 0, false, false},
           {"no scheme", false, "", "", 0, false, false},
           {"http://[::1", false, "", "", 0, false, false},
       }) {
    SCOPED_TRACE(c.in);
    auto u = parse(c.in);
    // A mismatch ends the whole table, which keeps the code below from reading a value or an error
    // that isn't there.
    ASSERT_EQ(bool(u), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(u.error().message().starts_with("parse ")) << u.error().message();
      continue;
    }
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port_number(), c.port);
    EXPECT_EQ(u->has_query, c.query);
    EXPECT_EQ(u->has_fragment, c.fragment);
  }
}

// A redirect's Location read against the URL that answered.
TEST(Url, ResolvesRedirectTargets) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;  // nullptr: refused
  };
  // Surplus .. segments stop at the root: ../../../d against /b/c gives /d. Bytes outside ASCII
  // are escaped one by one, so \xE9 becomes %E9. Unlike parse, this path leaves the host's case
  // alone, as B.test shows.
  for (const Case& c : std::initializer_list<Case>{
           {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
           {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
           {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
           {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
           {"http://a/b/c/d;p?q", "..", "http://a/b/"},
           {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
           {"http://a/b/c/d;p?q", "../..", "http://a/"},
           {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
           {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
           {"http://a.test/b/c", "/x?y=1", "http://a.test/x?y=1"},
           {"http://a.test/b/c", "d", "http://a.test/b/d"},
           {"http://a.test/b/c", "../../../d", "http://a.test/d"},
           {"http://a.test/b/c", "//other.test", "http://other.test/"},
           {"https://a.test/", "HTTP://B.test/p", "http://B.test/p"},
           {"http://a.test/", "mailto:ops@example.test", "mailto:ops@example.test"},
           {"http://a.test/", "/caf\xE9", "http://a.test/caf%E9"},
           {"http://a.test/", "/two words", "http://a.test/two%20words"},
           {"http://a.test/", "http://[::1", nullptr},
       }) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto got = resolve(c.base, c.ref);
    // Tested first because a refused row has no string to compare with.
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace kestrane::platform::url
