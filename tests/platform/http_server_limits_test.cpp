// The server against hostile or heavy clients: oversized heads, odd framing, stalled and
// large bodies, slow readers, many streams, bursts of handlers, descriptor exhaustion, a
// listener that fails for good, and route tables refused at start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/http_server_fixture.hpp"

namespace kestrane::platform::http {
namespace {

using namespace std::chrono_literals;

void add_ok_route(Router& r) {
  ASSERT_TRUE(r.handle("/", [](Request& req, ResponseWriter& w) {
    w.write("ok " + std::to_string(req.body().size()));
  }));
}

TEST_F(HttpServer, OversizedOrAmbiguousRequestsAreRefusedAndTheServerGoesOn) {
  add_ok_route(router);
  start();
  const std::string big(70'000, 'v');
  struct Case {
    std::string name;
    std::string request;
    int status;
    bool head = false;  // the refusal of a HEAD carries no body
  };
  const std::vector<Case> cases = {
      {"header value", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"HEAD's request line", "HEAD /" + big + " HTTP/1.1\r\nHost: t\r\n\r\n", 414, true},
      {"HEAD's request line, in one piece",
       "HEAD /" + std::string(16'500, 'v') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414, true},
      {"HEAD's header", "HEAD / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", 431, true},
      {"header name", "GET / HTTP/1.1\r\nHost: t\r\nX" + big + ": 1\r\n\r\n", 431},
      {"trailer",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
           big + "\r\n\r\n",
       431},
      {"request line", "GET /" + big + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
      {"gzip", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"identity", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"xchunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"chunked, gzip", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       400},
      {"two fields",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"with length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(addr());
    // What follows the refused head would be the next request if the server read on.
    ASSERT_TRUE(client.send(c.request + "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n"));
    if (c.head) {
      // Everything up to the close is the head alone.
      const auto r = support::parse_answer(client.read_to_close());
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, "");
      continue;
    }
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(client.closed_by_peer());
  }
  // "chunked" alone is fine.
  RawClient ok(addr());
  ASSERT_TRUE(ok.send(
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto r = ok.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok 3");
  EXPECT_EQ(logged("panic"), 0);
}

TEST_F(HttpServer, StalledAndTricklingBodiesAreCutOff) {
  add_ok_route(router);
  opts.body_idle_timeout = 200ms;
  opts.body_timeout = 600ms;
  start();
  {
    // Headers, a little of the body, then nothing.
    RawClient c(addr(), 5s);
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  {
    // A byte every 100 ms never pauses long enough, but the whole body has its own limit.
    RawClient c(addr(), 5s);
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"));
    auto t0 = std::chrono::steady_clock::now();
    bool sent = true;
    for (int i = 0; i < 30 && sent; ++i) {
      std::this_thread::sleep_for(100ms);
      sent = c.send("x");
    }
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  }
  EXPECT_EQ(server->connections(), 0u);
}

TEST_F(HttpServer, BodiesInFlightShareOneMemoryBound) {
  add_ok_route(router);
  opts.max_body_memory = 100'000;
  start();
  // Ten clients each announce 40 kB and send half: together they would pass the bound.
  std::vector<std::unique_ptr<RawClient>> clients;
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    auto c = std::make_unique<RawClient>(addr(), 500ms);
    ASSERT_TRUE(c->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 40000\r\n\r\n" +
                        std::string(20'000, 'b')));
    clients.push_back(std::move(c));
  }
  for (auto& c : clients) {
    auto r = c->read_head();
    if (r) {
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->headers["retry-after"], "1");
      ++refused;
    }
  }
  EXPECT_EQ(refused, 8);  // two fit under 100,000 bytes
  // Once they leave, their memory is free again.
  clients.clear();
  ASSERT_TRUE(eventually([&] { return server->connections() == 0; }));
  RawClient c(addr());
  auto r = c.request("POST", "/", "", std::string(90'000, 'c'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok 90000");
}

// A stream lives on after its handler: no thread waits on it, and the server keeps its
// thread count while a hundred stay open.
TEST_F(HttpServer, StreamsHoldNoThread) {
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams;
  ASSERT_TRUE(router.handle("GET /events", [&](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    auto s = w.stream();
    (void)s->send("retry: 5000\n\n");
    std::lock_guard l(mu);
    streams.push_back(std::move(s));
  }));
  ASSERT_TRUE(router.handle("GET /ticks", [&](Request&, ResponseWriter& w) {
    auto s = w.stream();
    auto n = std::make_shared<int>(0);
    s->every(20ms, [s, n] {
      (void)s->send("tick\n");
      if (++*n == 3) s->close();
      return *n < 3;
    });
  }));
  add_ok_route(router);
  opts.io_threads = 2;
  opts.spare_idle = 200ms;
  base::Context base_ctx = base::Context::background().with_cancel();
  opts.base_context = base_ctx;
  start();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawClient>(addr());
    ASSERT_TRUE(c->send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto head = c->read_head();
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->chunked);
    EXPECT_EQ(c->read_chunk(), "retry: 5000\n\n");
    clients.push_back(std::move(c));
    // streams[i] belongs to clients[i].
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(mu);
      return streams.size() == clients.size();
    }));
  }
  EXPECT_EQ(server->active_requests(), 100u);
  EXPECT_TRUE(eventually([&] { return server->running_handlers() == 0; }));
  // Spare threads started while handlers ran retire: the streams keep none.
  EXPECT_TRUE(eventually([&] { return server->threads() == 2; })) << server->threads();
  RawClient other(addr());
  auto r = other.request("GET", "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok 0");

  // A stream sent from another thread, then closed: the client reads its end.
  {
    std::lock_guard l(mu);
    ASSERT_TRUE(streams[0]->send("event: a\ndata: 1\n\n"));
    streams[0]->close();
    EXPECT_FALSE(streams[0]->send("late"));
  }
  EXPECT_EQ(clients[0]->read_chunk(), "event: a\ndata: 1\n\n");
  EXPECT_EQ(clients[0]->read_chunk(), "");
  EXPECT_TRUE(clients[0]->closed_by_peer());

  // A client that leaves ends its stream's context; later sends fail quietly.
  clients[1].reset();
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(eventually([&] { return streams[1]->context().done(); }));
    EXPECT_FALSE(streams[1]->send("after the client left"));
  }
  EXPECT_TRUE(eventually([&] { return server->active_requests() == 98; }));

  // A timer-driven stream.
  RawClient t(addr());
  ASSERT_TRUE(t.send("GET /ticks HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(t.read_head());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.read_chunk(), "tick\n");
  EXPECT_EQ(t.read_chunk(), "");

  // The base context's end (a shutdown) ends the rest: each client reads the last chunk.
  base_ctx.cancel();
  EXPECT_EQ(clients[2]->read_chunk(), "");
  EXPECT_TRUE(clients[99]->closed_by_peer());
  auto res = server->shutdown(5s);
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
}

TEST_F(HttpServer, ASlowReaderIsDisconnectedAtItsQueueBound) {
  std::promise<std::shared_ptr<Stream>> taken;
  ASSERT_TRUE(router.handle("GET /flood",
                            [&](Request&, ResponseWriter& w) { taken.set_value(w.stream()); }));
  opts.max_stream_queue = 256 << 10;
  start();
  RawClient c(addr());
  ASSERT_TRUE(c.send("GET /flood HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto s = taken.get_future().get();
  const std::string block(64 << 10, 'z');
  int sent = 0;
  // The client never reads: socket buffers fill, then the queue, then the connection goes.
  while (s->send(block)) {
    ASSERT_LT(++sent, 10'000);
  }
  EXPECT_TRUE(s->context().done());
  EXPECT_EQ(logged("msg=\"http: slow reader disconnected\""), 1);
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

// A client that takes a little now and then still has one limit for the whole answer: the
// time it would take at the least rate, past the write limit; meanwhile the kernel holds a
// bounded part of it.
TEST_F(HttpServer, ATricklingReaderIsDroppedAtItsTotalLimit) {
  constexpr std::size_t kBig = 8 << 20;
  const std::string body(kBig, 't');
  ASSERT_TRUE(router.handle("GET /big", [&](Request&, ResponseWriter& w) { w.write(body); }));
  opts.write_timeout = 1s;
  opts.min_write_rate = 4 << 20;  // 2 s for the whole answer, past the second above
  start();
  RawClient c(addr(), 30s);
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The client reads nothing yet: past a bounded send buffer (and the client's own receive
  // buffer), the answer waits in the server's queue.
  ASSERT_TRUE(eventually([&] { return server->queued_bytes() > 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_GE(server->queued_bytes(), kBig - 2 * opts.send_buffer - (2 << 20));
  // 4 KiB every 20 ms: each write makes some progress, none makes the whole in time.
  std::size_t got = 0;
  while (got < kBig) {
    auto part = c.read_n(4096);
    if (!part) break;
    got += part->size();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(got, kBig);
  EXPECT_EQ(logged("slow reader disconnected"), 1);
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

// At the cap, connections whose answers wait on slow readers make room for a new client, long
// before their own limit.
TEST_F(HttpServer, SlowReadersAtTheCapMakeRoomForANewClient) {
  const std::string body(4 << 20, 'r');
  ASSERT_TRUE(router.handle("GET /big", [&](Request&, ResponseWriter& w) { w.write(body); }));
  ASSERT_TRUE(router.handle("GET /small", [&](Request&, ResponseWriter& w) { w.write("ok"); }));
  opts.max_connections = 3;
  opts.write_timeout = 1s;  // a queue waiting this long may be closed at the cap; its own
                            // limit is past a minute (4 MiB at the least rate)
  start();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawClient>(addr(), 30s));
    ASSERT_TRUE(slow.back()->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(slow.back()->read_head());
  }
  ASSERT_TRUE(eventually([&] { return server->connections() == 3u; }));
  // The readers keep taking a little, so that no write of theirs ever waits long.
  std::atomic<bool> done{false};
  std::thread readers([&] {
    while (!done.load()) {
      for (auto& r : slow) (void)r->read_n(1024);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::optional<HttpAnswer> fresh;
  EXPECT_TRUE(eventually(
      [&] {
        RawClient d(addr(), 2s);
        fresh = d.request("GET", "/small");
        return fresh.has_value();
      },
      20s));
  done = true;
  readers.join();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "ok");
}

// A stream's owner on a thread of its own may be inside a call that holds the connection
// (here the slow reader's warning, which the logger holds up) while the server closes and is
// destroyed: the connection's end, which that call's reference makes the last, must still
// find the server's state and the I/O services its socket and timers give back to.
TEST_F(HttpServer, AStreamCallInFlightOutlivesTheServer) {
  Gate warning;
  Gate release;
  std::atomic<bool> held{false};
  base::Logger holding([&](std::string_view line) {
    if (line.find("slow reader") != std::string_view::npos && !held.exchange(true)) {
      warning.open();
      release.wait();
    }
  });
  std::promise<std::shared_ptr<Stream>> taken;
  ASSERT_TRUE(router.handle("GET /flood",
                            [&](Request&, ResponseWriter& w) { taken.set_value(w.stream()); }));
  ServerOptions o;
  o.logger = &holding;
  o.max_stream_queue = 64 << 10;
  mount.router = router;
  server = std::make_unique<Server>(o, std::vector<Mount>{mount});
  ASSERT_TRUE(server->start());
  RawClient c(addr());
  ASSERT_TRUE(c.send("GET /flood HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto s = taken.get_future().get();
  std::jthread owner([&s] {
    const std::string block(64 << 10, 'z');
    // The client never reads: the queue fills and the send that passes it is refused.
    for (int i = 0; i < 10'000 && s->send(block); ++i) {
    }
  });
  ASSERT_TRUE(warning.wait());
  server->close();
  server.reset();
  release.open();
  owner.join();
  EXPECT_TRUE(s->context().done());
  EXPECT_FALSE(s->send("late"));
  s->close();
}

TEST_F(HttpServer, SpareThreadsRetireAfterABurst) {
  Gate release;
  std::atomic<int> in{0};
  ASSERT_TRUE(router.handle("GET /hold", [&](Request&, ResponseWriter& w) {
    ++in;
    release.wait();
    w.write("done");
  }));
  opts.io_threads = 1;
  opts.spare_idle = 300ms;
  start();
  EXPECT_EQ(server->threads(), 1u);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(addr()));
    ASSERT_TRUE(clients.back()->send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return in.load() == 6; }));
  EXPECT_GE(server->threads(), 7u);
  release.open();
  for (auto& c : clients) ASSERT_TRUE(c->read_response());
  EXPECT_TRUE(eventually([&] { return server->threads() == 1; }, 5s)) << server->threads();
  // And the pool grows again when needed.
  RawClient again(addr());
  auto r = again.request("GET", "/hold");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
}

}  // namespace
}  // namespace kestrane::platform::http

// The descriptor-exhaustion test below leaves no descriptor free. When the undefined-behaviour
// sanitizer's dynamic-type cache misses, its check probes the object's memory through a pipe,
// fails to make one, and reports a sound object as having no valid type: the server's request
// context, which the test's requests use, is exempt from that check in this binary.
extern "C" const char* __ubsan_default_options() {
  return "suppressions=" KESTRANE_SOURCE_DIR "/tests/platform/ubsan.supp";
}

namespace kestrane::platform::http {
namespace {

TEST_F(HttpServer, RunningOutOfDescriptorsPausesAcceptingWithOneRecord) {
  add_ok_route(router);
  opts.max_connections = 100'000;  // the descriptor limit, not the cap, is under test
  start();
  RawClient open_before(addr());
  auto r0 = open_before.request("GET", "/");
  ASSERT_TRUE(r0);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Sockets for the clients first, then a limit at the highest descriptor in use: the
  // server's accept finds none free.
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  auto colon = addr().rfind(':');
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr().substr(colon + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  for (int fd : fds) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::this_thread::sleep_for(500ms);
  // The open connection is still served.
  auto r1 = open_before.request("GET", "/");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "ok 0");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  // The waiting clients are taken once descriptors are free again.
  const std::string req = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  for (int fd : fds) {
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    ::close(fd);
  }
  EXPECT_EQ(logged("out of file descriptors"), 1);
  EXPECT_EQ(logged("msg=\"http: accepting again\""), 1);
}

TEST_F(HttpServer, ConnectionsBeyondTheCapAreClosedAtAccept) {
  add_ok_route(router);
  opts.max_connections = 2;
  start();
  // Neither has had its first request yet: nothing is merely idle, so the newcomer goes.
  RawClient a(addr()), b(addr());
  for (int i = 0; i < 500 && server->connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server->connections(), 2u);
  RawClient c(addr());
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(logged("connection limit reached"), 1);
  auto again = a.request("GET", "/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok 0");
}

TEST_F(HttpServer, IdleKeptAliveConnectionsMakeRoomOldestFirst) {
  add_ok_route(router);
  opts.max_connections = 3;
  start();
  // Three clients each asked once and keep their connections: the cap is held by idle ones.
  RawClient a(addr()), b(addr()), c(addr());
  for (RawClient* k : {&a, &b, &c}) {
    ASSERT_TRUE(k->request("GET", "/"));
    std::this_thread::sleep_for(20ms);  // a distinct idle age each
  }
  // The new client is answered; the connection idle longest made room for it.
  RawClient d(addr());
  auto got = d.request("GET", "/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "ok 0");
  EXPECT_TRUE(a.closed_by_peer());
  EXPECT_EQ(logged("connection limit reached"), 0);
  for (RawClient* k : {&b, &c}) {
    auto again = k->request("GET", "/");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok 0");
  }
}

TEST_F(HttpServer, AListenerThatFailsForGoodEndsServe) {
  add_ok_route(router);
  start();
  auto serving = std::async(std::launch::async, [&] { return server->serve(); });
  // Shutting the listening socket's reading side makes every later accept fail with EINVAL.
  int port = std::stoi(addr().substr(addr().rfind(':') + 1));
  bool found = false;
  for (int fd = 3; fd < 1024 && !found; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) continue;
    if (sa.sin_family != AF_INET || ntohs(sa.sin_port) != port) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || !listening) continue;
    found = ::shutdown(fd, SHUT_RD) == 0;
  }
  ASSERT_TRUE(found);
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  auto r = serving.get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(base::ErrKind::closed)) << r.error().message();
  EXPECT_NE(r.error().message().find("http: accept: "), std::string::npos);
}

TEST(HttpServerRoutes, MalformedOrDuplicateRoutesFailTheStart) {
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"malformed", {"GET /ok", "GET /a/{id"}, "\"GET /a/{id\""},
      {"duplicate", {"GET /hosts/{name}", "GET /hosts/{id}"}, "\"GET /hosts/{id}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mount m;
    m.name = "api";
    for (const auto& p : c.patterns) (void)m.router.handle(p, [](Request&, ResponseWriter&) {});
    Server s(ServerOptions{}, std::vector<Mount>{m});
    auto r = s.start();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrKind::invalid));
    EXPECT_NE(r.error().message().find(c.named), std::string::npos) << r.error().message();
    EXPECT_EQ(s.address(), "");  // nothing was bound
  }
}

}  // namespace
}  // namespace kestrane::platform::http
