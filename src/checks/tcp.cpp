/*
 * Resolves a host once, probes its addresses one after another under one shared deadline, and
 * turns failures into results. Each address is connected to, optionally read for a greeting,
 * closed and then timed against the slowness limit. In closed mode the verdict is reversed and the
 * probe ends with the connection attempt.
 */
#include "checks/tcp.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "checks/key.hpp"
#include "checks/probe_util.hpp"
#include "platform/net/socket.hpp"

namespace kestrane::checks {

using namespace std::chrono_literals;
namespace net = platform::net;

namespace {

constexpr size_t kBannerRead = 512;
constexpr size_t kBannerLine = 200;

using Clock = std::chrono::steady_clock;

net::NetResult<net::Socket> dial(const base::Context& ctx, const Options& o, const IP& ip,
                                 int port) {
  // Tested before the cast below, which would wrap: 65537 would become port 1.
  if (port < 1 || port > 65535) {
    return net::fault(FaultKind::connect,
                      "dial tcp " + ip.host_text() + ":" + std::to_string(port) + ": invalid port");
  }
  if (o.Dialer) return o.Dialer(ctx, "tcp", ip.host_text() + ":" + std::to_string(port));
  return net::dial(ctx, ip, static_cast<uint16_t>(port));
}

// The read of a greeting: what came (possibly nothing) and why reading stopped, if it failed.
struct Greeting {
  std::string data;
  std::string error;  // "" when the read succeeded
};

Greeting read_greeting(const base::Context& ctx, net::Socket& sock, base::Duration limit) {
  base::Context read_ctx = ctx.with_timeout(limit);
  auto got = sock.read_some(read_ctx, kBannerRead);
  if (!got) {
    // The greeting's own limit reads as a socket time-out; the run's end keeps its words.
    if (got.error().kind == FaultKind::timeout && !ctx.done()) return {"", "i/o timeout"};
    return {"", got.error().text};
  }
  // A successful read of no bytes is the peer's end of stream; it is told as an error so that
  // tcp_one can report a missing banner.
  if (got->empty()) return {"", "EOF"};
  return {std::move(*got), ""};
}

Result tcp_one(const base::Context& ctx, const Options& o, const TCPParams& p, const Address& a,
               base::Time now) {
  Result r = start_result(a, now);
  auto start = Clock::now();
  auto conn = dial(ctx, o, a.Addr, p.Port);
  if (p.Closed) {
    // Any failure to connect counts as closed, a time-out as much as a refusal, and its class is
    // kept in the message.
    if (!conn) {
      r.Status = "ok";
      r.Error = "closed (" + classify(conn.error()).cls + "), as it must be";
      return r;
    }
    conn->close();
    r.Total = Clock::now() - start;
    r.Status = "down";
    r.ErrorClass = "protocol";
    r.Error = "answers: this port must stay closed";
    return r;
  }
  if (!conn) {
    Classified c = classify(conn.error());
    r.Status = "down";
    r.ErrorClass = c.cls;
    r.Error = c.message;
    r.Total = Clock::now() - start;
    return r;
  }
  r.Connect = Clock::now() - start;
  if (!p.Banner.empty()) {
    // A server may stay silent, so the wait is capped: a time-out of 10 s gives 5 s, one of 3 s
    // gives 3 s.
    Greeting g = read_greeting(ctx, *conn, std::min<base::Duration>(timeout(o), 5s));
    // Counts from the finished connection: 120 ms since the start less 40 ms to connect gives 80
    // ms.
    r.TTFB = Clock::now() - start - r.Connect;
    std::string line = banner_line(g.data);
    if (!g.data.empty() || g.error.empty()) {
      // The search covers all the bytes read, while the message and the reading show only the
      // first line, so a match may lie beyond what is shown.
      if (g.data.find(p.Banner) == std::string::npos) {
        r.Status = "down";
        r.ErrorClass = "content";
        r.Error = "banner " + base::quote(line);
      }
    } else {
      r.Status = "down";
      r.ErrorClass = "protocol";
      r.Error = "no banner: " + g.error;
    }
    ExtraWriter extra;
    extra.set("banner", json_string(line));
    r.Extra = extra.text();
  }
  conn->close();
  r.Total = Clock::now() - start;
  // Slowness is judged only when the banner test has set no status, so it cannot soften a "down".
  // With a limit of 2 s, 2.5 s is degraded and exactly 2 s is ok; a limit of 0 turns the test off.
  if (r.Status.empty()) {
    if (o.Slow.count() > 0 && r.Total > o.Slow) {
      r.Status = "degraded";
      r.Error = slow_message(r.Total);
    } else {
      r.Status = "ok";
    }
  }
  return r;
}

}  // namespace

std::string TCPParams::Key() const {
  return "port:" + KeyWriter()
                       .str("host", Host, false)
                       .num("port", Port, false)
                       .num("family", Family)
                       .str("banner", Banner)
                       .flag("closed", Closed)
                       .done();
}

std::string banner_line(std::string_view received) {
  auto end = received.find_first_of("\r\n");
  if (end != std::string_view::npos) return std::string(received.substr(0, end));
  return std::string(received.substr(0, kBannerLine));
}

std::vector<Result> TCP(const base::Context& parent, Options o, TCPParams p, base::Time now) {
  base::Context ctx = parent.with_timeout(timeout(o));
  auto addrs = resolve(ctx, o, p.Host, p.Family);
  if (!addrs) return {resolve_failure(addrs.error(), now)};
  std::vector<Result> out;
  for (const Address& a : *addrs) out.push_back(tcp_one(ctx, o, p, a, now));
  return out;
}

}  // namespace kestrane::checks
