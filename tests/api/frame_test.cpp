// The frame: who a request is, what a read-only actor may reach, how failures and replies are
// written.
#include "api/fixture.hpp"
#include "platform/http/server.hpp"
#include "store/access/audit.hpp"
#include "store/history/events.hpp"
#include "support/raw_http.hpp"

namespace kestrane::api::testing {
namespace {

using namespace std::chrono_literals;

// Exercises the layer between a request and its handler: credentials, the write flag, the audit
// trail, error replies and the router's own answers. Most tests go through call(), which runs
// srv->handler() in process and returns the recorded reply; three hand errors straight to fail()
// on a recorder, and one puts the same handler behind a listening server. Time comes from the
// fixture's now, which both the server and the session lookup read, so moving it ages tokens and
// sessions together. Tests that replace srv->Now change the server's clock only.
constexpr const char* kRequired = "a token is required (Authorization: Bearer …)";

// The cases fix who decides. An Authorization value that starts with "Bearer" settles the matter
// alone, even beside a good cookie: "Bearer kt_nope" with a valid session is 401. Any other value
// is passed over, so "bearer" with the same session is 200. Only after that do the session's extra
// header and the write flag count.
TEST_F(APITest, AuthenticationAndWriteFlag) {
  const std::string rw = token(store::Global());
  const std::string ro = token(scope_of("global", {}, false), "");
  const std::string revoked = token(store::Global(), "old");
  // lastTokenID is the ID of the latest token made, so this must stay directly after the "old"
  // token; another token() call in between would get the wrong one revoked.
  ASSERT_TRUE(store::RevokeToken(*st, store::Global(), lastTokenID, now));
  // Expires at 1'750'000'001, and the jump below takes the clock to 1'750'000'010. Sessions last
  // an hour, so the two cookies outlive the jump.
  const std::string expired = token(store::Global(), "gone", now + 1s);
  const std::string ck_rw = cookie("ann", store::Global());
  const std::string ck_ro = cookie("bob", scope_of("global", {}, false));
  now += 10s;  // the expired token's time has come

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string error;  // "" when the handler was reached (501, 400 or 200)
    // Checked both ways: the header must be there when true and absent when false. It goes with
    // requests where no credential was recognised; a token that was presented and refused gets a
    // 401 without it.
    bool challenge = false;
  };
  // A 400 here is proof of passage: the request got through authentication and the write flag, and
  // only its empty body was refused. For sessions, GET is free of X-Requested-With but HEAD is
  // not, and an empty value counts as missing. PUT /channels/ops does not carry the write flag, so
  // a read-only token gets 400 there, against 403 on PUT /hosts/web1.
  const std::vector<Case> cases = {
      {"no credentials", "GET", "/version", {}, 401, kRequired, true},
      {"token", "GET", "/version", {{"Authorization", "Bearer " + rw}}, 200, ""},
      {"token with blanks around",
       "GET",
       "/version",
       {{"Authorization", "Bearer   " + rw + "  "}},
       200,
       ""},
      {"unknown token",
       "GET",
       "/version",
       {{"Authorization", "Bearer kt_nope"}},
       401,
       "invalid token"},
      {"not a token", "GET", "/version", {{"Authorization", "Bearer abc"}}, 401, "invalid token"},
      {"revoked",
       "GET",
       "/version",
       {{"Authorization", "Bearer " + revoked}},
       401,
       "invalid token"},
      {"expired",
       "GET",
       "/version",
       {{"Authorization", "Bearer " + expired}},
       401,
       "invalid token"},
      {"bearer and blanks only",
       "GET",
       "/version",
       {{"Authorization", "Bearer    "}},
       401,
       "invalid token"},
      {"bad token beside a good cookie",
       "GET",
       "/version",
       {{"Authorization", "Bearer kt_nope"}, {"Cookie", ck_rw}},
       401,
       "invalid token"},
      {"lower-case bearer is no token",
       "GET",
       "/version",
       {{"Authorization", "bearer " + rw}},
       401,
       kRequired,
       true},
      // The HTTP layer drops a field value's trailing blanks: this is what "Bearer " and
      // "Bearer    " look like once parsed, and a session does not rescue an empty token.
      {"bare Bearer beside a good cookie",
       "GET",
       "/version",
       {{"Authorization", "Bearer"}, {"Cookie", ck_rw}},
       401,
       "invalid token"},
      {"bearer blanks beside a good cookie",
       "POST",
       "/monitors",
       {{"Authorization", "Bearer   "}, {"Cookie", ck_rw}, {"X-Requested-With", "fetch"}},
       401,
       "invalid token"},
      {"lower-case bearer falls to the cookie",
       "GET",
       "/version",
       {{"Authorization", "bearer"}, {"Cookie", ck_rw}},
       200,
       ""},
      {"cookie GET", "GET", "/version", {{"Cookie", ck_rw}}, 200, ""},
      {"cookie HEAD needs the header",
       "HEAD",
       "/version",
       {{"Cookie", ck_rw}},
       403,
       "session writes need X-Requested-With"},
      {"cookie POST without header",
       "POST",
       "/monitors",
       {{"Cookie", ck_rw}},
       403,
       "session writes need X-Requested-With"},
      {"cookie POST with empty header",
       "POST",
       "/monitors",
       {{"Cookie", ck_rw}, {"X-Requested-With", ""}},
       403,
       "session writes need X-Requested-With"},
      {"cookie POST with header",
       "POST",
       "/monitors",
       {{"Cookie", ck_rw}, {"X-Requested-With", "fetch"}},
       400,  // reached: the empty body is refused
       ""},
      {"read-only cookie on a write route",
       "POST",
       "/monitors",
       {{"Cookie", ck_ro}, {"X-Requested-With", "fetch"}},
       403,
       "read-only scope"},
      {"unknown cookie",
       "GET",
       "/version",
       {{"Cookie", "kestrane_session=nope"}},
       401,
       kRequired,
       true},
      {"read-only token on a write route",
       "PUT",
       "/hosts/web1",
       {{"Authorization", "Bearer " + ro}},
       403,
       "read-only scope"},
      {"read-only token on a write-free change",
       "PUT",
       "/channels/ops",
       {{"Authorization", "Bearer " + ro}},
       400,  // reached: the empty body is refused before the handler's own scope test
       ""},
      {"writing token on a write route",
       "PUT",
       "/hosts/web1",
       {{"Authorization", "Bearer " + rw}},
       400,  // reached: the empty body is refused
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.method, "/api/v1" + c.path, c.headers);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.headers.has("WWW-Authenticate"), c.challenge);
    if (c.challenge) {
      EXPECT_EQ(r.headers.get("WWW-Authenticate"), "Bearer realm=\"kestrane\"");
    }
    if (!c.error.empty()) {
      // Compares the whole object, so an extra key in an error reply fails too.
      EXPECT_EQ(r.value(), json({{"error", c.error}, {"status", c.code}}));
    }
    if (c.code == 501) {
      EXPECT_EQ(r.value(), json({{"error", "not implemented yet"}, {"status", 501}}));
    }
    // Applies to accepted and refused requests alike.
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
  }
}

