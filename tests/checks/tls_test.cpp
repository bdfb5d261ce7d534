// The TLS check against a real nginx on 127.0.0.2 with certificates from a test CA, and an
// in-test SMTP peer for STARTTLS.
#include "checks/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "peers/nginx.hpp"
#include "peers/tcp_server.hpp"
#include "peers/test_ca.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One nginx serves the suite, with a server block and a port for each certificate. The name under
// which a certificate is issued is also its key in port, so a test chooses its case by name. Cases
// nginx cannot play, such as STARTTLS or a peer without TLS, run on their own small servers at
// 127.0.0.3.
class TLSCheck : public ::testing::Test {
 protected:
  static inline std::unique_ptr<support::TempDir> files;
  static inline std::unique_ptr<peers::TestCA> ca;
  static inline std::unique_ptr<peers::Nginx> nginx;
  static inline std::map<std::string, int> port;
  // Kept after setup because the STARTTLS peers present this certificate too.
  static inline peers::Issued good;

  static void SetUpTestSuite() {
    files = std::make_unique<support::TempDir>();
    ca = std::make_unique<peers::TestCA>(*files);
    nginx = std::make_unique<peers::Nginx>("127.0.0.2");
    peers::CertSpec base;
    base.cn = "kestrane.test";
    base.dns = {"kestrane.test", "*.kestrane.test"};
    // The tests connect by address, so without this entry even the good certificate would fail the
    // name test.
    base.ips = {"127.0.0.2"};
    // Builds a certificate of about 90 days that is already partly used up. For 6 days left it
    // starts 84 days ago and ends in 6 days and one hour; the extra hour keeps the count of whole
    // days at 6 while the suite runs.
    auto days_left = [&](long days) {
      peers::CertSpec s = base;
      s.from = -(90L - days) * 86400;
      s.to = days * 86400 + 3600;
      return s;
    };
    std::map<std::string, peers::CertSpec> specs;
    specs["good"] = base;
    specs["rsa"] = base;
    specs["rsa"].rsa = true;
    specs["rsa"].with_intermediate = true;
    specs["six"] = days_left(6);
    specs["ten"] = days_left(10);
    specs["twenty"] = days_left(20);
    // Expired and self-signed at once, so the test can tell which of the two is reported: it
    // expects the expiry.
    specs["expired_self"] = base;
    specs["expired_self"].self_signed = true;
    specs["expired_self"].from = -100L * 86400;
    specs["expired_self"].to = -10L * 86400;
    specs["wrong"] = base;
    specs["wrong"].dns = {"other.example", "www.other.example"};
    // The address must go as well, or the certificate would still match 127.0.0.2.
    specs["wrong"].ips = {};
    specs["self"] = base;
    specs["self"].self_signed = true;
    specs["partial"] = base;
    specs["partial"].with_intermediate = true;
    // The leaf comes from an intermediate that the server does not send, so a client that trusts
    // only the root cannot build the path.
    specs["partial"].send_chain = false;
    // The certificate is the same as the good one; only the protocol lines of its server block
    // differ. The cipher setting lowers the security level to 0, since newer OpenSSL refuses TLS
    // 1.0 above it.
    specs["old"] = base;
    std::string servers;
    for (const auto& [name, spec] : specs) {
      auto c = ca->issue(name, spec);
      if (name == "good") good = c;
      int p = port[name] = nginx->new_port();
      // "old" speaks only TLS 1.0, as servers nobody updated do.
      std::string protocols = name == "old"
                                  ? " ssl_protocols TLSv1;\n ssl_ciphers DEFAULT@SECLEVEL=0;\n"
                                  : " ssl_protocols TLSv1.2 TLSv1.3;\n";
      servers += "server {\n listen " + nginx->addr() + ":" + std::to_string(p) +
                 " ssl;\n ssl_certificate " + c.cert + ";\n ssl_certificate_key " + c.key + ";\n" +
                 protocols + " location / { return 200 'ok'; }\n}\n";
    }
    nginx->start(servers);
  }
  // nginx stops before the directory with its certificates and keys is removed.
  static void TearDownTestSuite() {
    nginx.reset();
    ca.reset();
    files.reset();
  }
  // Runs before each test and overwrites the variable, so this suite's CA applies whatever value
  // was left there before.
  void SetUp() override { ::setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1); }

  Options opts() {
    Options o;
    o.Own = {*IP::parse("127.0.0.1")};
    o.Allow = [](const IP& ip) {
      return ip == *IP::parse("127.0.0.2") || ip == *IP::parse("127.0.0.3");
    };
    o.Timeout = 10s;
    return o;
  }
  Result run(TLSParams p, Options o) {
    auto rs = TLS(base::Context::background(), std::move(o), std::move(p), base::now());
    EXPECT_EQ(rs.size(), 1u);
    return rs.empty() ? Result{} : rs[0];
  }
  // The name must be one of those set up above: port[name] would add an unknown one with port 0.
  Result run(const std::string& name) {
    return run(TLSParams{.Host = "127.0.0.2", .Port = port[name]}, opts());
  }
};

