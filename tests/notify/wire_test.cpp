// What each web channel puts on the wire, seen by a real receiver on 127.0.0.2, and how
// failures read: status answers, dead addresses, guarded channels.
#include <gtest/gtest.h>

#include <thread>

#include "base/context.hpp"
#include "checks/ssrf.hpp"
#include "notify/notify.hpp"
#include "peers/http_receiver.hpp"
#include "platform/crypto/crypto.hpp"

namespace kestrane::notify {
namespace {

using peers::HttpReceiver;

// Uses EXPECT rather than ASSERT because a fatal gtest assertion returns without a value, which a
// function returning a pointer cannot do. A rejected configuration therefore records a failure and
// yields null.
std::unique_ptr<Notifier> build(const std::string& kind, const std::string& config, Client c = {}) {
  auto n = New(kind, config, Mail{}, std::move(c));
  EXPECT_TRUE(n) << n.error().message();
  return n ? std::move(*n) : nullptr;
}

// The ten seconds start at the call, so each Send that calls this gets a fresh deadline instead of
// sharing one across the test.
base::Context ctx() { return base::Context::background().with_timeout(std::chrono::seconds(10)); }

// The guard the engine hands over for channels that belong to someone.
Client guarded() {
  Client c;
  // An empty optional lets the connection go ahead; a string refuses it and becomes part of the
  // error that Send returns.
  c.Guard = [](const platform::net::IP& ip) -> std::optional<std::string> {
    if (auto refusal = checks::Validate(ip, checks::Options{})) return refusal->Error();
    return std::nullopt;
  };
  return c;
}

// The configuration tries to set the signature header itself, in lower case, while a secret is
// present. The computed signature must win whatever the case of the name, while ordinary headers
// such as User-Agent and X-Extra pass through.
TEST(Webhook, SignsExactlyTheBytesSent) {
  HttpReceiver r;
  auto n = build("webhook", R"({"url":")" + r.url("/hook") +
                                R"(","secret":"s3","headers":{"user-agent":"mine",)"
                                R"("x-kestrane-signature":"forged","X-Extra":"1"}})");
  Message m{.Kind = "open",
            .Severity = "down",
            .Title = "web <1> down",
            .Scope = "site",
            .Since = base::from_unix(1740816309),
            .Duration = std::chrono::milliseconds(90900)};
  ASSERT_TRUE(n->Send(ctx(), m));
  auto got = r.requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& q = got[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/hook");
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("User-Agent"), "mine");
  EXPECT_EQ(q.header("X-Extra"), "1");
  EXPECT_EQ(q.header("X-Kestrane-Signature"),
            "sha256=" + platform::hex_encode(platform::hmac_sha256("s3", q.body)));
  // Keys come in alphabetical order, an empty Lines becomes null, and 90900 ms is cut to 90 whole
  // seconds. The comparison stops at the opening quote of "sent" because its value changes between
  // runs.
  EXPECT_TRUE(q.body.starts_with(R"({"duration_seconds":90,"kind":"open","lines":null,)"
                                 R"("scope":"site","sent":")"))
      << q.body;
  EXPECT_NE(q.body.find(R"("severity":"down","since":"2025-03-01T08:05:09Z",)"
                        R"("text":"web \u003c1\u003e down\n","title":"web \u003c1\u003e down",)"
                        R"("urgency":4,"url":""})"),
            std::string::npos)
      << q.body;
}

// Without a secret there is no signature to compute, so the configured X-Kestrane-Signature goes
// out as an ordinary header.
TEST(Webhook, StatusAnswersAndUnsignedForgedHeader) {
  HttpReceiver r;
  auto n = build("webhook",
                 R"({"url":")" + r.url("/") + R"(","headers":{"X-Kestrane-Signature":"mine"}})");
  Message m{.Kind = "recovery", .Severity = "ok", .Title = "t", .Lines = {"a"}};
  r.set_status(204);
  ASSERT_TRUE(n->Send(ctx(), m));
  r.set_status(400);
  auto failed = n->Send(ctx(), m);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HTTP 400");
  r.set_status(302);
  // A redirect status is reported as a failure just like 400.
  EXPECT_EQ(n->Send(ctx(), m).error().message(), "HTTP 302");
  auto got = r.requests();
  // Three sends give exactly three requests, so neither the 400 nor the 302 led to a second
  // attempt.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header("X-Kestrane-Signature"), "mine");
  EXPECT_NE(got[0].body.find(R"("lines":["a"])"), std::string::npos);
  // Urgency follows the message when unset: 2 for this "ok" recovery, against 4 for the open
  // "down" message in the signing test.
  EXPECT_NE(got[0].body.find(R"("urgency":2)"), std::string::npos);
  // An unset Since leaves the key out altogether, unlike an empty URL, which is sent as "".
  EXPECT_EQ(got[0].body.find("since"), std::string::npos);
}

// Runs the same refusal through four channel kinds, since each builds its request address from
// different configuration keys.
TEST(Guard, OwnedChannelNeverReachesAReservedAddress) {
  HttpReceiver r;
  for (const auto& [kind, config] : std::vector<std::pair<std::string, std::string>>{
           {"webhook", R"({"url":")" + r.url("/secret-path") + R"("})"},
           {"ntfy", R"({"server":")" + r.url() + R"(","topic":"t"})"},
           {"mattermost", R"({"webhook":")" + r.url("/hooks/abc") + R"("})"},
           {"matrix", R"({"server":")" + r.url() + R"(","token":"k","room":"!r:x"})"}}) {
    SCOPED_TRACE(kind);
    auto n = build(kind, config, guarded());
    auto sent = n->Send(ctx(), Message{.Kind = "open", .Severity = "down", .Title = "t"});
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().message().find("address 127.0.0.2 refused: private, local or reserved"),
              std::string::npos)
        << sent.error().message();
    // Only the webhook entry contains this path, so the check has force in that round; the refusal
    // may name the address but not the path.
    EXPECT_EQ(sent.error().message().find("secret-path"), std::string::npos);
  }
  // The receiver is shared by all rounds, so one empty list proves that no kind got a request
  // through.
  EXPECT_TRUE(r.requests().empty());
}

TEST(Guard, AResolvedNameIsVettedAndPinned) {
  HttpReceiver r;
  Client c = guarded();
  // Stands in for DNS and always answers with the receiver's loopback address, so the guard has to
  // judge the resolved address, not the harmless-looking name.
  c.Resolve = [](const base::Context&,
                 std::string_view) -> platform::net::NetResult<std::vector<platform::net::IP>> {
    return std::vector<platform::net::IP>{*platform::net::IP::parse("127.0.0.2")};
  };
  auto n = build("webhook",
                 R"({"url":"http://hooks.example.test:)" + std::to_string(r.port()) + R"(/x"})", c);
  auto sent = n->Send(ctx(), Message{.Kind = "open", .Severity = "down", .Title = "t"});
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("refused: private, local or reserved"), std::string::npos);
  EXPECT_TRUE(r.requests().empty());

  // Without the guard the same name goes to the pinned address.
  c.Guard = nullptr;
  // build takes the Client by value, so clearing Guard on c affects this second notifier and not
  // the one already built.
  auto open = build(
      "webhook", R"({"url":"http://hooks.example.test:)" + std::to_string(r.port()) + R"(/x"})", c);
  ASSERT_TRUE(open->Send(ctx(), Message{.Kind = "open", .Severity = "down", .Title = "t"}));
  ASSERT_EQ(r.requests().size(), 1u);
  // The connection goes to the resolved address, but Host still carries the configured name and
  // port.
  EXPECT_EQ(r.requests()[0].header("Host"), "hooks.example.test:" + std::to_string(r.port()));
}

TEST(Transport, DeadUrlKeepsItsSecretPathOut) {
  int port;
  {
    // Lives only for this block: the port number outlasts the receiver, which leaves an address
    // where the send fails.
    HttpReceiver gone;
    port = gone.port();
  }
  auto n = build("webhook", R"({"url":"http://127.0.0.2:)" + std::to_string(port) +
                                R"(/hooks/T0ps3cret?token=abc"})");
  auto sent = n->Send(ctx(), Message{.Kind = "open", .Severity = "down", .Title = "t"});
  ASSERT_FALSE(sent);
  const auto& text = sent.error().message();
  // The error puts a placeholder where the address would stand, so neither the path nor the query
  // token can reach a log through it.
  EXPECT_TRUE(text.starts_with("Post \"<url>: ")) << text;
  EXPECT_EQ(text.find("T0ps3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("token=abc"), std::string::npos) << text;
}

// Three limits are set apart so the result tells which one acted: the client's 300 ms, the
// receiver's 3 s delay and the context's 10 s. Ending in under 2 s leaves only the client's.
TEST(Transport, SlowReceiverEndsAtTheClientLimit) {
  HttpReceiver r;
  r.set_delay(std::chrono::milliseconds(3000));
  Client c;
  c.Timeout = std::chrono::milliseconds(300);
  auto n = build("webhook", R"({"url":")" + r.url("/slow") + R"("})", c);
  auto start = std::chrono::steady_clock::now();
  auto sent = n->Send(ctx(), Message{.Kind = "open", .Severity = "down", .Title = "t"});
  ASSERT_FALSE(sent);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(sent.error().message().find("/slow"), std::string::npos);
}

TEST(Chat, MattermostText) {
  HttpReceiver r;
  Message m{.Kind = "open",
            .Severity = "down",
            .Title = "T",
            .Lines = {"a", "b"},
            .URL = "https://k/i/1",
            .Links = {{"L", "https://l"}}};
  // The temporary notifier lives until the end of the full expression, so it outlasts its own
  // Send.
  build("mattermost", R"({"webhook":")" + r.url("/hooks/x") + R"(","channel":"#ops"})")
      ->Send(ctx(), m);
  build("mattermost", R"({"webhook":")" + r.url("/hooks/x") +
                          R"(","channel":"ops",)"
                          R"("username":"k"})")
      ->Send(ctx(), m);
  auto got = r.requests();
  ASSERT_EQ(got.size(), 2u);
  // The whole body is compared, which also shows that "#ops" loses its hash and that no username
  // key appears when none is configured. Title, lines and links are joined by newlines, with a
  // UTF-8 middle dot between the links.
  EXPECT_EQ(got[0].body, R"({"channel":"ops","text":"**T**\na\nb\n[the incident](https://k/i/1))"
                         " \xC2\xB7 [L](https://l)\"}");
  EXPECT_NE(got[1].body.find(R"("channel":"ops")"), std::string::npos);
  EXPECT_NE(got[1].body.find(R"("username":"k")"), std::string::npos);
  EXPECT_EQ(got[0].header("User-Agent"), "Kestrane");
}

TEST(Chat, MatrixTransactionsAndHtml) {
  HttpReceiver r;
  // The server address ends in extra slashes, and the expected target below shows that they do not
  // end up in the path.
  auto n = build("matrix",
                 R"({"server":")" + r.url("//") + R"(","token":"tok","room":"!room:example.org"})");
  Message m{.Kind = "open", .Severity = "down", .Title = "a <b> \"c\" 'd'", .Urgency = 2};
  ASSERT_TRUE(n->Send(ctx(), m));
  ASSERT_TRUE(n->Send(ctx(), m));
  auto got = r.requests();
  ASSERT_EQ(got.size(), 2u);
  const std::string prefix = "/_matrix/client/v3/rooms/%21room:example.org/send/m.room.message/";
  ASSERT_TRUE(got[0].target.starts_with(prefix)) << got[0].target;
  // The counter belongs to the notifier and rises with each Send, so two identical messages get
  // different transaction ids.
  EXPECT_TRUE(got[0].target.ends_with("-1"));
  EXPECT_TRUE(got[1].target.ends_with("-2"));
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok");
  // The explicit Urgency of 2 makes this a notice although the severity is "down".
  EXPECT_NE(got[0].body.find(R"("msgtype":"m.notice")"), std::string::npos);
  EXPECT_NE(
      got[0].body.find(
          R"("formatted_body":"\u003cb\u003ea \u0026lt;b\u0026gt; \u0026quot;c\u0026quot; 'd'\u003c/b\u003e")"),
      std::string::npos)
      << got[0].body;
  EXPECT_NE(got[0].body.find(R"("body":"a \u003cb\u003e \"c\" 'd'\n")"), std::string::npos);
}

TEST(Chat, NtfyPriorityHeadersAndBody) {
  HttpReceiver r;
  auto with_priority =
      build("ntfy", R"({"server":")" + r.url("/") + R"(","topic":"alerts","priority":2})");
  auto plain = build("ntfy", R"({"server":")" + r.url() + R"(","topic":"alerts","token":"tk"})");
  // The line break in the title would start a new header if it were sent raw; CR and LF each
  // become a space, hence the two spaces expected in Title.
  Message crit{
      .Kind = "open", .Severity = "critical", .Title = "x\r\nInjected: 1", .Lines = {"l1", "l2"}};
  Message urgent = crit;
  urgent.Urgency = 5;
  urgent.URL = "https://k/i/2";
  ASSERT_TRUE(with_priority->Send(ctx(), urgent));
  ASSERT_TRUE(with_priority->Send(ctx(), crit));
  ASSERT_TRUE(plain->Send(ctx(), crit));
  auto got = r.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/alerts");
  // Priority is chosen in order: the message's own Urgency (5) beats the configured 2, the
  // configured 2 beats the severity, and with neither set "critical" gives 5.
  EXPECT_EQ(got[0].header("Priority"), "5");
  EXPECT_EQ(got[0].header("Click"), "https://k/i/2");
  // The URL is sent both as the Click header and as the last body line; without one, both are
  // absent.
  EXPECT_EQ(got[0].body, "l1\nl2\nhttps://k/i/2");
  EXPECT_EQ(got[0].header("Tags"), "rotating_light");
  EXPECT_EQ(got[0].header("Title"), "x  Injected: 1");
  EXPECT_FALSE(got[0].has("Injected"));
  EXPECT_FALSE(got[0].has("Authorization"));
  EXPECT_EQ(got[1].header("Priority"), "2");
  EXPECT_FALSE(got[1].has("Click"));
  EXPECT_EQ(got[1].body, "l1\nl2");
  EXPECT_EQ(got[2].header("Priority"), "5");
  EXPECT_EQ(got[2].header("Authorization"), "Bearer tk");
  EXPECT_EQ(got[2].header("Content-Type"), "");
}

// The missing scheme is accepted when the channel is built and fails only in Send, whose error
// must not quote the configured server.
TEST(Transport, AServerWithoutSchemeStaysHidden) {
  auto n = build("ntfy", R"({"server":"ntfy.example/s3cret-path","topic":"t"})");
  auto sent = n->Send(ctx(), Message{.Kind = "open", .Severity = "down", .Title = "t"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message().find("s3cret"), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace kestrane::notify
