// What settling's files share among themselves (and with the engine's tests): the figures of
// a run, the small decisions of the incident lifecycle and the texts evidence keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "checks/http.hpp"
#include "checks/result.hpp"
#include "engine/run/planned.hpp"

namespace kestrane::store {
struct Event;
}

namespace kestrane::engine {

// The worst status per family, timings and chosen answer of one run's non-warm results.
struct RunFigures {
  base::Duration total{}, ttfb{}, rtt{};  // the chosen good answer's
  std::string address;
  std::string v4, v6;
  base::Duration v4Ms{}, v6Ms{}, v4RTT{}, v6RTT{};
};
RunFigures figures(const std::vector<checks::Result>& results);
// The rank of a status word when the worst one is kept.
int statusRank(std::string_view status);

// The hardware kinds among those fed by an agent's readings (`checks::AgentFed`).
bool hardware(std::string_view kind);
// The machine's reachability check: `reach` and kind "ping".
bool foldsSites(const planned& p);
// The layer of a site check: dns 0, http 1 (2 when paired), tls and sitemap 2; -1 for none.
int siteRank(const planned& p);
// Whether a run read something from its peer: an HTTP status, a certificate (or a fault of
// one) or a banner; such a failure is the peer's own, not its machine's or its name's.
bool reachedPeer(const std::vector<checks::Result>& results);
// The rung under which a certificate's days left are critical, for a certificate issued for
// `life` days (0 or less when unknown).
int certRung(int notice, int warn, int alert, int life);
// A span as hours, minutes and seconds, rounded to the second: 45s, 4m0s, 1h2m3s.
std::string spanText(base::Duration d);
// The time before a registration runs out, read from a registration result's extra object.
std::optional<base::Duration> renewalDue(std::string_view extra, base::Time now);
// The text of one HTTP answer as evidence keeps it: status line, headers, blank line, body.
std::string answerText(const checks::HTTPOutcome& o);
// One gzip stream of the bytes at the default level; none when compression fails.
std::optional<std::string> gzipped(std::string_view bytes);
// The JSON object of an event as the bus carries it.
std::string EventJSON(const store::Event& ev);

}  // namespace kestrane::engine