TEST_F(TLSCheck, GoodCertificateWithFacts) {
  Result r = run("good");
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(r.TLSVersion, "1.3");
  EXPECT_FALSE(r.Cipher.empty());
  EXPECT_GT(r.Connect.count(), 0);
  EXPECT_GT(r.TLS.count(), 0);
  EXPECT_TRUE(r.Problems.empty());
  auto extra = json::parse(r.Extra);
  EXPECT_EQ(extra["cert"]["subject"], "kestrane.test");
  EXPECT_EQ(extra["cert"]["issuer"], "Kestrane Test");
  // The names are compared in order, as the certificate lists them.
  EXPECT_EQ(extra["cert"]["names"], json({"kestrane.test", "*.kestrane.test"}));
  EXPECT_EQ(extra["cert"]["key_type"], "ECDSA");
  // On a non-const json, operator[] adds a missing key as null, so this holds both for an explicit
  // null and for an absent chain.
  EXPECT_EQ(extra["cert"]["chain"], nullptr);
  EXPECT_EQ(extra["cert"]["ocsp_staple"], false);
  EXPECT_FALSE(extra["cert"].contains("problem"));
  EXPECT_TRUE(extra["says"].get<std::string>().starts_with("certificate valid until "));
  // the certificate keeps its field order; the top level is sorted
  EXPECT_LT(r.Extra.find("\"subject\""), r.Extra.find("\"issuer\""));
  EXPECT_LT(r.Extra.find("\"cert\""), r.Extra.find("\"says\""));
}

TEST_F(TLSCheck, OldProtocolIsMeasuredNotRefused) {
  Result r = run("old");
  EXPECT_EQ(r.Status, "ok") << r.Error;
  // The check has to offer TLS 1.0 itself for this handshake to succeed, and the old version alone
  // does not change the status.
  EXPECT_EQ(r.TLSVersion, "1.0");
}

TEST_F(TLSCheck, RSAThroughAnIntermediate) {
  Result r = run("rsa");
  EXPECT_EQ(r.Status, "ok") << r.Error;
  auto extra = json::parse(r.Extra);
  EXPECT_EQ(extra["cert"]["key_type"], "RSA");
  EXPECT_EQ(extra["cert"]["key_bits"], 2048);
  // Only the intermediate is listed, neither the leaf nor the root.
  EXPECT_EQ(extra["cert"]["chain"], json({"Kestrane Test Intermediate"}));
}

TEST_F(TLSCheck, ExpiryRungs) {
  // The three certificates step through the rungs: 6 days left is down with class tls, 10 is
  // degraded without a class, and 20 stays ok with a notice in Extra. At 6 and at 20 days the
  // problem cert-soon is set, so it does not depend on the status.
  Result six = run("six");
  EXPECT_EQ(six.Status, "down");
  EXPECT_EQ(six.ErrorClass, "tls");
  EXPECT_EQ(six.Error, "certificate expires in 6 days");
  EXPECT_EQ(six.Problems, std::vector<std::string>{"cert-soon"});
  Result ten = run("ten");
  EXPECT_EQ(ten.Status, "degraded");
  EXPECT_EQ(ten.ErrorClass, "");
  Result twenty = run("twenty");
  EXPECT_EQ(twenty.Status, "ok");
  EXPECT_EQ(json::parse(twenty.Extra)["notices"],
            json({"certificate expires in 20 days, the renewal has not run"}));
  EXPECT_EQ(twenty.Problems, std::vector<std::string>{"cert-soon"});
  // a check's own rungs override the configured ones
  Result custom = run(
      TLSParams{
          .Host = "127.0.0.2", .Port = port["ten"], .NoticeDays = 5, .AlertDays = 2, .WarnDays = 3},
      opts());
  EXPECT_EQ(custom.Status, "ok");
  EXPECT_TRUE(custom.Problems.empty());
}

