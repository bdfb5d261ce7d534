// The HTTP check against a real nginx on 127.0.0.2 (plain, TLS and HTTP/2 with a test CA) and
// against small in-test peers that stall or answer badly.
#include "checks/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "peers/dns_server.hpp"
#include "peers/http_receiver.hpp"
#include "peers/nginx.hpp"
#include "peers/tcp_server.hpp"
#include "peers/test_ca.hpp"
#include "platform/net/dns_stub.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the HTTP check against live servers on loopback addresses and judges the outcome it
// returns. The suite sets up once: a temporary directory, a test CA that becomes the trust store,
// certificates with different defects, and one nginx whose ports are kept in the shared Site. The
// certificates and ports have to exist before the configuration text is built, and nginx starts
// last. Each test then forms an address with url(), calls run() with parameters and options, and
// reads the outcome's result, hops, headers, body or certificate. Tests about stalled, malformed
// or endless answers start their own small peer instead.
struct Site {
  int plain = 0, old = 0, good = 0, soon = 0, expired = 0, wrong = 0, self = 0, partial = 0;
};

// The servers are static members shared by the tests of this fixture, so nginx starts once and not
// per test. Tests only read them; anything a test needs to change belongs in its own Options or
// peer.
class HTTPCheck : public ::testing::Test {
 protected:
  static inline std::unique_ptr<support::TempDir> files;
  static inline std::unique_ptr<peers::TestCA> ca;
  static inline std::unique_ptr<peers::Nginx> nginx;
  static inline Site port;

  static void SetUpTestSuite() {
    files = std::make_unique<support::TempDir>();
    ca = std::make_unique<peers::TestCA>(*files);
    // Both verifiers (curl's and the chain check) read the trust store from here.
    ::setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);
    nginx = std::make_unique<peers::Nginx>("127.0.0.2");
    peers::CertSpec base;
    base.dns = {"localhost"};
    base.ips = {"127.0.0.2"};
    auto good = ca->issue("good", base);
    peers::CertSpec soon = base;
    // Valid from 80 days ago until 10 days and one hour from now. The spare hour keeps the whole
    // days left at 10 while the suite runs.
    soon.from = -80L * 86400;
    soon.to = 10L * 86400 + 3600;
    auto soon_c = ca->issue("soon", soon);
    peers::CertSpec expired = base;
    // Ended 10 days ago, which the insecure test later reads back as -10 days left.
    expired.from = -100L * 86400;
    expired.to = -10L * 86400;
    auto expired_c = ca->issue("expired", expired);
    peers::CertSpec wrong = base;
    // Trusted and in date, but issued for another name and for no address, so just the host match
    // fails.
    wrong.dns = {"other.example"};
    wrong.ips = {};
    auto wrong_c = ca->issue("wrong", wrong);
    peers::CertSpec self = base;
    self.self_signed = true;
    auto self_c = ca->issue("self", self);
    peers::CertSpec partial = base;
    // Signed through an intermediate that the server does not send, so a client holding only the
    // root cannot complete the chain.
    partial.with_intermediate = true;
    partial.send_chain = false;
    auto partial_c = ca->issue("partial", partial);

