// The live event stream: what each kind of scope may see, and real streams over a loopback
// server: the opening, the blocks, keep-alives, a client that leaves, a client that never
// reads (the publisher must not notice), and the server's shutdown.
#include "api/estate.hpp"
#include "platform/http/server.hpp"
#include "store/inventory/customers.hpp"
#include "support/raw_http.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class StreamTest : public EstateTest {
 protected:
  void SetUp() override {
    EstateTest::SetUp();
    if (HasFatalFailure()) return;
    web1 = host("web1");
    web2 = host("web2");
    shop = site("shop.example", "web1");
    blog = site("blog.example", "web2");
    shopT = monitor("shop", shop, 0).Target;
    blogT = monitor("blog", blog, 0).Target;
    diskT = monitor("disk", 0, web1, "disk").Target;
  }
  void TearDown() override {
    if (server) server->close();
    server.reset();
    EstateTest::TearDown();
  }
  void serve() {
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.base_context = base;
    o.logger = &log;
    http::Mount m;
    m.name = "api";
    m.prefix = "/api/v1/";
    m.handler = srv->handler();
    server = std::make_unique<http::Server>(o, std::vector<http::Mount>{m});
    auto started = server->start();
    ASSERT_TRUE(started) << started.error().message();
  }
  // Opens a stream with the token and reads its head and the opening block.
  std::unique_ptr<kestrane::support::RawClient> open(const std::string& tok) {
    auto c = std::make_unique<kestrane::support::RawClient>(server->address());
    EXPECT_TRUE(c->send("GET /api/v1/stream HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + tok +
                        "\r\n\r\n"));
    auto head = c->read_head();
    EXPECT_TRUE(head);
    if (head) {
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->headers["content-type"], "text/event-stream");
      EXPECT_EQ(head->headers["cache-control"], "no-cache");
      EXPECT_EQ(head->headers["x-accel-buffering"], "no");
    }
    EXPECT_EQ(c->read_chunk().value_or("?"), "retry: 5000\n\n");
    return c;
  }
  // Reads chunks until the text holds `until` (or the read fails).
  static std::string readUntil(kestrane::support::RawClient& c, const std::string& until) {
    std::string text;
    while (text.find(until) == std::string::npos) {
      auto chunk = c.read_chunk();
      if (!chunk || chunk->empty()) break;
      text += *chunk;
    }
    return text;
  }

  base::Context base = base::Context::background().with_cancel();
  std::unique_ptr<http::Server> server;
  std::int64_t web1 = 0, web2 = 0, shop = 0, blog = 0, shopT = 0, blogT = 0, diskT = 0;
};

std::string block(const std::string& kind, const std::string& data) {
  return "event: " + kind + "\ndata: " + data + "\n\n";
}

TEST_F(StreamTest, WhatEachScopeSees) {
  const std::string S = std::to_string(shop), B = std::to_string(blog);
  const std::string W1 = std::to_string(web1), W2 = std::to_string(web2);
  struct Case {
    std::string kind, data;
    bool global, site, host;  // host: a scope of web2 (blog's host)
  };
  const std::vector<Case> cases = {
      {"result", R"({"target":)" + std::to_string(shopT) + R"(,"kind":"http"})", true, true, false},
      {"result", R"({"target":)" + std::to_string(blogT) + "}", true, false, true},
      {"incident", R"({"id":9,"target":)" + std::to_string(shopT) + "}", true, true, false},
      {"incident", R"({"id":9,"target":)" + std::to_string(diskT) + "}", true, false, false},
      {"status", R"({"kind":"site","id":)" + S + "}", true, true, false},
      {"status", R"({"kind":"site","id":)" + B + "}", true, false, true},
      // The host a site scope's site is placed on is in its host set.
      {"status", R"({"kind":"host","id":)" + W1 + "}", true, true, false},
      {"status", R"({"kind":"host","id":)" + W2 + "}", true, false, true},
      {"event", R"({"subject_kind":"site","subject_id":)" + S + "}", true, true, false},
      {"event", R"({"subject_kind":"host","subject_id":)" + W2 + "}", true, false, true},
      {"event", R"({"subject_kind":"target","subject_id":)" + std::to_string(blogT) + "}", true,
       false, true},
      {"event", R"({"subject_kind":"domain","subject_id":)" + S + "}", true, false, false},
      {"planned", R"({"target":)" + std::to_string(shopT) + "}", true, false, false},
      {"novel", R"({"target":)" + std::to_string(shopT) + "}", true, false, false},
      {"result", R"([1,{"target":)" + std::to_string(shopT) + "}]", true, false, false},
      {"result", R"({"target":)" + std::to_string(shopT) + ",", true, false, false},
      {"result", R"({"x":{"target":)" + std::to_string(shopT) + "}}", true, false, false},
  };
  const Visibility global = srv->visibility(store::Global());
  const Visibility site = srv->visibility(scope_of("site", {shop}, false));
  const Visibility onHost = srv->visibility(scope_of("host", {web2}, false));
  EXPECT_TRUE(global.all);
  EXPECT_FALSE(site.all);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    const UpdateFacts f = factsOf(c.data);
    EXPECT_EQ(global.allows(c.kind, f), c.global);
    EXPECT_EQ(site.allows(c.kind, f), c.site);
    EXPECT_EQ(onHost.allows(c.kind, f), c.host);
  }
}

