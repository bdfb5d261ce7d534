// Mail over a real SMTP conversation with an in-test relay on 127.0.0.2: STARTTLS, implicit
// TLS on 465, where credentials may go, a stalled relay, and the message's bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/context.hpp"
#include "notify/notify.hpp"
#include "peers/smtp_peer.hpp"
#include "peers/test_ca.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/dns_stub.hpp"
#include "platform/net/socket.hpp"
#include "support/temp_dir.hpp"

namespace kestrane::notify {
namespace {

namespace net = platform::net;
using peers::SmtpOptions;
using peers::SmtpPeer;
using peers::SmtpSession;

// Sends mail through the real client code to an SmtpPeer that each test starts with its own
// behaviour, then judges the outcome by the returned error and by the sessions the peer recorded.
// The temporary directory, CA and certificate are made once and shared by the suite, and
// SSL_CERT_FILE must point at the CA before a TLS conversation starts. Mail goes out either
// through a channel from New or directly through SendPlain. Tests replace the dialer, resolver or
// guard in Client to steer where a connection goes.
class MailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir();
    ca_ = new peers::TestCA(*dir_);
    cert_ = new peers::Issued(ca_->issue("smtp", peers::CertSpec{
                                                     .cn = "127.0.0.2",
                                                     .dns = {"mail.example.test"},
                                                     .ips = {"127.0.0.2"},
                                                 }));
    // Verification trusts the test CA the way it would trust the system's roots.
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    // Deleted in the reverse order of creation, since the certificate came from the CA and the CA
    // was built on the directory.
    delete cert_;
    delete ca_;
    delete dir_;
  }

  SmtpOptions tls_options() const { return SmtpOptions{.cert = cert_->cert, .key = cert_->key}; }

  static std::vector<SmtpSession> wait_sessions(const SmtpPeer& p, size_t n = 1) {
    // The peer may record a session a little after the client has returned, so this polls up to
    // 200 times 10 ms, about two seconds. It returns what is there even when that is fewer than n;
    // callers assert the size themselves.
    for (int i = 0; i < 200 && p.sessions().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p.sessions();
  }

  static base::Context ctx() {
    return base::Context::background().with_timeout(std::chrono::seconds(10));
  }

  // A client whose dialer sends the given port of 127.0.0.2 to the peer's real port.
  static Client mapping(uint16_t from, int to) {
    Client c;
    c.Dial = [from, to](const base::Context& cx, const std::string&, const std::string& addr) {
      std::string port = addr.substr(addr.rfind(':') + 1);
      uint16_t p = static_cast<uint16_t>(std::stoi(port));
      if (p == from) p = static_cast<uint16_t>(to);
      return net::dial(cx, *net::IP::parse("127.0.0.2"), p, std::chrono::seconds(5));
    };
    return c;
  }

  static support::TempDir* dir_;
  static peers::TestCA* ca_;
  static peers::Issued* cert_;
};

support::TempDir* MailTest::dir_ = nullptr;
peers::TestCA* MailTest::ca_ = nullptr;
peers::Issued* MailTest::cert_ = nullptr;

TEST_F(MailTest, ChannelMailOverStartTLS) {
  SmtpPeer peer(tls_options());
  Mail relay{.smtp = "127.0.0.2:" + std::to_string(peer.port()),
             .from = "kestrane@example.org",
             .user = "u",
             .password = "pw"};
  auto n = New("email", R"({"to":["a@example.org","b@example.org"],"subject":"[ops]"})", relay);
  ASSERT_TRUE(n) << n.error().message();
  Message m{.Kind = "open",
            .Severity = "critical",
            .Title = "db down",
            .Lines = {"line", ".dot"},
            .Urgency = 5};
  auto sent = (*n)->Send(ctx(), m);
  ASSERT_TRUE(sent) << sent.error().message();
  auto s = wait_sessions(peer);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].helo, "kestrane");
  EXPECT_TRUE(s[0].starttls);
  EXPECT_TRUE(s[0].tls);
  EXPECT_FALSE(s[0].auth_in_clear);
  // The peer records two entries: the bare command, then the credentials, which the client sends
  // as a separate line.
  ASSERT_EQ(s[0].auth.size(), 2u);
  EXPECT_EQ(s[0].auth[0], "AUTH PLAIN");
  // The length 5 is needed because the text holds NUL bytes: NUL, u, NUL, p, w. Without it the
  // string would end at the first byte.
  EXPECT_EQ(platform::base64_std_decode(s[0].auth[1]), std::string("\0u\0pw", 5));
  // The expected text has 27 characters and up to 28 are taken, so a parameter after the address
  // would make the comparison fail.
  EXPECT_EQ(s[0].mail_from.substr(0, 28), "FROM:<kestrane@example.org>");
  ASSERT_EQ(s[0].rcpt.size(), 2u);
  EXPECT_EQ(s[0].rcpt[0], "TO:<a@example.org>");
  const std::string& d = s[0].data;
  // The channel's subject prefix, the urgency sign and the title are joined first and then encoded
  // as a whole. The comparison stops at the date, which differs from run to run.
  EXPECT_TRUE(
      d.starts_with("From: kestrane@example.org\r\nTo: a@example.org, b@example.org\r\n"
                    "Subject: =?utf-8?B?" +
                    platform::base64_std("[ops] \xF0\x9F\x9A\xA8 db down") + "?=\r\nDate: "))
      << d;
  // The body repeats the title as its first line, and its line ends are CRLF. SMTP doubles a
  // leading dot in transit and the receiver removes it again, so .dot is expected with a single
  // dot.
  EXPECT_NE(d.find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "X-Mailer: Kestrane\r\nX-Priority: 1\r\nImportance: high\r\n"
                   "X-Kestrane-Urgency: 5\r\n\r\ndb down\r\nline\r\n.dot\r\n"),
            std::string::npos)
      << d;
}