    std::string body_dir = files->path().string() + "/www";
    // 20 MiB, larger than the roughly 16 MiB the check reads before it stops.
    std::string big(20 << 20, 'x');
    files->write("www/big", big);
    // The word starts at byte 70000, past the 65536 bytes of body that the check keeps.
    files->write("www/late", std::string(70000, 'a') + "needle");
    // A string that never closes: a JSON parser's error quotes all of it.
    files->write("www/unclosed", "\"" + std::string(60000, 'a'));
    port.plain = nginx->new_port();
    std::string a = nginx->addr();
    std::string plain =
        "server {\n listen " + a + ":" + std::to_string(port.plain) +
        ";\n listen 127.0.0.4:" + std::to_string(port.plain) + ";\n root " + body_dir +
        ";\n"
        " location = / { return 301 /x; }\n"
        " location = /x { return 200 'hello'; }\n"
        " location = /r3 { return 302 /r2; }\n"
        " location = /r2 { return 302 /r1; }\n"
        " location = /r1 { return 302 /x; }\n"
        " location = /busy { add_header Retry-After 120 always; return 503 'busy'; }\n"
        " location = /denied { return 403; }\n"
        " location = /teapot { return 418; }\n"
        " location = /json { default_type application/json; return 200 "
        "'{\"a\":{\"b\":[1,2,3]},\"n\":1000000}'; }\n"
        " location = /private { return 301 http://10.0.0.1/; }\n"
        " location = /ftp { return 301 ftp://files.example/x; }\n"
        " location = /elsewhere { return 302 http://127.0.0.4:" +
        std::to_string(port.plain) +
        "/echo; }\n"
        " location = /same { return 302 /echo; }\n"
        " location = /named { return 302 http://www.named.test:" +
        std::to_string(port.plain) +
        "/echo; }\n"
        " location = /echo { return 200 'auth=$http_authorization "
        "cookie=$http_cookie host=$host'; }\n"
        " location = /big { }\n location = /late { }\n location = /unclosed { }\n"
        // Every hop a new address, one letter longer, without end.
        " location ~ ^/grow(x*)$ { return 302 /grow$1x; }\n"
        "}\n";
    std::string tls;
    // Assigns the port through the reference and appends one server block. The blocks differ in
    // port and certificate, so a differing verdict comes from the certificate.
    auto tls_server = [&](int& p, const peers::Issued& c) {
      p = nginx->new_port();
      tls += "server {\n listen " + a + ":" + std::to_string(p) + " ssl http2;\n ssl_certificate " +
             c.cert + ";\n ssl_certificate_key " + c.key +
             ";\n ssl_protocols TLSv1.2 TLSv1.3;\n location / { return 200 'secure hello'; }\n}\n";
    };
    // Has its own block because it speaks TLS 1.0 only and without HTTP/2. OpenSSL's security
    // level is lowered to 0 because higher levels can rule that version out.
    port.old = nginx->new_port();
    tls += "server {\n listen " + a + ":" + std::to_string(port.old) + " ssl;\n ssl_certificate " +
           good.cert + ";\n ssl_certificate_key " + good.key +
           ";\n ssl_protocols TLSv1;\n ssl_ciphers DEFAULT@SECLEVEL=0;\n"
           " location / { return 200 'old hello'; }\n}\n";
    tls_server(port.good, good);
    tls_server(port.soon, soon_c);
    tls_server(port.expired, expired_c);
    tls_server(port.wrong, wrong_c);
    tls_server(port.self, self_c);
    tls_server(port.partial, partial_c);
    // Everything is gathered into one configuration before the start, so a server added after this
    // call would not be served.
    nginx->start(plain + tls);
  }
  static void TearDownTestSuite() {
    // Taken down in reverse: nginx stops before the directory with its pages and certificates is
    // removed.
    nginx.reset();
    ca.reset();
    files.reset();
  }

  Options opts() {
    Options o;
    // Loopback counts as the server's own address, which the guard test relies on for 127.0.0.1.
    o.Own = {*IP::parse("127.0.0.1"), *IP::parse("::1")};
    o.Allow = [](const IP& ip) {
      return ip == *IP::parse("127.0.0.2") || ip == *IP::parse("127.0.0.3") ||
             ip == *IP::parse("127.0.0.4");
    };
    o.Timeout = 10s;
    return o;
  }
  std::string url(int p, const std::string& path = "/", const std::string& scheme = "http") {
    return scheme + "://127.0.0.2:" + std::to_string(p) + path;
  }
  // These checks are expected to give one outcome. If there were none, the test fails at the count
  // and gets an empty outcome instead of reading past the end.
  HTTPOutcome run(HTTPParams p, Options o) {
    auto outs = HTTP(base::Context::background(), std::move(o), std::move(p), base::now());
    EXPECT_EQ(outs.size(), 1u);
    return outs.empty() ? HTTPOutcome{} : outs[0];
  }
  HTTPOutcome run(HTTPParams p) { return run(std::move(p), opts()); }
};