TEST_F(StreamTest, LiveBlocksByScope) {
  serve();
  const std::string all = token(store::Global());
  const std::string mine = token(scope_of("site", {shop}, false));
  auto g = open(all);
  auto s = open(mine);
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 2; }));

  const std::string shopResult = R"({"target":)" + std::to_string(shopT) + R"(,"status":"ok"})";
  const std::string blogResult = R"({"target":)" + std::to_string(blogT) + R"(,"status":"ok"})";
  const std::string planned = R"({"target":)" + std::to_string(shopT) + "}";
  const std::string last = R"({"kind":"site","id":)" + std::to_string(shop) + "}";
  eng->Bus.Publish("result", blogResult);
  eng->Bus.Publish("planned", planned);
  eng->Bus.Publish("result", shopResult);
  eng->Bus.Publish("status", last);

  EXPECT_EQ(readUntil(*g, last), block("result", blogResult) + block("planned", planned) +
                                     block("result", shopResult) + block("status", last));
  EXPECT_EQ(readUntil(*s, last), block("result", shopResult) + block("status", last));

  // A site that comes into the scope later (a child of shop.example) is not seen by the open
  // stream until the stream looks at its sides again (its next block or keep-alive); a new
  // stream sees it at once.
  store::Site child;
  child.Domain = "www.shop.example";
  child.Type = "subdomain";
  child.ParentSite = shop;
  auto put = store::PutSite(*st, store::Global(), child, "", "", now);
  ASSERT_TRUE(put) << put.error().message();
  const std::string childStatus = R"({"kind":"site","id":)" + std::to_string(put->site.ID) + "}";
  auto s2 = open(mine);
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 3; }));
  eng->Bus.Publish("status", childStatus);
  eng->Bus.Publish("status", last);
  EXPECT_EQ(readUntil(*s, last), block("status", last));
  EXPECT_EQ(readUntil(*s2, last), block("status", childStatus) + block("status", last));
}