TEST_F(MailTest, PlainMailOverImplicitTLSOn465) {
  SmtpOptions o = tls_options();
  o.implicit_tls = true;
  SmtpPeer peer(o);
  // Port 465 in the relay's address is what selects TLS from the first byte. The peer listens on a
  // port of its own, so the mapping dialer leads 465 there while the client still sees the
  // well-known number.
  Mail relay{.smtp = "127.0.0.2:465", .from = "k@example.org"};
  auto sent =
      SendPlain(ctx(), relay, {"p@example.org"}, "Hello", "one\ntwo\n", mapping(465, peer.port()));
  ASSERT_TRUE(sent) << sent.error().message();
  auto s = wait_sessions(peer);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].tls);
  EXPECT_FALSE(s[0].starttls);
  EXPECT_TRUE(s[0].auth.empty());
  EXPECT_NE(s[0].data.find("Subject: Hello\r\n"), std::string::npos);
  EXPECT_NE(s[0].data.find("X-Mailer: Kestrane\r\n\r\none\r\ntwo\r\n"), std::string::npos);
  // The urgency header belongs to channel messages; plain mail has no urgency to report.
  EXPECT_EQ(s[0].data.find("X-Kestrane-Urgency"), std::string::npos);
}

// The session that carried the mail (the one with a sender), when there is one.
const SmtpSession* delivered(const std::vector<SmtpSession>& s) {
  for (const auto& one : s) {
    // The pointer leads into the caller's vector, so it is valid only while that vector lives
    // unchanged.
    if (!one.mail_from.empty()) return &one;
  }
  return nullptr;
}

