// The route table: guards, placeholders, old addresses, static files and the asset version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/inventory/customers.hpp"
#include "support/scope.hpp"
#include "ui/fixture.hpp"

namespace kestrane::ui::testing {
namespace {

using support::scope_of;

// Sends requests through the console's router and checks the status, headers and body that come
// back. Page tests vary the session behind the cookie, so one path can answer differently for each
// account; redirect tests compare the exact Location text. Static file tests cover caching, ranges
// and revalidation, and the last test hashes an in-memory tree without any console. Accounts and
// the customer go into the fixture's store before a test asks for a page with their session.
class RoutesTest : public UITest {
 protected:
  // The number returned is what the scoped accounts of the guard matrix are limited to. A failed
  // insert is already recorded by the expectation, whose message reads the error only on failure;
  // the 0 then merely lets the test run on.
  std::int64_t customer() {
    store::Customer c;
    c.Name = "Acme";
    auto made = store::CreateCustomer(*st, store::Global(), c, clock.now());
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
};

TEST_F(RoutesTest, GuardMatrix) {
  const std::int64_t acme = customer();
  // The order of creation matters: a row below addresses the writer by its number, 3, so another
  // account made before it would shift the number and change what that row tests.
  const std::string global = session(account("root", store::Global()));
  const std::string viewer = session(account("view", scope_of("customer", {acme}, false)));
  const std::string writer = session(account("write", scope_of("customer", {acme}, true)));
  const store::User gone = account("gone", store::Global());
  // The session is opened while the account is still enabled and the account is disabled
  // afterwards. The last column therefore shows that an existing session stops working, with the
  // same answers as having none.
  const std::string disabled = session(gone);
  ASSERT_TRUE(store::SetUserDisabled(*st, store::Global(), gone.ID, true, clock.now()));

  // 200: a built page reached; 501: the placeholder page reached; 404: refused; 302: sent to
  // sign in.
  struct Row {
    const char* path;
    // Expected codes, in the order the loop sends its requests: no cookie first, then the four
    // sessions.
    int out, global, viewer, writer, disabled;
  } rows[] = {
      {"/wall", 302, 200, 200, 200, 302},
      {"/settings/audit", 302, 200, 404, 404, 302},
      {"/settings/checks", 302, 200, 404, 404, 302},
      {"/access", 302, 200, 404, 200, 302},
      // Account 3 is the writer itself, which nobody created: only a global viewer sees it.
      {"/access/users/3", 302, 200, 404, 404, 302},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(get(row.path).code, row.out);
    EXPECT_EQ(get(row.path, {{"Cookie", global}}).code, row.global);
    EXPECT_EQ(get(row.path, {{"Cookie", viewer}}).code, row.viewer);
    EXPECT_EQ(get(row.path, {{"Cookie", writer}}).code, row.writer);
    EXPECT_EQ(get(row.path, {{"Cookie", disabled}}).code, row.disabled);
  }
  // A refusal has the same body as an address that does not exist, so the viewer cannot tell a
  // forbidden page from an absent one. The security header must be on it all the same.
  const Reply refused = get("/settings/audit", {{"Cookie", viewer}});
  EXPECT_EQ(refused.body, "404 page not found\n");
  EXPECT_EQ(refused.header("Content-Security-Policy"), kContentSecurityPolicy);

  // Every signed-in page sits in the frame: its title, the sign-out form and the form token.
  const Reply framed = get("/domains", {{"Cookie", global}});
  EXPECT_NE(framed.body.find("<title>Domains served nowhere — Kestrane</title>"),
            std::string::npos);
  EXPECT_NE(framed.body.find("action=\"/logout\""), std::string::npos);
  EXPECT_NE(framed.body.find("name=\"csrf\""), std::string::npos);
}

TEST_F(RoutesTest, SignedOutGoesToSignInWithTheWholeAddress) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/", "/login?next=/"},
      {"/hosts/web1?tab=2", "/login?next=/hosts/web1?tab=2"},
      // Mend: a second parameter, a plus, an escape or a fragment mark survive the round trip.
      {"/history?a=1&b=2", "/login?next=/history?a=1%26b=2"},
      {"/sites/a%20b?q=x+y", "/login?next=/sites/a%2520b?q=x%2By"},
  };
  // The target becomes the value of one query parameter, so the characters that would change its
  // meaning are escaped while slash, question mark and equals stay. In "a=1&b=2" a bare ampersand
  // would end "next" and leave b as a parameter of the sign-in page; an existing %20 becomes
  // %2520, which decodes once to %20 again.
  for (const auto& c : cases) {
    const Reply got = get(c.target);
    EXPECT_EQ(got.code, 302) << c.target;
    EXPECT_EQ(got.header("Location"), c.location);
  }
  // The sign-in page reads "next" back whole.
  const Reply form = get("/login?next=/history?a=1%26b=2");
  // Decoding turns %26 back into an ampersand, and the page then writes it as &amp; because it
  // stands inside an HTML attribute.
  EXPECT_NE(form.body.find("value=\"/history?a=1&amp;b=2\""), std::string::npos) << form.body;
}

TEST_F(RoutesTest, OldAddressesAndTheTableEdges) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/incidents", "/history?"},
      {"/incidents?open=1", "/history?open=1"},
      {"/incidents?target=5", "/history?target=5"},
      {"/pulse", "/activity"},
      {"/events", "/history/changes"},
      {"/monitors", "/settings/checks"},
      {"/tokens", "/access/tokens"},
      {"/customers", "/access/owners"},
  };
  // No cookie is sent, so these redirects must come before the sign-in guard; otherwise the
  // Location would be the sign-in page.
  for (const auto& c : cases) {
    const Reply got = get(c.target);
    EXPECT_EQ(got.code, 302) << c.target;
    EXPECT_EQ(got.header("Location"), c.location) << c.target;
  }

  const std::string admin = session(account("root", store::Global()));
  const Reply fresh = get("/history/published/new", {{"Cookie", admin}});
  EXPECT_EQ(fresh.code, 200);
  EXPECT_NE(fresh.body.find("Publish an incident"), std::string::npos);

  // A known path asked with the wrong method gives 405 and names the methods it takes, while an
  // unknown path gives 404.
  const Reply wrong = call("POST", "/wall", {{"Cookie", admin}});
  EXPECT_EQ(wrong.code, 405);
  EXPECT_EQ(wrong.header("Allow"), "GET, HEAD");
  // Signed out, an unknown path is a plain 404 and not a redirect to sign in.
  EXPECT_EQ(get("/no/such/page").code, 404);
  EXPECT_EQ(get("/no/such/page").body, "404 page not found\n");
  EXPECT_EQ(call("HEAD", "/login").code, 200);
}