// An open stream follows its reader's sides: once a site is handed to another customer, the
// old customer's stream hears nothing more of it (what was queued for it included), and the
// new customer's stream hears it from its next look, a keep-alive at the latest.
TEST_F(StreamTest, AnOpenStreamFollowsASiteHandedToAnotherCustomer) {
  srv->StreamKeepAlive = 50ms;
  auto customer = [&](const std::string& name) {
    store::Customer c;
    c.Name = name;
    auto made = store::CreateCustomer(*st, store::Global(), c, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  };
  const std::int64_t a = customer("A"), b = customer("B");
  auto give = [&](std::int64_t site, std::int64_t to) {
    auto rec = store::SiteByID(*st, store::Global(), site);
    ASSERT_TRUE(rec);
    rec->Customer = to;
    auto put = store::PutSite(*st, store::Global(), *rec, "", "manual", now);
    ASSERT_TRUE(put) << put.error().message();
  };
  give(shop, a);
  give(blog, a);
  serve();
  auto sa = open(token(scope_of("customer", {a}, false)));
  auto sb = open(token(scope_of("customer", {b}, false)));
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 2; }));

  const std::string shopStatus = R"({"kind":"site","id":)" + std::to_string(shop) + "}";
  const std::string shopEvent =
      R"({"subject_kind":"site","subject_id":)" + std::to_string(shop) + R"(,"summary":"s"})";
  const std::string blogStatus = R"({"kind":"site","id":)" + std::to_string(blog) + "}";
  give(shop, b);
  // Queued for A's stream before it looked again: dropped, not sent.
  eng->Bus.Publish("status", shopStatus);
  eng->Bus.Publish("event", shopEvent);
  eng->Bus.Publish("status", blogStatus);
  const std::string seenByA = readUntil(*sa, blogStatus);
  EXPECT_NE(seenByA.find(blogStatus), std::string::npos);
  EXPECT_EQ(seenByA.find(shopStatus), std::string::npos) << seenByA;
  EXPECT_EQ(seenByA.find("\"subject_id\":" + std::to_string(shop)), std::string::npos) << seenByA;

  // B's stream takes the site at its next keep-alive.
  std::string seenByB;
  ASSERT_TRUE(eventually([&] {
    eng->Bus.Publish("status", shopStatus);
    auto chunk = sb->read_chunk();
    if (chunk) seenByB += *chunk;
    return seenByB.find(shopStatus) != std::string::npos;
  }));
  EXPECT_EQ(seenByB.find(blogStatus), std::string::npos);
  // And A's hears nothing more of it.
  eng->Bus.Publish("status", shopStatus);
  eng->Bus.Publish("status", blogStatus);
  EXPECT_EQ(readUntil(*sa, blogStatus).find(shopStatus), std::string::npos);
}

// A stream lasts no longer than its reader's right to it: a revoked token's stream and the
// stream of a person whose scope was changed end at their next look (a client that still may
// opens a new one, under its new scope); a stream whose reader's rights hold goes on.
TEST_F(StreamTest, AStreamEndsWhenItsReaderNoLongerHoldsItsRights) {
  srv->StreamKeepAlive = 50ms;
  serve();
  auto byToken = open(token(scope_of("site", {shop}, false), "revoked"));
  const std::int64_t revoked = lastTokenID;
  auto kept = open(token(scope_of("site", {shop}, false), "kept"));
  const std::string ck = cookie("pat", scope_of("site", {shop, blog}, false));
  kestrane::support::RawClient byCookie(server->address());
  ASSERT_TRUE(
      byCookie.send("GET /api/v1/stream HTTP/1.1\r\nHost: t\r\nCookie: " + ck + "\r\n\r\n"));
  auto head = byCookie.read_head();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  EXPECT_EQ(byCookie.read_chunk().value_or("?"), "retry: 5000\n\n");
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 3; }));

  const auto pat = store::UserCredentials(*st, "pat");
  ASSERT_TRUE(pat);
  // The same sites saved again in another order are the same rights: the stream goes on.
  ASSERT_TRUE(store::UpdateUserScope(*st, store::Global(), pat->user.ID,
                                     scope_of("site", {blog, shop}, false), "viewer"));
  EXPECT_EQ(byCookie.read_chunk().value_or("?"), ": keep-alive\n\n");
  EXPECT_EQ(byCookie.read_chunk().value_or("?"), ": keep-alive\n\n");
  ASSERT_TRUE(store::RevokeToken(*st, store::Global(), revoked, now));
  ASSERT_TRUE(store::UpdateUserScope(*st, store::Global(), pat->user.ID,
                                     scope_of("site", {blog}, false), "viewer"));
  // Read to the end: keep-alives until the server ends the answer.
  auto ends = [](kestrane::support::RawClient& c) {
    for (int i = 0; i < 10000; ++i) {
      auto chunk = c.read_chunk();
      if (!chunk || chunk->empty()) return true;
    }
    return false;
  };
  EXPECT_TRUE(ends(*byToken));
  EXPECT_TRUE(ends(byCookie));
  EXPECT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 1; }));
  EXPECT_EQ(kept->read_chunk().value_or("?"), ": keep-alive\n\n");
}