// Over a real connection the blanks after "Bearer" never reach the handler; the empty token
// must still be refused, session or not.
TEST_F(APITest, BlankBearerOverTheWireIsAnInvalidToken) {
  const std::string ck = cookie("ann", store::Global());
  http::ServerOptions o;
  // Port 0 lets the system pick a free port, so the real address is known only once the server has
  // started and is read from server.address().
  o.address = "127.0.0.1:0";
  o.logger = &log;
  http::Mount m;
  m.name = "api";
  m.prefix = "/api/v1/";
  // The same handler that call() uses, so any difference in outcome comes from the HTTP parsing in
  // front of it.
  m.handler = srv->handler();
  http::Server server(o, std::vector<http::Mount>{m});
  auto started = server.start();
  ASSERT_TRUE(started) << started.error().message();
  for (const std::string value : {"Bearer ", "Bearer    ", "Bearer \t "}) {
    SCOPED_TRACE(value);
    kestrane::support::RawClient c(server.address());
    // The cookie is valid on purpose: if the emptied token were taken for no token at all, the
    // session would answer with 200.
    auto r = c.request("GET", "/api/v1/version",
                       "Authorization: " + value + "\r\nCookie: " + ck + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("WWW-Authenticate"), "");
    EXPECT_EQ(json::parse(r->body, nullptr, false),
              json({{"error", "invalid token"}, {"status", 401}}));
  }
  // Stops the server while srv, which supplied the handler, still exists; TearDown destroys srv
  // after this body returns.
  server.close();
}