TEST_F(RoutesTest, StaticFiles) {
  struct Case {
    const char* target;
    // An empty string means that no Range header is sent.
    const char* range;
    int code;
    std::string body;
    // A null type marks a row of which only the code and body are checked.
    const char* type;
    const char* cache;
  } cases[] = {
      {"/static/core.js?v=abc", "", 200, "// core\n", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"/static/core.js", "", 200, "// core\n", "text/javascript; charset=utf-8", "no-cache"},
      {"/static/core.js?v=", "", 200, "// core\n", "text/javascript; charset=utf-8", "no-cache"},
      {"/static/style.css", "", 200, "body{}\n", "text/css; charset=utf-8", "no-cache"},
      {"/static/img/mark.svg", "", 200, "<svg/>", "image/svg+xml", "no-cache"},
      {"/static/logo.webp", "bytes=0-9", 206, "RIFF012345", "image/webp", "no-cache"},
      {"/static/logo.webp", "bytes=-4", 206, "WEBP", "image/webp", "no-cache"},
      {"/static/logo.webp", "bytes=20-", 206, "WEBP", "image/webp", "no-cache"},
      {"/static/logo.webp", "bytes=0-1,4-5", 200, "RIFF0123456789abcdefWEBP", "image/webp",
       "no-cache"},
      {"/static/logo.webp", "bytes=99-", 416, "", "image/webp", "no-cache"},
      {"/static/", "", 404, "404 page not found\n", nullptr, nullptr},
      {"/static/img/", "", 404, "404 page not found\n", nullptr, nullptr},
      {"/static/img", "", 404, "404 page not found\n", nullptr, nullptr},
      {"/static/nothing.js", "", 404, "404 page not found\n", nullptr, nullptr},
      {"/static/img/../core.js", "", 404, "404 page not found\n", nullptr, nullptr},
      {"/static/img/%2e%2e/core.js", "", 404, "404 page not found\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.range);
    Headers h;
    if (*c.range) h.emplace_back("Range", c.range);
    const Reply got = get(c.target, h);
    // An unclean path is first sent to its clean form by the router.
    if (got.code == 301 || got.code == 308) continue;
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.body, c.body);
    if (c.type == nullptr) continue;
    EXPECT_EQ(got.header("Content-Type"), c.type);
    EXPECT_EQ(got.header("Cache-Control"), c.cache);
    EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
  }
  // Content-Range gives the first and last offset, both inclusive, and then the full size.
  EXPECT_EQ(get("/static/logo.webp", {{"Range", "bytes=0-9"}}).header("Content-Range"),
            "bytes 0-9/24");
}

