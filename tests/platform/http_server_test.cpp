#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http_server_fixture.hpp"

namespace kestrane::platform::http {
namespace {

using namespace std::chrono_literals;

TEST_F(HttpServer, AnswersAndKeepsConnectionsAlive) {
  ASSERT_TRUE(router.handle("GET /hello/{name}", [](Request& r, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/plain");
    w.write("hello " + std::string(r.path_value("name")) + " from " + r.client_ip() +
            " q=" + r.query_value("q") + " c=" + r.cookie("k").value_or("-"));
  }));
  ASSERT_TRUE(router.handle("POST /echo", [](Request& r, ResponseWriter& w) {
    w.headers().set("X-Injected", "a\r\nSet-Cookie: evil=1");
    reply(w, 201, "application/octet-stream", r.body());
  }));
  start();
  RawClient c(addr());
  ASSERT_TRUE(c.connected());
  auto r1 = c.request("GET", "/hello/ann?q=1", "Cookie: k=v\r\n");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello ann from 127.0.0.1 q=1 c=v");
  EXPECT_EQ(r1->headers["x-kestrane-build"], "0.1.0+test");
  EXPECT_FALSE(r1->headers["date"].empty());
  // Same connection: keep-alive.
  auto r2 = c.request("POST", "/echo", "", std::string("bin\0ary", 7));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 201);
  EXPECT_EQ(r2->body, std::string("bin\0ary", 7));
  EXPECT_EQ(r2->headers.count("set-cookie"), 0u);  // no header injection
  auto r3 = c.request("HEAD", "/hello/bob");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->headers["content-length"],
            std::to_string(std::string("hello bob from 127.0.0.1 q= c=-").size()));
  // Errors of the router carry the base headers too; 405 names the allowed methods.
  auto r4 = c.request("GET", "/nope");
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->status, 404);
  EXPECT_EQ(r4->headers["x-kestrane-build"], "0.1.0+test");
  auto r5 = c.request("DELETE", "/echo");
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->status, 405);
  EXPECT_EQ(r5->headers["allow"], "POST");
  EXPECT_EQ(server->connections(), 1u);
}

