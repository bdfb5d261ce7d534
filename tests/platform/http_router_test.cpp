/*
 * Registers small sets of patterns on a Router, passes hand-built requests through it into a
 * Recorder and compares status, headers and body. The handlers that routes() installs echo their
 * own pattern, so a wrong choice of route shows in the body. Further tests mount one router in
 * another and offer patterns that must be refused. The last two use no router: they check how a
 * request's query, form and cookies are read, and how headers, Set-Cookie lines and cleaned paths
 * come out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/router.hpp"

namespace kestrane::platform::http {
namespace {

// Each route answers with its own pattern and the path values it saw.
Router routes(const std::vector<std::string>& patterns) {
  Router r;
  for (const auto& p : patterns) {
    // A refused pattern fails here, by name, rather than later as a puzzling 404. It is EXPECT
    // because gtest's ASSERT macros need a function that returns void. The handler holds its own
    // copy of p, as it outlives the loop.
    EXPECT_TRUE(r.handle(p,
                         [p](Request& req, ResponseWriter& w) {
                           std::string out = p;
                           // "rest" is printed even when empty, to show a tail wildcard that
                           // matched nothing. A request for host 3 thus answers "GET
                           // /api/v1/hosts/{id} id=3 rest=", which is one reason the tables
                           // compare only a prefix.
                           for (const char* name : {"id", "name", "rest"}) {
                             if (!req.path_value(name).empty() || name == std::string("rest"))
                               out += std::string(" ") + name + "=" +
                                      std::string(req.path_value(name));
                           }
                           w.write(out);
                         })
                    .has_value())
        << p;
  }
  return r;
}

// The body is compared only over the length of body_prefix, so an empty one accepts whatever was
// written.
struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body_prefix;  // the pattern that answered, or the error text
};

TEST(HttpRouter, MatchesMostSpecificPattern) {
  // The patterns overlap on purpose: "/api/v1/hosts/new" also fits {id}, the "/api/v1/" subtree
  // and "/", and the narrowest one must answer.
  Router r = routes({
      "GET /api/v1/hosts/{id}",
      "DELETE /api/v1/hosts/{id}",
      "GET /api/v1/hosts/new",
      "/api/v1/",
      "GET /files/{rest...}",
      "POST /only-post",
      "GET /exact/{$}",
      "/",
      "GET /any/{name}/x",
  });
  // Escapes are decoded once, after the path is split into segments: "%252F" becomes the harmless
  // text "%2F" in an id, while the many-segment {rest...} may take "%2F" as a "/".
  const Case cases[] = {
      {"GET", "/api/v1/hosts/3", 200, "GET /api/v1/hosts/{id} id=3"},
      {"HEAD", "/api/v1/hosts/3", 200, ""},
      {"DELETE", "/api/v1/hosts/3", 200, "DELETE /api/v1/hosts/{id}"},
      {"PUT", "/api/v1/hosts/3", 200, "/api/v1/"},  // the mount takes every method
      {"GET", "/api/v1/hosts/new", 200, "GET /api/v1/hosts/new"},
      {"GET", "/api/v1/hosts/", 200, "/api/v1/"},  // {id} needs a non-empty segment
      {"GET", "/api/v1/other/deep/path", 200, "/api/v1/"},
      {"GET", "/files/a/b%2Fc/d", 200, "GET /files/{rest...} rest=a/b/c/d"},
      {"GET", "/files/", 200, "GET /files/{rest...} rest="},
      {"GET", "/exact/", 200, "GET /exact/{$}"},
      {"GET", "/exact/more", 200, "/"},
      {"GET", "/any/x%20y/x", 200, "GET /any/{name}/x name=x y"},
      // A name is one segment: an encoded "/" inside one is refused, never read in part.
      {"GET", "/any/a.test%2F..%2Fb.test/x", 400, "400 Bad Request: an encoded \"/\" inside"},
      {"DELETE", "/api/v1/hosts/a%2fb", 400, "400 Bad Request: an encoded \"/\" inside"},
      {"GET", "/api/v1/hosts/a%252Fb", 200, "GET /api/v1/hosts/{id} id=a%2Fb"},
      {"GET", "/nothing", 200, "/"},
      {"GET", "/api/v1/hosts/3?x=1", 200, "GET /api/v1/hosts/{id} id=3"},
  };
  for (const auto& c : cases) {
    Request req(c.method, c.target);
    Recorder w;
    r.serve(req, w);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.target;
    // For HEAD only the status is compared.
    if (c.method != "HEAD") {
      EXPECT_EQ(w.body().substr(0, c.body_prefix.size()), c.body_prefix)
          << c.method << " " << c.target;
    }
  }
}

// Routes are looked up by their first segment: one that begins with a literal and one that
// begins with a wildcard must still meet over a request, for the choice and for Allow.
TEST(HttpRouter, LiteralAndWildcardFirstSegmentsMeet) {
  // GET /a/x must fall to the wildcard route, since the literal one takes only POST. PUT /a/x fits
  // neither, and its Allow has to join the methods of both: POST from the literal, GET and with it
  // HEAD from the wildcard.
  Router r =
      routes({"GET /{name}/x", "POST /a/x", "GET /a%20b/{id}", "DELETE /{name}/y", "GET /a/y"});
  struct C {
    std::string method, target;
    int status;
    std::string body_prefix, allow;
  } cases[] = {
      {"GET", "/a/x", 200, "GET /{name}/x name=a", ""},
      {"POST", "/a/x", 200, "POST /a/x", ""},
      {"PUT", "/a/x", 405, "", "GET, HEAD, POST"},
      {"GET", "/zz/x", 200, "GET /{name}/x name=zz", ""},
      {"GET", "/a%20b/7", 200, "GET /a%20b/{id} id=7", ""},
      {"GET", "/a/y", 200, "GET /a/y", ""},
      {"DELETE", "/a/y", 200, "DELETE /{name}/y name=a", ""},
      {"PUT", "/a/y", 405, "", "DELETE, GET, HEAD"},
      {"GET", "/a", 404, "", ""},
  };
  for (const auto& c : cases) {
    Request req(c.method, c.target);
    Recorder w;
    r.serve(req, w);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body().substr(0, c.body_prefix.size()), c.body_prefix)
        << c.method << " " << c.target;
    // This runs for served requests too, so a successful answer must not carry an Allow header.
    EXPECT_EQ(std::string(w.headers().get("Allow")), c.allow) << c.method << " " << c.target;
  }
}

TEST(HttpRouter, NotFoundAndMethodNotAllowed) {
  // A path known under other methods gives 405 and one known under none gives 404. "/b" is
  // redirected because the subtree "/b/" exists, whereas "/a" is not, as "/a/{id}" is no subtree.
  // The Allow list is sorted, and GET brings HEAD along.
  Router r = routes({"GET /a/{id}", "POST /a/{id}", "GET /b/", "PUT /c"});
  struct C {
    std::string method, target;
    int status;
    std::string allow;
  } cases[] = {
      {"DELETE", "/a/1", 405, "GET, HEAD, POST"},
      {"GET", "/c", 405, "PUT"},
      {"GET", "/zzz", 404, ""},
      {"GET", "/a", 404, ""},
      {"GET", "/b", 301, ""},  // to the subtree
  };
  for (const auto& c : cases) {
    Request req(c.method, c.target);
    Recorder w;
    r.serve(req, w);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(std::string(w.headers().get("Allow")), c.allow) << c.target;
  }
  Request req("GET", "/zzz");
  Recorder w;
  r.serve(req, w);
  // These are the answers of a router on which no error handler was set.
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HttpRouter, CustomErrorHandlersAndRedirects) {
  Router r = routes({"GET /a/{id}", "GET /dir/"});
  r.set_not_found([](Request&, ResponseWriter& w) { reply(w, 404, "application/json", "{}"); });
  r.set_method_not_allowed(
      [](Request&, ResponseWriter& w) { reply(w, 405, "application/json", "{\"m\":1}"); });
  {
    Request req("GET", "/none");
    Recorder w;
    r.serve(req, w);
    EXPECT_EQ(w.body(), "{}");
  }
  {
    Request req("POST", "/a/1");
    Recorder w;
    r.serve(req, w);
    EXPECT_EQ(w.code(), 405);
    // The custom handler sets no Allow header itself; the router has to supply it.
    EXPECT_EQ(w.headers().get("Allow"), "GET, HEAD");
    EXPECT_EQ(w.body(), "{\"m\":1}");
  }
  // Both kinds of redirect are covered: to the cleaned path, as "//a//1" goes to "/a/1", and to
  // the subtree's trailing slash. The query must survive each, so "/dir?q=1" becomes "/dir/?q=1"
  // with the slash before the "?".
  for (auto [target, location] :
       std::vector<std::pair<std::string, std::string>>{{"/a/../dir/x", "/dir/x"},
                                                        {"//a//1", "/a/1"},
                                                        {"/dir", "/dir/"},
                                                        {"/dir?q=1", "/dir/?q=1"},
                                                        {"/a/./1?x", "/a/1?x"}}) {
    Request req("GET", target);
    Recorder w;
    r.serve(req, w);
    EXPECT_EQ(w.code(), 301) << target;
    EXPECT_EQ(w.headers().get("Location"), location) << target;
  }
}

TEST(HttpRouter, MountedRouterKeepsThePath) {
  // The inner router sees the full path, so its patterns repeat the prefix it is mounted under.
  Router api = routes({"GET /api/v1/hosts/{id}"});
  api.set_not_found([](Request&, ResponseWriter& w) { reply(w, 404, "application/json", "{}"); });
  Router root = routes({"/"});
  ASSERT_TRUE(root.mount("/api/v1/", api.handler()));
  // The root wrapper sets the build header on every answer, 404s of the mount included.
  Handler wrapped = [h = root.handler()](Request& r, ResponseWriter& w) {
    // Set before the inner handler runs, so the header is there whatever that handler writes.
    w.headers().set("X-Kestrane-Build", "0.1.0+abc");
    h(r, w);
  };
  {
    Request req("GET", "/api/v1/hosts/9");
    Recorder w;
    wrapped(req, w);
    EXPECT_EQ(w.body(), "GET /api/v1/hosts/{id} id=9 rest=");
    EXPECT_EQ(w.headers().get("X-Kestrane-Build"), "0.1.0+abc");
  }
  {
    Request req("GET", "/api/v1/none");
    Recorder w;
    wrapped(req, w);
    // Once the mount has taken the path, its own not-found handler answers; the request doesn't
    // fall back to the root's "/" route.
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(), "{}");
    EXPECT_EQ(w.headers().get("X-Kestrane-Build"), "0.1.0+abc");
  }
  {
    Request req("GET", "/console");
    Recorder w;
    wrapped(req, w);
    EXPECT_EQ(w.body().substr(0, 1), "/");
  }
}

TEST(HttpRouter, RefusesBadAndDuplicatePatterns) {
  Router r;
  ASSERT_TRUE(r.handle("GET /a/{id}", [](Request&, ResponseWriter&) {}));
  EXPECT_TRUE(r.check());
  // In turn: the same shape as a registered route under another wildcard name, no leading slash, a
  // name used twice, a tail wildcard before the end, a wildcard filling only part of a segment, a
  // lower-case method, an empty segment, and {$} before the end.
  for (const char* bad : {"GET /a/{other}", "a/b", "GET /x/{id}/{id}", "GET /x/{r...}/y",
                          "GET /x/a{b}", "get /x", "GET /x//y", "GET /{$}/a"}) {
    auto res = r.handle(bad, [](Request&, ResponseWriter&) {});
    EXPECT_FALSE(res) << bad;
    if (!res) {
      EXPECT_TRUE(res.error().is(base::ErrKind::invalid)) << bad;
    }
  }
  // The router remembers a refusal, so one check() after all registrations reveals a failure even
  // if a handle result went unread.
  EXPECT_FALSE(r.check());
  // A mount prefix must end with a slash.
  EXPECT_FALSE(r.mount("/no-slash", [](Request&, ResponseWriter&) {}));
}

TEST(HttpRequest, QueryFormCookiesAndPaths) {
  Request req("POST", "/p%20q/x?a=1&b=two+words&a=3&e=%zz");
  EXPECT_EQ(req.path(), "/p q/x");
  EXPECT_EQ(req.raw_path(), "/p%20q/x");
  EXPECT_TRUE(req.query().empty());  // a bad escape spoils the whole query
  Request ok("POST", "/x?a=1&b=two+words&a=3");
  EXPECT_EQ(ok.query_value("b"), "two words");
  EXPECT_EQ(ok.query().all("a"), (std::vector<std::string>{"1", "3"}));
  ok.headers().add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  ok.set_body("a=body&c=%C3%A9");
  auto form = ok.form();
  ASSERT_TRUE(form);
  // Body values come before the query's for the same name: "a" holds "body", then 1 and 3, which
  // makes the three counted below.
  EXPECT_EQ(form->get("a"), "body");
  EXPECT_EQ(form->get("c"), "\xC3\xA9");
  EXPECT_EQ(form->all("a").size(), 3u);
  ok.set_body("a=%zz");
  EXPECT_FALSE(ok.form());
  // A ";" does not separate pairs; it makes the whole form fail.
  ok.set_body("a=1;b=2");
  EXPECT_FALSE(ok.form());

  Request c("GET", "/");
  // Quotes around a value are taken off, the malformed pair must not disturb its neighbours, and
  // cookies from a second Cookie line are found as well.
  c.headers().add("Cookie", "kestrane_session=abc123; other=\"q\"; bad name=x");
  c.headers().add("Cookie", "third=3");
  EXPECT_EQ(c.cookie("kestrane_session"), "abc123");
  EXPECT_EQ(c.cookie("other"), "q");
  EXPECT_EQ(c.cookie("third"), "3");
  EXPECT_FALSE(c.cookie("missing"));
  c.set_client("::1", 5000);
  EXPECT_EQ(c.remote_addr(), "[::1]:5000");
}

TEST(HttpHeaders, CaseInsensitiveAndSetCookie) {
  Headers h;
  h.add("X-A", "1");
  h.add("x-a", "2");
  // get returns the first value added, whatever the case of the name, and set below replaces both.
  EXPECT_EQ(h.get("X-a"), "1");
  EXPECT_EQ(h.values("x-A").size(), 2u);
  h.set("X-A", "3");
  EXPECT_EQ(h.values("x-a").size(), 1u);
  EXPECT_EQ(h.get("x-a"), "3");
  h.remove("X-A");
  EXPECT_FALSE(h.has("x-a"));

  // The ";", CR and LF in the value would end the attribute or the header line, so they are
  // dropped and "v;\r\nx" is written as "vx". An empty domain and an unset expiry write no
  // attribute.
  SetCookie c{.name = "s",
              .value = "v;\r\nx",
              .path = "/",
              .domain = "",
              .max_age = 60,
              .expires_unix = std::nullopt,
              .secure = true,
              .http_only = true,
              .same_site = "Lax"};
  EXPECT_EQ(format_set_cookie(c), "s=vx; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=Lax");
  // A trailing slash is kept, and ".." at the root stays at the root.
  EXPECT_EQ(clean_path("/a/b/../c/./d/"), "/a/c/d/");
  EXPECT_EQ(clean_path("/../.."), "/");
}

}  // namespace
}  // namespace kestrane::platform::http
