// The HTTP and TLS checks against in-test peers that answer with chosen bytes: Latin-1 and
// broken UTF-8 in headers, redirects and certificates, interim answers, headers that never
// end, deeply nested JSON, handshakes cut short. Whatever a peer sends, the check comes back
// with a result that writes as JSON.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "checks/checks.hpp"
#include "checks/codec.hpp"
#include "checks/http.hpp"
#include "checks/tls.hpp"
#include "peers/dns_server.hpp"
#include "peers/tcp_server.hpp"
#include "peers/test_ca.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peers::TcpServer;

Options peer_opts() {
  Options o;
  o.Own = {*IP::parse("127.0.0.1"), *IP::parse("::1")};
  o.Allow = [](const IP& ip) { return ip == *IP::parse("127.0.0.3"); };
  o.Timeout = 2s;
  return o;
}

// A peer that reads one request and answers with the given bytes, then waits for the test to
// end when stall is set.
std::unique_ptr<TcpServer> answering(std::string bytes, bool stall = false) {
  return std::make_unique<TcpServer>("127.0.0.3", [bytes, stall](int fd, std::stop_token stop) {
    TcpServer::read_until(fd, "\r\n\r\n");
    TcpServer::send_all(fd, bytes);
    if (stall) TcpServer::wait_until_stopped(stop);
  });
}

// Closes the connection as soon as the client's first bytes (its TLS hello) arrive; with
// reset, closes it with a reset instead of an orderly end.
std::unique_ptr<TcpServer> hanging_up(bool reset) {
  return std::make_unique<TcpServer>("127.0.0.3", [reset](int fd, std::stop_token) {
    TcpServer::read_some(fd);
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  });
}

std::string at(const TcpServer& peer, const std::string& path = "/",
               const std::string& scheme = "http") {
  return scheme + "://127.0.0.3:" + std::to_string(peer.port()) + path;
}

HTTPOutcome fetch(HTTPParams p, Options o = peer_opts()) {
  auto outs = HTTP(base::Context::background(), std::move(o), std::move(p), base::now());
  EXPECT_EQ(outs.size(), 1u);
  return outs.empty() ? HTTPOutcome{} : outs[0];
}

Result probe(TLSParams p, Options o = peer_opts()) {
  auto rs = TLS(base::Context::background(), std::move(o), std::move(p), base::now());
  EXPECT_EQ(rs.size(), 1u);
  return rs.empty() ? Result{} : rs[0];
}

// The result as the store and the API write it: always JSON, its texts valid UTF-8.
json written(const Result& r) {
  std::string text;
  EXPECT_NO_THROW(text = ResultJSON(r));
  return json::parse(text);  // a strict reader: it refuses invalid UTF-8
}