// Four open streams, one per kind of scope, over the same publishing: each reads exactly the
// updates its scope may see, in publishing order, "planned" and unknown subjects global only.
TEST_F(StreamTest, EveryKindOfScopeReadsExactlyItsOwnUpdates) {
  store::Customer acme;
  acme.Name = "Acme";
  const auto customer = store::CreateCustomer(*st, store::Global(), acme, now);
  ASSERT_TRUE(customer) << customer.error().message();
  store::Site own;
  own.Domain = "acme.example";
  own.Customer = customer->ID;
  auto put = store::PutSite(*st, store::Global(), own, "web2", "manual", now);
  ASSERT_TRUE(put) << put.error().message();
  const std::int64_t acmeSite = put->site.ID;
  const std::int64_t acmeT = monitor("acme", acmeSite, 0).Target;

  serve();
  auto g = open(token(store::Global()));
  auto c = open(token(scope_of("customer", {customer->ID}, false)));
  auto h = open(token(scope_of("host", {web2}, false)));
  auto s = open(token(scope_of("site", {shop}, false)));
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 4; }));

  auto id = [](std::int64_t v) { return std::to_string(v); };
  struct Case {
    std::string kind, data;
    bool global, customer, host, site;  // host: web2, where blog and acme live
  };
  const std::vector<Case> cases = {
      {"result", R"({"target":)" + id(shopT) + R"(,"status":"ok"})", true, false, false, true},
      {"result", R"({"target":)" + id(blogT) + R"(,"status":"ok"})", true, false, true, false},
      {"result", R"({"target":)" + id(acmeT) + R"(,"status":"ok"})", true, true, true, false},
      {"incident", R"({"id":4,"target":)" + id(acmeT) + R"(,"state":"open"})", true, true, true,
       false},
      {"incident", R"({"id":5,"target":)" + id(diskT) + R"(,"state":"open"})", true, false, false,
       false},
      {"planned", R"({"target":)" + id(shopT) + "}", true, false, false, false},
      {"status", R"({"kind":"site","id":)" + id(acmeSite) + "}", true, true, true, false},
      {"status", R"({"kind":"site","id":)" + id(shop) + "}", true, false, false, true},
      {"status", R"({"kind":"host","id":)" + id(web1) + "}", true, false, false, true},
      {"event", R"({"subject_kind":"site","subject_id":)" + id(acmeSite) + "}", true, true, true,
       false},
      {"event", R"({"subject_kind":"target","subject_id":)" + id(shopT) + "}", true, false, false,
       true},
      {"event", R"({"subject_kind":"host","subject_id":)" + id(web2) + "}", true, true, true,
       false},
      {"event", R"({"subject_kind":"customer","subject_id":)" + id(customer->ID) + "}", true, false,
       false, false},
      {"novel", R"({"target":)" + id(acmeT) + "}", true, false, false, false},
      {"result", R"({"target":)" + id(acmeT) + ",", true, false, false, false},
      {"status", R"({"kind":"host","id":)" + id(web2) + "}", true, true, true, false},
      {"status", R"({"kind":"site","id":)" + id(shop) + R"(,"last":true})", true, false, false,
       true},
  };
  std::string wantG, wantC, wantH, wantS;
  for (const auto& x : cases) {
    eng->Bus.Publish(x.kind, x.data);
    const std::string b = block(x.kind, x.data);
    if (x.global) wantG += b;
    if (x.customer) wantC += b;
    if (x.host) wantH += b;
    if (x.site) wantS += b;
  }
  auto read = [](kestrane::support::RawClient& r, std::size_t size) {
    std::string text;
    while (text.size() < size) {
      auto chunk = r.read_chunk();
      if (!chunk || chunk->empty()) break;
      text += *chunk;
    }
    return text;
  };
  EXPECT_EQ(read(*g, wantG.size()), wantG);
  EXPECT_EQ(read(*c, wantC.size()), wantC);
  EXPECT_EQ(read(*h, wantH.size()), wantH);
  EXPECT_EQ(read(*s, wantS.size()), wantS);
}

