// What the engine's parts share among themselves (and with the engine's tests) but keep out of
// engine.hpp: JSON helpers and the pure steps of the plan rebuild.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "checks/dns.hpp"
#include "checks/http.hpp"
#include "checks/mysql.hpp"
#include "checks/ping.hpp"
#include "checks/rdap.hpp"
#include "checks/self.hpp"
#include "checks/sitemap.hpp"
#include "checks/tcp.hpp"
#include "checks/tls.hpp"
#include "engine/engine.hpp"
#include "engine/run/planned.hpp"

namespace kestrane::engine {

// A threshold read as an integer: integers as they are (narrowed), floats truncated toward
// zero, anything else (strings included) 0.
int intOf(const nlohmann::json& v);
// A threshold read as a float: numbers as they are, a string holding one number read, else 0.
double floatOf(const nlohmann::json& v);
// An object parsed from stored JSON text; an empty object when the text is not one.
nlohmann::json objectOf(std::string_view text);

// The entry's defaults before the monitors speak.
struct Defaults {
  int failures = 0;
  int successes = 0;
  base::Duration slow{};
  int certNotice = 0, certWarn = 0, certAlert = 0;
};
// Site facts the rebuild looks up per monitor.
struct SiteFacts {
  std::int64_t host = 0;  // the current host, 0 = none
  std::string panel;
  std::vector<std::string> addrs;
};
// Derives the threshold fields, site, host, host level, core and advisory flags of an entry
// from its defaults and its monitors (the entry's `monitors` must be set).
void deriveFromMonitors(planned& p, const Defaults& d,
                        const std::map<std::int64_t, SiteFacts>& sites);

// The JSON text of a value, or none when it has no JSON form (invalid UTF-8 text and the
// like). Encoding errors never escape.
std::optional<std::string> encode(const nlohmann::json& v);
// Encodes and publishes; a value with no JSON form is dropped silently.
void publishJSON(Engine& e, std::string_view kind, const nlohmann::json& v);

// Whether a run's context ended because the server stopped asking (cancellation) rather than
// by its own deadline.
bool cancelled(const base::Context& ctx);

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

// Whether an HTTP run gets its warm partner: asked for by the parameters (unless the mode is
// "off"), or in mode "auto" when the first cold answer was not "down" and took longer than
// `over`.
bool pairDecision(std::string_view mode, bool asked, const std::vector<checks::HTTPOutcome>& cold,
                  base::Duration over);
// The parameter records of a target, decoded leniently: keys of the wrong type or unknown
// keys leave fields at their zero values.
checks::HTTPParams lenient_http_params(std::string_view params);
checks::TLSParams lenient_tls_params(std::string_view params);
// The same for the other probe kinds and the service's own checks (run/kinds.cpp): each key
// that decodes on its own is kept, the rest left at zero values.
checks::DNSParams lenient_dns_params(std::string_view params);
checks::TCPParams lenient_tcp_params(std::string_view params);
checks::PingParams lenient_ping_params(std::string_view params);
checks::MySQLParams lenient_mysql_params(std::string_view params);
checks::RDAPParams lenient_rdap_params(std::string_view params);
checks::SitemapParams lenient_sitemap_params(std::string_view params);
checks::SelfParams lenient_self_params(std::string_view params);
checks::StorageParams lenient_storage_params(std::string_view params);
// Whether a process reading covers a real window: some CPU was measured, or the engine has run
// for more than a minute.
bool selfWindow(int cpu, base::Time started, base::Time now);
// The sizes of a state directory's files by name (StoreFiles of the engine).
std::vector<StoreFile> state_file_sizes(const std::string& dir);
// The one result of a run whose check could not be made: status "unknown", class "protocol".
checks::Result unmade(base::Time now, std::string error);

// ---- settling and the incident lifecycle (settle/*.cpp) ----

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

}  // namespace kestrane::engine
