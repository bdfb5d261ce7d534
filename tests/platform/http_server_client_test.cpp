// What a connection costs and how its client is followed: pipelined requests wait while the
// answers before them are unread, an HTTP/1.1 client that only half-closed still gets its whole
// answer, one that left (any HTTP/1.0 client whose input ended) gets nothing and stops the work
// done for it, and empty lines around requests are no requests.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/http_server_fixture.hpp"

namespace kestrane::platform::http {
namespace {

using namespace std::chrono_literals;

// Answers large enough that a few hundred of them pass what the kernel's buffers hold.
constexpr std::size_t kAnswer = 64 << 10;
constexpr int kPipelined = 400;

TEST_F(HttpServer, PipelinedRequestsWaitUntilTheAnswersBeforeThemAreRead) {
  std::atomic<int> handled{0};
  const std::string body(kAnswer, 'p');
  ASSERT_TRUE(router.handle("GET /page/{n}", [&](Request& r, ResponseWriter& w) {
    ++handled;
    w.write(std::string(r.path_value("n")) + ":" + body);
  }));
  start();
  RawClient c(addr(), 60s);
  std::string all;
  for (int i = 0; i < kPipelined; ++i) {
    all += "GET /page/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  }
  ASSERT_TRUE(c.send(all));
  // The client reads nothing: the server stops reading its requests once the answers it could
  // not send pass a small figure, and holds no more than that besides the answer in hand.
  ASSERT_TRUE(eventually([&] { return server->held_back() == 1; }, 60s))
      << "handled " << handled.load() << ", queued " << server->queued_bytes();
  EXPECT_LE(server->queued_bytes(), opts.max_pipelined_bytes + kAnswer + 1024);
  EXPECT_LT(handled.load(), kPipelined);
  // Once the client reads, every answer comes, whole and in order.
  for (int i = 0; i < kPipelined; ++i) {
    auto a = c.read_response();
    ASSERT_TRUE(a) << i;
    ASSERT_EQ(a->body, std::to_string(i) + ":" + body) << i;
  }
  EXPECT_EQ(handled.load(), kPipelined);
}

TEST_F(HttpServer, AClientThatReadsNothingIsDroppedAtTheWriteLimit) {
  opts.write_timeout = 300ms;
  const std::string body(kAnswer, 'q');
  ASSERT_TRUE(router.handle("GET /page", [&](Request&, ResponseWriter& w) { w.write(body); }));
  start();
  RawClient c(addr(), 60s);
  std::string all;
  for (int i = 0; i < kPipelined; ++i) all += "GET /page HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(c.send(all));
  ASSERT_TRUE(eventually([&] { return logged("slow reader disconnected") >= 1; }, 60s));
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
  EXPECT_TRUE(c.closed_by_peer());
}

// A handler that works until its client is known gone, or until the test lets it answer.
struct Slow {
  Gate entered, release, ended;
  std::atomic<bool> cancelled{false};
  std::string body = std::string(200 << 10, 's');

  void serve(Request& r, ResponseWriter& w) {
    {
      entered.open();
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!release.wait(5ms) && !r.context().done() &&
             std::chrono::steady_clock::now() < give_up) {
      }
      const bool gone = r.context().done();
      cancelled = gone;
      if (!gone) w.write(body);  // as a chart does: work for nobody is dropped
      // Last: once it is open, the test may go on and end.
      ended.open();
    }
  }
};

// One Slow per case, picked by the path's last segment.
template <std::size_t N>
Handler slow_route(std::array<Slow, N>& slows) {
  return [&slows](Request& r, ResponseWriter& w) {
    slows.at(std::stoul(std::string(r.path_value("n")))).serve(r, w);
  };
}

// An HTTP/1.1 client that only half-closed reads the interim answer (again each second while
// the work goes on) and then the final one. One that read the interim answer and then closed
// sends nothing more: the next interim answer finds it gone.
TEST_F(HttpServer, AHalfClosedRequestIsAnsweredInFullUnlessTheClientThenLeaves) {
  const struct {
    const char* name;
    bool leaves;
  } cases[] = {{"stays", false}, {"reads the interim answer and leaves", true}};
  std::array<Slow, std::size(cases)> slows;
  ASSERT_TRUE(router.handle("GET /chart/{n}", slow_route(slows)));
  start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    Slow& slow = slows[i];
    SCOPED_TRACE(k.name);
    auto c = std::make_unique<RawClient>(addr(), 60s);
    ASSERT_TRUE(c->send("GET /chart/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(slow.entered.wait());
    c->half_close();
    auto interim = c->read_head();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    if (k.leaves) {
      c.reset();
      ASSERT_TRUE(slow.ended.wait(60s));
      EXPECT_TRUE(slow.cancelled.load());
      continue;
    }
    auto again = c->read_head();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 100);
    slow.release.open();
    ASSERT_TRUE(slow.ended.wait(60s));
    EXPECT_FALSE(slow.cancelled.load());
    // Any more interim answers, each whole, then the answer.
    std::optional<HttpAnswer> a;
    do {
      a = c->read_head();
    } while (a && a->status == 100);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    ASSERT_EQ(a->headers["content-length"], std::to_string(slow.body.size()));
    EXPECT_EQ(c->read_n(slow.body.size()), slow.body);
  }
  // Every handler has returned.
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

TEST_F(HttpServer, AClientThatLeftStopsItsWorkWhateverItSentBehindTheRequest) {
  const struct {
    const char* name;
    const char* version;
    const char* behind;
    bool half;  // the client shuts its sending side first
  } cases[] = {
      {"nothing", "HTTP/1.1", "", false},
      {"an empty line", "HTTP/1.1", "\r\n", false},
      {"two empty lines", "HTTP/1.1", "\r\n\r\n", false},
      {"a bare line feed", "HTTP/1.1", "\n", false},
      // A proxy speaking HTTP/1.0 (nginx's default) closes when its own client leaves.
      {"HTTP/1.0", "HTTP/1.0", "", false},
      {"HTTP/1.0 with an empty line", "HTTP/1.0", "\r\n", false},
      // Nothing can be asked of an HTTP/1.0 client: its end of input is its leaving.
      {"HTTP/1.0, half-closed first", "HTTP/1.0", "", true},
  };
  std::array<Slow, std::size(cases)> slows;
  ASSERT_TRUE(router.handle("GET /chart/{n}", slow_route(slows)));
  start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    Slow& slow = slows[i];
    SCOPED_TRACE(k.name);
    const std::string target = "GET /chart/" + std::to_string(i);
    {
      RawClient c(addr());
      ASSERT_TRUE(c.send(target + " " + k.version + "\r\nHost: t\r\n\r\n" + k.behind));
      ASSERT_TRUE(slow.entered.wait());
      if (k.half) c.half_close();
    }  // the client closes without reading
    ASSERT_TRUE(slow.ended.wait(60s));
    EXPECT_TRUE(slow.cancelled.load());
  }
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

TEST_F(HttpServer, AnAnswerAHandlerGaveUpOnIsNotSentAsASuccess) {
  Gate entered;
  ASSERT_TRUE(router.handle("GET /gives-up", [&](Request& r, ResponseWriter&) {
    entered.open();
    // Ended by the server's stop below; the handler then writes nothing.
    while (!r.context().sleep_for(5ms)) {
    }
  }));
  base::Context base_ctx = base::Context::background().with_cancel();
  opts.base_context = base_ctx;
  start();
  RawClient c(addr());
  ASSERT_TRUE(c.send("GET /gives-up HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  base_ctx.cancel();
  // The connection closes without a status line.
  EXPECT_EQ(c.read_to_close(), "");
}

TEST_F(HttpServer, EmptyLinesAroundRequestsAreIgnored) {
  ASSERT_TRUE(router.handle("GET /x/{n}", [](Request& r, ResponseWriter& w) {
    w.write("x" + std::string(r.path_value("n")));
  }));
  start();
  const struct {
    const char* name;
    const char* before;
  } cases[] = {
      {"one", "\r\n"},
      {"two", "\r\n\r\n"},
      {"a bare line feed", "\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(addr());
    ASSERT_TRUE(c.send(std::string(k.before) + "GET /x/1 HTTP/1.1\r\nHost: t\r\n\r\n" + k.before +
                       "GET /x/2 HTTP/1.1\r\nHost: t\r\n\r\n"));
    for (const char* want : {"x1", "x2"}) {
      auto a = c.read_response();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(a->body, want);
    }
  }
}

}  // namespace
}  // namespace kestrane::platform::http