// Two customers' sites watched for one URL by their reseller share its target, whose results
// name the first monitor. Each customer's stream names the monitor of its own site; the global
// stream reads what the engine published.
TEST_F(StreamTest, ASharedTargetsResultsNameTheReadersOwnMonitor) {
  // A reseller watches one URL from the sites of two of its clients, alpha and beta: one check.
  store::Customer reseller;
  reseller.Name = "reseller";
  reseller.Kind = "reseller";
  const std::int64_t owner = store::CreateCustomer(*st, store::Global(), reseller, now).value().ID;
  std::vector<std::int64_t> customers, sites, monitors;
  for (const std::string name : {"alpha", "beta"}) {
    store::Customer cu;
    cu.Name = name;
    cu.Parent = owner;
    auto made = store::CreateCustomer(*st, store::Global(), cu, now);
    ASSERT_TRUE(made) << made.error().message();
    store::Site si;
    si.Domain = name + ".example";
    si.Customer = made->ID;
    auto put = store::PutSite(*st, store::Global(), si, "", "manual", now);
    ASSERT_TRUE(put) << put.error().message();
    store::Target t;
    t.Kind = "http";
    t.Key = "http:https://shared.test/";
    t.Params = "{}";
    store::Monitor m;
    m.Name = name + " watch";
    m.Site = put->site.ID;
    m.Owner = owner;
    auto mon = store::CreateMonitor(*st, store::Global(), m, t, now);
    ASSERT_TRUE(mon) << mon.error().message();
    customers.push_back(made->ID);
    sites.push_back(put->site.ID);
    monitors.push_back(mon->ID);
  }
  const auto both = store::Monitors(*st, store::Global(), store::MonitorFilter{});
  ASSERT_TRUE(both);
  std::int64_t target = 0;
  for (const auto& m : *both) {
    if (m.ID == monitors[0]) target = m.Target;
    if (m.ID == monitors[1]) {
      ASSERT_EQ(m.Target, target) << "the monitors must share a target";
    }
  }

  serve();
  auto g = open(token(store::Global()));
  auto a = open(token(scope_of("customer", {customers[0]}, false)));
  auto b = open(token(scope_of("customer", {customers[1]}, false)));
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 3; }));

  const std::string T = std::to_string(target);
  const std::string A = std::to_string(monitors[0]), B = std::to_string(monitors[1]);
  // As settling writes them: the first monitor's name and id, then the kind.
  const std::string fromAlpha = R"({"target":)" + T +
                                R"(,"status":"down","name":"alpha watch","monitor":)" + A +
                                R"(,"kind":"http"})";
  const std::string fromBeta = R"({"target":)" + T +
                               R"x(,"status":"ok","name":"beta.example (http)","monitor":)x" + B +
                               R"(,"kind":"http"})";
  eng->Bus.Publish("result", fromAlpha);
  eng->Bus.Publish("result", fromBeta);

  const std::string betaOwn = R"({"target":)" + T +
                              R"(,"status":"down","name":"beta watch","monitor":)" + B +
                              R"(,"kind":"http"})";
  const std::string alphaOwn = R"({"target":)" + T +
                               R"(,"status":"ok","name":"alpha watch","monitor":)" + A +
                               R"(,"kind":"http"})";
  EXPECT_EQ(readUntil(*g, fromBeta), block("result", fromAlpha) + block("result", fromBeta));
  EXPECT_EQ(readUntil(*a, alphaOwn), block("result", fromAlpha) + block("result", alphaOwn));
  EXPECT_EQ(readUntil(*b, fromBeta), block("result", betaOwn) + block("result", fromBeta));

  // A change event about the shared target, as settling words it after the first monitor's
  // site: beta reads its own site there, alpha and the estate read it as written.
  const auto event = [&](const std::string& subject) {
    return R"({"kind":"target.down","subject_kind":"target","subject_id":)" + T +
           R"(,"summary":")" + subject + R"x( (http) down: refused"})x";
  };
  eng->Bus.Publish("event", event("alpha.example"));
  EXPECT_EQ(readUntil(*g, event("alpha.example")), block("event", event("alpha.example")));
  EXPECT_EQ(readUntil(*a, event("alpha.example")), block("event", event("alpha.example")));
  EXPECT_EQ(readUntil(*b, event("beta.example")), block("event", event("beta.example")));
}

