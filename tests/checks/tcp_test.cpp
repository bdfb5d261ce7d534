// The port check against small in-test servers on 127.0.0.2 that greet, stay silent, close
// at once or send endless greetings.
#include "checks/tcp.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "checks/key.hpp"
#include "checks/probe_codec.hpp"
#include "peers/nginx.hpp"
#include "peers/tcp_server.hpp"

namespace kestrane::checks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Options tcpOpts() {
  Options o;
  o.Own = {*IP::parse("127.0.0.1"), *IP::parse("::1")};
  o.Allow = [](const IP& ip) { return ip == *IP::parse("127.0.0.2"); };
  o.Timeout = 3s;
  return o;
}

// The default Result on an empty list keeps the caller's checks from reading past the end; the
// size expectation has already marked the test as failed.
Result run_one(TCPParams p, Options o = tcpOpts()) {
  auto out = TCP(base::Context::background(), std::move(o), std::move(p), base::now());
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Result{} : out[0];
}

// The greeting is captured by value because the handler runs after this function has returned.
peers::TcpServer greeter(std::string greeting) {
  return peers::TcpServer("127.0.0.2", [greeting](int fd, std::stop_token) {
    peers::TcpServer::send_all(fd, greeting);
    // The connection closes when the handler returns, so the pause gives the client time to read
    // the greeting on an open connection.
    std::this_thread::sleep_for(50ms);
  });
}

