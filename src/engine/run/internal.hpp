// What the run room's files share among themselves (and with the engine's tests): the pure
// steps of the plan rebuild, the parameter records of a run and its small decisions.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "checks/dns.hpp"
#include "checks/http.hpp"
#include "checks/mysql.hpp"
#include "checks/ping.hpp"
#include "checks/rdap.hpp"
#include "checks/self.hpp"
#include "checks/sitemap.hpp"
#include "checks/tcp.hpp"
#include "checks/tls.hpp"
#include "engine/run/planned.hpp"

namespace kestrane::engine {

// A threshold read as a float: numbers as they are, a string holding one number read, else 0.
double floatOf(const nlohmann::json& v);

// The entry's defaults before the monitors speak.
struct Defaults {
  int failures = 0;
  int successes = 0;
  base::Duration slow{};
  int certNotice = 0, certWarn = 0, certAlert = 0;
  base::Duration interval{};  // the kind's configured interval
};
// Site facts the rebuild looks up per monitor.
struct SiteFacts {
  std::int64_t host = 0;  // the current host, 0 = none
  std::string panel;
  std::vector<std::string> addrs;
  std::int64_t customer = 0;  // the site's customer, 0 = none
};
// Derives the threshold fields, site, host, host level, core and advisory flags of an entry
// from its defaults and its monitors (the entry's `monitors` must be set).
void deriveFromMonitors(planned& p, const Defaults& d,
                        const std::map<std::int64_t, SiteFacts>& sites);

// The name a registration check asks about: targetHost, else the "domain" parameter.
std::string registeredName(const store::Target& t);
// The registry label of a name: trimmed, lower case, one final dot dropped, the last label.
std::string registryOf(std::string_view name);
// The first grid point origin(epoch) + offset + m × every strictly after now, for the check at
// `place` of a group of n checks.
base::Time gridDue(base::Duration every, std::size_t place, std::size_t n, base::Time now);
// The host of a URL without port or brackets; the text itself when it does not parse.
std::string hostOf(std::string_view url);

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
// The one result of a run whose check could not be made: status "unknown", class "protocol".
checks::Result unmade(base::Time now, std::string error);

// What a run found that the domain snapshots and the arrival test take up once the run is
// settled: each part is set only when its kind's run calls for it.
struct Findings {
  std::optional<checks::DNSOutcome> dns;  // a DNS run with the default resolvers and the walk
  std::string dnsName;                    // its name parameter as configured
  std::optional<checks::Result> rdap;     // the first result of a registration run
  std::string rdapDomain;                 // its domain parameter
  std::optional<checks::CertInfo> cert;   // the certificate of a TLS or HTTP run
  std::string certHost;                   // the host it was asked for
};

// Record type → values, as the "dns" snapshot data holds them.
using TypeValues = std::map<std::string, std::vector<std::string>>;
// Lower case with one final dot dropped.
std::string bareName(std::string_view name);
// An object whose every member is an array of strings; none for any other text.
std::optional<TypeValues> stringArrays(std::string_view text);
// The checks' records read back from their JSON (absent members stay empty); none when the
// value is not an object or a member has the wrong type.
std::optional<checks::RDAPInfo> rdapInfoOf(const nlohmann::json& o);
std::optional<checks::CertInfo> certInfoOf(const nlohmann::json& o);
std::optional<checks::CertType> certTypeOf(const nlohmann::json& o);

}  // namespace kestrane::engine
