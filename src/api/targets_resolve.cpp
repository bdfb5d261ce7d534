// From a monitor's declaration to its target: which kinds people may declare, how their
// parameters are read and judged, and the key that lets equal declarations share a target.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "checks/codec.hpp"
#include "checks/dns.hpp"
#include "checks/host_readings.hpp"
#include "checks/http.hpp"
#include "checks/ping.hpp"
#include "checks/probe_codec.hpp"
#include "checks/rdap.hpp"
#include "checks/sitemap.hpp"
#include "checks/tcp.hpp"
#include "checks/tls.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/provision/names.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::api {

namespace {

// The decoders' messages start with what they decode; the caller's prefix already says so.
std::string reason(const base::Error& e) {
  std::string_view m = e.message();
  constexpr std::string_view kOwn = "parameters: ";
  // Only a leading match is cut, and only once: "parameters: bad port" becomes "bad port", which
  // the caller turns into "target params: bad port". A message without that start passes through
  // whole.
  if (m.starts_with(kOwn)) m.remove_prefix(kOwn.size());
  return std::string(m);
}

// Decodes, validates (an empty message passes) and keys one kind's record.
template <class P, class Decode, class Check>
base::Result<store::Target> resolveAs(std::string_view kind, const std::string& text, Decode decode,
                                      Check check) {
  // P can't be deduced from the arguments, so each caller names it. The check below runs only on a
  // record that decoded, so it may read the fields freely.
  base::Result<P> p = decode(text);
  if (!p) return base::fail(bad("target params: " + reason(p.error())));
  // The check's text is the whole answer, "target: " included, so unlike a decoding error it gets
  // no prefix here.
  if (std::string msg = check(*p); !msg.empty()) return base::fail(bad(std::move(msg)));
  // The key is made from the decoded record, not from the caller's text, so member order in the
  // JSON can't split equal declarations.
  return engine::targetOf(kind, *p);
}

std::string hostRequired(const std::string& host) {
  return host.empty() ? "target: host is required" : "";
}

// Serves every kind whose only demand is a host. Callers spell out P because resolveAs deduces the
// type of its check, and a bare template name would give it nothing to deduce from.
template <class P>
std::string needsHost(const P& p) {
  return hostRequired(p.Host);
}

}  // namespace