TEST_F(MailTest, WithoutStartTLSThePlainConversationGoesOn) {
  SmtpPeer peer(SmtpOptions{.offer_starttls = false});
  Mail relay{.smtp = "127.0.0.2:" + std::to_string(peer.port()), .from = "k@example.org"};
  auto sent = SendPlain(ctx(), relay, {"p@example.org"}, "Caf\xC3\xA9", "b", Client{});
  ASSERT_TRUE(sent) << sent.error().message();
  // The first conversation ends at the greeting that offers no STARTTLS; the second carries
  // the mail.
  auto s = wait_sessions(peer, 2);
  ASSERT_EQ(s.size(), 2u);
  // Picked by its sender, so the test does not depend on the order in which the peer recorded the
  // two sessions.
  const SmtpSession* mail = delivered(s);
  ASSERT_NE(mail, nullptr);
  EXPECT_FALSE(mail->tls);
  EXPECT_NE(mail->data.find("Subject: =?utf-8?B?Q2Fmw6k=?=\r\n"), std::string::npos);
}

TEST_F(MailTest, ARefusedStartTLSEndsTheConversation) {
  SmtpOptions o = tls_options();
  o.starttls_refusal = "454 4.7.0 TLS not available due to local problem\r\n";
  // With or without credentials, and even to this machine: nothing goes in the clear once
  // the relay offered TLS.
  for (const std::string user : {"", "u"}) {
    SCOPED_TRACE("user " + user);
    SmtpPeer peer(o);
    Mail relay{.smtp = "127.0.0.2:" + std::to_string(peer.port()),
               .from = "k@example.org",
               .user = user,
               .password = user.empty() ? "" : "pw"};
    auto sent = SendPlain(ctx(), relay, {"p@example.org"}, "s", "b", Client{});
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().message().find("454 4.7.0 TLS not available due to local problem"),
              std::string::npos)
        << sent.error().message();
    // The failure must be told as one of TLS, not of the login, even in the round that has
    // credentials.
    EXPECT_FALSE(sent.error().message().starts_with("smtp auth")) << sent.error().message();
    auto s = wait_sessions(peer);
    // A fallback conversation in the clear would arrive after the first session. The pause gives
    // it time to show up before the sessions are read again; without it, a late second session
    // could pass for none.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s = peer.sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].starttls);
    EXPECT_TRUE(s[0].auth.empty());
    EXPECT_TRUE(s[0].mail_from.empty());
    EXPECT_TRUE(s[0].rcpt.empty());
    EXPECT_TRUE(s[0].data.empty());
  }
}