TEST_F(HTTPCheck, RedirectFollowedToKeyword) {
  // The start page answers 301 to /x, which returns "hello": two requests, one redirect and a body
  // of 5 bytes.
  HTTPParams p{.URL = url(port.plain), .Follow = 1, .Keyword = "hello"};
  auto out = run(p);
  const Result& r = out.Result;
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(r.HTTPStatus, 200);
  EXPECT_EQ(r.Redirects, 1);
  EXPECT_EQ(r.Family, 4);
  EXPECT_EQ(r.Pair, "single");
  EXPECT_EQ(r.Address, "127.0.0.2");
  EXPECT_EQ(r.FinalURL, url(port.plain, "/x"));
  EXPECT_EQ(r.Size, 5);
  EXPECT_GT(r.Total.count(), 0);
  auto extra = json::parse(r.Extra);
  EXPECT_EQ(extra["proto"], "HTTP/1.1");
  EXPECT_TRUE(extra["server"].get<std::string>().starts_with("nginx"));
  ASSERT_EQ(extra["hops"].size(), 2u);
  EXPECT_EQ(extra["hops"][0]["status"], 301);
  // The hop records where the redirect led as a full address, not as a bare path.
  EXPECT_EQ(extra["hops"][0]["to"], url(port.plain, "/x"));
  // keys in lexical order
  EXPECT_LT(r.Extra.find("\"content_type\""), r.Extra.find("\"hops\""));
  EXPECT_LT(r.Extra.find("\"proto\""), r.Extra.find("\"server\""));
}

TEST_F(HTTPCheck, RedirectNotFollowedIsAcceptedByDefault) {
  // Follow is left unset, so the 301 is the final answer and counts as ok. Its target is still
  // recorded in the hop.
  auto out = run(HTTPParams{.URL = url(port.plain)});
  EXPECT_EQ(out.Result.Status, "ok");
  EXPECT_EQ(out.Result.HTTPStatus, 301);
  EXPECT_EQ(out.Result.Redirects, 0);
  ASSERT_EQ(out.Hops.size(), 1u);
  EXPECT_EQ(out.Hops[0].To, url(port.plain, "/x"));
}

TEST_F(HTTPCheck, FollowLimitMakesTheLastRedirectFinal) {
  // /r3 leads to /r2 and then /r1, which uses up both follows. The third answer is again a 302,
  // and because following was asked for, ending on a redirect is a failure.
  auto out = run(HTTPParams{.URL = url(port.plain, "/r3"), .Follow = 2});
  EXPECT_EQ(out.Hops.size(), 3u);
  EXPECT_EQ(out.Result.Redirects, 2);
  EXPECT_EQ(out.Result.Status, "down");
  EXPECT_EQ(out.Result.ErrorClass, "http");
  EXPECT_EQ(out.Result.Error, "HTTP 302");
}

TEST_F(HTTPCheck, EndlessRedirectsStopAtTheBoundAndKeepTheEnds) {
  // A follow written before the bound (or by hand) still stops at it; the result keeps the
  // chain's first and last requests and counts them all.
  auto out = run(HTTPParams{.URL = url(port.plain, "/grow"), .Follow = 1'000'000});
  EXPECT_EQ(out.Result.Redirects, kMaxFollow);
  EXPECT_EQ(out.Result.Error, "HTTP 302");
  // The middle of the chain is dropped from the list, while Redirects still counts it.
  ASSERT_EQ(out.Hops.size(), kFirstHops + kLastHops);
  // Request number n, counted from 0, asks for /grow with n letters x, so a stored address tells
  // its place in the chain.
  auto grown = [&](std::size_t n) { return url(port.plain, "/grow" + std::string(n, 'x')); };
  for (std::size_t i = 0; i < kFirstHops; ++i) EXPECT_EQ(out.Hops[i].URL, grown(i));
  for (std::size_t i = 0; i < kLastHops; ++i) {
    // There are kMaxFollow + 1 requests, numbered from 0. The kept tail starts kLastHops before
    // the end, and its last entry is number kMaxFollow.
    const std::size_t n = static_cast<std::size_t>(kMaxFollow) + 1 - kLastHops + i;
    EXPECT_EQ(out.Hops[kFirstHops + i].URL, grown(n));
  }
  EXPECT_EQ(json::parse(out.Result.Extra)["hops"].size(), kFirstHops + kLastHops);
}