const std::string kLatin1 = "caf\xe9";  // "café" in Latin-1
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(PeerBytes, HTTPAnswersOfEveryShape) {
  struct Case {
    std::string label;
    std::string answer;
    HTTPParams params;  // URL filled per case
    bool stall;
    std::string status, cls, error;  // error: the message starts with it
    int http_status;
  };
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  std::string endless = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 4000; ++i)
    endless += "X-Pad-" + std::to_string(i) + ": " + std::string(60, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"Latin-1 Server header",
       "HTTP/1.1 200 OK\r\nServer: " + kLatin1 + "\r\nContent-Length: 2\r\n\r\nok",
       {},
       false,
       "ok",
       "",
       "",
       200},
      {"lone continuation byte in Content-Type",
       "HTTP/1.1 200 OK\r\nContent-Type: text/\x80html\r\nContent-Length: 2\r\n\r\nok",
       {},
       false,
       "ok",
       "",
       "",
       200},
      {"Latin-1 Location, not followed",
       "HTTP/1.1 301 Moved\r\nLocation: /" + kLatin1 + "\r\nContent-Length: 0\r\n\r\n",
       {},
       false,
       "ok",
       "",
       "",
       301},
      {"broken Location, followed",
       "HTTP/1.1 301 Moved\r\nLocation: /\x80\xff\r\nContent-Length: 0\r\n\r\n",
       {.Follow = 1},
       false,
       "down",
       "",
       "",
       -1},
      {"201 with a Location is the final answer",
       "HTTP/1.1 201 Created\r\nLocation: /new\r\nContent-Length: 7\r\n\r\ncreated",
       {.Follow = 1, .Keyword = "created"},
       false,
       "ok",
       "",
       "",
       201},
      {"mailto redirect, not followed",
       "HTTP/1.1 302 Found\r\nLocation: mailto:ops@example.test\r\nContent-Length: 0\r\n\r\n",
       {},
       false,
       "ok",
       "",
       "",
       302},
      {"ftp redirect, not followed",
       "HTTP/1.1 302 Found\r\nLocation: ftp://files.example.test/x\r\nContent-Length: 0\r\n\r\n",
       {},
       false,
       "ok",
       "",
       "",
       302},
      {"ftp redirect, followed",
       "HTTP/1.1 302 Found\r\nLocation: ftp://files.example.test/x\r\nContent-Length: 0\r\n\r\n",
       {.Follow = 1},
       false,
       "down",
       "protocol",
       "bad Location: scheme \"ftp\"",
       0},
      {"interim answer, then the peer closes",
       "HTTP/1.1 100 Continue\r\n\r\n",
       {},
       false,
       "down",
       "connect",
       "",
       0},
      {"interim answer, then the peer stalls",
       "HTTP/1.1 100 Continue\r\n\r\n",
       {},
       true,
       "down",
       "timeout",
       "",
       0},
      {"headers that never end",
       endless,
       {},
       true,
       "down",
       "connect",
       "response headers too large",
       0},
      {"one header line that never ends",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300000, 'a'),
       {},
       true,
       "down",
       "connect",
       "response headers too large",
       0},
      {"JSON nested 20,000 deep",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep,
       {.JSONPath = "0", .JSONValue = "x"},
       false,
       "down",
       "content",
       "not JSON: nested too deeply",
       200},
      {"Latin-1 where JSON should be",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n\"" + kLatin1 + "\"",
       {.JSONPath = "a", .JSONValue = "x"},
       false,
       "down",
       "content",
       "not JSON: ",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto peer = answering(c.answer, c.stall);
    HTTPParams p = c.params;
    p.URL = at(*peer);
    Options o = peer_opts();
    if (c.stall) o.Timeout = 700ms;
    auto out = fetch(p, o);
    const Result& r = out.Result;
    EXPECT_EQ(r.Status, c.status) << r.Error;
    if (!c.cls.empty()) {
      EXPECT_EQ(r.ErrorClass, c.cls) << r.Error;
    }
    EXPECT_TRUE(r.Error.starts_with(c.error)) << r.Error;
    if (c.http_status >= 0) {
      EXPECT_EQ(r.HTTPStatus, c.http_status);
    }
    json j = written(r);
    if (c.http_status == 0 && !out.Hops.empty()) {
      EXPECT_EQ(out.Hops.back().Status, 0);
    }
    if (c.label.starts_with("Latin-1 Server")) {
      EXPECT_EQ(j["extra"]["server"], "caf" + kFFFD);
    }
    if (c.label.starts_with("mailto")) {
      ASSERT_EQ(out.Hops.size(), 1u);
      EXPECT_EQ(out.Hops[0].To, "mailto:ops@example.test");
    }
  }
}

TEST(PeerBytes, UserInfoIsSentButNeverShown) {
  std::string seen;
  TcpServer peer("127.0.0.3", [&seen](int fd, std::stop_token) {
    seen = TcpServer::read_until(fd, "\r\n\r\n");
    TcpServer::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
  });
  std::string url = "http://ops:s3cret@127.0.0.3:" + std::to_string(peer.port()) + "/";
  auto out = fetch(HTTPParams{.URL = url});
  EXPECT_EQ(out.Result.Status, "ok") << out.Result.Error;
  EXPECT_NE(seen.find("Authorization: Basic b3BzOnMzY3JldA=="), std::string::npos) << seen;
  std::string shown = "http://ops:***@127.0.0.3:" + std::to_string(peer.port()) + "/";
  EXPECT_EQ(out.Result.FinalURL, shown);
  ASSERT_EQ(out.Hops.size(), 1u);
  EXPECT_EQ(out.Hops[0].URL, shown);
  EXPECT_EQ(out.Hops[0].To, shown + "next");
  EXPECT_EQ(ResultJSON(out.Result).find("s3cret"), std::string::npos);
}