// The kind is judged before the parameters, so an unknown kind is reported even when params is
// absent. Parameters are then written back to text, because the decoders read text; bytes that
// aren't valid UTF-8 are replaced there instead of making dump throw. One branch per kind pairs a
// decoder with its check.
base::Result<store::Target> resolveTarget(std::string_view kind, const nlohmann::json* params) {
  // Keep this list in step with the branches below: a kind added here without its own branch would
  // reach the last return and be decoded as uptime.
  static constexpr std::string_view kKinds[] = {"http", "tls",     "port", "ping",   "dns",
                                                "rdap", "sitemap", "load", "uptime", "disk",
                                                "raid", "smart",   "temp"};
  bool known = false;
  for (auto k : kKinds) known = known || k == kind;
  if (!known) {
    std::string text =
        "target: kind must be one of http, tls, port, ping, dns, rdap, sitemap, load, uptime";
    // A database check needs a password, which only a pack seals: say where one is applied.
    if (kind == "mysql") {
      // mysql is still refused as a declared kind; only the message grows.
      text +=
          "; MySQL checks come from a host pack: POST /api/v1/hosts/{name}/pack with the pack "
          "and its db_user and db_password, or \"Apply the pack\" on the host's page "
          "(/hosts/{name}) in the console";
    }
    return base::fail(bad(text));
  }
  // A null pointer means no parameters were given, unlike a JSON null, and must be turned away
  // before params is dereferenced below.
  if (params == nullptr) return base::fail(bad("target params: unexpected end of JSON input"));
  // A null value decodes to the zero record, as an empty object does.
  const std::string text =
      params->is_null() ? "{}"
                        : params->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  if (kind == "dns") {
    return resolveAs<checks::DNSParams>(kind, text, checks::DecodeDNSParams,
                                        [](const checks::DNSParams& p) -> std::string {
                                          return p.Name.empty() ? "target: name is required" : "";
                                        });
  }
  if (kind == "http") {
    return resolveAs<checks::HTTPParams>(
        kind, text, checks::DecodeHTTPParams, [](const checks::HTTPParams& p) -> std::string {
          const bool ok = p.URL.starts_with("http://") || p.URL.starts_with("https://");
          if (!ok) return "target: url must start with http:// or https://";
          // Both ends are allowed, so 0 and kMaxFollow pass.
          if (p.Follow < 0 || p.Follow > checks::kMaxFollow) {
            return "target: follow must be between 0 and " + std::to_string(checks::kMaxFollow);
          }
          return "";
        });
  }
  if (kind == "tls") {
    return resolveAs<checks::TLSParams>(kind, text, checks::DecodeTLSParams,
                                        needsHost<checks::TLSParams>);
  }
  if (kind == "port") {
    return resolveAs<checks::TCPParams>(
        kind, text, checks::DecodeTCPParams, [](const checks::TCPParams& p) -> std::string {
          // Ports 1 and 65535 pass; 0 and 65536 are refused with the same message as an empty
          // host.
          const bool ok = !p.Host.empty() && p.Port >= 1 && p.Port <= 65535;
          return ok ? "" : "target: host and port (1–65535) are required";
        });
  }
  if (kind == "ping") {
    return resolveAs<checks::PingParams>(kind, text, checks::DecodePingParams,
                                         needsHost<checks::PingParams>);
  }
  if (kind == "rdap" || kind == "sitemap") {
    // Generic, so one check fits both record types; each needs only a Domain member.
    auto domain = [](const auto& p) -> std::string {
      return p.Domain.empty() ? "target: domain is required" : "";
    };
    if (kind == "rdap") {
      return resolveAs<checks::RDAPParams>(kind, text, checks::DecodeRDAPParams, domain);
    }
    return resolveAs<checks::SitemapParams>(kind, text, checks::DecodeSitemapParams, domain);
  }
  if (kind == "load") {
    return resolveAs<checks::LoadParams>(
        kind, text, checks::DecodeLoadParams, [](const checks::LoadParams& p) -> std::string {
          if (p.Host.empty()) return "target: host is required";
          const bool ok = p.Warn >= 0 && p.Warn <= 100 && p.Crit >= 0 && p.Crit <= 100;
          return ok ? "" : "target: warn and crit are ratios of the host's CPUs";
        });
  }
  if (kind == "temp") {
    return resolveAs<checks::TempParams>(
        kind, text, checks::DecodeTempParams, [](const checks::TempParams& p) -> std::string {
          if (p.Host.empty()) return "target: host is required";
          // Bounds are inclusive: 0 and 200 pass, -1 and 201 don't.
          const bool ok = p.Warn >= 0 && p.Warn <= 200 && p.Crit >= 0 && p.Crit <= 200;
          return ok ? "" : "target: warn and crit are degrees Celsius";
        });
  }
  if (kind == "disk") {
    return resolveAs<checks::DiskParams>(kind, text, checks::DecodeDiskParams,
                                         needsHost<checks::DiskParams>);
  }
  if (kind == "raid") {
    return resolveAs<checks::RAIDParams>(kind, text, checks::DecodeRAIDParams,
                                         needsHost<checks::RAIDParams>);
  }
  if (kind == "smart") {
    return resolveAs<checks::SMARTParams>(kind, text, checks::DecodeSMARTParams,
                                          needsHost<checks::SMARTParams>);
  }
  // Only uptime is left by now, since the list above has turned away every unknown kind.
  return resolveAs<checks::UptimeParams>(kind, text, checks::DecodeUptimeParams,
                                         needsHost<checks::UptimeParams>);
}

// An empty refusal from the engine means the target is allowed. Otherwise its text becomes a
// bad-request error led by field, so the caller can tell which input was refused.
base::Result<void> Server::guardAllows(const store::Target& t, std::int64_t owner,
                                       std::string_view field) const {
  const std::string refused = eng_.GuardRefusal(t, owner);
  if (refused.empty()) return {};
  return base::fail(bad(std::string(field) + ": " + refused));
}

// Returns advice, not an error: an empty string means there is nothing to say.
std::string Server::intervalWarning(std::string_view kind, int interval) const {
  const auto d =
      std::chrono::duration_cast<std::chrono::seconds>(eng_.Config().Interval(kind)).count();
  // A fifth of the kind's default, but at least 20 s: a default of 300 gives 60, while 60 gives 12
  // and is raised to 20.
  const auto limit = std::max<std::int64_t>(d / 5, 20);
  // Zero never draws a warning, and leaving here also keeps it out of the division below. With a
  // limit of 60, an interval of 60 is silent and 30 warns of 60 / 30 = 2 requests a minute.
  if (interval == 0 || interval >= limit) return "";
  return fmt::format(
      "every {} s is fast for a {} check (the default is {} s): a thousand such monitors would "
      "mean {:.0f} requests a minute each on the hosts — fine for a few, costly at scale",
      interval, kind, d, 60.0 / static_cast<double>(interval));
}

}  // namespace kestrane::api