TEST_F(HTTPCheck, StatusFailuresAndProblemCodes) {
  struct Case {
    std::string path;
    std::string error;
    std::vector<std::string> problems;
  };
  // Any of these statuses is down, but not each has a problem code: 418 leaves the list empty.
  for (const Case& c : std::vector<Case>{{"/busy", "HTTP 503", {"server-error"}},
                                         {"/denied", "HTTP 403", {"forbidden"}},
                                         {"/teapot", "HTTP 418", {}}}) {
    auto out = run(HTTPParams{.URL = url(port.plain, c.path)});
    EXPECT_EQ(out.Result.Status, "down") << c.path;
    EXPECT_EQ(out.Result.ErrorClass, "http") << c.path;
    EXPECT_EQ(out.Result.Error, c.error);
    EXPECT_EQ(out.Result.Problems, c.problems) << c.path;
  }
  auto busy = run(HTTPParams{.URL = url(port.plain, "/busy")});
  // Fatal, because the loop below dereferences the headers. They and the body are kept for a
  // failed status too, so the wait the server asked for can be read.
  ASSERT_TRUE(busy.Headers.has_value());
  bool retry = false;
  for (const auto& [k, v] : *busy.Headers) retry = retry || (k == "Retry-After" && v == "120");
  EXPECT_TRUE(retry);
  EXPECT_EQ(busy.Body, "busy");
}

TEST_F(HTTPCheck, ContentTests) {
  // A number in the path picks an array element counted from 0: a.b.1 in [1,2,3] is 2.
  auto json_ok =
      run(HTTPParams{.URL = url(port.plain, "/json"), .JSONPath = "a.b.1", .JSONValue = "2"});
  EXPECT_EQ(json_ok.Result.Status, "ok") << json_ok.Result.Error;
  // The number is turned into text before the comparison. One million becomes "1e+06", which does
  // not equal the expected "1000000".
  auto json_big =
      run(HTTPParams{.URL = url(port.plain, "/json"), .JSONPath = "n", .JSONValue = "1000000"});
  EXPECT_EQ(json_big.Result.Error, R"(JSON n = "1e+06", expected "1000000")");
  EXPECT_EQ(json_big.Result.ErrorClass, "content");
  // The parser's error quotes the whole unclosed string; the result keeps a few hundred bytes.
  auto unclosed = run(HTTPParams{.URL = url(port.plain, "/unclosed"), .JSONPath = "a"});
  EXPECT_TRUE(unclosed.Result.Error.starts_with("not JSON: ")) << unclosed.Result.Error;
  EXPECT_LE(unclosed.Result.Error.size(), base::kPeerTextMax);
  // A plain substring match: "ell" is found inside "hello".
  auto forbidden = run(HTTPParams{.URL = url(port.plain, "/x"), .Forbidden = "ell"});
  EXPECT_EQ(forbidden.Result.Error, R"(forbidden "ell" found)");
  // The keyword is in the file but beyond the part kept for content tests, so it is not found.
  // Size still counts all 70006 bytes.
  auto late = run(HTTPParams{.URL = url(port.plain, "/late"), .Keyword = "needle"});
  EXPECT_EQ(late.Result.Error, R"(keyword "needle" not found)");
  EXPECT_EQ(late.Body.size(), 65536u);
  EXPECT_EQ(late.Result.Size, 70006);
}

TEST_F(HTTPCheck, HugeBodyStopsReadingAfterTheLimit) {
  // The file is over MaxSize, yet the reported size is what had been read when the check stopped:
  // past 16 MiB and, by the bound below, less than 1 MiB more.
  auto out = run(HTTPParams{.URL = url(port.plain, "/big"), .MaxSize = 10'000'000});
  EXPECT_GT(out.Result.Size, 16 << 20);
  EXPECT_LT(out.Result.Size, (16 << 20) + (1 << 20));
  EXPECT_EQ(out.Result.Error, "body " + std::to_string(out.Result.Size) + " bytes, over 10000000");
}

TEST_F(HTTPCheck, UnusableURLs) {
  // One address with another scheme, one without a host and one with neither; all three end in the
  // same message.
  for (std::string u : {"ftp://example.com/", "https:///path", "not a url"}) {
    auto out = run(HTTPParams{.URL = u});
    EXPECT_EQ(out.Result.ErrorClass, "protocol") << u;
    EXPECT_EQ(out.Result.Error, "not an http(s) URL") << u;
  }
  // The scheme is matched without regard to case.
  auto upper = run(HTTPParams{.URL = "HTTP://127.0.0.2:" + std::to_string(port.plain) + "/x"});
  EXPECT_EQ(upper.Result.Status, "ok") << upper.Result.Error;
}