TEST_F(TLSCheck, CertificateProblems) {
  struct Case {
    std::string name, prefix;
  };
  // Only the start of each text is compared, since the rest can hold a date or the wording of the
  // verifier. A name mismatch lists the names the certificate does carry, which tells the reader
  // what was served.
  for (const Case& c :
       std::vector<Case>{{"expired_self", "expired "},
                         {"wrong", "name mismatch: other.example, www.other.example"},
                         {"self", "untrusted: x509: "},
                         {"partial", "untrusted: x509: "}}) {
    Result r = run(c.name);
    EXPECT_EQ(r.Status, "down") << c.name;
    EXPECT_EQ(r.ErrorClass, "tls") << c.name;
    EXPECT_TRUE(r.Error.starts_with(c.prefix)) << c.name << ": " << r.Error;
    EXPECT_EQ(r.Problems, std::vector<std::string>{"cert-bad"}) << c.name;
  }
}

TEST_F(TLSCheck, ResolutionConnectAndGuardFailures) {
  // The address is refused before any connection, so no port is needed and Family stays 0.
  Result refused = run(TLSParams{.Host = "10.1.1.1"}, opts());
  EXPECT_EQ(refused.ErrorClass, "ssrf");
  EXPECT_EQ(refused.Error, "address 10.1.1.1 refused: private, local or reserved");
  EXPECT_EQ(refused.Family, 0);
  const peers::ClosedPort nothing("127.0.0.3");
  const int closed = nothing.port();
  Result conn = run(TLSParams{.Host = "127.0.0.3", .Port = closed}, opts());
  EXPECT_EQ(conn.Status, "down");
  EXPECT_EQ(conn.ErrorClass, "connect");
  // Unlike a refused address, one that was dialed is reported even though the connection failed.
  EXPECT_EQ(conn.Address, "127.0.0.3");
}

TEST_F(TLSCheck, PeerThatIsNotTLS) {
  peers::TcpServer plain("127.0.0.3", [](int fd, std::stop_token) {
    // Takes in the start of the client's handshake before answering in plain text, so the client
    // gets a reply that is not a TLS record.
    peers::TcpServer::read_some(fd);
    peers::TcpServer::send_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
  });
  Result r = run(TLSParams{.Host = "127.0.0.3", .Port = plain.port()}, opts());
  EXPECT_EQ(r.Status, "down");
  // Either class is accepted, as the failure may show as a bad record or as a broken connection.
  EXPECT_TRUE(r.ErrorClass == "tls" || r.ErrorClass == "connect") << r.ErrorClass;
  // Accepts and then says nothing, so the handshake itself has to run into the 300 ms limit.
  peers::TcpServer stall("127.0.0.3",
                         [](int, std::stop_token s) { peers::TcpServer::wait_until_stopped(s); });
  Options o = opts();
  o.Timeout = 300ms;
  Result t = run(TLSParams{.Host = "127.0.0.3", .Port = stall.port()}, o);
  EXPECT_EQ(t.ErrorClass, "timeout") << t.Error;
}

