// How whole answers reach the client: the head and the body written together, a body larger
// than the socket takes at once left in the connection's queue, and bytes shared with a cache
// sent by reference.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/http_server_fixture.hpp"

namespace kestrane::platform::http {
namespace {

using namespace std::chrono_literals;

// Bytes no two offsets of which look alike, so that a lost or repeated piece shows.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// More than a loopback socket takes before its reader reads.
constexpr std::size_t kLarge = 12 << 20;

TEST_F(HttpServer, PipelinedAnswersQueueBehindALargeOne) {
  const std::string large = pattern_bytes(kLarge);
  ASSERT_TRUE(router.handle("GET /large", [&](Request&, ResponseWriter& w) { w.write(large); }));
  ASSERT_TRUE(router.handle("GET /small/{n}", [](Request& r, ResponseWriter& w) {
    w.write("small " + std::string(r.path_value("n")));
  }));
  start();
  RawClient c(addr());
  // Three requests in one packet: the first answer cannot leave at once, and the two after it
  // are queued behind what is left of it.
  ASSERT_TRUE(
      c.send("GET /small/1 HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /large HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /small/2 HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /small/3 HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Let the server answer all of them before the client reads a byte.
  std::this_thread::sleep_for(200ms);
  auto a = c.read_response();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "small 1");
  auto b = c.read_response();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->headers["content-length"], std::to_string(kLarge));
  EXPECT_TRUE(b->body == large) << "the large body differs (" << b->body.size() << " bytes)";
  for (const char* want : {"small 2", "small 3"}) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
  // The connection is still good for more.
  auto d = c.request("GET", "/small/4");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "small 4");
}

TEST_F(HttpServer, SharedBodiesAreSentAsTheyAre) {
  const auto large = std::make_shared<const std::string>(pattern_bytes(kLarge));
  const auto small = std::make_shared<const std::string>("<!doctype html><p>kept</p>");
  ASSERT_TRUE(router.handle("GET /shared/large",
                            [&](Request&, ResponseWriter& w) { w.write_shared(large); }));
  // No Content-Type set: it is told from the shared bytes as from written ones.
  ASSERT_TRUE(router.handle("GET /shared/small",
                            [&](Request&, ResponseWriter& w) { w.write_shared(small); }));
  // Whatever comes after shared bytes, or before them, joins them in order.
  ASSERT_TRUE(router.handle("GET /shared/then", [&](Request&, ResponseWriter& w) {
    w.write_shared(small);
    w.write("+after");
    w.write_shared(small);
  }));
  ASSERT_TRUE(router.handle("GET /shared/after", [&](Request&, ResponseWriter& w) {
    w.write("before+");
    w.write_shared(small);
  }));
  ASSERT_TRUE(router.handle("GET /shared/flushed", [&](Request&, ResponseWriter& w) {
    w.write_shared(small);
    (void)w.flush();
    w.write("+more");
  }));
  ASSERT_TRUE(router.handle("GET /shared/none", [&](Request&, ResponseWriter& w) {
    w.write_header(204);
    w.write_shared(small);
  }));
  start();

  RawClient c(addr());
  ASSERT_TRUE(c.send("GET /shared/large HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["content-length"], std::to_string(kLarge));
  EXPECT_TRUE(r->body == *large) << "the large body differs (" << r->body.size() << " bytes)";

  r = c.request("GET", "/shared/small");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, *small);
  EXPECT_EQ(r->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(r->headers["content-length"], std::to_string(small->size()));

  r = c.request("HEAD", "/shared/small");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["content-length"], std::to_string(small->size()));
  EXPECT_EQ(r->body, "");

  r = c.request("GET", "/shared/then");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, *small + "+after" + *small);
  r = c.request("GET", "/shared/after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "before+" + *small);
  r = c.request("GET", "/shared/flushed");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["transfer-encoding"], "chunked");
  EXPECT_NE(r->body.find("kept"), std::string::npos);
  EXPECT_NE(r->body.find("+more"), std::string::npos);
  r = c.request("GET", "/shared/none");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  // The shared bytes themselves are left as they were.
  EXPECT_EQ(*small, "<!doctype html><p>kept</p>");
}

}  // namespace
}  // namespace kestrane::platform::http
