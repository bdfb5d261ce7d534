#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/http/content.hpp"
#include "platform/http_server_fixture.hpp"

namespace kestrane::platform::http {
namespace {

// An answer to HEAD ends with its head, whichever path made it: the server's own refusals and
// errors, the router's answers and the handlers'. On a kept-alive connection the next answer
// then reads right; a closing one sends nothing after the head.
TEST_F(HttpServer, HeadAnswersEndWithTheirHead) {
  Gate release;
  std::atomic<int> entered{0};
  ASSERT_TRUE(router.handle("GET /a/hold", [&](Request&, ResponseWriter& w) {
    ++entered;
    release.wait();
    w.write("held");
  }));
  ASSERT_TRUE(router.handle("GET /a/ok", [](Request&, ResponseWriter& w) { w.write("a"); }));
  mount.name = "a";
  mount.prefix = "/a/";
  mount.workers = 1;
  mount.queue = 0;
  Mount b;
  b.name = "b";
  b.prefix = "/b/";
  b.max_body_bytes = 1000;
  auto bytes = std::make_shared<const std::string>("0123456789");
  ASSERT_TRUE(b.router.handle("GET /b/ok", [](Request&, ResponseWriter& w) { w.write("ok"); }));
  ASSERT_TRUE(b.router.handle("GET /b/redirect", [](Request& r, ResponseWriter& w) {
    redirect(w, r.method(), "/b/ok", 302);
  }));
  ASSERT_TRUE(b.router.handle("GET /b/error",
                              [](Request&, ResponseWriter& w) { error(w, "not for you", 403); }));
  ASSERT_TRUE(b.router.handle("GET /b/static", [bytes](Request& r, ResponseWriter& w) {
    serve_bytes(w, r, bytes, "\"v1\"");
  }));
  ASSERT_TRUE(b.router.handle("GET /b/throw",
                              [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); }));
  opts.max_field_bytes = 1024;
  start({b});

  // Holds mount a's only handler slot; with no queue, the next request there is refused.
  RawClient holder(addr());
  ASSERT_TRUE(holder.send("GET /a/hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));

  struct Case {
    const char* name;
    std::string target;
    std::string fields;
    int status;
    bool kept;  // the connection carries the next request
  };
  const Case cases[] = {
      {"refused by the mount's budget", "/a/ok", "", 503, true},
      {"under no mount", "/c", "", 404, true},
      {"a handler's answer", "/b/ok", "", 200, true},
      {"a redirect", "/b/redirect", "", 302, true},
      {"the router's not found", "/b/none", "", 404, true},
      {"a handler's error", "/b/error", "", 403, true},
      {"static bytes", "/b/static", "", 200, true},
      {"a range of static bytes", "/b/static", "Range: bytes=0-1\r\n", 206, true},
      {"a handler that throws", "/b/throw", "", 500, false},
      {"a declared body over the limit", "/b/ok", "Content-Length: 1001\r\n", 413, false},
      {"a field over its limit", "/b/ok", "X-Big: " + std::string(2000, 'x') + "\r\n", 431, false},
      {"a body framed two ways", "/b/ok", "Transfer-Encoding: gzip\r\n", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(addr());
    ASSERT_TRUE(client.send("HEAD " + c.target + " HTTP/1.1\r\nHost: t\r\n" + c.fields + "\r\n"));
    auto head = client.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    if (c.kept) {
      auto next = client.request("GET", "/b/ok");
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
      EXPECT_EQ(next->body, "ok");
    } else {
      EXPECT_EQ(client.read_to_close(), "");
      EXPECT_TRUE(client.closed());
    }
  }

  release.open();
  auto held = holder.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held");
}

// A range is served only while the client's copy is the current one: an If-Range naming
// anything but the answer's tag gets the whole body.
TEST_F(HttpServer, RangesFollowIfRange) {
  auto bytes = std::make_shared<const std::string>("0123456789");
  ASSERT_TRUE(router.handle(
      "GET /file", [bytes](Request& r, ResponseWriter& w) { serve_bytes(w, r, bytes, "\"v1\""); }));
  start();
  struct Case {
    const char* name;
    std::string fields;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::string whole = *bytes;
  const Case cases[] = {
      {"no range", "", 200, whole, ""},
      {"a range", "Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/10"},
      {"If-Range is the tag", "Range: bytes=2-4\r\nIf-Range: \"v1\"\r\n", 206, "234",
       "bytes 2-4/10"},
      {"If-Range is another tag", "Range: bytes=2-4\r\nIf-Range: \"v0\"\r\n", 200, whole, ""},
      {"If-Range is the tag made weak", "Range: bytes=2-4\r\nIf-Range: W/\"v1\"\r\n", 200, whole,
       ""},
      {"If-Range is a date", "Range: bytes=2-4\r\nIf-Range: Wed, 21 Oct 2015 07:28:00 GMT\r\n", 200,
       whole, ""},
      {"a range past the end", "Range: bytes=20-\r\n", 416, "", "bytes */10"},
      {"a range past the end, If-Range another tag", "Range: bytes=20-\r\nIf-Range: \"v0\"\r\n",
       200, whole, ""},
      {"If-Range without a range", "If-Range: \"v0\"\r\n", 200, whole, ""},
  };
  // One kept-alive connection for all: each answer must frame right for the next to read.
  RawClient client(addr());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = client.request("GET", "/file", c.fields);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->header("Content-Range"), c.content_range);
    EXPECT_EQ(a->header("ETag"), "\"v1\"");
    EXPECT_EQ(a->header("Accept-Ranges"), "bytes");
  }
}

}  // namespace
}  // namespace kestrane::platform::http

namespace kestrane::platform::http {
namespace {

// If-Match and If-None-Match are lists, which a client may split over several lines: the
// answer's tag anywhere in them counts. If-Match compares strongly and refuses with 412.
TEST_F(HttpServer, PreconditionsReadTheirWholeList) {
  auto bytes = std::make_shared<const std::string>("0123456789");
  ASSERT_TRUE(router.handle(
      "GET /file", [bytes](Request& r, ResponseWriter& w) { serve_bytes(w, r, bytes, "\"v1\""); }));
  start();
  const struct {
    const char* name;
    std::string fields;
    int status;
  } cases[] = {
      {"If-None-Match, the tag on the second line",
       "If-None-Match: \"v0\"\r\nIf-None-Match: \"v1\"\r\n", 304},
      {"If-None-Match, the tag in a list", "If-None-Match: \"v0\", W/\"v1\"\r\n", 304},
      {"If-None-Match, other tags on two lines",
       "If-None-Match: \"v0\"\r\nIf-None-Match: \"v2\"\r\n", 200},
      {"If-Match, another tag", "If-Match: \"other\"\r\n", 412},
      {"If-Match, the tag made weak", "If-Match: W/\"v1\"\r\n", 412},
      {"If-Match, the tag", "If-Match: \"v1\"\r\n", 200},
      {"If-Match, the tag on the second line", "If-Match: \"v0\"\r\nIf-Match: \"v1\"\r\n", 200},
      {"If-Match, any", "If-Match: *\r\n", 200},
      {"If-Match fails before If-None-Match is read",
       "If-Match: \"v0\"\r\nIf-None-Match: \"v1\"\r\n", 412},
  };
  RawClient client(addr());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = client.request("GET", "/file", c.fields);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.status == 200 ? *bytes : "");
  }
}

}  // namespace
}  // namespace kestrane::platform::http