TEST_F(APITest, ActorNamesAndAudit) {
  // The actor's name is what the audit trail records: a label, or "token " and the prefix.
  const std::string labelled = token(store::Global(), "deploy");
  const std::string bare = token(store::Global(), "");
  std::vector<std::string> names;
  // Adds a route to the running server, which call() can reach at once. It is registered without
  // the write flag, and its handler records the actor it was given and writes one audit event per
  // request.
  srv->handle("GET", "/whoami", "test", "who", false,
              [&](http::ResponseWriter& w, http::Request&, const Actor& a) {
                names.push_back(a.Name);
                srv->audit(a, "test.who", "host", 7, json{{"k", 1}});
                srv->json(w, 200, JSON{{"user", a.User}});
              });
  EXPECT_EQ(call("GET", "/api/v1/whoami", {{"Authorization", "Bearer " + labelled}}).code, 200);
  EXPECT_EQ(call("GET", "/api/v1/whoami", {{"Authorization", "Bearer " + bare}}).code, 200);
  const std::string ck = cookie("carol", store::Global());
  EXPECT_EQ(call("GET", "/api/v1/whoami", {{"Cookie", ck}}).code, 200);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "deploy");
  // An unlabelled token is named by the first 11 characters of its secret, enough to tell tokens
  // apart in the trail without recording the whole secret.
  EXPECT_EQ(names[1], "token " + bare.substr(0, 11));
  EXPECT_EQ(names[2], "carol");

  store::EventFilter f;
  f.AuditOnly = true;
  auto evs = store::Events(*st, store::Global(), f);
  ASSERT_TRUE(evs);
  // Exactly three, one per request: the tokens and the account made above through the store leave
  // no audit events of their own.
  ASSERT_EQ(evs->size(), 3u);
  // Events come newest first, so index 0 is the last request, the one made with carol's cookie.
  EXPECT_EQ((*evs)[0].Actor, "carol");
  EXPECT_EQ((*evs)[0].Summary, "test.who");
  EXPECT_EQ((*evs)[0].SubjectID, 7);

  // A refused audit never fails the request: the zero time is refused by the store.
  srv->Now = [] { return base::Time{}; };
  // The token has no expiry, so it still authenticates with the server's clock at the zero time,
  // and the handler gets as far as the audit call. The 200 shows that the handler carried on, and
  // the log line is the only trace of the failure.
  Reply r = call("GET", "/api/v1/whoami", {{"Authorization", "Bearer " + labelled}});
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(logged("msg=audit"));
}