TEST(PeerBytes, InternationalNamesAndMappedLiterals) {
  std::string seen;
  TcpServer peer("127.0.0.3", [&seen](int fd, std::stop_token) {
    seen = TcpServer::read_until(fd, "\r\n\r\n");
    TcpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  peers::DnsServer dns("127.0.0.3", {{"xn--bcher-kva.test", {"127.0.0.3"}}});
  Options o = peer_opts();
  o.Resolvers = {dns.server()};
  std::string port = std::to_string(peer.port());
  auto idn = fetch(HTTPParams{.URL = "http://B\xC3\xBC"
                                     "cher.test:" +
                                     port + "/"},
                   o);
  EXPECT_EQ(idn.Result.Status, "ok") << idn.Result.Error;
  EXPECT_NE(seen.find("Host: xn--bcher-kva.test:" + port), std::string::npos) << seen;

  auto bad = probe(TLSParams{.Host = "b\xC3\xBC\xE2\x92\x88.test"}, o);
  EXPECT_EQ(bad.ErrorClass, "dns");
  EXPECT_TRUE(bad.Error.find("invalid international name") != std::string::npos) << bad.Error;

  auto mapped = fetch(HTTPParams{.URL = "http://[::ffff:127.0.0.3]:" + port + "/"});
  EXPECT_EQ(mapped.Result.Status, "ok") << mapped.Result.Error;
  EXPECT_EQ(mapped.Result.Address, "127.0.0.3");
}

class PeerCerts : public ::testing::Test {
 protected:
  static inline std::unique_ptr<support::TempDir> files;
  static inline std::unique_ptr<peers::TestCA> ca;
  static inline peers::Issued odd, good;

  static void SetUpTestSuite() {
    files = std::make_unique<support::TempDir>();
    ca = std::make_unique<peers::TestCA>(*files);
    peers::CertSpec s;
    s.cn = "odd.test";
    s.dns = {kLatin1 + ".test", "ok.test"};
    odd = ca->issue("odd", s);
    peers::CertSpec g;
    g.cn = "kestrane.test";
    g.dns = {"kestrane.test"};
    good = ca->issue("good", g);
  }
  static void TearDownTestSuite() {
    ca.reset();
    files.reset();
  }
  void SetUp() override { ::setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1); }

  static std::unique_ptr<TcpServer> tls_peer(const peers::Issued& cert, std::string answer = "") {
    return std::make_unique<TcpServer>("127.0.0.3", [cert, answer](int fd, std::stop_token) {
      TcpServer::hold_sigpipe();
      peers::serve_tls(fd, cert, [&answer](SSL* ssl) {
        if (answer.empty()) return;
        char buf[4096];
        SSL_read(ssl, buf, sizeof buf);
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      });
    });
  }
};

TEST_F(PeerCerts, CertificateNamesThatAreNotText) {
  auto peer = tls_peer(odd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  Result t = probe(TLSParams{.Host = "127.0.0.3", .Port = peer->port()});
  EXPECT_EQ(t.ErrorClass, "tls");
  EXPECT_EQ(t.Error, "name mismatch: caf" + kFFFD + ".test, ok.test");
  json j = written(t);
  EXPECT_EQ(j["extra"]["cert"]["names"][0], "caf" + kFFFD + ".test");

  auto h = fetch(HTTPParams{.URL = at(*peer, "/", "https"), .Insecure = true});
  EXPECT_EQ(h.Result.Status, "ok") << h.Result.Error;
  ASSERT_TRUE(h.Cert.has_value());
  EXPECT_EQ(written(h.Result)["extra"]["cert"]["problem"],
            "name mismatch: caf" + kFFFD + ".test, ok.test");
}

TEST_F(PeerCerts, HandshakesCutShortAreConnectionFailures) {
  struct Case {
    std::string label;
    std::unique_ptr<TcpServer> peer;
    std::string cls;
  };
  std::vector<Case> cases;
  cases.push_back({"closed", hanging_up(false), "connect"});
  cases.push_back({"reset", hanging_up(true), "connect"});
  cases.push_back({"not TLS at all", answering("HTTP/1.1 400 Bad Request\r\n\r\n"), "tls"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result t = probe(TLSParams{.Host = "127.0.0.3", .Port = c.peer->port()});
    EXPECT_EQ(t.ErrorClass, c.cls) << t.Error;
    auto h = fetch(HTTPParams{.URL = at(*c.peer, "/", "https")});
    EXPECT_EQ(h.Result.ErrorClass, c.cls) << h.Result.Error;
    ASSERT_EQ(h.Hops.size(), 1u);
    EXPECT_EQ(h.Hops[0].Status, 0);
  }
}

TEST_F(PeerCerts, ATrailingDotNamesTheSameHost) {
  auto peer = tls_peer(good);
  peers::DnsServer dns("127.0.0.3", {{"kestrane.test", {"127.0.0.3"}}});
  Options o = peer_opts();
  o.Resolvers = {dns.server()};
  Result t = probe(TLSParams{.Host = "kestrane.test.", .Port = peer->port()}, o);
  EXPECT_EQ(t.Status, "ok") << t.Error;
  auto web = tls_peer(good, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto h =
      fetch(HTTPParams{.URL = "https://kestrane.test.:" + std::to_string(web->port()) + "/"}, o);
  EXPECT_EQ(h.Result.Status, "ok") << h.Result.Error;
  ASSERT_TRUE(h.Cert.has_value());
  EXPECT_EQ(h.Cert->Problem, "");
}

TEST(PeerBytes, StartTLSPeersThatCloseOrAnswerInLatin1) {
  struct Case {
    std::string label, proto;
    std::function<void(int)> talk;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"closed before the greeting", "smtp", [](int) {}, "starttls: read: connection closed"},
      {"closed after the command", "pop3",
       [](int fd) {
         TcpServer::send_all(fd, "+OK ready\r\n");
         TcpServer::read_until(fd, "\r\n");
       },
       "starttls: read: connection closed"},
      {"refused in Latin-1", "imap",
       [](int fd) {
         TcpServer::send_all(fd, "* OK ready\r\n");
         TcpServer::read_until(fd, "\r\n");
         TcpServer::send_all(fd, "a NO " + kLatin1 + "\r\n");
       },
       "starttls: refused: a NO caf" + kFFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TcpServer peer("127.0.0.3", [&c](int fd, std::stop_token) { c.talk(fd); });
    Result r = probe(TLSParams{.Host = "127.0.0.3", .Port = peer.port(), .StartTLS = c.proto});
    EXPECT_EQ(r.Status, "down");
    EXPECT_EQ(r.Error, c.error);
    written(r);
  }
}

// The test driver prints a result for each misbehaving peer and exits 0.
TEST_F(PeerCerts, CheckDriverPrintsAResultForEveryPeer) {
  auto latin1 =
      answering("HTTP/1.1 200 OK\r\nServer: " + kLatin1 + "\r\nContent-Length: 2\r\n\r\nok");
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  auto nested = answering("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(deep.size()) +
                          "\r\n\r\n" + deep);
  auto cert = tls_peer(odd);
  const std::string driver = CHECK_DRIVER;
  const std::vector<std::string> commands = {
      driver + " http " + at(*latin1) + " '{}' --allow=127.0.0.3",
      driver + " http " + at(*nested) + " '{\"json_path\":\"a\"}' --allow=127.0.0.3",
      driver + " tls 127.0.0.3 '{\"port\":" + std::to_string(cert->port()) + "}' --allow=127.0.0.3",
  };
  for (const std::string& cmd : commands) {
    SCOPED_TRACE(cmd);
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    int status = ::pclose(f);
    EXPECT_EQ(status, 0) << out;
    json j = json::parse(out);
    EXPECT_TRUE(j.contains("status")) << out;
  }
}

}  // namespace
}  // namespace kestrane::checks