TEST(PortCheck, BannerJudgement) {
  // Here banner is the text to look for, line is the raw first line expected in Extra, and error
  // holds that line in its quoted form.
  struct Case {
    std::string name, greeting, banner;
    std::string status, cls, error, line;
  };
  // Longer than both limits in play: 512 bytes for the search and 200 for the line that is shown.
  std::string long_line(600, 'a');
  std::vector<Case> cases = {
      {"matching banner", "220 mail.example ESMTP ready\r\n", "ESMTP", "ok", "", "",
       "220 mail.example ESMTP ready"},
      {"mismatch shows the first line quoted", "SSH-2.0-OpenSSH_9.2\r\nmore\n", "ESMTP", "down",
       "content", "banner \"SSH-2.0-OpenSSH_9.2\"", "SSH-2.0-OpenSSH_9.2"},
      {"match beyond the first line", "hello\nESMTP\n", "ESMTP", "ok", "", "", "hello"},
      {"unprintable bytes escaped", std::string("a\tb\x01\xff\xe2\x80\x8b") + "\n", "zzz", "down",
       "content", "banner \"a\\tb\\x01\\xff\\u200b\"", std::string("a\tb\x01\xff\xe2\x80\x8b")},
      {"long greeting cut at 200", long_line, "b", "down", "content",
       "banner \"" + std::string(200, 'a') + "\"", std::string(200, 'a')},
      {"long greeting matched within 512", long_line + "b", "a", "ok", "", "",
       std::string(200, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = greeter(c.greeting);
    Result r = run_one(TCPParams{.Host = "127.0.0.2", .Port = peer.port(), .Banner = c.banner});
    EXPECT_EQ(r.Status, c.status) << r.Error;
    EXPECT_EQ(r.ErrorClass, c.cls);
    EXPECT_EQ(r.Error, c.error);
    auto extra = json::parse(r.Extra);
    // The expected line takes the same way through json_string as the result did, so a byte that
    // JSON cannot carry, such as \xff, is changed alike on both sides.
    std::string want_line = json::parse(json_string(c.line)).get<std::string>();
    EXPECT_EQ(extra["banner"], want_line);
    EXPECT_GT(r.Connect.count(), 0);
    EXPECT_GT(r.TTFB.count(), 0);
    // Total may include more than the two phases, so it is compared with at least.
    EXPECT_GE(r.Total, r.Connect + r.TTFB);
    EXPECT_EQ(r.Address, "127.0.0.2");
    EXPECT_EQ(r.Family, 4);
  }
}

TEST(PortCheck, NoBannerWhenThePeerClosesOrStaysSilent) {
  // Returning at once closes the accepted connection, which the check sees as EOF.
  peers::TcpServer closer("127.0.0.2", [](int, std::stop_token) {});
  peers::TcpServer silent(
      "127.0.0.2", [](int, std::stop_token stop) { peers::TcpServer::wait_until_stopped(stop); });
  Result closed = run_one(TCPParams{.Host = "127.0.0.2", .Port = closer.port(), .Banner = "x"});
  EXPECT_EQ(closed.Status, "down");
  EXPECT_EQ(closed.ErrorClass, "protocol");
  EXPECT_EQ(closed.Error, "no banner: EOF");
  // Extra keeps the banner key even when nothing was read, because a banner was asked for.
  EXPECT_EQ(closed.Extra, R"({"banner":""})");

  Options o = tcpOpts();
  o.Timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  Result quiet = run_one(TCPParams{.Host = "127.0.0.2", .Port = silent.port(), .Banner = "x"}, o);
  EXPECT_EQ(quiet.Status, "down");
  EXPECT_EQ(quiet.ErrorClass, "protocol");
  EXPECT_TRUE(quiet.Error.starts_with("no banner: ")) << quiet.Error;
  // The time-out is 1 s, so the 3 s bound leaves room for a busy machine and still catches a wait
  // that ignores the option.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(PortCheck, OpenClosedAndSlow) {
  auto open = greeter("220 ready\r\n");
  const peers::ClosedPort nothing("127.0.0.2");
  const int shut = nothing.port();

  Result up = run_one(TCPParams{.Host = "127.0.0.2", .Port = open.port()});
  EXPECT_EQ(up.Status, "ok");
  // Without a wanted banner the greeting is not reported, although the peer sends one.
  EXPECT_EQ(up.Extra, "");
  EXPECT_EQ(up.Error, "");

  Result refused = run_one(TCPParams{.Host = "127.0.0.2", .Port = shut});
  EXPECT_EQ(refused.Status, "down");
  EXPECT_EQ(refused.ErrorClass, "connect");
  EXPECT_GT(refused.Total.count(), 0);

  // The same shut port as above with the verdict turned round: the failure class "connect" moves
  // into the text and ErrorClass stays empty.
  Result closed = run_one(TCPParams{.Host = "127.0.0.2", .Port = shut, .Closed = true});
  EXPECT_EQ(closed.Status, "ok");
  EXPECT_EQ(closed.Error, "closed (connect), as it must be");
  EXPECT_EQ(closed.ErrorClass, "");

  // With Closed set, a port that accepts is the failure.
  Result answers = run_one(TCPParams{.Host = "127.0.0.2", .Port = open.port(), .Closed = true});
  EXPECT_EQ(answers.Status, "down");
  EXPECT_EQ(answers.ErrorClass, "protocol");
  EXPECT_EQ(answers.Error, "answers: this port must stay closed");

  Options slow = tcpOpts();
  // Any real connection takes longer than a nanosecond, so each run with these options counts as
  // slow.
  slow.Slow = 1ns;
  Result degraded =
      run_one(TCPParams{.Host = "127.0.0.2", .Port = open.port(), .Banner = "220"}, slow);
  EXPECT_EQ(degraded.Status, "degraded");
  EXPECT_TRUE(degraded.Error.starts_with("slow: ")) << degraded.Error;
  EXPECT_EQ(degraded.ErrorClass, "");
  Result mismatch =
      run_one(TCPParams{.Host = "127.0.0.2", .Port = open.port(), .Banner = "SSH"}, slow);
  // A wrong banner outranks slowness: the result is down, not degraded.
  EXPECT_EQ(mismatch.Status, "down");
  EXPECT_EQ(mismatch.ErrorClass, "content");
}

TEST(PortCheck, ClosedModeCountsADialTimeOutAsClosed) {
  // A dialer that never connects stands in for a filtered port.
  Options o = tcpOpts();
  o.Timeout = 300ms;
  // Ignores the address and waits for the context to end, so the 300 ms time-out alone decides
  // when the dial fails. Port 9 in the runs below is never contacted.
  o.Dialer = [](const base::Context& ctx, const std::string&,
                const std::string&) -> platform::net::NetResult<platform::net::Socket> {
    while (!ctx.done()) std::this_thread::sleep_for(5ms);
    return std::unexpected(platform::net::context_fault(ctx));
  };
  Result r = run_one(TCPParams{.Host = "127.0.0.2", .Port = 9, .Closed = true}, o);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Error, "closed (timeout), as it must be");
  // The same dial without Closed shows that only the mode turns a time-out into ok.
  Result normal = run_one(TCPParams{.Host = "127.0.0.2", .Port = 9}, o);
  EXPECT_EQ(normal.Status, "down");
  EXPECT_EQ(normal.ErrorClass, "timeout");
  EXPECT_TRUE(normal.Error.ends_with("no answer in time")) << normal.Error;
}

TEST(PortCheck, ResolutionFailures) {
  struct Case {
    TCPParams p;
    std::string cls, error;
  };
  for (const Case& c : std::vector<Case>{
           {{.Host = "127.0.0.3", .Port = 80},
            "ssrf",
            "address 127.0.0.3 refused: private, local or reserved"},
           {{.Host = "127.0.0.1", .Port = 80},
            "ssrf",
            "address 127.0.0.1 refused: the server's own address"},
           {{.Host = "127.0.0.2", .Port = 80, .Family = 6},
            "dns",
            "lookup 127.0.0.2: no IPv6 address"},
       }) {
    Result r = run_one(c.p);
    EXPECT_EQ(r.Status, "down");
    EXPECT_EQ(r.ErrorClass, c.cls);
    EXPECT_EQ(r.Error, c.error);
    // No address was accepted for dialing, so family and address stay unset.
    EXPECT_EQ(r.Family, 0);
    EXPECT_EQ(r.Address, "");
    EXPECT_TRUE(r.Problems.empty());
  }
}

TEST(PortCheck, KeyAndDecoding) {
  // Port is written even at 0, while family, banner and closed are left out at their defaults.
  EXPECT_EQ((TCPParams{.Host = "h", .Port = 0}).Key(), R"(port:{"host":"h","port":0})");
  EXPECT_EQ(
      (TCPParams{.Host = "h", .Port = 25, .Family = 4, .Banner = "<x>", .Closed = true}).Key(),
      R"(port:{"host":"h","port":25,"family":4,"banner":"\u003cx\u003e","closed":true})");
  // A null counts as not given and does not make the decoding fail.
  auto p = DecodeTCPParams(R"({"host":"h","port":22,"banner":"SSH","family":null})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Port, 22);
  EXPECT_EQ(p->Banner, "SSH");
  EXPECT_FALSE(DecodeTCPParams(R"({"host":"h","port":"22"})").has_value());
  // An unknown field is refused, so a typing error such as "prot" cannot silently leave the port
  // unset.
  EXPECT_FALSE(DecodeTCPParams(R"({"host":"h","prot":22})").has_value());
  // Above 2147483647, the largest 32-bit signed integer.
  EXPECT_FALSE(DecodeTCPParams(R"({"host":"h","port":99999999999})").has_value());
}

}  // namespace
}  // namespace kestrane::checks