TEST_F(MailTest, ARefusalKeepsTheRelaysWordsCut) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // found in the error
  };
  // A reply of several lines becomes one: the code is kept once and the texts are joined with a
  // space. The last row has 5,000 letters and two unprintable bytes, to show that the error stays
  // under 400 characters and holds printable ASCII alone.
  const std::vector<Case> cases = {
      {"one line", "550 5.1.1 <p@example.org>: Recipient address rejected\r\n",
       "RCPT failed: 550 5.1.1 <p@example.org>: Recipient address rejected"},
      {"several lines", "550-5.7.1 first\r\n550 5.7.1 second\r\n",
       "RCPT failed: 550 5.7.1 first 5.7.1 second"},
      {"long and not text", "550 " + std::string(5000, 'x') + "\x01\xff\r\n",
       "RCPT failed: 550 xxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpOptions o = tls_options();
    o.rcpt_refusal = c.reply;
    SmtpPeer peer(o);
    Mail relay{.smtp = "127.0.0.2:" + std::to_string(peer.port()), .from = "k@example.org"};
    auto sent = SendPlain(ctx(), relay, {"p@example.org"}, "s", "b", Client{});
    ASSERT_FALSE(sent);
    const std::string text = sent.error().message();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_LT(text.size(), 400u);
    for (unsigned char ch : text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << text;
  }

  // A relay that echoes the credentials back in its refusal does not get them into the text.
  SmtpOptions o = tls_options();
  // The password appears here plainly and in the encoded form used for the login; each is replaced
  // by its own ***.
  o.auth_refusal = "535 5.7.8 bad: pw-secret AHUAcHctc2VjcmV0\r\n";
  SmtpPeer peer(o);
  Mail relay{.smtp = "127.0.0.2:" + std::to_string(peer.port()),
             .from = "k@example.org",
             .user = "u",
             .password = "pw-secret"};
  auto sent = SendPlain(ctx(), relay, {"p@example.org"}, "s", "b", Client{});
  ASSERT_FALSE(sent);
  const std::string text = sent.error().message();
  EXPECT_TRUE(text.starts_with("smtp auth: ")) << text;
  EXPECT_TRUE(text.ends_with(": 535 5.7.8 bad: *** ***")) << text;
}

TEST_F(MailTest, CredentialsNeverCrossTheNetworkInTheClear) {
  SmtpPeer peer(SmtpOptions{.offer_starttls = false});
  Client c;
  c.Resolve = [](const base::Context&, std::string_view) -> net::NetResult<std::vector<net::IP>> {
    return std::vector<net::IP>{*net::IP::parse("127.0.0.2")};
  };
  Mail relay{.smtp = "mail.example.test:" + std::to_string(peer.port()),
             .from = "k@example.org",
             .user = "u",
             .password = "pw"};
  auto sent = SendPlain(ctx(), relay, {"p@example.org"}, "s", "b", c);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with("smtp auth: ")) << sent.error().message();
  EXPECT_EQ(sent.error().message().find("pw"), std::string::npos);
  auto s = wait_sessions(peer);
  // One session means the client gave up at the missing STARTTLS and did not open the second
  // conversation that mail without credentials gets.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].auth.empty());
  EXPECT_TRUE(s[0].rcpt.empty());

  // A loopback address is this machine: the credentials may go without TLS (in a second
  // conversation, after the first found no STARTTLS).
  relay.smtp = "127.0.0.2:" + std::to_string(peer.port());
  ASSERT_TRUE(SendPlain(ctx(), relay, {"p@example.org"}, "s", "b", c));
  // The peer keeps its earlier sessions: one from the refused attempt plus two from this one make
  // three.
  s = wait_sessions(peer, 3);
  ASSERT_EQ(s.size(), 3u);
  const SmtpSession* mail = delivered(s);
  ASSERT_NE(mail, nullptr);
  EXPECT_TRUE(mail->auth_in_clear);
}

// "localhost" is this machine whatever the resolver says of it: with a resolver that answers
// an address elsewhere, the credentials still go (in the clear) only to a loopback address.
TEST_F(MailTest, LocalhostIsThisMachineWhateverTheResolverSays) {
  SmtpPeer peer(SmtpOptions{.offer_starttls = false}, "127.0.0.1");
  Client c;
  c.Resolve = [](const base::Context&, std::string_view) -> net::NetResult<std::vector<net::IP>> {
    return std::vector<net::IP>{*net::IP::parse("192.0.2.10")};
  };
  // Nothing leaves this machine: a dial elsewhere is noted and refused.
  std::mutex mu;
  std::vector<std::string> dialled;
  // Captures mu and dialled by reference, so both are declared before the sends and outlive them.
  c.Dial = [&](const base::Context& ctx, const std::string&,
               const std::string& address) -> net::NetResult<net::Socket> {
    {
      // The lock covers just the note and is released before dialling, so a slow connection does
      // not hold it.
      std::lock_guard l(mu);
      dialled.push_back(address);
    }
    std::string h;
    uint16_t p = 0;
    net::split_host_port(address, &h, &p, 25);
    auto ip = net::IP::parse(h);
    if (!ip || !ip->is_loopback()) return net::fault(net::FaultKind::connect, "not on loopback");
    return net::dial(ctx, *ip, p);
  };
  // The mixed-case spelling shows that the name is compared without regard to case.
  for (const std::string name : {"localhost", "LocalHost"}) {
    SCOPED_TRACE(name);
    Mail relay{.smtp = name + ":" + std::to_string(peer.port()),
               .from = "k@example.org",
               .user = "u",
               .password = "pw"};
    auto sent = SendPlain(ctx(), relay, {"p@example.org"}, "s", "b", c);
    ASSERT_TRUE(sent) << sent.error().message();
  }
  std::lock_guard l(mu);
  // Without this check the loop below would pass with no dial at all.
  ASSERT_FALSE(dialled.empty());
  for (const auto& a : dialled) EXPECT_TRUE(a.starts_with("127.0.0.1:")) << a;
}