TEST_F(StreamTest, KeepAliveAndClientClose) {
  srv->StreamKeepAlive = 100ms;
  serve();
  const std::string all = token(store::Global());
  {
    auto c = open(all);
    EXPECT_EQ(c->read_chunk().value_or("?"), ": keep-alive\n\n");
    EXPECT_EQ(c->read_chunk().value_or("?"), ": keep-alive\n\n");
    EXPECT_EQ(eng->Bus.Subscribers(), 1u);
  }
  // The client left: the next keep-alive fails and the subscription goes with the stream.
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 0; }));
  eng->Bus.Publish("result", "{}");
}

// HEAD on the stream ends at its head like every other HEAD answer: a request sent behind it
// on the same connection is answered, and no subscription is left behind.
TEST_F(StreamTest, HeadEndsAtItsHeadAndTheConnectionGoesOn) {
  serve();
  const std::string all = token(store::Global());
  kestrane::support::RawClient c(server->address());
  const std::string auth = "Authorization: Bearer " + all + "\r\n";
  ASSERT_TRUE(c.send("HEAD /api/v1/stream HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n"));
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-type"], "text/event-stream");
  // A body that never ends has no length to tell.
  EXPECT_EQ(head->headers.count("content-length"), 0u);
  EXPECT_EQ(head->body, "");
  ASSERT_TRUE(c.send("GET /api/v1/version HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n"));
  auto next = c.read_response();
  ASSERT_TRUE(next) << "the request behind the HEAD was never answered";
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(eng->Bus.Subscribers(), 0u);
}

TEST_F(StreamTest, AClientThatNeverReadsNeverSlowsThePublisher) {
  // No write limit drops the idle client here, however slow the machine: only its queue's
  // bound can, and only a publisher that never waits on it reaches that bound.
  srv->StreamWriteLimit = std::chrono::hours(1);
  serve();
  const std::string all = token(store::Global());
  auto idle = open(all);  // reads nothing more from here on
  auto live = open(all);
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 2; }));

  // 64 KiB payloads: the idle client's connection queue passes its bound within a few dozen.
  const std::string payload = R"({"target":1,"pad":")" + std::string(64 << 10, 'p') + "\"}";
  const std::size_t size = block("result", payload).size();
  // Progress is counted, never timed: a publisher held up by the idle client would never get
  // through the loop (the run's timeout ends it). It goes on until the idle client is dropped
  // at its queue's bound, and a few updates past that, which the live client sees as well.
  constexpr int kMost = 400;
  constexpr int kPast = 10;
  int published = 0;
  int droppedAt = -1;
  std::string got;
  while (published < kMost && (droppedAt < 0 || published < droppedAt + kPast)) {
    eng->Bus.Publish("result", payload);
    ++published;
    // The live client keeps up, so it sees every update.
    while (got.size() < static_cast<std::size_t>(published) * size) {
      auto chunk = live->read_chunk();
      ASSERT_TRUE(chunk && !chunk->empty()) << "after " << published << " updates";
      got += *chunk;
    }
    if (droppedAt < 0 && eng->Bus.Subscribers() == 1) droppedAt = published;
  }
  // The idle client was dropped once its queue passed the bound; its subscription went too.
  ASSERT_GE(droppedAt, 0) << "the idle client outlived " << kMost << " updates";
  EXPECT_EQ(got.size(), static_cast<std::size_t>(published) * size);
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 1; }));
  EXPECT_TRUE(idle->closed_by_peer());
}

