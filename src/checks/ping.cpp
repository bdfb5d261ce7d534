/*
 * Sends echo requests one at a time over a socket opened for the burst, and turns the round trips
 * into statistics and a verdict. Ping resolves the host and calls Burst for each address in turn;
 * Burst opens the socket with newPinger, calls echo per sequence number and hands the collected
 * times to burst_stats, after which judge_ping fills the result. Bursts share only the identifier
 * counter behind nextID.
 */
#include "checks/ping.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "checks/key.hpp"
#include "checks/probe_util.hpp"

namespace kestrane::checks {

using namespace std::chrono_literals;
namespace net = platform::net;

namespace {

constexpr std::string_view kPayload = "qnkfxmjp-znuihyln...";

// The echo identifiers of all bursts in this process; a raw socket sees every burst's
// replies, so each burst needs its own identifier to pick out its own.
struct IdCounter {
  std::mutex mu;
  // Starting from the process id makes two processes on one host unlikely to begin at the same
  // identifier.
  uint16_t value = static_cast<uint16_t>(::getpid() % 65536);  // guarded by mu
};

IdCounter& id_counter() {
  static IdCounter c;
  return c;
}

// Seeded when the process starts rather than at the first burst.
[[maybe_unused]] const bool kSeeded = (id_counter(), true);

}  // namespace

std::string PingParams::Key() const {
  std::string body = KeyWriter()
                         .str("host", Host, false)
                         .num("family", Family)
                         .num("count", Count)
                         .num("gap", Gap.count())
                         .done();
  // loss_warn is the record's last field and the writer has no floating form.
  if (LossWarn != 0) {
    // Takes off the closing brace to append one more member: {"host":"h"} becomes
    // {"host":"h","loss_warn":0.5}. A zero tolerance adds nothing to the key.
    body.pop_back();
    body += ",\"loss_warn\":" + json_number(LossWarn) + "}";
  }
  return "ping:" + body;
}

std::string ping_json(const PingStats& s) {
  return "{\"sent\":" + std::to_string(s.Sent) + ",\"received\":" + std::to_string(s.Received) +
         ",\"loss\":" + json_number(s.Loss) + ",\"min\":" + std::to_string(s.Min.count()) +
         ",\"avg\":" + std::to_string(s.Avg.count()) +
         ",\"median\":" + std::to_string(s.Median.count()) +
         ",\"max\":" + std::to_string(s.Max.count()) + "}";
}

int nextID() {
  IdCounter& c = id_counter();
  std::lock_guard lock(c.mu);
  c.value = static_cast<uint16_t>((c.value + 1) % 65536);
  return c.value;
}

std::string percent(double share) {
  // Works in tenths of a percent: 1/3 gives 333, hence 33.3%, and 0.5 gives 500, hence 50% with no
  // decimal.
  auto tenths = static_cast<int64_t>(share * 1000);  // truncated toward zero
  std::string out = std::to_string(tenths / 10);
  if (tenths % 10 != 0) out += "." + std::to_string(std::abs(tenths % 10));
  if (tenths < 0 && tenths / 10 == 0) out = "-" + out;
  return out + "%";
}

Outcome<icmpConn> newPinger(bool ipv6) {
  auto sock = net::IcmpSocket::open(ipv6);
  if (!sock) return std::unexpected(sock.error());
  icmpConn c;
  c.raw = sock->raw();
  c.v6 = ipv6;
  c.conn = std::move(*sock);
  c.id = nextID();
  return c;
}

std::optional<base::Duration> echo(icmpConn& c, const base::Context& ctx, const IP& address,
                                   int sequence, base::Duration wait) {
  auto seq = static_cast<uint16_t>(sequence & 0xffff);
  net::IcmpEcho req;
  req.type = c.v6 ? net::kEchoRequest6 : net::kEchoRequest4;
  req.id = static_cast<uint16_t>(c.id);
  req.seq = seq;
  req.data = std::string(kPayload);
  // Timed from before the send: a thread put off between the send and the clock read would
  // otherwise take time off the round trip.
  const auto sent = std::chrono::steady_clock::now();
  if (!c.conn.send_to(address, net::encode_echo(req, c.v6))) return std::nullopt;
  // One fixed deadline for the whole loop, so datagrams skipped below do not lengthen the wait.
  base::Context wait_ctx = ctx.with_deadline(sent + wait);
  int reply = c.v6 ? net::kEchoReply6 : net::kEchoReply4;
  for (;;) {
    auto got = c.conn.receive(wait_ctx);
    if (!got) return std::nullopt;
    auto e = net::decode_echo(*got, c.v6);
    // A late reply to an earlier request carries another sequence number and is passed over
    // instead of being timed as this one's.
    if (!e || e->type != reply || e->seq != seq) continue;
    // A datagram socket's identifier is the kernel's, and only its own replies reach it.
    if (c.raw && e->id != static_cast<uint16_t>(c.id)) continue;
    return std::chrono::steady_clock::now() - sent;
  }
}

PingStats burst_stats(int count, std::vector<base::Duration> rtts) {
  PingStats s;
  s.Sent = count;
  s.Received = static_cast<int>(rtts.size());
  if (count > 0) s.Loss = static_cast<double>(count - s.Received) / count;
  // Leaves the durations at zero and keeps front, back and the division below off an empty list.
  if (rtts.empty()) return s;
  std::sort(rtts.begin(), rtts.end());
  s.Min = rtts.front();
  s.Max = rtts.back();
  // With an even count this is the upper of the two middle values: 10, 20, 30 and 40 ms give 30
  // ms.
  s.Median = rtts[rtts.size() / 2];
  base::Duration sum{};
  for (auto d : rtts) sum += d;
  s.Avg = sum / static_cast<int64_t>(rtts.size());
  return s;
}

Outcome<PingStats> Burst(const base::Context& ctx, const IP& address, int count, base::Duration gap,
                         base::Duration wait) {
  if (count <= 0) count = 3;
  if (gap.count() <= 0) gap = 200ms;
  if (wait.count() <= 0) wait = 2s;
  IP target = address.unmap();
  auto conn = newPinger(target.family == 6);
  if (!conn) return std::unexpected(conn.error());
  std::vector<base::Duration> rtts;
  for (int seq = 0; seq < count; ++seq) {
    if (ctx.done()) break;
    if (auto rtt = echo(*conn, ctx, target, seq, wait)) rtts.push_back(*rtt);
    if (seq < count - 1 && ctx.sleep_for(gap)) break;
  }
  // Takes the planned count, not the number sent: with 5 planned and the context ending after 2
  // replies, the loss is 0.6.
  return burst_stats(count, std::move(rtts));
}

void judge_ping(Result& r, const PingStats& s, double loss_warn, base::Duration slow) {
  r.RTT = s.Median;
  r.Total = s.Median;
  ExtraWriter extra;
  extra.set("ping", ping_json(s));
  r.Extra = extra.text();
  // Tested before the loss, so a tolerance of 1 still reports a silent host as down.
  if (s.Received == 0) {
    r.Status = "down";
    r.ErrorClass = "timeout";
    r.Error = "no reply";
  } else if (s.Loss > loss_warn) {
    r.Status = "degraded";
    r.Error = "loss " + percent(s.Loss);
  } else if (slow.count() > 0 && s.Median > slow) {
    r.Status = "degraded";
    r.Error = slow_message(s.Median);
  } else {
    r.Status = "ok";
  }
}

std::vector<Result> Ping(const base::Context& parent, Options o, PingParams p, base::Time now) {
  // One time-out covers the resolution and every address's burst, so a slow first address leaves
  // less time for the next.
  base::Context ctx = parent.with_timeout(timeout(o));
  auto addrs = resolve(ctx, o, p.Host, p.Family);
  if (!addrs) return {resolve_failure(addrs.error(), now)};
  base::Duration wait = std::min<base::Duration>(timeout(o), 3s);
  std::vector<Result> out;
  for (const Address& a : *addrs) {
    Result r = start_result(a, now);
    auto stats = Burst(ctx, a.Addr, p.Count, p.Gap, wait);
    if (!stats) {
      // No socket could be opened, which says nothing about the host, hence unknown and not down.
      r.Status = "unknown";
      r.ErrorClass = "protocol";
      r.Error = stats.error().text;
    } else {
      judge_ping(r, *stats, p.LossWarn, o.Slow);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kestrane::checks