TEST_F(HTTPCheck, GuardRefusesTargetsAndRedirects) {
  auto direct = run(HTTPParams{.URL = "http://10.0.0.1/"});
  EXPECT_EQ(direct.Result.ErrorClass, "ssrf");
  EXPECT_EQ(direct.Result.Error, "address 10.0.0.1 refused: private, local or reserved");
  // A refused target leaves the address empty.
  EXPECT_TRUE(direct.Result.Address.empty());
  // The own address has its own reason, separate from the one for private ranges.
  auto own = run(HTTPParams{.URL = "http://127.0.0.1:1/"});
  EXPECT_EQ(own.Result.Error, "address 127.0.0.1 refused: the server's own address");
  // The guard also applies to redirect targets. The first request is answered, and the second
  // appears as a hop with status 0 because no answer came.
  auto hop = run(HTTPParams{.URL = url(port.plain, "/private"), .Follow = 3});
  EXPECT_EQ(hop.Result.ErrorClass, "ssrf");
  EXPECT_EQ(hop.Result.Error, "address 10.0.0.1 refused: private, local or reserved");
  ASSERT_EQ(hop.Hops.size(), 2u);
  EXPECT_EQ(hop.Hops[1].Status, 0);
  EXPECT_NE(hop.Result.Extra.find("\"hops\""), std::string::npos);
}

TEST_F(HTTPCheck, RedirectToAnotherSchemeOrUnreadableLocationIsAProtocolFailure) {
  auto ftp = run(HTTPParams{.URL = url(port.plain, "/ftp"), .Follow = 2});
  EXPECT_EQ(ftp.Result.ErrorClass, "protocol");
  EXPECT_TRUE(ftp.Result.Error.starts_with("bad Location: ")) << ftp.Result.Error;
  // The address in this Location opens a bracket and does not close it, so it cannot be parsed.
  // The peer reads the whole request before it answers.
  peers::TcpServer badloc("127.0.0.3", [](int fd, std::stop_token) {
    peers::TcpServer::read_until(fd, "\r\n\r\n");
    peers::TcpServer::send_all(
        fd, "HTTP/1.1 301 Moved\r\nLocation: http://[::1\r\nContent-Length: 0\r\n\r\n");
  });
  auto bad = run(
      HTTPParams{.URL = "http://127.0.0.3:" + std::to_string(badloc.port()) + "/", .Follow = 2});
  // An answer whose Location cannot be read leaves no hop at all, so code that takes the first hop
  // has to allow for an empty list.
  EXPECT_TRUE(bad.Hops.empty());
  EXPECT_EQ(bad.Result.ErrorClass, "protocol");
  EXPECT_TRUE(bad.Result.Error.starts_with("bad Location: ")) << bad.Result.Error;
}

TEST_F(HTTPCheck, CredentialsStayWithTheirHost) {
  // /echo returns the headers it received, which makes the body show what was really sent after
  // the redirect.
  std::map<std::string, std::string> h = {{"Authorization", "Bearer s3cret"}, {"Cookie", "id=1"}};
  auto same = run(HTTPParams{.URL = url(port.plain, "/same"), .Headers = h, .Follow = 1});
  EXPECT_EQ(same.Body, "auth=Bearer s3cret cookie=id=1 host=127.0.0.2");
  // The port is the same and just the address changes, which is enough to drop both headers. The
  // request itself still succeeds.
  auto other = run(HTTPParams{.URL = url(port.plain, "/elsewhere"), .Headers = h, .Follow = 1});
  EXPECT_EQ(other.Result.Status, "ok") << other.Result.Error;
  EXPECT_EQ(other.Body, "auth= cookie= host=127.0.0.4");
}