// A client that stops reading is dropped once a block has waited past the write limit, long
// before its connection's queue bound (1 MiB) is reached, and the drop is logged.
TEST_F(StreamTest, AClientThatStopsReadingIsDroppedAtTheWriteLimit) {
  srv->StreamWriteLimit = 300ms;
  serve();
  auto idle = open(token(store::Global()));  // reads nothing more from here on
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 1; }));
  const std::string payload = R"({"target":1,"pad":")" + std::string(2 << 10, 'p') + "\"}";
  std::size_t published = 0;
  while (eng->Bus.Subscribers() == 1 && published < 700'000) {
    eng->Bus.Publish("result", payload);
    published += payload.size();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(eng->Bus.Subscribers(), 0u) << published << " bytes published";
  EXPECT_TRUE(idle->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return logged("slow reader disconnected"); }));
}

TEST_F(StreamTest, ShutdownEndsStreams) {
  serve();
  const std::string all = token(store::Global());
  auto c = open(all);
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 1; }));
  base.cancel();
  EXPECT_TRUE(c->closed_by_peer());
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 0; }));
}

// Each account holds a bounded number of streams: one more is refused with 429 while another
// account still connects, and a stream given up frees its place.
TEST_F(StreamTest, StreamsPerAccountAreBounded) {
  srv->StreamKeepAlive = 50ms;
  srv->StreamsPerAccount = 3;
  serve();
  const std::string one = token(scope_of("host", {web1}, false));
  const std::string two = token(scope_of("host", {web1}, false));
  std::vector<std::unique_ptr<kestrane::support::RawClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(open(one));
  auto refused = [&](const std::string& tok) {
    kestrane::support::RawClient c(server->address());
    EXPECT_TRUE(c.send("GET /api/v1/stream HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + tok +
                       "\r\n\r\n"));
    auto head = c.read_head();
    return head && head->status == 429;
  };
  EXPECT_TRUE(refused(one));
  auto other = open(two);
  // Each stream subscribes just after its opening block is sent.
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 4u; }));
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 3u; }));
  held.push_back(open(one));
  EXPECT_TRUE(refused(one));
}

// A customer's tokens share one bound of streams, whatever their number; behind one address
// each customer has a bound of its own, and so does each limited account or token of no
// customer, so that one owner's streams never refuse another's; the operators still connect.
TEST_F(StreamTest, StreamsPerCustomerAndAddressAreBounded) {
  srv->StreamKeepAlive = 50ms;
  srv->StreamsPerTree = 3;
  srv->StreamsPerAddress = 3;
  const auto customer = [&](const char* name) {
    store::Customer made;
    made.Kind = "customer";
    made.Name = name;
    const auto c = store::CreateCustomer(*st, store::Global(), made, now);
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->ID : 0;
  };
  const std::int64_t acme = customer("Acme");
  const std::int64_t bravo = customer("Bravo");
  serve();
  std::vector<std::unique_ptr<kestrane::support::RawClient>> held;
  auto status = [&](const std::string& tok) {
    kestrane::support::RawClient c(server->address());
    EXPECT_TRUE(c.send("GET /api/v1/stream HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + tok +
                       "\r\n\r\n"));
    auto head = c.read_head();
    return head ? head->status : 0;
  };
  // Acme's accounts fill their tree's bound, and their share of the address's.
  for (int i = 0; i < 3; ++i) held.push_back(open(token(scope_of("customer", {acme}, false))));
  EXPECT_EQ(status(token(scope_of("customer", {acme}, false))), 429);
  // Bravo, from the same address, is not refused for Acme's streams.
  held.push_back(open(token(scope_of("customer", {bravo}, false))));
  // Host scopes lie in no customer tree: behind the address each such token counts apart, so
  // one fills its own share and the next ones still connect.
  const std::string office = token(scope_of("host", {web1}, false));
  for (int i = 0; i < 3; ++i) held.push_back(open(office));
  EXPECT_EQ(status(office), 429);
  for (int i = 0; i < 5; ++i) held.push_back(open(token(scope_of("host", {web1}, false))));
  held.push_back(open(token(scope_of("customer", {bravo}, false))));
  held.push_back(open(token(store::Global())));
  ASSERT_TRUE(eventually([&] { return eng->Bus.Subscribers() == 14u; }));
}

}  // namespace
}  // namespace kestrane::api::testing