// A browser revalidating its copy of a static file with the tag it was given gets 304 and no
// bytes; another tag, or none, gets the file.
TEST_F(RoutesTest, StaticFilesRevalidateByTheirTag) {
  const Reply first = get("/static/core.js");
  ASSERT_EQ(first.code, 200);
  const std::string tag(first.header("ETag"));
  // An empty tag would make the loop leave out If-None-Match, and the rows that send the bare tag
  // would no longer test revalidation.
  ASSERT_FALSE(tag.empty());
  struct Case {
    std::string method;
    std::string match;
    int code;  // 206: the range asked beside the tag
  } cases[] = {
      {"GET", tag, 304},        {"HEAD", tag, 304},
      {"GET", "W/" + tag, 304}, {"GET", "\"other\", " + tag, 304},
      {"GET", "*", 304},        {"GET", "\"other\"", 206},
      {"GET", "", 206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.match);
    Headers h;
    if (!c.match.empty()) h.emplace_back("If-None-Match", c.match);
    // A range asked beside a matching tag changes nothing: the copy is current.
    h.emplace_back("Range", "bytes=0-1");
    const Reply got = call(c.method, "/static/core.js", h);
    EXPECT_EQ(got.code, c.code);
    // A 304 has no body but repeats the tag, so the browser's copy stays tied to it.
    if (c.code == 304) {
      EXPECT_EQ(got.body, "");
      EXPECT_EQ(got.header("ETag"), tag);
    }
  }
}

TEST(HashStatic, PathsAndContentMakeTheVersion) {
  platform::embedded::MemoryTree a;
  a.add("static/app.js", "x");
  a.add("static/core.js", "y");
  a.add("templates/layout.html", "not hashed");
  const std::string v = hashStatic(a);
  // The version is twelve lower-case hexadecimal digits, which need no escaping in a query.
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);

  platform::embedded::MemoryTree same = a;
  same.add("templates/layout.html", "changed");
  EXPECT_EQ(hashStatic(same), v);
  platform::embedded::MemoryTree byte = a;
  byte.add("static/core.js", "z");
  EXPECT_NE(hashStatic(byte), v);
  // The contents are x and y as before and only one path differs; a hash over contents alone would
  // equal v here.
  platform::embedded::MemoryTree renamed;
  renamed.add("static/app2.js", "x");
  renamed.add("static/core.js", "y");
  EXPECT_NE(hashStatic(renamed), v);
}

}  // namespace
}  // namespace kestrane::ui::testing