// What the operator adds to the request (a secret header, a sign-in body) goes to the host it
// named and along redirects within it; a redirect to another host gets the request without
// them, as it gets none of the credentials.
TEST_F(HTTPCheck, OperatorsHeadersAndBodyStayWithTheirHost) {
  // Declared before the peer whose responder refers to it, so it is destroyed after that peer.
  peers::HttpReceiver there("127.0.0.4");
  peers::HttpReceiver here("127.0.0.3");
  here.set_responder([&](const peers::ReceivedRequest& q) {
    // A 307 keeps the method and body by the rules of HTTP. If the body is gone at the other host,
    // the check removed it, not the redirect.
    if (q.target == "/away") return peers::Reply{307, {{"Location", there.url("/landed")}}, ""};
    if (q.target == "/on") return peers::Reply{307, {{"Location", "/landed"}}, ""};
    return peers::Reply{200, {}, "landed"};
  });
  const std::map<std::string, std::string> headers = {
      {"X-Api-Key", "s3cret"}, {"Authorization", "Bearer s3cret"}, {"User-Agent", "probe/1"}};
  const std::string body = "user=ops&password=s3cret";
  const auto check = [&](const std::string& path) {
    return run(HTTPParams{
        .URL = here.url(path), .Method = "POST", .Headers = headers, .Body = body, .Follow = 2});
  };

  auto away = check("/away");
  EXPECT_EQ(away.Result.Status, "ok") << away.Result.Error;
  // Fatal, because the next line takes the first request.
  ASSERT_EQ(there.requests().size(), 1u);
  const peers::ReceivedRequest elsewhere = there.requests()[0];
  EXPECT_EQ(elsewhere.target, "/landed");
  EXPECT_FALSE(elsewhere.has("X-Api-Key"));
  EXPECT_FALSE(elsewhere.has("Authorization"));
  EXPECT_EQ(elsewhere.body, "");
  // The user agent is the one operator header here that still crosses to the other host.
  EXPECT_EQ(elsewhere.header("User-Agent"), "probe/1");
  ASSERT_EQ(here.requests().size(), 1u);
  EXPECT_EQ(here.requests()[0].header("X-Api-Key"), "s3cret");
  EXPECT_EQ(here.requests()[0].body, body);

  auto on = check("/on");
  EXPECT_EQ(on.Result.Status, "ok") << on.Result.Error;
  const auto got = here.requests();
  // One request from the first run and two from this one. The last is the redirected request,
  // which keeps its headers and body because the host did not change.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].target, "/landed");
  EXPECT_EQ(got[2].header("X-Api-Key"), "s3cret");
  EXPECT_EQ(got[2].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(got[2].body, body);
  EXPECT_EQ(there.requests().size(), 1u);
}

TEST_F(HTTPCheck, NamesArePinnedToTheirVettedAddresses) {
  // One name per case: two that lead to the nginx addresses and one that leads to a private
  // address.
  peers::DnsServer dns("127.0.0.3", {{"named.test", {"127.0.0.2"}},
                                     {"www.named.test", {"127.0.0.4"}},
                                     {"evil.test", {"10.9.9.9"}}});
  Options o = opts();
  o.Resolvers = {dns.server()};
  auto out = run(
      HTTPParams{.URL = "http://named.test:" + std::to_string(port.plain) + "/named", .Follow = 1},
      o);
  EXPECT_EQ(out.Result.Status, "ok") << out.Result.Error;
  EXPECT_EQ(out.Result.Address, "127.0.0.2");
  // The connection goes to the resolved address while the Host header keeps the name. The
  // credentials part is empty because none were given.
  EXPECT_EQ(out.Body, "auth= cookie= host=www.named.test");
  // The name looks harmless, so the refusal has to rest on the address it resolves to.
  auto evil = run(HTTPParams{.URL = "http://evil.test/"}, o);
  EXPECT_EQ(evil.Result.ErrorClass, "ssrf");
  // A name without a record is a DNS failure with its own problem code, not a refusal by the
  // guard.
  auto missing = run(HTTPParams{.URL = "http://missing.test/"}, o);
  EXPECT_EQ(missing.Result.ErrorClass, "dns");
  EXPECT_EQ(missing.Result.Problems, std::vector<std::string>{"nxdomain"});
}

TEST_F(HTTPCheck, HeaderInjectionIsRefused) {
  // The line break in the value would start a second header, so the check ends as a protocol
  // failure.
  auto out =
      run(HTTPParams{.URL = url(port.plain, "/x"), .Headers = {{"X-A", "1\r\nX-Injected: yes"}}});
  EXPECT_EQ(out.Result.ErrorClass, "protocol");
  // A host header in any case replaces the one taken from the address, and the server sees
  // example.org.
  auto host =
      run(HTTPParams{.URL = url(port.plain, "/echo"), .Headers = {{"host", "example.org"}}});
  EXPECT_EQ(host.Body, "auth= cookie= host=example.org");
}

TEST_F(HTTPCheck, TLSWithHTTP2AndCertificateReading) {
  auto out = run(HTTPParams{.URL = url(port.good, "/", "https")});
  const Result& r = out.Result;
  EXPECT_EQ(r.Status, "ok") << r.Error;
  // The server offers 1.2 and 1.3, and the higher one is chosen.
  EXPECT_EQ(r.TLSVersion, "1.3");
  EXPECT_FALSE(r.Cipher.empty());
  EXPECT_GT(r.TLS.count(), 0);
  auto extra = json::parse(r.Extra);
  EXPECT_EQ(extra["proto"], "HTTP/2.0");
  EXPECT_EQ(extra["cert"]["issued_for_days"], 90);
  // A part of the first day has already passed, so 89 whole days remain of the 90.
  EXPECT_EQ(extra["cert"]["days_left"], 89);
  ASSERT_TRUE(out.Cert.has_value());
  EXPECT_EQ(out.Cert->KeyType, "ECDSA");
  EXPECT_EQ(out.Cert->KeyBits, 256);
}

TEST_F(HTTPCheck, OldTLSServerIsMeasured) {
  // The check connects with TLS 1.0 and reports it. An outdated version is a reading here, not a
  // failure.
  auto out = run(HTTPParams{.URL = url(port.old, "/", "https"), .Keyword = "old"});
  EXPECT_EQ(out.Result.Status, "ok") << out.Result.Error;
  EXPECT_EQ(out.Result.TLSVersion, "1.0");
  EXPECT_EQ(json::parse(out.Result.Extra)["proto"], "HTTP/1.1");
}

TEST_F(HTTPCheck, CertificateSoonExpiredWrongAndUntrusted) {
  auto soon = run(HTTPParams{.URL = url(port.soon, "/", "https")});
  // Still valid, so the connection succeeds and the short time left only degrades the result.
  EXPECT_EQ(soon.Result.Status, "degraded");
  EXPECT_EQ(soon.Result.Error, "certificate expires in 10 days");
  EXPECT_EQ(soon.Result.Problems, std::vector<std::string>{"cert-soon"});
  // Expired, wrong name, self-signed and incomplete chain share one class and one problem code;
  // the error text is what can tell them apart.
  for (int p : {port.expired, port.wrong, port.self, port.partial}) {
    auto out = run(HTTPParams{.URL = url(p, "/", "https")});
    EXPECT_EQ(out.Result.Status, "down") << p;
    EXPECT_EQ(out.Result.ErrorClass, "tls") << p << " " << out.Result.Error;
    EXPECT_EQ(out.Result.Problems, std::vector<std::string>{"cert-bad"}) << p;
  }
  // Skipping verification accepts the expired certificate, but it is still examined: the problem
  // and the negative day count stay in Extra.
  auto insecure = run(HTTPParams{.URL = url(port.expired, "/", "https"), .Insecure = true});
  EXPECT_EQ(insecure.Result.Status, "ok") << insecure.Result.Error;
  auto extra = json::parse(insecure.Result.Extra);
  EXPECT_TRUE(extra["cert"]["problem"].get<std::string>().starts_with("expired ")) << extra;
  EXPECT_EQ(extra["cert"]["days_left"], -10);
}

TEST_F(HTTPCheck, ReplacementDialerCarriesEveryConnection) {
  Options o = opts();
  // Shared because the dialer and the options are copied on the way into the check; each copy has
  // to append to the same list.
  auto dialed = std::make_shared<std::vector<std::string>>();
  o.Dialer = [dialed](const base::Context& ctx, const std::string&, const std::string& address) {
    dialed->push_back(address);
    std::string host;
    uint16_t p = 0;
    // The address arrives as host and port in one string; 80 is the fallback when the port is
    // absent.
    platform::net::split_host_port(address, &host, &p, 80);
    return platform::net::dial(ctx, *IP::parse(host), p);
  };
  auto out = run(HTTPParams{.URL = url(port.plain), .Follow = 1, .Keyword = "hello"}, o);
  EXPECT_EQ(out.Result.Status, "ok") << out.Result.Error;
  std::string where = "127.0.0.2:" + std::to_string(port.plain);
  // The same address appears twice: the request after the redirect is dialed again through the
  // replacement, not around it.
  EXPECT_EQ(*dialed, (std::vector<std::string>{where, where}));
}

TEST_F(HTTPCheck, SlowAnswerIsDegraded) {
  Options o = opts();
  // One nanosecond is less than any real answer takes, so the case does not depend on the
  // machine's speed.
  o.Slow = 1ns;
  auto out = run(HTTPParams{.URL = url(port.plain, "/x")}, o);
  EXPECT_EQ(out.Result.Status, "degraded");
  EXPECT_TRUE(out.Result.Error.starts_with("slow: ")) << out.Result.Error;
}

// Peers that misbehave on purpose.
TEST_F(HTTPCheck, StalledPeerEndsAtTheDeadline) {
  // Accepts the connection and stays silent until the server is stopped.
  peers::TcpServer stall("127.0.0.3",
                         [](int, std::stop_token s) { peers::TcpServer::wait_until_stopped(s); });
  Options o = opts();
  o.Timeout = 300ms;
  auto out = run(HTTPParams{.URL = "http://127.0.0.3:" + std::to_string(stall.port()) + "/"}, o);
  EXPECT_EQ(out.Result.Status, "down");
  EXPECT_EQ(out.Result.ErrorClass, "timeout");
  EXPECT_EQ(out.Result.Error, "no answer in time");
  EXPECT_EQ(out.Result.Problems, std::vector<std::string>{"timeout"});
}

TEST_F(HTTPCheck, BodyThatStallsEndsAsABodyTimeout) {
  peers::TcpServer slow("127.0.0.3", [](int fd, std::stop_token s) {
    peers::TcpServer::read_until(fd, "\r\n\r\n");
    // Promises 100000 bytes and sends 5, so the client has to go on waiting for the rest.
    peers::TcpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nstart");
    peers::TcpServer::wait_until_stopped(s);
  });
  Options o = opts();
  // Long enough for the peer's headers to arrive on a busy machine: the case is about the body
  // that stalls after them, and the check waits for the whole deadline either way.
  o.Timeout = 2s;
  auto out = run(HTTPParams{.URL = "http://127.0.0.3:" + std::to_string(slow.port()) + "/"}, o);
  EXPECT_EQ(out.Result.ErrorClass, "timeout");
  EXPECT_TRUE(out.Result.Error.starts_with("body: ")) << out.Result.Error;
  // The headers had arrived, so their status and the bytes received so far are kept beside the
  // timeout.
  EXPECT_EQ(out.Result.HTTPStatus, 200);
  EXPECT_EQ(out.Body, "start");
}

TEST_F(HTTPCheck, EndlessBodyIsCutNotAwaited) {
  peers::TcpServer endless("127.0.0.3", [](int fd, std::stop_token s) {
    peers::TcpServer::read_until(fd, "\r\n\r\n");
    // Without a Content-Length the body ends only when the connection closes, and this peer does
    // not close it by itself.
    peers::TcpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
    std::string chunk(1 << 16, 'z');
    // Ends when the server is stopped or when sending fails because the check has hung up.
    while (!s.stop_requested() && peers::TcpServer::send_all(fd, chunk)) {
    }
  });
  auto out = run(HTTPParams{.URL = "http://127.0.0.3:" + std::to_string(endless.port()) + "/"});
  // No MaxSize is set, so cutting the body is not a failure in itself.
  EXPECT_EQ(out.Result.Status, "ok") << out.Result.Error;
  EXPECT_GT(out.Result.Size, 16 << 20);
}

TEST_F(HTTPCheck, MalformedAnswerIsAConnectFailure) {
  peers::TcpServer junk("127.0.0.3", [](int fd, std::stop_token) {
    peers::TcpServer::read_until(fd, "\r\n\r\n");
    // The bytes are no HTTP status line. The connection was made, yet the failure has the class
    // "connect", and the request is kept as a hop with status 0.
    peers::TcpServer::send_all(fd, "SSH-2.0-OpenSSH\r\n\r\n");
  });
  auto out = run(HTTPParams{.URL = "http://127.0.0.3:" + std::to_string(junk.port()) + "/"});
  EXPECT_EQ(out.Result.Status, "down");
  EXPECT_EQ(out.Result.ErrorClass, "connect") << out.Result.Error;
  ASSERT_EQ(out.Hops.size(), 1u);
  EXPECT_EQ(out.Hops[0].Status, 0);
}

}  // namespace
}  // namespace kestrane::checks