// The status comes from the error's kind, which survives wrapping. Each wrap puts its text in
// front, so NotFound wrapped with "host #3" and then "site a.example" reads "site a.example: host
// #3: not found" and is still 404. Errors made with msg() carry no such kind and end as 500, as
// does a cancelled one.
TEST_F(APITest, FailMapsKindsToStatuses) {
  struct Case {
    base::Error err;
    int code;
  };
  const std::vector<Case> cases = {
      {base::Error::NotFound().wrap("token"), 404},
      {base::Error::NotFound().wrap("host #3").wrap("site a.example"), 404},
      {base::Error::Conflict().wrap("user bob"), 409},
      {base::Error::ReadOnly(), 403},
      {base::Error::Forbidden().wrap("host web1"), 403},
      {base::Error::Invalid().wrap("window #2: it must end after it starts"), 400},
      {bad("name: a name is required"), 400},
      {base::Error::msg("store: kestrane.db: disk I/O error"), 500},
      {base::Error::Canceled(), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    http::Recorder rec;
    srv->fail(rec, c.err);
    EXPECT_EQ(rec.code(), c.code);
    EXPECT_EQ(json::parse(rec.body()), json({{"error", c.err.message()}, {"status", c.code}}));
  }
  EXPECT_TRUE(logged("msg=api err=\"store: kestrane.db: disk I/O error\""));
  // The count covers the whole life of the fixture, so it also requires that setting up the store,
  // engine and server logs nothing.
  EXPECT_EQ(lines().size(), 2u);  // only the two 500s were logged
}

TEST_F(APITest, FailureAnswersKeepTheServersPathsToTheLog) {
  // The answer names the failure and the file; where the server keeps it stays in the log.
  struct Case {
    std::string err, answer;
  };
  // An absolute path shrinks to its last component and the text around it stays, quotes included:
  // "/tmp/state/x.db: disk I/O error" becomes "x.db: disk I/O error". The last case guards the
  // other side, since the slashes inside a URL must not be taken for a server path.
  const std::vector<Case> cases = {
      {"store: /var/lib/kestrane/results/3/2026-03.db: database is locked",
       "store: 2026-03.db: database is locked"},
      {"open \"/srv/state/kestrane.db\": permission denied",
       "open \"kestrane.db\": permission denied"},
      {"/tmp/state/x.db: disk I/O error", "x.db: disk I/O error"},
      {"results: target 3 at https://example.com/a/b: failed",
       "results: target 3 at https://example.com/a/b: failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    http::Recorder rec;
    srv->fail(rec, base::Error::msg(c.err));
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(json::parse(rec.body())["error"], c.answer);
  }
  // The log keeps the full path, so an operator can still find the file that the answer only
  // names.
  EXPECT_TRUE(logged("/var/lib/kestrane/results/3/2026-03.db: database is locked"));
}

TEST_F(APITest, RepliesFollowOneConvention) {
  http::Recorder rec;
  srv->fail(rec, base::Error::NotFound().wrap("site <a&b>"));
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.body(), "{\"error\":\"site <a&b>: not found\",\"status\":404}\n");

  // Maps sorted, records in declared order, invalid UTF-8 replaced rather than thrown.
  JSON rec_order;
  // Inserted as z, a, m and expected back in that order, because JSON keeps insertion order. The
  // nested nlohmann::json sorts its keys, so b, a comes out as a, b.
  rec_order["z"] = 1;
  // The byte 0xFF can't occur in UTF-8. With default settings nlohmann's dump() throws on it; here
  // it must become U+FFFD, the bytes EF BF BD.
  rec_order["a"] = std::string("\xff ok");
  rec_order["m"] = nlohmann::json{{"b", 1}, {"a", 2}};
  EXPECT_EQ(encode(rec_order), "{\"z\":1,\"a\":\"\xEF\xBF\xBD ok\",\"m\":{\"a\":2,\"b\":1}}\n");
}

TEST_F(APITest, RouterAnswersWhatNoRouteMatches) {
  const std::string rw = token(store::Global());
  Reply r = call("GET", "/api/v1/nowhere", {{"Authorization", "Bearer " + rw}});
  EXPECT_EQ(r.code, 404);
  // Plain text, unlike the JSON errors that routes write, which is how the two kinds of 404 can be
  // told apart.
  EXPECT_EQ(r.body, "404 page not found\n");
  r = call("PATCH", "/api/v1/hosts/web1", {{"Authorization", "Bearer " + rw}});
  EXPECT_EQ(r.code, 405);
  // Looks only for PUT within the list, so the order and the other methods allowed on the path are
  // left open.
  EXPECT_NE(r.headers.get("Allow").find("PUT"), std::string_view::npos);
  // A literal segment beats a wildcard; GET serves HEAD.
  r = call("HEAD", "/api/v1/version", {{"Authorization", "Bearer " + rw}});
  // A token needs no X-Requested-With for HEAD, whereas the same request with a session cookie is
  // refused with 403.
  EXPECT_EQ(r.code, 200);
  // The route's own answer for a host that does not exist, not the router's.
  r = call("GET", "/api/v1/hosts/web1/metrics/users", {{"Authorization", "Bearer " + rw}});
  EXPECT_EQ(r.code, 404);
  // This test stores no host, so the lookup of web1 fails. The JSON error naming the host proves
  // that the route matched and its handler ran.
  EXPECT_EQ(r.value()["error"], "host web1: not found");
}

}  // namespace
}  // namespace kestrane::api::testing
