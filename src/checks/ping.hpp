// The ping check: a short burst of ICMP echo requests to each address family of a host, judged
// on the replies' median round trip and the share lost. The burst itself (Burst) also serves
// the engine, which measures a network baseline for HTTP answers with it.
//
// Each burst holds its own ICMP socket (raw when permitted, else an unprivileged datagram
// one). The only shared state is the process-wide echo identifier counter, changed under its
// own lock; everything else may run on any number of threads at once.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "checks/checks.hpp"
#include "platform/net/icmp.hpp"

namespace kestrane::checks {

struct PingParams {
  std::string Host;      // "host": name or literal address
  int Family = 0;        // "family"
  int Count = 0;         // "count": requests per burst; <= 0 means 3
  base::Duration Gap{};  // "gap" (ns): pause between requests; <= 0 means 200 ms
  double LossWarn = 0;   // "loss_warn": loss share still tolerated (0 tolerates none)

  // "ping:" and the canonical JSON.
  std::string Key() const;
};

// The statistics of one burst; durations are 0 when nothing came back.
struct PingStats {
  int Sent = 0;      // the configured count; requests the deadline cut off count as lost
  int Received = 0;  // matching replies
  double Loss = 0;   // (sent - received) / sent
  base::Duration Min{};
  base::Duration Avg{};     // sum / received, whole nanoseconds
  base::Duration Median{};  // index received/2 of the sorted round trips
  base::Duration Max{};
};

// {"sent":…,"received":…,"loss":…,"min":…,"avg":…,"median":…,"max":…}
std::string ping_json(const PingStats& s);

// One result per resolved address; one when resolution fails.
std::vector<Result> Ping(const base::Context& ctx, Options o, PingParams p, base::Time now);

// count echo requests gap apart to address, each awaited up to wait (defaults 3, 200 ms, 2 s
// for values of 0 or less). Fails only when no ICMP socket may be opened.
Outcome<PingStats> Burst(const base::Context& ctx, const IP& address, int count = 3,
                         base::Duration gap = {}, base::Duration wait = {});

// The statistics of count requests whose replies took rtts (in any order).
PingStats burst_stats(int count, std::vector<base::Duration> rtts);

// Judges a burst into r: Status, ErrorClass, Error, RTT, Total and Extra.
void judge_ping(Result& r, const PingStats& s, double loss_warn, base::Duration slow);

// A share from 0 to 1 as a percentage with at most one decimal, truncated ("33.3%", "50%").
std::string percent(double share);

// The next echo identifier: (counter + 1) mod 65536, under the counter's lock.
int nextID();

// One ICMP socket for one burst.
struct icmpConn {
  platform::net::IcmpSocket conn;
  bool raw = false;
  bool v6 = false;
  int id = 0;
};

// Opens the socket of a burst and takes its identifier.
Outcome<icmpConn> newPinger(bool ipv6);

// One request with the given sequence number and its reply: the round trip, or none when no
// matching reply came within wait (or before the context ended).
std::optional<base::Duration> echo(icmpConn& c, const base::Context& ctx, const IP& address,
                                   int sequence, base::Duration wait);

}  // namespace kestrane::checks