TEST_F(MailTest, AStalledRelayEndsAtTheCallersDeadline) {
  SmtpOptions o;
  o.stall = true;
  SmtpPeer peer(o);
  Mail relay{.smtp = "127.0.0.2:" + std::to_string(peer.port()), .from = "k@example.org"};
  auto start = std::chrono::steady_clock::now();
  // The caller allows 700 ms and the test accepts up to three seconds, which leaves room for a
  // busy machine but still shows that the caller's deadline ended the wait. The error must carry
  // the deadline kind too, not that of a general connection failure.
  auto sent = SendPlain(base::Context::background().with_timeout(std::chrono::milliseconds(700)),
                        relay, {"p@example.org"}, "s", "b", Client{});
  ASSERT_FALSE(sent);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(sent.error().is(base::ErrKind::deadline)) << sent.error().message();
}

TEST_F(MailTest, RefusalsBeforeAnyConnection) {
  // No peer is started here, since both mails must fail on their settings. The first lacks a
  // sender.
  auto not_configured = SendPlain(ctx(), Mail{.smtp = "127.0.0.2:1"}, {"p@x"}, "s", "b");
  ASSERT_FALSE(not_configured);
  EXPECT_EQ(not_configured.error().message(),
            "mail is not configured: set mail.smtp and mail.from");
  // Put into the command as it stands, this address would close the first RCPT and add a second
  // recipient, so line breaks are refused.
  auto injected = SendPlain(ctx(), Mail{.smtp = "127.0.0.2:1", .from = "k@x"},
                            {"p@x>\r\nRCPT TO:<q@x"}, "s", "b");
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().message().find("CR or LF"), std::string::npos);
}

TEST_F(MailTest, OwnRelayOfAnOwnedChannelIsGuarded) {
  SmtpPeer peer(tls_options());
  Client c;
  // The guard sees the address to be dialled and answers with the reason for a refusal; this one
  // refuses whatever it is asked about.
  c.Guard = [](const net::IP& ip) -> std::optional<std::string> {
    return "address " + ip.text() + " refused: private, local or reserved";
  };
  // The server comes from the channel's own configuration, which is what puts it under the guard;
  // the service's settings are empty here.
  auto own = New(
      "email",
      R"({"to":["a@x"],"smtp":"127.0.0.2:)" + std::to_string(peer.port()) + R"(","from":"k@x"})",
      Mail{}, c);
  ASSERT_TRUE(own);
  auto sent = (*own)->Send(ctx(), Message{.Kind = "open", .Severity = "down", .Title = "t"});
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("address 127.0.0.2 refused"), std::string::npos);
  // The service's relay is the operators' own and is not held to the guard.
  auto shared = New("email", R"({"to":["a@x"]})",
                    Mail{.smtp = "127.0.0.2:" + std::to_string(peer.port()), .from = "k@x"}, c);
  ASSERT_TRUE(shared);
  auto ok = (*shared)->Send(ctx(), Message{.Kind = "open", .Severity = "down", .Title = "t"});
  EXPECT_TRUE(ok) << ok.error().message();
  // Both channels point at the same peer, so a single session shows that the guarded one was
  // stopped before it connected.
  EXPECT_EQ(wait_sessions(peer).size(), 1u);
}

}  // namespace
}  // namespace kestrane::notify