// A small SMTP peer: greeting, EHLO, then STARTTLS answered with reply; TLS when it is 220.
std::unique_ptr<peers::TcpServer> smtp_peer(const peers::Issued& cert, std::string reply) {
  // The certificate paths and the reply are captured by value, because the handler outlives this
  // call. Any step that does not match returns early, which closes the connection and fails the
  // check.
  return std::make_unique<peers::TcpServer>("127.0.0.3", [cert, reply](int fd, std::stop_token) {
    using peers::TcpServer;
    // OpenSSL writes to the socket with plain writes, so a client that has already gone would
    // raise SIGPIPE and could end the whole test program.
    TcpServer::hold_sigpipe();
    TcpServer::send_all(fd, "220 mail.kestrane.test ESMTP\r\n");
    if (TcpServer::read_until(fd, "\r\n").find("EHLO kestrane") == std::string::npos) return;
    TcpServer::send_all(fd, "250-mail.kestrane.test\r\n250 STARTTLS\r\n");
    // The comparison is exact, so extra bytes sent along with the command would end the dialogue.
    if (TcpServer::read_until(fd, "\r\n") != "STARTTLS\r\n") return;
    TcpServer::send_all(fd, reply);
    // After a refusal the peer must not start TLS; the client is expected to stop at the reply.
    if (!reply.starts_with("220")) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // SSL_shutdown may only follow a finished handshake, so it is skipped when the accept failed.
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
}

TEST_F(TLSCheck, SMTPStartTLS) {
  auto ok = smtp_peer(good, "220 2.0.0 Ready to start TLS\r\n");
  Result r = run(TLSParams{.Host = "127.0.0.3", .Port = ok->port(), .StartTLS = "smtp"}, opts());
  // the certificate names 127.0.0.2, not .3: the handshake worked and the name test speaks
  EXPECT_EQ(r.TLSVersion, "1.3") << r.Error;
  EXPECT_EQ(r.Error, "name mismatch: kestrane.test, *.kestrane.test");

  auto refuse = smtp_peer(good, "454 4.7.0 TLS not available due to local problem\r\n");
  Result no =
      run(TLSParams{.Host = "127.0.0.3", .Port = refuse->port(), .StartTLS = "smtp"}, opts());
  EXPECT_EQ(no.Status, "down");
  EXPECT_EQ(no.ErrorClass, "protocol");
  // The server's line is quoted whole, code included, without its line ending.
  EXPECT_EQ(no.Error, "starttls: refused: 454 4.7.0 TLS not available due to local problem");

  // The refusing peer can be used again, since this error names the unknown protocol and not the
  // peer's reply.
  Result ftp =
      run(TLSParams{.Host = "127.0.0.3", .Port = refuse->port(), .StartTLS = "ftp"}, opts());
  EXPECT_EQ(ftp.ErrorClass, "protocol");
  EXPECT_EQ(ftp.Error, "starttls: unknown protocol \"ftp\"");
}

// IMAP and POP3 peers: greeting, the upgrade command, then the given reply and TLS.
std::unique_ptr<peers::TcpServer> mail_peer(const peers::Issued& cert, std::string greeting,
                                            std::string command, std::string reply) {
  // Unlike smtp_peer, this one goes on to TLS whatever the reply says. After a refusal the client
  // leaves, SSL_accept fails and the handler just cleans up.
  return std::make_unique<peers::TcpServer>(
      "127.0.0.3", [cert, greeting, command, reply](int fd, std::stop_token) {
        using peers::TcpServer;
        TcpServer::hold_sigpipe();
        TcpServer::send_all(fd, greeting);
        // The command is compared whole, so the IMAP tag "a" is part of what the check must send.
        if (TcpServer::read_until(fd, "\r\n") != command) return;
        TcpServer::send_all(fd, reply);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
      });
}

TEST_F(TLSCheck, IMAPAndPOP3StartTLS) {
  struct Case {
    std::string proto, greeting, command, reply, error;
  };
  // An empty error marks the cases where the upgrade must work. Both protocols get one acceptance
  // and one refusal, and the refusal must come back word for word.
  for (const Case& c : std::vector<Case>{
           {"imap", "* OK IMAP ready\r\n", "a STARTTLS\r\n", "a OK Begin TLS now\r\n", ""},
           {"imap", "* OK IMAP ready\r\n", "a STARTTLS\r\n", "a NO not now\r\n",
            "starttls: refused: a NO not now"},
           {"pop3", "+OK POP3 ready\r\n", "STLS\r\n", "+OK Begin TLS\r\n", ""},
           {"pop3", "+OK POP3 ready\r\n", "STLS\r\n", "-ERR no\r\n",
            "starttls: refused: -ERR no"}}) {
    auto peer = mail_peer(good, c.greeting, c.command, c.reply);
    Result r =
        run(TLSParams{.Host = "127.0.0.3", .Port = peer->port(), .StartTLS = c.proto}, opts());
    if (c.error.empty()) {
      EXPECT_FALSE(r.TLSVersion.empty()) << c.proto << ": " << r.Error;
    } else {
      EXPECT_EQ(r.ErrorClass, "protocol") << c.proto;
      EXPECT_EQ(r.Error, c.error);
    }
  }
}

TEST(CertFacts, IssueSpanAndType) {
  CertInfo c;
  c.NotBefore = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  c.NotAfter = *base::parse_rfc3339("2026-03-31T12:00:00Z");  // 89.5 days
  // From 1 January to 31 March are 31 + 28 + 30 = 89 days, and noon adds half a day. The span
  // comes out as 90, not cut down to 89.
  EXPECT_EQ(c.IssuedFor(), 90);
  c.KeyType = "RSA";
  c.KeyBits = 2048;
  EXPECT_EQ(c.Type().ValidFor, 90);
  EXPECT_EQ(c.Type().Key(), "RSA 2048");
  c.KeyBits = 0;
  // An unknown key size is left out of the key and not written as 0.
  EXPECT_EQ(c.Type().Key(), "RSA");
  // Without dates there is no span and nothing to say, so the result is 0 and an empty text, not a
  // figure worked out from unset times.
  CertInfo none;
  EXPECT_EQ(none.IssuedFor(), 0);
  EXPECT_EQ(certSaysNow(none), "");
}

}  // namespace
}  // namespace kestrane::checks