TEST_F(HttpServer, OnePathMayAdmitALargerBody) {
  ASSERT_TRUE(router.handle("POST /up", [&](Request& r, ResponseWriter& w) {
    w.write(std::to_string(r.body().size()));
  }));
  ASSERT_TRUE(router.handle("POST /upload", [&](Request& r, ResponseWriter& w) {
    w.write(std::to_string(r.body().size()));
  }));
  mount.max_body_bytes = 1000;
  mount.path_body_limits = {{"/upload", 3000}};
  start();
  struct Case {
    std::string target;
    std::size_t size;
    int status;
  } cases[] = {
      {"/upload", 3000, 200}, {"/upload?x=1", 3000, 200}, {"/upload", 3001, 413},
      {"/up", 1001, 413},     {"/upload/", 1001, 413},    {"/uploadx", 1001, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    RawClient client(addr());
    auto r = client.request("POST", c.target, "", std::string(c.size, 'x'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, std::to_string(c.size));
    }
  }
}

TEST_F(HttpServer, RefusesBodiesOverTheLimit) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(router.handle("POST /up", [&](Request& r, ResponseWriter& w) {
    ++calls;
    w.write(std::to_string(r.body().size()));
  }));
  mount.max_body_bytes = 1000;
  start();
  {
    RawClient c(addr());
    auto ok = c.request("POST", "/up", "", std::string(1000, 'x'));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "1000");
  }
  {
    // Declared too large: refused before the body is read.
    RawClient c(addr());
    auto r = c.request("POST", "/up", "", std::string(1001, 'x'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->headers["x-kestrane-build"], "0.1.0+test");
    EXPECT_EQ(r->headers["connection"], "close");
  }
  {
    // Chunked: found too large while reading.
    RawClient c(addr());
    std::string chunk(600, 'y');
    ASSERT_TRUE(
        c.send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
               "258\r\n" +
               chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // Expect: 100-continue within the limit gets the go-ahead first.
    RawClient c(addr());
    ASSERT_TRUE(
        c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
               "Expect: 100-continue\r\n\r\n"));
    auto cont = c.read_head();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    ASSERT_TRUE(c.send("abcde"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "5");
  }
  {
    // Expect: 100-continue with a declared length over the limit: 413 at once, no go-ahead,
    // and no body is waited for.
    RawClient c(addr());
    ASSERT_TRUE(
        c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n"
               "Expect: 100-continue\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(HttpServer, HeaderAndIdleTimeOutsCloseConnections) {
  ASSERT_TRUE(router.handle("GET /", [](Request&, ResponseWriter& w) { w.write("ok"); }));
  opts.read_header_timeout = 200ms;
  opts.idle_timeout = 300ms;
  start();
  {
    // Headers that never end.
    RawClient c(addr());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n"));
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // A kept-alive connection left idle.
    RawClient c(addr());
    auto r = c.request("GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // Malformed request line.
    RawClient c(addr());
    ASSERT_TRUE(c.send("NOT HTTP AT ALL\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
}

TEST_F(HttpServer, SlowHandlerDoesNotStallOthers) {
  Gate release;
  Gate entered;
  ASSERT_TRUE(router.handle("GET /slow", [&](Request&, ResponseWriter& w) {
    entered.open();
    release.wait();
    w.write("slow");
  }));
  ASSERT_TRUE(router.handle("GET /fast", [](Request&, ResponseWriter& w) { w.write("fast"); }));
  opts.io_threads = 1;
  start();
  RawClient slow(addr());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  RawClient fast(addr());
  auto r = fast.request("GET", "/fast");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");
  EXPECT_GE(server->active_requests(), 1u);  // the slow one at least
  release.open();
  auto s = slow.read_response();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "slow");
}

// A mount at its limit queues briefly, then answers 503 with Retry-After; another mount
// answers all the while.
TEST_F(HttpServer, EachMountHasItsOwnBudget) {
  Gate release;
  std::atomic<int> entered{0};
  ASSERT_TRUE(router.handle("GET /a/hold", [&](Request&, ResponseWriter& w) {
    ++entered;
    release.wait();
    w.write("held");
  }));
  Gate release2;
  ASSERT_TRUE(router.handle("GET /a/again", [&](Request&, ResponseWriter& w) {
    release2.wait();
    w.write("again");
  }));
  mount.name = "a";
  mount.prefix = "/a/";
  mount.workers = 1;
  mount.queue = 1;
  // Long enough that the queued request outlasts a busy machine's steps below before its slot
  // frees; the last step waits it out once.
  mount.queue_wait = 3s;
  Mount other;
  other.name = "b";
  ASSERT_TRUE(other.router.handle("GET /b", [](Request&, ResponseWriter& w) { w.write("b"); }));
  start({other});

  RawClient first(addr());
  ASSERT_TRUE(first.send("GET /a/hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
  // Waits for the slot (the queue holds one), then gets it when the first one ends.
  RawClient queued(addr());
  ASSERT_TRUE(queued.send("GET /a/hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->active_requests() == 2; }));
  // The queue is full: refused at once.
  RawClient third(addr());
  auto refused = third.request("GET", "/a/hold");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->headers["retry-after"], "1");
  EXPECT_EQ(refused->headers["x-kestrane-build"], "0.1.0+test");
  // The other mount is not held up.
  RawClient b(addr());
  auto rb = b.request("GET", "/b");
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->body, "b");

  release.open();
  auto held = first.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held");
  auto second = queued.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);

  // With the slot held past the wait, the queued request gets 503 after the wait.
  RawClient holder(addr());
  ASSERT_TRUE(holder.send("GET /a/again HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->running_handlers() == 1; }));
  RawClient late(addr());
  auto t0 = std::chrono::steady_clock::now();
  auto r = late.request("GET", "/a/again");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  release2.open();
  ASSERT_TRUE(holder.read_response());
}

// A deferred answer waits holding neither a thread nor its mount's one worker: another request
// of the mount is served meanwhile; once resumed (from another thread, before or after the
// handler returned) the rest runs and answers on the same kept-alive connection, and may defer
// again.
TEST_F(HttpServer, ADeferredAnswerHoldsNoWorker) {
  std::mutex mu;
  std::vector<Resume> parked;  // guarded by mu
  ASSERT_TRUE(router.handle("GET /wait/{n}", [&](Request& r, ResponseWriter& w) {
    const int n = std::stoi(std::string(r.path_value("n")));
    const auto answer = [&w, &r] { w.write("done " + std::string(r.path_value("n"))); };
    if (n == 0) {
      // Resumed before the handler returns.
      w.defer(answer)();
      return;
    }
    std::lock_guard lock(mu);
    parked.push_back(w.defer([&, n, answer] {
      if (n == 1) return answer();
      // Once more, then the answer.
      std::lock_guard again(mu);
      parked.push_back(w.defer(answer));
    }));
  }));
  ASSERT_TRUE(router.handle("GET /quick", [](Request&, ResponseWriter& w) { w.write("quick"); }));
  mount.workers = 1;
  mount.queue = 0;
  start();
  const auto resume_all = [&] {
    std::vector<Resume> now;
    {
      std::lock_guard lock(mu);
      now.swap(parked);
    }
    std::thread([now] {
      for (const auto& r : now) r();
    }).join();
    return now.size();
  };
  RawClient c(addr());
  auto at_once = c.request("GET", "/wait/0");
  ASSERT_TRUE(at_once);
  EXPECT_EQ(at_once->body, "done 0");
  for (const char* n : {"1", "2"}) {
    ASSERT_TRUE(c.send(std::string("GET /wait/") + n + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return parked.size() == 1;
    }));
    RawClient other(addr());
    auto quick = other.request("GET", "/quick");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->status, 200) << n;
    EXPECT_EQ(server->running_handlers(), 0u);
    EXPECT_EQ(resume_all(), 1u);
    if (std::string(n) == "2") {
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return parked.size() == 1;
      }));
      EXPECT_EQ(resume_all(), 1u);
    }
    auto got = c.read_response();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, std::string("done ") + n);
  }
}

TEST_F(HttpServer, StreamsWithFlush) {
  Gate second;
  ASSERT_TRUE(router.handle("GET /events", [&](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    w.write("data: one\n\n");
    if (!w.flush()) return;
    second.wait();
    w.write("data: two\n\n");
    (void)w.flush();
  }));
  start();
  RawClient c(addr());
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(head->headers["content-type"], "text/event-stream");
  EXPECT_EQ(head->headers["x-kestrane-build"], "0.1.0+test");
  // The first event arrives while the handler still waits.
  EXPECT_EQ(c.read_chunk(), "data: one\n\n");
  second.open();
  EXPECT_EQ(c.read_chunk(), "data: two\n\n");
  EXPECT_EQ(c.read_chunk(), "");
  // The connection stays usable after a stream.
  auto again = c.request("GET", "/missing");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

TEST_F(HttpServer, BaseContextEndsStreams) {
  base::Context base_ctx = base::Context::background().with_cancel();
  Gate streaming;
  ASSERT_TRUE(router.handle("GET /stream", [&](Request& r, ResponseWriter& w) {
    w.write("start");
    (void)w.flush();
    streaming.open();
    while (!r.context().sleep_for(10ms)) {
    }
    w.write("end");
  }));
  opts.base_context = base_ctx;
  start();
  RawClient c(addr());
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.read_head());
  EXPECT_EQ(c.read_chunk(), "start");
  ASSERT_TRUE(streaming.wait());
  base_ctx.cancel();
  EXPECT_EQ(c.read_chunk(), "end");
  EXPECT_EQ(c.read_chunk(), "");
}

// A client that leaves while its (non-streamed) request is being worked on ends the request's
// context, so that work checking it stops; a client that only sends its next request meanwhile
// is still there, and its request's work goes on.
TEST_F(HttpServer, AClientLeavingMidRequestEndsItsContext) {
  Gate entered, ended, release, entered2;
  std::atomic<bool> cancelled{false};
  ASSERT_TRUE(router.handle("GET /long", [&](Request& r, ResponseWriter& w) {
    entered.open();
    // Work that checks its context, as long reads do; bounded so the test cannot hang.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!r.context().sleep_for(10ms) && std::chrono::steady_clock::now() < give_up) {
    }
    cancelled = r.context().done();
    ended.open();
    w.write("done");
  }));
  ASSERT_TRUE(router.handle("GET /held2", [&](Request& r, ResponseWriter& w) {
    entered2.open();
    release.wait(60s);
    cancelled = r.context().done();
    w.write("held");
  }));
  start();
  {
    auto c = std::make_unique<RawClient>(addr());
    ASSERT_TRUE(c->send("GET /long HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(entered.wait());
    c.reset();  // the client goes away before the answer
  }
  ASSERT_TRUE(ended.wait(60s));
  EXPECT_TRUE(cancelled.load());

  RawClient c(addr());
  ASSERT_TRUE(c.send("GET /held2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(entered2.wait());
  ASSERT_TRUE(c.send("GET /missing HTTP/1.1\r\nHost: t\r\n\r\n"));
  release.open();
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "held");
  EXPECT_FALSE(cancelled.load());
  auto second = c.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);
}

TEST_F(HttpServer, GracefulShutdownDrainsRequestsInFlight) {
  Gate entered;
  Gate release;
  ASSERT_TRUE(router.handle("GET /work", [&](Request&, ResponseWriter& w) {
    entered.open();
    release.wait();
    w.write("done");
  }));
  start();
  std::string address = addr();
  RawClient busy(address);
  RawClient idle(address);
  ASSERT_TRUE(busy.send("GET /work HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  // An idle kept-alive connection is closed at once by the shutdown.
  auto first = idle.request("GET", "/missing");
  ASSERT_TRUE(first);

  auto result = std::async(std::launch::async, [&] { return server->shutdown(10s); });
  EXPECT_TRUE(idle.closed_by_peer());
  // No new connections once shutting down.
  RawClient late(address, 2s);
  if (late.connected()) {
    EXPECT_TRUE(late.closed_by_peer());
  }
  release.open();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->headers["connection"], "close");
  auto res = result.get();
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
}

TEST_F(HttpServer, ShutdownGivesUpOnStuckRequestsAtItsDeadline) {
  Gate entered;
  std::atomic<bool> canceled{false};
  ASSERT_TRUE(router.handle("GET /stuck", [&](Request& r, ResponseWriter&) {
    entered.open();
    while (!r.context().sleep_for(10ms)) {
    }
    canceled = true;
  }));
  start();
  RawClient c(addr());
  ASSERT_TRUE(c.send("GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  auto res = server->shutdown(200ms);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(base::ErrKind::deadline));
  EXPECT_TRUE(canceled.load());
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServer, FlushFailsAtTheWriteDeadlineWhenTheClientStopsReading) {
  std::promise<base::Result<void>> outcome;
  ASSERT_TRUE(router.handle("GET /flood", [&](Request&, ResponseWriter& w) {
    w.set_write_timeout(200ms);
    std::string block(1 << 20, 'z');
    base::Result<void> r = base::ok();
    // Loopback buffers hold a few megabytes; the client never reads, so a write blocks soon.
    for (int i = 0; i < 512 && r; ++i) {
      w.write(block);
      r = w.flush();
    }
    outcome.set_value(r);
  }));
  start();
  RawClient c(addr());
  ASSERT_TRUE(c.send("GET /flood HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrKind::closed));
}

TEST_F(HttpServer, HandlerExceptionIsAnInternalError) {
  ASSERT_TRUE(router.handle("GET /boom", [](Request&, ResponseWriter& w) {
    w.write("partial");
    throw std::runtime_error("kaboom");
  }));
  start();
  RawClient c(addr());
  auto r = c.request("GET", "/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_EQ(logged("level=WARN msg=\"http: panic serving\""), 1);
  EXPECT_EQ(logged("kaboom"), 1);
}

TEST(HttpServerListen, ReportsAddressInUse) {
  ServerOptions o;
  o.address = "127.0.0.1:0";
  Server a(o, [](Request&, ResponseWriter&) {});
  ASSERT_TRUE(a.listen());
  o.address = a.address();
  Server b(o, [](Request&, ResponseWriter&) {});
  auto r = b.listen();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("listen tcp " + a.address()), std::string::npos);
}

}  // namespace
}  // namespace kestrane::platform::http
